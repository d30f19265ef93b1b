// The system node: weights, the allocation of shares, prioritised answers, bandwidth
// measurement cycles, quantising and activity flags.
#include "ModelFixture.h"
#include "model/Grant.h"

namespace vq::test {
namespace {

// A tester whose tests end when the test says so.
class FakeTester : public IBandwidthTester {
public:
    // Holds the caller to what the system must pass: no addresses and a limit of 10000 ms. The
    // test then stays busy until Finish is called, so a test can look at the state in between.
    void Start(int mode, const std::vector<std::string>& addresses, int limitMs) override {
        starts.push_back(mode);
        EXPECT_TRUE(addresses.empty());
        EXPECT_EQ(limitMs, 10000);
        mode_ = mode;
        busy = true;
    }
    bool Busy() const override { return busy; }
    int Mode() const override { return mode_; }
    bool Failed() const override { return failed; }
    double Rate() const override { return rate; }
    int Progress() const override { return 0; }
    void AddBytes(int64_t count) override { added += count; }

    // Clears busy and stores the outcome before calling OnResult, because the system reads them
    // there and may call Start again from inside the callback, as it does for the upload test
    // after a download. Clearing busy afterwards would wipe out the flag of that new test.
    void Finish(bool fail, double r = 0) {
        busy = false;
        failed = fail;
        rate = r;
        OnResult();
    }

