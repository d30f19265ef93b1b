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

uint32_t GrantPhase(int32_t socketId) {
    return (static_cast<uint32_t>(socketId) * 2654435769u) >> 16;
}

namespace {

constexpr int64_t kOne = 65536; // a byte, where the spread counts parts of one
constexpr int64_t kLastPassMs = 3 * kGrantSliceMs;

// The bytes a gathering socket moves at a time: at most a few hundred, and at least
// kPiecesPerGrant pieces a grant (sockets that spent their whole budget at its end would move
// in lumps a grant apart, and a second would see two or three of them).
int64_t Piece(int64_t granted) {
    const int64_t piece =
        granted / kPiecesPerGrant < kGatheredBytes ? granted / kPiecesPerGrant : kGatheredBytes;
    return piece > 0 ? piece : 1;
}

// Whether a slice's share of the budget is too small to be worth a wake-up: the socket then
// moves its budget in pieces.
bool Gathers(const GrantSpread& g) {
    const int64_t span = g.until - g.from;
    return g.left != kGrantFree && span > 0 && g.granted > 0 &&
           g.granted * kGrantSliceMs / span < kSmallestShare;
}

// The socket's place on its grid, in parts of a byte: its phase of a piece.
int64_t Offset(const GrantSpread& g) {
    return Piece(g.granted) * static_cast<int64_t>(g.phase);
}

} // namespace

int64_t GrantDue(const GrantSpread& g, int64_t now) {
    if (g.left == kGrantFree)
        return kGrantFree;
    const int64_t span = g.until - g.from;
    const int64_t elapsed = now - g.from + kGrantSliceMs;
    // granted * elapsed / span, less than a byte ahead by the socket's part of one (the
    // offset's remainder: each byte falls due at the socket's own moment), rounded up: a
    // budget of a byte or two over a long grant is due at its start, not in its last slice,
    // where a late wake-up would find the grant over and the byte lost. (A grant holds at most
    // a second, so the products stay far inside 64 bits.)
    int64_t due = g.granted;
    if (span > 0 && elapsed < span) {
        const int64_t part = Offset(g) % kOne;
        due = (g.granted * elapsed * kOne + part * span + span * kOne - 1) / (span * kOne);
        if (due > g.granted)
            due = g.granted;
    }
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
    if (!Gathers(g))
        return kGrantSliceMs < end ? kGrantSliceMs : end;
    // The next end of a piece above what was spent, on this socket's grid (pieces end at its
    // offset's whole bytes and every piece on); never more than the call asks for or than is
    // left.
    const int64_t piece = Piece(g.granted);
    const int64_t offset = Offset(g);
    const int64_t first = offset / kOne;
    const int64_t spent = g.granted - g.left;
    int64_t need = spent < first ? first : first + ((spent - first) / piece + 1) * piece;
    const int64_t most = len > 0 ? static_cast<int64_t>(len < 65536 ? len : 65536) : 1;
    if (need - spent > most)
        need = spent + most;
    if (need > g.granted)
        need = g.granted;
    // The first t at which GrantDue covers it: granted * (t - from + slice) / span plus the
    // offset's part of a byte passes need - 1.
    const int64_t past = (need - 1) * kOne - offset % kOne;
    const int64_t elapsed = past < 0 ? 0 : past * span / (g.granted * kOne) + 1;
    const int64_t at = g.from - kGrantSliceMs + elapsed;
    const int64_t wait = at - now;
    return wait < 0 ? 0 : wait > end ? end : wait;
}

bool GrantPieceDue(const GrantSpread& g, int64_t now, size_t len) {
    // Near the grant's end whatever is due goes: a loop that came round after the end would
    // find the grant over and the last piece lost.
    return g.left <= 0 || !Gathers(g) || g.until - now <= kLastPassMs ||
           GrantWaitMs(g, now, len) == 0;
}

} // namespace vq::sp
