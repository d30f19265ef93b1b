#include "provider/NetConEndpoint.h"

#include "LoopThread.h"
#include "NetConClient.h"
#include "TestEnv.h"
#include "platform/Paths.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <memory>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include <QEventLoop>

namespace vq {
namespace {

// Messages of the stand-in handler.
enum : uint32_t {
    kWait = 900,         // runs a nested event loop until kRelease comes
    kRelease = 901,      // ends the nested loop
    kDestroy = 902,      // destroys the endpoint from inside its own handler
    kHold = 903,         // holds its reply (DeferReply) until kAnswer comes
    kAnswer = 904,       // sends the held reply: wParam, twice (the second must be lost)
    kHoldAnswered = 905, // holds its reply and gives it at once, inside the handler
};

// An endpoint served on its own thread with a small handler: message + wParam, except
// for the messages above. Everything it records lives on the loop's thread.
class EndpointTest : public ::testing::Test {
protected:
    void SetUp() override {
        folder = RuntimeFolder();
        loop = std::make_unique<test::LoopThread>(
            [this] {
                endpoint = std::make_unique<NetConEndpoint>(
                    folder + "/netcon", [this](const proto::Request& r) { return Handle(r); });
            },
            [this] { endpoint.reset(); });
    }
    void TearDown() override { loop.reset(); }

    int32_t Handle(const proto::Request& r) {
        served.push_back(r.message);
        switch (r.message) {
        case kWait: {
            QEventLoop nestedLoop;
            nested = &nestedLoop;
            nestedLoop.exec();
            nested = nullptr;
            return 9000;
        }
        case kRelease:
            if (nested)
                nested->quit();
            return 9010;
        case kDestroy:
            endpoint.reset();
            return 9020;
        case kHold:
            held = endpoint->DeferReply();
            return 9030; // not sent
        case kAnswer:
            if (held) {
                held(r.wParam);
                held(r.wParam + 1);
            }
            return 9040;
        case kHoldAnswered: {
            auto reply = endpoint->DeferReply();
            reply(9050);
            reply(9051);
            return 9052; // not sent: the held answer is the one
        }
        default:
            return static_cast<int32_t>(r.message) + r.wParam;
        }
    }
    std::vector<uint32_t> Served() {
        std::vector<uint32_t> copy;
        loop->Invoke([&] { copy = served; });
        return copy;
    }
    std::unique_ptr<test::NetConClient> Client() {
        auto c = std::make_unique<test::NetConClient>(folder);
        EXPECT_TRUE(c->Connect());
        return c;
    }

