// Programs of many threads under one application limit, against the real headless
// controller: every thread is managed and counted, a stopped controller holds none of them
// for long, and a program near its descriptor limit keeps working.

#include <gtest/gtest.h>

#include <climits>
#include <csignal>
#include <cstdlib>
#include <iostream>
#include <sstream>
#include <unistd.h>

#include "ControllerFixture.h"

namespace vq::test {
namespace {

// A figure "name=value" of the probe's output; -1 when it is missing.
double Figure(const std::string& out, const std::string& name) {
    const size_t at = out.rfind(name + "=");
    return at == std::string::npos ? -1 : std::atof(out.c_str() + at + name.size() + 1);
}

// The bytes the probe had `seconds` after it started reading ("at=T all=N" lines).
double AllAt(const std::string& out, double seconds) {
    std::istringstream in(out);
    std::string line;
    double all = 0;
    while (std::getline(in, line))
        if (line.rfind("at=", 0) == 0 && Figure(line, "at") <= seconds + 0.01)
            all = Figure(line, "all");
    return all;
}

class ManyThreads : public ControllerFixture {
protected:
    void SetUp() override {
        ControllerFixture::SetUp();
        if (HasFatalFailure())
            return;
        char buf[PATH_MAX];
        probe = realpath(VQ_THREAD_PROBE, buf) ? buf : VQ_THREAD_PROBE;
        Reg({"add", "\\SOFTWARE\\Vaquor\\network", "loopback_exclude", "--data", "False"});
        Reg({"add", AppKey(probe), "perms", "--type", "binary", "--data", "070101"});
    }
    void Limit(int bytesPerSecond) {
        Reg({"add", AppKey(probe), "LimDL", "--data", "True"});
        Reg({"add", AppKey(probe), "DLLimit", "--data", std::to_string(bytesPerSecond)});
    }
    std::vector<std::string> Probe(const std::vector<std::string>& args) const {
        std::vector<std::string> argv{BinDir() + "/vqrun", probe};
        argv.insert(argv.end(), args.begin(), args.end());
        return argv;
    }
    // What the controller counted for the probe, in bytes (it stores kB), once it ended.
    double Counted() {
        StopController();
        return 1024.0 * std::atof(Query(AppKey(probe), "tDL").c_str());
    }

