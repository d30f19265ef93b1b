// Real programs under vqrun against the real headless controller, with the settings
// written by vqreg into the test's own data folder.

#include <gtest/gtest.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "ControllerFixture.h"

namespace vq::test {
namespace {

constexpr int kLimit = 200 * 1024; // bytes per second

class EndToEnd : public ControllerFixture {
protected:
    void SetUp() override {
        ControllerFixture::SetUp();
        if (HasFatalFailure())
            return;
        // Unknown programs get every permission, so that only the records below decide.
        Reg({"add", "\\SOFTWARE\\Vaquor\\Security", "Defact", "--type", "text", "--data", "1"});
        Reg({"add", "\\SOFTWARE\\Vaquor\\Security", "DefPerms", "--type", "binary", "--data",
             "070101"});
    }

    void LimitApp(const std::string& exe, bool upload, int bytesPerSecond) {
        Reg({"add", AppKey(exe), "perms", "--type", "binary", "--data", "070101"});
        Reg({"add", AppKey(exe), upload ? "LimUL" : "LimDL", "--type", "text", "--data", "True"});
        Reg({"add", AppKey(exe), upload ? "ULLimit" : "DLLimit", "--type", "text", "--data",
             std::to_string(bytesPerSecond)});
    }

    void CountLoopback() {
        Reg({"add", "\\SOFTWARE\\Vaquor\\network", "loopback_exclude", "--type", "text", "--data",
             "False"});
    }

    void StartController() { ControllerFixture::StartController({"--headless"}); }

    // curl limited to kLimit, two seconds into a download of `big` bytes (a `small` file
    // is there for afterwards).
    static constexpr size_t big = 20 * kLimit, small = 5 * kLimit;
    std::unique_ptr<Program> StartLimitedTransfer() {
        MakeFile("big", big);
        MakeFile("small", small);
        CountLoopback();
        LimitApp(curl, false, kLimit);
        StartController();
        auto transfer =
            std::make_unique<Program>(CurlArgv({"-w", "%{size_download}", Url("big")}), env);
        sleep(2);
        return transfer;
    }
};

// Six seconds of data at the limit: long enough that the start of the transfer does not
// decide the ratio.
TEST_F(EndToEnd, DownloadAndUploadLimitsHoldTheRate) {
    const size_t size = 6 * kLimit;
    MakeFile("six-seconds", size);
    CountLoopback();
    LimitApp(curl, false, kLimit);
    LimitApp(curl, true, kLimit);
    StartController();
    const double expected = static_cast<double>(size) / kLimit;

    auto down = Curl({"-w", "%{size_download}", Url("six-seconds")});
    ASSERT_EQ(down.status, 0) << down.err;
    EXPECT_EQ(down.out, std::to_string(size));
    EXPECT_GE(down.seconds, 0.8 * expected) << "download took " << down.seconds << " s";
    EXPECT_LE(down.seconds, 1.25 * expected) << "download took " << down.seconds << " s";

    auto up =
        // No "Expect: 100-continue": the test server does not answer it, curl would wait 1 s.
        Curl({"-w", "%{size_upload}", "-H", "Expect:", "--data-binary",
              "@" + files + "/six-seconds", Url("sink")});
    ASSERT_EQ(up.status, 0) << up.err;
    EXPECT_EQ(up.out, std::to_string(size));
    EXPECT_GE(up.seconds, 0.8 * expected) << "upload took " << up.seconds << " s";
    EXPECT_LE(up.seconds, 1.25 * expected) << "upload took " << up.seconds << " s";

    // The bytes were counted for curl (whole kB, saved when the controller ends).
    StopController();
    EXPECT_GE(std::atoll(Query(AppKey(curl), "tDL").c_str()), static_cast<long long>(size / 1024));
    EXPECT_GE(std::atoll(Query(AppKey(curl), "tUL").c_str()), static_cast<long long>(size / 1024));
}

TEST_F(EndToEnd, BlockedApplicationCannotConnect) {
    MakeFile("small", 1000);
    Reg({"add", AppKey(curl), "perms", "--type", "binary", "--data", "070000"});
    Reg({"add", AppKey(python), "perms", "--type", "binary", "--data", "070000"});
    StartController();
    auto r = Curl({Url("small")});
    EXPECT_EQ(r.status, 7) << "curl: could not connect: " << r.err;
    auto p = RunProgram(
        {BinDir() + "/vqrun", python, "-c",
         "import socket,sys\ntry:\n socket.create_connection(('127.0.0.1'," + std::to_string(port) +
             "))\n print('connected')\nexcept ConnectionRefusedError as e:\n print('refused')"},
        env);
    EXPECT_EQ(p.out, "refused\n") << p.err;
    // Each refusal is an event for the event log, once a logger is listening.
    std::ifstream events(home + "/events.log", std::ios::binary | std::ios::ate);
    if (events) {
        EXPECT_GT(static_cast<long>(events.tellg()), 4L) << "refusals reach the event log";
    }
}

// Loopback is excluded by default: neither limited nor counted.
TEST_F(EndToEnd, ExcludedLoopbackIsNeitherLimitedNorCounted) {
    const size_t size = 10 * kLimit;
    MakeFile("ten-seconds", size);
    LimitApp(curl, false, kLimit);
    StartController();
    auto r = Curl({"-w", "%{size_download}", Url("ten-seconds")});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, std::to_string(size));
    EXPECT_LT(r.seconds, 8.0) << "an excluded connection is not limited";
    StopController();
    EXPECT_EQ(std::atoll(Query(AppKey(curl), "tDL").c_str()), 0) << "nor counted";
}

TEST_F(EndToEnd, ForkingServerAndThreadedClientsKeepWorking) {
    MakeFile("page", 300000);
    CountLoopback();
    StartController();
    TempFolder io;
    Program server({BinDir() + "/vqrun", python, "-c", R"PY(
import http.server, socketserver, functools, sys, os
class S(socketserver.ForkingMixIn, http.server.HTTPServer): pass
H = functools.partial(http.server.SimpleHTTPRequestHandler, directory=sys.argv[1])
H.func.log_message = lambda *a: None
s = S(('127.0.0.1', 0), H)
open(sys.argv[2] + '.tmp', 'w').write(str(s.server_address[1])); os.rename(sys.argv[2] + '.tmp', sys.argv[2])
s.serve_forever()
)PY",
                    files, io.Path() + "/port"},
                   env);
    int forking = std::atoi(WaitForFile(io.Path() + "/port").c_str());
    ASSERT_GT(forking, 0);
    // A client with several threads, each opening connections, against the forking server.
    auto r = RunProgram({BinDir() + "/vqrun", python, "-c", R"PY(
import threading, urllib.request, sys
sizes = []
def get():
    for _ in range(3):
        sizes.append(len(urllib.request.urlopen(sys.argv[1], timeout=60).read()))
ts = [threading.Thread(target=get) for _ in range(6)]
for t in ts: t.start()
for t in ts: t.join()
print(len(sizes), set(sizes))
)PY",
                         "http://127.0.0.1:" + std::to_string(forking) + "/page"},
                        env, 180);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "18 {300000}\n") << r.err;
}

