// A quiet socket's history is parked: the sweeps pass it by, yet everything read from it
// (samples, rates, totals) matches what a node swept every time shows, and it wakes on
// traffic, on a move to another tree and on reset.
#include <algorithm>
#include <vector>

#include "ModelFixture.h"

namespace vq::test {
namespace {

class ParkedHistoryTest : public ModelTest {
public:
    // Sweeps of uneven length, as a busy event loop gives them.
    void Sweep(int i) {
        Clock::Advance(300 + (i * 37) % 23 - 11);
        System().Tracer->Tick();
    }
};

// The only socket of an instance moves what its instance moves; the instance is never parked.
// Samples within the rate window and the rates must be the same to the bit; older samples
// the same bytes with times within a sweep's unevenness.
TEST_F(ParkedHistoryTest, AParkedSocketReadsAsTheNodeAboveItThatIsSweptEveryTime) {
    struct Case {
        const char* name;
        std::vector<int> busy; // sweeps before which the socket moves data
        int sweeps;
    };
    const Case cases[] = {
        {"one burst, then quiet past the history's length", {0}, 700},
        {"woken again and again", {0, 30, 31, 100, 163, 164, 165, 400}, 520},
        {"busy for a while, then quiet", {5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16}, 300},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TxoCInstance* inst = Instance(App(std::string("/usr/bin/") + c.name), 10);
        TxoCSocket* sock = Socket(inst, 1);
        const TxoNetTracer& s = *sock->Tracer;
        const TxoNetTracer& ref = *inst->Tracer;
        size_t next = 0;
        for (int i = 0; i < c.sweeps; ++i) {
            if (next < c.busy.size() && c.busy[next] == i) {
                sock->AddTraffic(Traffic(DirUpload, 1000 + 10 * static_cast<uint32_t>(i)));
                sock->AddTraffic(Traffic(DirDownload, 77));
                ++next;
            }
            Sweep(i);
            ASSERT_EQ(s.Samples.size(), ref.Samples.size()) << "sweep " << i;
            EXPECT_EQ(s.ULRate, ref.ULRate) << "sweep " << i;
            EXPECT_EQ(s.DLRate, ref.DLRate) << "sweep " << i;
            EXPECT_EQ(s.PeakUL, ref.PeakUL) << "sweep " << i;
            if (i % 50 != 49 && i + 1 != c.sweeps)
                continue; // every sample now and then: the reads cost the history's length
            for (size_t k = 0; k < s.Samples.size(); ++k) {
                const TxoTraceSample a = s.Samples[k], b = ref.Samples[k];
                ASSERT_EQ(a.UL, b.UL) << "sweep " << i << " sample " << k;
                ASSERT_EQ(a.DL, b.DL) << "sweep " << i << " sample " << k;
                ASSERT_LE(a.Start, a.End) << "sweep " << i << " sample " << k;
                if (k < 20) {
                    ASSERT_EQ(a.Start, b.Start) << "sweep " << i << " sample " << k;
                    ASSERT_EQ(a.End, b.End) << "sweep " << i << " sample " << k;
                } else {
                    ASSERT_NEAR(a.End, b.End, 12.0 / 86400000 * 64) << "sweep " << i;
                }
            }
        }
        EXPECT_EQ(s.SessionUL, ref.SessionUL);
        EXPECT_EQ(s.SessionDL, ref.SessionDL);
        EXPECT_EQ(s.Samples.size(), static_cast<size_t>(std::min(c.sweeps, 500)));
        delete inst->Parent;
    }
}

TEST_F(ParkedHistoryTest, TheSweepPassesAQuietSocketByUntilItMovesDataOrIsReset) {
    TxoCInstance* inst = Instance(App("/usr/bin/quiet"), 10);
    TxoCSocket* sock = Socket(inst, 1);
    int traced = 0;
    link.OnNodeTraced = [&](TxoNetNode* n) { traced += n == sock; };
    sock->AddTraffic(Traffic(DirUpload, 3000));
    for (int i = 0; i < 21; ++i) // the burst leaves the rate window of 20 samples
        Sweep(i);
    EXPECT_EQ(sock->Tracer->ULRate, 0);
    traced = 0;
    for (int i = 0; i < 10; ++i)
        Sweep(i);
    EXPECT_EQ(traced, 0);
    EXPECT_EQ(sock->Tracer->Samples.size(), 31u);
    EXPECT_EQ(sock->Tracer->Samples.front().End, Clock::Now());

    sock->AddTraffic(Traffic(DirDownload, 600));
    Sweep(0);
    EXPECT_EQ(traced, 1);
    EXPECT_EQ(sock->Tracer->Samples.size(), 32u);
    EXPECT_EQ(sock->Tracer->Samples.front().DL, 600u);
    EXPECT_GT(sock->Tracer->DLRate, 0);

    for (int i = 0; i < 30; ++i)
        Sweep(i);
    sock->Tracer->Reset();
    EXPECT_TRUE(sock->Tracer->Samples.empty());
    EXPECT_EQ(sock->Tracer->SessionDL, 0);
    Sweep(0);
    EXPECT_EQ(sock->Tracer->Samples.size(), 1u);
}

// The sweep skips an instance whose sockets are all parked; whatever ends a parking (removal,
// a history emptied from outside) lets the sweep reach the instance's sockets again.
TEST_F(ParkedHistoryTest, SocketsBesideParkedOnesAreSweptWhateverEndedTheParking) {
    TxoCInstance* inst = Instance(App("/usr/bin/beside"), 10);
    TxoCSocket* kept = Socket(inst, 1);
    TxoCSocket* removed = Socket(inst, 2);
    for (int i = 0; i < 3; ++i)
        Sweep(i);
    delete removed;
    TxoCSocket* added = Socket(inst, 3);
    added->AddTraffic(Traffic(DirDownload, 900));
    Sweep(0);
    ASSERT_EQ(added->Tracer->Samples.size(), 1u);
    EXPECT_EQ(added->Tracer->Samples.front().DL, 900u);
    EXPECT_GT(added->Tracer->DLRate, 0);
    for (int i = 0; i < 25; ++i)
        Sweep(i);
    kept->Tracer->Samples.clear(); // as a window may fill a history of its own
    delete added;
    Sweep(0);
    EXPECT_EQ(kept->Tracer->Samples.size(), 1u);
    EXPECT_EQ(kept->Tracer->Samples.front().End, Clock::Now());
}

// A parked socket moved to another tree takes the samples of the old tree's sweeps until the
// move, and from then on only the new tree's.
TEST_F(ParkedHistoryTest, AParkedSocketMovedToAnotherTreeCountsOnlyItsNewTreesSweeps) {
    TxoCInstance* inst = Instance(App("/usr/bin/moved"), 10);
    TxoCSocket* sock = Socket(inst, 1);
    for (int i = 0; i < 30; ++i)
        Sweep(i);
    ASSERT_EQ(sock->Tracer->Samples.size(), 30u);
    TxoNetNode other(nullptr, &link);
    TxoCInstance* there = new TxoCInstance(&other, &link);
    sock->SetParent(there);
    for (int i = 0; i < 5; ++i)
        Sweep(i); // the old tree's sweeps no longer reach it
    EXPECT_EQ(sock->Tracer->Samples.size(), 30u);
    Clock::Advance(300);
    other.Tracer->Tick();
    EXPECT_EQ(sock->Tracer->Samples.size(), 31u);
    EXPECT_EQ(sock->Tracer->Samples.front().End, Clock::Now());
    EXPECT_EQ(sock->Tracer->Samples[0].Start, sock->Tracer->Samples[1].End);
    delete there;
}

} // namespace
} // namespace vq::test
