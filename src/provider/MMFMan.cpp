#include "provider/MMFMan.h"

#include "wire/ProviderProtocol.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace vq {
namespace {

size_t PageSize() {
    static const size_t page = [] {
        const long n = sysconf(_SC_PAGESIZE);
        return n > 0 ? static_cast<size_t>(n) : size_t{4096};
    }();
    return page;
}

size_t RoundUpToPages(size_t size) {
    const size_t page = PageSize();
    return (size + page - 1) / page * page;
}

void Release(TMMFEntry& e) {
    if (e.Mapping >= 0)
        close(e.Mapping);
    e.Mapping = -1;
}

// Blocks created here stand in for mappings that nobody else opened; such a mapping
// vanishes with its last handle, so the file goes with the entry, unless the provider has
// taken it over meanwhile (then it is no longer the 255-byte file created here). This also
// keeps a peer that names endless unknown blocks from filling the runtime folder.
void DeleteIfUnused(const TMMFEntry& e) {
    if (!e.Created)
        return;
    struct stat st {};
    if (lstat(e.Path.c_str(), &st) != 0)
        return;
    if (st.st_ino == e.Inode && st.st_dev == e.Device &&
        static_cast<size_t>(st.st_size) == proto::kCreatedBlockSize)
        unlink(e.Path.c_str());
}

// Whether the block still backs a copy of `size` bytes: the file still has a name (a
// block deleted, or replaced by a new file under its name, has lost its last link) and
// its whole pages cover the copy, as a view of it would. A copy never goes through a
// mapping, so a peer that shrinks the file at any moment causes a short read, not SIGBUS.
bool Intact(const TMMFEntry& e, size_t size) {
    if (size > TxoMMFMan::kMaxCopySize)
        return false;
    struct stat st {};
    if (fstat(e.Mapping, &st) != 0 || st.st_nlink == 0 || st.st_size < 0)
        return false;
    return RoundUpToPages(static_cast<size_t>(st.st_size)) >= size;
}

// Reads up to `size` bytes from offset 0; the count read, or -1 on an error.
ssize_t ReadFromStart(int fd, void* dest, size_t size) {
    size_t done = 0;
    while (done < size) {
        const ssize_t n =
            pread(fd, static_cast<char*>(dest) + done, size - done, static_cast<off_t>(done));
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            return -1;
        if (n == 0)
            break; // the end of the file
        done += static_cast<size_t>(n);
    }
    return static_cast<ssize_t>(done);
}

bool WriteFromStart(int fd, const void* src, size_t size) {
    size_t done = 0;
    while (done < size) {
        const ssize_t n =
            pwrite(fd, static_cast<const char*>(src) + done, size - done, static_cast<off_t>(done));
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        done += static_cast<size_t>(n);
    }
    return true;
}

// Opens a block the provider made. Without access times: every read of a record would
// otherwise write the file's inode, since the provider changes the file between reads.
// O_NOATIME is refused for a file of another owner, which the caller then turns away.
int OpenExisting(const std::string& path) {
    const int flags = O_RDWR | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK;
    const int fd = open(path.c_str(), flags | O_NOATIME);
    if (fd < 0 && errno == EPERM)
        return open(path.c_str(), flags);
    return fd;
}

} // namespace

TxoMMFMan::TxoMMFMan() = default;

TxoMMFMan::~TxoMMFMan() {
    Clear();
}

std::string TxoMMFMan::BlockName(const std::string& prefix, int32_t number) {
    return prefix + std::to_string(number);
}

int TxoMMFMan::Count() {
    std::lock_guard lock(Lock);
    return static_cast<int>(entries_.size());
}

const TMMFEntry* TxoMMFMan::Entry(int index) {
    std::lock_guard lock(Lock);
    if (index < 0 || index >= static_cast<int>(entries_.size()))
        return nullptr;
    return entries_[static_cast<size_t>(index)].get();
}

int TxoMMFMan::IndexOf(int32_t number) {
    std::lock_guard lock(Lock);
    for (size_t i = 0; i < entries_.size(); ++i)
        if (entries_[i]->Number == number)
            return static_cast<int>(i);
    return -1;
}