TEST_F(EndToEnd, ControllerKilledMidTransferThenRestarted) {
    auto transfer = StartLimitedTransfer();
    kill(controller->Pid(), SIGKILL);
    controller->Wait(30);
    controller.reset();
    auto r = transfer->Wait(120);
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, std::to_string(big));
    EXPECT_LT(r.seconds, 15.0) << "the rest of the transfer runs unmanaged";

    StartController();
    auto again = Curl({"-w", "%{size_download}", Url("small")});
    ASSERT_EQ(again.status, 0) << again.err;
    EXPECT_EQ(again.out, std::to_string(small));
    EXPECT_GE(again.seconds, 0.8 * small / kLimit) << "the new controller limits it again";
}

// A program that execs with its socket kept open for the new image (as a re-executing server
// does) is counted to the last byte, under a limit (budgets) and without one (free grants).
TEST_F(EndToEnd, ExecKeepingTheSocketIsCountedInFull) {
    char exe[4096];
    ASSERT_TRUE(realpath(PythonArgv("")[1].c_str(), exe));
    TestServer server;
    CountLoopback();
    for (bool limited : {false, true}) {
        SCOPED_TRACE(limited ? "limited to 1 MB/s" : "no limit");
        if (limited)
            LimitApp(exe, false, 1024 * 1024);
        const long long before = std::atoll(Query(AppKey(exe), "tDL").c_str());
        StartController();
        auto r = RunProgram(PythonArgv(R"(
s = socket.create_connection(('127.0.0.1', int(sys.argv[1])))
s.set_inheritable(True)
s.sendall(struct.pack('<Q', 300 * 1024))
got = 0
while got < 300 * 1024:
    got += len(s.recv(65536))
os.execv('/bin/true', ['/bin/true'])
)",
                                       {std::to_string(server.Port())}),
                            env);
        ASSERT_EQ(r.status, 0) << r.err;
        StopController();
        EXPECT_EQ(std::atoll(Query(AppKey(exe), "tDL").c_str()) - before, 300) << "kB";
    }
}

