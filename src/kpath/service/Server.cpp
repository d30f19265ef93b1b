#include "kpath/service/Server.h"

#include "kpath/service/Packets.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <poll.h>
#include <stdexcept>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

namespace vq::kpath {
namespace {

[[noreturn]] void Fail(const std::string& what) {
    throw std::runtime_error(what + ": " + std::strerror(errno));
}

// The endpoint's folder: made 0755 when missing; one that exists must be ours and writable
// by nobody else, or another user could put a socket of theirs in our place.
void PrepareFolder(const std::string& folder) {
    struct stat st {};
    if (lstat(folder.c_str(), &st) != 0) {
        if (errno != ENOENT)
            Fail("can not use the folder " + folder);
        if (mkdir(folder.c_str(), 0755) != 0 && errno != EEXIST)
            Fail("can not make the folder " + folder);
        if (lstat(folder.c_str(), &st) != 0)
            Fail("can not use the folder " + folder);
        if (st.st_uid == geteuid() && chmod(folder.c_str(), 0755) != 0)
            Fail("can not open the folder " + folder + " to every user");
    }
    if (!S_ISDIR(st.st_mode) || st.st_uid != geteuid() || (st.st_mode & 022) != 0) {
        errno = EPERM;
        Fail("the endpoint's folder " + folder +
             " must be a folder of this service's user that nobody else may write");
    }
}

bool FillAddress(sockaddr_un& addr, const std::string& path) {
    std::memset(&addr, 0, sizeof addr);
    addr.sun_family = AF_UNIX;
    if (path.size() >= sizeof addr.sun_path)
        return false;
    std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
    return true;
}

bool SomeoneListens(const sockaddr_un& addr) {
    const int fd = socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return false;
    const bool live = connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) == 0;
    close(fd);
    return live;
}

// Whether a read of 0 bytes was the peer hanging up rather than an empty packet.
bool HungUp(int fd) {
    pollfd p{fd, POLLRDHUP, 0};
    return poll(&p, 1, 0) == 1 && (p.revents & (POLLRDHUP | POLLHUP | POLLERR)) != 0;
}

} // namespace

Server::Server(Kernel& kernel, Host& host, ServerOptions options)
    : kernel_(kernel), options_(std::move(options)), router_(kernel, host, *this, options_.Router),
      buffer_(kp::kMaxPacket + 1) {
    Listen();
}

Server::~Server() {
    for (auto& [id, peer] : peers_)
        close(peer.Fd);
    if (listenFd_ >= 0)
        close(listenFd_);
    // Removed only while it is still ours: a later run may have replaced it.
    struct stat st {};
    if (lstat(options_.Endpoint.c_str(), &st) == 0 && st.st_dev == device_ && st.st_ino == inode_)
        unlink(options_.Endpoint.c_str());
}

