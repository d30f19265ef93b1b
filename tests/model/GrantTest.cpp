#include "ModelFixture.h"

#include "model/Grant.h"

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

TEST_F(GrantTest, SocketsUnderOneLimitShareItEvenlyAndANewcomerGetsItsShareAtOnce) {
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

    // A newcomer gets as much as the incumbent at once.
    TxoCSocket* second = NewSocket(app, 201);
    EXPECT_EQ(Grant(second, kDown).Download, 5000);
    Clock::Advance(kGrantMs);
    EXPECT_EQ(Grant(first, kDown).Download, 5000);

    // A socket that stopped wanting no longer holds a share; uploading is not downloading.
    Clock::Advance(kGrantMs + kActiveMs);
    EXPECT_EQ(Grant(first, kUp).Download, 12000) << "alone, and late by more than a fifth";
    Clock::Advance(kGrantMs + kActiveMs);
    EXPECT_EQ(Grant(second, kDown).Download, 12000);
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

} // namespace vq::test
