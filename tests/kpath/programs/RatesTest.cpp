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

#include <atomic>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <mutex>
#include <sstream>
#include <thread>

#include "KpathSandbox.h"
#include "kpath/programs/BpfKernel.h"

namespace vq::kpath {
namespace {

using namespace std::chrono_literals;
using test::KpathSandbox;
using test::SandboxRun;
using Clock = std::chrono::steady_clock;

constexpr const char* kPython = "/usr/bin/python3";
constexpr uint32_t kNo = kp::kNoRate;

// Bytes that arrived by a moment (CLOCK_MONOTONIC ns, which python's time.monotonic_ns and
// the steady clock share here).
struct Mark {
    int64_t Ns;
    uint64_t Bytes;
};

int64_t NowNs() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch())
        .count();
}

// The bytes that had arrived by `at`.
uint64_t BytesBy(const std::vector<Mark>& marks, int64_t at) {
    uint64_t bytes = 0;
    for (const Mark& m : marks) {
        if (m.Ns > at)
            break;
        bytes = m.Bytes;
    }
    return bytes;
}

// The rate in bytes per second over [from, to] of one transfer's marks.
double RateBetween(const std::vector<Mark>& marks, int64_t from, int64_t to) {
    if (to <= from)
        return 0;
    return static_cast<double>(BytesBy(marks, to) - BytesBy(marks, from)) * 1e9 /
           static_cast<double>(to - from);
}

