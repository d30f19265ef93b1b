#include "vqsp32/Provider.h"

#include <cerrno>
#include <climits>
#include <cstring>
#include <netinet/in.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include "wire/ProviderProtocol.h"
#include "vqsp32/Address.h"
#include "vqsp32/Connection.h"
#include "vqsp32/FdTable.h"
#include "vqsp32/Grant.h"
#include "vqsp32/Pace.h"
#include "vqsp32/Process.h"

namespace vq::sp {

namespace {

// Keeps errno as the real call left it, whatever the module does meanwhile.
struct ErrnoKeeper {
    int saved = errno;
    ~ErrnoKeeper() { errno = saved; }
};

static_assert(sizeof(ProcessInfo::exePath) == proto::kExePathSize);

bool IsTcp(int domain, int type, int protocol) {
    return (domain == AF_INET || domain == AF_INET6) &&
           (type & ~(SOCK_NONBLOCK | SOCK_CLOEXEC)) == SOCK_STREAM &&
           (protocol == 0 || protocol == IPPROTO_TCP);
}

template <typename R> bool Tell(uint32_t message, const R& record) {
    int32_t ignored;
    return Ask(message, &record, sizeof record, ignored);
}

bool TellState(SocketRecord& r, uint8_t state) {
    int32_t ignored;
    return Ready() &&
           Request(proto::UM_SOCKET_STATE, r.id.load(std::memory_order_relaxed), state, ignored);
}

proto::TConnectionRecord ConnectionRecord(const SocketRecord& r, const proto::SockAddrIn& a,
                                          uint8_t state) {
    proto::TConnectionRecord rec{};
    rec.SocketId = r.id.load(std::memory_order_relaxed);
    rec.Address = a;
    rec.State = state;
    return rec;
}

// 1038; true when the controller refuses. No answer lets the connection go ahead.
bool Refused(const SocketRecord& r, const proto::SockAddrIn& a, uint8_t state) {
    int32_t reply = 0;
    proto::TConnectionRecord rec = ConnectionRecord(r, a, state);
    return Ask(proto::UM_PERMISSION_QUERY, &rec, sizeof rec, reply, true) && reply == 1;
}

// The limits and priority vqrun gave this run, for the process's instance (a controller that
// does not know them ignores them).
void TellRunLimits() {
    if (!Process().runLimits)
        return;
    proto::TRunLimits limits{Process().pid, Process().runDownload, Process().runUpload,
                             Process().runPriority};
    Tell(proto::UM_RUN_LIMITS, limits);
}

// Tells the controller on the borrowed line about the socket: new to it, or
// known to a controller that has since been replaced.
bool Announce(SocketRecord& r) {
    proto::TSocketOpenedRecord rec{};
    uint8_t state = r.state.load(std::memory_order_relaxed);
    rec.State = state;
    rec.SocketId = r.id.load(std::memory_order_relaxed);
    rec.ProcessId = Process().pid;
    std::memcpy(rec.ExePath, Process().exePath, sizeof rec.ExePath); // both 1024, terminated
    int32_t ignored;
    // Registration may wait for the user's answer about a new application.
    if (!Ask(proto::UM_SOCKET_OPENED, &rec, sizeof rec, ignored, true))
        return false;
    r.announcedTo.store(ControllerPid(), std::memory_order_relaxed);
    TellRunLimits(); // the instance exists now: it takes them
    if (state == proto::StateOutgoing || state == proto::StateIncoming) {
        Tell(proto::UM_SOCKET_CONNECTED, ConnectionRecord(r, PeerOf(r), 0));
        if (state == proto::StateIncoming)
            TellState(r, state);
    }
    return true;
}

struct Snapshot {
    int32_t id, owner, announcedTo;
    uint64_t moved[2]; // not yet told, when this was the last copy
};

Snapshot Take(SocketRecord& r) {
    Snapshot s{r.id.load(std::memory_order_relaxed),
               r.owner.load(std::memory_order_relaxed),
               r.announcedTo.load(std::memory_order_relaxed),
               {0, 0}};
    if (r.copies.load(std::memory_order_relaxed) == 1)
        for (uint8_t d = 0; d < 2; ++d)
            s.moved[d] = TakeMoved(r, d);
    return s;
}

// The last copy of a socket went: the controller that knows it forgets it.
void ReportClosed(const Snapshot& s) {
    if (s.owner != Process().pid || !s.announcedTo)
        return; // inherited and never used here: the parent's id is the parent's business
    LineScope line;
    if (Ready() && ControllerPid() == s.announcedTo) {
        for (uint8_t d = 0; d < 2; ++d)
            PostMoved(s.id, d, s.moved[d]);
        proto::TSocketIdRecord rec{s.id};
        Tell(proto::UM_SOCKET_CLOSED, rec);
    }
}

// Whether fd still names the socket of r.
bool StillNames(int fd, const SocketRecord& r) {
    Identity now;
    return IdentityOf(fd, now) && now == IdentityOfRecord(r);
}

// Forgets fd; reports its socket closed when it was the last copy. What was held back on
// fd counts only when fd still names the socket (a close) and not when it names something
// else already (reused behind the module's back).
void Forget(int fd) {
    SocketRecord* r = RecordOf(fd);
    if (r && r->heldFd.load(std::memory_order_relaxed) == fd) {
        Confirmed(*r, fd, StillNames(fd, *r));
        r->heldFd.store(-1, std::memory_order_relaxed);
    }
    Snapshot s = r ? Take(*r) : Snapshot{};
    if (SocketRecord* last = Unbind(fd)) {
        ReportClosed(s);
        Released(*last);
    }
}

// Names the socket to a controller that takes cookies by the kernel's cookie, so that the
// kernel path leaves it to the module. The cookie counts only when fd still names the
// socket after the read: a number closed and reused meanwhile gave another socket's.
void TellCookie(int fd, const SocketRecord& r) {
    if (!Granting() || GrantVersion() < proto::kGrantVersionCookie)
        return;
    uint64_t cookie = 0;
    socklen_t len = sizeof cookie;
    if (getsockopt(fd, SOL_SOCKET, SO_COOKIE, &cookie, &len) != 0 || len != sizeof cookie ||
        cookie == 0 || !StillNames(fd, r))
        return;
    // Its reply says nothing: read with the next one, as a traffic report's is.
    const proto::TSocketCookie rec{r.id.load(std::memory_order_relaxed), 0, cookie};
    PostReport(&rec, sizeof rec, proto::UM_SOCKET_COOKIE);
}

uint16_t IndexOf(int fd) {
    FdEntry* e = EntryOf(fd, false);
    return e ? e->record.load(std::memory_order_relaxed) : 0;
}

// The record of a managed socket: fd still names it, its id is this process's, and the
// controller this thread talks to knows it. Null when fd is not managed or the controller
// cannot be reached.
SocketRecord* Managed(int fd) {
    SocketRecord* r = RecordOf(fd);
    // Aside: the rest of the wrapped call that stepped aside (a connect asks again after the
    // real call) is the kernel path's as well.
    if (!r || Aside() || ActingForAnother())
        return nullptr;
    if (!StillNames(fd, *r)) {
        Forget(fd); // closed behind our back and the number reused: not this socket any more
        return nullptr;
    }
    int32_t owner = r->owner.load(std::memory_order_relaxed);
    int32_t pid = Process().pid;
    if (owner != pid && r->owner.compare_exchange_strong(owner, pid)) {
        // Inherited over fork: this process reports it under an id of its own.
        r->id.store(IdFor(pid, IndexOf(fd)), std::memory_order_relaxed);
        r->announcedTo.store(0, std::memory_order_relaxed);
        ResetPace(*r);
    }
    Confirmed(*r, fd, true);
    bool aside = false;
    {
        LineScope line;
        if (!Ready())
            return nullptr;
        if (r->announcedTo.load(std::memory_order_relaxed) == ControllerPid())
            return r;
        // Before anything is registered: where the kernel path manages the whole process,
        // this module steps aside and tells only the run's own limits.
        aside = Granting() && KernelManaged();
        if (aside) {
            StepAside();
            TellRunLimits();
        }
    }
    if (aside) {
        PoolEnd(); // no line stays open to a controller that has nothing more to hear
        return nullptr;
    }
    // The registration may wait for the user: so may the wait for a line to send it on.
    LineScope line(true);
    if (!Ready())
        return nullptr;
    if (r->announcedTo.load(std::memory_order_relaxed) != ControllerPid()) {
        if (!Announce(*r))
            return nullptr;
        TellCookie(fd, *r);
    }
    return r;
}

SocketRecord* Register(int fd, const Identity& identity) {
    uint16_t index1 = 0;
    SocketRecord* r = NewRecord(Process().pid, identity, index1);
    if (r)
        Bind(fd, index1, false);
    else
        MarkOther(fd); // every record in use: this one runs unmanaged
    return r;
}

int Option(int fd, int name) {
    int v = -1;
    socklen_t len = sizeof v;
    return getsockopt(fd, SOL_SOCKET, name, &v, &len) == 0 ? v : -1;
}

bool InEphemeralRange(uint16_t port) {
    return port >= 32768 && port <= 60999;
}

// A descriptor the module has not seen opened: inherited across exec, received from another
// process, or created behind its back. A TCP socket is taken on like the program's own and
// asked about; anything else is remembered as not ours.
void Recognise(int fd) {
    if (ActingForAnother())
        return;
    struct stat st;
    if (fstat(fd, &st) != 0)
        return; // not open: nothing to remember
    if (!S_ISSOCK(st.st_mode)) {
        MarkOther(fd);
        return;
    }
    Identity identity{static_cast<uint64_t>(st.st_dev), static_cast<uint64_t>(st.st_ino)};
    uint16_t index1 = 0;
    if (FindRecord(identity, index1)) {
        Bind(fd, index1, true); // another copy of a socket we know
        return;
    }
    if (!IsTcp(Option(fd, SO_DOMAIN), Option(fd, SO_TYPE), Option(fd, SO_PROTOCOL))) {
        MarkOther(fd);
        return;
    }
    SocketRecord* r = Register(fd, identity);
    if (!r || !Managed(fd))
        return;
    sockaddr_storage peer{}, local{};
    socklen_t peerLen = sizeof peer, localLen = sizeof local;
    proto::SockAddrIn a{}, l{};
    a.family = l.family = AF_INET;
    bool hasLocal = getsockname(fd, reinterpret_cast<sockaddr*>(&local), &localLen) == 0 &&
                    ToRecordAddress(reinterpret_cast<sockaddr*>(&local), localLen, l);
    uint8_t state;
    if (Option(fd, SO_ACCEPTCONN) == 1) {
        state = proto::StateListening;
        a = l;
    } else if (getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &peerLen) == 0 &&
               ToRecordAddress(reinterpret_cast<sockaddr*>(&peer), peerLen, a)) {
        // Which side connected is not written on a socket; the usual port ranges tell.
        bool incoming =
            hasLocal && !InEphemeralRange(ntohs(l.port)) && InEphemeralRange(ntohs(a.port));
        state = incoming ? proto::StateIncoming : proto::StateOutgoing;
    } else {
        return; // not connected yet: connect or listen will ask
    }
    if (Refused(*r, a, state)) {
        r->refused.store(true, std::memory_order_relaxed);
        return;
    }
    SetPeer(*r, a);
    r->state.store(state, std::memory_order_relaxed);
    if (state != proto::StateListening)
        Tell(proto::UM_SOCKET_CONNECTED, ConnectionRecord(*r, a, 0));
    if (state != proto::StateOutgoing)
        TellState(*r, state);
}

// The record of fd when it is (or, looked at now, turns out to be) a TCP socket.
SocketRecord* Known(int fd) {
    Kind k = KindOf(fd);
    if (k == Kind::Unknown) {
        Recognise(fd);
        k = KindOf(fd);
    }
    return k == Kind::Tcp ? Managed(fd) : nullptr;
}

// The controller refused the connection of fd for good: shut it down, so that the peer and
// every thread waiting on it see the end. The descriptor number may have been closed and
// reused while the grant was asked for, so a private copy of it is confirmed to be this
// socket first; the copy can not change under us.
void ShutDownRefused(int fd, const SocketRecord& r) {
    long copy = syscall(SYS_fcntl, fd, F_DUPFD_CLOEXEC, 0);
    if (copy < 0)
        return;
    Identity now;
    if (IdentityOf(static_cast<int>(copy), now) && now == IdentityOfRecord(r))
        syscall(SYS_shutdown, copy, SHUT_RDWR);
    syscall(SYS_close, copy);
}

// A vfork child (sharing the parent's memory, with descriptors of its own) changes fd: its
// calls on that number must not pass as the parent's unlooked-at calls. What the parent held
// back on fd counts now, when the child's copy, not changed yet, still names the socket (one
// fstat); the parent's next call on the number looks at the descriptor again.
void Unheld(int fd) {
    SocketRecord* r = RecordOf(fd);
    if (!r || r->heldFd.load(std::memory_order_relaxed) != fd)
        return;
    ErrnoKeeper keep;
    Confirmed(*r, fd, StillNames(fd, *r));
    r->heldFd.store(-1, std::memory_order_relaxed);
}

bool Unlimited(int32_t v) {
    return v == proto::kAllowanceNoLimit || v == proto::kAllowanceExcluded;
}

} // namespace

