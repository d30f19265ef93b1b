#pragma once

// Measured transfers for the kernel path's rate tests and benchmarks: a peer in this process
// on 127.0.0.1 that feeds downloads as fast as it can or reads uploads to their end, and a
// python3 client (run in the sandbox's cgroup) that names its socket's cookie before it
// connects, so that its rates can be set before the first byte moves. Bytes are marked where
// they arrive, on CLOCK_MONOTONIC (python's time.monotonic_ns and the steady clock alike).

#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace vq::test {

// The bytes that had arrived by a moment.
struct Mark {
    int64_t Ns;
    uint64_t Bytes;
};

int64_t MonotonicNs();
// The bytes that had arrived by `at`.
uint64_t BytesBy(const std::vector<Mark>& marks, int64_t at);
// Bytes per second over [from, to].
double RateBetween(const std::vector<Mark>& marks, int64_t from, int64_t to);
// The most bytes that arrived in one `slotNs` slot of [from, to).
uint64_t LargestSlot(const std::vector<Mark>& marks, int64_t from, int64_t to, int64_t slotNs);

class FlowPeer {
public:
    // download: each connection is sent `bytes` as fast as it takes them; else each one is
    // read to its end and answered with one byte.
    FlowPeer(bool download, uint64_t bytes);
    ~FlowPeer();
    FlowPeer(const FlowPeer&) = delete;
    FlowPeer& operator=(const FlowPeer&) = delete;

    uint16_t Port() const { return port_; }
    // The marks of every upload that ended, in the order they ended.
    std::vector<std::vector<Mark>> Uploads();
    // The retransmissions of every download it sent to its end (its side's total_retrans).
    std::vector<uint32_t> DownloadRetransmits();

private:
    void Accept();
    void Flow(int fd);

    bool download_;
    uint64_t bytes_;
    int listener_ = -1;
    uint16_t port_ = 0;
    std::atomic<bool> stop_{false};
    std::thread acceptor_;
    std::mutex mutex_;
    std::vector<std::thread> flows_;
    std::vector<std::vector<Mark>> uploads_;
    std::vector<uint32_t> retransmits_;
};

// The client's command line: it prints "cookie N", waits for the file `go`, connects to the
// peer (with `mss` as its maximum segment size when not 0: an Ethernet link's 1448 instead
// of loopback's 64 kB), then downloads to the end or uploads `bytes`, and prints a line
// "m NS BYTES" per read of a download and "retrans N" (its side's total_retrans).
std::vector<std::string> FlowClient(uint16_t port, bool download, uint64_t bytes,
                                    const std::string& go, int mss = 0);
// What the client printed: its cookie (0 when none), its marks and retransmissions.
struct FlowOutput {
    uint64_t Cookie = 0;
    std::vector<Mark> Marks;
    uint32_t Retransmits = 0;
};
FlowOutput ParseFlow(const std::string& output);

} // namespace vq::test
