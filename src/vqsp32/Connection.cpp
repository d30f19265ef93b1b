#include "vqsp32/Connection.h"

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <linux/futex.h>
#include <poll.h>
#include <pthread.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/un.h>
#include <unistd.h>

#include "wire/ProviderProtocol.h"
#include "vqsp32/Blocks.h"
#include "vqsp32/Internal.h"
#include "vqsp32/Process.h"
#include "vqsp32/ThreadState.h"

namespace vq::sp {

Line g_lines[kMaxLines];
thread_local ThreadState t
    __attribute__((tls_model("initial-exec"))) = {0, 0, 0, nullptr, false, false};

namespace {

constexpr int kRoomPollMs = 50;  // a connection the controller had no room for: tried again
constexpr int kUserLateMs = 100; // an answer later than this waits for the user

std::atomic<int64_t> g_nextAttempt{0};
std::atomic<int> g_retryMs{1000}; // grows while the controller stays silent
std::atomic<bool> g_self{false};  // this process is the controller itself
// The grant version spoken with the controller of that pid (it keeps it per process).
std::atomic<int> g_grants{0};
std::atomic<int32_t> g_grantsPid{0};
// That controller said that the kernel path manages this process (kHelloKernelManaged).
std::atomic<bool> g_kernelManaged{false};
// Counts lines given back (the futex word of the threads that wait for one).
std::atomic<uint32_t> g_released{0};
std::atomic<int> g_waiters{0};
pthread_key_t g_threadKey;
pthread_once_t g_keyOnce = PTHREAD_ONCE_INIT;

// Keeps errno as it was, whatever the module does meanwhile.
struct ErrnoKeeper {
    int saved = errno;
    ~ErrnoKeeper() { errno = saved; }
};

void RetryLater(bool silent) {
    // Several lines notice one silence each: the delay grows once for it.
    const int64_t now = NowMs();
    if (silent && now < g_nextAttempt.load(std::memory_order_relaxed))
        return;
    int delay = g_retryMs.load(std::memory_order_relaxed);
    g_nextAttempt.store(now + delay, std::memory_order_relaxed);
    if (silent)
        g_retryMs.store(delay * 2 < kMaxRetryMs ? delay * 2 : kMaxRetryMs,
                        std::memory_order_relaxed);
}

// A stopped or dead controller answers nobody: no need to wait for it. Where its state
// cannot be read (no /proc, another pid namespace) the reply timeout alone decides.
bool ProcessRuns(int32_t pid) {
    char path[64];
    std::snprintf(path, sizeof path, "/proc/%d/stat", pid);
    int fd = static_cast<int>(syscall(SYS_openat, AT_FDCWD, path, O_RDONLY | O_CLOEXEC));
    if (fd < 0)
        return true;
    char buf[512];
    ssize_t n = syscall(SYS_read, fd, buf, sizeof buf - 1);
    syscall(SYS_close, fd);
    if (n <= 0)
        return true;
    buf[n] = '\0';
    const char* close = std::strrchr(buf, ')');
    if (!close || close[1] != ' ')
        return true;
    char state = close[2];
    return state != 'T' && state != 't' && state != 'Z' && state != 'X';
}

void SetTimeouts(int fd) {
    timeval tv{kReplyMs / 1000, (kReplyMs % 1000) * 1000};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
}

// A connection to the controller's endpoint that never blocks in connect (a controller
// that does not accept fills its backlog), with bounded sends and receives; -1 on failure.
// pid receives the controller's process id.
int Dial(int32_t& pid) {
    int fd = static_cast<int>(
        syscall(SYS_socket, AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
    if (fd < 0)
        return -1;
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    int n = std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s/netcon", Process().runtime);
    bool ok = n > 0 && static_cast<size_t>(n) < sizeof addr.sun_path;
    if (ok) {
        long rc;
        do {
            rc = syscall(SYS_connect, fd, &addr, sizeof addr);
        } while (rc != 0 && errno == EINTR);
        ok = rc == 0;
    }
    ucred cred{};
    socklen_t len = sizeof cred;
    if (ok)
        ok = getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) == 0 && cred.uid == getuid();
    if (ok && cred.pid == Process().pid) {
        g_self.store(true); // never ask ourselves: nobody would answer
        ok = false;
    }
    if (ok)
        ok = ProcessRuns(cred.pid) &&
             syscall(SYS_fcntl, fd, F_SETFL, 0) == 0; // blocking, within the timeouts
    if (!ok) {
        syscall(SYS_close, fd);
        return -1;
    }
    SetTimeouts(fd);
    pid = cred.pid;
    return fd;
}

bool SendOn(int fd, const proto::Request& req) {
    for (;;) {
        ssize_t n = syscall(SYS_sendto, fd, &req, sizeof req, MSG_NOSIGNAL, nullptr, 0);
        if (n == static_cast<ssize_t>(sizeof req))
            return true;
        if (n < 0 && errno == EINTR)
            continue;
        return false;
    }
}

// One reply; false on a timeout (timedOut set), a closed or broken connection.
bool ReadOn(int fd, int32_t& reply, bool& timedOut) {
    timedOut = false;
    for (;;) {
        char buf[8];
        ssize_t n = syscall(SYS_recvfrom, fd, buf, sizeof buf, 0, nullptr, nullptr);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK))
            timedOut = true;
        if (n != 4)
            return false;
        std::memcpy(&reply, buf, 4);
        return true;
    }
}

// The controller serves: a probe on a fresh connection is answered in time. Any
// controller answers a message it does not know (with 0).
bool ControllerAlive(int32_t pid) {
    if (!ProcessRuns(pid))
        return false;
    int32_t probePid = 0;
    int fd = Dial(probePid);
    if (fd < 0)
        return false;
    int32_t reply;
    bool timedOut;
    bool ok = probePid == pid && SendOn(fd, {proto::UM_PROBE, 0, 0}) && ReadOn(fd, reply, timedOut);
    syscall(SYS_close, fd);
    return ok;
}

void DropConnection(Line& line) {
    if (line.open.load(std::memory_order_relaxed))
        InternalClose(line.connHandle, false);
    line.open.store(false, std::memory_order_release);
    line.conn = -1;
    line.connHandle = -1;
    line.ctlPid = 0;
    line.pending = 0;
    line.served = false;
}

// The controller is gone or silent: unmanaged for now, a new connection later.
void Lost(Line& line, bool silent) {
    DropConnection(line);
    RetryLater(silent);
}

bool Connect(Line& line) {
    int32_t pid = 0;
    int fd = Dial(pid);
    if (fd < 0)
        return false;
    Identity identity;
    int handle = IdentityOf(fd, identity) ? InternalAdd(fd, identity, nullptr) : -1;
    if (handle < 0) {
        syscall(SYS_close, fd);
        return false;
    }
    line.conn = fd;
    line.connHandle = handle;
    line.ctlPid = pid;
    line.pending = 0;
    line.served = false;
    line.open.store(true, std::memory_order_release);
    return true;
}

// Connects the line (held by the caller) and gives it its first block. Only when an attempt
// is due, unless the line replaces one that the controller or the program closed.
bool OpenLine(Line& line, bool replacing) {
    if (!replacing && NowMs() < g_nextAttempt.load(std::memory_order_relaxed))
        return false;
    ErrnoKeeper keep;
    if (!RuntimeFolderTrusted()) {
        RetryLater(false);
        return false;
    }
    // The connection first: a process that finds no controller creates no block.
    if (!Connect(line)) {
        RetryLater(false);
        return false;
    }
    if (!OpenFirstBlock(line)) {
        DropConnection(line);
        RetryLater(false);
        return false;
    }
    SweepLeftovers();
    return true;
}

// The connection broke without the controller falling silent: one that had served was
// closed by the controller (evicted, or the controller was replaced) and is replaced at
// once. False when the line is not usable now.
bool Recover(Line& line, bool timedOut) {
    if (timedOut) {
        Lost(line, true);
        return false;
    }
    bool served = line.served;
    DropConnection(line);
    return served && OpenLine(line, true);
}

bool ReadOneReply(Line& line) {
    int32_t ignored;
    bool timedOut;
    if (ReadOn(line.conn, ignored, timedOut)) {
        --line.pending;
        line.served = true;
        return true;
    }
    return Recover(line, timedOut);
}

bool Drain(Line& line) {
    while (line.open.load(std::memory_order_relaxed) && line.pending > 0)
        if (!ReadOneReply(line))
            return false;
    return line.open.load(std::memory_order_relaxed);
}

void Wake() {
    g_released.fetch_add(1);
    if (g_waiters.load() > 0)
        syscall(SYS_futex, reinterpret_cast<uint32_t*>(&g_released), FUTEX_WAKE_PRIVATE, 1, nullptr,
                nullptr, 0);
}

bool TryTake(Line& line, int32_t me) {
    int32_t free = 0;
    return line.holder.load(std::memory_order_relaxed) == 0 &&
           line.holder.compare_exchange_strong(free, me, std::memory_order_acquire);
}

int OpenLines() {
    int n = 0;
    for (const Line& line : g_lines)
        n += line.open.load(std::memory_order_relaxed) ? 1 : 0;
    return n;
}

// A line that waited for the user beside kLines others is closed when it comes back, so
// that the process keeps a handful of descriptors once the prompts are answered.
void Release(Line& line) {
    line.forUser.store(false, std::memory_order_relaxed);
    if (line.waitsForUser.exchange(false, std::memory_order_relaxed) && line.pending == 0 &&
        OpenLines() > kLines) {
        DropConnection(line);
        DropBlocks(line, 0, true);
    }
    line.holder.store(0, std::memory_order_release);
    Wake();
}

// The connection is still the one we opened: the program may have closed the number (a raw
// close_range) and reused it. Checked each time the line is borrowed, before its first use;
// a line whose number was taken is replaced at once (the controller is not to blame).
bool Confirm(Line& line) {
    if (!line.open.load(std::memory_order_relaxed))
        return OpenLine(line, false);
    if (InternalValid(line.connHandle))
        return true;
    InternalClose(line.connHandle, false); // forgets it; the number is the program's now
    line.open.store(false, std::memory_order_relaxed);
    line.pending = 0;
    line.served = false;
    return OpenLine(line, true);
}

void ThreadEnded(void*) {
    ThreadEnd();
}

void MakeKey() {
    pthread_key_create(&g_threadKey, ThreadEnded);
}

// A thread that ends inside the module (cancelled, or pthread_exit from a signal handler)
// gives back what it holds.
void RegisterCleanUp() {
    if (t.keyed)
        return;
    pthread_once(&g_keyOnce, MakeKey);
    t.keyed = pthread_setspecific(g_threadKey, &t) == 0;
}

// A line for this thread: a free open one, else a new one while fewer than kLines serve
// short exchanges, else the first one given back. The wait ends after kReplyMs without a
// line coming back (after kMaxRetryMs however busy the lines are): null then, as when the
// controller can not be reached; that call runs unmanaged, and the retry time stays as it
// is. Lines waiting for the user's answer do not count toward kLines. Requests that may
// wait for the user hold at most kMaxLines - kLines lines, so short exchanges always find
// room; such a request waits for a line as long as some line waits for the user (its
// holder checks meanwhile that the controller lives), so no question goes unasked because
// others are being asked.
Line* Borrow(bool mayWaitForUser) {
    if (g_self.load(std::memory_order_relaxed) || ActingForAnother())
        return nullptr; // a vfork child never speaks for its parent
    const int32_t me = Tid();
    const int64_t start = NowMs();
    int64_t deadline = start + kReplyMs;
    uint32_t last = g_released.load();
    for (;;) {
        const uint32_t seen = g_released.load();
        int openShort = 0, openForUser = 0, heldForUser = 0;
        for (const Line& line : g_lines) {
            if (!line.open.load(std::memory_order_acquire))
                continue;
            ++(line.waitsForUser.load(std::memory_order_relaxed) ? openForUser : openShort);
            heldForUser += line.forUser.load(std::memory_order_relaxed) ? 1 : 0;
        }
        const bool room = !mayWaitForUser || heldForUser < kMaxLines - kLines;
        const auto take = [&](Line& line, bool open) -> Line* {
            line.forUser.store(mayWaitForUser, std::memory_order_relaxed);
            if (open ? Confirm(line) : OpenLine(line, false))
                return &line;
            Release(line);
            return nullptr;
        };
        for (Line& line : g_lines)
            if (room && line.open.load(std::memory_order_acquire) && TryTake(line, me))
                return take(line, true);
        const bool due = NowMs() >= g_nextAttempt.load(std::memory_order_relaxed);
        if (due && room && openShort < kLines)
            for (Line& line : g_lines)
                if (!line.open.load(std::memory_order_acquire) && TryTake(line, me))
                    return take(line, line.open.load(std::memory_order_acquire));
        if (openShort + openForUser == 0 && !due)
            return nullptr; // no controller for now
        const int64_t now = NowMs();
        if (seen != last && now + kReplyMs <= start + kMaxRetryMs)
            deadline = now + kReplyMs; // lines come back: the controller serves, only busily
        last = seen;
        if (now >= deadline && mayWaitForUser && openForUser > 0)
            deadline = now + kReplyMs;
        if (now >= deadline)
            return nullptr;
        const int64_t left = deadline - now < 100 ? deadline - now : 100;
        timespec ts{0, static_cast<long>(left) * 1000000L};
        g_waiters.fetch_add(1);
        syscall(SYS_futex, reinterpret_cast<uint32_t*>(&g_released), FUTEX_WAIT_PRIVATE, seen, &ts,
                nullptr, 0);
        g_waiters.fetch_sub(1);
    }
}

// One request and its reply on the line. A request that may wait for the user marks the
// line as such once its answer is late (a tenth of a second: a known application's is
// there at once), so that the pool may open another line for everybody else.
bool Exchange(Line& line, const proto::Request& req, int32_t& reply, bool mayWaitForUser,
              bool& timedOut) {
    timedOut = false;
    if (!SendOn(line.conn, req)) {
        timedOut = errno == EAGAIN || errno == EWOULDBLOCK;
        return false;
    }
    t.sent = true;
    if (mayWaitForUser) {
        pollfd p{line.conn, POLLIN, 0};
        if (poll(&p, 1, kUserLateMs) == 0 && !line.waitsForUser.exchange(true))
            Wake();
    }
    for (;;) {
        const bool ok = ReadOn(line.conn, reply, timedOut);
        if (ok || !timedOut || !mayWaitForUser || !ControllerAlive(line.ctlPid))
            return ok;
        if (!line.waitsForUser.exchange(true, std::memory_order_relaxed))
            Wake();
    }
}

Line* Current() {
    return t.depth > 0 ? t.line : nullptr;
}

bool Usable(Line* line) {
    return line && line->open.load(std::memory_order_relaxed) && Drain(*line);
}

} // namespace