void OnSocketCreated(int fd, int domain, int type, int protocol) {
    if (ActingForAnother())
        return;
    ErrnoKeeper keep;
    Forget(fd); // a socket lost without our close wrapper seeing it
    if (!IsTcp(domain, type, protocol)) {
        MarkOther(fd);
        return;
    }
    Identity identity;
    if (!IdentityOf(fd, identity) || !Register(fd, identity))
        return;
    Managed(fd); // announces it now when the controller is there
}

bool ConnectRefused(int fd, const sockaddr* addr, socklen_t len) {
    ErrnoKeeper keep;
    SocketRecord* r = Known(fd);
    proto::SockAddrIn a;
    if (!r || !ToRecordAddress(addr, len, a))
        return false;
    proto::SockAddrIn known = PeerOf(*r);
    if (r->state.load(std::memory_order_relaxed) == proto::StateOutgoing &&
        std::memcmp(&known, &a, sizeof a) == 0)
        return false; // asked already: a non-blocking connect being checked again
    if (!Refused(*r, a, proto::StateOutgoing))
        return false;
    TellState(*r, proto::StateNew);
    return true;
}

void AfterConnect(int fd, const sockaddr* addr, socklen_t len, int result, int err) {
    ErrnoKeeper keep;
    SocketRecord* r = Managed(fd);
    proto::SockAddrIn a;
    if (!r || !ToRecordAddress(addr, len, a))
        return;
    proto::SockAddrIn known = PeerOf(*r);
    bool already = r->state.load(std::memory_order_relaxed) == proto::StateOutgoing &&
                   std::memcmp(&known, &a, sizeof a) == 0;
    if (result == 0 || err == EINPROGRESS || err == EINTR) {
        if (already)
            return;
        r->state.store(proto::StateOutgoing, std::memory_order_relaxed);
        SetPeer(*r, a);
        Tell(proto::UM_SOCKET_CONNECTED, ConnectionRecord(*r, a, 0));
    } else if (err != EALREADY && err != EISCONN && !already) {
        TellState(*r, r->state.load(std::memory_order_relaxed));
    }
}

