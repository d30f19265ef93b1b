#include "vqsp32/Connection.h"

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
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

thread_local ThreadState t __attribute__((tls_model("initial-exec"))) = {
    0, -1, -1, 0, {-1, -1, -1, -1}, {}, 0, 0, 0, false, false, false, 0, -1};

namespace {

std::atomic<int64_t> g_nextAttempt{0};
std::atomic<int> g_retryMs{1000}; // grows while the controller stays silent
std::atomic<bool> g_self{false};  // this process is the controller itself

// Keeps errno as it was, whatever the module does meanwhile.
struct ErrnoKeeper {
    int saved = errno;
    ~ErrnoKeeper() { errno = saved; }
};

void RetryLater(bool silent) {
    int delay = g_retryMs.load(std::memory_order_relaxed);
    g_nextAttempt.store(NowMs() + delay, std::memory_order_relaxed);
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

void ForgetConnection() {
    t.confirmed = false;
    t.conn = -1;
    t.connHandle = -1;
    t.ctlPid = 0;
    t.pending = 0;
    t.grants = -1;
}

void DropConnection() {
    if (t.conn >= 0)
        InternalClose(t.connHandle, false);
    ForgetConnection();
}

// The controller is gone or silent: unmanaged for now, a new connection later.
void Lost(bool silent) {
    DropConnection();
    RetryLater(silent);
}

bool ReadOneReply() {
    int32_t ignored;
    bool timedOut;
    if (ReadOn(t.conn, ignored, timedOut)) {
        --t.pending;
        return true;
    }
    Lost(timedOut);
    return false;
}

bool Drain() {
    while (t.pending > 0)
        if (!ReadOneReply())
            return false;
    return true;
}

bool OpenConnection() {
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
    t.conn = fd;
    t.connHandle = handle;
    t.ctlPid = pid;
    t.pending = 0;
    t.grants = -1;
    return true;
}

// The connection is still the one we opened: the program may have closed the number (a raw
// close_range) and reused it. Checked once per intercepted call, before the first use.
bool Confirmed() {
    if (t.conn < 0)
        return false;
    if (t.confirmed)
        return true;
    if (InternalValid(t.connHandle))
        return t.confirmed = true;
    InternalClose(t.connHandle, false); // forgets it; the number is the program's now
    ForgetConnection();
    return false;
}

} // namespace

int32_t Tid() {
    if (!t.tid)
        t.tid = static_cast<int32_t>(syscall(SYS_gettid));
    return t.tid;
}

int32_t BlockNumberOf(int k) {
    return Tid() + k * kBlockStride;
}

bool Connected() {
    if (t.conn >= 0)
        return true;
    if (g_self.load(std::memory_order_relaxed))
        return false;
    int64_t now = NowMs();
    if (now < g_nextAttempt.load(std::memory_order_relaxed))
        return false;
    ErrnoKeeper keep;
    if (!RuntimeFolderTrusted()) {
        RetryLater(false);
        return false;
    }
    // The connection first: a thread that finds no controller creates no block.
    if (!OpenConnection()) {
        RetryLater(false);
        return false;
    }
    if (!OpenFirstBlock()) {
        DropConnection();
        RetryLater(false);
        return false;
    }
    t.confirmed = true;
    SweepLeftovers();
    return true;
}

bool Ready() {
    return Connected() && Confirmed() && Drain();
}

int32_t ControllerPid() {
    return t.conn >= 0 ? t.ctlPid : 0;
}

int32_t BlockNumber() {
    return BlockNumberOf(0);
}

bool Request(uint32_t message, int32_t wParam, int32_t lParam, int32_t& reply,
             bool mayWaitForUser) {
    if (!Confirmed() || !Drain())
        return false;
    if (!SendOn(t.conn, {message, wParam, lParam})) {
        Lost(errno == EAGAIN || errno == EWOULDBLOCK);
        return false;
    }
    for (;;) {
        bool timedOut;
        if (ReadOn(t.conn, reply, timedOut)) {
            g_retryMs.store(1000, std::memory_order_relaxed);
            return true;
        }
        if (timedOut && mayWaitForUser && ControllerAlive(t.ctlPid))
            continue;
        Lost(timedOut);
        return false;
    }
}

bool Ask(uint32_t message, const void* record, size_t size, int32_t& reply, bool mayWaitForUser) {
    if (!Ready() || !WriteBlock(0, record, size))
        return false;
    return Request(message, BlockNumber(), 0, reply, mayWaitForUser);
}

bool Granting() {
    if (!Ready())
        return false;
    if (t.grants < 0) {
        int32_t reply = 0;
        if (!Request(proto::UM_HELLO, proto::kGrantVersion, 0, reply))
            return false;
        // An older controller answers 0: described messages. Versions above ours speak ours.
        t.grants = reply < 1 ? 0 : reply < proto::kGrantVersion ? reply : proto::kGrantVersion;
    }
    return t.grants >= 1;
}

int GrantVersion() {
    return t.grants > 0 ? t.grants : 0;
}

bool ReadFirstBlock(void* out, size_t size) {
    if (t.blocks == 0 || size > kBlockSize)
        return false;
    std::memcpy(out, t.view[0], size);
    return true;
}

bool PostReport(const void* record, size_t size) {
    if (!Confirmed() || t.blocks == 0)
        return false;
    // A thread that reports keeps a few blocks, so that the controller can work on one
    // report while the next is written; one block will do when more cannot be opened.
    OpenReportBlocks();
    // Replies come in order: with fewer than `blocks` reports open, the one that last
    // used the next block has been answered.
    if (t.pending >= t.blocks && !ReadOneReply())
        return false;
    int k = t.nextReport % t.blocks;
    if (!WriteBlock(k, record, size))
        return false;
    if (!SendOn(t.conn, {proto::UM_TRAFFIC_REPORT, BlockNumberOf(k), 0})) {
        Lost(errno == EAGAIN || errno == EWOULDBLOCK);
        return false;
    }
    ++t.pending;
    t.nextReport = (k + 1) % t.blocks;
    return true;
}

bool Busy() {
    return t.busy != 0;
}
BusyScope::BusyScope() {
    ++t.busy;
}
BusyScope::~BusyScope() {
    if (--t.busy == 0)
        t.confirmed = false;
}

void ThreadEnd() {
    if (Confirmed())
        Drain(); // the controller reads the last reports from the blocks before they go
    DropConnection();
    DropBlocks(0, true);
}

void ThreadAfterForkChild() {
    for (int k = 0; k < t.blocks; ++k) {
        munmap(t.view[k], kBlockSize);
        t.view[k] = nullptr;
        t.blockHandle[k] = -1;
    }
    t.blocks = 0;
    t.nextReport = 0;
    t.extrasTried = false;
    ForgetConnection();
    t.tid = 0;
    g_nextAttempt.store(0);
    g_retryMs.store(1000);
}

} // namespace vq::sp
