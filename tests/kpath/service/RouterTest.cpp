// The service's logic over a fake Kernel and Host: who is told what, policies by path and
// their resolution again at exec, held connections and their hold time, skips, and what
// happens when a controller goes.

#include "Fakes.h"
#include "Recorder.h"

#include "kpath/service/Packets.h"
#include "kpath/service/Router.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <cstring>

namespace vq::kpath::test {
namespace {

using kp::KP_ASK;
using kp::KP_CLOSED;
using kp::KP_COUNTS;
using kp::KP_GONE;
using kp::KP_PROCESS;
using kp::KP_REFUSED;
using kp::KP_SOCKET;
using kp::KP_WELCOME;

constexpr PeerId kUserPeer = 1; // the controller of user 1000
constexpr PeerId kRootPeer = 2; // root's controller
constexpr uint32_t kUser = 1000;
constexpr uint32_t kSystemUser = 105; // a user without a controller of its own

kp::Endpoint V4(const char* text, uint16_t port = 443) {
    kp::Endpoint e{};
    e.Family = 4;
    e.Port = port;
    inet_pton(AF_INET, text, e.Address);
    return e;
}

kp::Policy MakePolicy(const std::string& path, bool allowed, uint8_t zones, bool decided = true) {
    kp::Policy p{};
    p.Decided = decided ? 1 : 0;
    p.Allowed = allowed ? 1 : 0;
    p.Zones = zones;
    std::strncpy(p.Path, path.c_str(), sizeof p.Path - 1);
    return p;
}

class RouterTest : public ::testing::Test {
protected:
    template <typename T> Handled Packet(PeerId id, uint32_t type, const T* records, uint32_t n) {
        static_assert(sizeof(T) > 0);
        return router.Received(id, kp::Header{type, n}, reinterpret_cast<const uint8_t*>(records));
    }
    template <typename T> Handled Packet(PeerId id, uint32_t type, const T& record) {
        return Packet(id, type, &record, 1);
    }
    Handled Hello(PeerId id, uint32_t uid, uint32_t version = kp::kVersion) {
        router.Connected(id, uid);
        return Packet(id, kp::KP_HELLO, kp::Hello{version, 0});
    }
    void Controllers() {
        ASSERT_EQ(Hello(kUserPeer, kUser), Handled::Ok);
        ASSERT_EQ(Hello(kRootPeer, 0), Handled::Ok);
        out.Clear();
    }
    // A process with a TCP socket, announced by the programs.
    void Connect(int32_t pid, uint32_t uid, uint64_t cookie, const std::string& path,
                 uint64_t startTime = 1000) {
        host.Run(pid, uid, path, startTime);
        kernel.SetOwner(cookie, pid);
        kernel.Push(SocketEvent{cookie, pid, uid, kp::StateOutgoing, V4("10.0.0.2", 40000),
                                V4("192.0.2.7")});
        router.TakeEvents();
    }
    void Ask(uint64_t askId, int32_t pid, uint32_t uid, uint8_t zone = kp::ZoneInternet) {
        kernel.Push(AskEvent{askId, pid, uid, zone, V4("192.0.2.7")});
        router.TakeEvents();
    }

