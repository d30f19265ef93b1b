#include "model/Grant.h"

#include <algorithm>
#include <climits>

#include "model/Application.h"
#include "model/Arith.h"
#include "model/Socket.h"
#include "model/System.h"
#include "model/Traffic.h"

namespace vq {

namespace {

constexpr int kRecountMs = 20; // how stale a node's count of wanting sockets may be

bool Unlimited(int32_t v) {
    return v == kAllowanceNoLimit || v == kAllowanceExcluded;
}

void Count(TxoNetNode* node, int64_t nowMs, int32_t (&active)[3]) {
    if (node->Kind == TxoNodeKind::Socket) {
        auto* s = static_cast<TxoCSocket*>(node);
        const bool up = nowMs < s->WantsUntil[0];
        const bool down = nowMs < s->WantsUntil[1];
        active[0] += up;
        active[1] += down;
        active[2] += up || down;
    }
    for (TxoNetNode* child : node->Children)
        Count(child, nowMs, active);
}

// Sockets below node that want each way (the asker counts itself).
const int32_t* Active(TxoNetNode* node, int64_t nowMs) {
    if (node->GrantActiveAt == INT64_MIN || nowMs - node->GrantActiveAt >= kRecountMs ||
        nowMs < node->GrantActiveAt) {
        int32_t active[3] = {0, 0, 0};
        Count(node, nowMs, active);
        std::copy(active, active + 3, node->GrantActive);
        node->GrantActiveAt = nowMs;
    }
    return node->GrantActive;
}

int32_t Word(const TxoAllowance& r, int k) {
    return k == 0 ? r.Upload : k == 1 ? r.Download : r.Combined;
}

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
        wanting += Active(a, nowMs)[k] > 0;
    }
    const int64_t free = std::max<int64_t>(0, int64_t{line} - shares);
    return (k == 0 ? app.ULShare : app.DLShare) + free / std::max<int32_t>(1, wanting);
}

bool Prioritised(TxoNetNode* n, TxoNetNode* child) {
    if (n->Kind != TxoNodeKind::System || !child || child->Kind != TxoNodeKind::Application)
        return false;
    return static_cast<TxoCSystem*>(n)->Prioritising();
}

} // namespace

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

    // First pass: how many sockets share the busiest limit decides the grant's time.
    int32_t sharing = 1;
    for (TxoNetNode* n = &socket; n; n = n->Parent) {
        TxoAllowance rates;
        n->OwnRates(rates);
        if (Unlimited(rates.Upload) && Unlimited(rates.Download) && Unlimited(rates.Combined))
            continue;
        const int32_t* active = Active(n, nowMs);
        for (int k = 0; k < 3; ++k)
            if (!Unlimited(Word(rates, k)))
                sharing = std::max(sharing, active[k]);
    }
    // Each socket then asks about as often as one would alone, so a hundred waiting
    // sockets do not keep the controller busy.
    const int32_t validMs = std::clamp(kGrantMs * sharing / 10, kGrantMs, kMaxGrantMs);
    // The time this grant pays for: its own, and how late the socket came back for it.
    int64_t late = 0;
    if (socket.LastGrantMs > 0)
        late = std::clamp<int64_t>(nowMs - socket.LastGrantAt - socket.LastGrantMs, 0,
                                   int64_t{validMs} * kLateMakeUpPercent / 100);
    const int64_t spanMs = validMs + late;

    int64_t grant[3] = {kAllowanceNoLimit, kAllowanceNoLimit, kAllowanceNoLimit};
    bool limited[3] = {false, false, false};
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
        // each application's sockets.
        const int32_t* active = Active(prioritised ? child : n, nowMs);
        for (int k = 0; k < 3; ++k) {
            const int32_t rate = Word(rates, k);
            const int32_t remaining = Word(left, k);
            if (Unlimited(rate) || Unlimited(remaining))
                continue;
            const int64_t entitled =
                prioritised && k < 2
                    ? EntitledRate(*static_cast<TxoCSystem*>(n),
                                   *static_cast<TxoCApplication*>(child), k, rate, nowMs)
                    : rate;
            const int64_t byRate = entitled * spanMs / 1000 / std::max<int32_t>(1, active[k]);
            const int64_t slack = int64_t{rate} * validMs / 1000 * kWindowSlackGrants;
            const int64_t part =
                std::max<int64_t>(0, std::min<int64_t>(byRate, int64_t{remaining} + slack));
            grant[k] = limited[k] ? std::min(grant[k], part) : part;
            limited[k] = true;
        }
    }
    for (int d = 0; d < 2; ++d)
        if (wants & (1 << d))
            socket.WantsUntil[d] = nowMs + validMs + kActiveMs;
    socket.LastGrantAt = nowMs;
    socket.LastGrantMs = validMs;
    return {Low32(grant[0]), Low32(grant[1]), Low32(grant[2]), validMs};
}

} // namespace vq
