// The kernel path's download policer and upload pacer alone (the BPF programs loaded by
// this process, rates set through BpfKernel; no service, no controller), in a private cgroup
// and network namespace: a python3 client downloads from and uploads to a peer of this
// process on 127.0.0.1 at 16, 100, 1000 and 10000 kB/s. Per row: the rate against its
// target, the largest 100 ms slot of the first second against the 100 ms budget, and the
// sender's retransmissions; the tuned policer beside a plain drop policer (the same depth,
// starting with a full bucket) in the same run. The client's segments are an Ethernet
// link's (1448 bytes): loopback's 64 kB segments are no link's. Last, what hearing each ACK
// costs a served socket: a 1 GiB loopback transfer, served against unserved.

#include "KpathFlows.h"
#include "KpathSandbox.h"
#include "kpath/programs/BpfKernel.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace std::chrono_literals;
using vq::kpath::BpfKernel;
using vq::kpath::Policing;
using vq::test::FlowPeer;
using vq::test::Mark;

constexpr double kRateTolerance = 0.03, kBurstGoal = 1.5, kAckCostGoal = 0.97;
constexpr uint32_t kRates[] = {16'000, 100'000, 1'000'000, 10'000'000};
constexpr int kMss = 1448;
constexpr const char* kPython = "/usr/bin/python3";

struct Row {
    double Ratio = 0;     // rate / target
    double Burst = 0;     // largest 100 ms slot of the first second / budget
    uint32_t Retrans = 0; // the sender's
    bool Ok = false;
};

class Bench {
public:
    bool Start(std::string& why) {
        if (!sandbox_.Create(why))
            return false;
        go_ = "/tmp/vaquor-policer-bench-" + std::to_string(getpid());
        return true;
    }
    ~Bench() { unlink(go_.c_str()); }

    bool Load(const Policing& policing, std::string& why) {
        kernel_.reset();
        kernel_ = BpfKernel::Load(sandbox_.Cgroup(), why, true, policing);
        if (!kernel_)
            return false;
        struct stat st {};
        if (stat(kPython, &st) != 0) {
            why = "no python3";
            return false;
        }
        vq::kpath::Permissions all;
        all.Allowed = true;
        all.Zones = 0x7;
        return kernel_->Serve(0, 0) &&
               kernel_->SetPermissions(0, vq::kpath::FileId{st.st_dev, st.st_ino}, all);
    }
    BpfKernel& Kernel() { return *kernel_; }
    vq::test::KpathSandbox& Sandbox() { return sandbox_; }

    // One transfer at `rate` (bytes per second) one way, for `seconds`.
    Row Transfer(bool download, uint32_t rate, double seconds) {
        Row row;
        unlink(go_.c_str());
        const uint64_t bytes = static_cast<uint64_t>(rate * seconds);
        FlowPeer peer(download, bytes);
        pid_t pid = sandbox_.Start(vq::test::FlowClient(peer.Port(), download, bytes, go_, kMss));
        uint64_t cookie = 0;
        for (auto end = std::chrono::steady_clock::now() + 20s;
             !cookie && std::chrono::steady_clock::now() < end; std::this_thread::sleep_for(5ms))
            cookie = vq::test::ParseFlow(sandbox_.Output(pid)).Cookie;
        const vq::kp::Rate r{cookie, 0, download ? vq::kp::kNoRate : rate,
                             download ? rate : vq::kp::kNoRate};
        if (!cookie || !kernel_->SetRates(0, {r}))
            return row;
        std::ofstream(go_.c_str()) << "go";
        vq::test::SandboxRun run =
            sandbox_.Wait(pid, std::chrono::milliseconds(static_cast<int>(seconds * 3000) + 30000));
        if (run.Status != 0) {
            std::fprintf(stderr, "policer bench: the client failed (%d): %s\n", run.Status,
                         run.Output.c_str());
            return row;
        }
        const vq::test::FlowOutput out = vq::test::ParseFlow(run.Output);
        std::vector<Mark> marks = out.Marks;
        row.Retrans = out.Retransmits;
        if (!download) {
            auto uploads = peer.Uploads();
            marks = uploads.empty() ? std::vector<Mark>{} : uploads.front();
        } else {
            auto retrans = peer.DownloadRetransmits();
            row.Retrans = retrans.empty() ? 0 : retrans.front();
        }
        if (marks.size() < 2 || marks.back().Bytes != bytes)
            return row;
        const int64_t first = marks.front().Ns;
        row.Ratio = vq::test::RateBetween(marks, first, marks.back().Ns) / rate;
        row.Burst = static_cast<double>(
                        vq::test::LargestSlot(marks, first, first + 1'000'000'000, 100'000'000)) /
                    (rate / 10.0);
        row.Ok = true;
        return row;
    }

private:
    vq::test::KpathSandbox sandbox_;
    std::unique_ptr<BpfKernel> kernel_;
    std::string go_;
};

double SecondsFor(uint32_t rate) {
    return rate <= 100'000 ? 8 : 5;
}

void PrintRow(const char* way, uint32_t rate, const Row& row, const Row* plain) {
    if (!row.Ok) {
        std::printf("%-9s %6u kB/s  failed (see above)\n", way, rate / 1000);
        return;
    }
    const bool rateMet = row.Ratio >= 1 - kRateTolerance && row.Ratio <= 1 + kRateTolerance;
    const bool burstMet = row.Burst <= kBurstGoal;
    std::printf("%-9s %6u kB/s  rate %.3fx (goal 1 +- %.2f) %-6s  first second's largest "
                "100 ms %.2fx (goal %.1fx or less) %-6s  retransmissions %u",
                way, rate / 1000, row.Ratio, kRateTolerance, rateMet ? "met" : "missed", row.Burst,
                kBurstGoal, burstMet ? "met" : "missed", row.Retrans);
    if (plain && plain->Ok) {
        std::printf(" (plain drop policer: rate %.3fx, largest 100 ms %.2fx, %u; goal fewer) %s",
                    plain->Ratio, plain->Burst, plain->Retrans,
                    row.Retrans < plain->Retrans ? "met" : "missed");
    }
    std::printf("\n");
    std::fflush(stdout);
}

// MB per CPU second of a 1 GiB loopback transfer between two sockets of one python3
// process in the cgroup; -1 when it failed.
double AckCostRound(vq::test::KpathSandbox& sandbox) {
    vq::test::SandboxRun r = sandbox.Run(
        {kPython, "-c",
         "import os, socket, threading\n"
         "n = 1 << 30\n"
         "l = socket.socket(); l.bind(('127.0.0.1', 0)); l.listen(1)\n"
         "def take():\n"
         "    c, _ = l.accept(); m = memoryview(bytearray(1 << 20)); got = 0\n"
         "    while got < n:\n"
         "        k = c.recv_into(m)\n"
         "        if not k: break\n"
         "        got += k\n"
         "t = threading.Thread(target=take); t.start()\n"
         "s = socket.create_connection(l.getsockname()); b = memoryview(b'x' * (1 << 20))\n"
         "c0 = os.times(); left = n\n"
         "while left > 0: left -= s.send(b[:min(left, 1 << 20)])\n"
         "t.join(); c1 = os.times()\n"
         "print(n / ((c1.user - c0.user) + (c1.system - c0.system)) / 1e6)\n"},
        120s);
    return r.Status == 0 ? std::atof(r.Output.c_str()) : -1;
}

double Median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v.empty() ? 0 : v[v.size() / 2];
}

} // namespace