    FakeKernel kernel;
    FakeHost host;
    Recorder out;
    uint64_t now = 5000;
    Router router{kernel, host, out,
                  RouterOptions{.HoldMs = 30000, .Clock = [this] { return now; }}};
};

TEST_F(RouterTest, EachUsersProcessesGoToItsOwnControllerAndUsersWithoutOneToRoots) {
    ASSERT_EQ(Hello(kUserPeer, kUser), Handled::Ok);
    ASSERT_EQ(Hello(kRootPeer, 0), Handled::Ok);
    const auto userWelcome = out.Of<kp::Welcome>(kUserPeer, KP_WELCOME);
    const auto rootWelcome = out.Of<kp::Welcome>(kRootPeer, KP_WELCOME);
    ASSERT_EQ(userWelcome.size(), 1u);
    ASSERT_EQ(rootWelcome.size(), 1u);
    EXPECT_EQ(userWelcome[0].Uid, kUser);
    EXPECT_EQ(userWelcome[0].Flags, 0u);
    EXPECT_EQ(rootWelcome[0].Uid, 0u);
    EXPECT_EQ(rootWelcome[0].Flags, kp::kServesOwnerless);
    EXPECT_EQ(kernel.Served(),
              (std::map<uint32_t, uint32_t>{{0, 0}, {kUser, kUser}, {kOtherUsers, 0}}));
    out.Clear();

    struct Case {
        uint32_t uid;
        PeerId told;
        PeerId notTold;
    };
    const Case cases[] = {{kUser, kUserPeer, kRootPeer},
                          {0, kRootPeer, kUserPeer},
                          {kSystemUser, kRootPeer, kUserPeer}};
    int32_t pid = 100;
    for (const Case& c : cases) {
        SCOPED_TRACE("uid " + std::to_string(c.uid));
        out.Clear();
        ++pid;
        Connect(pid, c.uid, 7000 + pid, "/usr/bin/prog" + std::to_string(pid));
        Ask(pid, pid, c.uid);
        kernel.Push(RefusedEvent{pid, c.uid, kp::StateOutgoing, kp::ZoneInternet, V4("192.0.2.8")});
        kernel.Push(ExitEvent{pid});
        router.TakeEvents();
        EXPECT_EQ(out.Types(c.told),
                  (std::vector<uint32_t>{KP_PROCESS, KP_SOCKET, KP_ASK, KP_REFUSED, KP_GONE}));
        EXPECT_TRUE(out.Types(c.notTold).empty());
        const auto process = out.Of<kp::Process>(c.told, KP_PROCESS);
        ASSERT_EQ(process.size(), 1u);
        EXPECT_EQ(process[0].ProcessId, pid);
        EXPECT_EQ(process[0].Uid, c.uid);
        EXPECT_EQ(process[0].StartTime, 1000u);
        EXPECT_STREQ(process[0].Path, ("/usr/bin/prog" + std::to_string(pid)).c_str());
        const auto ask = out.Of<kp::Ask>(c.told, KP_ASK);
        ASSERT_EQ(ask.size(), 1u);
        EXPECT_STREQ(ask[0].Path, process[0].Path);
        EXPECT_STREQ(ask[0].Host, "");
    }
}

TEST_F(RouterTest, WithoutRootsControllerUsersWithoutOneAreUnmanaged) {
    ASSERT_EQ(Hello(kUserPeer, kUser), Handled::Ok);
    out.Clear();
    Connect(50, kSystemUser, 9, "/usr/lib/apt/methods/http");
    Ask(77, 50, kSystemUser);
    EXPECT_TRUE(out.packets.empty());
    EXPECT_EQ(kernel.ReleasedAs(77), std::optional<bool>(true)) << "nobody asks: allowed";
    EXPECT_EQ(router.HeldAsks(), 0u);
}

TEST_F(RouterTest, HelloMustComeFirstInThisVersion) {
    router.Connected(5, kUser);
    EXPECT_EQ(Packet(5, kp::KP_VERDICT, kp::Verdict{1, 1, {}}), Handled::Close);
    EXPECT_EQ(Hello(6, kUser, kp::kVersion + 1), Handled::Close);
    const auto told = out.Of<kp::Welcome>(6, KP_WELCOME);
    ASSERT_EQ(told.size(), 1u) << "a peer of another version is told which one we speak";
    EXPECT_EQ(told[0].Version, kp::kVersion);
    EXPECT_TRUE(kernel.Served().empty());
    ASSERT_EQ(Hello(7, kUser), Handled::Ok);
    EXPECT_EQ(Packet(7, kp::KP_HELLO, kp::Hello{kp::kVersion, 0}), Handled::Malformed);
}

TEST_F(RouterTest, ASecondControllerOfAUserIsRefusedWhileTheFirstRuns) {
    ASSERT_EQ(Hello(kUserPeer, kUser), Handled::Ok);
    EXPECT_EQ(Hello(9, kUser), Handled::Close);
    EXPECT_TRUE(out.Of<kp::Welcome>(9, KP_WELCOME).empty());
    router.Disconnected(9);
    EXPECT_EQ(kernel.Served().at(kUser), kUser) << "the refused one took nothing away";
    Connect(60, kUser, 61, "/usr/bin/curl");
    EXPECT_EQ(out.Of<kp::Socket>(kUserPeer, KP_SOCKET).size(), 1u);

    router.Disconnected(kUserPeer);
    EXPECT_EQ(Hello(10, kUser), Handled::Ok) << "once the first is gone, the next one serves";
    EXPECT_EQ(out.Of<kp::Socket>(10, KP_SOCKET).size(), 1u) << "told of the open socket";
}

TEST_F(RouterTest, APolicyReachesTheKernelByFileForThePeersOwnUserOnly) {
    Controllers();
    const FileId curl = host.File("/usr/bin/curl");
    kp::Policy p = MakePolicy("/usr/bin/curl", true, 1u << kp::ZoneLocal);
    p.Group = 12;
    EXPECT_EQ(Packet(kUserPeer, kp::KP_POLICY, p), Handled::Ok);
    const auto set = kernel.PermissionsOf(kUser, curl);
    ASSERT_TRUE(set.has_value());
    EXPECT_TRUE(set->Allowed);
    EXPECT_EQ(set->Zones, 1u << kp::ZoneLocal);
    EXPECT_EQ(set->Group, 12u) << "its application's rates hold its new sockets";
    EXPECT_FALSE(kernel.PermissionsOf(0, curl).has_value()) << "another owner's permissions";
    EXPECT_EQ(kernel.PermissionCount(), 1u);

    EXPECT_EQ(Packet(kUserPeer, kp::KP_POLICY, MakePolicy("/usr/bin/curl", false, 0, false)),
              Handled::Ok);
    EXPECT_EQ(kernel.PermissionCount(), 0u) << "undecided: the program is unknown again";
}

TEST_F(RouterTest, APolicyFollowsItsPathToANewFileAtExec) {
    Controllers();
    const FileId old = host.File("/usr/bin/app");
    ASSERT_EQ(Packet(kUserPeer, kp::KP_POLICY, MakePolicy("/usr/bin/app", true, 7)), Handled::Ok);
    // Upgraded: the path names a new file; a process that execs it gets the policy too, and
    // the old file (still running elsewhere) keeps it.
    const FileId upgraded = host.Replace("/usr/bin/app");
    host.Run(70, kUser, "/usr/bin/app");
    kernel.Push(ExecEvent{70, kUser, upgraded, {}});
    router.TakeEvents();
    EXPECT_TRUE(kernel.PermissionsOf(kUser, upgraded).has_value());
    EXPECT_TRUE(kernel.PermissionsOf(kUser, old).has_value());

    // The process runs a file that the path no longer names (replaced after the exec):
    // the path's policy is not the process's.
    const FileId between = host.Replace("/usr/bin/app");
    host.Run(71, kUser, "/usr/bin/app");
    const FileId newer = host.Replace("/usr/bin/app");
    kernel.Push(ExecEvent{71, kUser, between, {}});
    // The kernel ran another file than the one the process runs now (it exec'd again).
    host.Run(72, kUser, "/usr/bin/app");
    kernel.Push(ExecEvent{72, kUser, FileId{8, 9999}, {}});
    router.TakeEvents();
    EXPECT_FALSE(kernel.PermissionsOf(kUser, between).has_value());
    EXPECT_FALSE(kernel.PermissionsOf(kUser, FileId{8, 9999}).has_value());
    EXPECT_EQ(kernel.PermissionCount(), 2u) << "old and upgraded only";

    // Another user's exec of that path is none of this policy's business.
    host.Run(73, kSystemUser, "/usr/bin/app");
    kernel.Push(ExecEvent{73, kSystemUser, newer, {}});
    router.TakeEvents();
    EXPECT_FALSE(kernel.PermissionsOf(kUser, newer).has_value());
    EXPECT_FALSE(kernel.PermissionsOf(0, newer).has_value());
}

TEST_F(RouterTest, AnAskOfAProgramWithAPolicyIsDecidedByItWithoutAsking) {
    Controllers();
    ASSERT_EQ(
        Packet(kUserPeer, kp::KP_POLICY, MakePolicy("/usr/bin/app", true, 1u << kp::ZoneLocal)),
        Handled::Ok);
    const FileId upgraded = host.Replace("/usr/bin/app");
    host.Run(80, kUser, "/usr/bin/app"); // its exec has not been taken yet
    Ask(1, 80, kUser, kp::ZoneInternet);
    Ask(2, 80, kUser, kp::ZoneLocal);
    EXPECT_EQ(kernel.ReleasedAs(1), std::optional<bool>(false));
    EXPECT_EQ(kernel.ReleasedAs(2), std::optional<bool>(true));
    EXPECT_TRUE(kernel.PermissionsOf(kUser, upgraded).has_value());
    EXPECT_TRUE(out.Of<kp::Ask>(kUserPeer, KP_ASK).empty());
}

TEST_F(RouterTest, OnlyTheOwnersVerdictReleasesAHeldConnection) {
    Controllers();
    host.Run(90, kUser, "/usr/bin/new");
    Ask(5, 90, kUser);
    ASSERT_EQ(out.Of<kp::Ask>(kUserPeer, KP_ASK).size(), 1u);
    EXPECT_EQ(Packet(kRootPeer, kp::KP_VERDICT, kp::Verdict{5, 1, {}}), Handled::Ok);
    EXPECT_FALSE(kernel.ReleasedAs(5).has_value()) << "root's controller does not own it";
    EXPECT_EQ(Packet(kUserPeer, kp::KP_VERDICT, kp::Verdict{5, 1, {}}), Handled::Ok);
    EXPECT_EQ(kernel.Released(), (std::vector<std::pair<uint64_t, bool>>{{5, true}}));
    EXPECT_EQ(Packet(kUserPeer, kp::KP_VERDICT, kp::Verdict{5, 0, {}}), Handled::Ok);
    EXPECT_EQ(kernel.Released().size(), 1u) << "answered once";
    EXPECT_EQ(router.Stats().StrayVerdicts, 2u);
}

TEST_F(RouterTest, AnUnansweredConnectionIsRefusedWhenTheHoldTimeIsUp) {
    Controllers();
    host.Run(91, kUser, "/usr/bin/new");
    Ask(6, 91, kUser);
    now += 10000;
    Ask(7, 91, kUser);
    EXPECT_EQ(router.NextDeadline(), 5000u + 30000u);
    now = 5000 + 29999;
    router.Expire();
    EXPECT_TRUE(kernel.Released().empty());
    now = 5000 + 30000;
    router.Expire();
    EXPECT_EQ(kernel.Released(), (std::vector<std::pair<uint64_t, bool>>{{6, false}}));
    EXPECT_EQ(router.NextDeadline(), 15000u + 30000u);
    EXPECT_EQ(Packet(kUserPeer, kp::KP_VERDICT, kp::Verdict{6, 1, {}}), Handled::Ok);
    EXPECT_EQ(kernel.Released().size(), 1u) << "a late answer changes nothing";
    now = 45000;
    router.Expire();
    EXPECT_EQ(kernel.ReleasedAs(7), std::optional<bool>(false));
    EXPECT_EQ(router.NextDeadline(), UINT64_MAX);

    // When the service ends, its programs let go of everything: what is held goes ahead.
    Ask(8, 91, kUser);
    router.ReleaseAll();
    EXPECT_EQ(kernel.ReleasedAs(8), std::optional<bool>(true));
    EXPECT_EQ(router.HeldAsks(), 0u);
}

TEST_F(RouterTest, ASkipNeedsTheSocketToBeTheNamedProcessOfThePeersUser) {
    Controllers();
    Connect(100, kUser, 1, "/usr/bin/curl");
    Connect(101, kUser, 2, "/usr/bin/curl");
    Connect(102, 0, 3, "/usr/sbin/sshd");
    Connect(103, kSystemUser, 4, "/usr/lib/apt/methods/http");
    struct Case {
        const char* what;
        PeerId peer;
        uint64_t cookie;
        int32_t pid;
        bool skipped;
    };
    const Case cases[] = {
        {"its own process's socket", kUserPeer, 1, 100, true},
        {"a socket of another process of its user", kUserPeer, 2, 100, false},
        {"root's socket named with root's pid", kUserPeer, 3, 102, false},
        {"a socket the programs do not know", kUserPeer, 99, 100, false},
        {"root's controller for a user without one", kRootPeer, 4, 103, true},
        {"root's controller for a user with one", kRootPeer, 2, 101, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(Packet(c.peer, kp::KP_SKIP, kp::Skip{c.cookie, c.pid, 0}), Handled::Ok);
        EXPECT_EQ(kernel.Skipped().count(c.cookie) == 1, c.skipped);
    }
    EXPECT_EQ(router.Stats().RefusedSkips, 4u);
    // A skipped socket is counted no more.
    kernel.SetCounts({{1, 10, 10}, {2, 20, 20}});
    router.PollCounts();
    const auto counts = out.Of<kp::Count>(kUserPeer, KP_COUNTS);
    ASSERT_EQ(counts.size(), 1u);
    EXPECT_EQ(counts[0].Cookie, 2u);
}

TEST_F(RouterTest, WhenAControllerGoesItsUsersAreUnmanagedAndItsHeldConnectionsRefused) {
    Controllers();
    host.File("/usr/bin/curl");
    ASSERT_EQ(Packet(kUserPeer, kp::KP_POLICY, MakePolicy("/usr/bin/curl", true, 7)), Handled::Ok);
    ASSERT_EQ(kernel.PermissionCount(), 1u);
    Connect(110, kUser, 11, "/usr/bin/curl");
    host.Run(111, kUser, "/usr/bin/new");
    Ask(8, 111, kUser);
    out.Clear();
    router.Disconnected(kUserPeer);
    EXPECT_EQ(kernel.Served(), (std::map<uint32_t, uint32_t>{{0, 0}, {kOtherUsers, 0}}));
    EXPECT_EQ(kernel.PermissionCount(), 0u) << "its permissions went with it";
    EXPECT_EQ(kernel.ReleasedAs(8), std::optional<bool>(false));
    EXPECT_EQ(router.HeldAsks(), 0u);
    // Root's controller serves the user now, open sockets included.
    const auto sockets = out.Of<kp::Socket>(kRootPeer, KP_SOCKET);
    ASSERT_EQ(sockets.size(), 1u);
    EXPECT_EQ(sockets[0].Cookie, 11u);

    router.Disconnected(kRootPeer);
    EXPECT_TRUE(kernel.Served().empty());
    out.Clear();
    Connect(112, kUser, 12, "/usr/bin/curl");
    kernel.SetCounts({{11, 5, 5}, {12, 5, 5}});
    router.PollCounts();
    EXPECT_TRUE(out.packets.empty());
}

// A process that ended before its socket was looked at (a short download) is named by the
// path its exec was given, only while that path still leads to the file the kernel ran.
TEST_F(RouterTest, AnEndedProcessIsNamedByItsExecWhenThatStillLeadsToItsFile) {
    Controllers();
    struct Case {
        const char* what;
        int32_t pid;
        std::string name;
        bool replaced; // the path names another file by the time the socket is looked at
        const char* told;
    } const cases[] = {
        {"the name leads to the file", 130, "/usr/bin/short", false, "/usr/bin/short"},
        {"replaced since", 131, "/usr/bin/short", true, ""},
        {"a relative name", 132, "short", false, ""},
    };
    uint64_t cookie = 30;
    for (const Case& c : cases) {
        out.Clear();
        const FileId ran = host.File("/usr/bin/short");
        kernel.Push(ExecEvent{c.pid, kUser, ran, c.name});
        if (c.replaced)
            host.Replace("/usr/bin/short");
        kernel.SetOwner(++cookie, c.pid);
        kernel.Push(SocketEvent{cookie, c.pid, kUser, kp::StateOutgoing, V4("10.0.0.2", 40000),
                                V4("192.0.2.7")});
        router.TakeEvents(); // the process is gone: /proc has nothing of it
        const auto processes = out.Of<kp::Process>(kUserPeer, KP_PROCESS);
        ASSERT_EQ(processes.size(), 1u) << c.what;
        EXPECT_EQ(std::string(processes[0].Path), c.told) << c.what;
    }
}

TEST_F(RouterTest, AUsersOwnControllerTakesTheUserOverFromRoots) {
    ASSERT_EQ(Hello(kRootPeer, 0), Handled::Ok);
    Connect(120, kUser, 21, "/usr/bin/curl");
    ASSERT_EQ(out.Of<kp::Socket>(kRootPeer, KP_SOCKET).size(), 1u);
    out.Clear();
    ASSERT_EQ(Hello(kUserPeer, kUser), Handled::Ok);
    EXPECT_EQ(out.Types(kRootPeer), (std::vector<uint32_t>{KP_CLOSED, KP_GONE}));
    EXPECT_EQ(out.Types(kUserPeer),
              (std::vector<uint32_t>{KP_WELCOME, kp::KP_CGROUP, KP_PROCESS, KP_SOCKET}));
    out.Clear();
    kernel.SetCounts({{21, 100, 200}});
    router.PollCounts();
    EXPECT_EQ(out.Of<kp::Count>(kUserPeer, KP_COUNTS).size(), 1u);
    EXPECT_TRUE(out.Types(kRootPeer).empty());
}

TEST_F(RouterTest, CountsGoOutWhenTotalsMoveAndEndWithTheClose) {
    Controllers();
    Connect(130, kUser, 31, "/usr/bin/curl");
    Connect(131, kUser, 32, "/usr/bin/curl");
    out.Clear();
    kernel.SetCounts({{31, 100, 1000}, {32, 0, 0}, {999, 5, 5}});
    EXPECT_TRUE(router.PollCounts()) << "a count moved";
    auto counts = out.Of<kp::Count>(kUserPeer, KP_COUNTS);
    ASSERT_EQ(counts.size(), 1u) << "the unmoved and the unknown socket are not sent";
    EXPECT_EQ(counts[0].Cookie, 31u);
    EXPECT_EQ(counts[0].Sent, 100u);
    EXPECT_EQ(counts[0].Received, 1000u);
    EXPECT_FALSE(router.PollCounts()) << "nothing moved: the service reads less often";
    EXPECT_EQ(out.Of<kp::Count>(kUserPeer, KP_COUNTS).size(), 1u) << "nothing moved";

    kernel.Push(ClosedEvent{31, 150, 2000});
    router.TakeEvents();
    auto closed = out.Of<kp::Count>(kUserPeer, KP_CLOSED);
    ASSERT_EQ(closed.size(), 1u);
    EXPECT_EQ(closed[0].Sent, 150u);
    EXPECT_EQ(closed[0].Received, 2000u);

    // A counted socket whose close never came is closed after two rounds without it.
    kernel.SetCounts({});
    router.PollCounts();
    EXPECT_EQ(out.Of<kp::Count>(kUserPeer, KP_CLOSED).size(), 1u);
    router.PollCounts();
    closed = out.Of<kp::Count>(kUserPeer, KP_CLOSED);
    ASSERT_EQ(closed.size(), 2u);
    EXPECT_EQ(closed[1].Cookie, 32u);
}

TEST_F(RouterTest, AReusedPidIsAnotherProcess) {
    Controllers();
    Connect(140, kUser, 41, "/usr/bin/curl", 1000);
    Connect(140, kUser, 42, "/usr/bin/wget", 2000); // its exit was never reported
    EXPECT_EQ(out.Types(kUserPeer),
              (std::vector<uint32_t>{KP_PROCESS, KP_SOCKET, KP_GONE, KP_PROCESS, KP_SOCKET}));
    const auto gone = out.Of<kp::ProcessGone>(kUserPeer, KP_GONE);
    ASSERT_EQ(gone.size(), 1u);
    EXPECT_EQ(gone[0].StartTime, 1000u);
    const auto processes = out.Of<kp::Process>(kUserPeer, KP_PROCESS);
    EXPECT_EQ(processes[1].StartTime, 2000u);
    EXPECT_STREQ(processes[1].Path, "/usr/bin/wget");
}

TEST_F(RouterTest, AProcessWhoseEndWasNeverReportedIsGoneInTime) {
    Controllers();
    Connect(160, kUser, 61, "/usr/bin/curl");
    Connect(161, kUser, 62, "/usr/bin/curl");
    kernel.Push(ClosedEvent{61, 1, 1});
    kernel.Push(ClosedEvent{62, 1, 1});
    router.TakeEvents();
    host.End(160); // ended; its exit event was lost
    out.Clear();
    for (int round = 0; round < 40; ++round)
        router.PollCounts();
    const auto gone = out.Of<kp::ProcessGone>(kUserPeer, KP_GONE);
    ASSERT_EQ(gone.size(), 1u);
    EXPECT_EQ(gone[0].ProcessId, 160);
}

TEST_F(RouterTest, ThePeersNetworksDecideItsSocketsZones) {
    Controllers();
    kp::Network local{};
    local.Address = V4("192.0.2.0", 0);
    local.PrefixLength = 24;
    local.Zone = kp::ZoneLocal;
    local.Excluded = 1;
    ASSERT_EQ(Packet(kUserPeer, kp::KP_NETWORKS, local), Handled::Ok);
    ASSERT_EQ(kernel.NetworksOf(kUser).size(), 1u);
    EXPECT_TRUE(kernel.NetworksOf(0).empty());
    Connect(150, kUser, 51, "/usr/bin/curl"); // to 192.0.2.7
    Connect(151, 0, 52, "/usr/bin/curl");
    const auto mine = out.Of<kp::Socket>(kUserPeer, KP_SOCKET);
    const auto roots = out.Of<kp::Socket>(kRootPeer, KP_SOCKET);
    ASSERT_EQ(mine.size(), 1u);
    ASSERT_EQ(roots.size(), 1u);
    EXPECT_EQ(mine[0].Zone, kp::ZoneLocal);
    EXPECT_EQ(mine[0].Excluded, 1);
    EXPECT_EQ(roots[0].Zone, kp::ZoneInternet);
    EXPECT_EQ(roots[0].Excluded, 0);
    // An empty list clears it.
    ASSERT_EQ(Packet<kp::Network>(kUserPeer, kp::KP_NETWORKS, nullptr, 0), Handled::Ok);
    EXPECT_TRUE(kernel.NetworksOf(kUser).empty());
}

kp::Rate Limit(uint64_t cookie, uint32_t upload = 100'000, uint32_t download = 200'000,
               uint64_t group = 0) {
    return kp::Rate{cookie, group, upload, download};
}

TEST_F(RouterTest, EveryControllerHearsTheServicesCgroupAfterItsWelcome) {
    RouterOptions options;
    options.Cgroup = "/system.slice/vaquor";
    Router named{kernel, host, out, options};
    named.Connected(kUserPeer, kUser);
    const kp::Hello hello{kp::kVersion, 0};
    ASSERT_EQ(named.Received(kUserPeer, kp::Header{kp::KP_HELLO, 1},
                             reinterpret_cast<const uint8_t*>(&hello)),
              Handled::Ok);
    EXPECT_EQ(out.Types(kUserPeer), (std::vector<uint32_t>{KP_WELCOME, kp::KP_CGROUP}));
    const auto cgroup = out.Of<kp::Cgroup>(kUserPeer, kp::KP_CGROUP);
    ASSERT_EQ(cgroup.size(), 1u);
    EXPECT_STREQ(cgroup[0].Path, "/system.slice/vaquor");
    out.Clear();
    ASSERT_EQ(Hello(kRootPeer, 0), Handled::Ok);
    ASSERT_EQ(out.Of<kp::Cgroup>(kRootPeer, kp::KP_CGROUP).size(), 1u);
    EXPECT_STREQ(out.Of<kp::Cgroup>(kRootPeer, kp::KP_CGROUP)[0].Path, "/") << "the default";
}

// A rate holds only for a socket of a process that the peer serves, as the kernel names the
// socket's process and the service knows that process's user; never as the peer says.
TEST_F(RouterTest, RatesHoldOnlyForSocketsThePeerServes) {
    Controllers();
    Connect(201, kUser, 9001, "/usr/bin/curl");
    Connect(202, kSystemUser, 9002, "/usr/sbin/daemon");
    Connect(203, 0, 9003, "/usr/bin/apt");
    kernel.SetOwner(9005, 204); // a socket whose process is gone
    host.Run(205, kUser, "/usr/bin/go-client");
    kernel.SetOwner(9006, 205); // not announced yet: the process's user decides
    struct Case {
        PeerId Peer;
        uint64_t Cookie;
        bool Holds;
    };
    const Case cases[] = {
        {kUserPeer, 9001, true},  {kUserPeer, 9002, false}, {kUserPeer, 9003, false},
        {kUserPeer, 9004, false}, {kUserPeer, 9005, false}, {kUserPeer, 9006, true},
        {kRootPeer, 9001, false}, {kRootPeer, 9002, true},  {kRootPeer, 9003, true},
        {kRootPeer, 9006, false}, {kRootPeer, 0, false},
    };
    uint64_t ignored = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE("peer " + std::to_string(c.Peer) + ", cookie " + std::to_string(c.Cookie));
        const uint32_t owner = c.Peer == kUserPeer ? kUser : 0;
        const kp::Rate r = Limit(c.Cookie, 1000 + c.Cookie);
        ASSERT_EQ(Packet(c.Peer, kp::KP_RATES, r), Handled::Ok);
        const auto rates = kernel.Rates();
        const auto it = rates.find(c.Cookie);
        const bool holds =
            it != rates.end() && it->second.first == owner && it->second.second.Upload == r.Upload;
        EXPECT_EQ(holds, c.Holds);
        ignored += !c.Holds;
        EXPECT_EQ(router.Stats().IgnoredRates, ignored);
    }
    // kNoRate both ways ends a socket's rates.
    ASSERT_EQ(Packet(kUserPeer, kp::KP_RATES, Limit(9001, kp::kNoRate, kp::kNoRate)), Handled::Ok);
    EXPECT_FALSE(kernel.Rates().count(9001));
    // A socket the module takes over loses the rates given it: nothing is limited twice.
    ASSERT_EQ(Packet(kUserPeer, kp::KP_RATES, Limit(9006)), Handled::Ok);
    ASSERT_TRUE(kernel.Rates().count(9006));
    ASSERT_EQ(Packet(kUserPeer, kp::KP_SKIP, kp::Skip{9006, 205, 0}), Handled::Ok);
    EXPECT_FALSE(kernel.Rates().count(9006));
}

TEST_F(RouterTest, AFloodOfRatesForStrangersSocketsChangesNothing) {
    Controllers();
    Connect(210, 0, 9100, "/usr/bin/apt"); // root's
    std::vector<kp::Rate> flood;
    for (uint64_t i = 0; flood.size() < MaxRecords(kp::KP_RATES); ++i)
        flood.push_back(Limit(i % 2 ? 9100 : 0xdead0000 + i));
    for (int round = 0; round < 20; ++round)
        ASSERT_EQ(
            Packet(kUserPeer, kp::KP_RATES, flood.data(), static_cast<uint32_t>(flood.size())),
            Handled::Ok);
    EXPECT_TRUE(kernel.Rates().empty());
    EXPECT_EQ(router.Stats().IgnoredRates, 20 * flood.size());
    EXPECT_TRUE(out.closed.empty()) << "ignored, not a reason to close";
}

TEST_F(RouterTest, GroupsAreThePeersOwnAndBounded) {
    RouterOptions options;
    options.MaxGroups = 2;
    Router bounded{kernel, host, out, options};
    for (const auto& [id, uid] : {std::pair{kUserPeer, kUser}, std::pair{kRootPeer, 0u}}) {
        bounded.Connected(id, uid);
        const kp::Hello hello{kp::kVersion, 0};
        ASSERT_EQ(bounded.Received(id, kp::Header{kp::KP_HELLO, 1},
                                   reinterpret_cast<const uint8_t*>(&hello)),
                  Handled::Ok);
    }
    auto send = [&](PeerId id, std::vector<kp::GroupRate> groups) {
        return bounded.Received(id, kp::Header{kp::KP_GROUPS, static_cast<uint32_t>(groups.size())},
                                reinterpret_cast<const uint8_t*>(groups.data()));
    };
    constexpr uint32_t kNo = kp::kNoRate;
    ASSERT_EQ(send(kUserPeer, {{1, 5000, kNo}, {2, 6000, kNo}, {3, 7000, kNo}, {0, 1, kNo}}),
              Handled::Ok);
    ASSERT_EQ(send(kRootPeer, {{1, 9000, kNo}}), Handled::Ok);
    using Key = std::pair<uint32_t, uint64_t>;
    EXPECT_EQ(kernel.Groups(),
              (std::map<Key, uint32_t>{{{kUser, 1}, 5000}, {{kUser, 2}, 6000}, {{0, 1}, 9000}}))
        << "the third group is past the bound, group 0 is none; root's 1 is another";
    EXPECT_EQ(bounded.Stats().IgnoredRates, 2u);
    // An ended group makes room; a changed one keeps its place.
    ASSERT_EQ(send(kUserPeer, {{1, kNo, kNo}, {2, 6500, kNo}, {3, 7000, kNo}}), Handled::Ok);
    EXPECT_EQ(kernel.Groups(),
              (std::map<Key, uint32_t>{{{kUser, 2}, 6500}, {{kUser, 3}, 7000}, {{0, 1}, 9000}}));
}

TEST_F(RouterTest, AControllerGoneTakesItsRatesAlong) {
    Controllers();
    Connect(220, kUser, 9201, "/usr/bin/curl");
    Connect(221, 0, 9202, "/usr/bin/apt");
    ASSERT_EQ(Packet(kUserPeer, kp::KP_RATES, Limit(9201)), Handled::Ok);
    ASSERT_EQ(Packet(kUserPeer, kp::KP_GROUPS, kp::GroupRate{4, 1000, kp::kNoRate}), Handled::Ok);
    ASSERT_EQ(Packet(kRootPeer, kp::KP_RATES, Limit(9202)), Handled::Ok);
    ASSERT_EQ(kernel.Rates().size(), 2u);
    router.Disconnected(kUserPeer);
    const auto rates = kernel.Rates();
    EXPECT_EQ(rates.size(), 1u);
    EXPECT_TRUE(rates.count(9202)) << "root's stay";
    EXPECT_TRUE(kernel.Groups().empty());
    // Root's controller serves the user now, and may limit its socket.
    ASSERT_EQ(Packet(kRootPeer, kp::KP_RATES, Limit(9201)), Handled::Ok);
    EXPECT_EQ(kernel.Rates().at(9201).first, 0u);
    // The user's own controller comes back: root's rate on its socket ends.
    ASSERT_EQ(Hello(kUserPeer, kUser), Handled::Ok);
    EXPECT_FALSE(kernel.Rates().count(9201));
    EXPECT_TRUE(kernel.Rates().count(9202));
}

} // namespace
} // namespace vq::kpath::test