    // Modes in the order they were started: 1 measures download, 0 upload.
    std::vector<int> starts;
    bool busy = false;
    bool failed = false;
    double rate = 0;
    int64_t added = 0;

private:
    int mode_ = 0;
};

class SystemTest : public ModelTest {
public:
    // The system goes first, while what it may still call is in place. The factory captures this
    // fixture and the busy hook a local of its test, so neither may stay installed for the next
    // test.
    ~SystemTest() override {
        system.reset();
        SetBandwidthTesterFactory(nullptr);
        SetUpdaterBusyHook(nullptr);
    }
    // The factory has to be installed before System() is called, since fake is set only when the
    // factory runs and is dereferenced right after. The caller of the factory owns the tester;
    // fake just points to it and is valid no longer than that owner keeps it.
    FakeTester& UseFakeTester() {
        SetBandwidthTesterFactory([this] {
            auto t = std::make_unique<FakeTester>();
            fake = t.get();
            return t;
        });
        System();
        return *fake;
    }
    // Instance ids come from the path length: "/bin/a" has 6 characters and gives 1060, 1061 and
    // so on. The sockets all get id 0, so the tests reach them through Child and not through
    // FindSocket.
    TxoCApplication* AppWith(const std::string& path, uint8_t priority, int instances) {
        TxoCApplication* a = App(path);
        a->Priority = priority;
        for (int i = 0; i < instances; ++i)
            Socket(Instance(a, 1000 + static_cast<int>(path.size()) * 10 + i), 0);
        return a;
    }
    // Uses the first socket of the first instance, so the application must have been built with at
    // least one instance.
    void Send(TxoCApplication* a, uint8_t dir, uint32_t bytes) {
        auto* s = static_cast<TxoCSocket*>(a->Child(0)->Child(0));
        s->AddTraffic(Traffic(dir, bytes));
    }
    FakeTester* fake = nullptr;
};

// The table fits instances x (3 - priority): 2 x 3 = 6, 1 x 1 = 1 and 2 x 2 = 4. Priority 5 is not
// clamped and gives 1 x -2 = -2.
TEST_F(SystemTest, WeightIsRunningInstancesTimesPriorityWeight) {
    struct {
        uint8_t priority;
        int instances;
        int32_t weight;
    } const cases[] = {{0, 2, 6}, {2, 1, 1}, {1, 2, 4}, {0, 0, 0}, {5, 1, -2}};
    // Gives each case a path of its own, so instances of earlier cases do not add to its weight.
    int n = 0;
    for (const auto& c : cases) {
        TxoCApplication* a = AppWith("/bin/w" + std::to_string(n++), c.priority, c.instances);
        EXPECT_EQ(a->Weight(), c.weight) << int(c.priority) << " x " << c.instances;
    }
}

TEST_F(SystemTest, AllocationAndPrioritisedAnswers) {
    TxoCSystem& s = System();
    s.Bandwidth = TBandwidth{40960, 40960, 2147483647};
    s.PrioritizationLevel = 20;
    s.PrioritizationEnabled = true;
    s.BandwidthKnown = true;
    TxoCApplication* a = AppWith("/bin/a", 0, 1);
    TxoCApplication* b = AppWith("/bin/b", 1, 2);
    a->Tracer->ULRate = 10000;
    b->Tracer->ULRate = 0;
    s.Allocate();
    EXPECT_EQ(a->ULShare, 3511);
    EXPECT_EQ(b->ULShare, 300);
    EXPECT_EQ(a->DLShare, 300); // idle downwards: 300 above what it moves

    Send(a, 0, 5000);
    Send(b, 0, 100);
    s.UpdateWindowBytes();
    EXPECT_EQ(s.ULReserve, 5300);
    EXPECT_EQ(s.DLReserve, 600);
    EXPECT_EQ(Allowance(a->Child(0)->Child(0)).Upload, 35660);
    EXPECT_EQ(Allowance(b->Child(0)->Child(0)).Upload, 35860);

    // The application's own limit cuts the answer further.
    b->LimUL = true;
    b->ULLimit = 1000;
    EXPECT_EQ(Allowance(b->Child(0)->Child(0)).Upload, 900);
}

// With prioritisation off, Allocate hands out no share although the bandwidth is known and a is
// sending. The bandwidth itself does not cap anything either: only the system's own download limit
// counts, 8000 - 3000 = 5000, and the other directions report no limit.
TEST_F(SystemTest, WithoutPrioritisationTheSystemAnswersWithItsOwnLimits) {
    TxoCSystem& s = System();
    s.Bandwidth = TBandwidth{40960, 40960, 2147483647};
    s.PrioritizationLevel = 20;
    s.BandwidthKnown = true;
    s.PrioritizationEnabled = false;
    TxoCApplication* a = AppWith("/bin/a", 0, 1);
    a->Tracer->ULRate = 10000;
    s.Allocate();
    EXPECT_EQ(a->ULShare, 0);
    s.LimDL = true;
    s.DLLimit = 8000;
    Send(a, 1, 3000);
    const TxoAllowance r = Allowance(a->Child(0)->Child(0));
    EXPECT_EQ(r.Upload, 16843009);
    EXPECT_EQ(r.Download, 5000);
    EXPECT_EQ(r.Combined, 16843009);
    s.UpdateWindowBytes();
    EXPECT_EQ(s.DLReserve, 0);
}

// While a bandwidth test runs, the system divides nothing by priority (neither the test
// nor the programs are held to a bandwidth being measured), but every limit the user set
// holds, in the allowance and in the grant. Afterwards the shares come back.
TEST_F(SystemTest, DuringABandwidthTestTheLimitsHoldAndTheSharesPause) {
    TxoCSystem& s = System();
    s.Bandwidth = TBandwidth{40960, 40960, 2147483647};
    s.PrioritizationLevel = 20;
    s.PrioritizationEnabled = s.BandwidthKnown = true;
    TxoCApplication* a = AppWith("/bin/a", 0, 1);
    TxoCApplication* limited = AppWith("/bin/limited", 2, 1);
    limited->LimDL = true;
    limited->DLLimit = 8000;
    auto* free = static_cast<TxoCSocket*>(a->Child(0)->Child(0));
    auto* held = static_cast<TxoCSocket*>(limited->Child(0)->Child(0));
    a->Tracer->ULRate = 10000;
    s.Allocate();
    ASSERT_EQ(a->ULShare, 6144); // High against Low: three quarters of the 8192 pool
    ASSERT_NE(Allowance(free).Upload, kAllowanceNoLimit) << "prioritised before the test";

    link.Testing = true;
    EXPECT_FALSE(s.Prioritising());
    a->ULShare = 777;
    s.Allocate();
    EXPECT_EQ(a->ULShare, 777) << "the shares pause";
    Send(a, 0, 5000);
    EXPECT_EQ(Allowance(free).Upload, kAllowanceNoLimit);
    EXPECT_EQ(GrantFor(*free, 3, Clock::TickMs()).Upload, kAllowanceNoLimit);
    // The application's limit holds.
    Send(limited, 1, 3000);
    EXPECT_EQ(Allowance(held).Download, 5000);
    const TxoGrant g = GrantFor(*held, 2, Clock::TickMs());
    EXPECT_EQ(int64_t{g.Download} * 1000 / g.ValidMs, 8000);
    // The instance's limit (vqrun's) and the whole computer's hold too.
    held->Parent->LimUL = true;
    held->Parent->ULLimit = 2000;
    EXPECT_EQ(Allowance(held).Upload, 2000);
    s.LimUL = true;
    s.ULLimit = 16000;
    EXPECT_EQ(Allowance(free).Upload, 11000);
    const TxoGrant whole = GrantFor(*free, 1, Clock::TickMs());
    EXPECT_EQ(int64_t{whole.Upload} * 1000 / whole.ValidMs, 16000);

    link.Testing = false;
    s.LimUL = false;
    EXPECT_TRUE(s.Prioritising());
    s.Allocate();
    EXPECT_NE(a->ULShare, 777);
    EXPECT_NE(Allowance(free).Upload, kAllowanceNoLimit);
}

// An available bandwidth with a word of 0 or less is no bandwidth to divide: as one it would
// leave the programs no byte that way.
TEST_F(SystemTest, ABandwidthOfZeroIsNotDivided) {
    TxoCSystem& s = System();
    s.PrioritizationLevel = 20;
    s.PrioritizationEnabled = s.BandwidthKnown = true;
    TxoCApplication* a = AppWith("/bin/a", 0, 1);
    auto* socket = static_cast<TxoCSocket*>(a->Child(0)->Child(0));
    for (const TBandwidth& bw : {TBandwidth{0, 40960, 2147483647}, TBandwidth{40960, 0, 2147483647},
                                 TBandwidth{40960, 40960, 0}, TBandwidth{-1, 40960, 2147483647}}) {
        SCOPED_TRACE(::testing::PrintToString(std::vector<int32_t>{bw.UL, bw.DL, bw.Total}));
        s.Bandwidth = bw;
        EXPECT_FALSE(s.Prioritising());
        const TxoAllowance r = Allowance(socket);
        EXPECT_EQ(r.Upload, kAllowanceNoLimit);
        EXPECT_EQ(r.Download, kAllowanceNoLimit);
        EXPECT_EQ(r.Combined, kAllowanceNoLimit);
        const TxoGrant g = GrantFor(*socket, 3, Clock::TickMs());
        EXPECT_EQ(g.Upload, kAllowanceNoLimit);
        EXPECT_EQ(g.Download, kAllowanceNoLimit);
    }
}

// The total weight is 0 here, so there is nothing to divide by. The odd values 777 and 555 would
// show any write to the shares, even one that sets them to 0.
TEST_F(SystemTest, AllocationWithoutRunningInstancesChangesNothing) {
    TxoCSystem& s = System();
    s.Bandwidth = TBandwidth{40960, 40960, 2147483647};
    s.PrioritizationEnabled = s.BandwidthKnown = true;
    TxoCApplication* a = AppWith("/bin/a", 0, 0);
    a->ULShare = 777;
    a->DLShare = 555;
    s.Allocate();
    EXPECT_EQ(a->ULShare, 777);
    EXPECT_EQ(a->DLShare, 555);
}

// One step is 4096 bytes per second. 86016 is exactly 21 steps and stays, while 86017 needs 22 and
// becomes 90112. Rates of zero or below give 0. Rounding 2147479553 up would give 2147483648, one
// more than int32_t holds, so the result stops at 2147483647; INT64_MAX must reach the same cap
// without overflowing on the way.
TEST_F(SystemTest, QuantizeRoundsUpToWhole32KbitSteps) {
    struct {
        int64_t rate;
        int32_t bandwidth;
    } const cases[] = {
        {0, 0},
        {-5, 0},
        {1, 4096},
        {4096, 4096},
        {4097, 8192},
        {8192, 8192},
        {86016, 86016},
        {86017, 90112},
        {1000000, 1003520},
        {2147479552, 2147479552},
        {2147479553, 2147483647},
        {INT64_MAX, 2147483647},
    };
    for (const auto& c : cases)
        EXPECT_EQ(TxoCSystem::Quantize(c.rate), c.bandwidth) << c.rate;
}

TEST_F(SystemTest, FourFailedTestsInARowForgetTheBandwidth) {
    FakeTester& t = UseFakeTester();
    TxoCSystem& s = System();
    s.AutoDetect = s.PrioritizationEnabled = s.BandwidthKnown = true;
    // A last check at 0 makes a test due at once. The first three failures leave it at 0, so the
    // very next Tick tries again; the fourth stamps the current time, clears the counter and drops
    // the known bandwidth.
    s.LastBandwidthCheck = 0;
    for (int i = 1; i <= 3; ++i) {
        s.Tick();
        ASSERT_EQ(t.starts.size(), static_cast<size_t>(i));
        EXPECT_EQ(t.starts.back(), 1);
        EXPECT_TRUE(link.Testing);
        s.Tick(); // busy: no second start
        EXPECT_EQ(t.starts.size(), static_cast<size_t>(i));
        t.Finish(true);
        EXPECT_FALSE(link.Testing);
        EXPECT_TRUE(s.BandwidthKnown);
        EXPECT_EQ(s.FailCount, i);
        EXPECT_EQ(s.LastBandwidthCheck, 0.0);
    }
    s.Tick();
    t.Finish(true);
    EXPECT_FALSE(s.BandwidthKnown);
    EXPECT_EQ(s.FailCount, 0);
    EXPECT_EQ(s.LastBandwidthCheck, Clock::Now());

    // The next automatic test waits for the interval.
    Clock::Advance(60 * 60000);
    s.Tick();
    EXPECT_EQ(t.starts.size(), 4u);
    // Brings the clock to 61 minutes and 1 ms after the last check; at 60 minutes the test was not
    // yet due.
    Clock::Advance(60001);
    s.Tick();
    EXPECT_EQ(t.starts.size(), 5u);
}

TEST_F(SystemTest, SuccessfulTestsSetTheBandwidth) {
    FakeTester& t = UseFakeTester();
    TxoCSystem& s = System();
    s.AutoDetect = s.PrioritizationEnabled = true;
    s.FailCount = 2;
    s.Tick();
    t.Finish(false, 100000.5);
    EXPECT_EQ(s.MeasuredDL, 102400);
    EXPECT_EQ(t.starts, (std::vector<int>{1, 0})); // the upload test follows at once
    EXPECT_TRUE(link.Testing);
    EXPECT_TRUE(s.BandwidthKnown);
    EXPECT_EQ(s.FailCount, 0);
    EXPECT_EQ(s.Bandwidth.DL, 102400);
    // Nothing measured upwards yet: the upload keeps what it had, never 0.
    EXPECT_EQ(s.Bandwidth.UL, TBandwidth{}.UL);
    EXPECT_EQ(s.Bandwidth.Total, 2147483647);
    EXPECT_EQ(s.LastBandwidthCheck, Clock::Now());

    t.Finish(true); // the upload test fails: upload stays as it was
    EXPECT_FALSE(link.Testing);
    EXPECT_EQ(s.Bandwidth.UL, TBandwidth{}.UL);
    EXPECT_EQ(s.FailCount, 1);

    Clock::Advance(61 * 60000);
    s.Tick();
    ASSERT_EQ(t.starts.size(), 3u);
    t.Finish(false, 50000);
    t.Finish(false, 30000);
    EXPECT_EQ(s.Bandwidth.UL, 32768);
    EXPECT_EQ(s.Bandwidth.DL, 53248);
}

// A tester that reports success with a rate that rounds to nothing has measured nothing:
// the test counts as failed and no bandwidth of 0 is stored.
TEST_F(SystemTest, ATestThatMeasuredNothingIsAFailure) {
    FakeTester& t = UseFakeTester();
    TxoCSystem& s = System();
    s.Bandwidth = TBandwidth{40960, 81920, 2147483647};
    s.AutoDetect = s.PrioritizationEnabled = s.BandwidthKnown = true;
    for (const double rate : {0.0, -3.0}) {
        s.Tick();
        ASSERT_TRUE(t.busy);
        t.Finish(false, rate);
        EXPECT_FALSE(link.Testing);
        EXPECT_EQ(t.starts.back(), 1) << "no upload test after a failed download test";
    }
    EXPECT_EQ(s.FailCount, 2);
    EXPECT_EQ(s.MeasuredDL, 0);
    EXPECT_EQ(s.Bandwidth.DL, 81920);
    EXPECT_EQ(s.Bandwidth.UL, 40960);
    EXPECT_EQ(s.LastBandwidthCheck, 0.0) << "the next tick tries again";
}

// Each Tick before the last is held back by one condition: prioritisation off, detection off, then
// the updater busy. The last Tick does start a test, which shows that one was due all along and
// that the conditions alone stopped it.
TEST_F(SystemTest, NoAutomaticTestWhileOffOrTheUpdaterIsBusy) {
    FakeTester& t = UseFakeTester();
    TxoCSystem& s = System();
    s.AutoDetect = true;
    s.PrioritizationEnabled = false;
    s.Tick();
    s.AutoDetect = false;
    s.PrioritizationEnabled = true;
    s.Tick();
    s.AutoDetect = true;
    bool updating = true;
    SetUpdaterBusyHook([&] { return updating; });
    s.Tick();
    EXPECT_TRUE(t.starts.empty());
    updating = false;
    s.Tick();
    EXPECT_EQ(t.starts.size(), 1u);
}

// Mode 1 measures download, so the 50 bytes sent up are left out. Once the test has finished,
// further downloads no longer reach the tester.
TEST_F(SystemTest, TrafficOfTheTestedDirectionFeedsTheTest) {
    FakeTester& t = UseFakeTester();
    TxoCApplication* a = AppWith("/bin/a", 1, 1);
    System().StartBandwidthTest();
    Send(a, 1, 700);
    Send(a, 0, 50);
    EXPECT_EQ(t.added, 700);
    t.Finish(true);
    Send(a, 1, 700);
    EXPECT_EQ(t.added, 700);
}

// No factory is installed, so the failure has to come from the event loop, which WaitFor runs.
// Until then the system counts as testing, and callers of StartBandwidthTest see the same order of
// events as with a real tester.
TEST_F(SystemTest, WithoutATesterEveryTestFailsThroughTheEventLoop) {
    TxoCSystem& s = System();
    s.StartBandwidthTest();
    EXPECT_TRUE(s.IsTesting());
    EXPECT_EQ(s.FailCount, 0); // not from inside Start
    EXPECT_TRUE(WaitFor([&] { return !s.IsTesting(); }));
    EXPECT_EQ(s.FailCount, 1);
    EXPECT_FALSE(link.Testing);
}

// Bit 1 stands for upload and bit 2 for download since the previous update. Each update uses up
// what it reports: the last one gives 0 although the clock has not moved and the bytes are still
// in the window.
TEST_F(SystemTest, ActivityFlags) {
    TxoCApplication* a = AppWith("/bin/a", 1, 1);
    TxoCSystem& s = System();
    s.UpdateActivityFlags();
    EXPECT_EQ(s.ActivityFlags, 0);
    Send(a, 0, 1);
    s.UpdateActivityFlags();
    EXPECT_EQ(s.ActivityFlags, 1);
    Send(a, 1, 10);
    s.UpdateActivityFlags();
    EXPECT_EQ(s.ActivityFlags, 2);
    Send(a, 1, 10);
    Send(a, 0, 10);
    s.UpdateActivityFlags();
    EXPECT_EQ(s.ActivityFlags, 3);
    s.UpdateActivityFlags();
    EXPECT_EQ(s.ActivityFlags, 0);
}

} // namespace
} // namespace vq::test
