// The windowed program on the offscreen platform with curl and python3 under vqrun: the
// permission prompt holds an unknown program's connection until it is answered (through the
// test answer folder, VAQUOR_TEST_PROMPT_DIR), a blocked attempt is logged, and the
// controller keeps serving other programs while a prompt is open.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fstream>
#include <sys/stat.h>
#include <unistd.h>

#include <arpa/inet.h>

#include "ControllerFixture.h"
#include "TestEnv.h"
#include "services/EventLogger.h"

namespace vq::test {
namespace {

class PromptEndToEnd : public ControllerFixture {
protected:
    void SetUp() override {
        ControllerFixture::SetUp();
        if (HasFatalFailure())
            return;
        answers = root.Path() + "/answers";
        mkdir(answers.c_str(), 0700);
        env["XDG_DATA_HOME"] = root.Path() + "/data";
        env["VAQUOR_TEST_PROMPT_DIR"] = answers;
        // Installed into the private catalog, so that the start asks nothing about it.
        auto install = RunProgram({BinDir() + "/vaquor", "install"}, env, 120);
        ASSERT_EQ(install.status, 0) << install.err;
        Reg({"add", "\\SOFTWARE\\Vaquor\\general", "no-splash", "--type", "text", "--data",
             "True"});
        MakeFile("page", 100000);
    }

    void Allow(const std::string& exe) {
        Reg({"add", AppKey(exe), "perms", "--type", "binary", "--data", "070101"});
    }

    // curl under vqrun fetching the page; prints the bytes it got.
    std::vector<std::string> CurlArgv() const {
        return ControllerFixture::CurlArgv({"-w", "%{size_download}", Url("page")});
    }

    // Waits for the prompt of a program to open; false after a minute.
    bool WaitForPrompt(const std::string& name) {
        return !WaitForFile(answers + "/" + name + ".asked", 60).empty();
    }

    void Answer(const std::string& name, const std::string& answer) {
        const std::string file = answers + "/" + name + ".answer";
        std::ofstream(file + ".tmp") << answer;
        rename((file + ".tmp").c_str(), file.c_str());
    }

    std::string answers;
};

TEST_F(PromptEndToEnd, UnknownProgramWaitsAtThePromptWhileOthersKeepMoving) {
    Allow(python);
    StartController();
    Program waiting(CurlArgv(), env);
    ASSERT_TRUE(WaitForPrompt("curl")) << "no prompt for curl";
    EXPECT_EQ(ReadFile(answers + "/curl.asked"), curl);

    // An allowed program is served while curl's question is open.
    auto other =
        RunProgram({BinDir() + "/vqrun", python, "-c",
                    "import urllib.request,sys\nprint(len(urllib.request.urlopen(sys.argv[1], "
                    "timeout=60).read()))",
                    Url("page")},
                   env, 120);
    EXPECT_EQ(other.status, 0) << other.err;
    EXPECT_EQ(other.out, "100000\n");

    sleep(1); // curl is still held at the prompt
    Answer("curl", "allow");
    auto r = waiting.Wait(120);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "100000");
    EXPECT_GE(r.seconds, 1.0) << "curl did not wait for the answer";
    EXPECT_FALSE(Exists(answers + "/curl.answer")) << "the answer was taken";

