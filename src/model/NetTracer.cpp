#include "model/NetTracer.h"

#include <QTimer>

#include <algorithm>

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

void TxoNetTracer::Wake() {
    Samples.Unpark();
    if (Current && !Samples.empty())
        Current->Start = Samples.front().End;
}

void TxoNetTracer::Add(const TxoTraffic& record) {
    if (Samples.Parked())
        Wake();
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
    if (Samples.Parked())
        Wake();
    Samples.SetBounds(static_cast<size_t>(std::max(AverageCount, 0)),
                      static_cast<size_t>(std::max(MaxSamples, 0)));
    if (Current) {
        Current->End = now;
        Samples.push_front(*Current);
        if (sumsFor_ == AverageCount) {
            AddToSums(Samples.front(), 1);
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
    const double now = Clock::Now();
    if (!clock_)
        clock_ = std::make_shared<TxoSweepClock>();
    clock_->Record(now);
    TickAt(now, clock_);
}

void TxoNetTracer::TickAt(double now, const std::shared_ptr<TxoSweepClock>& clock) {
    CloseSampleAt(now);
    // Nothing moved within the rate window and nothing is moving: the sweeps may pass this
    // socket by until it moves data again.
    if (Owner->Kind == TxoNodeKind::Socket && Owner->Children.empty() && sumsFor_ == AverageCount &&
        sumUL_ == 0 && sumDL_ == 0 && ULRate == 0 && DLRate == 0 && Current && Current->UL == 0 &&
        Current->DL == 0 && !Samples.empty() && Samples.front().End == now)
        Samples.Park(clock, Owner->Parent ? &Owner->Parent->Tracer->parkedChildren_ : nullptr);
    // Where every child is parked the sweep touches none of them (a socket wakes before it
    // moves, so the children parked are parked on this tree's clock).
    if (parkedChildren_ >= Owner->Children.size())
        return;
    // A failure inside the children's sweep ends this level's sweep for this tick only.
    try {
        for (size_t i = 0; i < Owner->Children.size(); ++i) {
            TxoNetTracer& child = *Owner->Children[i]->Tracer;
            if (!child.Samples.ParkedOn(clock.get()))
                child.TickAt(now, clock);
        }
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
