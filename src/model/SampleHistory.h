#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

namespace vq {

// One slice of the rate history. Date-times are days since 30 December 1899.
struct TxoTraceSample {
    uint32_t UL = 0;
    uint32_t DL = 0;
    double Start = 0;
    double End = 0;
};

// When a tree's recent sweeps ran: the root's tracer counts them, and a parked history reads
// its idle samples from here instead of being visited by every sweep.
struct TxoSweepClock {
    static constexpr uint64_t kKept = 64; // more than any rate window the tracers use
    uint64_t Sweeps = 0;                  // sweeps so far; sweep k ran at At(k)
    double Times[kKept] = {};

    void Record(double now) { Times[++Sweeps % kKept] = now; }
    double At(uint64_t k) const { return Times[k % kKept]; }
    // The oldest sweep whose time is still kept.
    uint64_t OldestKept() const { return Sweeps >= kKept ? Sweeps - kKept + 1 : 1; }
};

// A node's rate history, newest first, read like a double-ended queue of samples. A busy
// socket's history is mostly distinct samples; a quiet one's is mostly empty samples, so the
// history keeps the newest Exact samples as they are and merges older runs of empty samples
// (no bytes, each starting where the next older one ended) into one entry whose inner
// boundaries are spread evenly between the run's exact start and end. A parked history
// grows by one empty sample per sweep of its clock without being touched; any change
// makes those samples real first.
class TxoSampleHistory {
public:
    TxoSampleHistory() = default;
    ~TxoSampleHistory();
    TxoSampleHistory(const TxoSampleHistory&) = delete;
    TxoSampleHistory& operator=(const TxoSampleHistory&) = delete;

    size_t size() const;
    bool empty() const { return size() == 0; }
    // Index 0 is the newest sample.
    TxoTraceSample operator[](size_t index) const;
    TxoTraceSample front() const { return (*this)[0]; }
    TxoTraceSample back() const { return (*this)[size() - 1]; }
    void push_front(const TxoTraceSample& sample);
    void pop_back();
    void clear();

    // How many of the newest samples stay apart, and the most samples the history holds
    // (what room it takes; the owner drops the oldest).
    void SetBounds(size_t exact, size_t most);

    // From now on every sweep of clock adds an empty sample that ended at that sweep; the
    // newest sample so far ended at the clock's current sweep. Shown up to the bound.
    // parked (may be null) counts the parked histories of a node's children: one more now,
    // one less when the parking ends, whatever ends it; it must outlive the parking.
    void Park(std::shared_ptr<const TxoSweepClock> clock, size_t* parked);
    bool Parked() const { return clock_ != nullptr; }
    bool ParkedOn(const TxoSweepClock* clock) const { return clock_.get() == clock; }
    // Makes the samples of the sweeps since Park real and ends the parking.
    void Unpark();

private:
    // Count > 1: a run of empty samples from Sample.Start to Sample.End.
    struct Entry {
        TxoTraceSample Sample;
        uint32_t Count = 1;
    };

    // A ring of values, index 0 the front; grows up to a bound, shrinks when mostly empty.
    template <typename T> class Ring {
    public:
        size_t size() const { return count_; }
        bool empty() const { return count_ == 0; }
        T& operator[](size_t i) { return items_[Slot(i)]; }
        const T& operator[](size_t i) const { return items_[Slot(i)]; }
        T& front() { return (*this)[0]; }
        T& back() { return (*this)[count_ - 1]; }
        void push_front(const T& value, size_t bound);
        void pop_back();
        void clear();

    private:
        // head_ and i are both below the capacity: one subtraction wraps (no division).
        size_t Slot(size_t i) const {
            const size_t at = head_ + i;
            return at >= items_.size() ? at - items_.size() : at;
        }
        void Resize(size_t capacity);
        std::vector<T> items_;
        size_t head_ = 0;
        size_t count_ = 0;
    };

    static bool Idle(const TxoTraceSample& s) { return s.UL == 0 && s.DL == 0; }
    static TxoTraceSample InRun(const Entry& e, size_t k); // k: 0 the run's newest
    size_t Stored() const { return recent_.size() + olderCount_; }
    // Room for the older part at its longest, and the sample that comes before the owner
    // drops the oldest.
    size_t OlderBound() const { return (most_ > exact_ ? most_ - exact_ : 0) + 1; }
    size_t Pending() const;
    TxoTraceSample Virtual(size_t index) const;
    TxoTraceSample Older(size_t index) const;
    // Puts a sample that leaves the exact part at the front of the older part.
    void PushOlder(const TxoTraceSample& sample);
    void PushRun(double start, double end, uint64_t count);
    void PushExact(const TxoTraceSample& sample);
    void DropOldest(size_t count);
    void EndParking();

    Ring<TxoTraceSample> recent_; // the newest samples, at most exact_
    Ring<Entry> older_;
    size_t olderCount_ = 0; // samples in older_
    size_t runs_ = 0;       // entries of older_ that hold more than one sample
    size_t exact_ = 20;
    size_t most_ = 500;
    // The last lookup in older_: entry and the index of its newest sample.
    mutable size_t cursorEntry_ = 0;
    mutable size_t cursorFirst_ = 0;
    // Parking: the clock and its sweep that ended the newest stored sample.
    std::shared_ptr<const TxoSweepClock> clock_;
    size_t* parkedCount_ = nullptr;
    uint64_t parkedAt_ = 0;
    double parkedEnd_ = 0;  // when that sweep ran
    size_t parkedHeld_ = 0; // what was stored then: shown even where it exceeds the bound
};

} // namespace vq
