/*
 * Keeps a fixed table of descriptors without a lock, each with the identity it had when registered
 * and perhaps a file path. An entry's pid field carries its life: InternalAdd claims a free entry,
 * fills it and then publishes the owner's pid, and closing sets it back to 0. The fork and exit
 * sweeps pick entries by that pid and stop at g_end. A descriptor is closed only if its identity
 * still matches.
 */
#include "vqsp32/Internal.h"

#include <atomic>
#include <cstring>
#include <sys/mman.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace vq::sp {

namespace {

constexpr int kChunkEntries = 64;
constexpr int kChunks = 16;
constexpr int kPathMax = 600;

struct Entry {
    std::atomic<int32_t> pid; // owner process; 0 while free
    int fd;
    Identity identity;
    bool hasPath;
    char path[kPathMax];
};

std::atomic<Entry*> g_chunks[kChunks];
std::atomic<int> g_end{0}; // one past the highest entry ever used

// Handle 130 is entry 2 of chunk 2. Chunks appear on first need and stay mapped once published, so
// entry pointers remain valid; fresh anonymous pages are zero, which makes each new entry free.
Entry* At(int handle, bool create) {
    if (handle < 0 || handle >= kChunks * kChunkEntries)
        return nullptr;
    std::atomic<Entry*>& slot = g_chunks[handle / kChunkEntries];
    Entry* chunk = slot.load(std::memory_order_acquire);
    if (!chunk && create) {
        void* p = mmap(nullptr, sizeof(Entry) * kChunkEntries, PROT_READ | PROT_WRITE,
                       MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        if (p == MAP_FAILED)
            return nullptr;
        // When another thread published a chunk first, the failed exchange loads that one into
        // chunk, and ours is unmapped.
        if (!slot.compare_exchange_strong(chunk, static_cast<Entry*>(p)))
            munmap(p, sizeof(Entry) * kChunkEntries);
        else
            chunk = static_cast<Entry*>(p);
    }
    return chunk ? &chunk[handle % kChunkEntries] : nullptr;
}

int32_t Pid() {
    return static_cast<int32_t>(syscall(SYS_getpid));
}

bool Same(const Entry& e) {
    Identity now;
    return IdentityOf(e.fd, now) && now == e.identity;
}

void CloseFd(int fd) {
    syscall(SYS_close, fd);
}

} // namespace

int InternalAdd(int fd, const Identity& identity, const char* path) {
    size_t len = path ? std::strlen(path) : 0;
    if (len >= kPathMax)
        return -1;
    int32_t pid = Pid();
    for (int h = 0; h < kChunks * kChunkEntries; ++h) {
        Entry* e = At(h, true);
        if (!e)
            return -1;
        // -1 marks an entry being filled: no longer free, yet skipped by readers, which want a
        // positive pid.
        int32_t free = 0;
        if (e->pid.load(std::memory_order_relaxed) != 0 ||
            !e->pid.compare_exchange_strong(free, -1, std::memory_order_acq_rel))
            continue;
        e->fd = fd;
        e->identity = identity;
        e->hasPath = path != nullptr;
        if (path)
            std::memcpy(e->path, path, len + 1);
        // The release store comes after the fields, so whoever acquires this pid sees them
        // complete.
        e->pid.store(pid, std::memory_order_release);
        int end = g_end.load(std::memory_order_relaxed);
        while (end <= h && !g_end.compare_exchange_weak(end, h + 1)) {
        }
        return h;
    }
    return -1;
}

bool InternalValid(int handle) {
    Entry* e = At(handle, false);
    return e && e->pid.load(std::memory_order_acquire) > 0 && Same(*e);
}

void InternalClose(int handle, bool unlinkPath) {
    Entry* e = At(handle, false);
    if (!e || e->pid.load(std::memory_order_acquire) <= 0)
        return;
    if (unlinkPath && e->hasPath)
        unlink(e->path);
    if (Same(*e))
        CloseFd(e->fd);
    // Freed last: once pid is 0, another thread may overwrite the path and fd used above.
    e->pid.store(0, std::memory_order_release);
}

void InternalAfterForkChild(int32_t parentPid) {
    int end = g_end.load(std::memory_order_acquire);
    for (int h = 0; h < end; ++h) {
        Entry* e = At(h, false);
        // The child's copied entries still carry the parent's pid.
        if (!e || e->pid.load(std::memory_order_relaxed) != parentPid)
            continue;
        if (Same(*e))
            CloseFd(e->fd);
        e->pid.store(0, std::memory_order_relaxed);
    }
}

void InternalUnlinkAll(int32_t pid) {
    int end = g_end.load(std::memory_order_acquire);
    for (int h = 0; h < end; ++h) {
        Entry* e = At(h, false);
        // Only paths are removed; entries and descriptors stay as they are.
        if (e && e->pid.load(std::memory_order_acquire) == pid && e->hasPath)
            unlink(e->path);
    }
}

} // namespace vq::sp
