#include "HttpTestServer.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <strings.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace vq::test {
namespace {

constexpr int kSliceMs = 50;           // every wait wakes this often to see Stop
constexpr size_t kMaxHead = 64 * 1024; // a longer head is refused
constexpr int kMaxConnections = 128;   // more at once are closed on arrival
// Both the size of the filler pattern and the cap on one piece in SendReply, so a streamed piece
// never reads past the pattern.
constexpr size_t kChunk = 16 * 1024;

using SteadyClock = std::chrono::steady_clock;

std::string Trim(const std::string& text) {
    const size_t first = text.find_first_not_of(" \t");
    // Text of blanks only ends here; going on would pass npos to substr as a start and throw.
    if (first == std::string::npos)
        return std::string();
    const size_t last = text.find_last_not_of(" \t");
    return text.substr(first, last - first + 1);
}

// Parses "METHOD target VERSION" and the header lines; false when malformed.
bool ParseHead(const std::string& head, HttpRequest& request) {
    size_t lineEnd = head.find("\r\n");
    if (lineEnd == std::string::npos)
        return false;
    const std::string line = head.substr(0, lineEnd);
    // The target is everything between the first and the last space, so inner spaces stay in it.
    // "GET /a HTTP/1.1" has them at 3 and 6, giving a target of 6 - 3 - 1 = 2 characters. With a
    // single space both searches meet and the line is refused.
    const size_t sp1 = line.find(' ');
    const size_t sp2 = line.rfind(' ');
    if (sp1 == std::string::npos || sp2 == sp1)
        return false;
    request.method = line.substr(0, sp1);
    request.target = line.substr(sp1 + 1, sp2 - sp1 - 1);
    request.version = line.substr(sp2 + 1);
    size_t pos = lineEnd + 2;
    // Stops at the empty line that closes the head. A header line without a colon makes the whole
    // head malformed, which Serve answers with 400.
    while (pos < head.size()) {
        lineEnd = head.find("\r\n", pos);
        if (lineEnd == std::string::npos || lineEnd == pos)
            break;
        const std::string field = head.substr(pos, lineEnd - pos);
        const size_t colon = field.find(':');
        if (colon == std::string::npos)
            return false;
        request.headers.emplace_back(field.substr(0, colon), Trim(field.substr(colon + 1)));
        pos = lineEnd + 2;
    }
    return true;
}

} // namespace

// Compares names without regard to case and returns the first match. A missing header and an empty
// one both give an empty string.
std::string HttpRequest::Header(const std::string& name) const {
    for (const auto& [key, value] : headers)
        if (strcasecmp(key.c_str(), name.c_str()) == 0)
            return value;
    return std::string();
}

HttpTestServer::~HttpTestServer() {
    Stop();
}

bool HttpTestServer::Start(Behaviour behaviour) {
    listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (listener_ < 0)
        return false;
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = 0;
    socklen_t size = sizeof address;
    if (::bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        ::getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &size) != 0) {
        ::close(listener_);
        listener_ = -1;
        return false;
    }
    port_ = ntohs(address.sin_port);
    stopping_ = false;
    // Accepted connections take the listener's buffer size.
    if (receiveBuffer_ > 0)
        ::setsockopt(listener_, SOL_SOCKET, SO_RCVBUF, &receiveBuffer_, sizeof receiveBuffer_);
    // Bound but not listening: the port stays ours and every connect is refused.
    if (behaviour == Behaviour::Refuse)
        return true;
    const bool noAnswer = behaviour == Behaviour::NoAnswer;
    if (::listen(listener_, noAnswer ? 0 : 64) != 0) {
        ::close(listener_);
        listener_ = -1;
        return false;
    }
    if (noAnswer) {
        // One connection fills a queue of length 0; the kernel drops every later SYN
        // while nobody accepts, so those connects hang.
        filler_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (filler_ < 0 ||
            ::connect(filler_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
            Stop();
            return false;
        }
        return true;
    }
    acceptThread_ = std::thread([this] { AcceptLoop(); });
    return true;
}

// The order matters: the flag lets the threads end, joining the accept thread first means no
// connection is added while Reap joins the rest, and the listener is closed only when nobody polls
// it any more. A repeated call does no harm, as the joinable and -1 checks skip what is already
// gone.
void HttpTestServer::Stop() {
    stopping_ = true;
    if (acceptThread_.joinable())
        acceptThread_.join();
    Reap(true);
    if (listener_ >= 0)
        ::close(listener_);
    listener_ = -1;
    if (filler_ >= 0)
        ::close(filler_);
    filler_ = -1;
    changed_.notify_all();
}

