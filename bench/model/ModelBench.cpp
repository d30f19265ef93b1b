// Cost of the questions the provider asks for every send and receive, of the rate sweep and
// the model's memory, on a tree of 10,000 sockets in 1,000 instances of 100 applications.
// Goals: a question, a report or a lookup under 2 us; a sweep under 5 ms; under 200 MB.
// The sweep and the memory again at 1,000, 10,000 and 50,000 sockets (100 per instance, 10
// instances per application): all idle, 1% of them moving data before each sweep (each
// socket every 100th sweep), or all of them every sweep (the most a history holds). Goals
// at 50,000 idle or 1% busy: a sweep under 5 ms; under 6 kB per socket (300 MB of
// controller at 50,000).
#include <benchmark/benchmark.h>

#include <QCoreApplication>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <malloc.h>
#include <map>
#include <random>
#include <unistd.h>

#include "model/Application.h"
#include "model/Instance.h"
#include "model/NetConBase.h"
#include "model/NetTracer.h"
#include "model/Socket.h"
#include "model/System.h"
#include "platform/Paths.h"

namespace vq {
namespace {

constexpr int kApps = 100;
constexpr int kInstancesPerApp = 10;
constexpr int kSocketsPerInstance = 10;

struct Tree {
    TxoNetConBase link;
    TxoCSystem* system = nullptr; // left to the end of the process: no shut-down saves
    std::vector<TxoCSocket*> sockets;
};

Tree& TheTree() {
    static Tree* tree = [] {
        auto* t = new Tree;
        t->system = new TxoCSystem(nullptr, &t->link);
        int32_t id = 1;
        for (int a = 0; a < kApps; ++a) {
            auto* app =
                new TxoCApplication(t->system, "/usr/bin/bench" + std::to_string(a), &t->link);
            app->Priority = static_cast<uint8_t>(a % 3);
            for (int i = 0; i < kInstancesPerApp; ++i) {
                auto* inst = new TxoCInstance(app, &t->link);
                inst->ProcessId = 100000 + a * kInstancesPerApp + i;
                for (int s = 0; s < kSocketsPerInstance; ++s) {
                    auto* sock = new TxoCSocket(inst, &t->link);
                    sock->SetSocketId(id++);
                    sock->LimUL = s % 2 == 0;
                    t->sockets.push_back(sock);
                }
            }
        }
        for (TxoCSocket* s : t->sockets)
            s->AddTraffic(TxoTraffic{0, 1400});
        return t;
    }();
    return *tree;
}

void UsePrioritisation(bool on) {
    TxoCSystem& s = *TheTree().system;
    s.PrioritizationEnabled = on;
    s.BandwidthKnown = on;
    s.Bandwidth = TBandwidth{1 << 20, 1 << 22, 2147483647};
    s.PrioritizationLevel = 20;
    s.Allocate();
}

void BM_AllowanceQuestion(benchmark::State& state) {
    Tree& t = TheTree();
    UsePrioritisation(state.range(0) != 0);
    std::mt19937 rng(1);
    TxoAllowance a{};
    for (auto _ : state) {
        TxoCSocket* s = t.sockets[rng() % t.sockets.size()];
        s->GetAllowance(nullptr, a);
        benchmark::DoNotOptimize(a);
    }
    UsePrioritisation(false);
}
BENCHMARK(BM_AllowanceQuestion)
    ->ArgName("prioritised")
    ->Arg(0)
    ->Arg(1)
    ->Repetitions(5)
    ->ReportAggregatesOnly(true);

void BM_TrafficReport(benchmark::State& state) {
    Tree& t = TheTree();
    std::mt19937 rng(2);
    for (auto _ : state) {
        TxoCSocket* s = t.sockets[rng() % t.sockets.size()];
        s->AddTraffic(TxoTraffic{static_cast<uint8_t>(rng() & 1), 1400});
    }
}
BENCHMARK(BM_TrafficReport)->Repetitions(5)->ReportAggregatesOnly(true);

void BM_SocketLookup(benchmark::State& state) {
    Tree& t = TheTree();
    std::mt19937 rng(3);
    const int32_t n = static_cast<int32_t>(t.sockets.size());
    for (auto _ : state)
        benchmark::DoNotOptimize(t.system->FindSocket(1 + static_cast<int32_t>(rng() % n)));
}
BENCHMARK(BM_SocketLookup)->Repetitions(5)->ReportAggregatesOnly(true);

// The same question answered by counting every socket's window, as a question would
// without the kept sums: the side-by-side measure of what the kept sums save.
void BM_AllowanceByFullRecount(benchmark::State& state) {
    Tree& t = TheTree();
    for (auto _ : state) {
        int64_t ul = 0;
        for (TxoCSocket* s : t.sockets) {
            int32_t u = 0, d = 0;
            s->Packets.ValidUntil = 0;
            s->Packets.GetBytes(u, d);
            ul += u;
        }
        benchmark::DoNotOptimize(ul);
    }
}
BENCHMARK(BM_AllowanceByFullRecount)
    ->Repetitions(5)
    ->ReportAggregatesOnly(true)
    ->Unit(benchmark::kMicrosecond);

void BM_RateSweep(benchmark::State& state) {
    Tree& t = TheTree();
    for (auto _ : state)
        t.system->Tracer->Tick();
}
BENCHMARK(BM_RateSweep)->Repetitions(5)->ReportAggregatesOnly(true)->Unit(benchmark::kMillisecond);

long ResidentKb();

// Bytes the heap holds in use: what a tree takes, apart from pages the allocator keeps.
double HeapKb() {
    const struct mallinfo2 m = mallinfo2();
    return static_cast<double>(m.uordblks + m.hblkhd) / 1024.0;
}

// A tree of n sockets with full histories, built once per shape; kbPerSocket is the heap
// that building it and filling its histories took. busy: the per mille of the sockets that move
// data before each sweep, in turn (each socket once every 1000/busy sweeps).
struct ScaleTree {
    TxoNetConBase link;
    TxoCSystem* system = nullptr; // left to the end of the process, as TheTree's
    std::vector<TxoCSocket*> sockets;
    double kbPerSocket = 0;
    size_t step = 0; // every step-th socket moves data before a sweep; 0: none
    size_t first = 0;

