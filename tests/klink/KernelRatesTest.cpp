// The rates that the controller hands the kernel path's service, against a fake service that
// enforces them as the real one does: it reports each socket's totals every 250 ms, each
// socket having moved what its last rate let it (a socket without a rate moves as fast as its
// peer sends). The numbers expected are the allocation's own rules.

#include "provider/KernelLink.h"

#include "ControllerThread.h"
#include "FakeKpathService.h"
#include "NetConClient.h"
#include "TestEnv.h"
#include "model/Application.h"
#include "model/Instance.h"
#include "model/Socket.h"
#include "model/System.h"
#include "provider/NetCon.h"

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <csignal>
#include <map>
#include <set>
#include <thread>
#include <sys/wait.h>
#include <unistd.h>

namespace vq {
namespace {

using Clock_ = std::chrono::steady_clock;
using test::FakeKpathService;
using test::Ipv4Endpoint;
using test::Ipv6Endpoint;
using test::ProcessRecord;
using test::SocketRecord;

constexpr int kCountMs = 250;          // the service's count period while sockets move
constexpr double kUnlimited = 4000000; // what a socket without a rate moves, bytes a second

double Ms(Clock_::time_point since) {
    return std::chrono::duration<double, std::milli>(Clock_::now() - since).count();
}

class KernelRatesTest : public ::testing::Test {
protected:
    void SetUp() override {
        service = std::make_unique<FakeKpathService>(env.Root() + "/kpath");
        controller = std::make_unique<test::ControllerThread>([](TxoNetCon& link) {
            link.OnApplicationQuery = [](TxoCApplication* a) {
                a->Perms = TPerms{7, 1, 1};
                a->AskUser = false;
            };
        });
        Invoke([this](TxoNetCon& link) {
            kernel = std::make_unique<TxoKernelLink>(link, service->Path());
        });
        ASSERT_TRUE(Connect());
    }
    void TearDown() override {
        Invoke([this](TxoNetCon&) { kernel.reset(); });
        controller.reset();
    }
    bool Connect() {
        return service->Accept() && service->Welcome(getuid()) &&
               WaitFor([&](TxoNetCon&) { return kernel->Connected(); });
    }
    void Invoke(const std::function<void(TxoNetCon&)>& fn) { controller->Invoke(fn); }
    bool WaitFor(const std::function<bool(TxoNetCon&)>& condition, int timeoutMs = 5000) {
        for (int waited = 0; waited <= timeoutMs; waited += 10) {
            bool met = false;
            Invoke([&](TxoNetCon& link) { met = condition(link); });
            if (met)
                return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return false;
    }
    // Runs `fn` on the application of `path` once the controller has it.
    void OnApplication(const std::string& path, const std::function<void(TxoCApplication&)>& fn) {
        ASSERT_TRUE(WaitFor([&](TxoNetCon& link) {
            TxoCApplication* app = link.System->FindApplication(path);
            if (app)
                fn(*app);
            return app != nullptr;
        }));
    }
    void OnSystem(const std::function<void(TxoCSystem&)>& fn) {
        Invoke([&](TxoNetCon& link) { fn(*link.System); });
    }

    // The program of `path` runs in this test's process (or a later one): the controller
    // has its application, to limit before its sockets move.
    void Program(const std::string& path, pid_t pid = 0) {
        pid = pid ? pid : getpid();
        if (reported.insert(pid).second) {
            ASSERT_TRUE(service->Send(kp::KP_PROCESS, ProcessRecord(pid, path)));
        }
        OnApplication(path, [](TxoCApplication&) {});
    }
    void LimitDownload(const std::string& path, bool on, int32_t rate) {
        OnApplication(path, [&](TxoCApplication& app) { app.SetLimit(DirDownload, on, rate); });
    }

    // A process of `path` (this test's own pid, or a later one's) with a connected socket;
    // `moves` says which way its peer keeps sending (bit 0 upload, bit 1 download).
    void Open(uint64_t cookie, const std::string& path, uint8_t moves = 2, pid_t pid = 0,
              const kp::Endpoint& remote = Ipv4Endpoint("192.0.2.7", 443), bool excluded = false) {
        pid = pid ? pid : getpid();
        if (reported.insert(pid).second) {
            ASSERT_TRUE(service->Send(kp::KP_PROCESS, ProcessRecord(pid, path)));
        }
        kp::Socket s = SocketRecord(cookie, pid, kp::StateOutgoing, remote);
        s.Excluded = excluded ? 1 : 0;
        ASSERT_TRUE(service->Send(kp::KP_SOCKET, s));
        sockets[cookie] = Moving{moves};
    }

    // Plays the service for `ms`: takes the controller's rates, and every kCountMs reports
    // what each moving socket moved under its rate.
    void Run(int ms) {
        const auto until = Clock_::now() + std::chrono::milliseconds(ms);
        while (Clock_::now() < until) {
            const double wait = std::min<double>(10, -Ms(until));
            if (auto p = service->Receive(std::max(1, static_cast<int>(wait))))
                Take(*p);
            if (Ms(lastCount) >= kCountMs)
                ReportCounts();
        }
    }
    void Take(const FakeKpathService::Packet& p) {
        if (p.Type == kp::KP_RATES) {
            ++ratePackets;
            for (uint32_t i = 0; i < p.Count; ++i) {
                const auto r = p.Record<kp::Rate>(i);
                rates[r.Cookie] = r;
                rateTimes[r.Cookie] = Clock_::now();
                ++rateRecords[r.Cookie];
            }
        } else if (p.Type == kp::KP_GROUPS) {
            ++groupPackets;
            for (uint32_t i = 0; i < p.Count; ++i) {
                const auto g = p.Record<kp::GroupRate>(i);
                groups[g.Group] = g.Download;
                groupUploads[g.Group] = g.Upload;
            }
        } else if (p.Type == kp::KP_POLICY) {
            for (uint32_t i = 0; i < p.Count; ++i) {
                const auto& policy = p.Record<kp::Policy>(i);
                policyGroups[policy.Path] = policy.Group;
            }
        }
    }
    void ReportCounts() {
        const double seconds = lastCount == Clock_::time_point{} ? 0 : Ms(lastCount) / 1000;
        lastCount = Clock_::now();
        std::vector<kp::Count> counts;
        for (auto& [cookie, s] : sockets) {
            if (!s.Moves)
                continue;
            const auto r = rates.find(cookie);
            for (int k = 0; k < 2; ++k) {
                if (!(s.Moves >> k & 1))
                    continue;
                const uint32_t word = r == rates.end() ? kp::kNoRate
                                      : k == 0         ? r->second.Upload
                                                       : r->second.Download;
                const double rate = word == kp::kNoRate ? kUnlimited : word;
                s.Exact[k] += rate * seconds;
                s.Total[k] = static_cast<uint64_t>(s.Exact[k]);
            }
            counts.push_back(kp::Count{cookie, s.Total[0], s.Total[1]});
        }
        if (!counts.empty()) {
            ASSERT_TRUE(service->Send(kp::KP_COUNTS, counts.data(), sizeof counts[0],
                                      static_cast<uint32_t>(counts.size())));
        }
    }
    uint32_t Down(uint64_t cookie) {
        const auto r = rates.find(cookie);
        return r == rates.end() ? kp::kNoRate : r->second.Download;
    }

    struct Moving {
        uint8_t Moves = 0;
        double Exact[2] = {0, 0};
        uint64_t Total[2] = {0, 0};
    };

    test::TempEnv env;
    std::unique_ptr<FakeKpathService> service;
    std::unique_ptr<test::ControllerThread> controller;
    std::unique_ptr<TxoKernelLink> kernel; // lives on the controller's thread
    std::set<pid_t> reported;
    std::map<uint64_t, Moving> sockets;
    std::map<uint64_t, kp::Rate> rates; // the last record for each cookie
    std::map<uint64_t, Clock_::time_point> rateTimes;
    std::map<uint64_t, int> rateRecords;
    std::map<uint64_t, uint32_t> groups; // the last download rate for each group
    std::map<uint64_t, uint32_t> groupUploads;
    std::map<std::string, uint32_t> policyGroups; // by program path, as its policy names it
    int ratePackets = 0, groupPackets = 0;
    Clock_::time_point lastCount{};
};

// A later process of our own, to stand for a second process of a program.
class Sleeper {
public:
    Sleeper() {
        pid_ = fork();
        if (pid_ == 0) {
            execl("/bin/sleep", "sleep", "60", static_cast<char*>(nullptr));
            _exit(127);
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    ~Sleeper() {
        kill(pid_, SIGKILL);
        waitpid(pid_, nullptr, 0);
    }
    pid_t Pid() const { return pid_; }

private:
    pid_t pid_ = 0;
};

TEST_F(KernelRatesTest, AnApplicationLimitIsItsSocketsRateAndTheyShareIt) {
    Program("/usr/bin/kget");
    LimitDownload("/usr/bin/kget", true, 100000);
    Open(1, "/usr/bin/kget");
    // An excluded socket of the same program is outside control: it never gets a rate.
    Open(9, "/usr/bin/kget", 2, 0, Ipv6Endpoint("2001:db8::9", 443), true);
    Run(1500);
    ASSERT_NE(Down(1), kp::kNoRate);
    EXPECT_NEAR(Down(1), 100000, 1000);
    EXPECT_EQ(rates[1].Upload, kp::kNoRate) << "no upload limit";
    ASSERT_NE(rates[1].Group, 0u);
    EXPECT_EQ(groups[rates[1].Group], 100000u) << "the application's whole download";

    // A second socket: the two share the limit evenly within a couple of grants.
    Open(2, "/usr/bin/kget");
    Run(1000);
    EXPECT_NEAR(Down(1), 50000, 1500);
    EXPECT_NEAR(Down(2), 50000, 1500);
    EXPECT_EQ(rates[2].Group, rates[1].Group);
    EXPECT_EQ(rateRecords.count(9), 0u) << "an excluded socket got a rate";
}

// A decided application's whole rates reach the service before any socket of it exists,
// and its program's policy names them: a new socket is held from its first packet, before
// the controller hears of it.
TEST_F(KernelRatesTest, AnApplicationsWholeRatesGoOutBeforeItsFirstSocket) {
    Program("/usr/bin/kfirst");
    OnApplication("/usr/bin/kfirst", [](TxoCApplication& app) {
        app.Perms = TPerms{7, 1, 1}; // decided: its policy goes to the service
        app.AskUser = false;
        app.SetLimit(DirDownload, true, 70000);
        app.SetLimit(DirUpload, true, 30000);
    });
    Run(1500);
    ASSERT_EQ(policyGroups.count("/usr/bin/kfirst"), 1u) << "no policy";
    const uint32_t group = policyGroups["/usr/bin/kfirst"];
    ASSERT_NE(group, 0u);
    EXPECT_EQ(groups[group], 70000u);
    EXPECT_EQ(groupUploads[group], 30000u);
    EXPECT_TRUE(rates.empty()) << "no socket yet";
    // The limits end: so do the application's rates.
    OnApplication("/usr/bin/kfirst", [](TxoCApplication& app) {
        app.SetLimit(DirDownload, false, app.Limit(DirDownload));
        app.SetLimit(DirUpload, false, app.Limit(DirUpload));
    });
    Run(1500);
    EXPECT_EQ(groups[group], kp::kNoRate);
    EXPECT_EQ(groupUploads[group], kp::kNoRate);
}

// Prioritisation on, the line full: High and Low split it as the allocation reserves (the
// level's part of the line by weight 3 to 1, the rest evenly); two processes of one program
// with priorities of their own for the run (vqrun -p) split it alike. Each case on a
// controller of its own: the shares follow what the applications moved lately.
struct Split {
    int32_t Level;
    double High; // of the line
    bool OneProgram;
};
class KernelRatesSplitTest : public KernelRatesTest, public ::testing::WithParamInterface<Split> {};

TEST_P(KernelRatesSplitTest, HighAndLowSplitAFullLineAsTheAllocationPrescribes) {
    const auto [level, expected, oneProgram] = GetParam();
    constexpr int32_t kLine = 200000;
    OnSystem([&](TxoCSystem& sys) {
        // The whole line both ways as a bandwidth test leaves it: no bound.
        sys.Bandwidth = TBandwidth{kLine, kLine, 2147483647};
        sys.PrioritizationLevel = level;
        sys.PrioritizationEnabled = sys.BandwidthKnown = true;
        sys.AutoDetect = false; // no bandwidth test pauses the shares
    });
    Sleeper lowProcess;
    const pid_t lowPid = lowProcess.Pid();
    const std::string high = oneProgram ? "/usr/bin/kone" : "/usr/bin/khigh";
    const std::string low = oneProgram ? "/usr/bin/kone" : "/usr/bin/klow";
    Program(high);
    Program(low, lowPid);
    if (oneProgram) {
        OnApplication(high, [&](TxoCApplication& a) {
            a.FindInstance(getpid())->RunPriority = 0;
            a.FindInstance(lowPid)->RunPriority = 2;
        });
    } else {
        OnApplication(high, [](TxoCApplication& a) { a.Priority = 0; });
        OnApplication(low, [](TxoCApplication& a) { a.Priority = 2; });
    }
    Open(1, high);
    Open(2, low, 2, lowPid);
    Run(3000);
    ASSERT_NE(Down(1), kp::kNoRate);
    ASSERT_NE(Down(2), kp::kNoRate);
    const double first = Down(1), second = Down(2);
    EXPECT_NEAR(first / kLine, expected, 0.03) << first << " " << second;
    EXPECT_NEAR(second / kLine, 1 - expected, 0.03) << first << " " << second;
    if (!oneProgram) {
        EXPECT_NEAR(groups[rates[1].Group], expected * kLine, 0.03 * kLine);
    }
}

// The factory level (20) gives 15% + 40% against 5% + 40%; 80 gives 60% + 10% against 20% + 10%.
INSTANTIATE_TEST_SUITE_P(Levels, KernelRatesSplitTest,
                         ::testing::Values(Split{20, 0.55, false}, Split{80, 0.70, false},
                                           Split{20, 0.55, true}, Split{80, 0.70, true}));

// Windows and the prompt change the model on its thread; the next round hands the new rate
// out. A lowered limit holds at once (the allocation's one-second window may keep the socket
// below it while what it moved under the old limit passes); a raised one is the rate at once.
// A limit that ends frees the socket and its application.
TEST_F(KernelRatesTest, ALimitChangedReachesTheServiceWithin200MsAndAnEndedOneFreesTheSocket) {
    Program("/usr/bin/kget");
    LimitDownload("/usr/bin/kget", true, 100000);
    Open(1, "/usr/bin/kget");
    Run(1000);
    ASSERT_NEAR(Down(1), 100000, 1000);
    const uint64_t group = rates[1].Group;
    const auto reached = [&](int32_t limit, bool lowered) {
        const auto changed = Clock_::now();
        LimitDownload("/usr/bin/kget", true, limit);
        for (int i = 0; i < 100; ++i) {
            Run(5);
            const double down = Down(1);
            if (lowered ? down <= limit : std::abs(down - limit) < limit / 50.0)
                return Ms(changed);
        }
        return -1.0;
    };
    for (const auto& [limit, lowered] : {std::pair{20000, true}, std::pair{300000, false}}) {
        SCOPED_TRACE(limit);
        const double took = reached(limit, lowered);
        EXPECT_GE(took, 0) << "the rate is still " << Down(1);
        EXPECT_LT(took, 200);
        Run(1500);
        EXPECT_NEAR(Down(1), limit, limit / 50.0);
        EXPECT_EQ(groups[group], static_cast<uint32_t>(limit));
    }
    LimitDownload("/usr/bin/kget", false, 300000);
    Run(300);
    EXPECT_EQ(rates[1].Upload, kp::kNoRate);
    EXPECT_EQ(rates[1].Download, kp::kNoRate);
    EXPECT_EQ(groups[group], kp::kNoRate);
}

TEST_F(KernelRatesTest, AnIdleSocketStopsSharingButKeepsItsLastRate) {
    Program("/usr/bin/kget");
    LimitDownload("/usr/bin/kget", true, 80000);
    Open(1, "/usr/bin/kget");
    Open(2, "/usr/bin/kget");
    Run(1500);
    ASSERT_NEAR(Down(1), 40000, 1500);
    ASSERT_NEAR(Down(2), 40000, 1500);
    sockets[2].Moves = 0; // its peer stops sending
    const int before = rateRecords[2];
    Run(2500);
    EXPECT_NEAR(Down(1), 80000, 1500) << "the idle socket still holds a share";
    EXPECT_NEAR(Down(2), 40000, 1500) << "its next burst is bounded by its last rate";
    EXPECT_LE(rateRecords[2] - before, 1) << "an idle socket keeps asking";
}

TEST_F(KernelRatesTest, OnlyChangesAreSentAndAReconnectSendsEverythingAgain) {
    Program("/usr/bin/kget");
    Sleeper put;
    Program("/usr/bin/kput", put.Pid());
    LimitDownload("/usr/bin/kget", true, 50000);
    OnApplication("/usr/bin/kput",
                  [](TxoCApplication& app) { app.SetLimit(DirUpload, true, 30000); });
    Open(1, "/usr/bin/kget");
    Open(2, "/usr/bin/kput", 1, put.Pid());
    Run(2000);
    ASSERT_NEAR(Down(1), 50000, 500);
    ASSERT_NEAR(rates[2].Upload, 30000, 300);
    const uint64_t group = rates[1].Group;
    ASSERT_NE(group, 0u);
    // Steady: a quiet second sends nothing.
    ratePackets = groupPackets = 0;
    Run(1000);
    EXPECT_EQ(ratePackets, 0);
    EXPECT_EQ(groupPackets, 0);

    // The service goes and comes back: its sockets come again and get their rates again,
    // under the same group.
    service->Hangup();
    ASSERT_TRUE(WaitFor([&](TxoNetCon&) { return !kernel->Connected(); }));
    Invoke([&](TxoNetCon&) { kernel->Connect(); });
    ASSERT_TRUE(Connect());
    rates.clear();
    groups.clear();
    reported.clear();
    Open(1, "/usr/bin/kget");
    Open(2, "/usr/bin/kput", 1, put.Pid());
    Run(1000);
    EXPECT_NEAR(Down(1), 50000, 500);
    EXPECT_NEAR(rates[2].Upload, 30000, 300);
    EXPECT_EQ(rates[1].Group, group);
    EXPECT_EQ(groups[group], 50000u);
}

// A socket that the module names as its own is the module's to limit from then on: the
// service hears that its rates end before it is told to skip it, so nothing is paced twice.
TEST_F(KernelRatesTest, ASocketTheModuleTakesOverIsFreedBeforeItsSkip) {
    test::NetConClient client(env.Runtime());
    ASSERT_TRUE(client.Connect());
    char buf[4096];
    const ssize_t n = readlink("/proc/self/exe", buf, sizeof buf);
    ASSERT_GT(n, 0);
    const std::string self(buf, static_cast<size_t>(n));
    Program(self);
    LimitDownload(self, true, 100000);
    ASSERT_EQ(client.SocketOpened(1, proto::StateNew, test::OwnSocketId(1), getpid(), self), 0);
    Open(500, self);
    Run(500);
    ASSERT_NEAR(Down(500), 100000, 1000);

    const proto::TSocketCookie record{test::OwnSocketId(1), 0, 500};
    ASSERT_TRUE(client.WriteBlock(2, &record, sizeof record));
    ASSERT_EQ(client.Send(proto::UM_SOCKET_COOKIE, 2, 0), 0);
    sockets.erase(500);
    bool skipped = false;
    for (int i = 0; i < 100 && !skipped; ++i) {
        const auto p = service->Receive(50);
        if (!p)
            continue;
        if (p->Type == kp::KP_SKIP) {
            skipped = true;
            EXPECT_EQ(p->Record<kp::Skip>(0).Cookie, 500u);
            EXPECT_EQ(Down(500), kp::kNoRate) << "skipped while still limited";
        }
        Take(*p);
    }
    EXPECT_TRUE(skipped);
    EXPECT_EQ(rates[500].Upload, kp::kNoRate);
}

} // namespace
} // namespace vq
