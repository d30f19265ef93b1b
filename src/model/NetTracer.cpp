/*
 * Turns a node's byte counts into a rate history. Add fills the open sample; closing it stamps the
 * end, puts it at the front, adjusts the running sums, recalculates the rates and opens the next
 * slice at the same instant. The root's timer drives this for the tree, handing one time down from
 * parents to children so that their slices line up. sumsFor_ names the AverageCount the sums
 * belong to, and a mismatch makes UpdateRates add them up afresh.
 */
#include "model/NetTracer.h"

#include <QTimer>

#include "model/NetConBase.h"
#include "model/NetNode.h"
#include "platform/Clock.h"

namespace vq {

TxoNetTracer::TxoNetTracer(TxoNetNode* owner) : Owner(owner) {
    // Only the root sweeps; the other tracers are closed by its sweep.
    if (!owner->Parent) {
        SampleTimer = new QTimer();
        QObject::connect(SampleTimer, &QTimer::timeout, [this] { Tick(); });
    }
    // The timer has to exist by now, since SetInterval passes the interval on only when there is
    // one.
    SetInterval(300);
    if (SampleTimer)
        SampleTimer->start();
    CloseSample();
}

TxoNetTracer::~TxoNetTracer() {
    delete SampleTimer;
}

void TxoNetTracer::Add(const TxoTraffic& record) {
    if (!Current)
        Current = std::make_unique<TxoTraceSample>();
    if (record.Direction == 0) {
        Current->UL += record.Bytes;
        SessionUL += record.Bytes;
    } else {
        Current->DL += record.Bytes;
        SessionDL += record.Bytes;
    }
}

void TxoNetTracer::CloseSample() {
    CloseSampleAt(Clock::Now());
}

void TxoNetTracer::CloseSampleAt(double now) {
    if (Current) {
        Current->End = now;
        Samples.push_front(*Current);
        if (sumsFor_ == AverageCount) {
            AddToSums(Samples.front(), 1);
            // With AverageCount 20, the 21st sample moves the oldest counted one to index 20, just
            // outside the average, so its bytes are taken off again.
            if (AverageCount >= 0 && Samples.size() > static_cast<size_t>(AverageCount))
                AddToSums(Samples[static_cast<size_t>(AverageCount)], -1);
        }
    }
    UpdateRates();
    if (!Current)
        Current = std::make_unique<TxoTraceSample>();
    *Current = TxoTraceSample{};
    Current->Start = now;
    while (static_cast<int64_t>(Samples.size()) > MaxSamples) {
        if (static_cast<int64_t>(Samples.size()) <= AverageCount)
            sumsFor_ = -1; // the oldest counted sample goes: count afresh next time
        Samples.pop_back();
    }
}

void TxoNetTracer::AddToSums(const TxoTraceSample& s, int sign) {
    sumUL_ += sign * static_cast<long double>(s.UL);
    sumDL_ += sign * static_cast<long double>(s.DL);
}

void TxoNetTracer::RecomputeSums() {
    const size_t n = std::min(Samples.size(), static_cast<size_t>(std::max(AverageCount, 0)));
    sumUL_ = sumDL_ = 0;
    for (size_t i = 0; i < n; ++i)
        AddToSums(Samples[i], 1);
    sumsFor_ = AverageCount;
}

void TxoNetTracer::UpdateRates() {
    const size_t n = std::min(Samples.size(), static_cast<size_t>(std::max(AverageCount, 0)));
    if (sumsFor_ != AverageCount)
        RecomputeSums();
    const long double ul = sumUL_;
    const long double dl = sumDL_;
    long double seconds = 0;
    // Twenty slices of 300 ms span 6 seconds, so 61440 bytes in them give 10240 bytes per second.
    if (n > 0)
        seconds = (static_cast<long double>(Samples[0].End) - Samples[n - 1].Start) * 86400;
    // A span of zero or less, as after the clock was set back, leaves the last rates standing.
    if (seconds > 0) {
        DLRate = dl / seconds;
        ULRate = ul / seconds;
    }
    if (PeakDL < DLRate)
        PeakDL = DLRate;
    if (PeakUL < ULRate)
        PeakUL = ULRate;
    if (Owner->Link)
        Owner->Link->NodeTraced(Owner);
}

void TxoNetTracer::Tick() {
    TickAt(Clock::Now());
}

void TxoNetTracer::TickAt(double now) {
    CloseSampleAt(now);
    // A failure inside the children's sweep ends this level's sweep for this tick only.
    try {
        for (size_t i = 0; i < Owner->Children.size(); ++i)
            Owner->Children[i]->Tracer->TickAt(now);
    } catch (...) {
    }
}

void TxoNetTracer::Reset() {
    Samples.clear();
    // Dropped before CloseSample runs, which would otherwise store the open sample in the cleared
    // history.
    Current.reset();
    sumsFor_ = -1;
    SessionDL = SessionUL = 0;
    ULRate = DLRate = 0;
    PeakDL = PeakUL = 0;
    CloseSample();
}

void TxoNetTracer::SetInterval(int ms) {
    interval_ = ms;
    if (SampleTimer)
        SampleTimer->setInterval(ms);
}

} // namespace vq
