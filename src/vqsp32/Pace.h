#pragma once

// The pacing arithmetic of a limited socket, apart from any clock or system call: given
// what the controller allows, what the socket moved lately and the time, how many bytes a
// call may move now, or how long to wait before asking again. The same for a budget that
// the controller granted for a while.

#include <atomic>
#include <cstddef>
#include <cstdint>

namespace vq::sp {

// Bytes moved per 100 ms tick over the last second, for one direction.
struct PaceRing {
    static constexpr int kTicks = 10;
    std::atomic<uint64_t> bucket[kTicks]; // tick number << 32 | bytes
};

constexpr int kTickMs = 100;   // the pacing grid: at most a tenth of the rate per tick
constexpr int kPaceStepMs = 2; // wait before asking again when nothing is allowed
constexpr int kSkipMs = 100;   // no need to ask again this soon after a no-limit answer

void AddPace(PaceRing& ring, int64_t tick, uint64_t bytes);
// Bytes of the last PaceRing::kTicks ticks, the current one included.
int64_t PaceWindow(const PaceRing& ring, int64_t tick);

// A token bucket per socket and direction.
struct PaceState {
    int64_t tokens = 0;
    int64_t tokensAtUs = 0; // 0 before the first refill
};

struct PaceInput {
    int64_t allowed; // bytes the controller allows in its current window (may be <= 0)
    int64_t window;  // bytes the socket moved in the last second (both directions when the
                     // allowance is the combined one)
    int64_t nowUs;
    size_t len; // what the call asks for (> 0)
};

struct PaceResult {
    size_t bytes = 0; // > 0: the call may move this many now
    int waitMs = 0;   // otherwise: wait this long, then ask the controller again
};

// The budget is spread: the rate is what is left plus what the socket moved in the last
// second; a shallow token bucket at that rate keeps each 100 ms near a tenth of it.
PaceResult PaceStep(PaceState& state, const PaceInput& in);

// A granted budget of bytes, spread evenly over the grant's time [from, until) in ms, and
// what is left of it. kGrantFree: the budget does not limit.
constexpr int64_t kGrantFree = INT64_MAX;
constexpr int kGrantSliceMs = 10; // spending may run this far ahead of the spread
struct GrantSpread {
    int64_t granted;
    int64_t left;
    int64_t from;
    int64_t until;
    // Where in a gathered piece this socket's pieces end, in 65536ths of a piece, and so at
    // which moments its bytes fall due (see GrantWaitMs): fixed for the socket, and different
    // from one socket to the next.
    uint32_t phase = 0;
};

// Bytes that may move at `now` (<= 0: none yet): what the spread has made due by a slice
// from now, brought forward by less than a byte by the socket's phase and rounded up (so the
// first byte is due at once), less what was spent, and never more than is left.
int64_t GrantDue(const GrantSpread& g, int64_t now);
// Ms that a call finding nothing due sleeps: a slice, or, where a slice's share is a few
// bytes (many sockets sharing a small limit), until the next piece of a few hundred bytes or a
// quarter of the budget is due (or the call's length, or all that is left), so that such a
// socket wakes a few times per grant instead of each slice, and does not move its budget in one
// lump. The pieces end on a grid of the budget shifted by the socket's phase: sockets whose
// grants started together would otherwise all gather and move at the same moments, and a
// second that caught one of those lumps more than the next would see a quarter of the limit
// extra. A spent budget waits for the grant's end.
int64_t GrantWaitMs(const GrantSpread& g, int64_t now, size_t len);
// Whether a call that finds bytes due takes them now: always where the budget is spent by the
// slice; where it is gathered, once its next piece is due, so that a loop over many sockets,
// which looks at each of them often, moves each one's pieces when they fall due and not the
// byte or two that each slice made due.
bool GrantPieceDue(const GrantSpread& g, int64_t now, size_t len);
// A socket's phase: the ids of one process follow one another, and the golden ratio's
// multiples spread such a run evenly over a piece.
uint32_t GrantPhase(int32_t socketId);

} // namespace vq::sp
