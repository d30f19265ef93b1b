#include "vqsp32/FdTable.h"

#include <cstring>
#include <pthread.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

namespace vq::sp {

namespace {

using detail::kChunkRecords;
using detail::kPageBits;
using detail::kPageSize;

constexpr int kPages = kMaxFd >> kPageBits;
constexpr int kChunks = kMaxRecords / kChunkRecords;

// The directory of pages (kPages entries), mapped together with the first page. Kept out of
// static memory, the module's static data fits in the page that the loader writes anyway:
// loading the module maps no zeroed memory of its own, and reading its globals touches no
// new page.
using PageSlot = std::atomic<FdEntry*>;
std::atomic<PageSlot*> g_pages{nullptr};
std::atomic<int> g_pagesEnd{0}; // one past the highest page index ever mapped
std::atomic<SocketRecord*> g_chunks[kChunks];
pthread_mutex_t g_recordLock = PTHREAD_MUTEX_INITIALIZER;
// Where the next search for a free record starts; guarded by g_recordLock. Moving it on each time
// delays the reuse of a record just freed, and so of its id.
int g_nextRecord = 0;

// Anonymous memory straight from the kernel: no allocator, nothing to free at exit.
template <typename T> T* MapZeroed(size_t count) {
    void* p = mmap(nullptr, count * sizeof(T), PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS,
                   -1, 0);
    return p == MAP_FAILED ? nullptr : static_cast<T*>(p);
}

// Threads may race to fill a slot. The loser's compare_exchange loads the winner's pointer into
// page, so it unmaps its own copy and returns the one in use. A slot never changes once set, so
// callers may keep the pointer.
template <typename T> T* Install(std::atomic<T*>& slot, size_t count) {
    T* page = slot.load(std::memory_order_acquire);
    if (page)
        return page;
    T* fresh = MapZeroed<T>(count);
    if (!fresh)
        return nullptr;
    if (slot.compare_exchange_strong(page, fresh, std::memory_order_acq_rel))
        return fresh;
    munmap(fresh, count * sizeof(T));
    return page;
}

// The end of the pages in use grows to cover page index.
void Reach(int index) {
    int end = g_pagesEnd.load(std::memory_order_relaxed);
    while (end <= index &&
           !g_pagesEnd.compare_exchange_weak(end, index + 1, std::memory_order_acq_rel)) {
    }
}

// The directory, with page index (the first one the process needs) in the same mapping.
PageSlot* InstallDirectory(int index) {
    constexpr size_t directoryBytes = kPages * sizeof(PageSlot);
    constexpr size_t bytes = directoryBytes + kPageSize * sizeof(FdEntry);
    static_assert(directoryBytes % alignof(FdEntry) == 0);
    void* p = mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (p == MAP_FAILED)
        return nullptr;
    auto* fresh = static_cast<PageSlot*>(p);
    fresh[index].store(reinterpret_cast<FdEntry*>(static_cast<char*>(p) + directoryBytes),
                       std::memory_order_relaxed);
    PageSlot* directory = nullptr;
    if (g_pages.compare_exchange_strong(directory, fresh, std::memory_order_acq_rel)) {
        Reach(index);
        return fresh;
    }
    munmap(p, bytes); // another thread's came first
    return directory;
}

SocketRecord* ChunkRecord(int index, bool create) {
    std::atomic<SocketRecord*>& slot = g_chunks[index / kChunkRecords];
    SocketRecord* chunk =
        create ? Install(slot, kChunkRecords) : slot.load(std::memory_order_acquire);
    return chunk ? &chunk[index % kChunkRecords] : nullptr;
}

} // namespace

bool IdentityOf(int fd, Identity& out) {
    struct stat st;
    if (fstat(fd, &st) != 0)
        return false;
    out.dev = st.st_dev;
    out.ino = st.st_ino;
    return true;
}

FdEntry* detail::PageAt(int index) {
    if (index < 0 || index >= g_pagesEnd.load(std::memory_order_acquire))
        return nullptr;
    PageSlot* pages = g_pages.load(std::memory_order_acquire);
    return pages ? pages[index].load(std::memory_order_acquire) : nullptr;
}

SocketRecord* detail::ChunkAt(int index) {
    return index >= 0 && index < kChunks ? g_chunks[index].load(std::memory_order_acquire)
                                         : nullptr;
}

FdEntry* EntryOf(int fd, bool create) {
    if (fd < 0 || fd >= kMaxFd)
        return nullptr;
    int index = fd >> kPageBits;
    PageSlot* pages = g_pages.load(std::memory_order_acquire);
    if (!pages && (!create || !(pages = InstallDirectory(index))))
        return nullptr;
    FdEntry* page = pages[index].load(std::memory_order_acquire);
    if (!page && create) {
        page = Install(pages[index], kPageSize);
        if (!page)
            return nullptr;
        Reach(index);
    }
    return page ? &page[fd & (kPageSize - 1)] : nullptr;
}

Kind KindOf(int fd) {
    FdEntry* e = EntryOf(fd, false);
    return e ? e->kind.load(std::memory_order_acquire) : Kind::Unknown;
}

SocketRecord* RecordAt(uint16_t index1) {
    if (index1 == 0 || index1 > kMaxRecords)
        return nullptr;
    return ChunkRecord(index1 - 1, false);
}

SocketRecord* RecordOf(int fd) {
    FdEntry* e = EntryOf(fd, false);
    // This acquire load pairs with the release store in Bind, so the relaxed load of the index
    // below sees the value stored before the kind.
    if (!e || e->kind.load(std::memory_order_acquire) != Kind::Tcp)
        return nullptr;
    return RecordAt(e->record.load(std::memory_order_relaxed));
}

int32_t IdFor(int32_t pid, uint16_t index1) {
    // Pid 5 with index1 3 gives 5 * 1024 + 2 = 5122. The shift is done unsigned because a large
    // pid reaches the sign bit.
    return static_cast<int32_t>((static_cast<uint32_t>(pid) << 10) |
                                static_cast<uint32_t>((index1 - 1) & (kMaxRecords - 1)));
}

SocketRecord* NewRecord(int32_t pid, const Identity& identity, uint16_t& index1) {
    SocketRecord* found = nullptr;
    pthread_mutex_lock(&g_recordLock);
    for (int i = 0; i < kMaxRecords && !found; ++i) {
        int n = (g_nextRecord + i) % kMaxRecords;
        SocketRecord* r = ChunkRecord(n, true);
        // A chunk that cannot be mapped ends the search, and the caller gets null as if all
        // records were in use.
        if (!r)
            break;
        if (r->copies.load(std::memory_order_relaxed) != 0)
            continue;
        g_nextRecord = (n + 1) % kMaxRecords;
        index1 = static_cast<uint16_t>(n + 1);
        r->id.store(IdFor(pid, index1), std::memory_order_relaxed);
        r->owner.store(pid, std::memory_order_relaxed);
        r->announcedTo.store(0, std::memory_order_relaxed);
        r->state.store(proto::StateNew, std::memory_order_relaxed);
        r->refused.store(false, std::memory_order_relaxed);
        r->dev.store(identity.dev, std::memory_order_relaxed);
        r->ino.store(identity.ino, std::memory_order_relaxed);
        SetPeer(*r, proto::SockAddrIn{});
        ResetPace(*r);
        // Stored last, with release: until then the count is 0 and FindRecord passes the record
        // by; a reader that sees 1 also sees the fields above.
        r->copies.store(1, std::memory_order_release);
        found = r;
    }
    pthread_mutex_unlock(&g_recordLock);
    return found;
}

// Scans without the lock and maps nothing; a chunk that does not exist holds no live record.
// Record 5 of chunk 2 comes back as index1 134 (2 * 64 + 5 + 1).
SocketRecord* FindRecord(const Identity& identity, uint16_t& index1) {
    for (int c = 0; c < kChunks; ++c) {
        SocketRecord* chunk = g_chunks[c].load(std::memory_order_acquire);
        if (!chunk)
            continue;
        for (int i = 0; i < kChunkRecords; ++i) {
            SocketRecord& r = chunk[i];
            if (r.copies.load(std::memory_order_acquire) > 0 && IdentityOfRecord(r) == identity) {
                index1 = static_cast<uint16_t>(c * kChunkRecords + i + 1);
                return &r;
            }
        }
    }
    return nullptr;
}

void SetPeer(SocketRecord& r, const proto::SockAddrIn& a) {
    uint64_t w[2];
    std::memcpy(w, &a, sizeof w);
    r.peer[0].store(w[0], std::memory_order_relaxed);
    r.peer[1].store(w[1], std::memory_order_relaxed);
}

proto::SockAddrIn PeerOf(const SocketRecord& r) {
    uint64_t w[2] = {r.peer[0].load(std::memory_order_relaxed),
                     r.peer[1].load(std::memory_order_relaxed)};
    proto::SockAddrIn a;
    std::memcpy(&a, w, sizeof a);
    return a;
}

Identity IdentityOfRecord(const SocketRecord& r) {
    Identity i;
    i.dev = r.dev.load(std::memory_order_relaxed);
    i.ino = r.ino.load(std::memory_order_relaxed);
    return i;
}

void ResetPace(SocketRecord& r) {
    for (auto& ring : r.pace)
        for (auto& b : ring.bucket)
            b.store(0, std::memory_order_relaxed);
    for (int d = 0; d < 2; ++d) {
        r.tokens[d].store(0, std::memory_order_relaxed);
        r.tokensAt[d].store(0, std::memory_order_relaxed);
    }
    r.skipUntil.store(0, std::memory_order_relaxed);
    for (auto& b : r.budget)
        b.store(0, std::memory_order_relaxed);
    for (auto& b : r.granted)
        b.store(0, std::memory_order_relaxed);
    r.grantFrom.store(0, std::memory_order_relaxed);
    r.grantUntil.store(0, std::memory_order_relaxed);
    r.exchangeAt.store(0, std::memory_order_relaxed);
    for (auto& m : r.moved)
        m.store(0, std::memory_order_relaxed);
    for (auto& h : r.held)
        h.store(0, std::memory_order_relaxed);
    r.heldFd.store(-1, std::memory_order_relaxed);
    r.refusedIn.store(0, std::memory_order_relaxed);
}

void Bind(int fd, uint16_t index1, bool addCopy) {
    SocketRecord* r = RecordAt(index1);
    FdEntry* e = EntryOf(fd, true);
    if (!r || !e)
        return;
    if (SocketRecord* old = Unbind(fd)) // callers that report a close unbind first
        Released(*old);
    if (addCopy)
        r->copies.fetch_add(1, std::memory_order_acq_rel);
    e->record.store(index1, std::memory_order_relaxed);
    e->kind.store(Kind::Tcp, std::memory_order_release);
}

void MarkOther(int fd) {
    if (FdEntry* e = EntryOf(fd, true))
        e->kind.store(Kind::Other, std::memory_order_release);
}

SocketRecord* Unbind(int fd) {
    FdEntry* e = EntryOf(fd, false);
    if (!e)
        return nullptr;
    Kind k = e->kind.exchange(Kind::Unknown, std::memory_order_acq_rel);
    if (k != Kind::Tcp)
        return nullptr;
    SocketRecord* r = RecordAt(e->record.load(std::memory_order_relaxed));
    if (!r)
        return nullptr;
    // The last copy leaves the record closing, not free: its id is not handed to a new
    // socket before the controller has heard that this one closed.
    int32_t n = r->copies.load(std::memory_order_relaxed);
    while (
        !r->copies.compare_exchange_weak(n, n == 1 ? kClosing : n - 1, std::memory_order_acq_rel)) {
    }
    return n == 1 ? r : nullptr;
}

void Released(SocketRecord& r) {
    r.copies.store(0, std::memory_order_release);
}

void TableBeforeFork() {
    pthread_mutex_lock(&g_recordLock);
}
void TableAfterForkParent() {
    pthread_mutex_unlock(&g_recordLock);
}
void TableAfterForkChild() {
    pthread_mutex_init(&g_recordLock, nullptr);
    // A close that a thread of the parent was telling is no business of the child's.
    for (auto& slot : g_chunks)
        if (SocketRecord* chunk = slot.load(std::memory_order_relaxed))
            for (int i = 0; i < kChunkRecords; ++i)
                if (chunk[i].copies.load(std::memory_order_relaxed) == kClosing)
                    Released(chunk[i]);
}

} // namespace vq::sp
