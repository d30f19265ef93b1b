#include "model/SampleHistory.h"

#include <algorithm>

namespace vq {

template <typename T> void TxoSampleHistory::Ring<T>::push_front(const T& value, size_t bound) {
    const size_t capacity = items_.size();
    if (count_ == capacity) {
        size_t grown = std::max<size_t>(4, capacity * 2);
        if (bound > capacity && grown > bound)
            grown = bound;
        Resize(grown);
    }
    head_ = head_ == 0 ? items_.size() - 1 : head_ - 1;
    items_[head_] = value;
    ++count_;
}

template <typename T> void TxoSampleHistory::Ring<T>::pop_back() {
    --count_;
    // A history that emptied gives back what its busy time took.
    if (items_.size() > 8 && count_ < items_.size() / 4)
        Resize(items_.size() / 2);
}

template <typename T> void TxoSampleHistory::Ring<T>::clear() {
    std::vector<T>().swap(items_);
    head_ = count_ = 0;
}

template <typename T> void TxoSampleHistory::Ring<T>::Resize(size_t capacity) {
    std::vector<T> items(capacity);
    for (size_t i = 0; i < count_; ++i)
        items[i] = (*this)[i];
    items_.swap(items);
    head_ = 0;
}

size_t TxoSampleHistory::Pending() const {
    return clock_ ? static_cast<size_t>(clock_->Sweeps - parkedAt_) : 0;
}

size_t TxoSampleHistory::size() const {
    if (!clock_)
        return Stored();
    return std::min(Stored() + Pending(), std::max(most_, parkedHeld_));
}

TxoTraceSample TxoSampleHistory::InRun(const Entry& e, size_t k) {
    if (e.Count == 1)
        return e.Sample;
    const double step = (e.Sample.End - e.Sample.Start) / e.Count;
    TxoTraceSample s;
    s.End = k == 0 ? e.Sample.End : e.Sample.End - static_cast<double>(k) * step;
    s.Start = k + 1 == e.Count ? e.Sample.Start : e.Sample.End - static_cast<double>(k + 1) * step;
    return s;
}

TxoTraceSample TxoSampleHistory::Virtual(size_t index) const {
    // Sweep j ended the sample; the newest kept sweep times are exact, older ones spread
    // evenly between the parking and the oldest kept sweep.
    const uint64_t j = clock_->Sweeps - index;
    const uint64_t oldest = clock_->OldestKept();
    TxoTraceSample s;
    if (j >= oldest && (j - 1 == parkedAt_ || j - 1 >= oldest)) {
        s.End = clock_->At(j);
        s.Start = j - 1 == parkedAt_ ? parkedEnd_ : clock_->At(j - 1);
        return s;
    }
    const double step = (clock_->At(oldest) - parkedEnd_) / static_cast<double>(oldest - parkedAt_);
    s.End =
        j == oldest ? clock_->At(oldest) : parkedEnd_ + static_cast<double>(j - parkedAt_) * step;
    s.Start = parkedEnd_ + static_cast<double>(j - parkedAt_ - 1) * step;
    return s;
}

TxoTraceSample TxoSampleHistory::Older(size_t index) const {
    if (runs_ == 0)
        return older_[index].Sample;
    // Reading walks on from the last lookup: a graph reads the samples in order.
    if (cursorEntry_ >= older_.size() || index < cursorFirst_)
        cursorEntry_ = cursorFirst_ = 0;
    while (index >= cursorFirst_ + older_[cursorEntry_].Count) {
        cursorFirst_ += older_[cursorEntry_].Count;
        ++cursorEntry_;
    }
    return InRun(older_[cursorEntry_], index - cursorFirst_);
}

TxoTraceSample TxoSampleHistory::operator[](size_t index) const {
    if (clock_) {
        const size_t pending = Pending();
        if (index < pending)
            return Virtual(index);
        index -= pending;
    }
    if (index < recent_.size())
        return recent_[index];
    return Older(index - recent_.size());
}

void TxoSampleHistory::PushOlder(const TxoTraceSample& sample) {
    cursorEntry_ = cursorFirst_ = 0;
    ++olderCount_;
    if (Idle(sample) && !older_.empty()) {
        Entry& front = older_.front();
        if (Idle(front.Sample) && front.Sample.End == sample.Start) {
            front.Sample.End = sample.End;
            if (front.Count++ == 1)
                ++runs_;
            return;
        }
    }
    older_.push_front(Entry{sample, 1}, OlderBound());
}

void TxoSampleHistory::PushRun(double start, double end, uint64_t count) {
    if (count == 0)
        return;
    cursorEntry_ = cursorFirst_ = 0;
    olderCount_ += static_cast<size_t>(count);
    if (!older_.empty()) {
        Entry& front = older_.front();
        if (Idle(front.Sample) && front.Sample.End == start) {
            front.Sample.End = end;
            if (front.Count == 1)
                ++runs_;
            front.Count += static_cast<uint32_t>(count);
            return;
        }
    }
    TxoTraceSample s;
    s.Start = start;
    s.End = end;
    older_.push_front(Entry{s, static_cast<uint32_t>(count)}, OlderBound());
    if (count > 1)
        ++runs_;
}

void TxoSampleHistory::PushExact(const TxoTraceSample& sample) {
    recent_.push_front(sample, exact_ + 1);
    while (recent_.size() > exact_) {
        const TxoTraceSample oldest = recent_.back();
        recent_.pop_back();
        PushOlder(oldest);
    }
}

void TxoSampleHistory::DropOldest(size_t count) {
    cursorEntry_ = cursorFirst_ = 0;
    while (count > 0 && !older_.empty()) {
        Entry& back = older_.back();
        if (back.Count > count) {
            // The run keeps its newer part: the same inner boundaries as before.
            const double step = (back.Sample.End - back.Sample.Start) / back.Count;
            back.Count -= static_cast<uint32_t>(count);
            back.Sample.Start = back.Sample.End - back.Count * step;
            if (back.Count == 1)
                --runs_;
            olderCount_ -= count;
            return;
        }
        if (back.Count > 1)
            --runs_;
        olderCount_ -= back.Count;
        count -= back.Count;
        older_.pop_back();
    }
    for (; count > 0 && !recent_.empty(); --count)
        recent_.pop_back();
}

void TxoSampleHistory::push_front(const TxoTraceSample& sample) {
    Unpark();
    PushExact(sample);
}

void TxoSampleHistory::pop_back() {
    Unpark();
    DropOldest(1);
}

TxoSampleHistory::~TxoSampleHistory() {
    EndParking();
}

void TxoSampleHistory::EndParking() {
    if (parkedCount_)
        --*parkedCount_;
    parkedCount_ = nullptr;
    clock_.reset();
}

void TxoSampleHistory::clear() {
    recent_.clear();
    older_.clear();
    olderCount_ = runs_ = 0;
    cursorEntry_ = cursorFirst_ = 0;
    EndParking();
}

void TxoSampleHistory::SetBounds(size_t exact, size_t most) {
    most_ = most;
    if (exact == exact_)
        return;
    exact_ = exact;
    while (recent_.size() > exact_) {
        const TxoTraceSample oldest = recent_.back();
        recent_.pop_back();
        PushOlder(oldest);
    }
}

void TxoSampleHistory::Park(std::shared_ptr<const TxoSweepClock> clock, size_t* parked) {
    Unpark();
    if (!clock)
        return;
    parkedAt_ = clock->Sweeps;
    parkedEnd_ = clock->At(parkedAt_);
    parkedHeld_ = Stored();
    clock_ = std::move(clock);
    parkedCount_ = parked;
    if (parkedCount_)
        ++*parkedCount_;
}

void TxoSampleHistory::Unpark() {
    if (!clock_)
        return;
    const std::shared_ptr<const TxoSweepClock> clock = clock_;
    EndParking();
    const uint64_t now = clock->Sweeps;
    if (now == parkedAt_)
        return;
    // The sweeps whose times are gone become one run of empty samples, older than every
    // sample kept apart; the newer ones become samples of their own.
    const uint64_t oldest = clock->OldestKept();
    uint64_t exactFrom = parkedAt_ + 1;
    if (oldest > parkedAt_ + 1) {
        while (!recent_.empty()) {
            const TxoTraceSample s = recent_.back();
            recent_.pop_back();
            PushOlder(s);
        }
        double start = parkedEnd_;
        const double end = clock->At(oldest);
        uint64_t count = oldest - parkedAt_;
        if (count > most_) { // only the newest of them can stay
            start = end - static_cast<double>(most_) * ((end - start) / static_cast<double>(count));
            count = most_;
        }
        PushRun(start, end, count);
        exactFrom = oldest + 1;
    }
    for (uint64_t j = exactFrom; j <= now; ++j) {
        TxoTraceSample s;
        s.Start = j - 1 == parkedAt_ ? parkedEnd_ : clock->At(j - 1);
        s.End = clock->At(j);
        PushExact(s);
    }
    const size_t bound = std::max(most_, parkedHeld_);
    if (Stored() > bound)
        DropOldest(Stored() - bound);
}

} // namespace vq
