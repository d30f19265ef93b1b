/*
 * Keeps the per-descriptor slots in a static array and hands out socket ids from a bitmap of 1024
 * bits. The slot fields are atomics used without a lock, while the bitmap and its search position
 * change under g_idLock. The fork functions hold that lock across fork, so the child does not
 * inherit a half-made change.
 */
#include "vqsp32/SocketTable.h"

#include <cstring>
#include <pthread.h>

namespace vq::sp {

namespace {

Slot g_slots[kMaxFd];

pthread_mutex_t g_idLock = PTHREAD_MUTEX_INITIALIZER;
uint64_t g_idUsed[kIdSlots / 64];
int g_idNext = 0;

} // namespace

Slot* SlotOf(int fd) {
    return fd >= 0 && fd < kMaxFd ? &g_slots[fd] : nullptr;
}

// The search starts behind the last number given, so a released one tends to rest before it is
// used again. For pid 5 and n = 3 the id is 5 << 10 | 3 = 5123. A pid of 2^21 or more gives a
// negative id, so test for 0, not for the sign.
int32_t AllocateId(int32_t pid) {
    int32_t id = 0;
    pthread_mutex_lock(&g_idLock);
    for (int i = 0; i < kIdSlots; ++i) {
        int n = (g_idNext + i) % kIdSlots;
        if (!(g_idUsed[n / 64] & (uint64_t{1} << (n % 64)))) {
            g_idUsed[n / 64] |= uint64_t{1} << (n % 64);
            g_idNext = (n + 1) % kIdSlots;
            id =
                static_cast<int32_t>((static_cast<uint32_t>(pid) << 10) | static_cast<uint32_t>(n));
            break;
        }
    }
    pthread_mutex_unlock(&g_idLock);
    return id;
}

// The low ten bits are the number, so 5123 frees 3. The pid part is not checked: pass an id this
// process holds, as 0 would free number 0.
void ReleaseId(int32_t id) {
    int n = static_cast<int>(static_cast<uint32_t>(id) & (kIdSlots - 1));
    pthread_mutex_lock(&g_idLock);
    g_idUsed[n / 64] &= ~(uint64_t{1} << (n % 64));
    pthread_mutex_unlock(&g_idLock);
}

void SetPeer(Slot& s, const proto::SockAddrIn& a) {
    uint64_t w[2];
    std::memcpy(w, &a, sizeof w);
    s.peer[0].store(w[0], std::memory_order_relaxed);
    s.peer[1].store(w[1], std::memory_order_relaxed);
}

proto::SockAddrIn PeerOf(const Slot& s) {
    uint64_t w[2] = {s.peer[0].load(std::memory_order_relaxed),
                     s.peer[1].load(std::memory_order_relaxed)};
    proto::SockAddrIn a;
    std::memcpy(&a, w, sizeof a);
    return a;
}

void ResetPace(Slot& s) {
    for (auto& ring : s.pace)
        for (auto& b : ring.bucket)
            b.store(0, std::memory_order_relaxed);
    for (int d = 0; d < 2; ++d) {
        s.tokens[d].store(0, std::memory_order_relaxed);
        s.tokensAt[d].store(0, std::memory_order_relaxed);
    }
    s.skipUntil.store(0, std::memory_order_relaxed);
}

void IdsBeforeFork() {
    pthread_mutex_lock(&g_idLock);
}
void IdsAfterForkParent() {
    pthread_mutex_unlock(&g_idLock);
}
// The inherited ids carry the parent's pid, so numbering can restart at 0 without a clash.
void IdsAfterForkChild() {
    std::memset(g_idUsed, 0, sizeof g_idUsed);
    g_idNext = 0;
    pthread_mutex_init(&g_idLock, nullptr);
}

} // namespace vq::sp
