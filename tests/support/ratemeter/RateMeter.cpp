#include "RateMeter.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <linux/tcp.h> // tcp_info with tcpi_bytes_acked (glibc's lacks it)
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <string>

namespace vq::test {
namespace {

double Now() {
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

// Reads up to the end of an HTTP request's head (the body of an upload stays). False when
// the client went or the server stops first.
bool ReadHead(int fd, const std::atomic<bool>& stop) {
    std::string head;
    char c;
    while (!stop && head.size() < 65536) {
        pollfd p{fd, POLLIN, 0};
        if (poll(&p, 1, 50) <= 0)
            continue;
        if (recv(fd, &c, 1, 0) != 1)
            return false;
        head += c;
        if (head.size() >= 4 && head.compare(head.size() - 4, 4, "\r\n\r\n") == 0)
            return true;
    }
    return false;
}

struct Acked {
    uint64_t bytes = 0;
    uint32_t retransmits = 0;
};

bool ReadAcked(int fd, Acked& out) {
    tcp_info info{};
    socklen_t len = sizeof info;
    if (getsockopt(fd, IPPROTO_TCP, TCP_INFO, &info, &len) != 0)
        return false;
    out.bytes = info.tcpi_bytes_acked;
    out.retransmits = info.tcpi_total_retrans;
    return true;
}

} // namespace

double Timeline::First() const {
    std::lock_guard<std::mutex> g(lock_);
    return slots_.empty() ? 0 : origin_;
}

uint64_t Timeline::Between(double from, double to) const {
    std::lock_guard<std::mutex> g(lock_);
    uint64_t sum = 0;
    for (size_t i = 0; i < slots_.size(); ++i) {
        const double at = origin_ + static_cast<double>(i) * kSlot;
        if (at + kSlot / 2 >= from && at + kSlot / 2 < to)
            sum += slots_[i];
    }
    return sum;
}

double Timeline::Rate(double seconds, double skip) const {
    const double first = First();
    if (first == 0 || seconds <= skip)
        return 0;
    return static_cast<double>(Between(first + skip, first + seconds)) / (seconds - skip);
}

uint64_t Timeline::LargestBurst(double seconds) const {
    std::lock_guard<std::mutex> g(lock_);
    const size_t within =
        std::min(slots_.size(), static_cast<size_t>(std::lround(seconds / kSlot)));
    const size_t span = static_cast<size_t>(std::lround(0.1 / kSlot));
    uint64_t best = 0, sum = 0;
    for (size_t i = 0; i < within; ++i) {
        sum += slots_[i];
        if (i >= span)
            sum -= slots_[i - span];
        best = std::max(best, sum);
    }
    return best;
}

uint32_t Timeline::Retransmits() const {
    std::lock_guard<std::mutex> g(lock_);
    return retransmits_;
}

bool Timeline::Ended() const {
    std::lock_guard<std::mutex> g(lock_);
    return ended_;
}

void Timeline::Add(double at, uint64_t bytes) {
    if (bytes == 0)
        return;
    std::lock_guard<std::mutex> g(lock_);
    if (slots_.empty())
        origin_ = at;
    const size_t slot = at <= origin_ ? 0 : static_cast<size_t>((at - origin_) / kSlot);
    if (slot >= slots_.size())
        slots_.resize(slot + 1, 0);
    slots_[slot] += bytes;
}

RateMeter::~RateMeter() {
    stop_ = true;
    if (acceptor_.joinable())
        acceptor_.join();
    for (std::thread& w : workers_)
        w.join();
    if (listener_ >= 0)
        close(listener_);
}

bool RateMeter::Start(Mode mode, bool http) {
    mode_ = mode;
    http_ = http;
    listener_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (listener_ < 0 || bind(listener_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
        listen(listener_, 64) != 0 ||
        getsockname(listener_, reinterpret_cast<sockaddr*>(&a), &len) != 0)
        return false;
    port_ = ntohs(a.sin_port);
    acceptor_ = std::thread([this] { Accept(); });
    return true;
}

void RateMeter::Accept() {
    while (!stop_) {
        pollfd p{listener_, POLLIN, 0};
        if (poll(&p, 1, 50) <= 0)
            continue;
        int fd = accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0)
            continue;
        auto timeline = std::make_shared<Timeline>();
        std::lock_guard<std::mutex> g(lock_);
        connections_.push_back(timeline);
        workers_.emplace_back([this, fd, timeline] {
            Serve(fd, timeline);
            close(fd);
        });
    }
}

void RateMeter::Serve(int fd, std::shared_ptr<Timeline> timeline) {
    if (mode_ == Mode::Sink) {
        std::vector<char> buf(1 << 16);
        while (!stop_) {
            pollfd p{fd, POLLIN, 0};
            if (poll(&p, 1, 50) <= 0)
                continue;
            const ssize_t n = recv(fd, buf.data(), buf.size(), 0);
            if (n <= 0)
                break;
            timeline->Add(Now(), static_cast<uint64_t>(n));
        }
    } else if (!http_ || ReadHead(fd, stop_)) {
        const std::string head = "HTTP/1.1 200 OK\r\nContent-Type: application/octet-stream\r\n"
                                 "Content-Length: 1000000000000\r\nConnection: close\r\n\r\n";
        fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK);
        const std::vector<char> block(1 << 16, 'm');
        size_t headLeft = http_ ? head.size() : 0;
        Acked last, now;
        // Samples the acknowledged count every few milliseconds, whether or not there is
        // room to send: a limited client acknowledges at its limit's pace.
        while (!stop_) {
            pollfd p{fd, POLLOUT, 0};
            poll(&p, 1, 5);
            bool gone = (p.revents & (POLLERR | POLLHUP)) != 0;
            if (!gone && (p.revents & POLLOUT)) {
                const char* data = headLeft ? head.data() + head.size() - headLeft : block.data();
                const size_t size = headLeft ? headLeft : block.size();
                const ssize_t n = send(fd, data, size, MSG_NOSIGNAL);
                if (n > 0 && headLeft)
                    headLeft -= static_cast<size_t>(n);
                gone = n < 0 && errno != EAGAIN && errno != EINTR;
            }
            if (ReadAcked(fd, now)) {
                timeline->Add(Now(), now.bytes - std::min(now.bytes, last.bytes));
                std::lock_guard<std::mutex> g(timeline->lock_);
                timeline->retransmits_ = now.retransmits;
                last = now;
            }
            if (gone)
                break;
        }
    }
    std::lock_guard<std::mutex> g(timeline->lock_);
    timeline->ended_ = true;
}

std::vector<std::shared_ptr<const Timeline>> RateMeter::Connections() const {
    std::lock_guard<std::mutex> g(lock_);
    return {connections_.begin(), connections_.end()};
}

std::shared_ptr<const Timeline> RateMeter::Last() const {
    std::lock_guard<std::mutex> g(lock_);
    return connections_.empty() ? nullptr : connections_.back();
}

void RateMeter::Reset() {
    std::lock_guard<std::mutex> g(lock_);
    connections_.clear();
}

} // namespace vq::test
