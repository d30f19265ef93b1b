#include "vqsp32/Grant.h"

#include <climits>

#include "provider/ProviderProtocol.h"
#include "vqsp32/Connection.h"
#include "vqsp32/FdTable.h"
#include "vqsp32/Process.h"

namespace vq::sp {

namespace {

constexpr int64_t kFree = INT64_MAX;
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
    if (!Ask(proto::UM_GRANT_EXCHANGE, &request, sizeof request, reply))
        return false; // the controller is gone: what was moved is lost with it
    proto::TGrantRecord grant{proto::kAllowanceNoLimit, proto::kAllowanceNoLimit,
                              proto::kAllowanceNoLimit, 100};
    // Reply 0: no grant for now (an unknown socket, the bandwidth test): free for a while.
    if (reply == BlockNumber() && !ReadFirstBlock(&grant, sizeof grant))
        return false;
    int valid = grant.ValidMs;
    if (valid < 1)
        valid = 1;
    if (valid > kLongestGrantMs)
        valid = kLongestGrantMs;
    r.budget[0].store(Budget(grant.Upload), std::memory_order_relaxed);
    r.budget[1].store(Budget(grant.Download), std::memory_order_relaxed);
    r.budget[2].store(Budget(grant.Combined), std::memory_order_relaxed);
    r.grantUntil.store(NowMs() + valid, std::memory_order_relaxed);
    return true;
}

void Spend(std::atomic<int64_t>& budget, uint64_t moved) {
    if (budget.load(std::memory_order_relaxed) != kFree)
        budget.fetch_sub(static_cast<int64_t>(moved), std::memory_order_relaxed);
}

} // namespace

bool GrantAdmit(SocketRecord& r, uint8_t direction, size_t& len) {
    for (;;) {
        int64_t now = NowMs();
        int64_t until = r.grantUntil.load(std::memory_order_relaxed);
        if (now < until) {
            int64_t own = r.budget[direction].load(std::memory_order_relaxed);
            int64_t both = r.budget[2].load(std::memory_order_relaxed);
            int64_t left = own < both ? own : both;
            if (left > 0) {
                if (left != kFree && static_cast<uint64_t>(left) < len)
                    len = static_cast<size_t>(left);
                return true;
            }
            // Spent: nothing more is due before the grant ends.
            int64_t wait = until - now;
            SleepMs(static_cast<int>(wait < kLongestGrantMs ? wait : kLongestGrantMs));
            continue;
        }
        if (!Exchange(r, static_cast<uint8_t>(1u << direction)))
            return false;
    }
}

void GrantSpent(SocketRecord& r, uint8_t direction, uint64_t moved) {
    Spend(r.budget[direction], moved);
    Spend(r.budget[2], moved);
    r.moved[direction].fetch_add(moved, std::memory_order_relaxed);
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

} // namespace vq::sp