TMMFEntry* TxoMMFMan::Open(int32_t number) {
    const std::string path = Folder + "/" + BlockName(Prefix, number);

    // O_NONBLOCK: a FIFO planted under a block's name must not hold us up.
    bool created = false;
    int fd = OpenExisting(path);
    if (fd < 0 && errno == ENOENT && CreateMissing) {
        fd = open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
        if (fd >= 0) {
            created = true;
            if (ftruncate(fd, static_cast<off_t>(proto::kCreatedBlockSize)) != 0) {
                close(fd);
                unlink(path.c_str());
                return nullptr;
            }
        } else if (errno == EEXIST) { // the provider was quicker
            fd = OpenExisting(path);
        }
    }
    if (fd < 0)
        return nullptr;

    struct stat st {};
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != geteuid() || st.st_size < 0) {
        close(fd);
        return nullptr;
    }
    std::unique_ptr<TMMFEntry> entry;
    const int old = IndexOf(number);
    if (old >= 0) {
        std::lock_guard lock(Lock);
        entry = std::move(entries_[static_cast<size_t>(old)]);
        entries_.erase(entries_.begin() + old);
        Release(*entry);
        // The old file was replaced; only a file created by this open is ours to delete.
    } else {
        entry = std::make_unique<TMMFEntry>();
    }
    entry->Number = number;
    entry->Mapping = fd;
    entry->Path = path;
    entry->Device = st.st_dev;
    entry->Inode = st.st_ino;
    entry->Created = created;
    entry->TrustedFor = 0;

    TMMFEntry* result = entry.get();
    bool full = false;
    {
        std::lock_guard lock(Lock);
        byNumber_[number] = result;
        entries_.insert(entries_.begin(), std::move(entry));
        full = Limit > 0 && entries_.size() > static_cast<size_t>(Limit);
    }
    if (full)
        Remove(Count() - 1);
    return result;
}

void TxoMMFMan::Remove(int index) {
    std::unique_ptr<TMMFEntry> entry;
    {
        std::lock_guard lock(Lock);
        if (index < 0 || index >= static_cast<int>(entries_.size()))
            return;
        entry = std::move(entries_[static_cast<size_t>(index)]);
        entries_.erase(entries_.begin() + index);
        auto it = byNumber_.find(entry->Number);
        if (it != byNumber_.end() && it->second == entry.get())
            byNumber_.erase(it);
    }
    Release(*entry);
    DeleteIfUnused(*entry);
}

void TxoMMFMan::Clear() {
    while (Count() > 0)
        Remove(0);
}

TMMFEntry* TxoMMFMan::FindEntry(int32_t number) {
    {
        std::lock_guard lock(Lock);
        auto it = byNumber_.find(number);
        if (it != byNumber_.end())
            return it->second;
    }
    return Open(number);
}

const TMMFEntry* TxoMMFMan::Find(int32_t number) {
    return FindEntry(number);
}

bool TxoMMFMan::Copy(int32_t number, void* out, const void* in, bool retry, size_t size,
                     uint64_t connection) {
    if (size > kMaxCopySize)
        return false;
    TMMFEntry* e = FindEntry(number);
    if (!e)
        return false;
    const bool trusted = connection != 0 && e->TrustedFor == connection;
    bool done = false;
    if (trusted || Intact(*e, size)) {
        if (in) {
            done = WriteFromStart(e->Mapping, in, size);
        } else {
            const ssize_t n = ReadFromStart(e->Mapping, out, size);
            // Short: the file ends inside the record, or the peer shrank it just now. Past
            // the end of a block that still covers the record in whole pages reads as zeros.
            if (n >= 0 && (static_cast<size_t>(n) == size || Intact(*e, size))) {
                std::memset(static_cast<char*>(out) + n, 0, size - static_cast<size_t>(n));
                done = true;
            }
        }
    }
    e->TrustedFor = done ? connection : 0;
    if (done || !retry || !Open(number))
        return done;
    return Copy(number, out, in, false, size, connection);
}

bool TxoMMFMan::Read(int32_t number, void* dest, bool retry, size_t size, uint64_t connection) {
    return Copy(number, dest, nullptr, retry, size, connection);
}

bool TxoMMFMan::Write(int32_t number, const void* src, bool retry, size_t size,
                      uint64_t connection) {
    return Copy(number, nullptr, src, retry, size, connection);
}

} // namespace vq
