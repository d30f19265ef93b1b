#include "vqsp32/Pace.h"

namespace vq::sp {

namespace {

// The token bucket holds 40 ms of the rate: no 100 ms sees much more than its share. It
// fills a little faster than the estimated rate, so that late wake-ups are made up and
// the controller's allowance, not the estimate, sets the long-run rate.
constexpr int64_t kBucketsPerSecond = 25;
constexpr int64_t kFillPercent = 105;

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

} // namespace vq::sp
