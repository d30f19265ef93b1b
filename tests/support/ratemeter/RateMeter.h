#pragma once

// A server on 127.0.0.1 (a free port) that measures how fast programs move data, from
// outside them: a static program or a Go program cannot say it, and a limit held in the
// kernel shows only in what the kernel lets through.
//
// A source answers each connection with an endless stream (after an HTTP request's head,
// when asked for HTTP) and counts the bytes the client's TCP acknowledged (tcp_info), which
// is what passed the client's download limit; a sink reads each connection to its end and
// counts what arrived. Counts land in 10 ms slots on the steady clock, one timeline per
// connection, kept until Reset.

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

namespace vq::test {

// What one connection moved.
class Timeline {
public:
    static constexpr double kSlot = 0.01; // seconds

    // Steady-clock seconds (std::chrono::steady_clock's epoch) of the first byte; 0 before.
    double First() const;
    // Bytes moved between two steady-clock instants (whole slots, end excluded).
    uint64_t Between(double from, double to) const;
    // Bytes per second over `seconds` from the first byte, skipping the first `skip`.
    double Rate(double seconds, double skip = 0) const;
    // The most bytes in any 100 ms within `seconds` from the first byte.
    uint64_t LargestBurst(double seconds) const;
    // The source's retransmitted segments (tcp_info total_retrans); 0 for a sink.
    uint32_t Retransmits() const;
    bool Ended() const;

private:
    friend class RateMeter;
    void Add(double at, uint64_t bytes);

    mutable std::mutex lock_;
    double origin_ = 0; // the start of slot 0
    std::vector<uint64_t> slots_;
    uint32_t retransmits_ = 0;
    bool ended_ = false;
};

class RateMeter {
public:
    enum class Mode { Source, Sink };

    RateMeter() = default;
    ~RateMeter();
    RateMeter(const RateMeter&) = delete;
    RateMeter& operator=(const RateMeter&) = delete;

    // Listens in the calling thread's network namespace. False when no port can be had.
    bool Start(Mode mode, bool http);
    int Port() const { return port_; }

    // The connections so far, oldest first.
    std::vector<std::shared_ptr<const Timeline>> Connections() const;
    // The newest connection; null when none came.
    std::shared_ptr<const Timeline> Last() const;
    // Forgets the connections so far (those still open go on being served, uncounted).
    void Reset();

private:
    void Accept();
    void Serve(int fd, std::shared_ptr<Timeline> timeline);

    Mode mode_ = Mode::Source;
    bool http_ = false;
    int listener_ = -1;
    int port_ = 0;
    std::atomic<bool> stop_{false};
    std::thread acceptor_;
    mutable std::mutex lock_;
    std::vector<std::shared_ptr<Timeline>> connections_;
    std::vector<std::thread> workers_;
};

} // namespace vq::test
