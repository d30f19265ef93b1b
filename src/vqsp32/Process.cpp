#include "vqsp32/Process.h"

#include <atomic>
#include <cerrno>
#include <climits>
#include <ctime>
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

namespace vq::sp {

namespace {

ProcessInfo g_process{};
pthread_once_t g_once = PTHREAD_ONCE_INIT;
std::atomic<bool> g_exiting{false};

void ReadRunLimits(const char* text);

void Fill() {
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
    TableAfterForkChild();
    int32_t parent = g_process.pid;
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

void InstallForkHandlers() {
    pthread_atfork(BeforeFork, AfterForkParent, AfterForkChild);
}

void OnProcessExit() {
    // Before the module was ever used there is nothing to do (and nothing to look up).
    if (!g_process.pid || ActingForAnother() || g_exiting.exchange(true))
        return;
    int saved = errno;
    PoolEnd();                        // the controller reads the last reports before the blocks go
    InternalUnlinkAll(g_process.pid); // blocks of lines still in use end with us
    errno = saved;
}

void OnFastExit() {
    if (!g_process.pid || ActingForAnother())
        return;
    g_exiting.store(true, std::memory_order_relaxed);
    InternalUnlinkAll(g_process.pid);
}

} // namespace vq::sp