    test::TempEnv env;
    std::string folder;
    std::unique_ptr<test::LoopThread> loop;
    std::unique_ptr<NetConEndpoint> endpoint;
    std::vector<uint32_t> served;
    QEventLoop* nested = nullptr;
    std::function<void(int32_t)> held;
};

TEST_F(EndpointTest, RepliesInOrderAndAnswersBadPacketsWithZero) {
    auto c = Client();
    EXPECT_EQ(c->Send(5, 10, 0), 15);
    const std::vector<size_t> badSizes = {0, 1, 4, 11, 13, 100};
    for (size_t size : badSizes) {
        std::vector<char> packet(size + 1, 7); // never empty: data() of an empty one may be null
        ASSERT_TRUE(c->SendRaw(packet.data(), size));
        EXPECT_EQ(c->ReadReply(), 0) << size;
    }
    EXPECT_EQ(c->Send(6, 1, 0), 7);
    uint64_t bad = 0;
    loop->Invoke([&] { bad = endpoint->BadPackets(); });
    EXPECT_EQ(bad, badSizes.size());
    EXPECT_EQ(Served(), (std::vector<uint32_t>{5, 6}));
}

TEST_F(EndpointTest, PeerOfAnotherUserIsClosedAtOnce) {
    loop->Invoke([&] { endpoint->SetPeerUid(getuid() + 1); });
    auto c = Client();
    EXPECT_TRUE(c->WaitClosed());
    EXPECT_FALSE(c->Send(5, 0, 0).has_value());
    uint64_t refused = 0;
    loop->Invoke([&] { refused = endpoint->RefusedPeers(); });
    EXPECT_EQ(refused, 1u);
    EXPECT_TRUE(Served().empty());
}

// At the bound, a new connection takes the place of the one idle the longest, so idle
// connections can not lock a program out; a connection being served is never the one.
TEST_F(EndpointTest, ConnectionBeyondTheBoundReplacesTheIdlest) {
    loop->Invoke([&] { endpoint->SetMaxConnections(3); });
    auto waiting = Client();
    const proto::Request wait{kWait, 0, 0};
    ASSERT_TRUE(waiting->SendRaw(&wait, sizeof wait));
    auto idle = Client();
    EXPECT_EQ(idle->Send(1, 0, 0), 1);
    auto busy = Client();
    EXPECT_EQ(busy->Send(2, 0, 0), 2);

    auto extra = Client();
    EXPECT_EQ(extra->Send(3, 0, 0), 3);
    EXPECT_TRUE(idle->WaitClosed());
    EXPECT_EQ(busy->Send(4, 0, 0), 4);

    auto another = Client();
    EXPECT_EQ(another->Send(5, 0, 0), 5);
    EXPECT_TRUE(extra->WaitClosed()); // idler than busy; the waiting one is never chosen
    EXPECT_EQ(busy->Send(kRelease, 0, 0), 9010);
    EXPECT_EQ(waiting->ReadReply(), 9000);
    uint64_t evicted = 0;
    loop->Invoke([&] { evicted = endpoint->EvictedConnections(); });
    EXPECT_EQ(evicted, 2u);
}

// A provider process keeps a few connections: at the bound, the process with the most
// gives up its idlest, even where another process's only connection is idler. When every
// connection is being served there is no room: the newcomer is closed before anything is
// read, and the provider can tell that from a connection that served it.
TEST_F(EndpointTest, AtTheBoundTheProcessWithTheMostGivesOneUpAndNoRoomIsTold) {
    loop->Invoke([&] { endpoint->SetMaxConnections(3); });
    int ready[2], done[2];
    ASSERT_EQ(pipe(ready), 0);
    ASSERT_EQ(pipe(done), 0);
    const std::string path = folder + "/netcon";
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) { // one connection of another process, served once, then idle
        close(ready[0]);
        close(done[1]);
        const int fd = socket(AF_UNIX, SOCK_SEQPACKET, 0);
        sockaddr_un addr{};
        addr.sun_family = AF_UNIX;
        std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
        const proto::Request request{7, 0, 0};
        int32_t reply = 0;
        if (connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
            send(fd, &request, sizeof request, 0) != sizeof request ||
            recv(fd, &reply, sizeof reply, 0) != sizeof reply || reply != 7)
            _exit(1);
        char byte = 1;
        if (write(ready[1], &byte, 1) != 1)
            _exit(1);
        while (read(done[0], &byte, 1) > 0) {
        }
        _exit(0);
    }
    close(ready[1]);
    close(done[0]);
    char byte = 0;
    ASSERT_EQ(read(ready[0], &byte, 1), 1);
    auto older = Client();
    EXPECT_EQ(older->Send(1, 0, 0), 1);
    auto newer = Client();
    EXPECT_EQ(newer->Send(2, 0, 0), 2);

    auto third = Client(); // ours is the process with two: our idlest goes
    EXPECT_EQ(third->Send(3, 0, 0), 3);
    EXPECT_TRUE(older->WaitClosed());
    EXPECT_EQ(newer->Send(4, 0, 0), 4);

