#pragma once

// What the module knows about the descriptors of its process, sized to what is open.
//
// A descriptor number leads in three loads to its entry: a directory (mapped with the first
// page, zeroed, so its untouched parts cost nothing) of pages that are mapped on first use.
// A process that never lets the module look at a descriptor maps nothing.
//
// An entry starts Unknown: the first data call on it looks once whether it is a TCP
// socket (one inherited across exec, or received from another process) and remembers the
// answer until the number is closed. Copies of a socket (dup, F_DUPFD, SCM_RIGHTS) lead to
// one shared socket record, which counts its descriptors; the socket is closed for the
// controller when its last copy goes.
//
// Socket ids: (pid << 10) | record index, taken as int32. A pid fits in 22 bits on Linux
// (the kernel's upper bound for pid_max), and each process hands out its 1024 records
// itself, so no two live sockets of this user's processes share an id. A process with
// more than 1024 managed sockets at once leaves the rest unmanaged.

#include <atomic>
#include <cstdint>
#include <sys/types.h>

#include "wire/ProviderProtocol.h"
#include "vqsp32/Pace.h"

namespace vq::sp {

enum class Kind : uint8_t {
    Unknown, // not looked at since the number was last opened or closed
    Other,   // looked at: not a TCP socket of the program's
    Tcp,     // a TCP socket of the program's: `record` names its socket record
};

// What names one open socket: the device and inode that fstat reports for it.
struct Identity {
    uint64_t dev = 0;
    uint64_t ino = 0;
    bool operator==(const Identity& o) const { return dev == o.dev && ino == o.ino; }
};
// The identity of fd, or false when fd is not open.
bool IdentityOf(int fd, Identity& out);

struct SocketRecord {
    std::atomic<int32_t> copies;      // descriptors of this process that lead here; 0 free,
                                      // kClosing while its close is being told
    std::atomic<int32_t> id;          // socket id under `owner`
    std::atomic<int32_t> owner;       // pid that took the id (differs after fork)
    std::atomic<int32_t> announcedTo; // controller pid that knows this socket, 0 none
    std::atomic<uint8_t> state;
    std::atomic<bool> refused;      // inherited, and the controller refused it
    std::atomic<int64_t> skipUntil; // ms: no need to ask before this time
    std::atomic<uint64_t> peer[2];  // the record address (16 bytes)
    std::atomic<uint64_t> dev, ino; // Identity
    PaceRing pace[2];
    std::atomic<int64_t> tokens[2]; // PaceState, per direction
    std::atomic<int64_t> tokensAt[2];
    // Under grants: the budget left (upload, download, both; INT64_MAX free) until
    // grantUntil (ms, 0 none), and what was moved since the last exchange.
    std::atomic<int64_t> budget[3];
    std::atomic<int64_t> granted[3]; // the budgets as granted
    std::atomic<int64_t> grantFrom;
    std::atomic<int64_t> grantUntil;
    // When a thread began to ask for the socket's next grant (ms, 0 none): the socket's other
    // threads wait for that one, so a grant is never replaced by a second, full one while
    // it is being spent.
    std::atomic<int64_t> exchangeAt;
    std::atomic<uint64_t> moved[2];
    // A free grant lets calls on the descriptor confirmed last (heldFd, -1 none) go without
    // a look at the descriptor; what they move is held back here until heldFd is confirmed
    // again (then it counts) or found to name something else (then it never does).
    std::atomic<uint64_t> held[2];
    std::atomic<int32_t> heldFd;
    // The streak that last refused a non-blocking call on it (NonBlocking.h), 0 none.
    std::atomic<uint64_t> refusedIn;
};

struct FdEntry {
    std::atomic<Kind> kind;
    std::atomic<uint16_t> record; // index + 1 of the socket record (Tcp)
};

constexpr int kMaxFd = 1 << 20;   // the kernel's default ceiling for descriptor numbers
constexpr int kMaxRecords = 1024; // socket records (and ids) per process
constexpr int32_t kClosing = -1;  // SocketRecord::copies while its close is being told

// The entry of fd; null when fd is out of range, or (create false) when its page was never
// mapped (the entry is then Unknown). Create true maps the page; null when that fails.
FdEntry* EntryOf(int fd, bool create);
// Kind of fd without mapping anything.
Kind KindOf(int fd);

// Calls fn(fd, entry) for every entry in [first, last] that is not Unknown, visiting only
// the pages that exist.
template <typename Fn> void ForEachKnown(unsigned first, unsigned last, Fn fn);

// Records.
SocketRecord* RecordAt(uint16_t index1); // index + 1; null for 0 or out of range
// Calls fn(record) for every record in use, visiting only the chunks that exist.
template <typename Fn> void ForEachRecord(Fn fn);
SocketRecord* RecordOf(int fd); // null unless fd is Tcp
// A free record with one copy (bind it with addCopy false), its id taken for pid; null
// when all are in use.
SocketRecord* NewRecord(int32_t pid, const Identity& identity, uint16_t& index1);
// The live record with this identity, or null.
SocketRecord* FindRecord(const Identity& identity, uint16_t& index1);
int32_t IdFor(int32_t pid, uint16_t index1);

void SetPeer(SocketRecord& r, const proto::SockAddrIn& a);
proto::SockAddrIn PeerOf(const SocketRecord& r);
Identity IdentityOfRecord(const SocketRecord& r);
void ResetPace(SocketRecord& r);

// Points fd at a record (one more copy) or marks it Other. A socket fd led to before is
// dropped without a report: callers that report a close unbind first.
void Bind(int fd, uint16_t index1, bool addCopy);
void MarkOther(int fd);
// Forgets fd; returns the record it led to when that was its last copy (null if none or
// other copies remain), so the caller can report the socket closed and then release it.
SocketRecord* Unbind(int fd);
// The record that Unbind returned (its last copy went) may be handed out again: its close
// has been told.
void Released(SocketRecord& r);

// Around fork: the record allocator's lock. The child keeps every record with its copies
// (it holds the descriptors too) and retakes their ids on first use; nothing is visited.
void TableBeforeFork();
void TableAfterForkParent();
void TableAfterForkChild();

namespace detail {
constexpr int kPageBits = 8;
constexpr int kPageSize = 1 << kPageBits;
FdEntry* PageAt(int index);
constexpr int kChunkRecords = 64;
SocketRecord* ChunkAt(int index); // null when that chunk of records was never mapped
} // namespace detail

template <typename Fn> void ForEachRecord(Fn fn) {
    for (int c = 0; c < kMaxRecords / detail::kChunkRecords; ++c)
        if (SocketRecord* chunk = detail::ChunkAt(c))
            for (int i = 0; i < detail::kChunkRecords; ++i)
                if (chunk[i].copies.load(std::memory_order_acquire) > 0)
                    fn(chunk[i]);
}

template <typename Fn> void ForEachKnown(unsigned first, unsigned last, Fn fn) {
    if (first >= static_cast<unsigned>(kMaxFd))
        return;
    if (last >= static_cast<unsigned>(kMaxFd))
        last = kMaxFd - 1;
    for (unsigned p = first >> detail::kPageBits; p <= last >> detail::kPageBits; ++p) {
        FdEntry* page = detail::PageAt(static_cast<int>(p));
        if (!page)
            continue;
        unsigned lo = p << detail::kPageBits, hi = lo + detail::kPageSize - 1;
        for (unsigned fd = lo < first ? first : lo; fd <= (hi < last ? hi : last); ++fd) {
            FdEntry& e = page[fd - lo];
            if (e.kind.load(std::memory_order_acquire) != Kind::Unknown)
                fn(static_cast<int>(fd), e);
        }
    }
}

} // namespace vq::sp