LineScope::LineScope(bool mayWaitForUser) {
    if (t.depth++ > 0)
        return;
    t.line = Borrow(mayWaitForUser);
    if (t.line)
        RegisterCleanUp();
}

LineScope::~LineScope() {
    if (t.depth <= 0 || --t.depth > 0)
        return; // nested (or the process forked inside the scope)
    if (t.line)
        Release(*t.line);
    t.line = nullptr;
}

int32_t Tid() {
    if (!t.tid)
        t.tid = static_cast<int32_t>(syscall(SYS_gettid));
    return t.tid;
}

int32_t BlockNumberOf(const Line& line, int k) {
    const int32_t n = static_cast<int32_t>(&line - g_lines);
    return Process().pid + (n * kBlocks + k) * kBlockStride;
}

bool Connected() {
    LineScope scope;
    return t.line && t.line->open.load(std::memory_order_relaxed);
}

bool Ready() {
    LineScope scope;
    return Usable(t.line);
}

int32_t ControllerPid() {
    LineScope scope;
    return t.line && t.line->open.load(std::memory_order_relaxed) ? t.line->ctlPid : 0;
}

int32_t BlockNumber() {
    Line* line = Current();
    return line ? BlockNumberOf(*line, 0) : 0;
}

bool Request(uint32_t message, int32_t wParam, int32_t lParam, int32_t& reply,
             bool mayWaitForUser) {
    t.sent = false;
    LineScope scope(mayWaitForUser);
    Line* line = t.line;
    if (!Usable(line))
        return false;
    const int64_t start = NowMs();
    for (bool replaced = false;;) {
        bool timedOut;
        if (Exchange(*line, {message, wParam, lParam}, reply, mayWaitForUser, timedOut)) {
            line->served = true;
            g_retryMs.store(1000, std::memory_order_relaxed);
            return true;
        }
        if (timedOut) {
            Lost(*line, true);
            return false;
        }
        if (line->served && !replaced) {
            // Closed by the controller after it had served us: a new connection now; the
            // record is still in the line's block.
            replaced = true;
            if (Recover(*line, false))
                continue;
            return false;
        }
        // Closed before its first reply: the controller has no room for us now. Wait for
        // some, as long as for a silent controller's answer.
        DropConnection(*line);
        if (NowMs() - start >= kReplyMs) {
            RetryLater(true);
            return false;
        }
        SleepMs(kRoomPollMs);
        if (!OpenLine(*line, true))
            return false;
    }
}

