// Zones of remote addresses, exclusion from control, and the permission decision.
#include <arpa/inet.h>

#include "ModelFixture.h"

namespace vq::test {
namespace {

// Built with Ip() like the addresses they are applied to, so both use the same byte order.
const uint32_t kMask24 = Ip(255, 255, 255, 0);
const uint32_t kMask8 = Ip(255, 0, 0, 0);

TEST(ZoneRules, ZoneOfAnAddress) {
    TxoNetConBase link;
    EXPECT_EQ(link.ZoneOf(Ip(127, 0, 0, 1)), ZoneLoopback);
    EXPECT_EQ(link.ZoneOf(Ip(127, 0, 0, 2)), ZoneInternet);

    link.AddExclusion(Ip(192, 168, 1, 10), kMask24, false);
    link.AddExclusion(Ip(10, 0, 0, 5), kMask8, false);
    struct {
        uint32_t address;
        uint8_t zone;
    } const cases[] = {
        {Ip(192, 168, 1, 77), ZoneLocal}, {Ip(10, 20, 30, 40), ZoneLocal},
        {Ip(8, 8, 8, 8), ZoneInternet},   {Ip(192, 168, 2, 1), ZoneInternet},
        {Ip(127, 0, 0, 1), ZoneLoopback}, {Ip(127, 0, 0, 2), ZoneInternet},
    };
    for (const auto& c : cases)
        EXPECT_EQ(link.ZoneOf(c.address), c.zone) << std::hex << c.address;

    link.AddExclusion(Ip(127, 0, 0, 9), kMask8, false);
    EXPECT_EQ(link.ZoneOf(Ip(127, 0, 0, 2)), ZoneLocal);
    EXPECT_EQ(link.ZoneOf(Ip(127, 0, 0, 1)), ZoneLoopback);

    link.ClearExclusions();
    EXPECT_EQ(link.ZoneOf(Ip(10, 20, 30, 40)), ZoneInternet);
}

// A zone outside 0 to 2, including a negative one, gives an empty name.
TEST(ZoneRules, ZoneNames) {
    EXPECT_EQ(TxoNetConBase::ZoneName(0), "Local");
    EXPECT_EQ(TxoNetConBase::ZoneName(1), "Loopback/this computer");
    EXPECT_EQ(TxoNetConBase::ZoneName(2), "Internet/Distant");
    EXPECT_EQ(TxoNetConBase::ZoneName(3), "");
    EXPECT_EQ(TxoNetConBase::ZoneName(-1), "");
}

TEST(ZoneRules, TheFirstMatchingEntryDecidesExclusion) {
    TxoNetConBase link;
    link.AddExclusion(Ip(10, 0, 0, 0), kMask8, true);
    link.AddExclusion(Ip(10, 1, 0, 0), Ip(255, 255, 0, 0), false);
    EXPECT_TRUE(link.IsExcluded(Ip(10, 1, 2, 3)));

    link.ClearExclusions();
    link.AddExclusion(Ip(10, 1, 0, 0), Ip(255, 255, 0, 0), false);
    link.AddExclusion(Ip(10, 0, 0, 0), kMask8, true);
    EXPECT_FALSE(link.IsExcluded(Ip(10, 1, 2, 3)));
    EXPECT_TRUE(link.IsExcluded(Ip(10, 2, 0, 1)));
    EXPECT_FALSE(link.IsExcluded(Ip(8, 8, 8, 8)));
}

TEST(ZoneRules, LoopbackExclusion) {
    TxoNetConBase link;
    EXPECT_FALSE(link.IsExcluded(Ip(127, 0, 0, 1)));
    link.ExcludeLoopback = true;
    EXPECT_TRUE(link.IsExcluded(Ip(127, 0, 0, 1)));
    EXPECT_FALSE(link.IsExcluded(Ip(127, 0, 0, 2)));
    // An entry that holds the address decides before the switch.
    link.AddExclusion(Ip(127, 0, 0, 1), kMask8, false);
    EXPECT_FALSE(link.IsExcluded(Ip(127, 0, 0, 1)));
}

class SocketZoneTest : public ModelTest {
public:
    void SetUp() override {
        app = App("/usr/bin/client");
        inst = Instance(app, 10);
        sock = Socket(inst, 3);
    }
    TxoCApplication* app = nullptr;
    TxoCInstance* inst = nullptr;
    TxoCSocket* sock = nullptr;
};

TEST_F(SocketZoneTest, ExcludedLoopbackConnectionIsNeitherCountedNorLimited) {
    link.ExcludeLoopback = true;
    // Counted at all levels, because the socket has no address yet and is not excluded.
    sock->AddTraffic(Traffic(0, 500)); // before the connection report
    sock->LimUL = true;
    sock->ULLimit = 10;
    // Setting the address works out the text, the zone and the exclusion, and restarts the
    // socket's own tracer. The ancestors keep the 500 bytes they already counted.
    sock->SetAddress(Addr(Ip(127, 0, 0, 1), htons(80)));
    EXPECT_EQ(sock->AddressText, "127.0.0.1");
    EXPECT_EQ(sock->Zone, ZoneLoopback);
    EXPECT_TRUE(sock->Excluded);
    EXPECT_EQ(sock->Tracer->SessionUL, 0); // its history starts again

    // Once the socket is excluded, these bytes reach neither its tracer nor any ancestor, and the
    // limit of 10 above no longer shapes the answer.
    sock->AddTraffic(Traffic(0, 700));
    EXPECT_EQ(sock->Tracer->SessionUL, 0);
    EXPECT_EQ(System().Tracer->SessionUL, 500);
    EXPECT_EQ(app->TotalUL, 500);
    const TxoAllowance a = Allowance(sock);
    EXPECT_EQ(a.Upload, 2139062143);
    EXPECT_EQ(a.Download, 2139062143);
    EXPECT_EQ(a.Combined, 2139062143);
    EXPECT_EQ(a.Fill, 2139062143);
}

// A socket can be given another address later; text and zone then follow the new one and nothing
// of the old one remains.
TEST_F(SocketZoneTest, AddressSetsZoneAndText) {
    link.AddExclusion(Ip(192, 168, 1, 10), kMask24, false);
    sock->SetAddress(Addr(Ip(192, 168, 1, 77)));
    EXPECT_EQ(sock->AddressText, "192.168.1.77");
    EXPECT_EQ(sock->Zone, ZoneLocal);
    EXPECT_FALSE(sock->Excluded);
    sock->SetAddress(Addr(Ip(8, 8, 4, 4)));
    EXPECT_EQ(sock->AddressText, "8.8.4.4");
    EXPECT_EQ(sock->Zone, ZoneInternet);
}

// The first number in perms is a mask with one bit per zone: 1 local, 2 loopback, 4 Internet. The
// second allows the application at all, and the third allows listening, which is state 3 here.
// With a mask of 4, a local address tests bit 1 and is refused, while an Internet address tests
// bit 4 and passes.
TEST_F(SocketZoneTest, PermissionVerdicts) {
    link.AddExclusion(Ip(192, 168, 1, 10), kMask24, false);
    const auto local = Addr(Ip(192, 168, 1, 20));
    const auto internet = Addr(Ip(93, 184, 216, 34));
    const auto loopback = Addr(Ip(127, 0, 0, 1));
    struct {
        const char* name;
        TPerms perms;
        uint8_t state;
        TxoEndpoint address;
        bool allowed;
    } const cases[] = {
        {"7,1,0 out to the Internet", {7, 1, 0}, 1, internet, true},
        {"7,1,0 out to a local address", {7, 1, 0}, 1, local, true},
        {"7,1,0 out to this computer", {7, 1, 0}, 1, loopback, true},
        {"7,1,0 listening", {7, 1, 0}, 3, internet, false},
        {"7,1,1 listening", {7, 1, 1}, 3, internet, true},
        {"4,1,1 to a local address", {4, 1, 1}, 1, local, false},
        {"4,1,1 to the Internet", {4, 1, 1}, 1, internet, true},
        {"4,1,1 to this computer", {4, 1, 1}, 1, loopback, false},
        {"7,0,1 not allowed at all", {7, 0, 1}, 1, internet, false},
    };
    int queries = 0;
    link.OnApplicationQuery = [&](TxoCApplication*) { ++queries; };
    // The decision is already made, so no case may raise a question; the count at the end proves
    // it.
    app->AskUser = false;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        app->Perms = c.perms;
        sock->State = c.state;
        EXPECT_EQ(sock->IsConnectionAllowed(c.address), c.allowed);
    }
    EXPECT_EQ(queries, 0);
}

// A new application starts with Allowed at 0. That refusal comes before the question, so AskUser
// being set does not matter here.
TEST_F(SocketZoneTest, UndecidedApplicationIsRefusedWithoutAQuestion) {
    int queries = 0;
    link.OnApplicationQuery = [&](TxoCApplication*) { ++queries; };
    ASSERT_TRUE(app->AskUser);
    EXPECT_EQ(app->Perms.Allowed, 0);
    EXPECT_FALSE(sock->IsConnectionAllowed(Addr(Ip(8, 8, 8, 8))));
    EXPECT_EQ(queries, 0);
}

TEST_F(SocketZoneTest, UndecidedPermissionsAskBeforeEveryZoneAnswer) {
    // The default permissions are given each time; the application stays undecided.
    std::vector<TxoCApplication*> asked;
    link.OnApplicationQuery = [&](TxoCApplication* a) {
        // The answer is given without clearing AskUser, so the next check asks again. One call
        // asks once, even when it starts at the socket and is passed up to the application.
        asked.push_back(a);
        a->Perms = TPerms{7, 1, 1};
    };
    app->Perms = TPerms{7, 1, 1};
    EXPECT_TRUE(sock->IsConnectionAllowed(Addr(Ip(8, 8, 8, 8))));
    EXPECT_TRUE(sock->IsZoneAllowed(ZoneLocal));
    EXPECT_EQ(asked, (std::vector<TxoCApplication*>{app, app}));

    // The prompt decides: no more questions.
    link.OnApplicationQuery = [&](TxoCApplication* a) {
        asked.push_back(a);
        a->Perms = TPerms{2, 1, 0};
        a->AskUser = false;
    };
    // The answer given during the question already applies to this call: the mask 2 lacks the
    // Internet bit 4, so it is refused. The loopback check after it finds bit 2 and asks nothing,
    // which leaves three questions in total.
    EXPECT_FALSE(inst->IsZoneAllowed(ZoneInternet));
    EXPECT_TRUE(inst->IsZoneAllowed(ZoneLoopback));
    EXPECT_EQ(asked.size(), 3u);
}

// The mask is one byte, so zone 7 is the highest with a bit of its own. Zones 8 and -1 have none
// and must be refused even when every bit is set. This range check belongs to the application: a
// node with no application above it answers yes, even for 9.
TEST_F(SocketZoneTest, ZonesAboveSevenAreNeverAllowed) {
    app->AskUser = false;
    app->Perms = TPerms{0xFF, 1, 1};
    EXPECT_TRUE(app->IsZoneAllowed(7));
    EXPECT_FALSE(app->IsZoneAllowed(8));
    EXPECT_FALSE(app->IsZoneAllowed(-1));
    EXPECT_TRUE(TxoNetNode(nullptr, &link).IsZoneAllowed(9)); // a lone node allows everything
}

// The question is asked from inside the socket's own method, so the socket may be gone when the
// callback returns. The method has to notice this before it touches any member again, and then
// refuses although the user has just allowed everything.
TEST_F(SocketZoneTest, SocketClosedWhileTheUserDecidesIsRefused) {
    link.OnApplicationQuery = [&](TxoCApplication* a) {
        delete sock; // the close report came in while the prompt was open
        sock = nullptr;
        a->Perms = TPerms{7, 1, 1};
        a->AskUser = false;
    };
    app->Perms = TPerms{7, 1, 1};
    // The callback sets sock to null, so the call goes through a copy of the pointer.
    TxoCSocket* s = sock;
    EXPECT_FALSE(s->IsConnectionAllowed(Addr(Ip(8, 8, 8, 8))));
    EXPECT_EQ(System().FindSocket(3), nullptr);
}

} // namespace
} // namespace vq::test
