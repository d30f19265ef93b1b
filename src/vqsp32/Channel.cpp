/*
 * Carries requests and traffic reports from each thread to the controller over its own socket,
 * with the record data lying in mapped block files. Connected opens block 0 and the socket;
 * Request then waits for its reply, while PostReport only counts it in t.pending and lets it be
 * read later. Replies come in order, so Drain has to empty that count before a new request.
 * Descriptors are marked in a slot table shared by all threads, through which a thread notices
 * that one was closed or replaced. Fork and exit handlers reset or remove this state.
 */
#include "vqsp32/Channel.h"

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <dirent.h>
#include <fcntl.h>
#include <pthread.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/un.h>
#include <unistd.h>

#include "platform/RuntimePath.h"
#include "provider/ProviderProtocol.h"
#include "vqsp32/Real.h"
#include "vqsp32/SocketTable.h"

namespace vq::sp {

namespace {

constexpr size_t kBlockSize = 4096;
// Block k of a thread is numbered tid + k * kBlockStride: thread ids stay below 2^22.
constexpr int kBlocks = 4;
// With k at most 3 the highest number stays below 2^24, so it fits an int32_t and no two threads'
// ranges meet.
constexpr int32_t kBlockStride = 1 << 22;

// Touched only by its own thread, so it needs no locking. A conn of -1 means no connection, and
// ctlPid and pending have a meaning only while conn is valid.
struct ThreadState {
    int32_t tid;
    int conn;
    int32_t ctlPid;
    int blockFd[kBlocks];
    void* view[kBlocks];
    int blocks;     // blocks open (valid entries above): block 0 for requests, all for reports
    int pending;    // reports sent whose replies are not read yet
    int nextReport; // the block the next report goes into
    bool extrasTried;
    bool keyed;
    int busy;
};

// The initial-exec model reaches this state at a fixed offset from the thread pointer, without a
// lookup call that might allocate memory.
thread_local ThreadState t __attribute__((tls_model("initial-exec"))) = {
    0, -1, 0, {}, {}, 0, 0, 0, false, false, 0}; // blockFd and view count up to `blocks`

ProcessInfo g_process{};
// Monotonic milliseconds before which no thread tries to connect. It is shared, so one thread's
// failure spares the others the same attempt.
std::atomic<int64_t> g_nextAttempt{0};
std::atomic<bool> g_swept{false};
std::atomic<bool> g_self{false};    // this process is the controller itself
std::atomic<bool> g_exiting{false}; // past the module's exit clean-up: unmanaged
pthread_key_t g_threadKey;

bool Drain();
void FillProcess();

// Uses the resolved function when there is one and the bare system call otherwise, so it also
// works before the functions have been looked up.
int RealClose(int fd) {
    const auto& r = Real();
    return r.close ? r.close(fd) : static_cast<int>(syscall(SYS_close, fd));
}

// Cached because every block number and ownership check needs it. The fork handler clears it, as
// the child's thread has a new id.
int32_t Tid() {
    if (!t.tid)
        t.tid = static_cast<int32_t>(syscall(SYS_gettid));
    return t.tid;
}

bool BlockPath(char* buf, size_t size, int32_t number) {
    int n = std::snprintf(buf, size, "%s/%s%d", g_process.runtime, proto::kBlockPrefix, number);
    return n > 0 && static_cast<size_t>(n) < size;
}

// The acquire load pairs with the release store in Mark, so a matching kind guarantees that the
// owner written before it is visible. The owner must match too, since the number may have been
// reused for another thread's descriptor of the same kind.
bool StillOurs(int fd, Kind kind) {
    Slot* s = SlotOf(fd);
    if (!s)
        return true; // beyond the table: cannot be watched, trust it
    return s->kind.load(std::memory_order_acquire) == kind &&
           s->owner.load(std::memory_order_relaxed) == Tid();
}

void Mark(int fd, Kind kind, int32_t id) {
    if (Slot* s = SlotOf(fd)) {
        s->id.store(id, std::memory_order_relaxed);
        s->owner.store(Tid(), std::memory_order_relaxed);
        // Stored last, so a reader that sees the kind also sees the id and owner belonging to it.
        s->kind.store(kind, std::memory_order_release);
    }
}

void Unmark(int fd) {
    if (Slot* s = SlotOf(fd))
        s->kind.store(Kind::None, std::memory_order_release);
}

// Thread 1000 gets 1000 for block 0 and 1000 + 2 * 4194304 = 8389608 for block 2.
int32_t BlockNumberOf(int k) {
    return Tid() + k * kBlockStride;
}

// Closes this thread's blocks from block `from` on.
void DropBlocks(int from, bool unlinkFiles) {
    for (int k = t.blocks - 1; k >= from; --k) {
        // Unlinked before the descriptor is closed, while the lock still keeps other processes
        // from taking the file over.
        if (unlinkFiles) {
            char path[1100];
            if (BlockPath(path, sizeof path, BlockNumberOf(k)))
                unlink(path);
        }
        munmap(t.view[k], kBlockSize);
        t.view[k] = nullptr;
        // If the slot no longer names this block, the number may now belong to a file of the
        // program, and closing it would break that file. The mark goes before the close because
        // another thread can receive and mark the same number right after it.
        if (StillOurs(t.blockFd[k], Kind::Block)) {
            Unmark(t.blockFd[k]);
            RealClose(t.blockFd[k]);
        }
        t.blockFd[k] = -1;
    }
    if (t.blocks > from)
        t.blocks = from;
    t.nextReport = 0;
}

void DropConnection() {
    if (t.conn >= 0) {
        if (StillOurs(t.conn, Kind::Connection)) {
            Unmark(t.conn);
            RealClose(t.conn);
        }
        t.conn = -1;
    }
    t.ctlPid = 0;
    // Unread replies are lost with the socket, so nothing may wait for them afterwards.
    t.pending = 0;
}

// Opens (or takes over) block k of this thread and locks it. The lock and the check that
// the name still leads to the locked file keep a sweeping process from removing it.
bool OpenBlock(int k) {
    char path[1100];
    if (!BlockPath(path, sizeof path, BlockNumberOf(k)))
        return false;
    // A lock that stays busy also uses up an attempt, so the call gives up after roughly 150 ms:
    // three rounds of 50 tries, 1 ms apart.
    for (int attempt = 0; attempt < 3; ++attempt) {
        int fd = open(path, O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
        if (fd < 0)
            return false;
        bool locked = false;
        for (int i = 0; i < 50 && !locked; ++i) {
            locked = flock(fd, LOCK_EX | LOCK_NB) == 0;
            if (!locked)
                SleepMs(1);
        }
        struct stat byFd, byName;
        bool same = locked && fstat(fd, &byFd) == 0 && stat(path, &byName) == 0 &&
                    byFd.st_dev == byName.st_dev && byFd.st_ino == byName.st_ino;
        // byFd is filled in only when same is true, so the type and owner tests depend on it.
        if (same && (!S_ISREG(byFd.st_mode) || byFd.st_uid != getuid())) {
            RealClose(fd);
            return false;
        }
        if (!same) {
            RealClose(fd);
            continue;
        }
        // A new file is empty, and touching a mapped page past the end of a file raises SIGBUS, so
        // the size is set before mapping. A block taken over at full size is left as it is.
        if (byFd.st_size < static_cast<off_t>(kBlockSize) &&
            ftruncate(fd, static_cast<off_t>(kBlockSize)) != 0) {
            RealClose(fd);
            return false;
        }
        void* view = mmap(nullptr, kBlockSize, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
        if (view == MAP_FAILED) {
            RealClose(fd);
            return false;
        }
        t.blockFd[k] = fd;
        t.view[k] = view;
        t.blocks = k + 1;
        Mark(fd, Kind::Block, BlockNumberOf(k));
        return true;
    }
    return false;
}

// Block 0, the one every request uses.
bool OpenFirstBlock() {
    if (t.blocks > 0 && StillOurs(t.blockFd[0], Kind::Block))
        return true;
    // Reached when no block is open or the program closed block 0's descriptor. The later blocks
    // go as well, because t.blocks counts a run without gaps starting at 0.
    DropBlocks(0, false);
    return OpenBlock(0);
}

// Guards the sweep against touching other files in the runtime folder: after the prefix only
// digits, with an optional leading minus, are accepted.
bool IsBlockName(const char* name) {
    size_t n = std::strlen(proto::kBlockPrefix);
    if (std::strncmp(name, proto::kBlockPrefix, n) != 0)
        return false;
    const char* p = name + n;
    if (*p == '-')
        ++p;
    if (!*p)
        return false;
    for (; *p; ++p)
        if (*p < '0' || *p > '9')
            return false;
    return true;
}

// Removes blocks that no living thread holds (their owners were killed or exec'd).
void SweepLeftovers() {
    if (g_swept.exchange(true))
        return;
    int dir = open(g_process.runtime, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dir < 0)
        return;
    alignas(8) char buf[4096];
    // Caps the number of directory entries examined, so a crowded folder cannot hold up the
    // connecting thread for long.
    int budget = 4096;
    for (;;) {
        long n = syscall(SYS_getdents64, dir, buf, sizeof buf);
        if (n <= 0)
            break;
        for (long off = 0; off < n && budget > 0; --budget) {
            struct Entry {
                uint64_t ino;
                int64_t off;
                unsigned short reclen;
                unsigned char type;
                char name[1];
            };
            auto* e = reinterpret_cast<Entry*>(buf + off);
            off += e->reclen;
            if (!IsBlockName(e->name))
                continue;
            int fd = openat(dir, e->name, O_RDWR | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
            if (fd < 0)
                continue;
            struct stat byFd, byName;
            // Getting the lock shows that no open file holds it any more. The name is then
            // compared with the locked inode, since its owner may have replaced the file between
            // the open and the lock.
            if (flock(fd, LOCK_EX | LOCK_NB) == 0 && fstat(fd, &byFd) == 0 &&
                fstatat(dir, e->name, &byName, AT_SYMLINK_NOFOLLOW) == 0 &&
                byFd.st_ino == byName.st_ino && byFd.st_dev == byName.st_dev)
                unlinkat(dir, e->name, 0);
            RealClose(fd);
        }
    }
    RealClose(dir);
}

void ThreadEnded(void*) {
    Drain(); // the controller reads the last reports from the blocks before they go
    DropConnection();
    DropBlocks(0, true);
}

void MakeKey() {
    pthread_key_create(&g_threadKey, ThreadEnded);
}

bool OpenConnection() {
    const auto& r = Real();
    int fd = r.socket
                 ? r.socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0)
                 : static_cast<int>(syscall(SYS_socket, AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0));
    if (fd < 0)
        return false;
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    int n = std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s/netcon", g_process.runtime);
    // sun_path is a small fixed array, so a long runtime folder can overflow it; a shortened path
    // could name a different socket and is refused.
    bool ok = n > 0 && static_cast<size_t>(n) < sizeof addr.sun_path;
    if (ok) {
        int rc;
        do {
            rc = r.connect ? r.connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr)
                           : static_cast<int>(syscall(SYS_connect, fd, &addr, sizeof addr));
        } while (rc != 0 && errno == EINTR);
        ok = rc == 0;
    }
    ucred cred{};
    socklen_t len = sizeof cred;
    // The kernel supplies these credentials, so the peer cannot choose them. A socket served by
    // another user is turned down before anything is sent.
    if (ok)
        ok = getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) == 0 && cred.uid == getuid();
    if (ok && cred.pid == g_process.pid) {
        // This flag is not cleared again, so Connected returns early from now on without opening a
        // socket.
        g_self.store(true); // never ask ourselves: nobody would answer
        ok = false;
    }
    if (!ok) {
        RealClose(fd);
        return false;
    }
    t.conn = fd;
    t.ctlPid = cred.pid;
    t.pending = 0;
    Mark(fd, Kind::Connection, 0);
    return true;
}

bool SendPacket(const proto::Request& req) {
    const auto& r = Real();
    for (;;) {
        // MSG_NOSIGNAL turns a vanished controller into an error return instead of a SIGPIPE that
        // could end the program. A seqpacket socket keeps message boundaries, so a partial send is
        // not resumed but counts as failure.
        ssize_t n = r.send
                        ? r.send(t.conn, &req, sizeof req, MSG_NOSIGNAL)
                        : syscall(SYS_sendto, t.conn, &req, sizeof req, MSG_NOSIGNAL, nullptr, 0);
        if (n == static_cast<ssize_t>(sizeof req))
            return true;
        if (n < 0 && errno == EINTR)
            continue;
        return false;
    }
}

bool ReadReply(int32_t& reply) {
    const auto& r = Real();
    for (;;) {
        // Larger than the 4-byte reply on purpose: a longer packet then yields a count other than
        // 4 and is rejected rather than silently cut. A closed connection yields 0 and fails the
        // same way.
        char buf[8];
        ssize_t n = r.recv ? r.recv(t.conn, buf, sizeof buf, 0)
                           : syscall(SYS_recvfrom, t.conn, buf, sizeof buf, 0, nullptr, nullptr);
        if (n < 0 && errno == EINTR)
            continue;
        if (n != 4)
            return false;
        std::memcpy(&reply, buf, 4);
        return true;
    }
}

// Takes the oldest outstanding report reply, whose value does not matter; only its arrival does,
// as it frees a block. On failure DropConnection also zeroes pending, so callers must not count on
// the connection afterwards.
bool ReadOneReply() {
    int32_t ignored;
    if (ReadReply(ignored)) {
        --t.pending;
        return true;
    }
    DropConnection();
    g_nextAttempt.store(NowMs() + 1000);
    return false;
}

bool Drain() {
    while (t.pending > 0)
        if (!ReadOneReply())
            return false;
    return true;
}

} // namespace

namespace {
pthread_once_t g_processOnce = PTHREAD_ONCE_INIT;
void FillProcess() {
    g_process.pid = static_cast<int32_t>(getpid());
    ssize_t n = readlink("/proc/self/exe", g_process.exePath, sizeof g_process.exePath - 1);
    // readlink adds no terminator, which is why one byte was held back above. On failure n is -1
    // and the path becomes an empty string.
    g_process.exePath[n > 0 ? n : 0] = '\0';
    g_process.runtimeOk = RuntimeFolderPath(g_process.runtime, sizeof g_process.runtime);
}
} // namespace

void InitProcess() {
    pthread_once(&g_processOnce, FillProcess);
}

// A pid of 0 means the facts are not filled in yet, so a call made before the module's own set-up
// still gets them.
const ProcessInfo& Process() {
    if (!g_process.pid)
        InitProcess();
    return g_process;
}

int64_t NowMs() {
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<int64_t>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

int64_t NowUs() {
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<int64_t>(ts.tv_sec) * 1000000 + ts.tv_nsec / 1000;
}

void SleepMs(int ms) {
    // 1500 ms becomes 1 s and 500000000 ns. After a signal nanosleep writes the remaining time
    // back into ts, so the loop sleeps only for the rest.
    timespec ts{ms / 1000, (ms % 1000) * 1000000L};
    while (nanosleep(&ts, &ts) != 0 && errno == EINTR) {
    }
}

// The usual case ends at the slot check without a system call once the thread id is cached. Only a
// thread without a connection goes on to the flags, the retry time and the actual opening.
bool Connected() {
    if (t.conn >= 0) {
        if (StillOurs(t.conn, Kind::Connection))
            return true;
        t.conn = -1; // the program closed it under us; the number is not ours any more
        t.ctlPid = 0;
        t.pending = 0;
    }
    if (!g_process.pid)
        InitProcess();
    if (!g_process.runtimeOk || g_self.load(std::memory_order_relaxed) ||
        g_exiting.load(std::memory_order_relaxed))
        return false;
    int64_t now = NowMs();
    if (now < g_nextAttempt.load(std::memory_order_relaxed))
        return false;
    // This runs inside calls made by the program, which must not see errno changed by our own
    // attempts.
    int saved = errno;
    // The block comes first, so a thread that cannot have one does not connect. If only the
    // connection fails, the block stays open and the next attempt reuses it.
    bool ok = OpenFirstBlock() && OpenConnection();
    if (ok) {
        static pthread_once_t once = PTHREAD_ONCE_INIT;
        pthread_once(&once, MakeKey);
        if (!t.keyed) {
            // The value has to be non-null, or the clean-up would not run when the thread ends.
            pthread_setspecific(g_threadKey, &t);
            t.keyed = true;
        }
        // Swept only after this thread has locked its own block, which the sweep therefore leaves
        // alone.
        SweepLeftovers();
    } else {
        g_nextAttempt.store(now + 1000, std::memory_order_relaxed);
    }
    errno = saved;
    return ok;
}

// Draining means that the controller has answered every report sent so far, including one that
// used block 0, so overwriting that block cannot damage a record still being read.
bool Ready() {
    return Connected() && Drain();
}

int32_t ControllerPid() {
    return t.conn >= 0 ? t.ctlPid : 0;
}
int32_t BlockNumber() {
    return BlockNumberOf(0);
}
void* BlockView() {
    return t.blocks > 0 ? t.view[0] : nullptr;
}

bool Request(uint32_t message, int32_t wParam, int32_t lParam, int32_t& reply) {
    // Replies carry no identification. With two reports unanswered, the first value read would
    // belong to the older report, so both are read before this request is sent.
    if (t.conn < 0 || !Drain())
        return false;
    if (!SendPacket({message, wParam, lParam}) || !ReadReply(reply)) {
        // After a failed exchange a late reply could be taken for the answer to the next request,
        // so the connection is given up rather than reused.
        DropConnection();
        g_nextAttempt.store(NowMs() + 1000, std::memory_order_relaxed);
        return false;
    }
    return true;
}

bool PostReport(const void* record, size_t size) {
    if (t.conn < 0 || t.blocks == 0)
        return false;
    // A thread that reports keeps a few blocks, so that the controller can work on one
    // report while the next is written; one block will do when more cannot be opened.
    if (!t.extrasTried) {
        t.extrasTried = true;
        while (t.blocks < kBlocks && OpenBlock(t.blocks)) {
        }
    }
    for (int k = 1; k < t.blocks; ++k)
        if (!StillOurs(t.blockFd[k], Kind::Block)) {
            // Unanswered reports may still name the blocks about to be dropped, so their replies
            // are awaited first. Since extrasTried stays set, the thread then carries on with
            // block 0 alone.
            if (!Drain())
                return false;
            DropBlocks(1, false);
            break;
        }
    // Replies come in order: with fewer than `blocks` reports open, the one that last
    // used the next block has been answered.
    if (t.pending >= t.blocks && !ReadOneReply())
        return false;
    // With 4 blocks and 4 replies pending, nextReport is 0 again and the reply just read was the
    // one for block 0, so that block is free while 1 to 3 are still in use.
    int k = t.nextReport % t.blocks;
    std::memcpy(t.view[k], record, size);
    if (!SendPacket({proto::UM_TRAFFIC_REPORT, BlockNumberOf(k), 0})) {
        DropConnection();
        g_nextAttempt.store(NowMs() + 1000, std::memory_order_relaxed);
        return false;
    }
    // Counted only after the packet has gone out, because Drain would otherwise wait for a reply
    // that nobody sends.
    ++t.pending;
    t.nextReport = (k + 1) % t.blocks;
    return true;
}

bool Busy() {
    return t.busy != 0;
}
BusyScope::BusyScope() {
    // A counter instead of a flag, so that leaving a nested scope does not end the outer one.
    ++t.busy;
}
BusyScope::~BusyScope() {
    --t.busy;
}

// Clears only the shared mark. The owning thread still holds the number in its own state and finds
// out at its next StillOurs check, so this can be called from a different thread.
void InternalLost(int fd) {
    Unmark(fd);
}

namespace {

void BeforeFork() {
    IdsBeforeFork();
}
void AfterForkParent() {
    IdsAfterForkParent();
}

// The child shares the parent's connections and blocks; it must never speak on them.
void AfterForkChild() {
    IdsAfterForkChild();
    g_process.pid = static_cast<int32_t>(getpid());
    for (int fd = 0; fd < kMaxFd; ++fd) {
        Slot* s = SlotOf(fd);
        Kind k = s->kind.load(std::memory_order_relaxed);
        if (k == Kind::Connection || k == Kind::Block) {
            s->kind.store(Kind::None, std::memory_order_relaxed);
            // Closing the child's copies does not release the parent's locks, because a flock
            // lasts until the last descriptor of the open file is closed. The files are not
            // unlinked either, as the parent still uses them.
            RealClose(fd);
        }
    }
    for (int k = 0; k < t.blocks; ++k) {
        munmap(t.view[k], kBlockSize);
        t.view[k] = nullptr;
        t.blockFd[k] = -1;
    }
    t.blocks = 0;
    t.nextReport = 0;
    t.extrasTried = false;
    t.conn = -1;
    t.ctlPid = 0;
    t.pending = 0;
    // A stale id would give the child the parent's block numbers. keyed is left as it is, since
    // the thread's key value survives the fork.
    t.tid = 0;
    // The parent's waiting time does not bind the child, which may connect at once.
    g_nextAttempt.store(0);
}

} // namespace

void InstallForkHandlers() {
    pthread_atfork(BeforeFork, AfterForkParent, AfterForkChild);
}

void OnProcessExit() {
    // A vfork child shares our memory: it must not end the parent's connections.
    if (static_cast<int32_t>(syscall(SYS_getpid)) != Process().pid)
        return;
    // Only the first call does the work, and the flag also stops threads that are still running
    // from opening new connections.
    if (g_exiting.exchange(true))
        return;
    int saved = errno;
    // Waits for the outstanding replies, so the controller has finished with the last reports
    // before their files disappear.
    Drain();
    DropConnection();
    DropBlocks(0, true);
    // Blocks of threads that are still running: the process ends with them.
    for (int fd = 0; fd < kMaxFd; ++fd) {
        Slot* s = SlotOf(fd);
        if (s->kind.load(std::memory_order_relaxed) == Kind::Block) {
            // The slot's id is the block number, so the path can be rebuilt without reaching into
            // another thread's state. Only the name is removed; the mapping stays, because its
            // thread may still be writing there.
            char path[1100];
            if (BlockPath(path, sizeof path, s->id.load(std::memory_order_relaxed)))
                unlink(path);
        }
    }
    errno = saved;
}

} // namespace vq::sp
