// Registry records of applications and of the system: loading with defaults, saving in the
// stored formats, and the periodic save of changed records.
#include <QTimer>

#include <cmath>
#include <cstdlib>
#include <sys/stat.h>

#include <sqlite3.h>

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
    EXPECT_FALSE(Key(kKey)->ValueExists("tUL")) << "not a whole kB: nothing changed to write";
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

// A stored limit that no rate of at least a byte a second holds is no limit, said once in
// the error log for each such value read (not at every reload), and left as stored.
TEST_F(RecordsTest, LimitsOutsideAThirtyTwoBitRateReadAsNoLimitWithOneLogLine) {
    const auto lines = [] {
        const std::string log = ReadFile(ErrorLogPath());
        size_t n = 0;
        for (size_t at = log.find("; read as no limit"); at != std::string::npos;
             at = log.find("; read as no limit", at + 1))
            ++n;
        return n;
    };
    struct {
        const char* stored;
        int32_t limit;
        bool logged;
    } const cases[] = {
        {"1", 1, false},         {"2147483647", 2147483647, false},
        {"0", 0, true},          {"-5", 0, true},
        {"2147483648", 0, true}, {"99999999999999999999999", 0, true},
        {"abc", 10240, false}, // not a number at all: the default, as before
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.stored);
        Key(kKey)->WriteString("LimDL", "True");
        Key(kKey)->WriteString("DLLimit", c.stored);
        const size_t before = lines();
        std::unique_ptr<TxoCApplication> app(Load());
        EXPECT_EQ(app->DLLimit, c.limit);
        EXPECT_EQ(lines(), before + (c.logged ? 1 : 0));
        Key(kKey)->WriteString("tDL", "1"); // another value changes: the limit is not read again
        app->Reload();
        EXPECT_EQ(lines(), before + (c.logged ? 1 : 0));
        if (c.limit == 0) {
            EXPECT_EQ(Allowance(Socket(Instance(app.get(), 42), 42)).Download, kAllowanceNoLimit);
        }
        app.reset();
        EXPECT_EQ(Key(kKey)->ReadString("DLLimit"), c.stored) << "left as it was stored";
    }
}

