// How long the user-interface thread is busy per tracer sweep when the traffic view shows
// 2,000 rows and every node reports fresh figures: the sweep's row repaint requests plus the
// event-loop work they cause (layout, painting the visible rows, the graph). Goal: under
// 30 ms per sweep, so a 300 ms sweep leaves the window smooth.
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <numeric>
#include <string>
#include <time.h>
#include <unistd.h>
#include <vector>

#include <QApplication>
#include <QElapsedTimer>
#include <QTimer>
#include <QTreeView>

#include "model/Application.h"
#include "model/Instance.h"
#include "model/NetTracer.h"
#include "model/Socket.h"
#include "model/System.h"
#include "platform/Paths.h"
#include "provider/NetCon.h"
#include "ui/TfrmTC.h"
#include "ui/TfrmTCTree.h"

namespace {

constexpr int kRows = 2000;
constexpr int kApplications = 20;
constexpr int kInstancesPerApplication = 2;
constexpr int kSweeps = 40;

// CPU time of this thread: what the sweep costs the user-interface thread, apart from the
// time other programs on a shared machine take from it.
double ThreadCpuMs() {
    timespec t{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
    return static_cast<double>(t.tv_sec) * 1e3 + static_cast<double>(t.tv_nsec) / 1e6;
}

struct Result {
    double Mean = 0, Median = 0, Max = 0;
    double Feed = 0, Sweep = 0, Loop = 0; // means of the three parts (CPU)
    double Wall = 0;                      // mean wall-clock time per sweep
};

Result Measure(vq::TxoNetCon& link, const std::vector<vq::TxoCSocket*>& sockets) {
    std::vector<double> times, feed, sweeps, loop, wall;
    uint32_t bytes = 1000;
    for (int sweep = 0; sweep < kSweeps; ++sweep) {
        QElapsedTimer clock;
        clock.start();
        const double begin = ThreadCpuMs();
        for (vq::TxoCSocket* socket : sockets) {
            socket->AddTraffic(
                vq::TxoTraffic{static_cast<uint8_t>(sweep & 1),
                               bytes + static_cast<uint32_t>(socket->SocketId() % 977)});
        }
        const double fed = ThreadCpuMs();
        link.System->Tracer->Tick(); // every node's OnNodeTraced: a repaint request per row
        const double swept = ThreadCpuMs();
        QApplication::processEvents(QEventLoop::AllEvents);
        QApplication::sendPostedEvents();
        QApplication::processEvents(QEventLoop::AllEvents);
        const double done = ThreadCpuMs();
        wall.push_back(static_cast<double>(clock.nsecsElapsed()) / 1e6);
        times.push_back(done - begin);
        feed.push_back(fed - begin);
        sweeps.push_back(swept - fed);
        loop.push_back(done - swept);
        bytes += 500;
    }
    // The first paints fill caches.
    for (auto* list : {&times, &feed, &sweeps, &loop, &wall})
        list->erase(list->begin(), list->begin() + 3);
    auto mean = [](const std::vector<double>& v) {
        return std::accumulate(v.begin(), v.end(), 0.0) / static_cast<double>(v.size());
    };
    Result r;
    r.Feed = mean(feed);
    r.Sweep = mean(sweeps);
    r.Loop = mean(loop);
    r.Wall = mean(wall);
    r.Mean = mean(times);
    std::sort(times.begin(), times.end());
    r.Median = times[times.size() / 2];
    r.Max = times.back();
    return r;
}

} // namespace

int main(int argc, char** argv) {
    setenv("QT_QPA_PLATFORM", "offscreen", 1);
    char folder[] = "/tmp/vaquor-bench-XXXXXX";
    if (!mkdtemp(folder)) {
        std::perror("mkdtemp");
        return 1;
    }
    const std::string root = folder;
    setenv("VAQUOR_HOME", (root + "/home").c_str(), 1);
    setenv("VAQUOR_RUNTIME_DIR", (root + "/run").c_str(), 1);
    vq::InitPaths();
    vq::RuntimeFolder();

    int status = 0;
    {
        QApplication app(argc, argv);
        auto link = std::make_unique<vq::TxoNetCon>(vq::RuntimeFolder());
        link->System->Tracer->SampleTimer->stop(); // the sweeps are driven here
        auto view = std::make_unique<TfrmTC>(*link);
        view->resize(1000, 700);
        view->show();

        std::vector<vq::TxoCSocket*> sockets;
        int rows = 1;
        int32_t id = 1;
        std::vector<vq::TxoCInstance*> instances;
        for (int a = 0; a < kApplications; ++a) {
            auto* application = new vq::TxoCApplication(
                link->System.get(), "/usr/bin/bench-app-" + std::to_string(a), link.get());
            ++rows;
            for (int i = 0; i < kInstancesPerApplication; ++i) {
                auto* instance = new vq::TxoCInstance(application, link.get());
                instance->SetProcessId(static_cast<int32_t>(getpid()));
                instances.push_back(instance);
                ++rows;
            }
        }
        for (size_t i = 0; rows < kRows; ++i, ++rows) {
            auto* socket = new vq::TxoCSocket(instances[i % instances.size()], link.get());
            socket->SetSocketId(id++);
            socket->State = vq::SocketOutgoing;
            socket->AddressText = "198.51.100." + std::to_string(id % 250);
            sockets.push_back(socket);
        }
        QApplication::processEvents();

        const Result expanded = Measure(*link, sockets);
        view->vst->collapseAll();
        view->vst->expand(view->vstModel->IndexOf(view->vstModel->TopRows().front().get()));
        QApplication::processEvents();
        const Result collapsed = Measure(*link, sockets);
        // Side by side: the same sweeps with the view not following (its rows stay), which is
        // what the model and the graph cost without the view's repaint requests.
        auto traced = link->OnNodeTraced;
        link->OnNodeTraced = nullptr;
        const Result alone = Measure(*link, sockets);
        link->OnNodeTraced = traced;

        std::printf("traffic view, %d rows, every node traced per sweep (%d sweeps)\n", rows,
                    kSweeps);
        for (const auto& [name, r] : {std::pair{"all rows expanded", expanded},
                                      std::pair{"applications collapsed", collapsed},
                                      std::pair{"view not following", alone}}) {
            std::printf("  %-24s CPU per sweep: mean %.2f ms, median %.2f ms, max %.2f ms "
                        "(wall clock mean %.2f ms)\n",
                        name, r.Mean, r.Median, r.Max, r.Wall);
            std::printf("  %-24s   traffic reports %.2f ms, tracer sweep with row repaint "
                        "requests %.2f ms, event loop (paint) %.2f ms\n",
                        "", r.Feed, r.Sweep, r.Loop);
        }
        std::printf("  the view's share of a sweep: %.2f ms expanded, %.2f ms collapsed "
                    "(ratio to the sweep without it: %.2f, %.2f)\n",
                    expanded.Mean - alone.Mean, collapsed.Mean - alone.Mean,
                    expanded.Mean / alone.Mean, collapsed.Mean / alone.Mean);
        const bool met = expanded.Median < 30 && collapsed.Median < 30;
        std::printf("  goal: under 30 ms of user-interface thread time per sweep (median): %s\n",
                    met ? "met" : "NOT met");
        std::fflush(stdout);
        status = met ? 0 : 1;
        view.reset();
        link.reset();
    }
    std::error_code ec;
    std::filesystem::remove_all(root, ec);
    return status;
}