std::string HttpTestServer::HostPort() const {
    return "127.0.0.1:" + std::to_string(port_);
}

std::string HttpTestServer::Url(const std::string& path) const {
    return "http://" + HostPort() + path;
}

void HttpTestServer::Release() {
    {
        std::lock_guard<std::mutex> guard(lock_);
        released_ = true;
    }
    changed_.notify_all();
}

void HttpTestServer::Hold() {
    std::lock_guard<std::mutex> guard(lock_);
    released_ = false;
}

bool HttpTestServer::WaitForRelease(int fd) {
    std::unique_lock<std::mutex> guard(lock_);
    while (!released_ && !stopping_.load()) {
        changed_.wait_for(guard, std::chrono::milliseconds(kSliceMs));
        // A client that has gone ends the wait too.
        pollfd gone{fd, POLLRDHUP, 0};
        if (::poll(&gone, 1, 0) > 0 && (gone.revents & (POLLRDHUP | POLLHUP | POLLERR)) != 0)
            return false;
    }
    return released_;
}

// The key is a path without a query, since ReplyFor cuts the query off before it looks. A
// connection that already has its reply keeps its own copy.
void HttpTestServer::SetReply(const std::string& path, HttpReply reply) {
    std::lock_guard<std::mutex> guard(lock_);
    replies_[path] = std::move(reply);
}

void HttpTestServer::SetDefaultReply(HttpReply reply) {
    std::lock_guard<std::mutex> guard(lock_);
    defaultReply_ = std::move(reply);
}

std::vector<HttpRequest> HttpTestServer::Requests() const {
    std::lock_guard<std::mutex> guard(lock_);
    return requests_;
}

size_t HttpTestServer::RequestCount() const {
    std::lock_guard<std::mutex> guard(lock_);
    return requests_.size();
}

// A request counts as soon as its head is parsed, so a POST may still be sending its body when
// this returns true.
bool HttpTestServer::WaitForRequests(size_t count, std::chrono::milliseconds timeout) const {
    std::unique_lock<std::mutex> guard(lock_);
    return changed_.wait_for(guard, timeout, [&] { return requests_.size() >= count; });
}

// Also true before any connection has been accepted, so to see the end of a request, wait for the
// request first and then for idle.
bool HttpTestServer::WaitForIdle(std::chrono::milliseconds timeout) const {
    std::unique_lock<std::mutex> guard(lock_);
    return changed_.wait_for(guard, timeout, [&] { return open_.load() == 0; });
}

HttpReply HttpTestServer::ReplyFor(const std::string& target) const {
    // "/a?x=1" looks up "/a"; without a "?" find gives npos and the whole target is kept.
    const std::string path = target.substr(0, target.find('?'));
    std::lock_guard<std::mutex> guard(lock_);
    const auto it = replies_.find(path);
    return it != replies_.end() ? it->second : defaultReply_;
}

// Runs on the accept thread, or in Stop after that thread has been joined, so connections_ is used
// by one thread at a time and takes no lock. With all set it waits for unfinished threads too,
// which relies on stopping_ being set.
void HttpTestServer::Reap(bool all) {
    for (auto it = connections_.begin(); it != connections_.end();) {
        if (all || it->done.load()) {
            if (it->thread.joinable())
                it->thread.join();
            it = connections_.erase(it);
        } else {
            ++it;
        }
    }
}

void HttpTestServer::AcceptLoop() {
    while (!stopping_.load()) {
        pollfd waiting{listener_, POLLIN, 0};
        if (::poll(&waiting, 1, kSliceMs) <= 0)
            continue;
        const int fd = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0)
            continue;
        // Done before the limit is checked, so finished connections do not count against it.
        Reap(false);
        if (connections_.size() >= static_cast<size_t>(kMaxConnections)) {
            ::close(fd);
            continue;
        }
        // Counted before the thread starts, so its decrement can not come first.
        ++accepted_;
        ++open_;
        connections_.emplace_back();
        // The thread keeps this reference, so the container must not move its elements when others
        // are added or erased.
        Connection& connection = connections_.back();
        connection.thread = std::thread([this, fd, &connection] {
            Serve(fd);
            ::close(fd);
            {
                // The decrement is made under the lock so that it can not fall between a waiter's
                // check and its sleep, which would lose the wake-up. The socket is already closed
                // by then, so idle means closed.
                std::lock_guard<std::mutex> guard(lock_);
                --open_;
            }
            changed_.notify_all();
            // Must stay last: once it is set, Reap may join the thread and erase the element it
            // refers to.
            connection.done = true;
        });
    }
}