bool Ask(uint32_t message, const void* record, size_t size, int32_t& reply, bool mayWaitForUser) {
    t.sent = false;
    LineScope scope(mayWaitForUser);
    if (!Ready() || !WriteBlock(*t.line, 0, record, size))
        return false;
    return Request(message, BlockNumber(), 0, reply, mayWaitForUser);
}

bool Granting() {
    LineScope scope;
    if (!Ready())
        return false;
    if (g_grantsPid.load(std::memory_order_relaxed) != t.line->ctlPid) {
        int32_t reply = 0;
        if (!Request(proto::UM_HELLO, proto::kGrantVersion, 0, reply))
            return false;
        // An older controller answers 0: described messages. Versions above ours speak ours.
        // Flags sit above the version; a negative answer is no version at all.
        const int32_t version = reply < 1 ? 0 : reply & proto::kHelloVersionMask;
        g_grants.store(version < proto::kGrantVersion ? version : proto::kGrantVersion,
                       std::memory_order_relaxed);
        g_kernelManaged.store(version >= proto::kGrantVersionAside &&
                                  (reply & proto::kHelloKernelManaged) != 0,
                              std::memory_order_relaxed);
        g_grantsPid.store(t.line->ctlPid, std::memory_order_relaxed);
    }
    return g_grants.load(std::memory_order_relaxed) >= 1;
}