    // Decided now: the next run asks nothing.
    unlink((answers + "/curl.asked").c_str());
    auto again = RunProgram(CurlArgv(), env, 120);
    EXPECT_EQ(again.status, 0) << again.err;
    EXPECT_FALSE(Exists(answers + "/curl.asked"));
}

TEST_F(PromptEndToEnd, BlockRefusesTheConnectionAndLogsTheEvent) {
    StartController();
    Program waiting(CurlArgv(), env);
    ASSERT_TRUE(WaitForPrompt("curl"));
    Answer("curl", "block");
    auto r = waiting.Wait(120);
    EXPECT_EQ(r.status, 7) << "curl: could not connect: " << r.err;

    // The event is in the file at once.
    const std::string log = ReadFile(home + "/events.log");
    ASSERT_EQ(log.size(), 4u + sizeof(TxoEventRecord));
    TxoEventRecord record;
    std::memcpy(&record, log.data() + 4, sizeof record);
    EXPECT_EQ(std::string(record.Application, record.ApplicationLength), "curl");
    EXPECT_EQ(record.Direction, EventOutgoing);
    EXPECT_EQ(record.Action, EventBlocked);
    EXPECT_EQ(record.Remote.family, 2);
    EXPECT_EQ(ntohs(record.Remote.port), port);
    EXPECT_EQ(record.Remote.address, htonl(INADDR_LOOPBACK));
    const TxoEventAddress zero{};
    EXPECT_EQ(std::memcmp(&record.Local, &zero, sizeof zero), 0);
    // Local days since 30 December 1899, within a day of now.
    const time_t now = time(nullptr);
    struct tm local {};
    localtime_r(&now, &local);
    const double days = (now + local.tm_gmtoff) / 86400.0 + 25569.0;
    EXPECT_NEAR(record.Time, days, 1.0);

    // Known from now on: refused again without a prompt, and logged again.
    unlink((answers + "/curl.asked").c_str());
    auto again = RunProgram(CurlArgv(), env, 120);
    EXPECT_EQ(again.status, 7) << again.err;
    EXPECT_FALSE(Exists(answers + "/curl.asked"));
    EXPECT_EQ(ReadFile(home + "/events.log").size(), 4u + 2 * sizeof(TxoEventRecord));
}

// A permission taken away while a transfer runs ends it: the running curl's connection is
// refused at its next grant and shut down, and the refusal is logged. Blocked outright, and
// with only its zone (this computer) taken away.
TEST_F(PromptEndToEnd, BlockingEndsOpenConnectionsMidTransfer) {
    constexpr size_t kSize = 4 << 20; // 40 s at the 100 kB/s of the run
    MakeFile("big", kSize);
    const struct {
        const char* What;
        const char* Perms;
    } cases[] = {{"blocked", "070001"}, {"loopback zone taken away", "050101"}};
    // Loopback traffic under control, so that the run's limit holds the transfer long enough.
    Reg({"add", "\\SOFTWARE\\Vaquor\\network", "loopback_exclude", "--type", "text", "--data",
         "False"});
    Allow(curl);
    StartController();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.What);
        if (c.Perms != cases[0].Perms) {
            Allow(curl);
            sleep(2); // the controller reads the changed record within a second
        }
        const size_t loggedBefore = ReadFile(home + "/events.log").size();
        Program transfer({BinDir() + "/vqrun", "-d", "100", curl, "-sS", "-o", "/dev/null", "-w",
                          "%{size_download}", Url("big")},
                         env);
        sleep(2); // the transfer is under way
        Reg({"add", AppKey(curl), "perms", "--type", "binary", "--data", c.Perms});
        auto r = transfer.Wait(120);
        EXPECT_NE(r.status, 0) << "the transfer went on to the end: " << r.out;
        EXPECT_LT(std::strtoull(r.out.c_str(), nullptr, 10), kSize) << r.err;
        EXPECT_FALSE(Exists(answers + "/curl.asked")) << "a decided program is not asked";
        // Logged as a blocked event of curl.
        const std::string log = ReadFile(home + "/events.log");
        ASSERT_EQ(log.size(), std::max<size_t>(loggedBefore, 4u) + sizeof(TxoEventRecord))
            << "one refusal, logged once";
        TxoEventRecord record;
        std::memcpy(&record, log.data() + log.size() - sizeof record, sizeof record);
        EXPECT_EQ(std::string(record.Application, record.ApplicationLength), "curl");
        EXPECT_EQ(record.Action, EventBlocked);
        EXPECT_EQ(ntohs(record.Remote.port), port);
    }
}

TEST_F(PromptEndToEnd, DefaultPermissionsOpenNoPrompt) {
    Reg({"add", "\\SOFTWARE\\Vaquor\\Security", "Defact", "--type", "text", "--data", "1"});
    Reg({"add", "\\SOFTWARE\\Vaquor\\Security", "DefPerms", "--type", "binary", "--data",
         "070101"});
    StartController();
    auto r = RunProgram(CurlArgv(), env, 120);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "100000");
    EXPECT_FALSE(Exists(answers + "/curl.asked"));
}

TEST_F(PromptEndToEnd, TerminatingWithAnOpenPromptEndsTheProgram) {
    StartController();
    Program waiting(CurlArgv(), env);
    ASSERT_TRUE(WaitForPrompt("curl"));
    StopController(); // exits 0 within the time limit, records saved
    waiting.Wait(120);
}

} // namespace
} // namespace vq::test
