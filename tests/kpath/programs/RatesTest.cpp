// The programs hold the rates given them: a python3 client in the private cgroup and network
// namespace downloads from and uploads to a plain TCP peer of this test process, its
// socket's rates set through BpfKernel before and during the transfer. Rates are measured
// where the bytes arrive: by the client for downloads, by this process for uploads.

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <thread>

#include "KpathFlows.h"
#include "KpathSandbox.h"
#include "kpath/programs/BpfKernel.h"

namespace vq::kpath {
namespace {

using namespace std::chrono_literals;
using test::FlowPeer;
using test::KpathSandbox;
using test::Mark;
using test::RateBetween;
using test::SandboxRun;
using Clock = std::chrono::steady_clock;

constexpr const char* kPython = "/usr/bin/python3";
constexpr uint32_t kNo = kp::kNoRate;

class Rates : public ::testing::Test {
protected:
    void SetUp() override {
        std::string reason = test::KpathUnavailable();
        if (!reason.empty())
            VQ_KPATH_SKIP(reason);
        std::string error;
        ASSERT_TRUE(sandbox_.Create(error)) << error;
        kernel_ = BpfKernel::Load(sandbox_.Cgroup(), error);
        ASSERT_TRUE(kernel_) << error;
        // Root's processes are served (their sockets hear each ACK), python allowed.
        struct stat st {};
        ASSERT_EQ(stat(kPython, &st), 0);
        ASSERT_TRUE(kernel_->Serve(0, 0));
        Permissions all;
        all.Allowed = true;
        all.Zones = (1 << kp::ZoneLocal) | (1 << kp::ZoneLoopback) | (1 << kp::ZoneInternet);
        ASSERT_TRUE(kernel_->SetPermissions(0, FileId{st.st_dev, st.st_ino}, all));
        go_ = "/tmp/vaquor-kpath-rates-" + std::to_string(getpid());
        unlink(go_.c_str());
    }
    void TearDown() override { unlink(go_.c_str()); }

    // Starts a client and returns its socket's cookie (0 on failure).
    uint64_t StartClient(const FlowPeer& peer, bool download, uint64_t bytes, pid_t& pid) {
        pid = sandbox_.Start(test::FlowClient(peer.Port(), download, bytes, go_));
        uint64_t cookie = 0;
        auto end = Clock::now() + 20s;
        while (!cookie && Clock::now() < end) {
            std::string out = sandbox_.Output(pid);
            if (out.find('\n') != std::string::npos)
                std::sscanf(out.c_str(), "cookie %lu", &cookie);
            std::this_thread::sleep_for(5ms);
        }
        EXPECT_EQ(kernel_->OwnerOf(cookie), pid);
        return cookie;
    }
    void Go() { std::ofstream(go_.c_str()) << "go"; }

    // The client's download marks, once it ended.
    std::vector<Mark> Downloaded(pid_t pid) {
        SandboxRun r = sandbox_.Wait(pid, 90s);
        EXPECT_EQ(r.Status, 0) << r.Output;
        return test::ParseFlow(r.Output).Marks;
    }
    std::vector<Mark> Uploaded(FlowPeer& peer, pid_t pid, size_t index = 0) {
        SandboxRun r = sandbox_.Wait(pid, 90s);
        EXPECT_EQ(r.Status, 0) << r.Output;
        auto uploads = peer.Uploads();
        return index < uploads.size() ? uploads[index] : std::vector<Mark>{};
    }
    bool Set(uint64_t cookie, uint32_t up, uint32_t down, uint64_t group = 0) {
        return kernel_->SetRates(0, {kp::Rate{cookie, group, up, down}});
    }

