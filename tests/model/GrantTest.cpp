#include "ModelFixture.h"

#include "model/Grant.h"

#include <queue>
#include <random>

namespace vq::test {

namespace {

constexpr int32_t kFree = kAllowanceNoLimit;
constexpr uint8_t kUp = 1, kDown = 2;

} // namespace

class GrantTest : public ModelTest {
public:
    TxoGrant Grant(TxoCSocket* s, uint8_t wants) { return GrantFor(*s, wants, Clock::TickMs()); }
    TxoCSocket* NewSocket(TxoCApplication* app, int32_t pid) {
        return Socket(Instance(app, pid), pid << 10 | ++slot);
    }
    void Move(TxoCSocket* s, uint8_t dir, uint32_t bytes) { s->AddTraffic(Traffic(dir, bytes)); }
    int32_t slot = 0;
};

// One socket, one application: what the grant holds for each limit situation.
TEST_F(GrantTest, ASocketGetsItsLimitsRateForTheGrantsTimeWithinWhatTheWindowHolds) {
    struct Case {
        const char* what;
        bool limDL;
        int32_t dlLimit;
        uint32_t alreadyInWindow; // downloaded within the last second
        int32_t download;
    } const cases[] = {
        {"no limit", false, 0, 0, kFree},
        {"a tenth of the rate", true, 100000, 0, 10000},
        // The window sees traffic one grant late: it is full while the rate holds.
        {"the window full", true, 100000, 100000, 10000},
        {"the window overdrawn by two grants", true, 100000, 120000, 10000},
        {"the window overdrawn by three grants and a half", true, 100000, 135000, 0},
        {"a limit of 0 means none", true, 0, 0, kFree},
        {"a budget that would read as no limit is a byte less", true, 168430090, 0, kFree - 1},
    };
    for (const Case& c : cases) {
        TxoCApplication* app = App(std::string("/bin/") + c.what);
        app->LimDL = c.limDL;
        app->DLLimit = c.dlLimit;
        TxoCSocket* s = NewSocket(app, 100 + slot);
        if (c.alreadyInWindow)
            Move(s, DirDownload, c.alreadyInWindow);
        const TxoGrant g = Grant(s, kDown);
        EXPECT_EQ(g.Download, c.download) << c.what;
        EXPECT_EQ(g.Upload, kFree) << c.what;
        EXPECT_EQ(g.Combined, kFree) << c.what;
        EXPECT_EQ(g.ValidMs, kGrantMs) << c.what;
    }
}

TEST_F(GrantTest, SocketsUnderOneLimitShareItEvenlyAndANewcomerGetsItsShareWithinAGrant) {
    TxoCApplication* app = App("/bin/curl");
    app->LimDL = true;
    app->DLLimit = 100000;
    TxoCSocket* first = NewSocket(app, 200);
    // The first socket has had the whole limit for the last second.
    Move(first, DirDownload, 100000);
    EXPECT_EQ(Grant(first, kDown).Download, 10000);
    // It comes back 5 ms after its grant ended: the next grant pays for those too.
    Clock::Advance(kGrantMs + 5);
    EXPECT_EQ(Grant(first, kDown).Download, 10500);

    // The incumbent's grant holds the whole limit until it ends: a newcomer gets nothing
    // yet, and asks again within a short grant.
    TxoCSocket* second = NewSocket(app, 201);
    const TxoGrant waiting = Grant(second, kDown);
    EXPECT_EQ(waiting.Download, 0);
    EXPECT_EQ(waiting.ValidMs, kGrantMs);
    // From the incumbent's next grant on they share evenly.
    Clock::Advance(kGrantMs);
    EXPECT_EQ(Grant(first, kDown).Download, 5000);
    EXPECT_EQ(Grant(second, kDown).Download, 5000);

    // A socket that stopped wanting no longer holds a share; uploading is not downloading.
    Clock::Advance(kGrantMs + kActiveMs + kCommitGraceMs);
    EXPECT_EQ(Grant(first, kUp).Download, 12000) << "alone, and late by more than a fifth";
    Clock::Advance(kGrantMs + kActiveMs + kCommitGraceMs);
    EXPECT_EQ(Grant(second, kDown).Download, 12000);
}

// A socket whose rate is held exactly elsewhere (the kernel path) gets its fair part alone:
// neither an overdrawn window nor an incumbent's grant cuts it, where a module's socket
// would get nothing for now.
TEST_F(GrantTest, WithoutTheBackstopsASocketGetsItsFairPartAlone) {
    TxoCApplication* app = App("/bin/kget");
    app->LimDL = true;
    app->DLLimit = 100000;
    TxoCSocket* first = NewSocket(app, 300);
    Move(first, DirDownload, 135000); // the window overdrawn by three grants and a half
    EXPECT_EQ(GrantFor(*first, kDown, Clock::TickMs()).Download, 0) << "the module's backstop";
    Clock::Advance(kGrantMs);
    EXPECT_EQ(GrantFor(*first, kDown, Clock::TickMs(), false).Download, 10000);
    // A newcomer beside the incumbent's running grant: its even part at once.
    TxoCSocket* second = NewSocket(app, 301);
    EXPECT_EQ(GrantFor(*second, kDown, Clock::TickMs(), false).Download, 5000);
}

TEST_F(GrantTest, TheTightestLevelDecidesAndLimitChangesApplyToTheNextGrant) {
    TxoCApplication* app = App("/bin/wget");
    app->LimUL = true;
    app->ULLimit = 80000;
    TxoCSocket* s = NewSocket(app, 300);
    auto* instance = s->Parent;
    instance->LimUL = true;
    instance->ULLimit = 40000;
    EXPECT_EQ(Grant(s, kUp).Upload, 4000);
    // The application's limit lowered below the instance's.
    app->ULLimit = 8000;
    EXPECT_EQ(Grant(s, kUp).Upload, 800);
    // Both switched off.
    app->LimUL = instance->LimUL = false;
    EXPECT_EQ(Grant(s, kUp).Upload, kFree);
    // The whole machine's limit applies to every socket.
    System().LimUL = true;
    System().ULLimit = 16000;
    EXPECT_EQ(Grant(s, kUp).Upload, 1600);
}

TEST_F(GrantTest, ManyWaitingSocketsAskLessOftenForTheSameRate) {
    TxoCApplication* app = App("/usr/bin/python3");
    app->LimDL = true;
    app->DLLimit = 20480;
    std::vector<TxoCSocket*> sockets;
    for (int i = 0; i < 150; ++i)
        sockets.push_back(NewSocket(app, 400 + i % 5));
    for (TxoCSocket* s : sockets)
        Grant(s, kDown);
    Clock::Advance(25); // past the recount
    const TxoGrant g = Grant(sockets[0], kDown);
    EXPECT_EQ(g.ValidMs, kMaxGrantMs);
    // 150 sockets asking once a second for their part move the limit's rate, not more.
    EXPECT_EQ(g.Download, 20480 / 150);
}

TEST_F(GrantTest, AnExcludedSocketIsFreeInEveryWord) {
    TxoCApplication* app = App("/bin/ssh");
    app->LimDL = app->LimUL = true;
    TxoCSocket* s = NewSocket(app, 500);
    s->Excluded = true;
    const TxoGrant g = Grant(s, kUp | kDown);
    EXPECT_EQ(g.Upload, kAllowanceExcluded);
    EXPECT_EQ(g.Download, kAllowanceExcluded);
    EXPECT_EQ(g.Combined, kAllowanceExcluded);
}

// With prioritisation on and the line full, the higher priority's reserved share gives its
// sockets more than the lower's.
TEST_F(GrantTest, OnAFullLineHighGetsMoreThanLow) {
    TxoCSystem& sys = System();
    sys.Bandwidth = TBandwidth{100000, 100000, 200000};
    sys.PrioritizationLevel = 50;
    sys.PrioritizationEnabled = sys.BandwidthKnown = true;
    TxoCApplication* high = App("/bin/high");
    TxoCApplication* low = App("/bin/low");
    high->Priority = 0;
    low->Priority = 2;
    TxoCSocket* h = NewSocket(high, 600);
    TxoCSocket* l = NewSocket(low, 601);
    high->Tracer->DLRate = low->Tracer->DLRate = 50000;
    sys.Allocate();
    // The line has been full, half each, for the last second.
    for (int i = 0; i < 10; ++i) {
        Move(h, DirDownload, 5000);
        Move(l, DirDownload, 5000);
        Clock::Advance(100);
    }
    Clock::Advance(1);
    Grant(h, kDown); // both want to move data
    Grant(l, kDown);
    Clock::Advance(kGrantMs);
    const TxoGrant gh = Grant(h, kDown);
    const TxoGrant gl = Grant(l, kDown);
    // Reserved 75% and 25% of half the line, the free half evenly: 62.5% and 37.5%.
    EXPECT_EQ(gh.Download, 6250);
    EXPECT_EQ(gl.Download, 3750);
    EXPECT_GT(gl.Download, 0) << "the lower priority still moves";
}

// With prioritisation on and the line full, two processes of one program whose priorities
// are their own for the run get the grants that two programs of those priorities get: the
// reserved share by weight (3, 2, 1), the rest evenly.
TEST_F(GrantTest, TwoProcessesOfOneProgramSplitTheLineLikeTwoProgramsOfTheirPriorities) {
    struct Case {
        int8_t first, second;          // 0 High, 1 Normal, 2 Low
        int32_t level;                 // percent of the line reserved by priority
        int32_t firstGets, secondGets; // bytes a 100 ms grant, of a 100000 B/s line
    } const cases[] = {
        {0, 2, 100, 7500, 2500}, {2, 0, 100, 2500, 7500}, {0, 1, 100, 6000, 4000},
        {1, 1, 100, 5000, 5000}, {0, 2, 50, 6250, 3750},
    };
    // Ten rounds of grants for both, each moving what it was granted.
    const auto run = [&](const Case& c, bool oneProgram) {
        system.reset();
        Clock::SetManual(1000000, EncodeDateTime(2026, 3, 2, 12, 0, 0));
        TxoCSystem& sys = System();
        sys.Bandwidth = TBandwidth{100000, 100000, 200000};
        sys.PrioritizationLevel = c.level;
        sys.PrioritizationEnabled = sys.BandwidthKnown = true;
        TxoCSocket *a = nullptr, *b = nullptr;
        if (oneProgram) {
            TxoCApplication* app = App("/bin/one");
            a = NewSocket(app, 10);
            b = NewSocket(app, 11);
            static_cast<TxoCInstance*>(a->Parent)->RunPriority = c.first;
            static_cast<TxoCInstance*>(b->Parent)->RunPriority = c.second;
        } else {
            TxoCApplication* first = App("/bin/first");
            TxoCApplication* second = App("/bin/second");
            first->Priority = static_cast<uint8_t>(c.first);
            second->Priority = static_cast<uint8_t>(c.second);
            a = NewSocket(first, 10);
            b = NewSocket(second, 11);
        }
        for (TxoNetNode* app : sys.Children)
            app->Tracer->DLRate = 100000; // busy: the shares follow the weights
        sys.Allocate();
        TxoGrant ga{}, gb{};
        for (int round = 0; round < 10; ++round) {
            if (round) {
                Move(a, DirDownload, static_cast<uint32_t>(std::max(0, ga.Download)));
                Move(b, DirDownload, static_cast<uint32_t>(std::max(0, gb.Download)));
            }
            ga = Grant(a, kDown);
            gb = Grant(b, kDown);
            Clock::Advance(kGrantMs);
        }
        return std::make_pair(ga.Download, gb.Download);
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message()
                     << int(c.first) << " and " << int(c.second) << " at " << c.level << "%");
        const auto programs = run(c, false);
        const auto processes = run(c, true);
        EXPECT_NEAR(programs.first, c.firstGets, 2);
        EXPECT_NEAR(programs.second, c.secondGets, 2);
        EXPECT_NEAR(processes.first, programs.first, 2);
        EXPECT_NEAR(processes.second, programs.second, 2);
    }
}