// A stopped controller (SIGSTOP) holds no program: a transfer under way finishes unmanaged,
// new programs start and connect; after SIGCONT the next ones are managed again.
TEST_F(EndToEnd, StoppedControllerNeverStopsPrograms) {
    auto transfer = StartLimitedTransfer();
    ASSERT_EQ(kill(controller->Pid(), SIGSTOP), 0);
    auto r = transfer->Wait(120);
    auto fresh = Curl({"--max-time", "60", "-w", "%{size_download}", Url("small")});
    auto python3 = RunProgram({BinDir() + "/vqrun", python, "-c",
                               "import socket; socket.socket().close(); print('made')"},
                              env, 60);
    kill(controller->Pid(), SIGCONT);
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, std::to_string(big));
    EXPECT_LT(r.seconds, 15.0) << "the rest of the transfer runs unmanaged";
    ASSERT_EQ(fresh.status, 0) << fresh.err;
    EXPECT_EQ(fresh.out, std::to_string(small));
    EXPECT_EQ(python3.out, "made\n") << python3.err;

    auto again = Curl({"-w", "%{size_download}", Url("small")});
    ASSERT_EQ(again.status, 0) << again.err;
    EXPECT_GE(again.seconds, 0.8 * small / kLimit) << "managed again after SIGCONT";
}

// git push over git:// hands its socket to `git pack-objects`, which writes the pack to its
// standard output: the socket it inherited is limited and counted under git.
TEST_F(EndToEnd, GitPushHoldsItsUploadLimit) {
    const std::string git = Which("git");
    if (!Exists(git))
        GTEST_SKIP() << "git is not installed";
    const int limit = 100 * 1024;
    for (const std::string& exe : {git, std::string("/usr/lib/git-core/git")})
        if (Exists(exe))
            LimitApp(exe, true, limit);
    CountLoopback();
    StartController();
    std::string served = root.Path() + "/served", work = root.Path() + "/work";
    std::map<std::string, std::string> quiet = env;
    quiet["GIT_CONFIG_NOSYSTEM"] = "1";
    quiet["HOME"] = root.Path();
    auto sh = [&](const std::string& cmd) {
        auto r = RunProgram({"sh", "-c", cmd}, quiet);
        ASSERT_EQ(r.status, 0) << cmd << ": " << r.err;
    };
    sh("git init -q --bare " + served + "/repo.git && git init -q " + work + " && cd " + work +
       " && head -c 400000 /dev/urandom > data && git add data && git -c user.name=t "
       "-c user.email=t@t commit -q -m data");
    int gitPort = FreePort();
    Program daemon({git, "daemon", "--reuseaddr", "--export-all", "--enable=receive-pack",
                    "--listen=127.0.0.1", "--port=" + std::to_string(gitPort),
                    "--base-path=" + served, served},
                   quiet);
    int probe = -1;
    for (int i = 0; i < 100 && (probe = ConnectTo(gitPort)) < 0; ++i)
        usleep(50000);
    ASSERT_GE(probe, 0) << "git daemon did not start";
    close(probe);
    auto push =
        RunProgram({BinDir() + "/vqrun", "sh", "-c",
                    "cd " + work + " && git push -q git://127.0.0.1:" + std::to_string(gitPort) +
                        "/repo.git HEAD:refs/heads/main"},
                   quiet, 120);
    ASSERT_EQ(push.status, 0) << push.err;
    EXPECT_GE(push.seconds, 0.8 * 400000 / limit) << "the pack went out at the limit";
    StopController();
    long long counted = 0;
    for (const std::string& exe : {git, std::string("/usr/lib/git-core/git")})
        counted += std::atoll(Query(AppKey(exe), "tUL").c_str());
    EXPECT_GE(counted, 380) << "the pack was counted for git (kB)";
}

