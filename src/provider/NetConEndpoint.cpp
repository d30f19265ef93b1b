#include "provider/NetConEndpoint.h"

#include "wire/ProviderProtocol.h"

#include "model/ProcessProbe.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <poll.h>
#include <stdexcept>
#include <sys/epoll.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>
#include <utility>
#include <vector>

#include <QObject>
#include <QSocketNotifier>
#include <QTimer>

namespace vq {

struct NetConEndpoint::Connection {
    int fd = -1;
    bool busy = false;      // a request of this connection is being served
    bool paused = false;    // not watched until that request's reply went out
    bool deferred = false;  // the handler will send the reply later (DeferReply)
    bool inHandler = false; // the handler runs for this connection's request now
    bool heldReady = false; // a deferred reply was given before the handler returned
    int32_t heldResult = 0;
    NetConPeer peer;
    uint64_t startTime = 0;  // of the peer's process, to notice a reused pid
    uint64_t lastActive = 0; // order of the last request (or of the accept)
};

namespace {

[[noreturn]] void Fail(const std::string& what, const std::string& path) {
    throw std::runtime_error(what + " " + path + ": " + std::strerror(errno));
}

bool FillAddress(sockaddr_un& addr, const std::string& path) {
    std::memset(&addr, 0, sizeof addr);
    addr.sun_family = AF_UNIX;
    if (path.size() >= sizeof addr.sun_path)
        return false;
    std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
    return true;
}

// Whether a read of 0 bytes was the peer hanging up rather than an empty packet.
bool HungUp(int fd) {
    pollfd p{fd, POLLRDHUP, 0};
    return poll(&p, 1, 0) == 1 && (p.revents & (POLLRDHUP | POLLHUP | POLLERR)) != 0;
}

// Whether a controller is listening at the path right now.
bool SomeoneListens(const sockaddr_un& addr) {
    const int fd = socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return false;
    const bool live = connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) == 0;
    close(fd);
    return live;
}

} // namespace

int NetConEndpoint::DefaultMaxConnections() {
    rlimit limit{};
    if (getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY)
        return 1 << 20;
    const rlim_t room = limit.rlim_cur > static_cast<rlim_t>(kReservedDescriptors)
                            ? limit.rlim_cur - kReservedDescriptors
                            : 0;
    if (room < static_cast<rlim_t>(kMinConnections))
        return kMinConnections;
    return room > static_cast<rlim_t>(1 << 20) ? 1 << 20 : static_cast<int>(room);
}

NetConEndpoint::NetConEndpoint(const std::string& path, Handler handler)
    : NetConEndpoint(path, [h = std::move(handler)](const proto::Request& r, const NetConPeer&) {
          return h(r);
      }) {}

