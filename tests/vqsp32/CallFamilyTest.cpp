// Every family of calls that moves bytes on a TCP socket, in a small C client under the
// module, against a fake controller that grants a fixed budget every 100 ms: each family
// holds the limit and has each of its bytes counted once; so does an event loop whose calls
// do not block. And a signal that arrives while the module makes a call wait keeps the
// meaning its handler gave it.

#include <gtest/gtest.h>

#include <atomic>
#include <csignal>
#include <cstdio>
#include <iostream>
#include <unistd.h>

#include "FakeController.h"
#include "Harness.h"
#include "wire/ProviderProtocol.h"

namespace vq::test {
namespace {

using namespace vq::proto;

// Every grant lasts 100 ms and holds `bytes` in each direction.
void GrantEach100Ms(FakeController& ctl, int32_t bytes) {
    ctl.grant = [bytes](TGrantRecord& g) {
        g = TGrantRecord{bytes, bytes, kAllowanceNoLimit, 100};
    };
}

RunResult RunProbe(const std::string& runtime, const std::vector<std::string>& args) {
    std::vector<std::string> argv{BinDir() + "/vqrun", VQ_CALL_PROBE};
    argv.insert(argv.end(), args.begin(), args.end());
    return RunProgram(argv, {{"VAQUOR_RUNTIME_DIR", runtime}}, 120);
}

struct Family {
    const char* mode;
    bool upload;
};
void PrintTo(const Family& f, std::ostream* os) {
    *os << f.mode;
}

class CallFamilyTest : public ::testing::TestWithParam<Family> {
protected:
    TempFolder runtime;
    TestServer server;
};

// 64 kB/s; two seconds of data at that rate (the first grant goes at once).
TEST_P(CallFamilyTest, HoldsTheLimitAndCountsEachByteOnce) {
    const Family f = GetParam();
    constexpr int32_t grant = 6400;
    constexpr double limit = grant * 10.0;
    constexpr uint64_t bytes = 20 * grant;
    FakeController ctl(runtime.Path());
    GrantEach100Ms(ctl, grant);
    auto r =
        RunProbe(runtime.Path(), {f.mode, std::to_string(server.Port()), std::to_string(bytes)});
    ASSERT_EQ(r.status, 0) << r.err;
    ASSERT_EQ(Field(r.out, "moved"), std::to_string(bytes));
    const double seconds = std::stod(Field(r.out, "seconds"));
    EXPECT_GT(seconds, 0.7 * bytes / limit)
        << "moved at " << bytes / seconds / limit << "x the limit";

    // The request (8 bytes, sent with send) goes up in every mode.
    auto all = ctl.Messages();
    EXPECT_EQ(Counted(all, DirUpload), (f.upload ? bytes : 0) + 8);
    EXPECT_EQ(Counted(all, DirDownload), f.upload ? 0 : bytes);
    if (f.upload) {
        EXPECT_EQ(server.Uploaded(), bytes);
    }
}

// vmsplice and tee touch only pipes: the bytes they handle are counted where they meet the
// socket, in splice, and only there.
INSTANTIATE_TEST_SUITE_P(Calls, CallFamilyTest,
                         ::testing::Values(Family{"recv", false}, Family{"recvmmsg", false},
                                           Family{"preadv2", false}, Family{"splice-in", false},
                                           Family{"sendfile-in", false}, Family{"send", true},
                                           Family{"sendmmsg", true}, Family{"pwritev2", true},
                                           Family{"splice-out", true}, Family{"vmsplice", true},
                                           Family{"tee", true}, Family{"sendfile-out", true}),
                         [](const ::testing::TestParamInfo<Family>& info) {
                             std::string name = info.param.mode;
                             for (char& c : name)
                                 if (c == '-')
                                     c = '_';
                             return name;
                         });

class EventLoopTest : public ::testing::TestWithParam<Family> {
protected:
    TempFolder runtime;
    TestServer server;
};

// An event loop on a socket that does not block, at 10 kB/s for two seconds. The server
// keeps the socket ready, so every EAGAIN is the module's: a call that finds nothing due ends
// at once instead of sleeping, yet the loop that comes straight back does not spin (its CPU
// stays a small part of the time), an edge-triggered loop hears of the socket again, the
// limit holds and each byte counts once.
TEST_P(EventLoopTest, RefusesAtOnceWithoutSpinning) {
    const Family f = GetParam();
    constexpr int32_t grant = 1000;
    constexpr double limit = grant * 10.0;
    constexpr uint64_t bytes = 20 * grant;
    FakeController ctl(runtime.Path());
    GrantEach100Ms(ctl, grant);
    auto r =
        RunProbe(runtime.Path(), {f.mode, std::to_string(server.Port()), std::to_string(bytes)});
    ASSERT_EQ(r.status, 0) << r.err;
    ASSERT_EQ(Field(r.out, "moved"), std::to_string(bytes));
    const double seconds = std::stod(Field(r.out, "seconds"));
    const double cpu = std::stod(Field(r.out, "cpu"));
    std::cout << f.mode << ": " << Field(r.out, "again") << " EAGAIN, CPU " << cpu / seconds * 100
              << "% of " << seconds << " s\n";
    EXPECT_GT(seconds, 0.7 * bytes / limit)
        << "moved at " << bytes / seconds / limit << "x the limit";
    EXPECT_GE(std::stoi(Field(r.out, "again")), 1) << "no call was refused: they slept";
    EXPECT_LT(cpu, 0.3 * seconds) << "the loop spun";
    auto all = ctl.Messages();
    EXPECT_EQ(Counted(all, DirUpload), (f.upload ? bytes : 0) + 8);
    EXPECT_EQ(Counted(all, DirDownload), f.upload ? 0 : bytes);
}

INSTANTIATE_TEST_SUITE_P(Loops, EventLoopTest,
                         ::testing::Values(Family{"poll-recv", false},
                                           Family{"dontwait-recv", false},
                                           Family{"dup-recv", false}, Family{"epoll-recv", false},
                                           Family{"mixed-recv", false}, Family{"poll-send", true},
                                           Family{"dontwait-send", true},
                                           Family{"epoll-send", true}),
                         [](const ::testing::TestParamInfo<Family>& info) {
                             std::string name = info.param.mode;
                             for (char& c : name)
                                 if (c == '-')
                                     c = '_';
                             return name;
                         });

struct SignalCase {
    const char* mode;
    bool restart;
};
void PrintTo(const SignalCase& c, std::ostream* os) {
    *os << c.mode << (c.restart ? " with SA_RESTART" : " without SA_RESTART");
}

class PacingSignalTest : public ::testing::TestWithParam<SignalCase> {
protected:
    TempFolder runtime;
    TestServer server;
};

// SIGALRM every 300 ms during a transfer at 10 kB/s. Without SA_RESTART the call that the
// module holds ends with EINTR at once; with it the calls go on and the transfer completes,
// counted in full.
TEST_P(PacingSignalTest, WaitKeepsTheHandlersRestartRule) {
    const SignalCase c = GetParam();
    constexpr int32_t grant = 1000;
    const uint64_t bytes = c.restart ? 20000 : 60000;
    FakeController ctl(runtime.Path());
    GrantEach100Ms(ctl, grant);
    auto r = RunProbe(runtime.Path(), {c.mode, std::to_string(server.Port()), std::to_string(bytes),
                                       c.restart ? "1" : "0"});
    ASSERT_EQ(r.status, 0) << r.err;
    const uint8_t dir = std::string(c.mode) == "signal-send" ? DirUpload : DirDownload;
    const uint64_t request = dir == DirUpload ? 8 : 0;
    if (c.restart) {
        EXPECT_EQ(Field(r.out, "eintr"), "0");
        EXPECT_GE(std::stoi(Field(r.out, "fired")), 1) << "signals came while calls waited";
        EXPECT_EQ(Field(r.out, "moved"), std::to_string(bytes));
        EXPECT_EQ(Counted(ctl.Messages(), dir), bytes + request);
    } else {
        EXPECT_EQ(Field(r.out, "eintr"), "1") << r.out;
        const double lateMs = std::stod(Field(r.out, "late_ms"));
        std::cout << c.mode << " ended " << lateMs << " ms after the signal\n";
        EXPECT_LT(lateMs, 500) << "the call ended late";
        const uint64_t moved = std::stoull(Field(r.out, "moved"));
        EXPECT_LT(moved, bytes);
        EXPECT_EQ(Counted(ctl.Messages(), dir), moved + request);
    }
}

INSTANTIATE_TEST_SUITE_P(Signals, PacingSignalTest,
                         ::testing::Values(SignalCase{"signal-recv", false},
                                           SignalCase{"signal-recv", true},
                                           SignalCase{"signal-send", false},
                                           SignalCase{"signal-send", true}),
                         [](const ::testing::TestParamInfo<SignalCase>& info) {
                             return std::string(info.param.mode[7] == 'r' ? "Recv" : "Send") +
                                    (info.param.restart ? "WithRestart" : "WithoutRestart");
                         });

// A stop and a continue, and signals that nobody handles, change nothing for a call the
// module holds: the wait goes on, as the kernel's own would.
TEST(PacingSignal, StopsAndIgnoredSignalsLeaveTheCallWaiting) {
    TempFolder runtime;
    TestServer server;
    FakeController ctl(runtime.Path());
    GrantEach100Ms(ctl, 1000);
    constexpr uint64_t bytes = 25000;
    Program p({BinDir() + "/vqrun", VQ_CALL_PROBE, "recv", std::to_string(server.Port()),
               std::to_string(bytes)},
              {{"VAQUOR_RUNTIME_DIR", runtime.Path()}});
    ASSERT_TRUE(ctl.WaitFor(
        [](const std::vector<Seen>& all) { return Only(all, UM_GRANT_EXCHANGE).size() >= 3; }));
    for (int i = 0; i < 3; ++i) {
        kill(p.Pid(), SIGSTOP);
        usleep(150000);
        kill(p.Pid(), SIGCONT);
        kill(p.Pid(), SIGWINCH); // ignored unless handled
        usleep(150000);
    }
    auto r = p.Wait(60);
    ASSERT_EQ(r.status, 0) << r.err; // an EINTR would have failed the probe
    EXPECT_EQ(Field(r.out, "moved"), std::to_string(bytes));
    EXPECT_EQ(Counted(ctl.Messages(), DirDownload), bytes);
}

// An exec from a signal handler: outside the module it tells what the socket moved first, as
// any exec does; inside a call the module holds (a paced recv) it tells nothing and does not
// wait, and the exec goes ahead at once.
TEST(PacingSignal, ExecFromAHandlerGoesAhead) {
    struct Case {
        const char* mode;
        int32_t grant; // per 100 ms
        uint64_t bytes;
    } const cases[] = {{"exec-after", 100000, 300000}, {"exec-during", 1000, 60000}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.mode);
        TempFolder runtime;
        TestServer server;
        FakeController ctl(runtime.Path());
        GrantEach100Ms(ctl, c.grant);
        auto r = RunProbe(runtime.Path(),
                          {c.mode, std::to_string(server.Port()), std::to_string(c.bytes)});
        ASSERT_EQ(r.status, 0) << "the exec went ahead: " << r.err;
        EXPECT_LT(r.seconds, 10);
        const uint64_t counted = Counted(ctl.Messages(), DirDownload);
        if (std::string(c.mode) == "exec-after") {
            EXPECT_EQ(Field(r.out, "moved"), std::to_string(c.bytes));
            EXPECT_EQ(counted, c.bytes);
        } else {
            EXPECT_EQ(Field(r.out, "moved"), "") << "the signal came during the download";
            EXPECT_LT(counted, c.bytes);
        }
    }
}

double MonoSeconds() {
    return MonoMs() / 1000.0;
}

// Ctrl-C during a limited download: Python's handler has no SA_RESTART, so the recv the
// module holds ends with EINTR and the KeyboardInterrupt comes at once, even while the
// grants hold nothing at all for a while. The same for a loop of non-blocking recvs and
// select, whose recv sleeps once its loop comes round to a socket with nothing due: the
// signal ends that sleep with EINTR too. (Python raises the KeyboardInterrupt from the
// interrupted recv; after an EAGAIN it would come at the loop's `continue`, where Python
// 3.11 misses the enclosing handler.)
class CtrlCTest : public ::testing::TestWithParam<bool> {};

TEST_P(CtrlCTest, InterruptsALimitedPythonDownload) {
    const bool nonblocking = GetParam();
    TempFolder runtime, io;
    TestServer server;
    FakeController ctl(runtime.Path());
    std::atomic<int> given{0};
    ctl.grant = [&](TGrantRecord& g) {
        g = given++ < 5 ? TGrantRecord{1000, 1000, kAllowanceNoLimit, 100}
                        : TGrantRecord{0, 0, kAllowanceNoLimit, 1000};
    };
    const std::string started = io.Path() + "/started";
    Program p(PythonArgv(R"(
s = socket.create_connection(('127.0.0.1', int(sys.argv[1])))
s.sendall(struct.pack('<Q', 10000000))
nonblocking = sys.argv[3] == '1'
s.setblocking(not nonblocking)
got = 0
try:
    while True:
        if nonblocking:
            select.select([s], [], [], 5)
            try:
                got += len(s.recv(65536))
            except BlockingIOError:
                continue
        else:
            got += len(s.recv(65536))
        if got >= 3000 and not os.path.exists(sys.argv[2]):
            open(sys.argv[2], 'w').write('yes')
except KeyboardInterrupt:
    print('caught', time.monotonic())
    print('got', got)
)",
                         {std::to_string(server.Port()), started, nonblocking ? "1" : "0"}),
              {{"VAQUOR_RUNTIME_DIR", runtime.Path()}});
    ASSERT_FALSE(WaitForFile(started).empty());
    usleep(700000); // inside the wait for a grant that holds nothing
    const double sent = MonoSeconds();
    kill(p.Pid(), SIGINT);
    auto r = p.Wait(15);
    ASSERT_EQ(r.status, 0) << r.err;
    ASSERT_NE(Field(r.out, "caught"), "") << r.out;
    const double latency = std::stod(Field(r.out, "caught")) - sent;
    std::cout << "KeyboardInterrupt " << latency * 1000 << " ms after SIGINT\n";
    EXPECT_LT(latency, 0.5);
    EXPECT_LT(std::stoi(Field(r.out, "got")), 10000000);
}

INSTANTIATE_TEST_SUITE_P(PacingSignal, CtrlCTest, ::testing::Bool(),
                         [](const ::testing::TestParamInfo<bool>& info) {
                             return std::string(info.param ? "NonBlocking" : "Blocking");
                         });

} // namespace
} // namespace vq::test
