// Rate tracer: samples, rates over the newest samples, peaks, the history bound, reset and
// the sweep over the tree.
#include <QTimer>

#include <stdexcept>

#include "ModelFixture.h"

namespace vq::test {
namespace {

// Date-times are fractions of a day: a 300 ms sample is exact to about a microsecond.
constexpr double kRateTolerance = 1e-5;

class TracerTest : public ModelTest {
public:
    // Fills one sample of 300 ms and closes it.
    void Sample(TxoNetTracer& t, uint32_t ul, uint32_t dl = 0) {
        // An amount of 0 adds no packet at all, so Sample(t, 0) closes an empty sample.
        if (ul)
            t.Add(Traffic(0, ul));
        if (dl)
            t.Add(Traffic(1, dl));
        // The clock has to move before the sample is closed, because its end is the current time
        // and the rate divides by its length.
        Clock::Advance(300);
        t.CloseSample();
    }
    // A node without a parent, and therefore the root that owns the sweep timer. It keeps a
    // pointer to link, which has to outlive it.
    TxoNetNode node{nullptr, &link};
};

// A new tracer already has an open sample that starts at the node's creation. Closing it moves it
// into the history with its start unchanged, even when it holds no bytes.
TEST_F(TracerTest, NewNodeHasNoHistoryUntilTheFirstSweep) {
    TxoNetTracer& t = *node.Tracer;
    EXPECT_TRUE(t.Samples.empty());
    EXPECT_EQ(t.ULRate, 0);
    EXPECT_EQ(t.DLRate, 0);
    ASSERT_NE(t.Current, nullptr);
    EXPECT_EQ(t.Current->Start, t0);
    Sample(t, 0);
    ASSERT_EQ(t.Samples.size(), 1u);
    EXPECT_EQ(t.Samples[0].UL, 0u);
    EXPECT_EQ(t.Samples[0].Start, t0);
    EXPECT_EQ(t.Samples[0].End, Clock::Now());
    EXPECT_EQ(t.ULRate, 0);
}

// 3000 bytes in 0.3 s are 10000 per second, and 150 bytes are 500. Had the five older samples
// counted, the upload rate would be about 74700. The session totals have no such window and
// include all 25 samples.
TEST_F(TracerTest, RateIsTheAverageOverTheNewestTwentySamples) {
    TxoNetTracer& t = *node.Tracer;
    for (int i = 0; i < 5; ++i)
        Sample(t, 99999); // older than the newest twenty by the end
    for (int i = 0; i < 20; ++i)
        Sample(t, 3000, 150);
    EXPECT_NEAR(static_cast<double>(t.ULRate), 10000.0, 10000.0 * kRateTolerance);
    EXPECT_NEAR(static_cast<double>(t.DLRate), 500.0, 500.0 * kRateTolerance);
    EXPECT_EQ(t.SessionUL, 5 * 99999 + 20 * 3000);
    EXPECT_EQ(t.SessionDL, 20 * 150);
}

// 1000 bytes over the real 500 ms are 2000 per second. Dividing by the nominal 300 ms would give
// about 3333.
TEST_F(TracerTest, RatesUseTheSamplesOwnTimes) {
    TxoNetTracer& t = *node.Tracer;
    t.Add(Traffic(0, 1000));
    Clock::Advance(500); // a late tick
    t.CloseSample();
    EXPECT_NEAR(static_cast<double>(t.ULRate), 2000.0, 2000.0 * kRateTolerance);
}

// 15000 bytes in 0.3 s are 50000 per second. Twenty empty samples then push every loaded one out
// of the rate, while the peak stays. Reset clears the peak, the session totals and the history
// together.
TEST_F(TracerTest, PeakStaysAfterTheRateFallsUntilReset) {
    TxoNetTracer& t = *node.Tracer;
    for (int i = 0; i < 20; ++i)
        Sample(t, 15000);
    EXPECT_NEAR(static_cast<double>(t.PeakUL), 50000.0, 50000.0 * kRateTolerance);
    for (int i = 0; i < 20; ++i)
        Sample(t, 0);
    EXPECT_EQ(t.ULRate, 0);
    EXPECT_NEAR(static_cast<double>(t.PeakUL), 50000.0, 50000.0 * kRateTolerance);
    t.Reset();
    EXPECT_EQ(t.PeakUL, 0);
    EXPECT_EQ(t.SessionUL, 0);
    EXPECT_TRUE(t.Samples.empty());
}

// 600 bytes in 0.3 s are 2000 per second: the average covers the samples that exist and is not
// spread over twenty. With the ten samples from before the reset it would be about 27500.
TEST_F(TracerTest, ResetThenOneSweepRatesFromThatSampleAlone) {
    TxoNetTracer& t = *node.Tracer;
    for (int i = 0; i < 10; ++i)
        Sample(t, 9000);
    t.Reset();
    Sample(t, 600);
    ASSERT_EQ(t.Samples.size(), 1u);
    EXPECT_NEAR(static_cast<double>(t.ULRate), 2000.0, 2000.0 * kRateTolerance);
}

// Each sample carries its own number as its byte count, so the contents show which one was
// dropped. The newest is at the front. The 501st sample pushes out number 0 and leaves number 1 at
// the back.
TEST_F(TracerTest, HistoryKeepsTheNewest500Samples) {
    TxoNetTracer& t = *node.Tracer;
    for (int i = 0; i < 500; ++i)
        Sample(t, static_cast<uint32_t>(i));
    ASSERT_EQ(t.Samples.size(), 500u);
    EXPECT_EQ(t.Samples.back().UL, 0u);
    Sample(t, 500);
    ASSERT_EQ(t.Samples.size(), 500u);
    EXPECT_EQ(t.Samples.back().UL, 1u); // the oldest went
    EXPECT_EQ(t.Samples.front().UL, 500u);
}

TEST_F(TracerTest, UnknownDirectionCountsAsDownload) {
    TxoNetTracer& t = *node.Tracer;
    t.Add(Traffic(7, 123));
    EXPECT_EQ(t.SessionDL, 123);
    EXPECT_EQ(t.SessionUL, 0);
    EXPECT_EQ(t.Current->DL, 123u);
}

// Only the root has a timer, so a node is sampled once per sweep however deep it lies. The order
// is depth first: a node, then each child with everything below it, before the next child.
TEST_F(TracerTest, OnlyTheRootRunsTheSweepParentsFirst) {
    TxoNetNode child(&node, &link);
    TxoNetNode grandchild(&child, &link);
    TxoNetNode second(&node, &link);
    ASSERT_NE(node.Tracer->SampleTimer, nullptr);
    EXPECT_EQ(node.Tracer->SampleTimer->interval(), 300);
    EXPECT_TRUE(node.Tracer->SampleTimer->isActive());
    EXPECT_EQ(child.Tracer->SampleTimer, nullptr);

    std::vector<TxoNetNode*> order;
    link.OnNodeTraced = [&](TxoNetNode* n) { order.push_back(n); };
    // Called directly, so the test does not depend on the timer firing.
    node.Tracer->Tick();
    EXPECT_EQ(order, (std::vector<TxoNetNode*>{&node, &child, &grandchild, &second}));
    // The callback captures order, a local, while node outlives the test body, so it has to go
    // first.
    link.OnNodeTraced = nullptr;
    // Children are destroyed before the parent they point to.
    second.SetParent(nullptr);
    grandchild.SetParent(nullptr);
    child.SetParent(nullptr);
}

// The exception must not leave Tick, which runs from a timer. The sample of first is closed before
// its callback throws, so it is kept; its later sibling is passed over, and the next sweep reaches
// it again.
TEST_F(TracerTest, AFailureInTheSweepSkipsTheRestOfThatLevel) {
    auto* first = new TxoNetNode(&node, &link);
    auto* second = new TxoNetNode(&node, &link);
    link.OnNodeTraced = [&](TxoNetNode* n) {
        if (n == first)
            throw std::runtime_error("view failed");
    };
    node.Tracer->Tick();
    link.OnNodeTraced = nullptr;
    EXPECT_EQ(node.Tracer->Samples.size(), 1u);
    EXPECT_EQ(first->Tracer->Samples.size(), 1u);
    EXPECT_EQ(second->Tracer->Samples.size(), 0u); // skipped this time
    node.Tracer->Tick();
    EXPECT_EQ(second->Tracer->Samples.size(), 1u);
}

} // namespace
} // namespace vq::test