NetConEndpoint::NetConEndpoint(const std::string& path, PeerHandler handler)
    : path_(path), handler_(std::move(handler)), peerUid_(getuid()),
      root_(std::make_unique<QObject>()), alive_(std::make_shared<int>(0)) {
    sockaddr_un addr{};
    if (!FillAddress(addr, path_)) {
        errno = ENAMETOOLONG;
        Fail("endpoint path too long:", path_);
    }
    struct stat st {};
    if (lstat(path_.c_str(), &st) == 0) {
        if (!S_ISSOCK(st.st_mode)) {
            errno = EEXIST;
            Fail("not a socket:", path_);
        }
        if (SomeoneListens(addr)) {
            errno = EADDRINUSE;
            Fail("another controller serves", path_);
        }
        unlink(path_.c_str());
    }

    listenFd_ = socket(AF_UNIX, SOCK_SEQPACKET | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (listenFd_ < 0)
        Fail("can not create the endpoint", path_);
    if (bind(listenFd_, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0 ||
        chmod(path_.c_str(), 0600) != 0 || listen(listenFd_, SOMAXCONN) != 0 ||
        lstat(path_.c_str(), &st) != 0) {
        const int err = errno;
        close(listenFd_);
        errno = err;
        Fail("can not listen at", path_);
    }
    device_ = st.st_dev;
    inode_ = st.st_ino;

    // The connections are watched through one epoll set, so that a wake-up costs the same
    // whether ten connections are open or five hundred.
    epollFd_ = epoll_create1(EPOLL_CLOEXEC);
    if (epollFd_ < 0) {
        const int err = errno;
        close(listenFd_);
        errno = err;
        Fail("can not watch connections for", path_);
    }
    listener_ = new QSocketNotifier(listenFd_, QSocketNotifier::Read, root_.get());
    QObject::connect(listener_, &QSocketNotifier::activated, listener_, [this] { Accept(); });
    ready_ = new QSocketNotifier(epollFd_, QSocketNotifier::Read, root_.get());
    QObject::connect(ready_, &QSocketNotifier::activated, ready_, [this] { ServeReady(); });
    auto* sweep = new QTimer(root_.get());
    QObject::connect(sweep, &QTimer::timeout, sweep, [this] { DropEndedPeers(); });
    sweep->start(kSweepIntervalMs);
}

NetConEndpoint::~NetConEndpoint() {
    for (auto& [fd, c] : connections_) {
        close(c->fd);
        c->fd = -1;
    }
    connections_.clear();
    listener_->setEnabled(false);
    ready_->setEnabled(false);
    close(listenFd_);
    close(epollFd_);
    root_.reset();
    // Remove the socket file only when it is still ours: a later run may have replaced it.
    struct stat st {};
    if (lstat(path_.c_str(), &st) == 0 && st.st_dev == device_ && st.st_ino == inode_)
        unlink(path_.c_str());
}

void NetConEndpoint::PauseAccepting() {
    // The pending connection stays queued and would wake us at once again: pause accepting
    // for a moment instead of spinning, and go on serving the connections we have.
    listener_->setEnabled(false);
    QTimer::singleShot(100, listener_, [this] { listener_->setEnabled(true); });
}

void NetConEndpoint::Accept() {
    // A bounded batch per wake-up, so that a storm of connections can not starve the rest.
    for (int i = 0; i < 64; ++i) {
        const int fd = accept4(listenFd_, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
        if (fd < 0) {
            if (errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM)
                PauseAccepting();
            return;
        }
        // A peer must be of our user, and a process that this pid namespace can name:
        // everything it says is checked against that process.
        ucred cred{};
        socklen_t len = sizeof cred;
        if (getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0 || len != sizeof cred ||
            cred.uid != peerUid_ || cred.pid <= 0) {
            ++refusedPeers_;
            close(fd);
            continue;
        }
        if (static_cast<int>(connections_.size()) >= maxConnections_ && !EvictIdlest()) {
            close(fd);
            continue;
        }
        auto c = std::make_shared<Connection>();
        c->fd = fd;
        c->peer.Pid = cred.pid;
        c->peer.Connection = ++connectionsMade_;
        c->startTime = ReadProcessIdentity(cred.pid).StartTime;
        c->lastActive = ++activity_;
        if (!Watch(fd, true)) {
            close(fd);
            continue;
        }
        ++perProcess_[cred.pid];
        connections_[fd] = std::move(c);
    }
}

bool NetConEndpoint::EvictIdlest() {
    // A provider keeps a few connections per process and opens another only while all of
    // its others are in use: the process with the most can spare one best. A connection
    // whose next request is waiting to be read is not idle (its last request may lie far
    // back): closing it would lose that request.
    std::vector<int> skipped;
    for (int tries = 0; tries < 8; ++tries) {
        std::shared_ptr<Connection> idlest;
        int idlestCount = 0;
        for (const auto& [fd, c] : connections_) {
            if (c->busy || std::find(skipped.begin(), skipped.end(), fd) != skipped.end())
                continue;
            const int count = perProcess_[c->peer.Pid];
            if (!idlest || count > idlestCount ||
                (count == idlestCount && c->lastActive < idlest->lastActive)) {
                idlest = c;
                idlestCount = count;
            }
        }
        if (!idlest)
            return false;
        int waiting = 0;
        if (tries < 7 && ioctl(idlest->fd, FIONREAD, &waiting) == 0 && waiting > 0) {
            skipped.push_back(idlest->fd);
            continue;
        }
        ++evicted_;
        Drop(idlest);
        return true;
    }
    return false;
}

void NetConEndpoint::DropEndedPeers() {
    std::map<int32_t, bool> ended; // one look per process
    std::vector<std::shared_ptr<Connection>> gone;
    for (const auto& [fd, c] : connections_) {
        if (c->busy && !c->deferred)
            continue; // being served right now; a held reply may go to nobody
        auto it = ended.find(c->peer.Pid);
        if (it == ended.end()) {
            // A pid now used by a later process counts as ended too; its start time is only
            // compared when it can be read (not when descriptors have run out).
            bool over = !ProcessExists(c->peer.Pid);
            if (!over && c->startTime != 0) {
                const ProcessIdentity now = ReadProcessIdentity(c->peer.Pid);
                over = now.Exists && now.StartTime != c->startTime;
            }
            it = ended.emplace(c->peer.Pid, over).first;
        }
        if (it->second)
            gone.push_back(c);
    }
    for (const auto& c : gone) {
        ++endedPeers_;
        Drop(c);
    }
}

bool NetConEndpoint::Watch(int fd, bool add) {
    epoll_event ev{};
    ev.events = EPOLLIN;
    ev.data.fd = fd;
    return epoll_ctl(epollFd_, add ? EPOLL_CTL_ADD : EPOLL_CTL_MOD, fd, &ev) == 0;
}

void NetConEndpoint::ServeReady() {
    // A bounded batch per wake-up; what is left wakes the loop again at once.
    epoll_event events[64];
    const int n = epoll_wait(epollFd_, events, 64, 0);
    const std::weak_ptr<int> alive = alive_;
    for (int i = 0; i < n; ++i) {
        // A connection served earlier in this batch may have run a nested event loop in
        // which this one was closed, or the endpoint destroyed.
        if (alive.expired())
            return;
        auto it = connections_.find(events[i].data.fd);
        if (it != connections_.end()) {
            const std::shared_ptr<Connection> c = it->second;
            Serve(c);
        }
    }
}

void NetConEndpoint::Serve(const std::shared_ptr<Connection>& c) {
    if (c->fd < 0)
        return;
    if (c->busy) {
        // Woken inside a nested event loop of this connection's own request: the peer sent
        // more before its answer. Stop watching it until the answer went out; in the
        // common case nobody nests and the watch is never switched off and on.
        epoll_event none{};
        epoll_ctl(epollFd_, EPOLL_CTL_MOD, c->fd, &none);
        c->paused = true;
        return;
    }
    // One more byte than a request, so that a longer packet shows as too long.
    unsigned char buf[sizeof(proto::Request) + 1];
    const ssize_t n = recv(c->fd, buf, sizeof buf, MSG_DONTWAIT);
    if (n < 0) {
        if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)
            Drop(c);
        return;
    }
    if (n == 0 && HungUp(c->fd)) {
        Drop(c);
        return;
    }
    c->lastActive = ++activity_;
    if (n != static_cast<ssize_t>(sizeof(proto::Request))) { // an empty packet too
        ++badPackets_;
        Reply(c, 0);
        return;
    }
    proto::Request request;
    std::memcpy(&request, buf, sizeof request);

    c->busy = true;
    const std::weak_ptr<int> alive = alive_;
    std::shared_ptr<Connection> outer = std::exchange(serving_, c);
    int32_t result = 0;
    c->inHandler = true;
    try {
        result = handler_(request, c->peer);
    } catch (...) {
        result = 0; // the handler logs what it can; the peer still gets its one reply
    }
    if (alive.expired())
        return;
    c->inHandler = false;
    serving_ = std::move(outer);
    if (c->deferred) {
        if (!c->heldReady)
            return; // the handler answers later
        // Answered at once after all (say, default permissions): that answer is the one.
        c->deferred = c->heldReady = false;
        result = c->heldResult;
    }
    Finish(c, result);
}

void NetConEndpoint::Finish(const std::shared_ptr<Connection>& c, int32_t result) {
    c->busy = false;
    if (c->fd < 0)
        return;
    if (c->paused) {
        c->paused = false;
        if (!Watch(c->fd, false)) {
            Drop(c);
            return;
        }
    }
    Reply(c, result);
}

std::function<void(int32_t)> NetConEndpoint::DeferReply() {
    if (!serving_ || serving_->deferred)
        return {};
    serving_->deferred = true;
    std::weak_ptr<Connection> weak = serving_;
    std::weak_ptr<int> alive = alive_;
    return [this, weak, alive](int32_t result) {
        if (alive.expired())
            return;
        auto c = weak.lock();
        if (!c || !c->deferred || c->heldReady)
            return;
        if (c->inHandler) {
            // Still inside the request's handler: its return sends this, once.
            c->heldReady = true;
            c->heldResult = result;
            return;
        }
        c->deferred = false;
        Finish(c, result);
    };
}

void NetConEndpoint::Reply(const std::shared_ptr<Connection>& c, int32_t result) {
    // A well-behaved peer reads each reply before its next request, so there is always
    // room; a full buffer means the peer stopped reading, and it is dropped rather than
    // waited for.
    const ssize_t n = send(c->fd, &result, sizeof result, MSG_DONTWAIT | MSG_NOSIGNAL);
    if (n != static_cast<ssize_t>(sizeof result))
        Drop(c);
}

void NetConEndpoint::Drop(const std::shared_ptr<Connection>& c) {
    if (c->fd < 0)
        return;
    epoll_ctl(epollFd_, EPOLL_CTL_DEL, c->fd, nullptr);
    connections_.erase(c->fd);
    if (auto it = perProcess_.find(c->peer.Pid); it != perProcess_.end() && --it->second <= 0)
        perProcess_.erase(it);
    close(c->fd);
    c->fd = -1;
}

} // namespace vq