    // The other process's connection is the only idle one left; then none is.
    const proto::Request hold{kHold, 0, 0};
    const auto holdsServed = [&](long n) {
        for (int i = 0; i < 1000; ++i) {
            const auto s = Served();
            if (std::count(s.begin(), s.end(), static_cast<uint32_t>(kHold)) >= n)
                return true;
            usleep(10000);
        }
        return false;
    };
    ASSERT_TRUE(newer->SendRaw(&hold, sizeof hold));
    ASSERT_TRUE(third->SendRaw(&hold, sizeof hold));
    ASSERT_TRUE(holdsServed(2));
    auto fourth = Client();
    EXPECT_EQ(fourth->Send(5, 0, 0), 5);
    ASSERT_TRUE(fourth->SendRaw(&hold, sizeof hold));
    ASSERT_TRUE(holdsServed(3));
    auto refused = Client();
    EXPECT_TRUE(refused->WaitClosed()) << "no room: closed at once";
    EXPECT_FALSE(refused->Send(6, 0, 0).has_value());
    uint64_t evicted = 0;
    loop->Invoke([&] { evicted = endpoint->EvictedConnections(); });
    EXPECT_EQ(evicted, 2u);
    close(done[1]);
    int status = -1;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    EXPECT_EQ(status, 0);
    close(ready[0]);
}

// A connection outlives its process when the descriptor was handed on (inherited by a
// child, or passed): the sweep closes it, the others stay.
TEST_F(EndpointTest, ConnectionOfAnEndedProcessIsClosed) {
    int pair[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0, pair), 0);
    const std::string path = folder + "/netcon";
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) { // connects, hands the connection to the parent and ends
        const int fd = socket(AF_UNIX, SOCK_SEQPACKET, 0);
        sockaddr_un addr{};
        addr.sun_family = AF_UNIX;
        std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
        if (connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0)
            _exit(1);
        char byte = 0;
        iovec iov{&byte, 1};
        alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))] = {};
        msghdr msg{};
        msg.msg_iov = &iov;
        msg.msg_iovlen = 1;
        msg.msg_control = control;
        msg.msg_controllen = sizeof control;
        cmsghdr* cm = CMSG_FIRSTHDR(&msg);
        cm->cmsg_level = SOL_SOCKET;
        cm->cmsg_type = SCM_RIGHTS;
        cm->cmsg_len = CMSG_LEN(sizeof(int));
        std::memcpy(CMSG_DATA(cm), &fd, sizeof fd);
        _exit(sendmsg(pair[1], &msg, 0) == 1 ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_EQ(status, 0);
    char byte = 0;
    iovec iov{&byte, 1};
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))] = {};
    msghdr msg{};
    msg.msg_iov = &iov;
    msg.msg_iovlen = 1;
    msg.msg_control = control;
    msg.msg_controllen = sizeof control;
    ASSERT_EQ(recvmsg(pair[0], &msg, 0), 1);
    close(pair[0]);
    close(pair[1]);
    int inherited = -1;
    std::memcpy(&inherited, CMSG_DATA(CMSG_FIRSTHDR(&msg)), sizeof inherited);

    auto alive = Client();
    EXPECT_EQ(alive->Send(1, 0, 0), 1);
    int count = 0;
    loop->Invoke([&] {
        count = endpoint->ConnectionCount();
        endpoint->DropEndedPeers();
    });
    EXPECT_EQ(count, 2);
    pollfd p{inherited, POLLIN, 0};
    ASSERT_EQ(poll(&p, 1, 10000), 1);
    char buf[4];
    EXPECT_EQ(recv(inherited, buf, sizeof buf, MSG_DONTWAIT), 0); // closed by the controller
    close(inherited);
    EXPECT_EQ(alive->Send(2, 0, 0), 2);
    uint64_t ended = 0;
    loop->Invoke([&] { ended = endpoint->EndedPeers(); });
    EXPECT_EQ(ended, 1u);
}

TEST_F(EndpointTest, WaitingRequestHoldsOnlyItsOwnConnection) {
    auto a = Client();
    auto b = Client();
    const proto::Request wait{kWait, 0, 0}, next{5, 1, 0};
    ASSERT_TRUE(a->SendRaw(&wait, sizeof wait));
    ASSERT_TRUE(a->SendRaw(&next, sizeof next)); // queued behind the waiting one
    // b is served while a's request waits; a is not read again meanwhile.
    EXPECT_EQ(b->Send(7, 0, 0), 7);
    EXPECT_EQ(b->Send(8, 0, 0), 8);
    EXPECT_EQ(Served(), (std::vector<uint32_t>{kWait, 7, 8}));
    EXPECT_EQ(b->Send(kRelease, 0, 0), 9010);
    EXPECT_EQ(a->ReadReply(), 9000);
    EXPECT_EQ(a->ReadReply(), 6);
    EXPECT_EQ(Served(), (std::vector<uint32_t>{kWait, 7, 8, kRelease, 5}));
}