// Arguments DEPTH_MS START_MS try another tuning against the plain policer.
int main(int argc, char** argv) {
    Policing tuned;
    if (argc == 3) {
        tuned.DepthMs = static_cast<uint32_t>(std::atoi(argv[1]));
        tuned.StartMs = static_cast<uint32_t>(std::atoi(argv[2]));
    }
    std::printf("The kernel path's policer (downloads) and pacer (uploads) alone, in a private "
                "cgroup and network namespace, %d-byte segments:\n",
                kMss);
    const std::string unavailable = vq::test::KpathUnavailable();
    if (!unavailable.empty()) {
        std::printf("policer rows skipped: %s\n", unavailable.c_str());
        return 0;
    }
    Bench bench;
    std::string why;
    if (!bench.Start(why)) {
        std::printf("policer rows skipped: %s\n", why.c_str());
        return 0;
    }
    // The prototype's plain form first: the same depth, a full bucket from the start.
    Policing plain;
    plain.StartMs = plain.DepthMs;
    std::vector<Row> plainRows;
    if (!bench.Load(plain, why)) {
        std::printf("policer rows skipped: %s\n", why.c_str());
        return 0;
    }
    for (uint32_t rate : kRates)
        plainRows.push_back(bench.Transfer(true, rate, SecondsFor(rate)));
    std::printf("tuned: %u ms deep, starting with %u ms; plain: %u ms deep, starting full\n",
                tuned.DepthMs, tuned.StartMs, plain.DepthMs);
    if (!bench.Load(tuned, why)) {
        std::printf("policer rows skipped: %s\n", why.c_str());
        return 0;
    }
    for (size_t i = 0; i < std::size(kRates); ++i)
        PrintRow("download", kRates[i], bench.Transfer(true, kRates[i], SecondsFor(kRates[i])),
                 &plainRows[i]);
    for (uint32_t rate : kRates)
        PrintRow("upload", rate, bench.Transfer(false, rate, SecondsFor(rate)), nullptr);

    // Served sockets hear each ACK (to keep their pacing rate up to date); unserved ones do
    // not. Alternating rounds, the median of each side.
    std::vector<double> served, unserved;
    for (int round = 0; round < 10; ++round) {
        const bool serve = round % 2 == 0;
        if (serve ? !bench.Kernel().Serve(0, 0) : !bench.Kernel().Unserve(0))
            break;
        const double v = AckCostRound(bench.Sandbox());
        if (v > 0)
            (serve ? served : unserved).push_back(v);
    }
    const double a = Median(unserved), b = Median(served);
    const double ratio = a > 0 ? b / a : 0;
    std::printf("1 GiB transfer, each ACK heard      %9.1f MB/CPU-s unserved %9.1f MB/CPU-s "
                "served  %5.3fx  (goal %.2fx or more) %s\n",
                a, b, ratio, kAckCostGoal, ratio >= kAckCostGoal ? "met" : "missed");
    return 0;
}
