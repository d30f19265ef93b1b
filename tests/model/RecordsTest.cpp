// Registry records of applications and of the system: loading with defaults, saving in the
// stored formats, and the periodic save of changed records.
#include <QTimer>

#include <cmath>
#include <cstdlib>
#include <sys/stat.h>

#include "ModelFixture.h"
#include "model/RecordQueue.h"
#include "platform/Paths.h"
#include "platform/Registry.h"
#include "shell/ErrorLog.h"

namespace vq::test {
namespace {

const std::string kPath = "/opt/tool/bin/tool";
const std::string kKey = std::string(kApplicationsKey) + "\\" + kPath;

class RecordsTest : public ModelTest {
public:
    // A registry handle on a key, for arranging and checking stored values.
    std::unique_ptr<vq::Registry> Key(const std::string& key) {
        auto reg = std::make_unique<vq::Registry>();
        reg->OpenKey(key, true);
        return reg;
    }
    // Loads the application from what is stored now and frees it again afterwards.
    TxoCApplication* Load() { return new TxoCApplication(&System(), kPath, &link); }
};

TEST_F(RecordsTest, KiloByteTotalsKeepSixtyFourBitsAndTruncate) {
    Key(kKey)->WriteString("tDL", "3000000");
    TxoCApplication* app = Load();
    EXPECT_EQ(app->TotalDL, 3072000000LL);
    delete app;
    EXPECT_EQ(Key(kKey)->ReadString("tDL"), "3000000");

    app = Load();
    app->TotalDL = 1535;
    app->TotalUL = 1023;
    delete app;
    EXPECT_EQ(Key(kKey)->ReadString("tDL"), "1");
    EXPECT_EQ(Key(kKey)->ReadString("tUL"), "0");
    app = Load();
    EXPECT_EQ(app->TotalDL, 1024);
    EXPECT_EQ(app->TotalUL, 0);
}

TEST_F(RecordsTest, TotalsBeyondThirtyTwoBitKiloBytesSurvive) {
    TxoCApplication* app = Load();
    app->TotalUL = int64_t{5} << 41; // 10 TiB
    delete app;
    EXPECT_EQ(Key(kKey)->ReadString("tUL"), std::to_string((int64_t{5} << 41) / 1024));
    EXPECT_EQ(Load()->TotalUL, int64_t{5} << 41);
}

TEST_F(RecordsTest, CommonValuesFallBackToTheirDefaults) {
    struct {
        const char* limUL;
        bool expected;
    } const bools[] = {{"True", true}, {"true", true},   {"TRUE", true},   {"1", true},
                       {"-3", true},   {"False", false}, {"false", false}, {"0", false},
                       {"", false},    {"yes", false}};
    for (const auto& c : bools) {
        SCOPED_TRACE(c.limUL);
        Key(kKey)->WriteString("LimUL", c.limUL);
        std::unique_ptr<TxoCApplication> app(Load());
        EXPECT_EQ(app->LimUL, c.expected);
        app->Registry.reset(); // leave the arranged value alone
    }

    auto reg = Key(kKey);
    reg->WriteString("ULLimit", "abc");
    reg->WriteInteger("DLLimit", 5000); // another type: unreadable as text
    reg->WriteString("tUL", "");
    reg->WriteString("tDL", "9223372036854775807");
    reg->WriteString("LimDL", "True");
    std::unique_ptr<TxoCApplication> app(Load());
    EXPECT_EQ(app->ULLimit, 10240);
    EXPECT_EQ(app->DLLimit, 10240);
    EXPECT_EQ(app->TotalUL, 0);
    EXPECT_EQ(app->TotalDL, 0);
    EXPECT_TRUE(app->LimDL);
}

TEST_F(RecordsTest, SavedCommonValuesAreText) {
    TxoCApplication* app = Load();
    app->LimUL = true;
    app->ULLimit = 20480;
    app->DLLimit = 512;
    delete app;
    auto reg = Key(kKey);
    EXPECT_EQ(reg->ReadString("LimUL"), "True");
    EXPECT_EQ(reg->ReadString("LimDL"), "False");
    EXPECT_EQ(reg->ReadString("ULLimit"), "20480");
    EXPECT_EQ(reg->ReadString("DLLimit"), "512");
    EXPECT_EQ(reg->GetDataType("tDL"), RegType::Text);
}

TEST_F(RecordsTest, PermissionRecord) {
    const uint8_t two[2] = {7, 1};
    const uint8_t three[3] = {4, 1, 1};
    const uint8_t four[4] = {7, 1, 1, 0};
    struct {
        const char* name;
        std::function<void(vq::Registry&)> store;
        bool askUser;
        TPerms perms;
    } const cases[] = {
        {"missing", [](vq::Registry&) {}, true, {0, 0, 0}},
        {"two bytes", [&](vq::Registry& r) { r.WriteBinary("perms", two, 2); }, true, {0, 0, 0}},
        {"three bytes",
         [&](vq::Registry& r) { r.WriteBinary("perms", three, 3); },
         false,
         {4, 1, 1}},
        {"four bytes", [&](vq::Registry& r) { r.WriteBinary("perms", four, 4); }, true, {0, 0, 0}},
        {"an integer", [](vq::Registry& r) { r.WriteInteger("perms", 263); }, true, {0, 0, 0}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto reg = Key(kKey);
        reg->DeleteValue("perms");
        c.store(*reg);
        std::unique_ptr<TxoCApplication> app(Load());
        EXPECT_EQ(app->AskUser, c.askUser);
        EXPECT_EQ(app->Perms.Zones, c.perms.Zones);
        EXPECT_EQ(app->Perms.Allowed, c.perms.Allowed);
        EXPECT_EQ(app->Perms.Incoming, c.perms.Incoming);
    }
}

TEST_F(RecordsTest, UndecidedPermissionsLeaveTheStoredValueAlone) {
    const uint8_t two[2] = {7, 1};
    Key(kKey)->WriteBinary("perms", two, 2);
    delete Load();
    EXPECT_EQ(Key(kKey)->ReadBinary("perms"), (std::vector<uint8_t>{7, 1}));

    TxoCApplication* app = Load();
    app->Perms = TPerms{5, 1, 0};
    app->AskUser = false;
    delete app;
    EXPECT_EQ(Key(kKey)->ReadBinary("perms"), (std::vector<uint8_t>{5, 1, 0}));
    app = Load();
    EXPECT_FALSE(app->AskUser);
    EXPECT_EQ(app->Perms.Zones, 5);
}

TEST_F(RecordsTest, Priority) {
    struct {
        const char* name;
        std::function<void(vq::Registry&)> store;
        uint8_t priority;
    } const cases[] = {
        {"missing", [](vq::Registry&) {}, 1},
        {"high", [](vq::Registry& r) { r.WriteInteger("priority", 0); }, 0},
        {"low byte", [](vq::Registry& r) { r.WriteInteger("priority", 258); }, 2},
        {"text", [](vq::Registry& r) { r.WriteString("priority", "0"); }, 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto reg = Key(kKey);
        reg->DeleteValue("priority");
        c.store(*reg);
        std::unique_ptr<TxoCApplication> app(Load());
        EXPECT_EQ(app->Priority, c.priority);
        app->Registry.reset();
    }
    TxoCApplication* app = Load();
    app->Priority = 0;
    delete app;
    EXPECT_EQ(Key(kKey)->GetDataType("priority"), RegType::Integer);
    EXPECT_EQ(Key(kKey)->ReadInteger("priority"), 0);
}

TEST_F(RecordsTest, KeyNameOfAPathWithBackslashes) {
    EXPECT_EQ(TxoCApplication::KeyName("C:\\Program Files\\App\\app.exe"),
              "C:/Program Files/App/app.exe");
    delete new TxoCApplication(&System(), "C:\\Program Files\\App\\app.exe", &link);
    vq::Registry reg;
    EXPECT_TRUE(reg.KeyExists(std::string(kApplicationsKey) + "\\C:/Program Files/App/app.exe"));
    EXPECT_FALSE(reg.KeyExists(kKey));
    // Every application that registers gets a key, with or without anything to keep.
    std::unique_ptr<TxoCApplication> app(Load());
    EXPECT_TRUE(reg.KeyExists(kKey));
}

TEST_F(RecordsTest, WriteFailuresAreLoggedAndDoNotStopTheSave) {
    TxoCApplication* app = Load();
    app->AskUser = false;
    app->Registry.reset();
    delete app;
    const std::string log = ReadFile(ErrorLogPath());
    size_t writes = 0;
    for (size_t at = log.find("Error while writing registry."); at != std::string::npos;
         at = log.find("Error while writing registry.", at + 1))
        ++writes;
    EXPECT_EQ(writes, 6u);
    EXPECT_NE(log.find("Error while saving perms."), std::string::npos);
}

TEST_F(RecordsTest, SystemValuesDefaultWhenMissing) {
    Key(kSystemKey)->WriteBinary("BW", "\x01\x02\x03\x04\x05\x06\x07\x08", 8);
    const double notADate = std::nan("");
    Key(kSystemKey)->WriteBinary("LBC", &notADate, sizeof notADate);
    TxoCSystem& s = System();
    EXPECT_EQ(s.Bandwidth.UL, 2139062143);
    EXPECT_EQ(s.Bandwidth.DL, 2139062143);
    EXPECT_EQ(s.Bandwidth.Total, 2139062143);
    EXPECT_EQ(s.LastBandwidthCheck, 0.0);
    EXPECT_TRUE(s.AutoDetect);
    EXPECT_EQ(s.PrioritizationLevel, 20);
    EXPECT_FALSE(s.BandwidthKnown);
    EXPECT_FALSE(s.PrioritizationEnabled);
    EXPECT_EQ(s.TestInterval, 60);
}

TEST_F(RecordsTest, SystemValuesRoundTrip) {
    TxoCSystem& s = System();
    s.Bandwidth = TBandwidth{40960, 1048576, 2147483647};
    s.LastBandwidthCheck = EncodeDateTime(2026, 1, 2, 3, 4, 5);
    s.AutoDetect = false;
    s.PrioritizationLevel = 70;
    s.BandwidthKnown = true;
    s.PrioritizationEnabled = true;
    s.TestInterval = 120;
    s.LimDL = true;
    s.DLLimit = 99999;
    system.reset();

    auto reg = Key(kSystemKey);
    const std::vector<uint8_t> bw = reg->ReadBinary("BW");
    ASSERT_EQ(bw.size(), 12u);
    EXPECT_EQ(bw[0], 0x00); // 40960 = 0xA000, little-endian
    EXPECT_EQ(bw[1], 0xA0);
    EXPECT_EQ(reg->ReadBinary("LBC").size(), 8u);
    EXPECT_EQ(reg->ReadInteger("AutoDetect"), 0);
    EXPECT_EQ(reg->ReadInteger("MABR"), 70);
    EXPECT_EQ(reg->ReadInteger("ICBN"), 1);
    EXPECT_EQ(reg->ReadInteger("PIOEN"), 1);
    EXPECT_EQ(reg->ReadInteger("BTIN"), 120);
    EXPECT_EQ(reg->ReadString("LimDL"), "True");

    TxoCSystem& again = System();
    EXPECT_EQ(again.Bandwidth.UL, 40960);
    EXPECT_EQ(again.Bandwidth.DL, 1048576);
    EXPECT_EQ(again.Bandwidth.Total, 2147483647);
    EXPECT_EQ(again.LastBandwidthCheck, EncodeDateTime(2026, 1, 2, 3, 4, 5));
    EXPECT_FALSE(again.AutoDetect);
    EXPECT_EQ(again.PrioritizationLevel, 70);
    EXPECT_TRUE(again.BandwidthKnown);
    EXPECT_TRUE(again.PrioritizationEnabled);
    EXPECT_EQ(again.TestInterval, 120);
    EXPECT_EQ(again.DLLimit, 99999);
}

TEST_F(RecordsTest, ChangedRecordsAreSavedPeriodicallyWithoutShuttingDown) {
    TxoCSystem& s = System();
    ASSERT_NE(s.SaveTimer, nullptr);
    EXPECT_EQ(s.SaveTimer->interval(), 60000);
    EXPECT_TRUE(s.SaveTimer->isActive());

    TxoCApplication* app = Load();
    TxoCApplication* quiet = new TxoCApplication(&s, "/bin/quiet", &link);
    EXPECT_FALSE(app->SaveIfChanged()); // just loaded
    app->LimUL = true;
    app->TotalDL = 4096;
    app->AskUser = false;
    app->Perms = TPerms{7, 1, 0};
    s.PrioritizationEnabled = true;
    s.SaveChangedRecords();

    // Another reader sees the values while the tree still runs.
    auto reg = Key(kKey);
    EXPECT_EQ(reg->ReadString("LimUL"), "True");
    EXPECT_EQ(reg->ReadString("tDL"), "4");
    EXPECT_EQ(reg->ReadBinary("perms"), (std::vector<uint8_t>{7, 1, 0}));
    EXPECT_EQ(Key(kSystemKey)->ReadInteger("PIOEN"), 1);
    EXPECT_FALSE(Key(std::string(kApplicationsKey) + "\\/bin/quiet")->ValueExists("LimUL"));

    // Nothing changed since: nothing written. Less than a kB more changes no stored value.
    EXPECT_FALSE(app->SaveIfChanged());
    app->TotalDL += 1000;
    EXPECT_FALSE(app->SaveIfChanged());
    app->TotalDL += 100;
    EXPECT_TRUE(app->SaveIfChanged());
    EXPECT_EQ(Key(kKey)->ReadString("tDL"), "5");
    (void)quiet;
}

// With a record queue the node only reads; when even that fails (here: no usable
// database where it reads) it runs on defaults, and those are never written over the
// stored record.
TEST_F(RecordsTest, QueuedRecordThatCouldNotBeReadIsNeverWrittenOver) {
    Key(kKey)->WriteString("tUL", "100");
    TxoRecordQueue queue(vq::Registry::DefaultDatabasePath());
    System();
    const std::string broken = env.Root() + "/broken/";
    ASSERT_TRUE(MakeFolders(broken));
    ASSERT_EQ(mkfifo((broken + "registry.db").c_str(), 0600), 0);
    setenv("VAQUOR_HOME", broken.c_str(), 1);
    InitPaths();
    link.Records = &queue;

    TxoCApplication* app = Load();
    EXPECT_EQ(app->TotalUL, 0);
    app->TotalUL = 5 * 1024;
    delete app;
    EXPECT_TRUE(queue.Flush(10000));
    link.Records = nullptr;
    setenv("VAQUOR_HOME", env.Home().c_str(), 1);
    InitPaths();
    EXPECT_EQ(Key(kKey)->ReadString("tUL"), "100");
}

} // namespace
} // namespace vq::test