// A held reply: the connection waits without holding the loop; the reply goes out once,
// when it is given, and the connection's next request follows it. Given at once inside the
// handler, it is the one reply; given after its peer went away, it goes nowhere.
TEST_F(EndpointTest, HeldReplyGoesOutOnceWhenGiven) {
    auto a = Client();
    auto b = Client();
    const proto::Request hold{kHold, 0, 0}, next{5, 1, 0};
    ASSERT_TRUE(a->SendRaw(&hold, sizeof hold));
    ASSERT_TRUE(a->SendRaw(&next, sizeof next));
    EXPECT_EQ(b->Send(7, 0, 0), 7);
    EXPECT_FALSE(a->ReadReply(200).has_value());
    EXPECT_EQ(b->Send(kAnswer, 77, 0), 9040);
    EXPECT_EQ(a->ReadReply(), 77);
    EXPECT_EQ(a->ReadReply(), 6);
    EXPECT_FALSE(a->ReadReply(200).has_value()) << "one reply per request";
    EXPECT_EQ(a->Send(kHoldAnswered, 0, 0), 9050);
    EXPECT_EQ(a->Send(5, 2, 0), 7) << "replies stay in order";

    ASSERT_TRUE(a->SendRaw(&hold, sizeof hold));
    EXPECT_EQ(b->Send(7, 0, 0), 7);
    a->Close();
    EXPECT_EQ(b->Send(8, 0, 0), 8);
    EXPECT_EQ(b->Send(kAnswer, 1, 0), 9040);
    EXPECT_EQ(b->Send(9, 0, 0), 9);
}

TEST_F(EndpointTest, PeerThatNeverReadsIsDroppedWithoutStallingOthers) {
    auto greedy = Client();
    const proto::Request r{5, 0, 0};
    bool dropped = false;
    for (int i = 0; i < 200000 && !dropped; ++i)
        dropped = !greedy->SendRaw(&r, sizeof r);
    EXPECT_TRUE(dropped);
    auto other = Client();
    EXPECT_EQ(other->Send(4, 4, 0), 8);
}

TEST_F(EndpointTest, EndpointDestroyedInsideItsHandler) {
    auto c = Client();
    const proto::Request r{kDestroy, 0, 0};
    ASSERT_TRUE(c->SendRaw(&r, sizeof r));
    EXPECT_TRUE(c->WaitClosed());
    bool gone = false;
    loop->Invoke([&] { gone = endpoint == nullptr; });
    EXPECT_TRUE(gone);
    EXPECT_FALSE(test::NetConClient(folder).Connect(200));
}

TEST(EndpointSetup, StaleSocketIsReplacedLiveOneAndOtherFilesRefused) {
    test::TempEnv env;
    const std::string path = RuntimeFolder() + "/netcon";
    auto handler = [](const proto::Request&) { return 0; };

    // A socket file left by a run that ended.
    {
        const int fd = socket(AF_UNIX, SOCK_SEQPACKET, 0);
        sockaddr_un addr{};
        addr.sun_family = AF_UNIX;
        std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", path.c_str());
        ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
        close(fd);
    }
    {
        NetConEndpoint first(path, handler);
        EXPECT_THROW(NetConEndpoint second(path, handler), std::runtime_error);
    }
    EXPECT_NE(access(path.c_str(), F_OK), 0); // removed at the end

    const int fd = open(path.c_str(), O_CREAT | O_WRONLY, 0600);
    close(fd);
    EXPECT_THROW(NetConEndpoint(path, handler), std::runtime_error);
    EXPECT_EQ(access(path.c_str(), F_OK), 0); // not ours to delete
}

} // namespace
} // namespace vq
