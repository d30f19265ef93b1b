#include "vqsp32/Provider.h"

#include <cerrno>
#include <climits>
#include <cstring>
#include <netinet/in.h>

#include "provider/ProviderProtocol.h"
#include "vqsp32/Address.h"
#include "vqsp32/Channel.h"
#include "vqsp32/SocketTable.h"

namespace vq::sp {

namespace {

constexpr int kPaceStepMs = 2; // how long to wait before asking again when nothing is allowed
constexpr int kTickMs = 100;   // the pacing grid: at most a tenth of the rate per tick
constexpr int kSkipMs = 100;   // no need to ask again this soon after a no-limit answer
// The token bucket holds 40 ms of the rate: no 100 ms sees much more than its share. It
// fills a little faster than the estimated rate, so that late wake-ups are made up and
// the controller's allowance, not the estimate, sets the long-run rate.
constexpr int64_t kBucketsPerSecond = 25;
constexpr int64_t kFillPercent = 105;

// Keeps errno as the real call left it, whatever the module does meanwhile.
struct ErrnoKeeper {
    int saved = errno;
    ~ErrnoKeeper() { errno = saved; }
};

bool IsTcp(int domain, int type, int protocol) {
    return (domain == AF_INET || domain == AF_INET6) &&
           (type & ~(SOCK_NONBLOCK | SOCK_CLOEXEC)) == SOCK_STREAM &&
           (protocol == 0 || protocol == IPPROTO_TCP);
}

template <typename R> bool Ask(uint32_t message, const R& record, int32_t& reply) {
    if (!Ready())
        return false;
    void* view = BlockView();
    if (!view)
        return false;
    std::memcpy(view, &record, sizeof record);
    return Request(message, BlockNumber(), 0, reply);
}

template <typename R> bool Tell(uint32_t message, const R& record) {
    int32_t ignored;
    return Ask(message, record, ignored);
}

bool TellState(Slot& s, uint8_t state) {
    int32_t ignored;
    return Ready() &&
           Request(proto::UM_SOCKET_STATE, s.id.load(std::memory_order_relaxed), state, ignored);
}

proto::TConnectionRecord ConnectionRecord(const Slot& s, const proto::SockAddrIn& a,
                                          uint8_t state) {
    proto::TConnectionRecord rec{};
    rec.SocketId = s.id.load(std::memory_order_relaxed);
    rec.Address = a;
    rec.State = state;
    return rec;
}

// Tells the controller on this thread's connection about the socket: new to it, or
// known to a controller that has since been replaced.
bool Announce(Slot& s) {
    proto::TSocketOpenedRecord rec{};
    uint8_t state = s.state.load(std::memory_order_relaxed);
    rec.State = state;
    rec.SocketId = s.id.load(std::memory_order_relaxed);
    rec.ProcessId = Process().pid;
    std::strncpy(rec.ExePath, Process().exePath, sizeof rec.ExePath);
    if (!Tell(proto::UM_SOCKET_OPENED, rec))
        return false;
    s.announcedTo.store(ControllerPid(), std::memory_order_relaxed);
    if (state == proto::StateOutgoing || state == proto::StateIncoming) {
        Tell(proto::UM_SOCKET_CONNECTED, ConnectionRecord(s, PeerOf(s), 0));
        if (state == proto::StateIncoming)
            TellState(s, state);
    }
    return true;
}

void Register(Slot& s) {
    s.id.store(0, std::memory_order_relaxed);
    s.kind.store(Kind::None, std::memory_order_release);
    int32_t id = AllocateId(Process().pid);
    if (!id)
        return;
    s.id.store(id, std::memory_order_relaxed);
    s.state.store(proto::StateNew, std::memory_order_relaxed);
    s.owner.store(Process().pid, std::memory_order_relaxed);
    s.announcedTo.store(0, std::memory_order_relaxed);
    SetPeer(s, proto::SockAddrIn{});
    ResetPace(s);
    s.kind.store(Kind::Tcp, std::memory_order_release);
}

// The slot of a managed socket, announced to the controller this thread talks to; null
// when fd is not managed or the controller cannot be reached.
Slot* Managed(int fd) {
    Slot* s = SlotOf(fd);
    if (!s || s->kind.load(std::memory_order_acquire) != Kind::Tcp)
        return nullptr;
    int32_t owner = s->owner.load(std::memory_order_relaxed);
    if (owner != Process().pid) {
        // Inherited over fork: this process reports it under an id of its own.
        if (s->owner.compare_exchange_strong(owner, Process().pid)) {
            int32_t id = AllocateId(Process().pid);
            if (!id) {
                s->kind.store(Kind::None, std::memory_order_release);
                return nullptr;
            }
            s->id.store(id, std::memory_order_relaxed);
            s->announcedTo.store(0, std::memory_order_relaxed);
            ResetPace(*s);
        }
    }
    if (!Ready())
        return nullptr;
    if (s->announcedTo.load(std::memory_order_relaxed) != ControllerPid() && !Announce(*s))
        return nullptr;
    return s;
}

// A socket the program lost without our close wrapper seeing it (fclose, a raw system
// call) before its number came back: the controller forgets it too.
void ForgetStale(int fd) {
    Slot* s = SlotOf(fd);
    if (!s)
        return;
    Kind k = s->kind.load(std::memory_order_acquire);
    if (k == Kind::Tcp)
        OnClosing(fd);
    else if (k == Kind::Connection || k == Kind::Block)
        InternalLost(fd);
}

bool Unlimited(int32_t v) {
    return v == proto::kAllowanceNoLimit || v == proto::kAllowanceExcluded;
}

void AddPace(PaceRing& ring, int64_t tick, uint64_t bytes) {
    auto& b = ring.bucket[tick % PaceRing::kTicks];
    uint64_t v = b.load(std::memory_order_relaxed);
    uint64_t tag = static_cast<uint64_t>(tick) & 0xFFFFFFFFu;
    uint64_t count = (v >> 32) == tag ? (v & 0xFFFFFFFFu) + bytes : bytes;
    if (count > 0xFFFFFFFFu)
        count = 0xFFFFFFFFu;
    b.store(tag << 32 | count, std::memory_order_relaxed);
}

// Bytes of the last PaceRing::kTicks ticks, the current one included.
int64_t PaceWindow(const PaceRing& ring, int64_t tick) {
    int64_t window = 0;
    for (int i = 0; i < PaceRing::kTicks; ++i) {
        uint64_t v = ring.bucket[i].load(std::memory_order_relaxed);
        int64_t age = static_cast<int64_t>((static_cast<uint64_t>(tick) - (v >> 32)) & 0xFFFFFFFFu);
        if (age < PaceRing::kTicks)
            window += static_cast<int64_t>(v & 0xFFFFFFFFu);
    }
    return window;
}

} // namespace

void OnSocketCreated(int fd, int domain, int type, int protocol) {
    ErrnoKeeper keep;
    Slot* s = SlotOf(fd);
    if (!s)
        return;
    ForgetStale(fd);
    if (!IsTcp(domain, type, protocol))
        return;
    Register(*s);
    Managed(fd); // announces it now when the controller is there
}

bool ConnectRefused(int fd, const sockaddr* addr, socklen_t len) {
    ErrnoKeeper keep;
    Slot* s = Managed(fd);
    proto::SockAddrIn a;
    if (!s || !ToRecordAddress(addr, len, a))
        return false;
    proto::SockAddrIn known = PeerOf(*s);
    if (s->state.load(std::memory_order_relaxed) == proto::StateOutgoing &&
        std::memcmp(&known, &a, sizeof a) == 0)
        return false; // asked already: a non-blocking connect being checked again
    int32_t reply = 0;
    if (!Ask(proto::UM_PERMISSION_QUERY, ConnectionRecord(*s, a, proto::StateOutgoing), reply))
        return false;
    if (reply == 1) {
        TellState(*s, proto::StateNew);
        return true;
    }
    return false;
}

void AfterConnect(int fd, const sockaddr* addr, socklen_t len, int result, int err) {
    ErrnoKeeper keep;
    Slot* s = Managed(fd);
    proto::SockAddrIn a;
    if (!s || !ToRecordAddress(addr, len, a))
        return;
    proto::SockAddrIn known = PeerOf(*s);
    bool already = s->state.load(std::memory_order_relaxed) == proto::StateOutgoing &&
                   std::memcmp(&known, &a, sizeof a) == 0;
    if (result == 0 || err == EINPROGRESS || err == EINTR) {
        if (already)
            return;
        s->state.store(proto::StateOutgoing, std::memory_order_relaxed);
        SetPeer(*s, a);
        Tell(proto::UM_SOCKET_CONNECTED, ConnectionRecord(*s, a, 0));
    } else if (err != EALREADY && err != EISCONN && !already) {
        TellState(*s, s->state.load(std::memory_order_relaxed));
    }
}

bool ListenRefused(int fd) {
    ErrnoKeeper keep;
    Slot* s = Managed(fd);
    if (!s || s->state.load(std::memory_order_relaxed) == proto::StateListening)
        return false;
    sockaddr_storage local{};
    socklen_t len = sizeof local;
    proto::SockAddrIn a{};
    a.family = AF_INET;
    if (getsockname(fd, reinterpret_cast<sockaddr*>(&local), &len) == 0)
        ToRecordAddress(reinterpret_cast<sockaddr*>(&local), len, a);
    int32_t reply = 0;
    if (!Ask(proto::UM_PERMISSION_QUERY, ConnectionRecord(*s, a, proto::StateListening), reply))
        return false;
    if (reply == 1) {
        TellState(*s, s->state.load(std::memory_order_relaxed));
        return true;
    }
    SetPeer(*s, a);
    return false;
}

void AfterListen(int fd, int result) {
    ErrnoKeeper keep;
    Slot* s = Managed(fd);
    if (!s || s->state.load(std::memory_order_relaxed) == proto::StateListening)
        return;
    if (result == 0)
        s->state.store(proto::StateListening, std::memory_order_relaxed);
    else
        TellState(*s, s->state.load(std::memory_order_relaxed));
}

bool AcceptAllowed(int listenFd, int fd) {
    ErrnoKeeper keep;
    (void)listenFd;
    sockaddr_storage peer{};
    socklen_t len = sizeof peer;
    if (getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &len) != 0) {
        // Not a connected TCP socket we can tell anything about (or already reset).
        ForgetStale(fd);
        return true;
    }
    OnSocketCreated(fd, peer.ss_family, SOCK_STREAM, 0);
    Slot* s = Managed(fd);
    proto::SockAddrIn a;
    if (!s || !ToRecordAddress(reinterpret_cast<sockaddr*>(&peer), len, a))
        return true;
    int32_t reply = 0;
    if (!Ask(proto::UM_PERMISSION_QUERY, ConnectionRecord(*s, a, proto::StateIncoming), reply))
        return true;
    if (reply == 1)
        return false;
    s->state.store(proto::StateIncoming, std::memory_order_relaxed);
    SetPeer(*s, a);
    // The address makes the controller place the socket in its zone (and exclusion);
    // the state then says it is an incoming connection.
    Tell(proto::UM_SOCKET_CONNECTED, ConnectionRecord(*s, a, 0));
    TellState(*s, proto::StateIncoming);
    return true;
}

