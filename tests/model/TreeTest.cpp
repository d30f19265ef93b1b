// The node tree: allowances along the path, the packet window, socket lookup, moving and
// removing nodes, and traffic climbing to the root.
#include <functional>
#include <vector>

#include "ModelFixture.h"

namespace vq::test {
namespace {

// The answer for a direction in which no node on the path has an active limit.
constexpr int32_t kNoLimit = 16843009;
// The answer in all four fields for an excluded socket. It differs from kNoLimit, so the tests can
// tell the two cases apart.
constexpr int32_t kExcluded = 2139062143;

class TreeTest : public ModelTest {
public:
    // Builds one path from the root to a socket, which every test here starts from: system, app,
    // instance 100, socket 7.
    void SetUp() override {
        app = App("/usr/bin/app");
        inst = Instance(app, 100);
        sock = Socket(inst, 7);
    }
    void Send(TxoCSocket* s, uint8_t dir, uint32_t bytes) { s->AddTraffic(Traffic(dir, bytes)); }
    TxoCApplication* app = nullptr;
    TxoCInstance* inst = nullptr;
    TxoCSocket* sock = nullptr;
};

// setup receives the case's own socket and the shared instance above it; the four numbers are the
// allowance expected afterwards.
struct AllowanceCase {
    const char* name;
    std::function<void(TreeTest&, TxoCSocket*, TxoCInstance*)> setup;
    int32_t upload, download, combined, fill;
};

TEST_F(TreeTest, AllowanceIsTheSmallestAlongThePath) {
    const AllowanceCase cases[] = {
        {"no limit anywhere", [](TreeTest&, TxoCSocket*, TxoCInstance*) {}, kNoLimit, kNoLimit,
         kNoLimit, kNoLimit},
        {"excluded socket",
         [](TreeTest&, TxoCSocket* s, TxoCInstance* i) {
             // The instance's limit of 100 must not show in the answer: exclusion is decided
             // before any limit on the path is looked at.
             i->LimUL = true;
             i->ULLimit = 100;
             s->Excluded = true;
         },
         kExcluded, kExcluded, kExcluded, kExcluded},
        {"10240 with 12000 sent",
         [](TreeTest& t, TxoCSocket* s, TxoCInstance*) {
             // 10240 - 12000 = -1760. An overdrawn limit is reported as a negative number and not
             // cut off at 0.
             s->LimUL = true;
             s->ULLimit = 10240;
             t.Send(s, 0, 12000);
         },
         -1760, kNoLimit, kNoLimit, kNoLimit},
        {"parent's smaller download",
         [](TreeTest&, TxoCSocket* s, TxoCInstance* i) {
             // Both levels have an active limit and no traffic, so the smaller one, 500 from the
             // instance, decides.
             s->LimDL = true;
             s->DLLimit = 2000;
             i->LimDL = true;
             i->DLLimit = 500;
         },
         kNoLimit, 500, kNoLimit, kNoLimit},
        {"own negative download",
         [](TreeTest& t, TxoCSocket* s, TxoCInstance* i) {
             // The socket has 1000 - 1020 = -20 left and the instance 1520 - 1020 = 500. The
             // smaller value wins even though it is negative.
             s->LimDL = true;
             s->DLLimit = 1000;
             i->LimDL = true;
             i->DLLimit = 1520;
             t.Send(s, 1, 1020);
         },
         kNoLimit, -20, kNoLimit, kNoLimit},
        {"a limit of 0 is no limit",
         [](TreeTest&, TxoCSocket* s, TxoCInstance*) {
             s->LimUL = true;
             s->ULLimit = 0;
         },
         kNoLimit, kNoLimit, kNoLimit, kNoLimit},
        {"limit switched off",
         [](TreeTest& t, TxoCSocket* s, TxoCInstance*) {
             // The rate is set but LimUL stays off, so the 5000 bytes sent are not held against
             // it.
             s->ULLimit = 10;
             t.Send(s, 0, 5000);
         },
         kNoLimit, kNoLimit, kNoLimit, kNoLimit},
        {"system limit reaches every socket",
         [](TreeTest& t, TxoCSocket* s, TxoCInstance*) {
             // The limit sits at the root and the traffic at the socket: 3000 - 1000 = 2000,
             // because the bytes count at each level above the socket too.
             t.System().LimUL = true;
             t.System().ULLimit = 3000;
             t.Send(s, 0, 1000);
         },
         2000, kNoLimit, kNoLimit, kNoLimit},
    };
    for (const AllowanceCase& c : cases) {
        SCOPED_TRACE(c.name);
        // A new socket for each case starts without limits or traffic. The instance and the system
        // are shared, so their limits have to be switched off again at the end of the loop.
        auto* fresh = Socket(inst, 50);
        c.setup(*this, fresh, inst);
        const TxoAllowance a = Allowance(fresh);
        EXPECT_EQ(a.Upload, c.upload);
        EXPECT_EQ(a.Download, c.download);
        EXPECT_EQ(a.Combined, c.combined);
        EXPECT_EQ(a.Fill, c.fill);
        delete fresh;
        inst->LimUL = inst->LimDL = false;
        System().LimUL = false;
        Clock::Advance(2000); // what the case sent leaves the window
    }
}

// The window is 1000 ms long. At 1200 ms the first packet is out and the second, sent at 400 ms,
// is in, so the sum is 600. It can only change when that packet leaves at 400 + 1000 = 1400 ms,
// which is the time kept in ValidUntil.
TEST_F(TreeTest, PacketWindowCachesItsSumsUntilTheOldestCountedPacketLeaves) {
    TxoPackages p;
    p.Add(0, 600);
    Clock::Advance(400);
    p.Add(0, 600);
    Clock::Advance(800); // 1200 ms
    // Starting at -1 proves that GetBytes writes both results, also the one that is 0.
    int32_t ul = -1, dl = -1;
    p.GetBytes(ul, dl);
    EXPECT_EQ(ul, 600);
    EXPECT_EQ(dl, 0);
    EXPECT_NEAR(p.ValidUntil, At(1400), 1e-10);

    // Before 1400 ms the cached sums are returned without counting.
    p.ULBytes = 12345;
    // At 1300 ms the planted 12345 comes back, which proves that no recount took place.
    Clock::Advance(100);
    p.GetBytes(ul, dl);
    EXPECT_EQ(ul, 12345);

    // Past 1400 ms the sums are counted again, so the planted value disappears along with the
    // expired packet.
    Clock::Advance(200); // 1500 ms
    p.GetBytes(ul, dl);
    EXPECT_EQ(ul, 0);
    EXPECT_EQ(dl, 0);
}

// Add drops expired packets itself, so the list stays short even when nobody asks for the sums.
// Entries are read newest first: the report of 30 bytes is entry 0.
TEST_F(TreeTest, PacketWindowPrunesOldPacketsOnAdd) {
    TxoPackages p;
    p.Add(1, 10);
    Clock::Advance(500);
    p.Add(0, 20);
    // Whole milliseconds of a fraction of a day: the test keeps clear of the exact edge.
    Clock::Advance(502);
    p.Add(1, 30); // the first report is 1002 ms old and goes
    ASSERT_EQ(p.Count(), 2);
    EXPECT_EQ(p.Entry(0).Bytes, 30);
    EXPECT_EQ(p.Entry(1).Bytes, 20);
    // The clock is now at 1502 ms. The packet from 500 ms is out, and the one from 1002 ms is 500
    // ms old and still counts.
    Clock::Advance(500);
    int32_t ul = 0, dl = 0;
    p.GetBytes(ul, dl);
    EXPECT_EQ(ul, 0); // 1002 ms old
    EXPECT_EQ(dl, 30);
}

// An update at the system refreshes the levels below it as well. An update at one instance
// corrects its ancestors too: the 100 bytes that expired there are gone from the system, while the
// other instance's 50 remain. Deleting a socket takes its bytes out of the ancestors without a
// further update.
TEST_F(TreeTest, WindowBytesOfEveryLevelFollowTrafficAndTime) {
    auto* other = Socket(Instance(app, 200), 8);
    Send(sock, 0, 100);
    Clock::Advance(600);
    Send(other, 1, 50);
    System().UpdateWindowBytes();
    EXPECT_EQ(System().ULWindowBytes, 100);
    EXPECT_EQ(System().DLWindowBytes, 50);
    EXPECT_EQ(app->ULWindowBytes, 100);
    Clock::Advance(500); // the first report is 1100 ms old
    inst->UpdateWindowBytes();
    EXPECT_EQ(inst->ULWindowBytes, 0);
    EXPECT_EQ(System().ULWindowBytes, 0);
    EXPECT_EQ(System().DLWindowBytes, 50);
    delete other; // a closed socket's bytes leave its ancestors
    EXPECT_EQ(app->DLWindowBytes, 0);
    EXPECT_EQ(System().DLWindowBytes, 0);
}

TEST_F(TreeTest, ClockSetBackCountsEveryWindowAfresh) {
    sock->LimUL = true;
    sock->ULLimit = 10240;
    // A socket that never sent anything: its cached sums must not be taken for valid after the
    // clock went back either.
    auto* idle = Socket(inst, 8);
    idle->LimUL = true;
    idle->ULLimit = 10240;
    Send(sock, 0, 12000);
    EXPECT_EQ(Allowance(sock).Upload, -1760);
    // Local time goes back an hour: the packet now lies ahead, outside the window, and
    // must not hold either socket back for that hour.
    Clock::Advance(-3600000);
    EXPECT_EQ(Allowance(idle).Upload, 10240);
    EXPECT_EQ(Allowance(sock).Upload, 10240);
    // Traffic sent after the change counts as usual, 10240 - 100 = 10140, and leaves the window
    // again 1500 ms later.
    Send(sock, 0, 100);
    EXPECT_EQ(Allowance(sock).Upload, 10140);
    Clock::Advance(1500);
    EXPECT_EQ(Allowance(sock).Upload, 10240);
}

TEST_F(TreeTest, FindSocketTakesTheFirstInDepthFirstOrder) {
    // A link of its own keeps the lone node apart from the tree under test.
    TxoNetConBase otherLink;
    TxoNetNode empty(nullptr, &otherLink);
    EXPECT_EQ(empty.FindSocket(7), nullptr);

    auto* later = Socket(Instance(app, 200), 7);
    EXPECT_EQ(System().FindSocket(7), sock);
    EXPECT_EQ(later->Parent->FindSocket(7), later); // only below the node asked
    EXPECT_EQ(System().FindSocket(99), nullptr);

    // Moving the earlier instance behind the other one changes the order.
    auto* app2 = App("/usr/bin/other");
    // app2 was added after app, so a depth-first search now meets the socket called later first,
    // although it is the younger one.
    inst->SetParent(app2);
    EXPECT_EQ(System().FindSocket(7), later);
    EXPECT_EQ(app->FindSocket(7), later);
    EXPECT_EQ(app2->FindSocket(7), sock);

    // Changing the id must take effect in the lookup at once: 7 now belongs to sock alone, and 9
    // finds the renamed socket.
    later->SetSocketId(9);
    EXPECT_EQ(System().FindSocket(7), sock);
    EXPECT_EQ(System().FindSocket(9), later);
    delete sock;
    EXPECT_EQ(System().FindSocket(7), nullptr);
}

// The search stops at each socket it meets and does not look at its children. Asked directly, a
// socket does search its own children.
TEST_F(TreeTest, FindSocketDoesNotSearchBelowSockets) {
    auto* inner = Socket(sock, 11);
    EXPECT_EQ(System().FindSocket(11), nullptr);
    EXPECT_EQ(sock->FindSocket(11), inner);
}

TEST_F(TreeTest, SetParentMovesTheNodeToTheEndOfTheNewParent) {
    auto* second = Instance(app, 200);
    // A copy, since comparing the live list with itself would prove nothing. Inst comes before
    // second here, so moving it to the end by mistake would be noticed.
    const std::vector<TxoNetNode*> before = app->Children;
    inst->SetParent(app);
    EXPECT_EQ(app->Children, before);

    // The bytes are sent before the move and the clock stands still, so they are still in the
    // window when the sums are checked under the new parent.
    Send(sock, 0, 300);
    auto* app2 = App("/usr/bin/other");
    auto* resident = Instance(app2, 300);
    inst->SetParent(app2);
    EXPECT_EQ(app->Children, std::vector<TxoNetNode*>{second});
    EXPECT_EQ(app2->Children, (std::vector<TxoNetNode*>{resident, inst}));
    EXPECT_EQ(inst->Parent, app2);
    // The window bytes went along.
    System().UpdateWindowBytes();
    EXPECT_EQ(app->ULWindowBytes, 0);
    EXPECT_EQ(app2->ULWindowBytes, 300);
    EXPECT_EQ(System().ULWindowBytes, 300);
}

TEST_F(TreeTest, EventsOnBuildingAndFreeing) {
    std::vector<std::string> events;
    auto name = [this](TxoNetNode* n) {
        switch (n->Kind) {
        case TxoNodeKind::Socket:
            return "socket";
        case TxoNodeKind::Instance:
            return "instance";
        case TxoNodeKind::Application:
            return "application";
        default:
            return "other";
        }
    };
    // Installed after SetUp, so the list covers only the application built in this test.
    link.OnNodeAdded = [&](TxoNetNode* n) { events.push_back(std::string("added ") + name(n)); };
    link.OnNodeRemoved = [&](TxoNetNode* n) {
        events.push_back(std::string("removed ") + name(n));
    };
    link.OnNodeTraced = [&](TxoNetNode* n) { events.push_back(std::string("traced ") + name(n)); };
    auto* a = App("/usr/bin/events");
    auto* i = Instance(a, 5);
    auto* s1 = Socket(i, 1);
    Socket(i, 2);
    // A node's first trace comes before it is announced; the announcement already knows the kind.
    EXPECT_EQ(events,
              (std::vector<std::string>{"traced application", "added application",
                                        "traced instance", "added instance", "traced socket",
                                        "added socket", "traced socket", "added socket"}));
    events.clear();
    // Leaves only removal events for the comparison below.
    link.OnNodeTraced = nullptr;
    delete a;
    EXPECT_EQ(events, (std::vector<std::string>{"removed socket", "removed socket",
                                                "removed instance", "removed application"}));
    (void)s1;
}

// Both sockets have the same name in the previous test; here the pointers show that the later one
// goes first.
TEST_F(TreeTest, RemovalEventsComeSocketsFirstThenInstanceThenApplication) {
    std::vector<TxoNetNode*> removed;
    link.OnNodeRemoved = [&](TxoNetNode* n) { removed.push_back(n); };
    auto* s2 = Socket(inst, 8);
    // Filled before the delete; afterwards the pointers are compared but never followed.
    TxoNetNode* expected[] = {s2, sock, inst, app};
    delete app;
    EXPECT_EQ(removed, std::vector<TxoNetNode*>(std::begin(expected), std::end(expected)));
    EXPECT_EQ(System().ChildCount(), 0);
    EXPECT_EQ(System().FindSocket(7), nullptr);
}

// One report at a socket is counted once at each level up to the root.
TEST_F(TreeTest, TrafficClimbsToTheRoot) {
    Send(sock, 0, 100);
    for (TxoNetNode* n : std::vector<TxoNetNode*>{sock, inst, app, &System()})
        EXPECT_EQ(n->Tracer->SessionUL, 100);
    EXPECT_EQ(app->TotalUL, 100);
    EXPECT_EQ(System().TotalUL, 100);

    // Unknown directions are download for the tracer but no total.
    Send(sock, 2, 40);
    EXPECT_EQ(System().Tracer->SessionDL, 40);
    EXPECT_EQ(app->TotalDL, 0);
    EXPECT_EQ(System().TotalDL, 0);

    // From here on nothing is counted at any level, not even in the socket's own tracer. What was
    // counted before stays: the window still holds the first 100 bytes.
    sock->Excluded = true;
    Send(sock, 0, 1000);
    EXPECT_EQ(System().Tracer->SessionUL, 100);
    EXPECT_EQ(sock->Tracer->SessionUL, 100);
    System().UpdateWindowBytes();
    EXPECT_EQ(System().ULWindowBytes, 100);
}

// Every writer of a limit (the editors, the prompt, the tray presets, vqrun's run limits)
// goes through SetLimit: one direction at a time, the rate kept while the limit is off.
TEST_F(TreeTest, SetLimitSetsOneDirectionAndKeepsTheRateWhileOff) {
    // Only the download pair changes: the upload limit stays off and keeps its preset 10240.
    inst->SetLimit(DirDownload, true, 2048);
    EXPECT_TRUE(inst->LimDL);
    EXPECT_EQ(inst->DLLimit, 2048);
    EXPECT_FALSE(inst->LimUL);
    EXPECT_EQ(inst->ULLimit, 10240);
    EXPECT_EQ(Allowance(sock).Download, 2048);

    // Hands the current rate back while switching the limit off, so turning it on again later
    // finds 2048.
    inst->SetLimit(DirDownload, false, inst->Limit(DirDownload));
    EXPECT_FALSE(inst->LimDL);
    EXPECT_EQ(inst->Limit(DirDownload), 2048);
    EXPECT_EQ(Allowance(sock).Download, kNoLimit);

    inst->SetLimit(DirUpload, true, 1500);
    EXPECT_EQ(inst->Limit(DirUpload), 1500);
    EXPECT_EQ(Allowance(sock).Upload, 1500);
    EXPECT_EQ(Allowance(sock).Download, kNoLimit);
}

} // namespace
} // namespace vq::test
