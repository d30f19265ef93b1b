#include "vqsp32/Pace.h"

namespace vq::sp {

namespace {

// The token bucket holds 40 ms of the rate: no 100 ms sees much more than its share. It
// fills a little faster than the estimated rate, so that late wake-ups are made up and
// the controller's allowance, not the estimate, sets the long-run rate.
constexpr int64_t kBucketsPerSecond = 25;
constexpr int64_t kFillPercent = 105;

// A slice's share below this many bytes is not worth a wake-up; such a socket gathers
// kGatheredBytes or a quarter of its budget, whichever is less (or what is left), instead.
constexpr int64_t kSmallestShare = 64;
constexpr int64_t kGatheredBytes = 256;
constexpr int64_t kPiecesPerGrant = 4;

} // namespace

void AddPace(PaceRing& ring, int64_t tick, uint64_t bytes) {
    auto& b = ring.bucket[tick % PaceRing::kTicks];
    uint64_t v = b.load(std::memory_order_relaxed);
    uint64_t tag = static_cast<uint64_t>(tick) & 0xFFFFFFFFu;
    uint64_t count = (v >> 32) == tag ? (v & 0xFFFFFFFFu) + bytes : bytes;
    if (count > 0xFFFFFFFFu)
        count = 0xFFFFFFFFu;
    b.store(tag << 32 | count, std::memory_order_relaxed);
}

int64_t PaceWindow(const PaceRing& ring, int64_t tick) {
    int64_t window = 0;
    for (int i = 0; i < PaceRing::kTicks; ++i) {
        uint64_t v = ring.bucket[i].load(std::memory_order_relaxed);
        int64_t age = static_cast<int64_t>((static_cast<uint64_t>(tick) - (v >> 32)) & 0xFFFFFFFFu);
        if (age < PaceRing::kTicks)
            window += static_cast<int64_t>(v & 0xFFFFFFFFu);
    }
    return window;
}

PaceResult PaceStep(PaceState& state, const PaceInput& in) {
    PaceResult out;
    if (in.allowed <= 0 || in.len == 0) {
        out.waitMs = kPaceStepMs;
        return out;
    }
    int64_t rate = in.allowed + (in.window > 0 ? in.window : 0);
    int64_t depth = rate / kBucketsPerSecond > 0 ? rate / kBucketsPerSecond : 1;
    int64_t tokens = state.tokensAtUs ? state.tokens + rate * kFillPercent / 100 *
                                                           (in.nowUs - state.tokensAtUs) / 1000000
                                      : depth;
    if (tokens > depth)
        tokens = depth;
    state.tokens = tokens;
    state.tokensAtUs = in.nowUs;
    int64_t ready = in.allowed < tokens ? in.allowed : tokens;
    // Not too small a piece: a quarter of the bucket, or what the call asks for.
    int64_t piece = depth / 4 > 0 ? depth / 4 : 1;
    if (static_cast<uint64_t>(piece) > in.len)
        piece = static_cast<int64_t>(in.len);
    if (ready >= piece) {
        out.bytes = static_cast<uint64_t>(ready) < in.len ? static_cast<size_t>(ready) : in.len;
        return out;
    }
    if (tokens < piece) {
        int64_t wait = (piece - tokens) * 1000 / rate + 1;
        out.waitMs = static_cast<int>(wait < kTickMs ? wait : kTickMs);
    } else {
        out.waitMs = kPaceStepMs; // the bucket has room, the controller's budget not
    }
    return out;
}

int64_t GrantDue(const GrantSpread& g, int64_t now) {
    if (g.left == kGrantFree)
        return kGrantFree;
    const int64_t span = g.until - g.from;
    const int64_t elapsed = now - g.from + kGrantSliceMs;
    // Rounded up: a budget of a byte or two over a long grant is due at its start, not in
    // its last slice, where a late wake-up would find the grant over and the byte lost.
    const int64_t due =
        span > 0 && elapsed < span ? (g.granted * elapsed + span - 1) / span : g.granted;
    const int64_t ready = due - (g.granted - g.left);
    return ready < g.left ? ready : g.left;
}

int64_t GrantWaitMs(const GrantSpread& g, int64_t now, size_t len) {
    if (g.left == kGrantFree)
        return 0;
    const int64_t span = g.until - g.from;
    const int64_t end = g.until > now ? g.until - now : 0;
    if (g.left <= 0 || span <= 0 || g.granted <= 0)
        return end;
    if (g.granted * kGrantSliceMs / span >= kSmallestShare)
        return kGrantSliceMs < end ? kGrantSliceMs : end;
    // At most a few hundred bytes, and at least kPiecesPerGrant pieces a grant: sockets
    // that spent their whole budget at its end would move in lumps a grant apart, and a
    // second would see two or three of them.
    int64_t want =
        g.granted / kPiecesPerGrant < kGatheredBytes ? g.granted / kPiecesPerGrant : kGatheredBytes;
    if (static_cast<uint64_t>(want) > len)
        want = static_cast<int64_t>(len);
    if (want > g.left)
        want = g.left;
    if (want < 1)
        want = 1;
    // Due by t: granted * (t - from + slice) / span, rounded up; the first t at which it
    // covers what was spent and the part wanted.
    const int64_t need = g.granted - g.left + want;
    const int64_t elapsed = (need - 1) * span / g.granted + 1;
    const int64_t at = g.from - kGrantSliceMs + elapsed;
    const int64_t wait = at - now;
    return wait < 0 ? 0 : wait > end ? end : wait;
}

} // namespace vq::sp