// Sockets of one program under one limit, each as the module runs it: it moves its grant
// over the grant's time (evenly, or, like a thread busy elsewhere, in four lumps, each
// at the end of its quarter), comes back when the grant ends, a little or very late, and carries
// what it moved to its next exchange. Whatever the lateness, no second after the first moves more
// than 1.05 times the limit, and the rate over the run stays near the limit where the sockets are
// there to use it.
TEST_F(GrantTest, ManySocketsComingBackAtAnyLatenessNeverMoveMoreThanTheLimitInASecond) {
    struct Case {
        const char* what;
        int sockets;
        int32_t limit;
        int lateMin, lateMax; // ms after the grant's end
        int veryLateOneIn;    // one return in so many is 300 to 1500 ms late (0: none)
        bool atEnd;           // the grant is moved in four lumps, each at its quarter's end
        int startSpreadMs;    // the sockets start within this time
        double minRate;       // of the limit, over the run after the first second
    } const cases[] = {
        {"1 socket, prompt", 1, 65536, 1, 3, 0, false, 5, 0.99},
        {"40 sockets, prompt", 40, 65536, 1, 3, 0, false, 5, 0.99},
        {"40 sockets, up to 40 ms late", 40, 65536, 0, 40, 0, false, 5, 0.97},
        {"100 sockets, up to 40 ms late", 100, 65536, 0, 40, 0, false, 5, 0.97},
        {"100 sockets joining over 3 s", 100, 65536, 1, 10, 0, false, 3000, 0.95},
        {"100 sockets, one return in 4 very late", 100, 65536, 1, 3, 4, false, 5, 0.9},
        {"100 sockets, up to a grant late", 100, 65536, 0, 1000, 0, false, 5, 0.85},
        {"100 sockets, up to a grant late, moved in lumps", 100, 65536, 0, 1000, 0, true, 5, 0.85},
        {"40 sockets at 8 kB/s, moved in lumps", 40, 8192, 1, 3, 0, true, 5, 0.97},
        {"40 sockets at 8 kB/s, one return in 3 very late", 40, 8192, 1, 20, 3, false, 5, 0.8},
        {"500 sockets at 8 kB/s, up to a grant late, in lumps", 500, 8192, 0, 1000, 0, true, 5,
         0.85},
        {"1000 sockets at 8 kB/s, prompt", 1000, 8192, 1, 3, 0, false, 5, 0.9},
        {"1000 sockets at 8 kB/s, up to 40 ms late", 1000, 8192, 0, 40, 0, false, 5, 0.9},
        {"1000 sockets at 8 kB/s, up to 200 ms late", 1000, 8192, 0, 200, 0, false, 5, 0.8},
        {"500 sockets at 8 kB/s, up to 40 ms late", 500, 8192, 0, 40, 0, false, 5, 0.9},
        {"500 sockets at 1 MB/s, up to 40 ms late", 500, 1048576, 0, 40, 0, false, 5, 0.9},
        {"1 socket at 5 B/s", 1, 5, 1, 3, 0, false, 5, 0.9},
        {"3 sockets at 100 B/s", 3, 100, 1, 3, 0, false, 5, 0.9},
    };
    constexpr int kSeconds = 20;
    for (const Case& c : cases) {
        system.reset();
        Clock::SetManual(1000000, EncodeDateTime(2026, 3, 2, 12, 0, 0));
        const int64_t start = Clock::TickMs();
        TxoCApplication* app = App("/bin/many");
        app->SetLimit(DirDownload, true, c.limit);
        std::vector<TxoCSocket*> sockets;
        for (int i = 0; i < c.sockets; ++i)
            sockets.push_back(NewSocket(app, 700 + i % 7));
        std::vector<double> moved((kSeconds + 3) * 1000, 0); // bytes a millisecond
        std::vector<uint32_t> carried(sockets.size(), 0);
        std::mt19937 rng(7);
        using Return = std::pair<int64_t, size_t>; // when, which socket
        std::priority_queue<Return, std::vector<Return>, std::greater<>> returns;
        for (size_t i = 0; i < sockets.size(); ++i)
            returns.push({start + rng() % c.startSpreadMs, i});
        while (returns.top().first < start + kSeconds * 1000) {
            const auto [at, i] = returns.top();
            returns.pop();
            Clock::Advance(at - Clock::TickMs());
            if (carried[i])
                Move(sockets[i], DirDownload, carried[i]);
            const TxoGrant g = Grant(sockets[i], kDown);
            ASSERT_LE(g.ValidMs, kMaxGrantMs) << c.what;
            carried[i] = static_cast<uint32_t>(std::max(0, g.Download));
            // In pieces: at the end of each quarter of the grant, or evenly.
            for (int ms = 0; ms < g.ValidMs; ++ms)
                if (!c.atEnd || (ms + 1) % (g.ValidMs / 4) == 0)
                    moved[static_cast<size_t>(at - start + ms)] +=
                        static_cast<double>(carried[i]) / (c.atEnd ? 4 : g.ValidMs);
            int64_t late = c.lateMin + rng() % (c.lateMax - c.lateMin + 1);
            if (c.veryLateOneIn && rng() % c.veryLateOneIn == 0)
                late = 300 + rng() % 1200;
            returns.push({at + g.ValidMs + late, i});
        }
        double second = 0, worst = 0, total = 0;
        for (size_t ms = 0; ms < kSeconds * 1000; ++ms) {
            second += moved[ms] - (ms >= 1000 ? moved[ms - 1000] : 0);
            if (ms >= 1999)
                worst = std::max(worst, second);
            if (ms >= 1000)
                total += moved[ms];
        }
        // A byte is the least a grant moves: at a few bytes a second it is most of the 5%.
        EXPECT_LE(worst, 1.05 * c.limit + 1) << c.what;
        EXPECT_GE(total / (kSeconds - 1), c.minRate * c.limit) << c.what;
        EXPECT_LE(total / (kSeconds - 1), 1.01 * c.limit) << c.what;
    }
}

} // namespace vq::test
