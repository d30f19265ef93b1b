/*
 * Keeps a socket's transfers in a queue and tells how many bytes of each direction lie within the
 * last Window milliseconds. Add appends a packet, trims the old end and voids the cached answer.
 * GetBytes repeats the cached sums up to ValidUntil and then counts again, either by subtracting
 * what has left the window or by a full walk that also rebuilds the incremental state. Entries
 * before first_ are still queued but no longer part of runUL_ and runDL_.
 */
#include "model/Packages.h"

#include <cmath>

#include "platform/Clock.h"

namespace vq {
namespace {

constexpr double kMsPerDay = 86400000.0;

// The sums are unsigned so that an overflow wraps, and subtracting the same packet later restores
// the exact value.
void AddTo(uint32_t& ul, uint32_t& dl, const TxoPacket& p) {
    if (p.Direction == 0)
        ul += static_cast<uint32_t>(p.Bytes);
    else
        dl += static_cast<uint32_t>(p.Bytes);
}

void SubtractFrom(uint32_t& ul, uint32_t& dl, const TxoPacket& p) {
    if (p.Direction == 0)
        ul -= static_cast<uint32_t>(p.Bytes);
    else
        dl -= static_cast<uint32_t>(p.Bytes);
}

} // namespace

int64_t TxoPackages::MsBetween(double a, double b) {
    const double ms = std::fabs(a - b) * kMsPerDay;
    // Written as a negation so that NaN ends here too; the bound lies below INT64_MAX, which keeps
    // the cast in range.
    if (!(ms < 9.2e18))
        return INT64_MAX;
    return static_cast<int64_t>(ms);
}

double TxoPackages::Expiry(double time, int32_t ms) {
    return time + ms / kMsPerDay;
}

void TxoPackages::Add(uint8_t direction, int32_t bytes) {
    Add(direction, bytes, Clock::Now());
}

void TxoPackages::Add(uint8_t direction, int32_t bytes, double now) {
    ValidUntil = 0;
    // A packet older than its predecessor breaks the time order that first_ relies on, so the next
    // count walks the list.
    if (!entries_.empty() && now < entries_.back().Time)
        incremental_ = false;
    entries_.push_back(TxoPacket{direction, bytes, now});
    AddTo(runUL_, runDL_, entries_.back());
    while (!entries_.empty() && MsBetween(now, entries_.front().Time) > Window) {
        // An entry before first_ was subtracted when it left the window and must not be subtracted
        // twice; first_ moves down because pop_front shifts the indexes by one.
        if (first_ > 0)
            --first_;
        else
            SubtractFrom(runUL_, runDL_, entries_.front());
        entries_.pop_front();
    }
}

void TxoPackages::GetBytes(int32_t& ul, int32_t& dl) {
    GetBytes(ul, dl, Clock::Now());
}

void TxoPackages::GetBytes(int32_t& ul, int32_t& dl, double now) {
    if (now <= ValidUntil) {
        ul = ULBytes;
        dl = DLBytes;
        return;
    }
    // Counting only what left the window since the last count gives the full count's
    // result while time runs forward over a list in time order.
    if (incremental_ && now >= lastNow_ && (entries_.empty() || now >= entries_.back().Time))
        CountIncrementally(now);
    else
        CountAll(now);
    lastNow_ = now;
    ul = ULBytes;
    dl = DLBytes;
}

void TxoPackages::CountIncrementally(double now) {
    while (first_ < entries_.size() && MsBetween(now, entries_[first_].Time) > Window) {
        SubtractFrom(runUL_, runDL_, entries_[first_]);
        ++first_;
    }
    counted_ = static_cast<int>(entries_.size() - first_);
    ULBytes = static_cast<int32_t>(runUL_);
    DLBytes = static_cast<int32_t>(runDL_);
    // The oldest counted packet leaves first, so the sums hold until then: with a window of 1000
    // ms and packets at 0 and 400 ms, until 1000 ms.
    if (counted_ > 0)
        ValidUntil = Expiry(entries_[first_].Time, Window);
}

void TxoPackages::CountAll(double now) {
    // From the newest: stop at the first packet older than the window.
    uint32_t ul = 0;
    uint32_t dl = 0;
    size_t oldest = entries_.size();
    for (size_t i = entries_.size(); i-- > 0;) {
        if (MsBetween(now, entries_[i].Time) > Window)
            break;
        AddTo(ul, dl, entries_[i]);
        oldest = i;
    }
    counted_ = static_cast<int>(entries_.size() - oldest);
    ULBytes = static_cast<int32_t>(ul);
    DLBytes = static_cast<int32_t>(dl);
    if (counted_ > 0)
        ValidUntil = Expiry(entries_[oldest].Time, Window);

    // Back to counting incrementally once the list is in time order and not ahead of now.
    bool ordered = entries_.empty() || now >= entries_.back().Time;
    for (size_t i = 1; ordered && i < entries_.size(); ++i)
        ordered = entries_[i - 1].Time <= entries_[i].Time;
    if (ordered) {
        first_ = oldest;
        runUL_ = ul;
        runDL_ = dl;
        incremental_ = true;
    }
}

void TxoPackages::Clear() {
    entries_.clear();
    first_ = 0;
    runUL_ = runDL_ = 0;
    incremental_ = true;
}

void TxoPackages::SetWindow(int32_t ms) {
    Window = ms;
    // first_ and the running sums belong to the old window; a longer one may take in entries that
    // were already subtracted.
    incremental_ = false;
}

} // namespace vq
