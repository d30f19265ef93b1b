// The service's real endpoint, served on its own thread over a fake Kernel, with real peers:
// of root and of another user (65534), well-behaved and hostile ones (malformed,
// oversized, truncated, flooding, never reading, never saying Hello, too many).

#include "Fakes.h"
#include "Peer.h"

#include "kpath/service/Server.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <thread>
#include <unistd.h>

namespace vq::kpath::test {
namespace {

constexpr uint32_t kOther = 65534;    // a spare user of the machine
constexpr uint32_t kSystemUser = 105; // a user without a controller of its own

#define NEEDS_ROOT()                                                                               \
    if (geteuid() != 0)                                                                            \
    GTEST_SKIP() << "peers of another user need root"

kp::Endpoint V4(const char* text, uint16_t port) {
    kp::Endpoint e{};
    e.Family = 4;
    e.Port = port;
    inet_pton(AF_INET, text, e.Address);
    return e;
}

kp::Policy MakePolicy(const char* path) {
    kp::Policy p{};
    p.Decided = 1;
    p.Allowed = 1;
    p.Zones = 7;
    std::strncpy(p.Path, path, sizeof p.Path - 1);
    return p;
}

class EndpointTest : public ::testing::Test {
protected:
    void SetUp() override {
        char pattern[] = "/tmp/vq-kpathd-XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        folder = pattern;
        ASSERT_EQ(chmod(folder.c_str(), 0755), 0); // peers of another user reach into it
        options.Endpoint = folder + "/kpath";
        options.MaxBadPackets = 3;
        options.CountIntervalMs = 50;
        options.IdleCountIntervalMs = 50;
    }
    void TearDown() override {
        Stop();
        std::filesystem::remove_all(folder);
    }
    void Start() {
        server = std::make_unique<Server>(kernel, host, options);
        stopFd = eventfd(0, EFD_CLOEXEC);
        thread = std::thread([this] { server->Run(stopFd); });
    }
    // Stops the loop; its statistics may be read afterwards.
    void Stop() {
        if (!thread.joinable())
            return;
        const uint64_t one = 1;
        [[maybe_unused]] ssize_t n = write(stopFd, &one, sizeof one);
        thread.join();
        close(stopFd);
    }
    // A socket of a process of `uid`, announced by the programs.
    void Socket(int32_t pid, uint32_t uid, uint64_t cookie) {
        host.Run(pid, uid, "/usr/bin/prog" + std::to_string(pid));
        kernel.SetOwner(cookie, pid);
        kernel.Push(SocketEvent{cookie, pid, uid, kp::StateOutgoing, V4("10.0.0.2", 40000),
                                V4("192.0.2.7", 443)});
    }
    // Waits until the fake kernel shows what the service did (it runs on its own thread).
    template <typename F> bool Eventually(F done) {
        for (int i = 0; i < 500; ++i) {
            if (done())
                return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return false;
    }

    std::string folder;
    ServerOptions options;
    FakeKernel kernel;
    FakeHost host;
    std::unique_ptr<Server> server;
    int stopFd = -1;
    std::thread thread;
};

TEST_F(EndpointTest, AControllerOfAnotherUserSeesAndSetsNothingOfOthers) {
    NEEDS_ROOT();
    Start();
    Peer root(options.Endpoint);
    Peer other(options.Endpoint, kOther);
    ASSERT_TRUE(root.Connected());
    ASSERT_TRUE(other.Connected());
    const auto rootWelcome = root.Hello();
    const auto otherWelcome = other.Hello();
    ASSERT_TRUE(rootWelcome && otherWelcome);
    EXPECT_EQ(rootWelcome->Uid, 0u);
    EXPECT_EQ(rootWelcome->Flags, kp::kServesOwnerless);
    EXPECT_EQ(otherWelcome->Uid, kOther) << "the kernel's word for the peer's user";
    EXPECT_EQ(otherWelcome->Flags, 0u);
    EXPECT_EQ(other.Cgroup(), "/") << "the hierarchy's root, named after the Welcome";

    // Root's and a system user's sockets and held connections, then one of its own: the
    // first thing the other user's controller hears of is its own process.
    Socket(10, 0, 1010);
    Socket(11, kSystemUser, 1011);
    kernel.Push(AskEvent{501, 10, 0, kp::ZoneInternet, V4("192.0.2.7", 443)});
    Socket(12, kOther, 1012);
    kernel.Push(AskEvent{502, 12, kOther, kp::ZoneInternet, V4("192.0.2.7", 443)});
    auto first = other.Next();
    ASSERT_TRUE(first);
    ASSERT_EQ(first->Type, kp::KP_PROCESS);
    EXPECT_EQ(first->At<kp::Process>(0).ProcessId, 12);
    auto socket = other.Expect(kp::KP_SOCKET);
    ASSERT_TRUE(socket);
    EXPECT_EQ(socket->At<kp::Socket>(0).Cookie, 1012u);
    auto ask = other.Expect(kp::KP_ASK);
    ASSERT_TRUE(ask);
    EXPECT_EQ(ask->At<kp::Ask>(0).AskId, 502u);
    ASSERT_TRUE(root.Expect(kp::KP_ASK)) << "root's controller is asked about root's process";

    // It answers root's held connection, skips root's socket and sets a policy: only what
    // is its own takes effect.
    host.File("/usr/bin/tool");
    ASSERT_TRUE(other.Send(kp::KP_VERDICT, kp::Verdict{501, 1, {}}));
    ASSERT_TRUE(other.Send(kp::KP_SKIP, kp::Skip{1010, 10, 0}));
    ASSERT_TRUE(other.Send(kp::KP_POLICY, MakePolicy("/usr/bin/tool")));
    ASSERT_TRUE(other.Send(kp::KP_VERDICT, kp::Verdict{502, 1, {}}));
    ASSERT_TRUE(Eventually([&] { return kernel.ReleasedAs(502).has_value(); }));
    EXPECT_FALSE(kernel.ReleasedAs(501).has_value());
    EXPECT_TRUE(kernel.Skipped().empty());
    EXPECT_TRUE(kernel.PermissionsOf(kOther, host.File("/usr/bin/tool")).has_value());
    EXPECT_FALSE(kernel.PermissionsOf(0, host.File("/usr/bin/tool")).has_value());

    // Counts of every socket: each controller gets its own users' only.
    kernel.SetCounts({{1010, 1, 1}, {1011, 2, 2}, {1012, 3, 3}});
    auto counts = other.Expect(kp::KP_COUNTS);
    ASSERT_TRUE(counts);
    ASSERT_EQ(counts->Count, 1u);
    EXPECT_EQ(counts->At<kp::Count>(0).Cookie, 1012u);
    auto rootCounts = root.Expect(kp::KP_COUNTS);
    ASSERT_TRUE(rootCounts);
    EXPECT_EQ(rootCounts->Count, 2u);
}

TEST_F(EndpointTest, MalformedPacketsAreDroppedAndTheirSenderClosed) {
    Start();
    kp::Policy unterminated = MakePolicy("/usr/bin/x");
    std::memset(unterminated.Path, 'a', sizeof unterminated.Path);
    const kp::Verdict verdict{1, 1, {}};
    const std::vector<uint8_t> good = Peer::Packet(kp::KP_VERDICT, &verdict, sizeof verdict, 1);
    const std::vector<uint8_t> shortOne(good.begin(), good.end() - 1);
    std::vector<uint8_t> longOne = good;
    longOne.push_back(0);
    std::vector<uint8_t> oversized = Peer::Packet(kp::KP_VERDICT, nullptr, 0, 5000);
    oversized.resize(8 + 5000 * sizeof(kp::Verdict));
    struct Case {
        const char* what;
        std::vector<uint8_t> bytes;
    };
    const Case cases[] = {
        {"a record short", shortOne},
        {"a byte over", longOne},
        {"a header alone", Peer::Packet(kp::KP_VERDICT, nullptr, 0, 1)},
        {"half a header", {1, 0, 0, 0}},
        {"empty", {}},
        {"longer than a packet", oversized},
        {"a count that wraps", Peer::Packet(kp::KP_VERDICT, &verdict, sizeof verdict, 0x10000001)},
        {"an unknown type", Peer::Packet(99, nullptr, 0, 0)},
        {"the service's own type", Peer::Packet(kp::KP_WELCOME, nullptr, 0, 0)},
        {"a path without its end",
         Peer::Packet(kp::KP_POLICY, &unterminated, sizeof unterminated, 1)},
    };
    const FileId file = host.File("/usr/bin/after");
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Peer peer(options.Endpoint);
        ASSERT_TRUE(peer.Hello());
        // One is dropped and the peer is still served...
        ASSERT_TRUE(peer.SendBytes(c.bytes));
        ASSERT_TRUE(peer.Send(kp::KP_POLICY, MakePolicy("/usr/bin/after")));
        EXPECT_TRUE(Eventually([&] { return kernel.PermissionsOf(0, file).has_value(); }));
        // ...until it has sent too many.
        for (int i = 1; i < options.MaxBadPackets; ++i)
            ASSERT_TRUE(peer.SendBytes(c.bytes));
        EXPECT_TRUE(peer.ClosedWithin());
        EXPECT_TRUE(Eventually([&] { return !kernel.PermissionsOf(0, file).has_value(); }))
            << "its permissions went with it";
    }
    // A peer that says anything else first is closed at once.
    Peer rude(options.Endpoint);
    ASSERT_TRUE(rude.Send(kp::KP_VERDICT, verdict));
    EXPECT_TRUE(rude.ClosedWithin());
    Stop();
    EXPECT_EQ(server->Stats().BadPackets, 10u * 3u);
}

TEST_F(EndpointTest, APeerWithoutHelloAndPeersOverTheBoundAreClosed) {
    NEEDS_ROOT();
    options.HelloMs = 200;
    options.MaxPeersPerUser = 2;
    Start();
    Peer silent(options.Endpoint, kOther);
    EXPECT_TRUE(silent.ClosedWithin()) << "no Hello in time";

    Peer a(options.Endpoint, kOther);
    Peer b(options.Endpoint, kOther);
    ASSERT_TRUE(a.Hello());
    Peer c(options.Endpoint, kOther);
    EXPECT_TRUE(c.ClosedWithin()) << "a third connection of one user";
    Peer root(options.Endpoint);
    EXPECT_TRUE(root.Hello()) << "another user is not locked out";
    EXPECT_TRUE(b.ClosedWithin()) << "the second controller of a user is refused";
    Stop();
    EXPECT_GE(server->Stats().RefusedPeers, 1u);
}

TEST_F(EndpointTest, AFloodingPeerIsSlowedAndOthersAreStillServed) {
    NEEDS_ROOT();
    options.RecordsPerSecond = 2000;
    Start();
    Peer flooder(options.Endpoint);
    Peer other(options.Endpoint, kOther);
    ASSERT_TRUE(flooder.Hello());
    ASSERT_TRUE(other.Hello());
    std::vector<kp::Verdict> verdicts(64, kp::Verdict{424242, 1, {}});
    const auto packet =
        Peer::Packet(kp::KP_VERDICT, verdicts.data(), verdicts.size() * sizeof(kp::Verdict), 64);
    std::atomic<int> sent{0};
    const auto start = std::chrono::steady_clock::now();
    std::thread flood([&] {
        const auto end = start + std::chrono::seconds(1);
        while (std::chrono::steady_clock::now() < end) {
            if (flooder.SendBytes(packet, false)) {
                ++sent;
            } else {
                pollfd p{flooder.Fd(), POLLOUT, 0};
                poll(&p, 1, 20);
            }
        }
    });
    // Meanwhile the other controller hears of its processes, all through the flood.
    for (int32_t pid = 20; pid < 30; ++pid) {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        Socket(pid, kOther, 2000 + pid);
        auto got = other.Expect(kp::KP_SOCKET);
        ASSERT_TRUE(got) << "pid " << pid;
        EXPECT_EQ(got->At<kp::Socket>(0).Cookie, 2000u + pid);
    }
    flood.join();
    Stop();
    const double seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    EXPECT_GT(server->Stats().Throttled, 0u);
    EXPECT_EQ(server->Stats().ClosedBad, 0u) << "well-formed packets slow it, never close it";
    // Read no faster than its budget: a packet costs its records and one more, and the
    // packet that uses a second's budget up may go over it by itself.
    const uint64_t read = server->Routing().Stats().StrayVerdicts;
    EXPECT_LE(read / 64 * 65,
              static_cast<uint64_t>((options.RecordsPerSecond + 65) * (seconds + 1)))
        << read << " verdicts in " << seconds << " s";
    EXPECT_GT(static_cast<uint64_t>(sent) * 64, read) << "it sent more than was read";
}

TEST_F(EndpointTest, APeerThatNeverReadsIsClosedAndOthersGoOn) {
    NEEDS_ROOT();
    options.MaxQueuedBytes = 64 * 1024;
    Start();
    Peer sloth(options.Endpoint);
    Peer other(options.Endpoint, kOther);
    ASSERT_TRUE(sloth.Hello());
    ASSERT_TRUE(other.Hello());
    // Processes of a system user, for root's controller, which never reads.
    for (int32_t pid = 1000; pid < 1400; ++pid)
        Socket(pid, kSystemUser, 50000 + pid);
    Socket(3, kOther, 3003);
    auto got = other.Expect(kp::KP_SOCKET);
    ASSERT_TRUE(got);
    EXPECT_EQ(got->At<kp::Socket>(0).Cookie, 3003u);
    EXPECT_TRUE(Eventually([&] { return kernel.Served().count(0) == 0; }))
        << "root's controller was closed, so its users are unmanaged";
    EXPECT_TRUE(sloth.ClosedWithin());
    Stop();
    EXPECT_EQ(server->Stats().ClosedSlow, 1u);
}

TEST_F(EndpointTest, TheEndpointIsEveryUsersInAFolderNobodyElseWrites) {
    Start();
    struct stat st {};
    ASSERT_EQ(stat(options.Endpoint.c_str(), &st), 0);
    EXPECT_TRUE(S_ISSOCK(st.st_mode));
    EXPECT_EQ(st.st_mode & 0777, 0666u);
    // A second service at the same place is refused while this one listens.
    EXPECT_THROW(Server(kernel, host, options), std::runtime_error);
    Stop();
    server.reset();
    EXPECT_NE(stat(options.Endpoint.c_str(), &st), 0) << "removed at the end";

    // A missing folder is made for every user to reach; one that others may write is refused.
    ServerOptions made = options;
    made.Endpoint = folder + "/new/kpath";
    { Server s(kernel, host, made); }
    ASSERT_EQ(stat((folder + "/new").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0755u);
    EXPECT_EQ(st.st_uid, geteuid());
    ASSERT_EQ(chmod((folder + "/new").c_str(), 01777), 0);
    EXPECT_THROW(Server(kernel, host, made), std::runtime_error);
    // A socket left by a run that ended is replaced.
    const int stale = socket(AF_UNIX, SOCK_SEQPACKET, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strncpy(addr.sun_path, options.Endpoint.c_str(), sizeof addr.sun_path - 1);
    ASSERT_EQ(bind(stale, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    close(stale);
    EXPECT_NO_THROW(Server(kernel, host, options));
}

} // namespace
} // namespace vq::kpath::test