void HttpTestServer::Serve(int fd) {
    std::string head;
    std::string rest;
    if (!ReadHead(fd, head, rest))
        return;
    HttpRequest request;
    if (!ParseHead(head, request)) {
        const std::string bad = "HTTP/1.1 400 Bad Request\r\nConnection: close\r\n\r\n";
        SendAll(fd, bad.data(), bad.size());
        return;
    }
    request.head = head;
    const HttpReply reply = ReplyFor(request.target);
    const std::string lengthText = request.Header("Content-Length");
    uint64_t length = 0;
    bool hasLength = false;
    try {
        if (!lengthText.empty()) {
            length = std::stoull(lengthText);
            hasLength = true;
        }
    } catch (const std::exception&) {
        hasLength = false;
    }
    const bool isPost = request.method == "POST";
    size_t index = 0;
    {
        std::lock_guard<std::mutex> guard(lock_);
        index = requests_.size();
        request.bodyComplete = !isPost;
        requests_.push_back(request);
    }
    changed_.notify_all();

    if (isPost) {
        if (reply.waitForRelease && !WaitForRelease(fd))
            return;
        ReadBody(fd, index, rest, length, !hasLength, reply);
        if (reply.failure == HttpReply::Failure::CloseEarly)
            return;
    }
    if (reply.failure == HttpReply::Failure::Stall) {
        HoldUntilClosed(fd, index);
        return;
    }
    if (reply.failure == HttpReply::Failure::Drip) {
        DripReply(fd, reply);
        return;
    }
    SendReply(fd, reply);
}

bool HttpTestServer::ReadHead(int fd, std::string& head, std::string& rest) {
    char buffer[4096];
    std::string data;
    while (!stopping_.load()) {
        // Searches all data so far, so an end mark split over two reads is still found. Bytes
        // after it already belong to the body and go to ReadBody through rest.
        const size_t end = data.find("\r\n\r\n");
        if (end != std::string::npos) {
            head = data.substr(0, end + 4);
            rest = data.substr(end + 4);
            return true;
        }
        if (data.size() > kMaxHead)
            return false;
        pollfd waiting{fd, POLLIN, 0};
        if (::poll(&waiting, 1, kSliceMs) <= 0)
            continue;
        const ssize_t got = ::recv(fd, buffer, sizeof buffer, 0);
        if (got <= 0)
            return false;
        data.append(buffer, static_cast<size_t>(got));
    }
    return false;
}

void HttpTestServer::ReadBody(int fd, size_t index, std::string rest, uint64_t length, bool toEnd,
                              const HttpReply& reply) {
    const bool closeEarly = reply.failure == HttpReply::Failure::CloseEarly;
    uint64_t limit = toEnd ? UINT64_MAX : length;
    if (closeEarly)
        limit = std::min(limit, reply.closeAfter);
    std::string body = rest.substr(0, std::min<uint64_t>(rest.size(), limit));
    char buffer[4096];
    bool ended = false;
    const auto begin = SteadyClock::now();
    while (body.size() < limit && !stopping_.load()) {
        uint64_t allowed = limit - body.size();
        if (reply.bytesPerSecond > 0) {
            const auto elapsedMs =
                std::chrono::duration_cast<std::chrono::milliseconds>(SteadyClock::now() - begin)
                    .count();
            const uint64_t due = static_cast<uint64_t>(elapsedMs) * reply.bytesPerSecond / 1000;
            allowed = due > body.size() ? std::min(allowed, due - body.size()) : 0;
            if (allowed == 0) {
                std::this_thread::sleep_for(std::chrono::milliseconds(10));
                continue;
            }
        }
        pollfd waiting{fd, POLLIN, 0};
        if (::poll(&waiting, 1, kSliceMs) <= 0)
            continue;
        const size_t want = static_cast<size_t>(std::min<uint64_t>(sizeof buffer, allowed));
        const ssize_t got = ::recv(fd, buffer, want, 0);
        if (got <= 0) {
            ended = true;
            break;
        }
        body.append(buffer, static_cast<size_t>(got));
    }
    bodyReceived_ += body.size();
    std::lock_guard<std::mutex> guard(lock_);
    requests_[index].body = body;
    requests_[index].bodyComplete = toEnd ? ended : body.size() == length;
}

