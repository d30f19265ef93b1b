#include "services/WhoisClient.h"

#include <cerrno>
#include <chrono>
#include <cstring>

#include <fcntl.h>
#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace vq {
namespace {

using Clock = std::chrono::steady_clock;

// The longest single wait, so that an abort is seen soon.
constexpr int kSliceMs = 100;

// Closes the socket however Query ends, by return or by exception. Copies are forbidden because
// two owners would close the same number twice.
class Descriptor {
public:
    explicit Descriptor(int fd) : fd_(fd) {}
    ~Descriptor() {
        if (fd_ >= 0)
            ::close(fd_);
    }
    Descriptor(const Descriptor&) = delete;
    Descriptor& operator=(const Descriptor&) = delete;
    int Get() const { return fd_; }

private:
    int fd_;
};

std::string SystemText(int code) {
    return std::strerror(code);
}

// "20 s", "0.4 s".
std::string Seconds(int ms) {
    if (ms % 1000 == 0)
        return std::to_string(ms / 1000) + " s";
    return std::to_string(ms / 1000) + "." + std::to_string(ms % 1000 / 100) + " s";
}

// Waits until the descriptor is ready for `events`, the deadline passes or the client is
// aborted. True when ready.
bool WaitFor(int fd, short events, Clock::time_point deadline, const TxoWhoisClient& client) {
    // Polls in slices so that the abort flag is looked at between them. With 250 ms left the waits
    // are about 100, 100 and 50 ms, then the result is false. An interrupted poll goes round again
    // with the time left worked out afresh.
    for (;;) {
        if (client.Aborted())
            throw TxoWhoisError("aborted");
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
        if (left <= 0)
            return false;
        pollfd p{fd, events, 0};
        const int rc = ::poll(&p, 1, static_cast<int>(left < kSliceMs ? left : kSliceMs));
        if (rc < 0 && errno != EINTR)
            throw TxoWhoisError("poll: " + SystemText(errno));
        // Ready can also mean an error or a hang-up on the socket; the caller learns which from
        // its next call on it.
        if (rc > 0)
            return true;
    }
}

std::string CleanQuery(const std::string& query) {
    std::string line;
    // The cast keeps bytes from 0x80 up, which would be negative, and so dropped, where char is
    // signed.
    for (char c : query)
        if (static_cast<unsigned char>(c) >= 0x20 && c != 0x7f)
            line += c;
    return line;
}

// A connected socket to the first address of the host that answers in time.
int Connect(const TWhoisAddress& server, int timeoutMs, const TxoWhoisClient& client) {
    const auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* found = nullptr;
    const std::string port = std::to_string(server.Port);
    const int rc = ::getaddrinfo(server.Host.c_str(), port.c_str(), &hints, &found);
    if (rc != 0 || found == nullptr)
        throw TxoWhoisError("can not resolve " + server.Host + ": " + ::gai_strerror(rc));
    std::string problem = "no address";
    int result = -1;
    for (addrinfo* a = found; a && result < 0; a = a->ai_next) {
        const int fd =
            ::socket(a->ai_family, a->ai_socktype | SOCK_NONBLOCK | SOCK_CLOEXEC, a->ai_protocol);
        if (fd < 0) {
            problem = SystemText(errno);
            continue;
        }
        if (::connect(fd, a->ai_addr, a->ai_addrlen) != 0 && errno != EINPROGRESS) {
            problem = SystemText(errno);
            ::close(fd);
            continue;
        }
        try {
            if (!WaitFor(fd, POLLOUT, deadline, client)) {
                problem = "no connection within " + Seconds(timeoutMs);
                ::close(fd);
                continue;
            }
        } catch (...) {
            ::close(fd);
            ::freeaddrinfo(found);
            throw;
        }
        int error = 0;
        socklen_t length = sizeof error;
        ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &length);
        if (error != 0) {
            problem = SystemText(error);
            ::close(fd);
            continue;
        }
        result = fd;
    }
    ::freeaddrinfo(found);
    if (result < 0)
        throw TxoWhoisError("can not connect to " + server.Host + ": " + problem);
    return result;
}

} // namespace

TWhoisAddress ParseWhoisAddress(const std::string& text) {
    TWhoisAddress address;
    address.Host = text;
    const size_t colon = text.rfind(':');
    // "host:port"; a text with more colons is an IPv6 address without a port.
    if (colon != std::string::npos && text.find(':') == colon) {
        address.Host = text.substr(0, colon);
        const std::string port = text.substr(colon + 1);
        // Checking digits and length first keeps std::stoi from throwing: "70000" gets through
        // here and is refused by the range test below.
        if (port.empty() || port.size() > 5 || port.find_first_not_of("0123456789") != port.npos)
            throw TxoWhoisError("bad whois server port in \"" + text + "\"");
        address.Port = std::stoi(port);
        if (address.Port < 1 || address.Port > 65535)
            throw TxoWhoisError("bad whois server port in \"" + text + "\"");
    }
    if (address.Host.empty())
        throw TxoWhoisError("no whois server host in \"" + text + "\"");
    return address;
}

std::string TxoWhoisClient::Query(const std::string& server, const std::string& query) {
    const TWhoisAddress address = ParseWhoisAddress(server);
    const Descriptor socket(Connect(address, ConnectTimeoutMs, *this));
    const int fd = socket.Get();
    const auto deadline = Clock::now() + std::chrono::milliseconds(ReadTimeoutMs);

    const std::string line = CleanQuery(query) + "\r\n";
    size_t sent = 0;
    while (sent < line.size()) {
        if (!WaitFor(fd, POLLOUT, deadline, *this))
            throw TxoWhoisError("timed out sending to " + server);
        const ssize_t n = ::send(fd, line.data() + sent, line.size() - sent, MSG_NOSIGNAL);
        if (n < 0 && errno != EAGAIN && errno != EINTR)
            throw TxoWhoisError("can not send to " + server + ": " + SystemText(errno));
        if (n > 0)
            sent += static_cast<size_t>(n);
    }

    std::string reply;
    char buffer[4096];
    for (;;) {
        if (!WaitFor(fd, POLLIN, deadline, *this))
            throw TxoWhoisError("no whole answer from " + server + " within " +
                                Seconds(ReadTimeoutMs));
        const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
        if (n == 0)
            return reply;
        if (n < 0) {
            if (errno == EAGAIN || errno == EINTR)
                continue;
            throw TxoWhoisError("can not read from " + server + ": " + SystemText(errno));
        }
        if (reply.size() + static_cast<size_t>(n) > MaxReply)
            throw TxoWhoisError("the answer of " + server + " is too long");
        reply.append(buffer, static_cast<size_t>(n));
    }
}

} // namespace vq