bool KernelManaged() {
    return GrantVersion() >= proto::kGrantVersionAside &&
           g_kernelManaged.load(std::memory_order_relaxed);
}

int GrantVersion() {
    int v = g_grants.load(std::memory_order_relaxed);
    return v > 0 ? v : 0;
}

bool ReadFirstBlock(void* out, size_t size) {
    Line* line = Current();
    if (!line || line->blocks == 0 || size > kBlockSize)
        return false;
    std::memcpy(out, line->view[0], size);
    return true;
}

bool PostReport(const void* record, size_t size, uint32_t message) {
    LineScope scope;
    Line* line = t.line;
    if (!Usable(line) || line->blocks == 0)
        return false;
    // A line that reports keeps a few blocks, so that the controller can work on one
    // report while the next is written; one block will do when more cannot be opened.
    OpenReportBlocks(*line);
    // Replies come in order: with fewer than `blocks` reports open, the one that last
    // used the next block has been answered.
    if (line->pending >= line->blocks && !ReadOneReply(*line))
        return false;
    int k = line->nextReport % line->blocks;
    if (!WriteBlock(*line, k, record, size))
        return false;
    const proto::Request req{message, BlockNumberOf(*line, k), 0};
    if (!SendOn(line->conn, req) &&
        (!Recover(*line, errno == EAGAIN || errno == EWOULDBLOCK) || !SendOn(line->conn, req))) {
        DropConnection(*line);
        return false;
    }
    ++line->pending;
    line->nextReport = (k + 1) % line->blocks;
    return true;
}