void DiscardAccepted(int fd) {
    OnClosing(fd);
}

Gate Admit(int fd, uint8_t direction, size_t& len) {
    Gate g;
    Slot* s = SlotOf(fd);
    if (len == 0 || !s || s->kind.load(std::memory_order_acquire) != Kind::Tcp)
        return g;
    ErrnoKeeper keep;
    s = Managed(fd);
    if (!s)
        return g;
    g.fd = fd;
    g.id = s->id.load(std::memory_order_relaxed);
    g.direction = direction;
    g.managed = true;
    for (;;) {
        int64_t now = NowMs();
        if (now < s->skipUntil.load(std::memory_order_relaxed))
            return g;
        int32_t reply = 0;
        if (!Ready() || !Request(proto::UM_ALLOWANCE_QUERY, g.id, BlockNumber(), reply) ||
            reply != BlockNumber())
            return g; // gone, or no control for this call
        proto::TAllowanceRecord rec;
        std::memcpy(&rec, BlockView(), sizeof rec);
        if (Unlimited(rec.Upload) && Unlimited(rec.Download) && Unlimited(rec.Combined)) {
            s->skipUntil.store(now + kSkipMs, std::memory_order_relaxed);
            return g;
        }
        int32_t own = direction == proto::DirUpload ? rec.Upload : rec.Download;
        int64_t allowed = INT64_MAX;
        bool combined = false;
        if (!Unlimited(own))
            allowed = own;
        if (!Unlimited(rec.Combined) && rec.Combined < allowed) {
            allowed = rec.Combined;
            combined = true;
        }
        if (allowed == INT64_MAX)
            return g; // this direction is free
        if (allowed <= 0) {
            SleepMs(kPaceStepMs);
            continue;
        }
        // Spread the budget: the rate is what is left plus what this socket moved in the
        // last second; a shallow token bucket at that rate keeps each 100 ms near a tenth
        // of it.
        int64_t tick = now / kTickMs;
        int64_t window = PaceWindow(s->pace[direction], tick);
        if (combined)
            window += PaceWindow(s->pace[1 - direction], tick);
        int64_t rate = allowed + window;
        int64_t depth = rate / kBucketsPerSecond > 0 ? rate / kBucketsPerSecond : 1;
        int64_t us = NowUs();
        int64_t at = s->tokensAt[direction].load(std::memory_order_relaxed);
        int64_t tokens = s->tokens[direction].load(std::memory_order_relaxed);
        tokens = at ? tokens + rate * kFillPercent / 100 * (us - at) / 1000000 : depth;
        if (tokens > depth)
            tokens = depth;
        s->tokens[direction].store(tokens, std::memory_order_relaxed);
        s->tokensAt[direction].store(us, std::memory_order_relaxed);
        int64_t ready = allowed < tokens ? allowed : tokens;
        // Not too small a piece: a quarter of the bucket, or what the call asks for.
        int64_t piece = depth / 4 > 0 ? depth / 4 : 1;
        if (static_cast<uint64_t>(piece) > len)
            piece = static_cast<int64_t>(len);
        if (ready >= piece) {
            if (static_cast<uint64_t>(ready) < len)
                len = static_cast<size_t>(ready);
            return g;
        }
        if (tokens < piece) {
            int64_t wait = (piece - tokens) * 1000 / rate + 1;
            if (wait < 1)
                wait = 1;
            SleepMs(static_cast<int>(wait < kTickMs ? wait : kTickMs));
        } else {
            SleepMs(kPaceStepMs);
        }
    }
}