void Server::Listen() {
    const std::string& path = options_.Endpoint;
    sockaddr_un addr{};
    if (path.empty() || path[0] != '/' || !FillAddress(addr, path)) {
        errno = EINVAL;
        Fail("the endpoint " + path + " is no absolute path of a usable length");
    }
    PrepareFolder(path.substr(0, std::max<size_t>(path.rfind('/'), 1)));
    struct stat st {};
    if (lstat(path.c_str(), &st) == 0) {
        if (!S_ISSOCK(st.st_mode)) {
            errno = EEXIST;
            Fail("not a socket: " + path);
        }
        if (SomeoneListens(addr)) {
            errno = EADDRINUSE;
            Fail("another service serves " + path);
        }
        unlink(path.c_str()); // left by a run that ended
    }
    listenFd_ = socket(AF_UNIX, SOCK_SEQPACKET | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (listenFd_ < 0)
        Fail("can not make the endpoint " + path);
    // Every user may connect: what a peer gets is decided by its user (SO_PEERCRED).
    if (bind(listenFd_, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0 ||
        chmod(path.c_str(), 0666) != 0 || listen(listenFd_, 64) != 0 ||
        lstat(path.c_str(), &st) != 0)
        Fail("can not listen at " + path);
    device_ = st.st_dev;
    inode_ = st.st_ino;
}

void Server::Accept() {
    for (int i = 0; i < 16; ++i) {
        const int fd = accept4(listenFd_, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
        if (fd < 0)
            return;
        ucred cred{};
        socklen_t len = sizeof cred;
        if (getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0 || len != sizeof cred) {
            close(fd);
            continue;
        }
        const size_t ofUser = static_cast<size_t>(std::count_if(
            peers_.begin(), peers_.end(), [&](const auto& p) { return p.second.Uid == cred.uid; }));
        if (peers_.size() >= options_.MaxPeers || ofUser >= options_.MaxPeersPerUser) {
            ++stats_.RefusedPeers;
            close(fd);
            continue;
        }
        const PeerId id = nextPeer_++;
        Peer& peer = peers_[id];
        peer.Fd = fd;
        peer.Uid = cred.uid;
        peer.HelloBy = router_.Now() + options_.HelloMs;
        peer.Budget = options_.RecordsPerSecond;
        peer.RefillAt = router_.Now() + 1000;
        router_.Connected(id, cred.uid);
    }
}

void Server::Strike(Peer& peer) {
    ++stats_.BadPackets;
    if (++peer.Bad >= options_.MaxBadPackets && !peer.Closing) {
        ++stats_.ClosedBad;
        peer.Closing = true;
    }
}

void Server::ReadPeer(PeerId id, Peer& peer) {
    // A bounded batch per turn, so one busy peer can not starve the others.
    for (int i = 0; i < 16 && !peer.Closing && peer.Budget > 0; ++i) {
        const ssize_t n = recv(peer.Fd, buffer_.data(), buffer_.size(), MSG_DONTWAIT | MSG_TRUNC);
        if (n < 0) {
            if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)
                peer.Closing = true;
            return;
        }
        if (n == 0 && HungUp(peer.Fd)) {
            peer.Closing = true;
            return;
        }
        kp::Header header{};
        // MSG_TRUNC gives the packet's whole length, so a longer one shows as too long.
        if (!CheckFraming(buffer_.data(), static_cast<size_t>(n), header)) {
            --peer.Budget;
            Strike(peer);
            continue;
        }
        peer.Budget -= 1 + static_cast<int64_t>(header.Count);
        switch (router_.Received(id, header, buffer_.data() + sizeof header)) {
        case Handled::Ok:
            peer.HelloBy = 0;
            break;
        case Handled::Malformed:
            Strike(peer);
            break;
        case Handled::Close:
            ++stats_.ClosedBad;
            peer.Closing = true;
            break;
        }
    }
    if (peer.Budget <= 0)
        ++stats_.Throttled;
}

void Server::Send(PeerId id, uint32_t type, const void* records, size_t count) {
    auto it = peers_.find(id);
    if (it == peers_.end() || it->second.Closing)
        return;
    Peer& peer = it->second;
    std::vector<uint8_t> packet = MakePacket(type, records, count);
    if (peer.Queue.empty()) {
        const ssize_t n = send(peer.Fd, packet.data(), packet.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
        if (n == static_cast<ssize_t>(packet.size()))
            return;
        if (n >= 0 || (errno != EAGAIN && errno != EWOULDBLOCK)) {
            peer.Closing = true;
            return;
        }
    }
    if (peer.Queued + packet.size() > options_.MaxQueuedBytes) {
        ++stats_.ClosedSlow;
        peer.Closing = true;
        return;
    }
    peer.Queued += packet.size();
    peer.Queue.push_back(std::move(packet));
}

void Server::Flush(Peer& peer) {
    while (!peer.Queue.empty() && !peer.Closing) {
        const std::vector<uint8_t>& packet = peer.Queue.front();
        const ssize_t n = send(peer.Fd, packet.data(), packet.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK))
            return;
        if (n != static_cast<ssize_t>(packet.size())) {
            peer.Closing = true;
            return;
        }
        peer.Queued -= packet.size();
        peer.Queue.pop_front();
    }
}

void Server::Close(PeerId id) {
    if (auto it = peers_.find(id); it != peers_.end())
        it->second.Closing = true;
}

void Server::ReapClosed() {
    // A peer that the Router hears gone may make it send to others, or close them: repeat
    // until none is left to close.
    for (;;) {
        auto it = std::find_if(peers_.begin(), peers_.end(),
                               [](const auto& p) { return p.second.Closing; });
        if (it == peers_.end())
            return;
        const PeerId id = it->first;
        close(it->second.Fd);
        peers_.erase(it);
        router_.Disconnected(id);
    }
}

void Server::Run(int stopFd) {
    uint64_t nextCount = router_.Now() + static_cast<uint64_t>(options_.CountIntervalMs);
    uint64_t nextTake = router_.Now() + static_cast<uint64_t>(options_.TakeIntervalMs);
    std::vector<pollfd> fds;
    std::vector<PeerId> order;
    for (;;) {
        const uint64_t now = router_.Now();
        uint64_t wake = std::min({nextCount, nextTake, router_.NextDeadline()});
        fds.clear();
        order.clear();
        fds.push_back({stopFd, POLLIN, 0});
        fds.push_back({listenFd_, POLLIN, 0});
        fds.push_back({kernel_.EventFd(), POLLIN, 0});
        for (auto& [id, peer] : peers_) {
            if (peer.HelloBy)
                wake = std::min(wake, peer.HelloBy);
            short events = peer.Queue.empty() ? 0 : POLLOUT;
            if (peer.Budget > 0)
                events |= POLLIN;
            else
                wake = std::min(wake, peer.RefillAt);
            fds.push_back({peer.Fd, events, 0});
            order.push_back(id);
        }
        const int timeout =
            wake <= now ? 0 : static_cast<int>(std::min<uint64_t>(wake - now, 1000));
        if (poll(fds.data(), fds.size(), timeout) < 0 && errno != EINTR)
            Fail("poll");
        if (fds[0].revents) {
            router_.ReleaseAll();
            return;
        }
        if ((fds[2].revents & POLLIN) || router_.Now() >= nextTake) {
            router_.TakeEvents();
            nextTake = router_.Now() + static_cast<uint64_t>(options_.TakeIntervalMs);
        }
        if (fds[1].revents & POLLIN)
            Accept();
        for (size_t i = 0; i < order.size(); ++i) {
            auto it = peers_.find(order[i]);
            if (it == peers_.end())
                continue;
            Peer& peer = it->second;
            const short got = fds[3 + i].revents;
            if (got & POLLOUT)
                Flush(peer);
            if (got & POLLIN)
                ReadPeer(order[i], peer);
            else if (got & (POLLHUP | POLLERR | POLLNVAL))
                peer.Closing = true;
        }
        const uint64_t later = router_.Now();
        if (later >= nextCount) {
            const bool moved = router_.PollCounts();
            nextCount = later + static_cast<uint64_t>(moved ? options_.CountIntervalMs
                                                            : options_.IdleCountIntervalMs);
        }
        router_.Expire();
        for (auto& [id, peer] : peers_) {
            if (peer.HelloBy && later >= peer.HelloBy && !peer.Closing) {
                ++stats_.ClosedBad;
                peer.Closing = true;
            }
            if (later >= peer.RefillAt) {
                peer.Budget = options_.RecordsPerSecond;
                peer.RefillAt = later + 1000;
            }
        }
        ReapClosed();
    }
}

} // namespace vq::kpath
