// The windowed program on the offscreen platform with curl and python3 under vqrun: the
// permission prompt holds an unknown program's connection until it is answered (through the
// test answer folder, VAQUOR_TEST_PROMPT_DIR), a blocked attempt is logged, and the
// controller keeps serving other programs while a prompt is open.

#include <gtest/gtest.h>

#include <csignal>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fstream>
#include <sys/stat.h>
#include <unistd.h>

#include <arpa/inet.h>

#include "Harness.h"
#include "TestEnv.h"
#include "services/EventLogger.h"

namespace vq::test {
namespace {

std::string RealPath(const std::string& path) {
    char buf[4096];
    return realpath(path.c_str(), buf) ? buf : path;
}

std::string Which(const std::string& name) {
    for (const char* dir : {"/usr/bin/", "/bin/", "/usr/local/bin/"})
        if (access((dir + name).c_str(), X_OK) == 0)
            return RealPath(dir + name);
    return name;
}

bool Exists(const std::string& path) {
    return access(path.c_str(), F_OK) == 0;
}

const char* kHttpServer = R"PY(
import http.server, functools, sys, os
class H(http.server.SimpleHTTPRequestHandler):
    def log_message(self, *a): pass
server = http.server.ThreadingHTTPServer(('127.0.0.1', 0), functools.partial(H, directory=sys.argv[1]))
with open(sys.argv[2] + '.tmp', 'w') as f: f.write(str(server.server_address[1]))
os.rename(sys.argv[2] + '.tmp', sys.argv[2])
server.serve_forever()
)PY";

class PromptEndToEnd : public ::testing::Test {
protected:
    void SetUp() override {
        home = root.Path() + "/home";
        runtime = root.Path() + "/run";
        files = root.Path() + "/files";
        answers = root.Path() + "/answers";
        for (const auto& d : {home, runtime, files, answers})
            mkdir(d.c_str(), 0700);
        // Never the machine's own catalog and preload list: the test may run as root.
        env = {{"VAQUOR_HOME", home},
               {"VAQUOR_RUNTIME_DIR", runtime},
               {"VAQUOR_CATALOG", root.Path() + "/catalog"},
               {"VAQUOR_PRELOAD_LIST", root.Path() + "/preload"},
               {"XDG_CONFIG_HOME", root.Path() + "/config"},
               {"XDG_DATA_HOME", root.Path() + "/data"},
               {"QT_QPA_PLATFORM", "offscreen"},
               {"VAQUOR_TEST_PROMPT_DIR", answers}};
        // Installed into the private catalog, so that the start asks nothing about it.
        auto install = RunProgram({BinDir() + "/vaquor", "install"}, env, 120);
        ASSERT_EQ(install.status, 0) << install.err;
        Reg({"add", "\\SOFTWARE\\Vaquor\\general", "no-splash", "--type", "text", "--data",
             "True"});
        std::ofstream(files + "/page", std::ios::binary) << std::string(100000, 'p');
        http = std::make_unique<Program>(
            std::vector<std::string>{"python3", "-c", kHttpServer, files, root.Path() + "/port"},
            std::map<std::string, std::string>{});
        port = std::atoi(WaitForFile(root.Path() + "/port").c_str());
        ASSERT_GT(port, 0) << "the HTTP server did not start";
    }

    void TearDown() override {
        StopController();
        http.reset();
    }

    void Reg(const std::vector<std::string>& args) {
        std::vector<std::string> argv{BinDir() + "/vqreg"};
        argv.insert(argv.end(), args.begin(), args.end());
        auto r = RunProgram(argv, env, 60);
        ASSERT_EQ(r.status, 0) << "vqreg " << args[0] << ": " << r.err;
    }

    void Allow(const std::string& exe) {
        Reg({"add", "\\SOFTWARE\\Vaquor\\Applications\\" + exe, "perms", "--type", "binary",
             "--data", "070101"});
    }

    void StartController() {
        controller = std::make_unique<Program>(std::vector<std::string>{BinDir() + "/vaquor"}, env);
        for (int i = 0; i < 6000 && !Exists(runtime + "/netcon"); ++i)
            usleep(10000);
        ASSERT_TRUE(Exists(runtime + "/netcon")) << "the controller did not start";
    }

    RunResult StopController() {
        RunResult r;
        if (!controller)
            return r;
        kill(controller->Pid(), SIGTERM);
        r = controller->Wait(90);
        EXPECT_EQ(r.status, 0) << r.err;
        controller.reset();
        return r;
    }

    std::vector<std::string> CurlArgv() const {
        return {BinDir() + "/vqrun",
                curl,
                "-sS",
                "-o",
                "/dev/null",
                "-w",
                "%{size_download}",
                "http://127.0.0.1:" + std::to_string(port) + "/page"};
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

    TempFolder root;
    std::string home, runtime, files, answers;
    std::map<std::string, std::string> env;
    std::unique_ptr<Program> http, controller;
    int port = 0;
    std::string curl = Which("curl");
    std::string python = Which("python3");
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
                    "http://127.0.0.1:" + std::to_string(port) + "/page"},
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
    const proto::SockAddrIn zero{};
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