void Report(const Gate& g, ssize_t moved) {
    if (!g.managed || moved <= 0)
        return;
    ErrnoKeeper keep;
    if (Slot* s = SlotOf(g.fd)) {
        AddPace(s->pace[g.direction], NowMs() / kTickMs, static_cast<uint64_t>(moved));
        s->tokens[g.direction].fetch_sub(moved, std::memory_order_relaxed);
    }
    uint64_t left = static_cast<uint64_t>(moved);
    while (left > 0) {
        uint32_t part = left > 0x7FFFFFFFu ? 0x7FFFFFFFu : static_cast<uint32_t>(left);
        left -= part;
        proto::TTrafficRecord rec{};
        rec.SocketId = g.id;
        rec.Direction = g.direction;
        rec.Bytes = part;
        if (!Connected() || !PostReport(&rec, sizeof rec))
            return;
    }
}

void OnClosing(int fd) {
    Slot* s = SlotOf(fd);
    if (!s)
        return;
    Kind k = s->kind.load(std::memory_order_acquire);
    if (k == Kind::Connection || k == Kind::Block) {
        InternalLost(fd);
        return;
    }
    if (k != Kind::Tcp)
        return;
    ErrnoKeeper keep;
    int32_t id = s->id.load(std::memory_order_relaxed);
    int32_t owner = s->owner.load(std::memory_order_relaxed);
    int32_t known = s->announcedTo.load(std::memory_order_relaxed);
    s->kind.store(Kind::None, std::memory_order_release);
    if (owner != Process().pid)
        return; // inherited and never used here: the parent's id is the parent's business
    if (known && Ready() && ControllerPid() == known) {
        proto::TSocketIdRecord rec{id};
        Tell(proto::UM_SOCKET_CLOSED, rec);
    }
    ReleaseId(id);
}

} // namespace vq::sp
