#pragma once

// What the module knows about each descriptor of its process: a fixed table indexed by the
// descriptor number, so that the data calls find out with one load whether a descriptor is
// a managed TCP socket. Nothing here allocates.
//
// Socket ids: (pid << 10) | slot, taken as int32. A pid fits in 22 bits on Linux (the
// kernel's upper bound for pid_max), and each process hands out its 1024 slots itself,
// round robin and never twice at once, so no two live sockets of this user's processes
// share an id. A process with more than 1024 managed sockets at once leaves the rest
// unmanaged.

#include <atomic>
#include <cstdint>

#include "provider/ProviderProtocol.h"

namespace vq::sp {

enum class Kind : uint8_t {
    None,       // not ours to look at
    Tcp,        // a TCP socket of the program
    Connection, // the module's own connection to the controller
    Block,      // the module's own block file
};

// Bytes moved per 100 ms tick over the last second, for one direction.
struct PaceRing {
    static constexpr int kTicks = 10;
    std::atomic<uint64_t> bucket[kTicks]; // tick number << 32 | bytes
};

struct Slot {
    std::atomic<Kind> kind;
    std::atomic<uint8_t> state;
    std::atomic<int32_t> id;          // socket id (Tcp) or block number (Block)
    std::atomic<int32_t> owner;       // pid that registered it (Tcp) or owning thread id
    std::atomic<int32_t> announcedTo; // controller pid that knows this socket, 0 none
    std::atomic<int64_t> skipUntil;   // ms: no need to ask before this time
    std::atomic<uint64_t> peer[2];    // the record address (16 bytes)
    PaceRing pace[2];
    std::atomic<int64_t> tokens[2];   // bytes that may go now without a burst
    std::atomic<int64_t> tokensAt[2]; // us of the last refill, 0 before the first
};

constexpr int kMaxFd = 65536;
constexpr int kIdSlots = 1024;

// The slot of fd, or null when fd is out of the table's range.
Slot* SlotOf(int fd);

// Takes a fresh socket id for this process; 0 when every slot is taken.
int32_t AllocateId(int32_t pid);
void ReleaseId(int32_t id);

// Stores and reads the record address of a slot.
void SetPeer(Slot& s, const proto::SockAddrIn& a);
proto::SockAddrIn PeerOf(const Slot& s);

// Clears the bytes counted for pacing.
void ResetPace(Slot& s);

// Around fork: the allocator's lock is taken before and released (parent) or reset
// (child) after; the child forgets every id (its sockets get new ones on first use).
void IdsBeforeFork();
void IdsAfterForkParent();
void IdsAfterForkChild();

} // namespace vq::sp
