#pragma once

#include <cstdint>
#include <memory>

#include "model/SampleHistory.h"
#include "model/Traffic.h"

class QTimer;

namespace vq {

class TxoNetNode;

// A node's traffic record since start: session totals, a history of short samples (newest
// first, at most MaxSamples), the current rates over the newest AverageCount samples, and the
// highest rates seen. Only the root's tracer runs a timer; its sweep closes the samples of
// the whole tree, parents before children. A socket whose rates fell to nothing and that
// moves nothing is parked: the sweeps pass it by (and raise nothing for it) while its
// history still grows by an empty sample per sweep, until it moves data again or anything
// else changes its history. So a sweep costs the sockets that are busy, not all of them.
class TxoNetTracer {
public:
    explicit TxoNetTracer(TxoNetNode* owner);
    ~TxoNetTracer();
    TxoNetTracer(const TxoNetTracer&) = delete;
    TxoNetTracer& operator=(const TxoNetTracer&) = delete;

    // Direction 0 counts as upload, every other direction as download.
    void Add(const TxoTraffic& record);
    void CloseSample();
    // Closes this sample, then those of the owner's children, recursively.
    void Tick();
    // Clears history, totals, rates and peaks.
    void Reset();
    void SetInterval(int ms);
    void UpdateRates();
    // Ends a parking: the history's sweeps become real, the current sample starts after them.
    // A node that moves to another tree does this first (the sweeps there are others).
    void Wake();

    std::unique_ptr<TxoTraceSample> Current; // the sample being filled
    int32_t MaxSamples = 500;
    long double PeakDL = 0;
    long double PeakUL = 0;
    TxoNetNode* Owner = nullptr;
    QTimer* SampleTimer = nullptr; // owned; exists only for a root's tracer
    int32_t AverageCount = 20;
    long double ULRate = 0; // bytes per second
    long double DLRate = 0;
    int64_t SessionDL = 0;
    int64_t SessionUL = 0;
    TxoSampleHistory Samples; // index 0 is the newest

private:
    void CloseSampleAt(double now);
    void TickAt(double now, const std::shared_ptr<TxoSweepClock>& clock);
    // Sums of the newest AverageCount samples, kept as samples come and go (whole numbers,
    // so the long double sums are exact and equal a fresh addition).
    void AddToSums(const TxoTraceSample& s, int sign);
    void RecomputeSums();

    int interval_ = 300;
    long double sumUL_ = 0;
    long double sumDL_ = 0;
    int32_t sumsFor_ = -1;                 // the AverageCount the sums were kept for
    std::shared_ptr<TxoSweepClock> clock_; // a root's: when its sweeps ran
    size_t parkedChildren_ = 0;            // the owner's children whose histories are parked
};

} // namespace vq
