#include "vqsp32/Process.h"

#include <atomic>
#include <cerrno>
#include <climits>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <linux/futex.h>
#include <pthread.h>
#include <sys/auxv.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include "platform/RuntimePath.h"
#include "wire/ProviderProtocol.h"
#include "vqsp32/Connection.h"
#include "vqsp32/FdTable.h"
#include "vqsp32/Internal.h"
#include "vqsp32/Provider.h"

namespace vq::sp {

namespace {

ProcessInfo g_process{};
pthread_once_t g_once = PTHREAD_ONCE_INIT;
std::atomic<bool> g_exiting{false};
std::atomic<bool> g_aside{false};
std::atomic<bool> g_owedLimits{false};

// Whether the fork handlers are registered. They are, once the module is first used:
// a process that never is runs none of them.
std::atomic<bool> g_forkHandlers{false};

void ReadRunLimits(const char* text);
void BeforeFork();
void AfterForkParent();
void AfterForkChild();

void Fill() {
    // First of all: every state that a forked child must mend comes after this. A fork
    // while another thread is here runs this again in the child (pthread_once starts over
    // there), which the flag keeps from registering the handlers twice when they ran.
    if (!g_forkHandlers.load(std::memory_order_acquire)) {
        pthread_atfork(BeforeFork, AfterForkParent, AfterForkChild);
        g_forkHandlers.store(true, std::memory_order_release);
    }
    g_process.pid = static_cast<int32_t>(syscall(SYS_getpid));
    ssize_t n = readlink("/proc/self/exe", g_process.exePath, sizeof g_process.exePath - 1);
    g_process.exePath[n > 0 ? n : 0] = '\0';
    // In a set-user-id or set-group-id program the environment belongs to the caller:
    // RuntimeFolderPath reads it with secure_getenv, and a program running with another
    // user's rights never speaks to this user's controller (it would refuse it anyway).
    g_process.passive = getauxval(AT_SECURE) != 0 && geteuid() != getuid();
    g_process.runtimeOk = RuntimeFolderPath(g_process.runtime, sizeof g_process.runtime);
    g_process.runPriority = -1;
    if (!g_process.passive)
        ReadRunLimits(secure_getenv(proto::kRunLimitsVariable));
}

// "download,upload,priority"; anything else leaves the process without run limits.
bool ParseNumber(const char*& p, int64_t low, int64_t high, int32_t& out) {
    bool negative = *p == '-';
    if (negative)
        ++p;
    if (*p < '0' || *p > '9')
        return false;
    int64_t v = 0;
    while (*p >= '0' && *p <= '9') {
        v = v * 10 + (*p++ - '0');
        if (v > high + 1)
            return false;
    }
    v = negative ? -v : v;
    if (v < low || v > high)
        return false;
    out = static_cast<int32_t>(v);
    return true;
}

void ReadRunLimits(const char* text) {
    if (!text)
        return;
    int32_t down, up, priority;
    const char* p = text;
    if (!ParseNumber(p, 0, INT32_MAX, down) || *p++ != ',' || !ParseNumber(p, 0, INT32_MAX, up) ||
        *p++ != ',' || !ParseNumber(p, -1, 2, priority) || *p != '\0')
        return;
    g_process.runDownload = down;
    g_process.runUpload = up;
    g_process.runPriority = priority;
    g_process.runLimits = down > 0 || up > 0 || priority >= 0;
}

void BeforeFork() {
    TableBeforeFork();
}

void AfterForkParent() {
    TableAfterForkParent();
}

// The child shares the parent's connections and blocks; it must never speak on them.
void AfterForkChild() {
    g_forkHandlers.store(true, std::memory_order_relaxed); // they ran: they are registered
    TableAfterForkChild();
    int32_t parent = g_process.pid;
    if (g_aside.load(std::memory_order_relaxed) && g_process.runLimits)
        g_owedLimits.store(true, std::memory_order_relaxed);
    if (parent) { // the module has been used: it may hold descriptors
        g_process.pid = static_cast<int32_t>(syscall(SYS_getpid));
        InternalAfterForkChild(parent);
    }
    PoolAfterForkChild();
}

} // namespace

const ProcessInfo& Process() {
    pthread_once(&g_once, Fill);
    return g_process;
}

int32_t CurrentPid() {
    return static_cast<int32_t>(syscall(SYS_getpid));
}

bool ActingForAnother() {
    return CurrentPid() != Process().pid;
}

bool Aside() {
    return g_aside.load(std::memory_order_relaxed);
}

void StepAside() {
    g_aside.store(true, std::memory_order_relaxed);
}

bool OwesLimits() {
    return g_owedLimits.load(std::memory_order_relaxed);
}

bool TakeOwedLimits() {
    return g_owedLimits.exchange(false, std::memory_order_relaxed);
}

bool RuntimeFolderTrusted() {
    const ProcessInfo& p = Process();
    struct stat st;
    return p.runtimeOk && !p.passive && !g_exiting.load(std::memory_order_relaxed) &&
           lstat(p.runtime, &st) == 0 && S_ISDIR(st.st_mode) && st.st_uid == getuid() &&
           (st.st_mode & 07777) == 0700;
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
    timespec ts{ms / 1000, (ms % 1000) * 1000000L};
    while (nanosleep(&ts, &ts) != 0 && errno == EINTR) {
    }
}

namespace {

// How pacing sleeps: not decided yet, on a futex, or through every signal.
enum : int { kSleepUnknown, kSleepFutex, kSleepPlain };
std::atomic<int> g_sleepWay{kSleepUnknown};
uint32_t g_neverWoken; // the futex word: nobody wakes it, the deadline ends each wait

// A process under a seccomp filter may be killed for a system call its filter does not
// know: it sleeps the plain way. So does one whose status cannot be read.
bool SeccompFiltered() {
    long fd = syscall(SYS_openat, AT_FDCWD, "/proc/self/status", O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return true;
    static constexpr char kKey[] = "\nSeccomp:\t";
    constexpr size_t kKeyLen = sizeof kKey - 1;
    char buf[512 + kKeyLen + 1];
    size_t kept = 0;
    char mode = '?';
    for (;;) {
        long n = syscall(SYS_read, fd, buf + kept, sizeof buf - kept - 1);
        if (n <= 0)
            break;
        size_t len = kept + static_cast<size_t>(n);
        buf[len] = '\0';
        if (const char* at = std::strstr(buf, kKey); at && at + kKeyLen < buf + len) {
            mode = at[kKeyLen];
            break;
        }
        // The key may straddle two reads: keep the end of this one.
        kept = len < kKeyLen ? len : kKeyLen;
        std::memmove(buf, buf + len - kept, kept);
    }
    syscall(SYS_close, fd);
    return mode != '0';
}

int SleepWay() {
    int way = g_sleepWay.load(std::memory_order_relaxed);
    if (way == kSleepUnknown) {
        way = SeccompFiltered() ? kSleepPlain : kSleepFutex;
        g_sleepWay.store(way, std::memory_order_relaxed);
    }
    return way;
}

} // namespace

bool Unfiltered() {
    return SleepWay() == kSleepFutex;
}

bool PaceSleepMs(int ms) {
    int way = SleepWay();
    if (way == kSleepFutex) {
        // An absolute deadline: a restarted wait ends when the first one would have.
        timespec deadline;
        clock_gettime(CLOCK_MONOTONIC, &deadline);
        deadline.tv_sec += ms / 1000;
        deadline.tv_nsec += (ms % 1000) * 1000000L;
        if (deadline.tv_nsec >= 1000000000L) {
            deadline.tv_nsec -= 1000000000L;
            ++deadline.tv_sec;
        }
        futex_waitv wait{};
        wait.uaddr = reinterpret_cast<uintptr_t>(&g_neverWoken);
        wait.flags = FUTEX_32 | FUTEX_PRIVATE_FLAG;
        for (;;) {
            long r = syscall(SYS_futex_waitv, &wait, 1, 0, &deadline, CLOCK_MONOTONIC);
            if (r < 0 && errno == ETIMEDOUT)
                return true;
            if (r < 0 && errno == EINTR)
                return false;
            if (r < 0)
                break; // not there (before Linux 5.16) or forbidden: sleep the plain way
        }
        g_sleepWay.store(kSleepPlain, std::memory_order_relaxed);
        int64_t left =
            (static_cast<int64_t>(deadline.tv_sec) * 1000 + deadline.tv_nsec / 1000000) - NowMs();
        if (left <= 0)
            return true;
        ms = static_cast<int>(left);
    }
    SleepMs(ms);
    return true;
}

void OnProcessExit() {
    // Before the module was ever used there is nothing to do (and nothing to look up).
    if (!g_process.pid || ActingForAnother() || g_exiting.load(std::memory_order_relaxed))
        return;
    int saved = errno;
    ReportBeforeExit(); // while the controller may still be reached
    if (g_exiting.exchange(true)) {
        errno = saved;
        return;
    }
    PoolEnd();                        // the controller reads the last reports before the blocks go
    InternalUnlinkAll(g_process.pid); // blocks of lines still in use end with us
    errno = saved;
}

void OnFastExit() {
    if (!g_process.pid || ActingForAnother())
        return;
    ReportBeforeExit();
    AwaitReports();
    g_exiting.store(true, std::memory_order_relaxed);
    InternalUnlinkAll(g_process.pid);
}

void OnExec() {
    if (!g_process.pid || ActingForAnother())
        return; // a vfork child's lines are its parent's
    ReportBeforeExit();
    AwaitReports();
}

} // namespace vq::sp
