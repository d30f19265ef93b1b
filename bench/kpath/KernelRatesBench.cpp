// The controller's CPU while it hands the kernel path's service the allocation's rates: 1,000
// kernel-path sockets of one program under one application download limit, 100 of them
// moving (the service's counts every 250 ms, each socket having moved what its rate let it),
// against the same sockets under no limit, side by side in one run. The service is a fake of
// the tests' own on a thread of this process; the controller's CPU is this process's less
// that thread's. Goal: 2% of a core or less. VQ_BENCH_SECONDS sets each measure (10 s).

#include "ControllerThread.h"
#include "FakeKpathService.h"
#include "TestEnv.h"
#include "model/Application.h"
#include "model/System.h"
#include "provider/KernelLink.h"
#include "provider/NetCon.h"

#include <QCoreApplication>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <map>
#include <memory>
#include <sys/resource.h>
#include <unistd.h>
#include <vector>

namespace {

using namespace vq;
using Steady = std::chrono::steady_clock;

constexpr int kSockets = 1000;
constexpr int kMoving = 100;
constexpr int32_t kLimit = 10 * 1024 * 1024; // bytes a second, the application's download
constexpr double kCpuGoal = 2.0;             // percent of a core

double ProcessCpu() {
    rusage u{};
    getrusage(RUSAGE_SELF, &u);
    return u.ru_utime.tv_sec + u.ru_stime.tv_sec + (u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

double ThreadCpu() {
    timespec t{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
    return t.tv_sec + t.tv_nsec / 1e9;
}

struct Result {
    double Percent = -1;
    uint64_t RateRecords = 0;
};

// One run: a fresh controller and service; `limited` puts the application under kLimit.
Result Measure(bool limited, double seconds) {
    test::TempEnv env;
    test::FakeKpathService service(env.Root() + "/kpath");
    test::ControllerThread controller([](TxoNetCon& link) {
        link.OnApplicationQuery = [](TxoCApplication* a) {
            a->Perms = TPerms{7, 1, 1};
            a->AskUser = false;
        };
    });
    std::unique_ptr<TxoKernelLink> kernel;
    controller.Invoke(
        [&](TxoNetCon& link) { kernel = std::make_unique<TxoKernelLink>(link, service.Path()); });
    Result result;
    const auto cleanup = [&] { controller.Invoke([&](TxoNetCon&) { kernel.reset(); }); };
    if (!service.Accept() || !service.Welcome(getuid())) {
        cleanup();
        return result;
    }
    const std::string path = "/usr/bin/kbench";
    service.Send(kp::KP_PROCESS, test::ProcessRecord(getpid(), path));
    bool ready = false;
    for (int i = 0; i < 500 && !ready; ++i) {
        controller.Invoke([&](TxoNetCon& link) {
            if (TxoCApplication* app = link.System->FindApplication(path)) {
                app->SetLimit(DirDownload, limited, kLimit);
                ready = true;
            }
        });
        usleep(10000);
    }
    std::vector<kp::Socket> sockets;
    for (int i = 1; i <= kSockets; ++i)
        sockets.push_back(test::SocketRecord(static_cast<uint64_t>(i), getpid(), kp::StateOutgoing,
                                             test::Ipv4Endpoint("192.0.2.9", 443)));
    service.Send(kp::KP_SOCKET, sockets.data(), sizeof sockets[0], kSockets);

    std::map<uint64_t, uint32_t> down; // the last download rate of each cookie
    std::vector<double> exact(kMoving + 1, 0);
    auto lastCount = Steady::now();
    const auto play = [&](double forSeconds) {
        const auto until = Steady::now() + std::chrono::duration<double>(forSeconds);
        while (Steady::now() < until) {
            if (auto p = service.Receive(10); p && p->Type == kp::KP_RATES) {
                for (uint32_t i = 0; i < p->Count; ++i) {
                    const auto r = p->Record<kp::Rate>(i);
                    down[r.Cookie] = r.Download;
                    ++result.RateRecords;
                }
            }
            const double dt = std::chrono::duration<double>(Steady::now() - lastCount).count();
            if (dt < 0.25)
                continue;
            lastCount = Steady::now();
            std::vector<kp::Count> counts;
            for (int i = 1; i <= kMoving; ++i) {
                const auto r = down.find(static_cast<uint64_t>(i));
                const double rate =
                    r == down.end() || r->second == kp::kNoRate ? 1e6 : double(r->second);
                exact[i] += rate * dt;
                counts.push_back(
                    kp::Count{static_cast<uint64_t>(i), 0, static_cast<uint64_t>(exact[i])});
            }
            service.Send(kp::KP_COUNTS, counts.data(), sizeof counts[0],
                         static_cast<uint32_t>(counts.size()));
        }
    };
    play(3); // settled: every socket seen, the moving ones sharing
    result.RateRecords = 0;
    const double p0 = ProcessCpu(), m0 = ThreadCpu();
    const auto t0 = Steady::now();
    play(seconds);
    const double p1 = ProcessCpu(), m1 = ThreadCpu();
    const double wall = std::chrono::duration<double>(Steady::now() - t0).count();
    result.Percent = ((p1 - p0) - (m1 - m0)) / wall * 100;
    cleanup();
    return result;
}

} // namespace

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv); // the controller's threads use Qt's event loops
    const char* s = std::getenv("VQ_BENCH_SECONDS");
    const double seconds = s && *s ? std::atof(s) : 10;
    const Result free = Measure(false, seconds);
    const Result limited = Measure(true, seconds);
    if (free.Percent < 0 || limited.Percent < 0) {
        std::printf("kernel path rates: skipped (the fake service was not reached)\n");
        return 0;
    }
    std::printf(
        "controller's CPU, 1,000 kernel sockets, 100 moving, no limit  %6.2f %% of a core\n",
        free.Percent);
    std::printf("controller's CPU, the same under one application limit        %6.2f %% of a core "
                "(%.0f rate records a second)  (goal %.1f%% or less) %s\n",
                limited.Percent, limited.RateRecords / seconds, kCpuGoal,
                limited.Percent <= kCpuGoal ? "met" : "missed");
    return 0;
}