    std::string probe;
    TestServer server;
};

// 2,000 threads read under one application limit (at most 1,000 sockets: a process has
// 1,024 socket ids, so two threads read each): none of them runs unmanaged, so the
// controller counts what the program moved. How closely the limit holds for a thousand
// sockets is the grant's sharing (the bench row shows it against its 1.05 goal; today it
// overshoots several times for this many sockets, with any number of threads); a thread
// that escaped would move thousands of times the limit, uncounted.
TEST_F(ManyThreads, EveryThreadIsManagedUnderOneLimit) {
    struct Case {
        int limit;
    };
    for (const Case c : {Case{8 * 1024}, Case{1024 * 1024}}) {
        SCOPED_TRACE(c.limit);
        Limit(c.limit);
        StartController();
        const double seconds = 5;
        auto r = RunProgram(
            Probe({"threads", std::to_string(server.Port()), "2000", std::to_string(seconds), "0"}),
            env, 120);
        ASSERT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(Figure(r.out, "failed"), 0) << r.err;
        const double rate = Figure(r.out, "bytes") / seconds / c.limit;
        EXPECT_GT(rate, 0.5) << "the threads were starved";
        EXPECT_LT(rate, 50.0) << "threads escaped the limit";
        const double all = Figure(r.out, "all");
        const double counted = Counted();
        EXPECT_GE(counted, 0.98 * all - 2048) << "moved " << all << ", counted " << counted;
        EXPECT_LE(counted, 1.02 * all + 2048) << "moved " << all << ", counted " << counted;
        Reg({"add", AppKey(probe), "tDL", "--data", "0"});
    }
}

// One thread polls many sockets that do not block, under one limit. A call that finds
// nothing due ends at once, so the thread goes on to the sockets that have something due
// (before, it slept on each in turn and the program moved a twentieth of its limit), and
// it does not spin meanwhile: its CPU stays a small part of the time. The C probe uses
// poll and MSG_DONTWAIT; python3's selectors loop uses epoll and O_NONBLOCK; vqrun's own
// limit holds the same way without a controller; and sockets that end and close one after
// another (each reads its bytes) leave no loop behind waiting for them.
TEST_F(ManyThreads, OneThreadPollingManySocketsHoldsTheLimitWithoutSpinning) {
    struct Case {
        const char* what;
        bool python;
        int sockets, limit;
        bool controller;
        int each; // bytes each socket reads before it closes; 0: read for the whole time
    };
    static constexpr char kSelectorsLoop[] = R"(
import selectors, socket, struct, sys, time
port, count, secs = int(sys.argv[1]), int(sys.argv[2]), float(sys.argv[3])
sel = selectors.DefaultSelector()
for i in range(count):
    s = socket.create_connection(('127.0.0.1', port))
    s.sendall(struct.pack('<Q', 1 << 40))
    s.setblocking(False)
    sel.register(s, selectors.EVENT_READ)
start = time.monotonic()
got = 0
while time.monotonic() < start + secs:
    for key, _ in sel.select(0.2):
        try:
            got += len(key.fileobj.recv(65536))
        except BlockingIOError:
            pass
print('bytes=%d seconds=%.3f failed=0 cpu=%.3f' % (got, time.monotonic() - start, time.process_time()))
)";
    const double seconds = 5;
    for (const Case c :
         {Case{"C, 500 sockets, 8 kB/s", false, 500, 8 * 1024, true, 0},
          Case{"C, 500 sockets, 1 MB/s", false, 500, 1024 * 1024, true, 0},
          Case{"python3, 100 sockets, 64 kB/s", true, 100, 64 * 1024, true, 0},
          Case{"C, 500 sockets, vqrun -d 64k alone", false, 500, 64 * 1024, false, 0},
          Case{"C, 100 sockets of 2000 bytes, 64 kB/s", false, 100, 64 * 1024, true, 2000}}) {
        SCOPED_TRACE(c.what);
        const std::string exe = c.python ? python : probe;
        Reg({"add", AppKey(exe), "perms", "--type", "binary", "--data", "070101"});
        Reg({"add", AppKey(exe), "LimDL", "--data", c.controller ? "True" : "False"});
        Reg({"add", AppKey(exe), "DLLimit", "--data", std::to_string(c.limit)});
        if (c.controller)
            StartController();
        std::vector<std::string> argv{BinDir() + "/vqrun"};
        if (!c.controller)
            argv.insert(argv.end(), {"-d", std::to_string(c.limit / 1024) + "k"});
        const std::vector<std::string> args{std::to_string(server.Port()),
                                            std::to_string(c.sockets), std::to_string(seconds)};
        if (c.python)
            argv.insert(argv.end(), {python, "-c", kSelectorsLoop});
        else
            argv.insert(argv.end(), {probe, "sockets"});
        argv.insert(argv.end(), args.begin(), args.end());
        if (!c.python)
            argv.push_back(std::to_string(c.each));
        auto r = RunProgram(argv, env, 120);
        StopController();
        ASSERT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(Figure(r.out, "failed"), 0) << r.err;
        const double took = Figure(r.out, "seconds"), cpu = Figure(r.out, "cpu");
        std::cout << c.what << ": " << Figure(r.out, "bytes") / seconds / c.limit
                  << " of the limit, CPU " << cpu / took * 100 << "% of " << took << " s\n";
        // A loop that spins keeps its thread busy the whole time; one that waits uses a
        // part of it (about a fifth at 1 MB/s over 500 sockets, more on a loaded machine).
        EXPECT_LT(cpu, 0.6 * took) << "the loop spun";
        if (c.each) {
            EXPECT_EQ(Figure(r.out, "all"), static_cast<double>(c.sockets) * c.each);
            EXPECT_LT(took, seconds) << "a socket was left waiting";
            continue;
        }
        const double rate = Figure(r.out, "bytes") / seconds / c.limit;
        EXPECT_GT(rate, 0.5) << "the sockets were starved";
        EXPECT_LT(rate, 1.5) << "the sockets overshot the limit";
    }
}

// The controller is stopped (SIGSTOP) while 500 threads wait for their grants: each
// thread's call is held at most a bounded time, the program reads on unmanaged and ends
// on time, and after SIGCONT the same process is limited again.
TEST_F(ManyThreads, StoppedControllerHoldsNoThreadAndManagesThemAgain) {
    const int limit = 64 * 1024;
    Limit(limit);
    StartController();
    const double seconds = 12;
    Program reader(
        Probe({"threads", std::to_string(server.Port()), "500", std::to_string(seconds), "0"}),
        env);
    sleep(2);
    ASSERT_EQ(kill(controller->Pid(), SIGSTOP), 0);
    sleep(2);
    kill(controller->Pid(), SIGCONT);
    auto r = reader.Wait(60);
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(Figure(r.out, "failed"), 0) << r.err;
    EXPECT_LT(Figure(r.out, "seconds"), seconds + 3) << "a thread was held";
    // Retries come within a few seconds after the controller answers again.
    const double late = AllAt(r.out, 11.5) - AllAt(r.out, 9);
    EXPECT_GT(AllAt(r.out, 4), 0);
    EXPECT_LT(late / 2.5, 10.0 * limit) << "still unmanaged after SIGCONT";
    EXPECT_GT(late / 2.5, 0.3 * limit) << "starved after SIGCONT";
}

// 2,000 threads in a program whose soft descriptor limit is 1,024, with up to 900 sockets
// open at a time: the module's own descriptors leave the program room, every transfer
// succeeds, and all of them are managed and counted.
TEST_F(ManyThreads, ThreadsNearTheDescriptorLimitKeepWorking) {
    const int limit = 1024 * 1024;
    Limit(limit);
    StartController();
    const int threads = 2000, each = 2000;
    auto r = RunProgram(Probe({"each", std::to_string(server.Port()), std::to_string(threads), "60",
                               std::to_string(each), "1024"}),
                        env, 120);
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(Figure(r.out, "failed"), 0) << "the program ran out of descriptors: " << r.err;
    const double all = Figure(r.out, "all");
    EXPECT_EQ(all, static_cast<double>(threads) * each);
    const double counted = Counted();
    EXPECT_GE(counted, 0.98 * all - 2048) << "counted " << counted;
    EXPECT_LE(counted, 1.02 * all + 2048) << "counted " << counted;
}

} // namespace
} // namespace vq::test
