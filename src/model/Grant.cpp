#include "model/Grant.h"

#include <algorithm>
#include <climits>
#include <cmath>
#include <vector>

#include "model/Application.h"
#include "model/Arith.h"
#include "model/Instance.h"
#include "model/Socket.h"
#include "model/System.h"
#include "model/Traffic.h"

namespace vq {

namespace {

constexpr int kRecountMs = 20;   // how stale a node's count of wanting sockets may be
constexpr int64_t kMilli = 1000; // held rates are kept in thousandths of bytes per second

// A grant's time is one of these: each divides the one-second window, so the grants of
// sockets that started together tile every second alike, even where each spends its budget
// in a few pieces.
constexpr int32_t kGrantTimes[] = {kGrantMs, 125, 200, 250, 500, kMaxGrantMs};

int32_t GrantTimeOf(long double wantedMs) {
    for (int32_t ms : kGrantTimes)
        if (wantedMs <= ms)
            return ms;
    return kMaxGrantMs;
}

bool Unlimited(int32_t v) {
    return v == kAllowanceNoLimit || v == kAllowanceExcluded;
}

// Until when the socket's last grant holds its rate under the limits above it.
int64_t HeldUntil(const TxoCSocket& s) {
    return s.LastGrantMs > 0 ? s.LastGrantAt + s.LastGrantMs + kCommitGraceMs : INT64_MIN;
}

void Count(TxoNetNode* node, int64_t nowMs, int32_t (&active)[3], int64_t (&held)[3]) {
    if (node->Kind == TxoNodeKind::Socket) {
        auto* s = static_cast<TxoCSocket*>(node);
        const bool up = nowMs < s->WantsUntil[0];
        const bool down = nowMs < s->WantsUntil[1];
        active[0] += up;
        active[1] += down;
        active[2] += up || down;
        if (nowMs < HeldUntil(*s))
            for (int k = 0; k < 3; ++k)
                held[k] += s->GrantRate[k];
    }
    for (TxoNetNode* child : node->Children)
        Count(child, nowMs, active, held);
}

// The node with its count of the sockets below that want each way (the asker counts
// itself) and of the rates their grants hold, recounted when stale.
TxoNetNode& Active(TxoNetNode* node, int64_t nowMs) {
    if (node->GrantActiveAt == INT64_MIN || nowMs - node->GrantActiveAt >= kRecountMs ||
        nowMs < node->GrantActiveAt) {
        int32_t active[3] = {0, 0, 0};
        int64_t held[3] = {0, 0, 0};
        Count(node, nowMs, active, held);
        std::copy(active, active + 3, node->GrantActive);
        std::copy(held, held + 3, node->GrantCommitted);
        node->GrantActiveAt = nowMs;
    }
    return *node;
}

// Whether the node's count holds the socket's last grant: it was alive at the recount, or
// given after it.
bool Counted(const TxoNetNode& node, const TxoCSocket& s) {
    return HeldUntil(s) > node.GrantActiveAt;
}

// The rate (thousandths of bytes per second) that the other sockets' grants below node hold.
int64_t HeldByOthers(const TxoNetNode& node, const TxoCSocket& asker, int k) {
    const int64_t held = node.GrantCommitted[k] - (Counted(node, asker) ? asker.GrantRate[k] : 0);
    return std::max<int64_t>(0, held);
}

int32_t Word(const TxoAllowance& r, int k) {
    return k == 0 ? r.Upload : k == 1 ? r.Download : r.Combined;
}

// The asker's part of its application's entitled rate: the application's processes that
// want to move data that way divide it as applications divide the line (the reserved share
// by their weights, the rest evenly), so two processes of one program split like two
// programs of their priorities; a process's part goes evenly to its sockets.
long double PrioritisedRate(TxoCSystem& system, TxoCApplication& app, TxoCSocket& asker, int k,
                            int32_t line, bool asks, int64_t nowMs) {
    const long double entitled =
        static_cast<long double>(EntitledRate(system, app, k, line, nowMs));
    TxoNetNode* own = &asker; // the application's child on the asker's path
    while (own->Parent && own->Parent != &app)
        own = own->Parent;
    int64_t weights = 0, ownWeight = 0;
    int32_t wanting = 0;
    for (TxoNetNode* child : app.Children) {
        const bool mine = child == own;
        if (!mine && Active(child, nowMs).GrantActive[k] == 0)
            continue;
        const int64_t w = child->Kind == TxoNodeKind::Instance
                              ? std::max(0, app.InstanceWeight(*static_cast<TxoCInstance*>(child)))
                              : 0;
        weights += w;
        ++wanting;
        if (mine)
            ownWeight = w;
    }
    const long double share =
        std::clamp<long double>(k == 0 ? app.ULShare : app.DLShare, 0, entitled);
    const long double reserved =
        weights > 0 ? share * ownWeight / weights : share / std::max<int32_t>(1, wanting);
    const long double part = reserved + (entitled - share) / std::max<int32_t>(1, wanting);
    const int32_t sockets = Active(own, nowMs).GrantActive[k] + (asks ? 0 : 1);
    return part / std::max<int32_t>(1, sockets);
}

bool Prioritised(TxoNetNode* n, TxoNetNode* child) {
    if (n->Kind != TxoNodeKind::System || !child || child->Kind != TxoNodeKind::Application)
        return false;
    return static_cast<TxoCSystem*>(n)->Prioritising();
}

// One limit above the socket, one way: the socket's fair part of its rate, what the other
// sockets' grants leave of it (both bytes per second) and what its window has left.
struct LimitPart {
    int k;
    int32_t rate;
    long double fair;
    long double free;
    int32_t remaining;
};

} // namespace

// With prioritisation on, an application's part of the line: its reserved share, and an
// even part of what the shares leave free among the applications that want to move data
// that way. Without it the asking applications would split the line by who asks first,
// whatever their priorities.
int64_t EntitledRate(TxoCSystem& system, TxoCApplication& app, int k, int32_t line, int64_t nowMs) {
    int64_t shares = 0;
    int32_t wanting = 0;
    for (TxoNetNode* child : system.Children) {
        if (child->Kind != TxoNodeKind::Application)
            continue;
        auto* a = static_cast<TxoCApplication*>(child);
        shares += k == 0 ? a->ULShare : a->DLShare;
        wanting += Active(a, nowMs).GrantActive[k] > 0;
    }
    const int64_t free = std::max<int64_t>(0, int64_t{line} - shares);
    return (k == 0 ? app.ULShare : app.DLShare) + free / std::max<int32_t>(1, wanting);
}

TxoGrant GrantFor(TxoCSocket& socket, uint8_t wants, int64_t nowMs) {
    for (int d = 0; d < 2; ++d) {
        if (!(wants & (1 << d)))
            continue;
        // A socket that starts wanting counts at once above it: a newcomer's share must not
        // wait for the next recount.
        if (nowMs >= socket.WantsUntil[d])
            for (TxoNetNode* n = &socket; n; n = n->Parent)
                n->GrantActiveAt = INT64_MIN;
        socket.WantsUntil[d] = std::max(socket.WantsUntil[d], nowMs + kGrantMs + kActiveMs);
    }
    if (socket.Excluded)
        return {kAllowanceExcluded, kAllowanceExcluded, kAllowanceExcluded, kMaxGrantMs};

    std::vector<LimitPart> parts;
    int32_t sharing = 1;
    long double slowest = INFINITY; // the smallest fair part, bytes per second
    bool squeezed = false;          // others' grants leave less than the fair part
    TxoNetNode* child = nullptr;
    for (TxoNetNode* n = &socket; n; child = n, n = n->Parent) {
        TxoAllowance rates;
        n->OwnRates(rates);
        if (Unlimited(rates.Upload) && Unlimited(rates.Download) && Unlimited(rates.Combined))
            continue;
        TxoAllowance left;
        n->OwnAllowance(child, left);
        const bool prioritised = Prioritised(n, child);
        // Under prioritisation the line is shared among applications first, then among
        // each application's processes and their sockets.
        const TxoNetNode& held = Active(n, nowMs);
        const TxoNetNode& sharers = prioritised ? Active(child, nowMs) : held;
        for (int k = 0; k < 3; ++k) {
            const int32_t rate = Word(rates, k);
            const int32_t remaining = Word(left, k);
            if (Unlimited(rate) || Unlimited(remaining))
                continue;
            // A socket asking for the other way still gets a part of it: it shares too.
            const bool asks = k < 2 ? (wants >> k & 1) != 0 : wants != 0;
            const int32_t count = sharers.GrantActive[k] + (asks ? 0 : 1);
            sharing = std::max(sharing, count);
            const long double fair =
                prioritised && k < 2 ? PrioritisedRate(*static_cast<TxoCSystem*>(n),
                                                       *static_cast<TxoCApplication*>(child),
                                                       socket, k, rate, asks, nowMs)
                                     : static_cast<long double>(rate) / std::max<int32_t>(1, count);
            const long double free = std::max<long double>(
                0, static_cast<long double>(rate) -
                       static_cast<long double>(HeldByOthers(held, socket, k)) / kMilli);
            parts.push_back({k, rate, fair, free, remaining});
            squeezed = squeezed || (asks && free < fair);
            if (fair > 0)
                slowest = std::min(slowest, fair);
        }
    }
    // Each socket then asks about as often as one would alone (10 ms a sharing socket), so
    // a hundred waiting sockets do not keep the controller busy; a share below a byte asks
    // for longer. A socket squeezed by grants given before it came asks again soon: those
    // end within their time, and what they leave is its part.
    long double wantedMs = squeezed ? kGrantMs : static_cast<long double>(kGrantMs) * sharing / 10;
    if (slowest < INFINITY)
        wantedMs = std::max(wantedMs, std::ceil(1000 / slowest));
    const int32_t validMs = GrantTimeOf(wantedMs);
    // The time this grant pays for: its own, and how late the socket came back for it.
    int64_t late = 0;
    if (socket.LastGrantMs > 0)
        late = std::clamp<int64_t>(
            nowMs - socket.LastGrantAt - socket.LastGrantMs, 0,
            std::min<int64_t>(int64_t{validMs} * kLateMakeUpPercent / 100, kMaxMakeUpMs));
    const int64_t spanMs = validMs + late;

    long double exact[3] = {0, 0, 0};
    bool limited[3] = {false, false, false};
    const long double seconds = static_cast<long double>(spanMs) / 1000;
    for (const LimitPart& p : parts) {
        const long double slack =
            static_cast<long double>(p.rate) * validMs / 1000 * kWindowSlackGrants;
        long double part = std::min(std::min(p.fair, p.free) * seconds, p.remaining + slack);
        // More sockets than the limit's bytes per second: each still moves a byte a grant.
        if (p.rate > 0 && p.fair * seconds < 1)
            part = std::max<long double>(part, 1);
        part = std::max<long double>(0, part);
        exact[p.k] = limited[p.k] ? std::min(exact[p.k], part) : part;
        limited[p.k] = true;
    }
    // Whole bytes; what rounding down keeps back comes with the next grant, so small
    // budgets add up to the rate.
    int64_t grant[3] = {kAllowanceNoLimit, kAllowanceNoLimit, kAllowanceNoLimit};
    for (int k = 0; k < 3; ++k) {
        if (!limited[k]) {
            socket.GrantCarry[k] = 0;
            continue;
        }
        const long double whole = exact[k] + socket.GrantCarry[k];
        grant[k] = std::min<int64_t>(INT32_MAX, static_cast<int64_t>(std::floor(whole)));
        // A budget must not read as one of the patterns (no limit, excluded).
        if (grant[k] == kAllowanceNoLimit || grant[k] == kAllowanceExcluded)
            --grant[k];
        socket.GrantCarry[k] = static_cast<double>(std::clamp<long double>(whole - grant[k], 0, 1));
    }
    // What the grant holds under every limit above the socket until it ends: its rate for
    // its own time (a late return's make-up is paid for by the time the socket was away).
    int64_t rate[3] = {0, 0, 0};
    for (int k = 0; k < 3; ++k)
        if (limited[k])
            rate[k] = grant[k] * 1000 * kMilli / spanMs;
    for (TxoNetNode* n = &socket; n; n = n->Parent) {
        const bool counted = Counted(*n, socket);
        for (int k = 0; k < 3; ++k)
            n->GrantCommitted[k] += rate[k] - (counted ? socket.GrantRate[k] : 0);
    }
    std::copy(rate, rate + 3, socket.GrantRate);
    for (int d = 0; d < 2; ++d)
        if (wants & (1 << d))
            socket.WantsUntil[d] = nowMs + validMs + kActiveMs;
    socket.LastGrantAt = nowMs;
    socket.LastGrantMs = validMs;
    return {Low32(grant[0]), Low32(grant[1]), Low32(grant[2]), validMs};
}

} // namespace vq