bool ListenRefused(int fd) {
    ErrnoKeeper keep;
    SocketRecord* r = Known(fd);
    if (!r || r->state.load(std::memory_order_relaxed) == proto::StateListening)
        return false;
    sockaddr_storage local{};
    socklen_t len = sizeof local;
    proto::SockAddrIn a{};
    a.family = AF_INET;
    if (getsockname(fd, reinterpret_cast<sockaddr*>(&local), &len) == 0)
        ToRecordAddress(reinterpret_cast<sockaddr*>(&local), len, a);
    if (Refused(*r, a, proto::StateListening)) {
        TellState(*r, r->state.load(std::memory_order_relaxed));
        return true;
    }
    SetPeer(*r, a);
    return false;
}

void AfterListen(int fd, int result) {
    ErrnoKeeper keep;
    SocketRecord* r = Managed(fd);
    if (!r || r->state.load(std::memory_order_relaxed) == proto::StateListening)
        return;
    if (result == 0)
        r->state.store(proto::StateListening, std::memory_order_relaxed);
    else
        TellState(*r, r->state.load(std::memory_order_relaxed));
}

bool ListenerManaged(int fd) {
    Kind k = KindOf(fd);
    if (k == Kind::Unknown) {
        ErrnoKeeper keep;
        Recognise(fd);
        k = KindOf(fd);
    }
    return k == Kind::Tcp;
}

