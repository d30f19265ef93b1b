#include "Peer.h"

#include <cerrno>
#include <chrono>
#include <cstring>
#include <grp.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

namespace vq::kpath::test {
namespace {

int Remaining(std::chrono::steady_clock::time_point end) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        end - std::chrono::steady_clock::now());
    return left.count() < 0 ? 0 : static_cast<int>(left.count());
}

// In a child: takes the user, connects, hands the connection back over `back`. Only calls
// that are safe after fork in a threaded program.
[[noreturn]] void ConnectAsChild(const sockaddr_un& addr, uid_t uid, int back) {
    if (setgroups(0, nullptr) != 0 || setresgid(uid, uid, uid) != 0 ||
        setresuid(uid, uid, uid) != 0)
        _exit(2);
    const int fd = socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
    if (fd < 0 || connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0)
        _exit(3);
    char byte = 0;
    iovec iov{&byte, 1};
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))] = {};
    msghdr msg{};
    msg.msg_iov = &iov;
    msg.msg_iovlen = 1;
    msg.msg_control = control;
    msg.msg_controllen = sizeof control;
    cmsghdr* c = CMSG_FIRSTHDR(&msg);
    c->cmsg_level = SOL_SOCKET;
    c->cmsg_type = SCM_RIGHTS;
    c->cmsg_len = CMSG_LEN(sizeof(int));
    std::memcpy(CMSG_DATA(c), &fd, sizeof fd);
    _exit(sendmsg(back, &msg, 0) == 1 ? 0 : 4);
}

} // namespace

Peer::Peer(const std::string& endpoint, int uid) {
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strncpy(addr.sun_path, endpoint.c_str(), sizeof addr.sun_path - 1);
    if (uid < 0) {
        fd_ = socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
        if (connect(fd_, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) {
            close(fd_);
            fd_ = -1;
        }
        return;
    }
    int pair[2];
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0)
        return;
    const pid_t child = fork();
    if (child == 0)
        ConnectAsChild(addr, static_cast<uid_t>(uid), pair[1]);
    close(pair[1]);
    char byte = 0;
    iovec iov{&byte, 1};
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))] = {};
    msghdr msg{};
    msg.msg_iov = &iov;
    msg.msg_iovlen = 1;
    msg.msg_control = control;
    msg.msg_controllen = sizeof control;
    if (child > 0 && recvmsg(pair[0], &msg, MSG_CMSG_CLOEXEC) == 1) {
        cmsghdr* c = CMSG_FIRSTHDR(&msg);
        if (c && c->cmsg_type == SCM_RIGHTS)
            std::memcpy(&fd_, CMSG_DATA(c), sizeof fd_);
    }
    close(pair[0]);
    if (child > 0)
        waitpid(child, nullptr, 0);
}

Peer::~Peer() {
    if (fd_ >= 0)
        close(fd_);
}

std::vector<uint8_t> Peer::Packet(uint32_t type, const void* records, size_t bytes,
                                  uint32_t count) {
    const kp::Header h{type, count};
    std::vector<uint8_t> p(sizeof h + bytes);
    std::memcpy(p.data(), &h, sizeof h);
    if (bytes)
        std::memcpy(p.data() + sizeof h, records, bytes);
    return p;
}

bool Peer::SendBytes(const std::vector<uint8_t>& bytes, bool wait) {
    return send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL | (wait ? 0 : MSG_DONTWAIT)) ==
           static_cast<ssize_t>(bytes.size());
}

std::optional<kp::Welcome> Peer::Hello() {
    if (!Send(kp::KP_HELLO, kp::Hello{kp::kVersion, 0}))
        return std::nullopt;
    auto got = Expect(kp::KP_WELCOME);
    if (!got || got->Count != 1)
        return std::nullopt;
    if (got->At<kp::Welcome>(0).Version != kp::kVersion)
        return got->At<kp::Welcome>(0); // refused: no cgroup follows
    auto cgroup = Next();
    if (!cgroup || cgroup->Type != kp::KP_CGROUP || cgroup->Count != 1)
        return std::nullopt;
    const kp::Cgroup c = cgroup->At<kp::Cgroup>(0);
    cgroup_.assign(c.Path, strnlen(c.Path, sizeof c.Path));
    return got->At<kp::Welcome>(0);
}

std::optional<Received> Peer::Next(int ms) {
    pollfd p{fd_, POLLIN, 0};
    if (poll(&p, 1, ms) != 1)
        return std::nullopt;
    std::vector<uint8_t> buf(kp::kMaxPacket + 1);
    const ssize_t n = recv(fd_, buf.data(), buf.size(), MSG_DONTWAIT);
    if (n < static_cast<ssize_t>(sizeof(kp::Header)))
        return std::nullopt;
    kp::Header h;
    std::memcpy(&h, buf.data(), sizeof h);
    Received r;
    r.Type = h.Type;
    r.Count = h.Count;
    r.Records.assign(buf.begin() + sizeof h, buf.begin() + n);
    return r;
}

std::optional<Received> Peer::Expect(uint32_t type, int ms) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    for (;;) {
        auto got = Next(Remaining(end));
        if (!got || got->Type == type)
            return got;
    }
}

bool Peer::ClosedWithin(int ms) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    std::vector<uint8_t> buf(kp::kMaxPacket + 1);
    for (;;) {
        pollfd p{fd_, POLLIN, 0};
        if (poll(&p, 1, Remaining(end)) != 1)
            return false;
        const ssize_t n = recv(fd_, buf.data(), buf.size(), MSG_DONTWAIT);
        if (n == 0 || (n < 0 && errno != EAGAIN && errno != EINTR))
            return true;
    }
}

} // namespace vq::kpath::test
