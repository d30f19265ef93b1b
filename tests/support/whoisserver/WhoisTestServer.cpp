#include "WhoisTestServer.h"

#include <cerrno>
#include <chrono>
#include <stdexcept>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace vq::test {
namespace {

// Waits up to 50 ms for the descriptor; true when it is ready.
bool Ready(int fd, short events) {
    pollfd p{fd, events, 0};
    // A hang-up or an error also counts as ready; the recv or send that follows then reports it.
    return ::poll(&p, 1, 50) > 0;
}

} // namespace

WhoisTestServer::WhoisTestServer(Mode mode, std::string answer)
    : mode_(mode), answer_(std::move(answer)) {
    listen_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    // The port is left at 0, so the system picks a free one and getsockname tells which. Listening
    // begins before the constructor returns, so clients can connect at once.
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    if (listen_ < 0 ||
        ::bind(listen_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        ::listen(listen_, 16) != 0 ||
        ::getsockname(listen_, reinterpret_cast<sockaddr*>(&address), &length) != 0)
        throw std::runtime_error("whois test server: no port");
    port_ = ntohs(address.sin_port);
    acceptor_ = std::thread([this] { Accept(); });
}

WhoisTestServer::~WhoisTestServer() {
    Stop();
}

std::string WhoisTestServer::Address() const {
    return "127.0.0.1:" + std::to_string(port_);
}

std::vector<std::string> WhoisTestServer::Queries() const {
    std::lock_guard<std::mutex> guard(lock_);
    return queries_;
}

void WhoisTestServer::Stop() {
    // Only the first call does the work, so the destructor can follow an explicit Stop.
    if (stop_.exchange(true))
        return;
    // The accepting thread ends first, so no connection thread can be added after the list is
    // taken.
    acceptor_.join();
    std::vector<std::thread> threads;
    {
        std::lock_guard<std::mutex> guard(lock_);
        // The threads are joined without the lock, because Serve needs it to store its query and
        // would otherwise never finish.
        threads.swap(threads_);
    }
    for (std::thread& t : threads)
        t.join();
    ::close(listen_);
}

void WhoisTestServer::Accept() {
    while (!stop_) {
        if (!Ready(listen_, POLLIN))
            continue;
        const int fd = ::accept4(listen_, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0)
            continue;
        std::lock_guard<std::mutex> guard(lock_);
        threads_.emplace_back([this, fd] { Serve(fd); });
    }
}

void WhoisTestServer::Serve(int fd) {
    std::string line;
    char c = 0;
    // The query line, up to its LF (at most 1000 bytes).
    while (!stop_ && line.size() < 1000) {
        if (!Ready(fd, POLLIN))
            continue;
        if (::recv(fd, &c, 1, 0) != 1 || c == '\n')
            break;
        line += c;
    }
    if (!line.empty() && line.back() == '\r')
        line.pop_back();
    {
        std::lock_guard<std::mutex> guard(lock_);
        queries_.push_back(line);
    }
    switch (mode_) {
    case Mode::Answer: {
        size_t done = 0;
        while (!stop_ && done < answer_.size()) {
            const ssize_t n =
                ::send(fd, answer_.data() + done, answer_.size() - done, MSG_NOSIGNAL);
            if (n < 0)
                break;
            done += static_cast<size_t>(n);
        }
        break;
    }
    case Mode::Silent:
        while (!stop_) {
            if (Ready(fd, POLLIN) && ::recv(fd, &c, 1, 0) <= 0)
                break; // the client went
        }
        break;
    case Mode::Endless: {
        const std::string chunk(4096, 'x');
        while (!stop_) {
            if (!Ready(fd, POLLOUT))
                continue;
            const ssize_t n = ::send(fd, chunk.data(), chunk.size(), MSG_NOSIGNAL);
            if (n <= 0)
                break;
            sent_ += static_cast<uint64_t>(n);
        }
        break;
    }
    case Mode::Drip:
        for (size_t i = 0; i < answer_.size() && !stop_; ++i) {
            if (::send(fd, &answer_[i], 1, MSG_NOSIGNAL) != 1)
                break;
            ++sent_;
            // Waits in slices, so that Stop is seen soon.
            for (int waited = 0; waited < DripEveryMs && !stop_; waited += 10)
                std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        break;
    case Mode::Close:
        break;
    }
    ::close(fd);
}

} // namespace vq::test
