#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>

namespace vq {

// One reported transfer of a socket.
struct TxoPacket {
    uint8_t Direction = 0; // 0 upload, anything else download
    int32_t Bytes = 0;
    double Time = 0; // date-time of the report
};

// A socket's transfers of the last Window milliseconds with cached window sums. The sums
// stay valid up to ValidUntil; after that they are counted again. While time runs forward
// the count only drops the packets that left the window since the last count, so a count
// costs what left, not the whole list.
class TxoPackages {
public:
    // Milliseconds between two date-times: absolute difference, truncated.
    static int64_t MsBetween(double a, double b);
    // The moment a packet of this time leaves a window of ms milliseconds.
    static double Expiry(double time, int32_t ms);

    void Add(uint8_t direction, int32_t bytes);
    void Add(uint8_t direction, int32_t bytes, double now);
    void GetBytes(int32_t& ul, int32_t& dl);
    void GetBytes(int32_t& ul, int32_t& dl, double now);
    void Clear();
    void SetWindow(int32_t ms);

    int Count() const { return static_cast<int>(entries_.size()); }
    // Entry i, 0 being the newest.
    const TxoPacket& Entry(int i) const {
        return entries_[entries_.size() - 1 - static_cast<size_t>(i)];
    }
    // Number of packets the last count included.
    int CountedEntries() const { return counted_; }

    double ValidUntil = 0;
    int32_t Window = 1000;
    int32_t DLBytes = 0;
    int32_t ULBytes = 0;

private:
    void CountAll(double now);
    void CountIncrementally(double now);

    std::deque<TxoPacket> entries_; // oldest first
    // Incremental state: entries from first_ on are inside the window as of lastNow_, and
    // runUL_/runDL_ are their sums (wrapping like the 32-bit sums).
    size_t first_ = 0;
    uint32_t runUL_ = 0;
    uint32_t runDL_ = 0;
    double lastNow_ = 0;
    bool incremental_ = true; // false after time ran backwards or the window changed
    int counted_ = 0;
};

} // namespace vq