TEST_F(RecordsTest, SavedCommonValuesAreText) {
    TxoCApplication* app = Load();
    app->LimUL = true;
    app->ULLimit = 20480;
    app->DLLimit = 512;
    app->TotalDL = 2048;
    delete app;
    auto reg = Key(kKey);
    EXPECT_EQ(reg->ReadString("LimUL"), "True");
    EXPECT_EQ(reg->ReadString("ULLimit"), "20480");
    EXPECT_EQ(reg->ReadString("DLLimit"), "512");
    EXPECT_EQ(reg->GetDataType("tDL"), RegType::Text);
    EXPECT_EQ(reg->ReadString("tDL"), "2");
    // Only what the node changed is written: the default it never changed stays missing.
    EXPECT_FALSE(reg->ValueExists("LimDL"));
    app = Load();
    app->LimUL = false;
    delete app;
    EXPECT_EQ(Key(kKey)->ReadString("LimUL"), "False");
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
    app->LimUL = app->LimDL = true;
    app->ULLimit = app->DLLimit = 1;
    app->TotalUL = app->TotalDL = 1024;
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

// An available bandwidth of 0 or less, stored by an older version or by hand, would leave
// the programs no byte while prioritisation is on: it reads as unknown, at start and when
// another writer stores it meanwhile.
TEST_F(RecordsTest, StoredBandwidthOfZeroReadsAsUnknown) {
    auto bytes = [](int32_t ul, int32_t dl, int32_t total) {
        std::string b;
        for (const int32_t v : {ul, dl, total})
            for (int i = 0; i < 4; ++i)
                b += static_cast<char>(static_cast<uint32_t>(v) >> (8 * i) & 0xFF);
        return b;
    };
    struct {
        const char* what;
        std::string bw;
        bool known;
    } const cases[] = {
        {"measured", bytes(4096, 8192, 2147483647), true},
        {"no upload", bytes(0, 8192, 2147483647), false},
        {"no download", bytes(4096, 0, 2147483647), false},
        {"no total", bytes(4096, 8192, 0), false},
        {"negative", bytes(-4096, 8192, 2147483647), false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        auto reg = Key(kSystemKey);
        reg->WriteBinary("BW", c.bw.data(), 12);
        reg->WriteInteger("ICBN", 1);
        reg->WriteInteger("PIOEN", 1);
        TxoCSystem& s = System();
        EXPECT_EQ(s.BandwidthKnown, c.known);
        EXPECT_EQ(s.Prioritising(), c.known);
        system.reset();
        EXPECT_EQ(Key(kSystemKey)->ReadInteger("ICBN"), c.known ? 1 : 0);
    }

    // Stored meanwhile by another writer.
    Key(kSystemKey)->WriteBinary("BW", bytes(4096, 8192, 2147483647).data(), 12);
    Key(kSystemKey)->WriteInteger("ICBN", 1);
    TxoCSystem& s = System();
    ASSERT_TRUE(s.Prioritising());
    Key(kSystemKey)->WriteBinary("BW", bytes(0, 0, 0).data(), 12);
    EXPECT_TRUE(s.ReloadRecords());
    EXPECT_FALSE(s.BandwidthKnown);
    EXPECT_FALSE(s.Prioritising());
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

// Another writer (vqreg) and the running node each change a value of the same record: both
// stay, whether the node noticed the other change before it saved or not.
TEST_F(RecordsTest, ValuesChangedByAnotherWriterAreKeptBesideTheNodesOwn) {
    Key(kKey)->WriteString("LimDL", "True");
    Key(kKey)->WriteString("DLLimit", "102400");
    for (const bool noticed : {false, true}) {
        SCOPED_TRACE(noticed ? "reloaded first" : "saved stale");
        TxoCApplication* app = Load();
        ASSERT_TRUE(app->LimDL);
        const int32_t own = noticed ? 8192 : 4096;
        app->ULLimit = own; // the node's own change
        Key(kKey)->WriteString("LimDL", "False");
        Key(kKey)->WriteString("DLLimit", "51200");
        if (noticed) {
            EXPECT_TRUE(app->Reload());
            EXPECT_FALSE(app->LimDL) << "taken up at once";
            EXPECT_EQ(app->DLLimit, 51200);
            EXPECT_EQ(app->ULLimit, own) << "the node's own change stays";
            EXPECT_FALSE(app->Reload()) << "nothing new";
        }
        delete app;
        auto reg = Key(kKey);
        EXPECT_EQ(reg->ReadString("LimDL"), "False");
        EXPECT_EQ(reg->ReadString("DLLimit"), "51200");
        EXPECT_EQ(reg->ReadString("ULLimit"), std::to_string(own));
        reg->WriteString("LimDL", "True");
        reg->WriteString("DLLimit", "102400");
    }
}

// What another writer stores is applied as the node would have loaded it.
TEST_F(RecordsTest, ReloadAppliesEveryKindOfValue) {
    const uint8_t perms[3] = {2, 1, 0};
    const uint8_t bw[12] = {0, 0x10, 0, 0, 0, 0x20, 0, 0, 0xff, 0xff, 0xff, 0x7f};
    struct {
        const char* what;
        std::string key;
        std::function<void(vq::Registry&)> store;
        std::function<bool()> applied;
    } const cases[] = {
        {"limit switched off", kKey, [](vq::Registry& r) { r.WriteString("LimUL", "false"); },
         [&] { return !App(kPath)->LimUL; }},
        {"limit", kKey, [](vq::Registry& r) { r.WriteString("ULLimit", "777"); },
         [&] { return App(kPath)->ULLimit == 777; }},
        {"permissions decided", kKey, [&](vq::Registry& r) { r.WriteBinary("perms", perms, 3); },
         [&] { return !App(kPath)->AskUser && App(kPath)->Perms.Zones == 2; }},
        {"priority", kKey, [](vq::Registry& r) { r.WriteInteger("priority", 0); },
         [&] { return App(kPath)->Priority == 0; }},
        {"unreadable limit: the default", kKey,
         [](vq::Registry& r) { r.WriteInteger("ULLimit", 5); },
         [&] { return App(kPath)->ULLimit == 10240; }},
        {"prioritisation level", kSystemKey, [](vq::Registry& r) { r.WriteInteger("MABR", 55); },
         [&] { return System().PrioritizationLevel == 55; }},
        {"prioritisation on", kSystemKey, [](vq::Registry& r) { r.WriteInteger("PIOEN", 1); },
         [&] { return System().PrioritizationEnabled; }},
        {"test interval", kSystemKey, [](vq::Registry& r) { r.WriteInteger("BTIN", 5); },
         [&] { return System().TestInterval == 5; }},
        {"bandwidth", kSystemKey, [&](vq::Registry& r) { r.WriteBinary("BW", bw, 12); },
         [&] { return System().Bandwidth.UL == 4096 && System().Bandwidth.DL == 8192; }},
        {"the whole computer limited", kSystemKey,
         [](vq::Registry& r) { r.WriteString("LimDL", "True"); }, [&] { return System().LimDL; }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        auto reg = Key(kKey);
        reg->WriteString("LimUL", "True");
        reg->WriteString("ULLimit", "2048");
        reg->DeleteValue("perms");
        App(kPath);
        EXPECT_FALSE(System().ReloadRecords());
        c.store(*Key(c.key));
        EXPECT_TRUE(System().ReloadRecords());
        EXPECT_TRUE(c.applied());
        system.reset();
        reg->DeleteKey(kSystemKey);
    }
}

// vqreg resets a total while the node counts: the node goes on from the value set with
// what it counts afterwards, whether it had saved its count before or not.
TEST_F(RecordsTest, TotalResetByAnotherWriterContinuesFromThere) {
    Key(kKey)->WriteString("tDL", "10");
    TxoCApplication* app = Load();
    app->TotalDL += 5000;
    EXPECT_TRUE(app->SaveIfChanged());
    EXPECT_EQ(Key(kKey)->ReadString("tDL"), "14");
    app->TotalDL += 3000; // not saved yet
    Key(kKey)->WriteString("tDL", "0");
    EXPECT_TRUE(app->Reload());
    EXPECT_EQ(app->TotalDL, 0);
    app->TotalDL += 2048;
    delete app;
    EXPECT_EQ(Key(kKey)->ReadString("tDL"), "2");

    // Never saved (nothing stored), reset to the very value it read as: still a reset.
    Key(kKey)->DeleteValue("tUL");
    app = Load();
    app->TotalUL += 9000;
    Key(kKey)->WriteString("tUL", "0");
    EXPECT_TRUE(app->Reload());
    EXPECT_EQ(app->TotalUL, 0);
    app->TotalUL += 1024;
    delete app;
    EXPECT_EQ(Key(kKey)->ReadString("tUL"), "1");
}

// The node's own change waits in the record queue (here: the database is held by another
// process) while the stored record is still the old one. That is no other writer's change
// and must not undo the node's value; once written, the stored value is the node's.
TEST_F(RecordsTest, OwnQueuedWriteIsNotTakenForAnotherWriters) {
    Key(kKey)->WriteString("LimUL", "True");
    TxoRecordQueue queue(vq::Registry::DefaultDatabasePath());
    link.Records = &queue;
    TxoCApplication* app = Load();
    ASSERT_TRUE(queue.Flush(20000)); // the system's new key
    sqlite3* holder = nullptr;
    ASSERT_EQ(sqlite3_open(vq::Registry::DefaultDatabasePath().c_str(), &holder), SQLITE_OK);
    sqlite3_busy_timeout(holder, 10000);
    ASSERT_EQ(sqlite3_exec(holder, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr), SQLITE_OK);
    app->LimUL = false;
    app->Commit();
    EXPECT_FALSE(app->Reload());
    EXPECT_FALSE(app->LimUL);
    sqlite3_exec(holder, "COMMIT", nullptr, nullptr, nullptr);
    sqlite3_close(holder);
    ASSERT_TRUE(queue.Flush(20000));
    EXPECT_FALSE(app->Reload());
    EXPECT_FALSE(app->LimUL);
    EXPECT_EQ(Key(kKey)->ReadString("LimUL"), "False");
    delete app;
    ASSERT_TRUE(queue.Flush(20000));
    link.Records = nullptr;
}

// A node whose key the queue has not made yet reads it once another writer made it.
TEST_F(RecordsTest, NewNodeTakesUpARecordMadeAfterIt) {
    TxoRecordQueue queue(vq::Registry::DefaultDatabasePath());
    link.Records = &queue;
    TxoCApplication* app = Load();
    ASSERT_TRUE(queue.Flush(20000));
    vq::Registry other(vq::Registry::DefaultDatabasePath(), vq::RegistryLink::Own);
    other.OpenKey(kKey, true);
    other.WriteString("LimDL", "True");
    EXPECT_TRUE(app->Reload());
    EXPECT_TRUE(app->LimDL);
    delete app;
    ASSERT_TRUE(queue.Flush(20000));
    link.Records = nullptr;
}

// The record could not be read when the node was made (here: its table is away for a
// moment): the node runs on defaults but writes none of them over the stored record, and
// once a read succeeds it takes the record up and adds what it counted meanwhile.
TEST_F(RecordsTest, UnreadRecordIsNeverWrittenOverAndTakenUpLater) {
    Key(kKey)->WriteString("tDL", "100");
    Key(kKey)->WriteString("LimDL", "True");
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open(vq::Registry::DefaultDatabasePath().c_str(), &db), SQLITE_OK);
    ASSERT_EQ(sqlite3_exec(db, "ALTER TABLE reg_values RENAME TO away", nullptr, nullptr, nullptr),
              SQLITE_OK);
    TxoCApplication* app = Load();
    ASSERT_EQ(sqlite3_exec(db, "ALTER TABLE away RENAME TO reg_values", nullptr, nullptr, nullptr),
              SQLITE_OK);
    sqlite3_close(db);
    EXPECT_EQ(app->TotalDL, 0);
    EXPECT_FALSE(app->LimDL);
    app->TotalDL += 5 * 1024;
    EXPECT_FALSE(app->SaveIfChanged()) << "defaults written over an unread record";
    EXPECT_EQ(Key(kKey)->ReadString("tDL"), "100");

    EXPECT_TRUE(app->Reload());
    EXPECT_TRUE(app->LimDL);
    EXPECT_EQ(app->TotalDL, 105 * 1024);
    delete app;
    EXPECT_EQ(Key(kKey)->ReadString("tDL"), "105");
    EXPECT_EQ(Key(kKey)->ReadString("LimDL"), "True");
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
