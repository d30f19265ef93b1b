#include "vqsp32/Blocks.h"

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include "wire/ProviderProtocol.h"
#include "vqsp32/Connection.h"
#include "vqsp32/Internal.h"
#include "vqsp32/Process.h"
#include "vqsp32/ThreadState.h"

namespace vq::sp {

namespace {

constexpr int kLockTries = 50; // 1 ms apart: a block whose number is still held elsewhere

std::atomic<bool> g_swept{false};

// Asks the kernel directly, so a close() placed in front of libc's is not entered.
void CloseRaw(int fd) {
    syscall(SYS_close, fd);
}

// snprintf returns the length it wanted to write, so a result of size or more means the path was
// cut off and must not be used.
bool BlockPath(char* buf, size_t size, int32_t number) {
    int n = std::snprintf(buf, size, "%s/%s%d", Process().runtime, proto::kBlockPrefix, number);
    return n > 0 && static_cast<size_t>(n) < size;
}

// Opens (or takes over) block k of the line and locks it. The lock and the check that
// the name still leads to the locked file keep a sweeping process from removing it.
bool OpenBlock(Line& line, int k) {
    char path[600];
    if (!BlockPath(path, sizeof path, BlockNumberOf(line, k)))
        return false;
    for (int attempt = 0; attempt < 3; ++attempt) {
        int fd = open(path, O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK, 0600);
        if (fd < 0)
            return false;
        bool locked = false;
        for (int i = 0; i < kLockTries && !locked; ++i) {
            locked = flock(fd, LOCK_EX | LOCK_NB) == 0;
            if (!locked)
                SleepMs(1);
        }
        struct stat byFd, byName;
        bool same = locked && fstat(fd, &byFd) == 0 && stat(path, &byName) == 0 &&
                    byFd.st_dev == byName.st_dev && byFd.st_ino == byName.st_ino;
        if (!same) {
            CloseRaw(fd);
            if (locked)
                continue; // removed by a sweep between open and lock: take the new one
            return false;
        }
        if (!S_ISREG(byFd.st_mode) || byFd.st_uid != getuid()) {
            CloseRaw(fd);
            return false;
        }
        // Real space before the mapping: a full filesystem is an error here, not a
        // SIGBUS in the middle of the program later.
        Identity identity{static_cast<uint64_t>(byFd.st_dev), static_cast<uint64_t>(byFd.st_ino)};
        void* view = MAP_FAILED;
        int handle = -1;
        if (posix_fallocate(fd, 0, static_cast<off_t>(kBlockSize)) == 0)
            view = mmap(nullptr, kBlockSize, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
        if (view != MAP_FAILED)
            handle = InternalAdd(fd, identity, path);
        if (handle < 0) {
            if (view != MAP_FAILED)
                munmap(view, kBlockSize);
            unlink(path);
            CloseRaw(fd);
            return false;
        }
        line.blockHandle[k] = handle;
        line.view[k] = view;
        line.blocks = k + 1;
        return true;
    }
    return false;
}

// Accepts the prefix followed by an optional minus and at least one digit: prefix plus 123 or -123
// passes, the bare prefix or 12a does not.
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

} // namespace

bool OpenFirstBlock(Line& line) {
    if (line.blocks > 0 && InternalValid(line.blockHandle[0]))
        return true;
    DropBlocks(line, 0, false);
    return OpenBlock(line, 0);
}

void OpenReportBlocks(Line& line) {
    if (line.extrasTried)
        return;
    line.extrasTried = true;
    while (line.blocks < kBlocks && OpenBlock(line, line.blocks)) {
    }
}

void DropBlocks(Line& line, int from, bool unlinkFiles) {
    for (int k = line.blocks - 1; k >= from; --k) {
        munmap(line.view[k], kBlockSize);
        line.view[k] = nullptr;
        InternalClose(line.blockHandle[k], unlinkFiles);
        line.blockHandle[k] = -1;
    }
    if (line.blocks > from)
        line.blocks = from;
    line.nextReport = 0;
    line.extrasTried = false;
}

void ForgetBlocks(Line& line) {
    for (int k = 0; k < line.blocks; ++k) {
        munmap(line.view[k], kBlockSize);
        line.view[k] = nullptr;
        line.blockHandle[k] = -1;
    }
    line.blocks = 0;
    line.nextReport = 0;
    line.extrasTried = false;
}

bool WriteBlock(Line& line, int k, const void* record, size_t size) {
    if (k >= line.blocks || size > kBlockSize)
        return false;
    std::memcpy(line.view[k], record, size);
    return true;
}

void SweepLeftovers() {
    // The exchange lets exactly one thread of the process go on, even when several connect
    // together.
    if (g_swept.exchange(true))
        return;
    int dir = open(Process().runtime, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dir < 0)
        return;
    alignas(8) char buf[4096];
    int budget = 4096;
    for (;;) {
        long n = syscall(SYS_getdents64, dir, buf, sizeof buf);
        if (n <= 0)
            break;
        for (long off = 0; off < n && budget > 0; --budget) {
            // Matches the kernel's linux_dirent64 record. The name runs on past its declared
            // single byte to a terminating zero, so reclen, not sizeof, gives the step to the next
            // entry.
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
            // A flock belongs to the open file rather than the process, so even this process's own
            // blocks refuse the second lock and survive. The inode comparison makes sure that the
            // name being removed is still that of the locked file.
            if (flock(fd, LOCK_EX | LOCK_NB) == 0 && fstat(fd, &byFd) == 0 &&
                fstatat(dir, e->name, &byName, AT_SYMLINK_NOFOLLOW) == 0 &&
                byFd.st_ino == byName.st_ino && byFd.st_dev == byName.st_dev)
                unlinkat(dir, e->name, 0);
            CloseRaw(fd);
        }
    }
    CloseRaw(dir);
}

} // namespace vq::sp