// Transfers under one shared limit: two processes of one application, a late starter, and
// two priorities on a line of known bandwidth.
TEST_F(EndToEnd, TwoProcessesOfOneApplicationShareItsLimit) {
    const size_t each = 3 * kLimit;
    MakeFile("each", each);
    CountLoopback();
    LimitApp(curl, false, kLimit);
    StartController();
    Program a(CurlArgv({"-w", "%{size_download}", Url("each")}), env);
    Program b(CurlArgv({"-w", "%{size_download}", Url("each")}), env);
    RunResult ra = a.Wait(120), rb = b.Wait(120);
    ASSERT_EQ(ra.status, 0) << ra.err;
    ASSERT_EQ(rb.status, 0) << rb.err;
    EXPECT_EQ(ra.out, std::to_string(each));
    // Together at the limit: both end about when the sum of both has passed at the limit,
    // neither earlier (an even share), neither much later.
    const double expected = 2.0 * each / kLimit;
    for (double s : {ra.seconds, rb.seconds}) {
        EXPECT_GE(s, 0.8 * expected) << "took " << s << " s";
        EXPECT_LE(s, 1.25 * expected) << "took " << s << " s";
    }
}

TEST_F(EndToEnd, ALateStarterGetsItsShareSoon) {
    const size_t late = 2 * kLimit;
    MakeFile("big", 20 * kLimit);
    MakeFile("late", late);
    CountLoopback();
    LimitApp(curl, false, kLimit);
    StartController();
    Program first(CurlArgv({Url("big")}), env);
    sleep(2);
    auto second = Curl({"-w", "%{size_download}", Url("late")});
    ASSERT_EQ(second.status, 0) << second.err;
    EXPECT_EQ(second.out, std::to_string(late));
    // Half the limit while the first goes on: four seconds, and the first two seconds
    // for the shares to settle at the most.
    const double even = 2.0 * late / kLimit;
    EXPECT_GE(second.seconds, 0.8 * even) << "the first transfer kept its share";
    EXPECT_LE(second.seconds, 1.25 * even + 2) << "the late starter waited " << second.seconds;
    kill(first.Pid(), SIGTERM);
}

TEST_F(EndToEnd, OnAFullLineHighMovesMoreThanLow) {
    const std::string wget = Which("wget");
    ASSERT_TRUE(Exists(wget)) << "setup installs wget";
    const size_t each = 3 * kLimit;
    MakeFile("each", each);
    CountLoopback();
    // A line of kLimit downwards, known; prioritisation on, with most of the line reserved
    // by priority.
    const std::string system = "\\SOFTWARE\\Vaquor\\System";
    auto hex = [](uint32_t v) { // little-endian, as the record stores it
        char b[9];
        std::snprintf(b, sizeof b, "%02x%02x%02x%02x", v & 0xFF, v >> 8 & 0xFF, v >> 16 & 0xFF,
                      v >> 24);
        return std::string(b);
    };
    const std::string bw = hex(kLimit * 4) + hex(kLimit) + hex(kLimit * 8); // UL, DL, total
    Reg({"add", system, "BW", "--type", "binary", "--data", bw});
    Reg({"add", system, "ICBN", "--type", "int", "--data", "1"});
    Reg({"add", system, "PIOEN", "--type", "int", "--data", "1"});
    Reg({"add", system, "MABR", "--type", "int", "--data", "80"});
    Reg({"add", system, "AutoDetect", "--type", "int", "--data", "0"});
    LimitApp(curl, false, 100 * kLimit); // known and allowed, the limit far above the line
    LimitApp(wget, false, 100 * kLimit);
    // wget High, curl Low: curl alone reads faster, so only the priorities make wget win.
    Reg({"add", AppKey(wget), "priority", "--type", "int", "--data", "0"});
    Reg({"add", AppKey(curl), "priority", "--type", "int", "--data", "2"});
    StartController();
    Program high({BinDir() + "/vqrun", wget, "-q", "-O", "/dev/null", Url("each")}, env);
    Program low(CurlArgv({Url("each")}), env);
    RunResult rh = high.Wait(120), rl = low.Wait(120);
    ASSERT_EQ(rh.status, 0) << rh.err;
    ASSERT_EQ(rl.status, 0) << rl.err;
    EXPECT_LE(rh.seconds, 0.85 * rl.seconds)
        << "High took " << rh.seconds << " s, Low " << rl.seconds << " s";
    // The line was full, not more: both together moved at about its rate.
    EXPECT_GE(rl.seconds, 0.8 * 2.0 * each / kLimit);
}