bool RequestSent() {
    return t.sent;
}

bool Busy() {
    return t.busy != 0;
}

bool PassThrough() {
    return t.busy != 0 || Aside();
}
BusyScope::BusyScope() {
    ++t.busy;
}
BusyScope::~BusyScope() {
    --t.busy;
}

void ThreadEnd() {
    if (t.depth > 0 && t.line) {
        DropConnection(*t.line); // its exchange was cut off: what the line holds is unknown
        Release(*t.line);
    }
    t.depth = 0;
    t.line = nullptr;
}

namespace {

// The controller reads the last reports from the blocks before they go: their replies are
// read (each within the reply timeout) while the line is held.
void AwaitReplies(Line& line) {
    if (!line.open.load(std::memory_order_relaxed) || !InternalValid(line.connHandle))
        return;
    int32_t ignored;
    bool timedOut;
    while (line.pending > 0 && ReadOn(line.conn, ignored, timedOut))
        --line.pending;
}

} // namespace

void AwaitReports() {
    if (Busy())
        return; // a handler that interrupted the module: the tables may be mid-change
    ErrnoKeeper keep;
    const int32_t me = Tid();
    for (Line& line : g_lines)
        if (TryTake(line, me)) {
            AwaitReplies(line);
            Release(line);
        }
}

void PoolEnd() {
    const int32_t me = Tid();
    for (Line& line : g_lines) {
        if (!TryTake(line, me))
            continue; // in use by a thread that is still running: its blocks go with us
        AwaitReplies(line);
        DropConnection(line);
        DropBlocks(line, 0, true);
        Release(line);
    }
}

void PoolAfterForkChild() {
    for (Line& line : g_lines) {
        ForgetBlocks(line);
        line.holder.store(0, std::memory_order_relaxed);
        line.open.store(false, std::memory_order_relaxed);
        line.waitsForUser.store(false, std::memory_order_relaxed);
        line.forUser.store(false, std::memory_order_relaxed);
        line.conn = line.connHandle = -1;
        line.ctlPid = 0;
        line.pending = 0;
        line.served = false;
    }
    t.tid = 0;
    t.depth = 0;
    t.line = nullptr;
    g_waiters.store(0);
    g_grantsPid.store(0);
    g_grants.store(0);
    g_kernelManaged.store(false);
    g_nextAttempt.store(0);
    g_retryMs.store(1000);
}

} // namespace vq::sp
