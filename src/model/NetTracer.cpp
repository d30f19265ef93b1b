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
    SetInterval(300);
    if (SampleTimer)
        SampleTimer->start();
    CloseSample();
}

TxoNetTracer::~TxoNetTracer() {
    delete SampleTimer;
}

void TxoNetTracer::Add(const proto::TTrafficRecord& record) {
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
    const double now = Clock::Now();
    if (Current) {
        Current->End = now;
        Samples.push_front(*Current);
    }
    UpdateRates();
    Current = std::make_unique<TxoTraceSample>();
    Current->Start = now;
    while (static_cast<int64_t>(Samples.size()) > MaxSamples)
        Samples.pop_back();
}

void TxoNetTracer::UpdateRates() {
    const size_t n = std::min(Samples.size(), static_cast<size_t>(std::max(AverageCount, 0)));
    long double ul = 0;
    long double dl = 0;
    for (size_t i = 0; i < n; ++i) {
        ul += Samples[i].UL;
        dl += Samples[i].DL;
    }
    long double seconds = 0;
    if (n > 0)
        seconds = (static_cast<long double>(Samples[0].End) - Samples[n - 1].Start) * 86400;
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
    CloseSample();
    // A failure inside the children's sweep ends this level's sweep for this tick only.
    try {
        for (size_t i = 0; i < Owner->Children.size(); ++i)
            Owner->Children[i]->Tracer->Tick();
    } catch (...) {
    }
}

void TxoNetTracer::Reset() {
    Samples.clear();
    Current.reset();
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