// Two processes of one program, started with vqrun -p high and -p low, on a full line with
// prioritisation on and the whole line reserved by priority: they split it as a High and a
// Low program would, by their weights 3 and 1.
TEST_F(EndToEnd, TwoProcessesOfOneProgramSplitTheLineByTheirRunPriorities) {
    MakeFile("long", 40 * static_cast<size_t>(kLimit));
    CountLoopback();
    const std::string system = "\\SOFTWARE\\Vaquor\\System";
    auto hex = [](uint32_t v) { // little-endian, as the record stores it
        char b[9];
        std::snprintf(b, sizeof b, "%02x%02x%02x%02x", v & 0xFF, v >> 8 & 0xFF, v >> 16 & 0xFF,
                      v >> 24);
        return std::string(b);
    };
    const int line = kLimit / 2; // slow enough for two readers on a busy machine
    Reg({"add", system, "BW", "--type", "binary", "--data",
         hex(line * 4) + hex(line) + hex(line * 8)});
    Reg({"add", system, "ICBN", "--type", "int", "--data", "1"});
    Reg({"add", system, "PIOEN", "--type", "int", "--data", "1"});
    Reg({"add", system, "MABR", "--type", "int", "--data", "100"});
    Reg({"add", system, "AutoDetect", "--type", "int", "--data", "0"});
    LimitApp(python, false, 100 * kLimit); // known and allowed, the limit far above the line
    StartController();
    const auto reader = [&](const char* priority) {
        return std::make_unique<Program>(
            std::vector<std::string>{BinDir() + "/vqrun", "-p", priority, python, "-c",
                                     kTimedReader, std::to_string(port), "long"},
            env);
    };
    const auto start = std::chrono::steady_clock::now();
    auto high = reader("high"), low = reader("low");
    sleep(8);
    kill(high->Pid(), SIGTERM);
    kill(low->Pid(), SIGTERM);
    const Progress h(high->Wait(30).out), l(low->Wait(30).out);
    // From the third second on, when the shares have followed the rates.
    const long long fromHigh = h.Between(start, 3, 8), fromLow = l.Between(start, 3, 8);
    ASSERT_GT(fromLow, 0) << "the Low process still moves";
    const double ratio = static_cast<double>(fromHigh) / static_cast<double>(fromLow);
    EXPECT_GE(ratio, 2.2) << fromHigh << " against " << fromLow;
    EXPECT_LE(ratio, 4.0) << fromHigh << " against " << fromLow;
    EXPECT_LE(fromHigh + fromLow, 5 * line * 21 / 20) << "more than the line";
    EXPECT_GE(fromHigh + fromLow, 5 * line * 4 / 5) << "the line was not full";
}

// Any positive limit moves bytes: a reader at 1 byte a second gets about a byte a second,
// and curl with --max-time 5 at 5 bytes a second gets its bytes and is ended by its own
// timeout at 5 s. (curl reads up to a hundred times while data is there before it looks at
// its clock: its non-blocking read that finds nothing due ends at once, so it looks after
// each byte.)
TEST_F(EndToEnd, TinyLimitsStillMoveBytes) {
    MakeFile("page", 4096);
    CountLoopback();
    LimitApp(python, false, 1);
    LimitApp(curl, false, 5);
    StartController();
    const auto start = std::chrono::steady_clock::now();
    Program reader({BinDir() + "/vqrun", python, "-c", kTimedReader, std::to_string(port), "page"},
                   env);
    auto timed = Curl({"--max-time", "5", "-w", "%{size_download}", Url("page")}, 60);
    EXPECT_EQ(timed.status, 28) << "curl's own timeout ends it: " << timed.err;
    EXPECT_GE(timed.seconds, 4.5);
    std::cout << "curl --max-time 5 at 5 B/s ended after " << timed.seconds << " s\n";
    EXPECT_LT(timed.seconds, 8) << "curl --max-time 5 took " << timed.seconds << " s";
    const double waited =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    if (waited < 8)
        usleep(static_cast<useconds_t>((8 - waited) * 1e6));
    kill(reader.Pid(), SIGTERM);
    const Progress progress(reader.Wait(30).out);
    const long long got = progress.Between(start, 0, 8);
    EXPECT_GE(got, 4) << "a byte a second for eight seconds";
    EXPECT_LE(got, 10) << "a byte a second for eight seconds";
}