// The peer of the clients: on 127.0.0.1, it sends `Bytes` to each connection as fast as it
// can (downloads) or reads each one to its end, marking what arrived (uploads).
class Peer {
public:
    Peer(bool download, uint64_t bytes) : download_(download), bytes_(bytes) {
        listener_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof a;
        if (bind(listener_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
            listen(listener_, 16) != 0 ||
            getsockname(listener_, reinterpret_cast<sockaddr*>(&a), &len) != 0)
            return;
        port_ = ntohs(a.sin_port);
        acceptor_ = std::thread([this] { Accept(); });
    }
    ~Peer() {
        stop_ = true;
        shutdown(listener_, SHUT_RDWR);
        acceptor_.join();
        for (std::thread& t : flows_)
            t.join();
        close(listener_);
    }
    uint16_t Port() const { return port_; }
    // The marks of every upload that ended, in the order they ended.
    std::vector<std::vector<Mark>> Uploads() {
        std::lock_guard lock(mutex_);
        return uploads_;
    }

private:
    void Accept() {
        while (!stop_) {
            int c = accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
            if (c < 0)
                return;
            std::lock_guard lock(mutex_);
            flows_.emplace_back([this, c] { Flow(c); });
        }
    }
    void Flow(int c) {
        timeval limit{60, 0};
        setsockopt(c, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
        setsockopt(c, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
        std::vector<char> buffer(1 << 16, 'd');
        if (download_) {
            uint64_t left = bytes_;
            while (left > 0 && !stop_) {
                ssize_t n =
                    send(c, buffer.data(), std::min<uint64_t>(left, buffer.size()), MSG_NOSIGNAL);
                if (n <= 0)
                    break;
                left -= static_cast<uint64_t>(n);
            }
        } else {
            std::vector<Mark> marks;
            uint64_t got = 0;
            ssize_t n;
            while ((n = recv(c, buffer.data(), buffer.size(), 0)) > 0) {
                got += static_cast<uint64_t>(n);
                marks.push_back({NowNs(), got});
            }
            send(c, "k", 1, MSG_NOSIGNAL);
            std::lock_guard lock(mutex_);
            uploads_.push_back(std::move(marks));
        }
        close(c);
    }

    bool download_;
    uint64_t bytes_;
    int listener_ = -1;
    uint16_t port_ = 0;
    std::atomic<bool> stop_{false};
    std::thread acceptor_;
    std::mutex mutex_;
    std::vector<std::thread> flows_;
    std::vector<std::vector<Mark>> uploads_;
};

// A client with one socket: says its cookie, connects once the go file is there, then
// downloads to the end (printing its marks) or uploads `bytes`.
std::vector<std::string> PythonClient(uint16_t port, bool download, uint64_t bytes,
                                      const std::string& go) {
    return {kPython,
            "-c",
            "import os, socket, struct, sys, time\n"
            "port, down, n, go = int(sys.argv[1]), sys.argv[2] == 'down', int(sys.argv[3]), "
            "sys.argv[4]\n"
            "s = socket.socket()\n"
            "print('cookie', struct.unpack('Q', s.getsockopt(socket.SOL_SOCKET, 57, 8))[0], "
            "flush=True)\n"
            "while not os.path.exists(go): time.sleep(0.005)\n"
            "s.connect(('127.0.0.1', port))\n"
            "marks = []\n"
            "if down:\n"
            "    got = 0\n"
            "    while True:\n"
            "        d = s.recv(1 << 20)\n"
            "        if not d: break\n"
            "        got += len(d)\n"
            "        marks.append((time.monotonic_ns(), got))\n"
            "else:\n"
            "    b = b'u' * 65536\n"
            "    while n > 0: n -= s.send(b[:min(n, 65536)])\n"
            "    s.shutdown(socket.SHUT_WR)\n"
            "    s.recv(1)\n"
            "print('\\n'.join('m %d %d' % m for m in marks))\n",
            std::to_string(port),
            download ? "down" : "up",
            std::to_string(bytes),
            go};
}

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
    uint64_t StartClient(const Peer& peer, bool download, uint64_t bytes, pid_t& pid) {
        pid = sandbox_.Start(PythonClient(peer.Port(), download, bytes, go_));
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
        std::vector<Mark> marks;
        std::istringstream lines(r.Output);
        std::string tag;
        std::string line;
        while (std::getline(lines, line)) {
            Mark m{};
            if (std::sscanf(line.c_str(), "m %ld %lu", &m.Ns, &m.Bytes) == 2)
                marks.push_back(m);
        }
        return marks;
    }
    std::vector<Mark> Uploaded(Peer& peer, pid_t pid, size_t index = 0) {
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
        Peer peer(c.Download, bytes);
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
    Peer peer(true, bytes);
    ASSERT_TRUE(kernel_->SetGroups(0, {kp::GroupRate{kGroup, kGroupRate, 0}}));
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
    EXPECT_NEAR(sum / kGroupRate, 1.0, 0.10);
    EXPECT_TRUE(kernel_->SetGroups(0, {kp::GroupRate{kGroup, kNo, 0}}));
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
        Peer peer(download, bytes);
        pid_t pid;
        const uint64_t cookie = StartClient(peer, download, bytes, pid);
        ASSERT_TRUE(download ? Set(cookie, kNo, kHigh) : Set(cookie, kHigh, kNo));
        Go();
        std::this_thread::sleep_for(1500ms);
        const int64_t lowered = NowNs();
        ASSERT_TRUE(download ? Set(cookie, kNo, kLow) : Set(cookie, kLow, kNo));
        std::this_thread::sleep_for(2000ms);
        const int64_t lifted = NowNs();
        ASSERT_TRUE(Set(cookie, kNo, kNo));
        const std::vector<Mark> marks = download ? Downloaded(pid) : Uploaded(peer, pid);
        ASSERT_FALSE(marks.empty());
        EXPECT_EQ(marks.back().Bytes, bytes);
        if (getenv("VQ_DEBUG_MARKS"))
            for (int64_t t = marks.front().Ns; t < lifted + 500'000'000; t += 100'000'000)
                std::printf("%+6lld ms %8lu\n", (long long)((t - lowered) / 1000000),
                            BytesBy(marks, t + 100'000'000) - BytesBy(marks, t));
        const double before = RateBetween(marks, marks.front().Ns + 300'000'000, lowered);
        const double after = RateBetween(marks, lowered + 200'000'000, lifted);
        const double free = RateBetween(marks, lifted, marks.back().Ns);
        std::printf("[ figures  ] %s: %.3f of %u B/s, then from 200 ms after the change "
                    "%.3f of %u B/s; lifted: %.1f MB/s\n",
                    download ? "download" : "upload", before / kHigh, kHigh, after / kLow, kLow,
                    free / 1e6);
        EXPECT_NEAR(before / kHigh, 1.0, 0.10);
        EXPECT_LT(after / kLow, 1.10);
        EXPECT_GT(after / kLow, download ? 0.70 : 0.90);
        EXPECT_GT(free, 3.0 * kHigh) << "no rate left it limited";
    }
}

// A socket without a rate moves as fast as ever beside one that is limited.
TEST_F(Rates, ASocketWithoutARateIsUntouched) {
    const uint64_t bytes = 200'000'000;
    Peer peer(true, bytes);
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
