#include "vqsp32/Grant.h"

#include <climits>

#include "wire/ProviderProtocol.h"
#include "vqsp32/Connection.h"
#include "vqsp32/FdTable.h"
#include "vqsp32/Pace.h"
#include "vqsp32/Process.h"

namespace vq::sp {

namespace {

constexpr int64_t kFree = kGrantFree;
constexpr int kLongestGrantMs = 1000; // whatever a controller says: never wait longer

int64_t Budget(int32_t v) {
    if (v == proto::kAllowanceNoLimit || v == proto::kAllowanceExcluded)
        return kFree;
    return v > 0 ? v : 0;
}

uint32_t TakeSome(SocketRecord& r, int direction) {
    uint64_t all = r.moved[direction].exchange(0, std::memory_order_relaxed);
    if (all > UINT32_MAX) { // more than one exchange carries: the rest goes next time
        r.moved[direction].fetch_add(all - UINT32_MAX, std::memory_order_relaxed);
        all = UINT32_MAX;
    }
    return static_cast<uint32_t>(all);
}

// Tells what was moved, wants a direction, and takes the next grant. False when the
// controller could not be asked.
bool Exchange(SocketRecord& r, uint8_t wants) {
    proto::TGrantRequest request{};
    request.SocketId = r.id.load(std::memory_order_relaxed);
    request.Sent = TakeSome(r, proto::DirUpload);
    request.Received = TakeSome(r, proto::DirDownload);
    request.Wants = wants;
    int32_t reply = 0;
    LineScope line; // the grant comes back in the block the request went out in
    if (!Ask(proto::UM_GRANT_EXCHANGE, &request, sizeof request, reply)) {
        // Never sent (no controller, or every line busy): it goes with the next exchange.
        // Sent and not answered, the controller may have counted it: it is not told twice.
        if (!RequestSent()) {
            r.moved[proto::DirUpload].fetch_add(request.Sent, std::memory_order_relaxed);
            r.moved[proto::DirDownload].fetch_add(request.Received, std::memory_order_relaxed);
        }
        return false;
    }
    proto::TGrantRecord grant{proto::kAllowanceNoLimit, proto::kAllowanceNoLimit,
                              proto::kAllowanceNoLimit, 100};
    // Reply 0: no grant for now (an unknown socket, the bandwidth test): free for a while.
    if (reply == BlockNumber() && !ReadFirstBlock(&grant, sizeof grant))
        return false;
    if (reply == BlockNumber() && grant.ValidMs == proto::kGrantRefused &&
        GrantVersion() >= proto::kGrantVersionRefusal) {
        // The application may no longer use this connection: every later call fails.
        r.refused.store(true, std::memory_order_relaxed);
        return true;
    }
    int valid = grant.ValidMs;
    if (valid < 1)
        valid = 1;
    if (valid > kLongestGrantMs)
        valid = kLongestGrantMs;
    const int32_t words[3] = {grant.Upload, grant.Download, grant.Combined};
    for (int k = 0; k < 3; ++k) {
        r.budget[k].store(Budget(words[k]), std::memory_order_relaxed);
        r.granted[k].store(Budget(words[k]), std::memory_order_relaxed);
    }
    int64_t now = NowMs();
    r.grantFrom.store(now, std::memory_order_relaxed);
    r.grantUntil.store(now + valid, std::memory_order_relaxed);
    return true;
}

void Spend(std::atomic<int64_t>& budget, uint64_t moved) {
    if (budget.load(std::memory_order_relaxed) != kFree)
        budget.fetch_sub(static_cast<int64_t>(moved), std::memory_order_relaxed);
}

// Budget k of the socket's current grant, as the pacing arithmetic sees it, with `left` of it.
GrantSpread Spread(const SocketRecord& r, int k, int64_t until, int64_t left) {
    return GrantSpread{r.granted[k].load(std::memory_order_relaxed), left,
                       r.grantFrom.load(std::memory_order_relaxed), until,
                       GrantPhase(r.id.load(std::memory_order_relaxed))};
}

GrantSpread Spread(const SocketRecord& r, int k, int64_t until) {
    return Spread(r, k, until, r.budget[k].load(std::memory_order_relaxed));
}

// What this thread's call took from a socket's grant before it ran: the call moves at most
// that, and what it did not move goes back when it reports, or at the thread's next call
// where it moved nothing (and so did not report). Two threads that read one socket and wake
// together thus never both take the bytes that one of them found due.
struct Claim {
    SocketRecord* record; // none: null
    int64_t from;         // the grant it was taken from
    uint8_t direction;
    int64_t bytes[2]; // taken from the direction's budget and from the combined one (0: free)
};

thread_local Claim t_claim __attribute__((tls_model("initial-exec")));

// Takes `bytes` from a budget that still holds `seen` (a free one is not touched); false when
// another thread took from it first.
bool Take(std::atomic<int64_t>& budget, int64_t seen, int64_t bytes) {
    return seen == kFree ||
           budget.compare_exchange_strong(seen, seen - bytes, std::memory_order_relaxed);
}

// The claim's bytes that the call did not move go back to the grant they came from (none once
// it was replaced); more than it took is spent.
void Settle(uint64_t moved) {
    Claim& c = t_claim;
    if (!c.record)
        return;
    SocketRecord& r = *c.record;
    c.record = nullptr;
    if (r.grantFrom.load(std::memory_order_relaxed) != c.from)
        return;
    std::atomic<int64_t>* budgets[2] = {&r.budget[c.direction], &r.budget[2]};
    for (int k = 0; k < 2; ++k)
        if (c.bytes[k] > 0 && c.bytes[k] != static_cast<int64_t>(moved))
            budgets[k]->fetch_add(c.bytes[k] - static_cast<int64_t>(moved),
                                  std::memory_order_relaxed);
}

// A thread that loses a race for a budget this often waits its turn as if nothing were due.
constexpr int kTakeTries = 4;

} // namespace

bool GrantReady(SocketRecord& r, uint8_t direction, size_t& len) {
    Settle(0);
    for (int tries = 0; tries < kTakeTries; ++tries) {
        int64_t now = NowMs();
        int64_t until = r.grantUntil.load(std::memory_order_relaxed);
        if (now >= until)
            return false;
        const int64_t ownLeft = r.budget[direction].load(std::memory_order_relaxed);
        const int64_t bothLeft = r.budget[2].load(std::memory_order_relaxed);
        const GrantSpread ownSpread = Spread(r, direction, until, ownLeft);
        const GrantSpread bothSpread = Spread(r, 2, until, bothLeft);
        int64_t own = GrantDue(ownSpread, now);
        int64_t both = GrantDue(bothSpread, now);
        int64_t ready = own < both ? own : both;
        if (ready <= 0 || !GrantPieceDue(ownSpread, now, len) ||
            !GrantPieceDue(bothSpread, now, len))
            return false;
        if (ready == kFree)
            return true;
        const int64_t bytes =
            static_cast<uint64_t>(ready) < len ? ready : static_cast<int64_t>(len);
        if (!Take(r.budget[direction], ownLeft, bytes))
            continue;
        if (!Take(r.budget[2], bothLeft, bytes)) {
            if (ownLeft != kFree)
                r.budget[direction].fetch_add(bytes, std::memory_order_relaxed);
            continue;
        }
        t_claim = Claim{&r,
                        r.grantFrom.load(std::memory_order_relaxed),
                        direction,
                        {ownLeft != kFree ? bytes : 0, bothLeft != kFree ? bytes : 0}};
        len = static_cast<size_t>(bytes);
        return true;
    }
    return false;
}

bool GrantAdmit(SocketRecord& r, const CallWait& call, uint8_t direction, size_t& len,
                bool& interrupted, bool& again) {
    for (;;) {
        if (r.refused.load(std::memory_order_relaxed))
            return true; // the caller sees the refusal
        if (GrantReady(r, direction, len))
            return true;
        int64_t now = NowMs();
        int64_t until = r.grantUntil.load(std::memory_order_relaxed);
        if (now < until) {
            // Nothing more is due yet: sleep until a worthwhile part is, or to the grant's
            // end when it is spent.
            int64_t own = GrantWaitMs(Spread(r, direction, until), now, len);
            int64_t both = GrantWaitMs(Spread(r, 2, until), now, len);
            int64_t wait = own > both ? own : both;
            if (wait < 1)
                wait = 1;
            if (wait > until - now)
                wait = until - now;
            if (RefuseNow(r.refusedIn, call, direction, now, wait, until - now)) {
                again = true;
                return true;
            }
            if (!PaceSleepMs(static_cast<int>(wait < kLongestGrantMs ? wait : kLongestGrantMs))) {
                interrupted = true;
                return true;
            }
            continue;
        }
        // One thread asks for the socket at a time; the others look again shortly. An ask
        // older than a reply's longest wait is taken as lost (a thread gone, a fork).
        int64_t asking = r.exchangeAt.load(std::memory_order_acquire);
        if (asking != 0 && now >= asking && now - asking < kReplyMs) {
            if (!PaceSleepMs(1)) {
                interrupted = true;
                return true;
            }
            continue;
        }
        if (!r.exchangeAt.compare_exchange_strong(asking, now, std::memory_order_acq_rel))
            continue;
        if (NowMs() < r.grantUntil.load(std::memory_order_acquire)) {
            r.exchangeAt.store(0, std::memory_order_release); // another thread just asked
            continue;
        }
        const bool asked = Exchange(r, static_cast<uint8_t>(1u << direction));
        r.exchangeAt.store(0, std::memory_order_release);
        if (!asked)
            return false;
    }
}

void GrantSpent(SocketRecord& r, uint8_t direction, uint64_t moved) {
    if (t_claim.record == &r && t_claim.direction == direction) {
        Settle(moved);
    } else { // a call that took no claim here (a signal handler's call took it over)
        Spend(r.budget[direction], moved);
        Spend(r.budget[2], moved);
    }
    r.moved[direction].fetch_add(moved, std::memory_order_relaxed);
    MovedUnderLimit(r.refusedIn);
}

bool GrantFreeOn(const SocketRecord& r, int fd, uint8_t direction) {
    if (r.heldFd.load(std::memory_order_relaxed) != fd ||
        r.copies.load(std::memory_order_relaxed) != 1 ||
        NowMs() >= r.grantUntil.load(std::memory_order_relaxed))
        return false;
    return r.budget[direction].load(std::memory_order_relaxed) == kFree &&
           r.budget[2].load(std::memory_order_relaxed) == kFree;
}

void GrantHeld(SocketRecord& r, uint8_t direction, uint64_t moved) {
    r.held[direction].fetch_add(moved, std::memory_order_relaxed);
}

void Confirmed(SocketRecord& r, int fd, bool same) {
    int32_t before = r.heldFd.load(std::memory_order_relaxed);
    if (before >= 0 && before != fd) {
        // Held back on another copy: that one is looked at now.
        Identity now;
        Confirmed(r, before, IdentityOf(before, now) && now == IdentityOfRecord(r));
    }
    for (int d = 0; d < 2; ++d) {
        uint64_t held = r.held[d].exchange(0, std::memory_order_relaxed);
        if (same && held > 0)
            r.moved[d].fetch_add(held, std::memory_order_relaxed);
    }
    r.heldFd.store(same ? fd : -1, std::memory_order_relaxed);
}

uint64_t TakeMoved(SocketRecord& r, uint8_t direction) {
    return r.moved[direction].exchange(0, std::memory_order_relaxed);
}

void PostMoved(int32_t id, uint8_t direction, uint64_t bytes) {
    while (bytes > 0) {
        proto::TTrafficRecord rec{};
        rec.SocketId = id;
        rec.Direction = direction;
        rec.Bytes = bytes > 0x7FFFFFFFu ? 0x7FFFFFFFu : static_cast<uint32_t>(bytes);
        bytes -= rec.Bytes;
        if (!Connected() || !PostReport(&rec, sizeof rec))
            return;
    }
}

namespace {

// A token bucket per direction, filled at the run's rate, at most a tenth of a second deep
// (and a quarter more, so a late wake-up is made up). Threads race on it without a lock:
// at worst one call more slips through, never a wait without end. Tokens are counted in
// millionths of a byte, so that a rate of a few bytes a second fills the bucket between
// wake-ups a tenth of a second apart instead of losing each fraction.
std::atomic<int64_t> g_tokens[2];
std::atomic<int64_t> g_tokensAtUs[2];
// The refusals of non-blocking calls: the bucket is all the process's sockets at once.
std::atomic<uint64_t> g_refusedIn[2];

constexpr int64_t kMicro = 1000000;

int32_t RunRate(uint8_t direction) {
    return direction == proto::DirUpload ? Process().runUpload : Process().runDownload;
}

} // namespace

bool LocalAdmit(const CallWait& call, uint8_t direction, size_t& len, bool& interrupted,
                bool& again) {
    const int64_t rate = RunRate(direction);
    if (rate <= 0)
        return false;
    const int64_t depth = rate / 10 * 125 / 100 > 0 ? rate / 10 * 125 / 100 : 1;
    const int64_t piece = depth / 4 > 0 ? depth / 4 : 1;
    for (;;) {
        int64_t now = NowUs();
        int64_t at = g_tokensAtUs[direction].exchange(now, std::memory_order_relaxed);
        int64_t tokens = g_tokens[direction].load(std::memory_order_relaxed);
        // A second of filling covers any depth; longer would only risk the product.
        const int64_t elapsed = now - at < kMicro ? (now - at > 0 ? now - at : 0) : kMicro;
        tokens = at == 0 ? depth * kMicro : tokens + rate * elapsed;
        if (tokens > depth * kMicro)
            tokens = depth * kMicro;
        g_tokens[direction].store(tokens, std::memory_order_relaxed);
        int64_t want = static_cast<uint64_t>(piece) < len ? piece : static_cast<int64_t>(len);
        if (tokens >= want * kMicro) {
            if (static_cast<uint64_t>(tokens / kMicro) < len)
                len = static_cast<size_t>(tokens / kMicro);
            return true;
        }
        int64_t waitMs = (want * kMicro - tokens) / rate / 1000 + 1;
        if (waitMs > 100)
            waitMs = 100;
        if (RefuseNow(g_refusedIn[direction], call, direction, now / 1000, waitMs, waitMs)) {
            again = true;
            return false;
        }
        if (!PaceSleepMs(static_cast<int>(waitMs))) {
            interrupted = true;
            return false;
        }
    }
}

void LocalSpent(uint8_t direction, uint64_t moved) {
    g_tokens[direction].fetch_sub(static_cast<int64_t>(moved) * kMicro, std::memory_order_relaxed);
    MovedUnderLimit(g_refusedIn[direction]);
}

} // namespace vq::sp