    void Feed() {
        if (!step)
            return;
        for (size_t i = first; i < sockets.size(); i += step)
            sockets[i]->AddTraffic(TxoTraffic{DirDownload, 1400});
        first = (first + 1) % step;
    }
};

constexpr int kScaleSocketsPerInstance = 100;
constexpr int kScaleInstancesPerApp = 10;

ScaleTree& ScaleTreeOf(int n, int busy) {
    static std::map<std::pair<int, int>, ScaleTree*> trees;
    ScaleTree*& t = trees[{n, busy}];
    if (t)
        return *t;
    const double before = HeapKb();
    t = new ScaleTree;
    t->step = busy > 0 ? static_cast<size_t>(1000 / busy) : 0;
    t->system = new TxoCSystem(nullptr, &t->link);
    int32_t id = 1;
    for (int a = 0; id <= n; ++a) {
        auto* app = new TxoCApplication(t->system, "/usr/bin/scale" + std::to_string(a), &t->link);
        for (int i = 0; i < kScaleInstancesPerApp && id <= n; ++i) {
            auto* inst = new TxoCInstance(app, &t->link);
            inst->ProcessId = 200000 + a * kScaleInstancesPerApp + i;
            for (int s = 0; s < kScaleSocketsPerInstance && id <= n; ++s) {
                auto* sock = new TxoCSocket(inst, &t->link);
                sock->SetSocketId(id++);
                t->sockets.push_back(sock);
            }
        }
    }
    for (TxoCSocket* s : t->sockets)
        s->AddTraffic(TxoTraffic{0, 1400});
    for (int i = 0; i < 500; ++i) {
        t->Feed();
        t->system->Tracer->Tick();
    }
    t->kbPerSocket = (HeapKb() - before) / n;
    return *t;
}

// One sweep of n sockets, busy per mille of them having moved data since the last sweep.
void BM_SweepAtScale(benchmark::State& state) {
    ScaleTree& t = ScaleTreeOf(static_cast<int>(state.range(0)), static_cast<int>(state.range(1)));
    for (auto _ : state) {
        state.PauseTiming();
        t.Feed();
        state.ResumeTiming();
        t.system->Tracer->Tick();
    }
    state.counters["kB_per_socket"] = t.kbPerSocket;
}
BENCHMARK(BM_SweepAtScale)
    ->ArgNames({"sockets", "busy_permille"})
    ->ArgsProduct({{1000, 10000, 50000}, {0, 10, 1000}})
    ->Repetitions(5)
    ->ReportAggregatesOnly(true)
    ->Unit(benchmark::kMillisecond);

long ResidentKb() {
    long pages = 0, resident = 0;
    if (FILE* f = std::fopen("/proc/self/statm", "r")) {
        if (std::fscanf(f, "%ld %ld", &pages, &resident) != 2)
            resident = 0;
        std::fclose(f);
    }
    return resident * (sysconf(_SC_PAGESIZE) / 1024);
}

} // namespace
} // namespace vq

int main(int argc, char** argv) {
    // Records go to a private folder, never the user's.
    char folder[] = "/tmp/vaquor-bench-XXXXXX";
    if (!mkdtemp(folder))
        return 1;
    setenv("VAQUOR_HOME", folder, 1);
    vq::InitPaths();
    QCoreApplication app(argc, argv);

    const long before = vq::ResidentKb();
    vq::Tree& tree = vq::TheTree();
    // Every node's history full: the most the tracers ever hold.
    for (int i = 0; i < 500; ++i)
        tree.system->Tracer->Tick();
    const long after = vq::ResidentKb();
    std::printf("model of %zu sockets with full histories: %.1f MB resident (goal: under 200 MB)\n",
                tree.sockets.size(), (after - before) / 1024.0);
    std::printf("BM_SweepAtScale: one sweep (goal at 50,000 sockets, idle or 1%% busy: under 5 ms) "
                "and the model's memory per socket with full histories (goal: under 6 kB)\n");

    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    std::error_code ec;
    std::filesystem::remove_all(folder, ec);
    std::_Exit(0); // the tree is not saved: a benchmark leaves no records
}