// vqrun's own limits hold for that run, with the controller and without it, and leave the
// application's stored settings alone.
TEST_F(EndToEnd, VqrunLimitsHoldForTheRunOnly) {
    const size_t size = 4 * kLimit;
    MakeFile("four-seconds", size);
    CountLoopback();
    const double expected = static_cast<double>(size) / kLimit;
    const std::string rate = std::to_string(kLimit / 1024) + "k";
    auto limited = [&] {
        return RunProgram({BinDir() + "/vqrun", "-d", rate, curl, "-sS", "-o", "/dev/null", "-w",
                           "%{size_download}", Url("four-seconds")},
                          env, 120);
    };

    auto alone = limited();
    ASSERT_EQ(alone.status, 0) << alone.err;
    EXPECT_EQ(alone.out, std::to_string(size));
    EXPECT_NE(alone.err.find("vaquor is not running"), std::string::npos) << alone.err;
    EXPECT_GE(alone.seconds, 0.8 * expected) << "without a controller: " << alone.seconds << " s";
    EXPECT_LE(alone.seconds, 1.25 * expected) << "without a controller: " << alone.seconds << " s";

    StartController();
    auto managed = limited();
    ASSERT_EQ(managed.status, 0) << managed.err;
    EXPECT_EQ(managed.err, "");
    EXPECT_GE(managed.seconds, 0.8 * expected) << "with the controller: " << managed.seconds;
    EXPECT_LE(managed.seconds, 1.25 * expected) << "with the controller: " << managed.seconds;
    // The same program without options runs free: the limit was that run's.
    auto free = Curl({"-w", "%{size_download}", Url("four-seconds")});
    ASSERT_EQ(free.status, 0) << free.err;
    EXPECT_LT(free.seconds, 0.5 * expected);
    StopController();
    EXPECT_NE(Query(AppKey(curl), "LimDL"), "True") << "nothing stored for the application";
}

// Without a controller the process keeps vqrun's limit itself; a few bytes a second still
// come, a fraction of a byte at a time adding up between its wake-ups.
TEST_F(EndToEnd, TinyRunLimitWithoutAControllerStillMovesBytes) {
    MakeFile("page", 4096);
    const auto start = std::chrono::steady_clock::now();
    Program reader({BinDir() + "/vqrun", "-d", "0.005", python, "-c", kTimedReader,
                    std::to_string(port), "page"},
                   env); // 0.005 kB/s: 5 bytes a second
    sleep(4);
    kill(reader.Pid(), SIGTERM);
    const Progress progress(reader.Wait(30).out);
    const long long got = progress.Between(start, 0, 4);
    EXPECT_GE(got, 10) << "5 bytes a second for four seconds";
    EXPECT_LE(got, 30) << "5 bytes a second for four seconds";
}

TEST_F(EndToEnd, VqrunRefusesBadOptions) {
    for (const std::vector<std::string>& args : {std::vector<std::string>{"-d", "fast", "true"},
                                                 {"-u", "0", "true"},
                                                 {"-d", "-5", "true"},
                                                 {"-p", "urgent", "true"},
                                                 {"-x", "true"},
                                                 {"-d"}}) {
        std::vector<std::string> argv{BinDir() + "/vqrun"};
        argv.insert(argv.end(), args.begin(), args.end());
        auto r = RunProgram(argv, env, 10);
        EXPECT_EQ(r.status, 2) << args[0] << " " << (args.size() > 1 ? args[1] : "");
        EXPECT_NE(r.err.find("vqrun:"), std::string::npos) << r.err;
    }
    auto help = RunProgram({BinDir() + "/vqrun", "--help"}, env, 10);
    EXPECT_EQ(help.status, 0);
    EXPECT_NE(help.out.find("-d RATE"), std::string::npos);

    // Run limits the module can not read leave the program unlimited, never stuck.
    MakeFile("small", 200000);
    for (const char* bad :
         {"1,2", "abc,0,0", "99999999999,0,0", "100,100,7", "-5,0,0", "10,10,1x"}) {
        auto badEnv = env;
        badEnv["VAQUOR_RUN_LIMITS"] = bad;
        auto r = RunProgram({BinDir() + "/vqrun", curl, "-sS", "-o", "/dev/null", "-w",
                             "%{size_download}", Url("small")},
                            badEnv, 30);
        EXPECT_EQ(r.status, 0) << bad << ": " << r.err;
        EXPECT_EQ(r.out, "200000") << bad;
        EXPECT_LT(r.seconds, 5) << bad;
    }
}

} // namespace
} // namespace vq::test
