#include "KpathFlows.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <sstream>

namespace vq::test {

int64_t MonotonicNs() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

uint64_t BytesBy(const std::vector<Mark>& marks, int64_t at) {
    uint64_t bytes = 0;
    for (const Mark& m : marks) {
        if (m.Ns > at)
            break;
        bytes = m.Bytes;
    }
    return bytes;
}

double RateBetween(const std::vector<Mark>& marks, int64_t from, int64_t to) {
    if (to <= from)
        return 0;
    return static_cast<double>(BytesBy(marks, to) - BytesBy(marks, from)) * 1e9 /
           static_cast<double>(to - from);
}

uint64_t LargestSlot(const std::vector<Mark>& marks, int64_t from, int64_t to, int64_t slotNs) {
    uint64_t largest = 0;
    for (int64_t t = from; t < to; t += slotNs)
        largest = std::max(largest, BytesBy(marks, t + slotNs) - BytesBy(marks, t));
    return largest;
}

FlowPeer::FlowPeer(bool download, uint64_t bytes) : download_(download), bytes_(bytes) {
    listener_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (listener_ < 0 || bind(listener_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
        listen(listener_, 64) != 0 ||
        getsockname(listener_, reinterpret_cast<sockaddr*>(&a), &len) != 0)
        return;
    port_ = ntohs(a.sin_port);
    acceptor_ = std::thread([this] { Accept(); });
}

FlowPeer::~FlowPeer() {
    stop_ = true;
    if (listener_ >= 0)
        shutdown(listener_, SHUT_RDWR);
    if (acceptor_.joinable())
        acceptor_.join();
    for (std::thread& t : flows_)
        t.join();
    if (listener_ >= 0)
        close(listener_);
}

std::vector<std::vector<Mark>> FlowPeer::Uploads() {
    std::lock_guard lock(mutex_);
    return uploads_;
}

std::vector<uint32_t> FlowPeer::DownloadRetransmits() {
    std::lock_guard lock(mutex_);
    return retransmits_;
}

void FlowPeer::Accept() {
    while (!stop_) {
        int c = accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
        if (c < 0)
            return;
        std::lock_guard lock(mutex_);
        flows_.emplace_back([this, c] { Flow(c); });
    }
}

void FlowPeer::Flow(int c) {
    // Bounded: a client that stops reading (killed) ends the flow within a minute.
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
        // Its retransmissions once everything is acknowledged (or after a second).
        tcp_info info{};
        for (int i = 0; i < 100; ++i) {
            socklen_t len = sizeof info;
            if (getsockopt(c, IPPROTO_TCP, TCP_INFO, &info, &len) != 0 || info.tcpi_unacked == 0)
                break;
            usleep(10000);
        }
        std::lock_guard lock(mutex_);
        if (left == 0)
            retransmits_.push_back(info.tcpi_total_retrans);
    } else {
        std::vector<Mark> marks;
        uint64_t got = 0;
        ssize_t n;
        while ((n = recv(c, buffer.data(), buffer.size(), 0)) > 0) {
            got += static_cast<uint64_t>(n);
            marks.push_back({MonotonicNs(), got});
        }
        send(c, "k", 1, MSG_NOSIGNAL);
        std::lock_guard lock(mutex_);
        uploads_.push_back(std::move(marks));
    }
    close(c);
}

std::vector<std::string> FlowClient(uint16_t port, bool download, uint64_t bytes,
                                    const std::string& go, int mss) {
    return {"/usr/bin/python3",
            "-c",
            "import os, socket, struct, sys, time\n"
            "port, down, n, go, mss = int(sys.argv[1]), sys.argv[2] == 'down', "
            "int(sys.argv[3]), sys.argv[4], int(sys.argv[5])\n"
            "s = socket.socket()\n"
            "if mss: s.setsockopt(socket.IPPROTO_TCP, socket.TCP_MAXSEG, mss)\n"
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
            "info = s.getsockopt(socket.IPPROTO_TCP, socket.TCP_INFO, 104)\n"
            "print('\\n'.join('m %d %d' % m for m in marks))\n"
            "print('retrans', struct.unpack_from('I', info, 100)[0])\n",
            std::to_string(port),
            download ? "down" : "up",
            std::to_string(bytes),
            go,
            std::to_string(mss)};
}

FlowOutput ParseFlow(const std::string& output) {
    FlowOutput f;
    std::istringstream lines(output);
    std::string line;
    while (std::getline(lines, line)) {
        Mark m{};
        unsigned retrans = 0;
        if (std::sscanf(line.c_str(), "m %ld %lu", &m.Ns, &m.Bytes) == 2)
            f.Marks.push_back(m);
        else if (std::sscanf(line.c_str(), "retrans %u", &retrans) == 1)
            f.Retransmits = retrans;
        else if (f.Cookie == 0)
            std::sscanf(line.c_str(), "cookie %lu", &f.Cookie);
    }
    return f;
}

} // namespace vq::test