// Keeps reading without answering, so a client that is still sending does not block on a full
// socket buffer; what arrives is added to the recorded body.
void HttpTestServer::HoldUntilClosed(int fd, size_t index) {
    char buffer[4096];
    while (!stopping_.load()) {
        pollfd waiting{fd, POLLIN, 0};
        if (::poll(&waiting, 1, kSliceMs) <= 0)
            continue;
        const ssize_t got = ::recv(fd, buffer, sizeof buffer, 0);
        if (got <= 0)
            return;
        bodyReceived_ += static_cast<uint64_t>(got);
        std::lock_guard<std::mutex> guard(lock_);
        requests_[index].body.append(buffer, static_cast<size_t>(got));
    }
}

std::string HttpTestServer::ResponseHead(const HttpReply& reply) {
    const uint64_t total = reply.streamBytes > 0 ? reply.streamBytes : reply.body.size();
    std::string head = "HTTP/1.1 " + std::to_string(reply.status) + " " + reply.reason + "\r\n";
    head += "Content-Type: " + reply.contentType + "\r\n";
    head +=
        "Content-Length: " +
        (reply.contentLength >= 0 ? std::to_string(reply.contentLength) : std::to_string(total)) +
        "\r\n";
    for (const auto& [name, value] : reply.headers)
        head += name + ": " + value + "\r\n";
    head += "Connection: close\r\n\r\n";
    return head;
}

void HttpTestServer::SendReply(int fd, const HttpReply& reply) {
    const uint64_t total = reply.streamBytes > 0 ? reply.streamBytes : reply.body.size();
    const std::string head = ResponseHead(reply);
    if (!SendAll(fd, head.data(), head.size()))
        return;
    if (reply.waitForRelease && !WaitForRelease(fd))
        return;

    uint64_t toSend = total;
    if (reply.failure == HttpReply::Failure::CloseEarly)
        toSend = std::min(toSend, reply.closeAfter);
    const std::string pattern(kChunk, 'x');
    const auto begin = SteadyClock::now();
    uint64_t sent = 0;
    while (sent < toSend && !stopping_.load()) {
        uint64_t allowed = toSend - sent;
        if (reply.bytesPerSecond > 0) {
            const auto elapsedMs =
                std::chrono::duration_cast<std::chrono::milliseconds>(SteadyClock::now() - begin)
                    .count();
            const uint64_t due = static_cast<uint64_t>(elapsedMs) * reply.bytesPerSecond / 1000;
            allowed = due > sent ? std::min(allowed, due - sent) : 0;
            if (allowed == 0) {
                std::this_thread::sleep_for(std::chrono::milliseconds(10));
                continue;
            }
        }
        const size_t chunk = static_cast<size_t>(std::min<uint64_t>(allowed, kChunk));
        const char* data = reply.streamBytes > 0 ? pattern.data() : reply.body.data() + sent;
        if (!SendAll(fd, data, chunk))
            return;
        sent += chunk;
        bodySent_ += chunk;
    }
}

void HttpTestServer::DripReply(int fd, const HttpReply& reply) {
    const std::string head = ResponseHead(reply);
    const uint64_t total =
        head.size() + (reply.streamBytes > 0 ? reply.streamBytes : reply.body.size());
    auto due = SteadyClock::now();
    for (uint64_t sent = 0; sent < total && !stopping_.load();) {
        if (SteadyClock::now() < due) {
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
            continue;
        }
        const uint64_t at = sent - head.size();
        const char byte = sent < head.size()      ? head[sent]
                          : reply.streamBytes > 0 ? 'x'
                                                  : reply.body[at];
        if (!SendAll(fd, &byte, 1))
            return;
        if (sent >= head.size())
            ++bodySent_;
        ++sent;
        due += std::chrono::milliseconds(reply.dripEveryMs);
    }
}

bool HttpTestServer::SendAll(int fd, const char* data, size_t size) {
    size_t done = 0;
    while (done < size) {
        if (stopping_.load())
            return false;
        pollfd waiting{fd, POLLOUT, 0};
        if (::poll(&waiting, 1, kSliceMs) <= 0)
            continue;
        // MSG_NOSIGNAL turns a write to a closed connection into an error instead of a SIGPIPE
        // that would end the process. MSG_DONTWAIT makes send take only what fits, so the loop
        // gets back to its stop check.
        const ssize_t sent = ::send(fd, data + done, size - done, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (sent < 0) {
            if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)
                continue;
            return false;
        }
        done += static_cast<size_t>(sent);
    }
    return true;
}

} // namespace vq::test