bool AcceptAllowed(int fd) {
    if (ActingForAnother())
        return true;
    ErrnoKeeper keep;
    Forget(fd);
    sockaddr_storage peer{};
    socklen_t len = sizeof peer;
    Identity identity;
    if (getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &len) != 0 ||
        !IdentityOf(fd, identity)) {
        MarkOther(fd); // not a connected TCP socket we can tell anything about
        return true;
    }
    if (!Register(fd, identity))
        return true;
    SocketRecord* r = Managed(fd);
    proto::SockAddrIn a;
    if (!r || !ToRecordAddress(reinterpret_cast<sockaddr*>(&peer), len, a))
        return true;
    if (Refused(*r, a, proto::StateIncoming)) {
        Forget(fd);
        return false;
    }
    r->state.store(proto::StateIncoming, std::memory_order_relaxed);
    SetPeer(*r, a);
    // The address makes the controller place the socket in its zone (and exclusion);
    // the state then says it is an incoming connection.
    Tell(proto::UM_SOCKET_CONNECTED, ConnectionRecord(*r, a, 0));
    TellState(*r, proto::StateIncoming);
    return true;
}

Gate Admit(int fd, uint8_t direction, size_t& len, bool dontWait) {
    Gate g;
    Kind k = KindOf(fd);
    if (len == 0 || k == Kind::Other)
        return g;
    ErrnoKeeper keep;
    if (k == Kind::Tcp) {
        // The common case: a socket of this process with a grant that lets the call go.
        // The controller is not needed. A call that the grant limits first checks the
        // descriptor's identity; one that it leaves free is not touched at all, and what
        // it moves waits for the descriptor's next check before it counts.
        SocketRecord* r = RecordOf(fd);
        if (r && r->owner.load(std::memory_order_relaxed) == Process().pid &&
            !r->refused.load(std::memory_order_relaxed)) {
            bool held = GrantFreeOn(*r, fd, direction);
            if (held || (GrantReady(*r, direction, len) && StillNames(fd, *r))) {
                if (!held)
                    Confirmed(*r, fd, true);
                g.fd = fd;
                g.id = r->id.load(std::memory_order_relaxed);
                g.direction = direction;
                g.managed = g.granted = true;
                g.held = held;
                g.record = r;
                return g;
            }
        }
    }
    SocketRecord* r = Known(fd);
    if (!r) {
        // No controller: the limits vqrun gave hold by themselves.
        if (Process().runLimits && KindOf(fd) == Kind::Tcp && !ActingForAnother() && !Aside()) {
            g.local = LocalAdmit({fd, dontWait}, direction, len, g.interrupted, g.again);
            g.direction = direction;
        }
        return g;
    }
    if (r->refused.load(std::memory_order_relaxed)) {
        g.refused = true;
        return g;
    }
    g.fd = fd;
    g.id = r->id.load(std::memory_order_relaxed);
    g.direction = direction;
    g.managed = true;
    g.record = r;
    if (Granting()) {
        bool interrupted = false, again = false;
        g.granted = GrantAdmit(*r, {fd, dontWait}, direction, len, interrupted, again);
        g.managed = g.granted;
        if (r->refused.load(std::memory_order_relaxed)) {
            ShutDownRefused(fd, *r);
            g = Gate{};
            g.refused = true;
        } else if (interrupted || again) {
            g = Gate{};
            g.interrupted = interrupted;
            g.again = again;
        }
        return g;
    }
    for (;;) {
        int64_t now = NowMs();
        if (now < r->skipUntil.load(std::memory_order_relaxed))
            return g;
        int32_t reply = 0;
        proto::TAllowanceRecord rec;
        {
            LineScope line; // the answer comes in the block the question named
            if (!Ready() || !Request(proto::UM_ALLOWANCE_QUERY, g.id, BlockNumber(), reply) ||
                reply != BlockNumber() || !ReadFirstBlock(&rec, sizeof rec))
                return g; // gone, or no control for this call
        }
        if (Unlimited(rec.Upload) && Unlimited(rec.Download) && Unlimited(rec.Combined)) {
            r->skipUntil.store(now + kSkipMs, std::memory_order_relaxed);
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
        int64_t tick = now / kTickMs;
        int64_t window = PaceWindow(r->pace[direction], tick);
        if (combined)
            window += PaceWindow(r->pace[1 - direction], tick);
        PaceState state{r->tokens[direction].load(std::memory_order_relaxed),
                        r->tokensAt[direction].load(std::memory_order_relaxed)};
        PaceResult step = PaceStep(state, {allowed, window, NowUs(), len});
        r->tokens[direction].store(state.tokens, std::memory_order_relaxed);
        r->tokensAt[direction].store(state.tokensAtUs, std::memory_order_relaxed);
        if (step.bytes > 0) {
            len = step.bytes;
            return g;
        }
        if (!PaceSleepMs(step.waitMs)) {
            g = Gate{};
            g.interrupted = true;
            return g;
        }
    }
}

void Report(const Gate& g, ssize_t moved) {
    if (g.local && moved > 0)
        LocalSpent(g.direction, static_cast<uint64_t>(moved));
    if (!g.managed || moved <= 0)
        return;
    if (g.held) {
        GrantHeld(*g.record, g.direction, static_cast<uint64_t>(moved));
        return;
    }
    if (g.granted) {
        GrantSpent(*g.record, g.direction, static_cast<uint64_t>(moved));
        return;
    }
    ErrnoKeeper keep;
    AddPace(g.record->pace[g.direction], NowMs() / kTickMs, static_cast<uint64_t>(moved));
    g.record->tokens[g.direction].fetch_sub(moved, std::memory_order_relaxed);
    PostMoved(g.id, g.direction, static_cast<uint64_t>(moved));
}

void OnClosing(int fd) {
    Kind k = KindOf(fd);
    if (k == Kind::Unknown)
        return;
    if (k == Kind::Other) {
        // Only what the module remembers goes; no pid to check (a vfork child resetting the
        // entry costs its parent one more look at the number).
        Unbind(fd);
        return;
    }
    if (ActingForAnother()) {
        Unheld(fd);
        return;
    }
    ErrnoKeeper keep;
    Forget(fd);
}

void OnClosingRange(unsigned first, unsigned last) {
    if (ActingForAnother()) {
        // A vfork child closes its own copies: the parent's stay open.
        ForEachKnown(first, last, [](int fd, FdEntry&) { Unheld(fd); });
        return;
    }
    ForEachKnown(first, last, [](int fd, FdEntry&) { OnClosing(fd); });
}

void OnCopied(int oldfd, int newfd) {
    if (oldfd == newfd || (KindOf(oldfd) == Kind::Unknown && KindOf(newfd) == Kind::Unknown) ||
        ActingForAnother())
        return;
    ErrnoKeeper keep;
    Forget(newfd);
    Kind k = KindOf(oldfd);
    if (k == Kind::Tcp)
        Bind(newfd, IndexOf(oldfd), true);
    else if (k == Kind::Other)
        MarkOther(newfd);
}

void OnReceived(int fd) {
    if (KindOf(fd) == Kind::Unknown || ActingForAnother())
        return;
    ErrnoKeeper keep;
    Forget(fd);
}

void OnSocketAside() {
    // A vfork child shares the flag with its parent: it must not take the parent's turn.
    if (!OwesLimits() || ActingForAnother() || !TakeOwedLimits())
        return;
    ErrnoKeeper keep;
    {
        LineScope line;
        if (Ready())
            TellRunLimits();
    }
    PoolEnd();
}

void ReportBeforeExit() {
    if (Busy())
        return;
    const int32_t pid = Process().pid;
    // Only sockets this process reported under its own id: an inherited one it never used is
    // its parent's to report.
    auto ours = [pid](const SocketRecord& r) {
        return r.owner.load(std::memory_order_relaxed) == pid &&
               r.announcedTo.load(std::memory_order_relaxed) != 0;
    };
    // A look at memory alone first (a process that has told everything, or a vfork child,
    // makes no system call for it); the records are the parent's in a vfork child, read only.
    bool untold = false;
    ForEachRecord([&](SocketRecord& r) {
        for (uint8_t d = 0; d < 2; ++d)
            untold = untold || (ours(r) && (r.moved[d].load(std::memory_order_relaxed) > 0 ||
                                            r.held[d].load(std::memory_order_relaxed) > 0));
    });
    if (!untold || ActingForAnother())
        return;
    ErrnoKeeper keep;
    BusyScope busy;
    LineScope line; // every report on one line, whose replies are then read
    if (!Ready())
        return; // nobody to tell it to
    const int32_t controller = ControllerPid();
    ForEachRecord([&](SocketRecord& r) {
        if (!ours(r) || r.announcedTo.load(std::memory_order_relaxed) != controller)
            return;
        int32_t fd = r.heldFd.load(std::memory_order_relaxed);
        if (fd >= 0)
            Confirmed(r, fd, StillNames(fd, r)); // held back on a number that may be reused
        const int32_t id = r.id.load(std::memory_order_relaxed);
        for (uint8_t d = 0; d < 2; ++d)
            PostMoved(id, d, TakeMoved(r, d));
    });
    Ready(); // reads the replies
}

} // namespace vq::sp