    KpathSandbox sandbox_;
    std::unique_ptr<BpfKernel> kernel_;
    std::string go_;
};

// The whole transfer's rate, less its first 300 ms (the start of the bucket, the first
// window of an upload).
double SteadyRate(const std::vector<Mark>& marks) {
    if (marks.empty())
        return 0;
    return RateBetween(marks, marks.front().Ns + 300'000'000, marks.back().Ns);
}

TEST_F(Rates, DownloadsAndUploadsHoldTheirRate) {
    struct Case {
        bool Download;
        uint32_t Rate;
    };
    for (const Case c : {Case{true, 300'000}, Case{true, 2'000'000}, Case{false, 300'000},
                         Case{false, 2'000'000}}) {
        SCOPED_TRACE(std::string(c.Download ? "download" : "upload") + " at " +
                     std::to_string(c.Rate));
        unlink(go_.c_str());
        // The stack never paces a socket's first ten segments: on loopback (64 kB segments)
        // 640 kB go at once, and the paced part must be long enough to measure.
        const uint64_t bytes = c.Rate * 3ull + (c.Download ? 0 : 1'000'000);
        FlowPeer peer(c.Download, bytes);
        ASSERT_NE(peer.Port(), 0);
        pid_t pid;
        const uint64_t cookie = StartClient(peer, c.Download, bytes, pid);
        ASSERT_NE(cookie, 0u);
        ASSERT_TRUE(c.Download ? Set(cookie, kNo, c.Rate) : Set(cookie, c.Rate, kNo));
        Go();
        const std::vector<Mark> marks = c.Download ? Downloaded(pid) : Uploaded(peer, pid);
        ASSERT_FALSE(marks.empty());
        EXPECT_EQ(marks.back().Bytes, bytes);
        const double ratio = SteadyRate(marks) / c.Rate;
        std::printf("[ figures  ] %s at %u B/s: %.3f of the rate\n",
                    c.Download ? "download" : "upload", c.Rate, ratio);
        EXPECT_NEAR(ratio, 1.0, 0.10);
    }
}

TEST_F(Rates, AGroupRateHoldsTheSumOfItsSockets) {
    constexpr uint32_t kGroupRate = 1'000'000;
    constexpr uint64_t kGroup = 77;
    const uint64_t bytes = kGroupRate * 2ull; // each: the two end after some 4 s together
    FlowPeer peer(true, bytes);
    ASSERT_TRUE(kernel_->SetGroups(0, {kp::GroupRate{kGroup, kGroupRate, kp::kNoRate}}));
    pid_t a, b;
    const uint64_t ca = StartClient(peer, true, bytes, a);
    const uint64_t cb = StartClient(peer, true, bytes, b);
    ASSERT_TRUE(Set(ca, kNo, kNo, kGroup));
    ASSERT_TRUE(Set(cb, kNo, kNo, kGroup));
    Go();
    const std::vector<Mark> ma = Downloaded(a), mb = Downloaded(b);
    ASSERT_FALSE(ma.empty());
    ASSERT_FALSE(mb.empty());
    // While both ran: the sum of their rates.
    const int64_t from = std::max(ma.front().Ns, mb.front().Ns) + 300'000'000;
    const int64_t to = std::min(ma.back().Ns, mb.back().Ns);
    ASSERT_GT(to - from, 1'000'000'000) << "they did not run together long enough";
    const double sum = RateBetween(ma, from, to) + RateBetween(mb, from, to);
    std::printf("[ figures  ] two sockets of one application at %u B/s: %.3f of it\n", kGroupRate,
                sum / kGroupRate);
    // 0.94-1.08 seen; without the application's bucket the two would move thousands of times it.
    EXPECT_NEAR(sum / kGroupRate, 1.0, 0.15);
    EXPECT_TRUE(kernel_->SetGroups(0, {kp::GroupRate{kGroup, kNo, kNo}}));
}

// A new socket of a program whose permissions name its application is held by the
// application's whole rates from its first packet, before any rate of its own is given (a
// short download is over before the controller hears of its socket); its own rates, once
// given, take over.
TEST_F(Rates, ANewSocketIsHeldByItsApplicationsRatesUntilItsOwnCome) {
    constexpr uint64_t kGroup = 78;
    struct stat st {};
    ASSERT_EQ(stat(kPython, &st), 0);
    Permissions named;
    named.Allowed = true;
    named.Zones = (1 << kp::ZoneLocal) | (1 << kp::ZoneLoopback) | (1 << kp::ZoneInternet);
    named.Group = kGroup;
    ASSERT_TRUE(kernel_->SetPermissions(0, FileId{st.st_dev, st.st_ino}, named));
    for (const bool download : {true, false}) {
        SCOPED_TRACE(download ? "download" : "upload");
        unlink(go_.c_str());
        constexpr uint32_t kRate = 500'000;
        ASSERT_TRUE(kernel_->SetGroups(
            0, {kp::GroupRate{kGroup, download ? kRate : kNo, download ? kNo : kRate}}));
        const uint64_t bytes = kRate * 2ull + (download ? 0 : 1'000'000);
        FlowPeer peer(download, bytes);
        pid_t pid;
        ASSERT_NE(StartClient(peer, download, bytes, pid), 0u);
        Go();
        const std::vector<Mark> marks = download ? Downloaded(pid) : Uploaded(peer, pid);
        ASSERT_FALSE(marks.empty());
        EXPECT_EQ(marks.back().Bytes, bytes);
        const double ratio = SteadyRate(marks) / kRate;
        std::printf("[ figures  ] a new socket, no rate of its own, its application's %s "
                    "at %u B/s: %.3f of it\n",
                    download ? "download" : "upload", kRate, ratio);
        EXPECT_NEAR(ratio, 1.0, 0.10);
    }
    // Without the application's rates it moves freely again.
    ASSERT_TRUE(kernel_->SetGroups(0, {kp::GroupRate{kGroup, kNo, kNo}}));
    unlink(go_.c_str());
    const uint64_t bytes = 50'000'000;
    FlowPeer peer(true, bytes);
    pid_t pid;
    ASSERT_NE(StartClient(peer, true, bytes, pid), 0u);
    Go();
    const std::vector<Mark> marks = Downloaded(pid);
    ASSERT_FALSE(marks.empty());
    EXPECT_GT(RateBetween(marks, marks.front().Ns, marks.back().Ns), 10e6);
}

// A rate lowered mid-transfer holds from 200 ms after the change on; no rate lifts it. (A
// policed download runs somewhat below its rate for a while after the change: the sender
// backs off from the drops. The bench measures how far.)
TEST_F(Rates, ARateLoweredMidTransferHoldsWithin200Ms) {
    for (const bool download : {true, false}) {
        SCOPED_TRACE(download ? "download" : "upload");
        unlink(go_.c_str());
        constexpr uint32_t kHigh = 4'000'000, kLow = 1'000'000;
        const uint64_t bytes = 4'000'000 + 2'000'000 + 100'000'000;
        FlowPeer peer(download, bytes);
        pid_t pid;
        const uint64_t cookie = StartClient(peer, download, bytes, pid);
        ASSERT_TRUE(download ? Set(cookie, kNo, kHigh) : Set(cookie, kHigh, kNo));
        Go();
        std::this_thread::sleep_for(1500ms);
        const int64_t lowered = test::MonotonicNs();
        ASSERT_TRUE(download ? Set(cookie, kNo, kLow) : Set(cookie, kLow, kNo));
        std::this_thread::sleep_for(2000ms);
        const int64_t lifted = test::MonotonicNs();
        ASSERT_TRUE(Set(cookie, kNo, kNo));
        const std::vector<Mark> marks = download ? Downloaded(pid) : Uploaded(peer, pid);
        ASSERT_FALSE(marks.empty());
        EXPECT_EQ(marks.back().Bytes, bytes);
        const double before = RateBetween(marks, marks.front().Ns + 300'000'000, lowered);
        const double after = RateBetween(marks, lowered + 200'000'000, lifted);
        const double free = RateBetween(marks, lifted, marks.back().Ns);
        std::printf("[ figures  ] %s: %.3f of %u B/s, then from 200 ms after the change "
                    "%.3f of %u B/s; lifted: %.1f MB/s\n",
                    download ? "download" : "upload", before / kHigh, kHigh, after / kLow, kLow,
                    free / 1e6);
        EXPECT_NEAR(before / kHigh, 1.0, 0.10);
        EXPECT_LT(after / kLow, 1.10);
        // A download reaches the lowered rate from below (0.69-1.02 seen, lower on a slow
        // sanitizer build): it must not stall.
        EXPECT_GT(after / kLow, download ? 0.50 : 0.90);
        EXPECT_GT(free, 3.0 * kHigh) << "no rate left it limited";
    }
}

// A socket without a rate moves as fast as ever beside one that is limited.
TEST_F(Rates, ASocketWithoutARateIsUntouched) {
    const uint64_t bytes = 200'000'000;
    FlowPeer peer(true, bytes);
    pid_t limited, free;
    const uint64_t cl = StartClient(peer, true, 1'000'000, limited);
    StartClient(peer, true, bytes, free);
    ASSERT_TRUE(Set(cl, kNo, 100'000));
    Go();
    const std::vector<Mark> mf = Downloaded(free);
    ASSERT_FALSE(mf.empty());
    EXPECT_EQ(mf.back().Bytes, bytes);
    const double rate = RateBetween(mf, mf.front().Ns, mf.back().Ns);
    std::printf("[ figures  ] beside a limited socket, one without a rate: %.0f MB/s\n",
                rate / 1e6);
    EXPECT_GT(rate, 50e6);
    kill(limited, SIGKILL);
}

} // namespace
} // namespace vq::kpath
