// A real controller driven through the real endpoint by the protocol client.

#include "provider/NetCon.h"

#include "ControllerThread.h"
#include "NetConClient.h"
#include "TestEnv.h"
#include "model/Application.h"
#include "model/Instance.h"
#include "model/NetTracer.h"
#include "model/Socket.h"
#include "model/System.h"
#include "platform/Clock.h"
#include "platform/Paths.h"
#include "platform/Registry.h"
#include "provider/NetConEndpoint.h"
#include "shell/ErrorLog.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <arpa/inet.h>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <fcntl.h>
#include <map>
#include <mutex>
#include <sqlite3.h>
#include <thread>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include <QEventLoop>

namespace vq {
namespace {

using proto::SockAddrIn;
using test::Ipv4;

// Everything the link's events reported, kept on the controller's thread.
struct Events {
    std::vector<TxoNetNode*> added, removed;
    std::vector<TxoCApplication*> queries;
    struct Blocked {
        int64_t socketId;
        int kind;
        TxoEndpoint address; // as the link hands it to the model
    };
    std::vector<Blocked> blocked;
};

// Permissions as the prompt leaves them: decided, the given zones allowed.
void Decide(TxoCApplication* app, uint8_t zones, uint8_t incoming = 1) {
    app->Perms = TPerms{zones, 1, incoming};
    app->AskUser = false;
}

class NetConTest : public ::testing::Test {
protected:
    void SetUp() override {
        appA = MakeExecutable("apps/alpha");
        appB = MakeExecutable("apps/beta");
        Start();
    }
    void TearDown() override {
        controller.reset();
        Clock::UseReal();
    }

    // What the permission prompt does when an application is asked (on the controller's
    // thread); nothing decides when unset.
    void SetAnswer(std::function<void(TxoCApplication*)> fn) {
        Invoke([&](TxoNetCon&) { answer = std::move(fn); });
    }

    // Starts the controller; every application gets the given answer when asked.
    void Start() {
        controller = std::make_unique<test::ControllerThread>([this](TxoNetCon& link) {
            link.OnNodeAdded = [this](TxoNetNode* n) { events.added.push_back(n); };
            link.OnNodeRemoved = [this](TxoNetNode* n) { events.removed.push_back(n); };
            link.OnApplicationQuery = [this](TxoCApplication* a) {
                events.queries.push_back(a);
                if (answer)
                    answer(a);
            };
            link.OnConnectionBlocked = [this](TxoCSocket* s, int kind, const TxoEndpoint& a) {
                events.blocked.push_back({s->SocketId(), kind, a});
            };
        });
        client = std::make_unique<test::NetConClient>(env.Runtime());
        ASSERT_TRUE(client->Connect());
    }

    std::string MakeExecutable(const std::string& name) {
        const std::string path = env.Root() + "/" + name;
        test::WriteFile(path, "#!/bin/sh\n");
        return path;
    }

    void Invoke(const std::function<void(TxoNetCon&)>& fn) { controller->Invoke(fn); }

    // A socket id as the module builds them: the process in the high bits, a slot below.
    static int32_t Id(int32_t slot, int32_t pid = getpid()) { return test::SocketIdOf(slot, pid); }

    // Registers socket `slot` of a live process (so that the instance is not pruned as
    // ended) under `path`. A registration through a connection is filed under the
    // executable the kernel names for its process, so these go through the program's own
    // call, where the record's path counts; the process's later messages still come
    // through its connection.
    void Open(int32_t slot, const std::string& path, int32_t pid = getpid(),
              uint8_t state = proto::StateNew, int32_t block = 1) {
        proto::TSocketOpenedRecord r{};
        r.State = state;
        r.SocketId = Id(slot, pid);
        r.ProcessId = pid;
        std::memcpy(r.ExePath, path.c_str(), std::min(path.size(), sizeof r.ExePath));
        ASSERT_TRUE(client->WriteBlock(block, &r, sizeof r));
        Invoke([block](TxoNetCon& link) { link.Dispatch({proto::UM_SOCKET_OPENED, block, 0}); });
    }

    // The tree as text: application paths, instance pids and socket slots.
    std::string Tree() {
        std::string text;
        Invoke([&](TxoNetCon& link) {
            for (int a = 0; a < link.System->ChildCount(); ++a) {
                auto* app = static_cast<TxoCApplication*>(link.System->Child(a));
                text += app->Path.substr(app->Path.rfind('/') + 1) + "(";
                for (int i = 0; i < app->ChildCount(); ++i) {
                    auto* inst = static_cast<TxoCInstance*>(app->Child(i));
                    text += (inst->ProcessId == getpid() ? "self" : "parent") + std::string("[");
                    for (int s = 0; s < inst->ChildCount(); ++s) {
                        auto* sock = static_cast<TxoCSocket*>(inst->Child(s));
                        text += (s ? "," : "") + std::to_string(sock->SocketId() & 1023) + ":" +
                                std::to_string(sock->State);
                    }
                    text += "]";
                }
                text += ")";
            }
        });
        return text;
    }

    TxoCSocket* Socket(TxoNetCon& link, int32_t id) { return link.System->FindSocket(id); }

    // The test's own executable, as the kernel names it.
    static std::string SelfExe() {
        char buf[4096];
        const ssize_t n = readlink("/proc/self/exe", buf, sizeof buf);
        return n > 0 ? std::string(buf, static_cast<size_t>(n)) : std::string();
    }

    test::TempEnv env;
    std::string appA, appB;
    Events events;
    std::function<void(TxoCApplication*)> answer = [](TxoCApplication* a) { Decide(a, 7); };
    std::unique_ptr<test::ControllerThread> controller;
    std::unique_ptr<test::NetConClient> client;
};

TEST_F(NetConTest, RegistrationBuildsTheTree) {
    Open(100, appA, getpid(), proto::StateListening);
    EXPECT_EQ(Tree(), "alpha(self[100:3])");
    Open(101, appA);
    Open(200, appA, getppid()); // a second instance of the same application
    Open(300, appB);
    EXPECT_EQ(Tree(), "alpha(self[100:3,101:0]parent[200:0])beta(self[300:0])");

    // The same id again changes nothing, not even the state.
    Open(100, appA, getpid(), proto::StateOutgoing);
    EXPECT_EQ(Tree(), "alpha(self[100:3,101:0]parent[200:0])beta(self[300:0])");

    size_t added = 0;
    Invoke([&](TxoNetCon&) { added = events.added.size(); });
    EXPECT_EQ(added, 2u + 3 + 4); // the system was added before the test listened
}

TEST_F(NetConTest, UndecidedApplicationIsAskedOnEveryRegistration) {
    SetAnswer(nullptr); // nobody decides
    Open(1, appA);
    Open(1, appA);
    Open(2, appA);
    std::vector<std::string> asked;
    Invoke([&](TxoNetCon&) {
        for (auto* a : events.queries)
            asked.push_back(a->Path);
    });
    EXPECT_EQ(asked, (std::vector<std::string>{appA, appA, appA}));

    // Once decided, registrations no longer ask.
    Invoke([&](TxoNetCon& link) { Decide(link.System->FindApplication(appA), 7); });
    Open(3, appA);
    size_t count = 0;
    Invoke([&](TxoNetCon&) { count = events.queries.size(); });
    EXPECT_EQ(count, 3u);
}

TEST_F(NetConTest, PathsThatNameNoFileCreateNothing) {
    const std::string folder = env.Root() + "/apps";
    const std::string longName(300, 'x'); // longer than a file name may be
    std::string unterminated(proto::kExePathSize, 'y');
    unterminated[0] = '/';
    const std::vector<std::string> paths = {"",           folder + "/missing",     folder,
                                            "apps/alpha", folder + "/" + longName, unterminated};
    for (const std::string& p : paths)
        Open(7, p);
    EXPECT_EQ(Tree(), "");
    // Only the failure to check the path is logged, not a missing file.
    const std::string log = test::ReadFile(ErrorLogPath());
    EXPECT_NE(log.find("corrupted info"), std::string::npos) << log;
}

TEST_F(NetConTest, PathIsTakenUpToItsFirstNul) {
    proto::TSocketOpenedRecord r{};
    r.SocketId = Id(9);
    r.ProcessId = getpid();
    std::memcpy(r.ExePath, appA.c_str(), appA.size());
    std::memcpy(r.ExePath + appA.size() + 1, "junk", 4);
    ASSERT_TRUE(client->WriteBlock(1, &r, sizeof r));
    Invoke([](TxoNetCon& link) { link.Dispatch({proto::UM_SOCKET_OPENED, 1, 0}); });
    EXPECT_EQ(Tree(), "alpha(self[9:0])");
}

TEST_F(NetConTest, TrafficClimbsToTheSystem) {
    Open(5, appA);
    ASSERT_EQ(client->Traffic(2, Id(5), proto::DirUpload, 100), 0);
    ASSERT_EQ(client->Traffic(2, Id(5), proto::DirDownload, 30), 0);
    ASSERT_EQ(client->Traffic(2, Id(999), proto::DirUpload, 5000), 0); // nobody's socket
    Invoke([&](TxoNetCon& link) {
        TxoNetNode* node = Socket(link, Id(5));
        ASSERT_NE(node, nullptr);
        int levels = 0;
        for (; node; node = node->Parent, ++levels) {
            EXPECT_EQ(node->Tracer->SessionUL, 100) << levels;
            EXPECT_EQ(node->Tracer->SessionDL, 30) << levels;
        }
        EXPECT_EQ(levels, 4);
    });
}

// A block is looked at once per connection. A thread id used again (a new thread, or a new
// process with that pid) makes its block anew under the same name and comes on a new
// connection: its records are read from the new file, never from the one cached before.
TEST_F(NetConTest, BlockMadeAgainIsReadFreshOnItsNewConnection) {
    Open(5, appA);
    ASSERT_EQ(client->Traffic(2, Id(5), proto::DirUpload, 100), 0);
    ASSERT_EQ(client->Traffic(2, Id(5), proto::DirUpload, 20), 0);
    client->Close();
    ASSERT_EQ(unlink(client->BlockPath(2).c_str()), 0);

    test::NetConClient again(env.Runtime());
    ASSERT_TRUE(again.Connect());
    ASSERT_EQ(again.Traffic(2, Id(5), proto::DirDownload, 30), 0);
    Invoke([&](TxoNetCon& link) {
        TxoNetNode* node = Socket(link, Id(5));
        ASSERT_NE(node, nullptr);
        EXPECT_EQ(node->Tracer->SessionUL, 120);
        EXPECT_EQ(node->Tracer->SessionDL, 30);
    });
}

TEST_F(NetConTest, AllowanceRecords) {
    Clock::SetManual(1000000, EncodeDateTime(2026, 1, 5, 12)); // traffic stays in the window
    Open(5, appA);
    Open(6, appA);
    proto::TAllowanceRecord r{};

    // No limit anywhere: the fill pattern in every word.
    EXPECT_EQ(client->AllowanceQuery(Id(5), 3, &r), 3);
    EXPECT_EQ(r.Upload, proto::kAllowanceNoLimit);
    EXPECT_EQ(r.Download, proto::kAllowanceNoLimit);
    EXPECT_EQ(r.Combined, proto::kAllowanceNoLimit);

    // A limit on the application, minus what passed in the window.
    Invoke([&](TxoNetCon& link) {
        auto* app = link.System->FindApplication(appA);
        app->ULLimit = 10240;
        app->LimUL = true;
    });
    ASSERT_EQ(client->Traffic(2, Id(6), proto::DirUpload, 12000), 0);
    EXPECT_EQ(client->AllowanceQuery(Id(5), 3, &r), 3);
    EXPECT_EQ(r.Upload, -1760);
    EXPECT_EQ(r.Download, proto::kAllowanceNoLimit);

    // Excluded: sixteen 0x7F bytes.
    Invoke([&](TxoNetCon& link) { link.ExcludeLoopback = true; });
    ASSERT_EQ(client->SocketConnected(2, Id(5), Ipv4(127, 0, 0, 1, 80)), 0);
    EXPECT_EQ(client->AllowanceQuery(Id(5), -4, &r), -4);
    std::vector<uint8_t> bytes = client->ReadBlockFile(-4);
    ASSERT_GE(bytes.size(), 16u);
    for (int i = 0; i < 16; ++i)
        EXPECT_EQ(bytes[static_cast<size_t>(i)], 0x7F) << i;

    // During a bandwidth test the limits still hold: the application's, as before.
    Invoke([&](TxoNetCon& link) { link.Testing = true; });
    EXPECT_EQ(client->AllowanceQuery(Id(6), 3, &r), 3);
    EXPECT_EQ(r.Upload, -1760);
    Invoke([&](TxoNetCon& link) { link.Testing = false; });

    // Unknown socket: 0 and nothing written.
    const uint8_t marker[16] = {9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9};
    ASSERT_TRUE(client->WriteBlock(8, marker, sizeof marker));
    EXPECT_EQ(client->AllowanceQuery(Id(77), 8), 0);
    EXPECT_EQ(client->ReadBlockFile(8)[0], 9);
}

// A module that knows grants says so; the exchange counts the traffic like reports would
// and answers the next grant, for the peer's own sockets only.
TEST_F(NetConTest, GrantExchanges) {
    Clock::SetManual(1000000, EncodeDateTime(2026, 1, 5, 12));
    EXPECT_EQ(client->Send(proto::UM_HELLO, proto::kGrantVersion, 0), proto::kGrantVersion);
    Open(5, appA);
    Invoke([&](TxoNetCon& link) {
        auto* app = link.System->FindApplication(appA);
        app->DLLimit = 100000;
        app->LimDL = true;
    });
    proto::TGrantRecord g{};
    EXPECT_EQ(client->GrantExchange(3, Id(5), 700, 30000, 2, &g), 3);
    EXPECT_EQ(g.Upload, proto::kAllowanceNoLimit);
    EXPECT_EQ(g.Download, 10000); // a tenth of the rate
    EXPECT_EQ(g.ValidMs, 100);
    Invoke([&](TxoNetCon& link) {
        auto* app = link.System->FindApplication(appA);
        EXPECT_EQ(app->ULWindowBytes, 700);
        EXPECT_EQ(app->DLWindowBytes, 30000);
        EXPECT_EQ(app->Tracer->SessionDL, 30000);
    });
    // Far beyond what the window holds: nothing until it frees some.
    EXPECT_EQ(client->GrantExchange(3, Id(5), 0, 110000, 2, &g), 3);
    EXPECT_EQ(g.Download, 0);

    // Not the peer's socket, an unknown one, an unreadable block: 0, nothing counted.
    const int32_t foreign = Id(5, getpid() + 1);
    EXPECT_EQ(client->GrantExchange(4, foreign, 0, 5000, 2), 0);
    EXPECT_EQ(client->GrantExchange(4, Id(77), 0, 5000, 2), 0);
    EXPECT_EQ(client->Send(proto::UM_GRANT_EXCHANGE, 12345, 0), 0);
    Invoke([&](TxoNetCon& link) {
        EXPECT_EQ(link.System->FindApplication(appA)->DLWindowBytes, 140000);
    });

    // During a bandwidth test the traffic counts, and the grant still holds the limit.
    Invoke([&](TxoNetCon& link) { link.Testing = true; });
    EXPECT_EQ(client->GrantExchange(3, Id(5), 0, 10, 2, &g), 3);
    EXPECT_EQ(g.Download, 0) << "the window is still overdrawn";
    Invoke([&](TxoNetCon& link) {
        link.Testing = false;
        EXPECT_EQ(link.System->FindApplication(appA)->DLWindowBytes, 140010);
    });
}

// vqrun's limits and priority reach the peer's own instance, never another process's, and
// are not stored for the application.
TEST_F(NetConTest, RunLimitsSetTheInstanceOnly) {
    Open(5, appA);
    const proto::TRunLimits mine{getpid(), 51200, 0, 0};
    ASSERT_TRUE(client->WriteBlock(9, &mine, sizeof mine));
    EXPECT_EQ(client->Send(proto::UM_RUN_LIMITS, 9, 0), 0);
    const proto::TRunLimits other{getpid() + 1, 1, 1, 2};
    ASSERT_TRUE(client->WriteBlock(9, &other, sizeof other));
    EXPECT_EQ(client->Send(proto::UM_RUN_LIMITS, 9, 0), 0);
    Invoke([&](TxoNetCon& link) {
        auto* app = link.System->FindApplication(appA);
        auto* instance = app->FindInstance(getpid());
        ASSERT_NE(instance, nullptr);
        EXPECT_TRUE(instance->LimDL);
        EXPECT_EQ(instance->DLLimit, 51200);
        EXPECT_FALSE(instance->LimUL);
        EXPECT_EQ(instance->RunPriority, 0);
        EXPECT_EQ(app->Weight(), 3) << "High for this run, whatever the application's";
        EXPECT_FALSE(app->LimDL);
    });
}

TEST_F(NetConTest, PermissionVerdicts) {
    SetAnswer([](TxoCApplication* a) { Decide(a, 1 << ZoneInternet, /*incoming*/ 0); });
    Open(5, appA);
    const SockAddrIn internet = Ipv4(93, 184, 216, 34, 443);
    const SockAddrIn loopback = Ipv4(127, 0, 0, 1, 8080);

    EXPECT_EQ(client->PermissionQuery(2, Id(5), internet, proto::StateOutgoing), 0);
    EXPECT_EQ(client->PermissionQuery(2, Id(5), loopback, proto::StateOutgoing), 1);
    EXPECT_EQ(client->PermissionQuery(2, Id(5), internet, proto::StateListening), 1);
    EXPECT_EQ(client->PermissionQuery(2, Id(404), loopback, proto::StateOutgoing), 0); // unknown

    Invoke([&](TxoNetCon& link) {
        EXPECT_EQ(Socket(link, Id(5))->State, proto::StateListening);
        ASSERT_EQ(events.blocked.size(), 2u);
        EXPECT_EQ(events.blocked[0].socketId, Id(5));
        EXPECT_EQ(events.blocked[0].kind, 0);
        EXPECT_EQ(events.blocked[0].address.Address, loopback.address);
        EXPECT_EQ(events.blocked[0].address.Port, loopback.port);
        EXPECT_EQ(events.blocked[1].address.Address, internet.address);
        EXPECT_EQ(events.blocked[1].address.Port, internet.port);
    });
}

// A blocked application, or one whose zone was taken away, after its connection was let
// through: the open connection is refused at its next grant (version 2 peers get the refusal,
// version 1 peers nothing for a second) and at its allowance question; logged once.
TEST_F(NetConTest, WithdrawnPermissionRefusesOpenConnections) {
    const SockAddrIn loopback = Ipv4(127, 0, 0, 1, 8080);
    const struct {
        const char* What;
        TPerms After;
    } cases[] = {{"blocked", TPerms{7, 0, 1}}, {"zone taken away", TPerms{5, 1, 1}}};
    int slot = 10;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.What);
        ++slot;
        EXPECT_EQ(client->Send(proto::UM_HELLO, proto::kGrantVersion, 0), proto::kGrantVersion);
        Open(slot, appA);
        ASSERT_EQ(client->PermissionQuery(2, Id(slot), loopback, proto::StateOutgoing), 0);
        ASSERT_EQ(client->SocketConnected(2, Id(slot), loopback), 0);
        proto::TGrantRecord g{};
        ASSERT_EQ(client->GrantExchange(3, Id(slot), 10, 10, 3, &g), 3);
        EXPECT_GT(g.ValidMs, 0);

        const TPerms after = c.After;
        Invoke([&](TxoNetCon& link) {
            link.System->FindApplication(appA)->Perms = after;
            events.blocked.clear();
        });
        ASSERT_EQ(client->GrantExchange(3, Id(slot), 10, 10, 3, &g), 3);
        EXPECT_EQ(g.ValidMs, proto::kGrantRefused);
        EXPECT_EQ(g.Upload, 0);
        EXPECT_EQ(g.Download, 0);
        EXPECT_EQ(g.Combined, 0);
        ASSERT_EQ(client->GrantExchange(3, Id(slot), 0, 0, 3, &g), 3);
        EXPECT_EQ(g.ValidMs, proto::kGrantRefused) << "stays refused";
        proto::TAllowanceRecord a{};
        ASSERT_EQ(client->AllowanceQuery(Id(slot), 4, &a), 4);
        EXPECT_EQ(a.Upload, 0);
        EXPECT_EQ(a.Download, 0);
        EXPECT_EQ(a.Combined, 0);

        // A provider of grant version 1 knows no refusal: nothing moves, a second at a time.
        EXPECT_EQ(client->Send(proto::UM_HELLO, 1, 0), proto::kGrantVersion);
        ASSERT_EQ(client->GrantExchange(3, Id(slot), 0, 0, 3, &g), 3);
        EXPECT_EQ(g.ValidMs, 1000);
        EXPECT_EQ(g.Download, 0);

        Invoke([&](TxoNetCon&) {
            ASSERT_EQ(events.blocked.size(), 1u) << "logged once";
            EXPECT_EQ(events.blocked[0].socketId, Id(slot));
            EXPECT_EQ(events.blocked[0].address.Address, loopback.address);
            EXPECT_EQ(events.blocked[0].address.Port, loopback.port);
        });
        Invoke([&](TxoNetCon& link) { Decide(link.System->FindApplication(appA), 7); });
    }

    // A socket without a reported connection is left alone.
    Open(30, appA);
    Invoke([&](TxoNetCon& link) { link.System->FindApplication(appA)->Perms.Allowed = 0; });
    proto::TGrantRecord g{};
    ASSERT_EQ(client->GrantExchange(3, Id(30), 0, 0, 3, &g), 3);
    EXPECT_NE(g.ValidMs, proto::kGrantRefused) << "no connection yet";
}

// With the question that does not wait, a registration or verdict of an undecided
// application holds only its own reply: each is sent as soon as its own application is
// decided, whatever else is still open, and other connections are served meanwhile.
TEST_F(NetConTest, HeldRepliesGoOutAsEachApplicationIsDecided) {
    // beta's socket is known and undecided (nobody answers); the test's own connection
    // registers under the test's own program.
    SetAnswer(nullptr);
    Open(2, appB);
    const std::string self = SelfExe();
    std::map<TxoCApplication*, std::vector<std::function<void()>>> waiting;
    std::vector<TQueryCause> causes;
    Invoke([&](TxoNetCon& link) {
        link.OnApplicationQueryLater = [&](TxoCApplication* a, const TQueryCause& cause,
                                           std::function<void()> decided) {
            causes.push_back(cause);
            waiting[a].push_back(std::move(decided));
        };
    });
    const auto decide = [&](const std::string& path, uint8_t allowed) {
        Invoke([&](TxoNetCon& link) {
            TxoCApplication* a = link.System->FindApplication(path);
            a->Perms = TPerms{7, allowed, 1};
            a->AskUser = false;
            auto callbacks = std::move(waiting[a]);
            waiting.erase(a);
            for (auto& done : callbacks)
                done();
        });
    };
    test::NetConClient second(env.Runtime());
    ASSERT_TRUE(second.Connect());
    test::NetConClient third(env.Runtime());
    ASSERT_TRUE(third.Connect());

    // The test's program registers, then beta asks for a connection: both held.
    proto::TSocketOpenedRecord r{};
    r.SocketId = Id(1);
    r.ProcessId = getpid();
    std::memcpy(r.ExePath, appA.c_str(), appA.size());
    ASSERT_TRUE(client->WriteBlock(1, &r, sizeof r));
    const proto::Request opened{proto::UM_SOCKET_OPENED, 1, 0};
    ASSERT_TRUE(client->SendRaw(&opened, sizeof opened));
    const SockAddrIn internet = Ipv4(93, 184, 216, 34, 443);
    proto::TConnectionRecord q{};
    q.SocketId = Id(2);
    q.Address = internet;
    q.State = proto::StateOutgoing;
    ASSERT_TRUE(second.WriteBlock(5, &q, sizeof q));
    const proto::Request queryB{proto::UM_PERMISSION_QUERY, 5, 0};
    ASSERT_TRUE(second.SendRaw(&queryB, sizeof queryB));
    EXPECT_EQ(third.Send(proto::WM_ENDSESSION, 0, 0), 1) << "others are served meanwhile";
    EXPECT_FALSE(client->ReadReply(200).has_value());
    EXPECT_FALSE(second.ReadReply(200).has_value());

    // The later question is answered first: its program goes on at once.
    decide(appB, 1);
    EXPECT_EQ(second.ReadReply(2000), 0) << "allowed";
    EXPECT_FALSE(client->ReadReply(300).has_value()) << "the test's program waits for its own";
    decide(self, 0); // blocked
    EXPECT_EQ(client->ReadReply(2000), 0);

    // A verdict waits the same way and is decided by the answer; its cause names the
    // connection. The open question is withdrawn by the view's command (AskUser again).
    Invoke([&](TxoNetCon& link) { link.System->FindApplication(self)->AskUser = true; });
    q.SocketId = Id(1);
    q.Address = internet;
    q.State = proto::StateOutgoing;
    ASSERT_TRUE(client->WriteBlock(1, &q, sizeof q));
    const proto::Request query{proto::UM_PERMISSION_QUERY, 1, 0};
    ASSERT_TRUE(client->SendRaw(&query, sizeof query));
    EXPECT_FALSE(client->ReadReply(200).has_value());
    decide(self, 0);
    EXPECT_EQ(client->ReadReply(2000), 1) << "blocked: refused";
    ASSERT_EQ(causes.size(), 3u);
    EXPECT_EQ(causes[0].ProcessId, getpid());
    EXPECT_EQ(causes[0].State, 0);
    EXPECT_EQ(causes[2].State, proto::StateOutgoing);
    EXPECT_EQ(causes[2].Zone, ZoneInternet);
    EXPECT_EQ(causes[2].Address.Address, internet.address);
    EXPECT_EQ(causes[2].Address.Port, internet.port);

    // A peer that hangs up while held: the late answer goes to nobody, nothing breaks.
    Invoke([&](TxoNetCon& link) { link.System->FindApplication(appB)->AskUser = true; });
    q.SocketId = Id(2);
    ASSERT_TRUE(second.WriteBlock(5, &q, sizeof q));
    ASSERT_TRUE(second.SendRaw(&queryB, sizeof queryB));
    EXPECT_EQ(third.Send(proto::WM_ENDSESSION, 0, 0), 1);
    second.Close();
    decide(appB, 1);
    EXPECT_EQ(third.Send(proto::WM_ENDSESSION, 0, 0), 1);
}

TEST_F(NetConTest, ConnectionReportAndStateChange) {
    Invoke([&](TxoNetCon& link) {
        link.AddExclusion(inet_addr("10.1.0.0"), inet_addr("255.255.0.0"), false);
    });
    Open(5, appA);
    const SockAddrIn local = Ipv4(10, 1, 2, 3, 22);
    ASSERT_EQ(client->SocketConnected(2, Id(5), local), 0);
    Invoke([&](TxoNetCon& link) {
        TxoCSocket* s = Socket(link, Id(5));
        EXPECT_EQ(s->State, proto::StateOutgoing);
        EXPECT_EQ(s->AddressText, "10.1.2.3");
        EXPECT_EQ(s->Zone, ZoneLocal);
        EXPECT_FALSE(s->Excluded);
        EXPECT_EQ(s->RemoteAddress.Address, local.address);
        EXPECT_EQ(s->RemoteAddress.Port, local.port);
    });
    EXPECT_EQ(client->SocketState(Id(5), proto::StateIncoming), 0);
    EXPECT_EQ(client->Send(proto::UM_SOCKET_STATE, Id(5), 0x1203), 0); // only the low byte
    EXPECT_EQ(client->SocketState(Id(404), proto::StateIncoming), 0);
    EXPECT_EQ(client->SocketConnected(2, Id(404), local), 0);
    EXPECT_EQ(Tree(), "alpha(self[5:3])");
}

TEST_F(NetConTest, ClosingRemovesTheSocketOnly) {
    Open(5, appA);
    Open(6, appA);
    TxoNetNode* removedSocket = nullptr;
    Invoke([&](TxoNetCon& link) { removedSocket = Socket(link, Id(5)); });
    EXPECT_EQ(client->SocketClosed(2, Id(5)), 0);
    EXPECT_EQ(client->SocketClosed(2, Id(5)), 0); // already gone
    EXPECT_EQ(Tree(), "alpha(self[6:0])");
    Invoke([&](TxoNetCon&) {
        ASSERT_EQ(events.removed.size(), 1u);
        EXPECT_EQ(events.removed[0], removedSocket);
    });
}

TEST_F(NetConTest, SocketIdsCarryTheirProcess) {
    Open(5, appA);
    Open(5, appA, getppid()); // the same slot in another process is another id
    EXPECT_EQ(Tree(), "alpha(self[5:0]parent[5:0])");
    ASSERT_EQ(client->SocketState(Id(5), proto::StateListening), 0);
    EXPECT_EQ(Tree(), "alpha(self[5:3]parent[5:0])");
    // The process registers the id through its connection, under the program it now runs
    // (as after an exec): the id now names that socket, and the one it named before is gone.
    ASSERT_EQ(client->SocketOpened(1, 0, Id(5), getpid(), appA), 0);
    const std::string self = SelfExe(), name = self.substr(self.rfind('/') + 1);
    EXPECT_EQ(Tree(), "alpha(self[]parent[5:0])" + name + "(self[5:0])");
    ASSERT_EQ(client->SocketClosed(2, Id(5)), 0);
    EXPECT_EQ(Tree(), "alpha(self[]parent[5:0])" + name + "(self[])");
}

// A connection speaks only for the process that the kernel names for it: whatever it says
// about another process's socket is ignored and answered as unknown input.
TEST_F(NetConTest, PeerCanNotSpeakForAnotherProcess) {
    SetAnswer([](TxoCApplication* a) { Decide(a, 1 << ZoneInternet); });
    const int32_t theirs = Id(5, getppid());
    Open(5, appA, getppid());
    Open(6, appA);
    const SockAddrIn loopback = Ipv4(127, 0, 0, 1, 80);
    EXPECT_EQ(client->SocketClosed(2, theirs), 0);
    EXPECT_EQ(client->SocketState(theirs, proto::StateListening), 0);
    EXPECT_EQ(client->SocketConnected(2, theirs, loopback), 0);
    EXPECT_EQ(client->PermissionQuery(2, theirs, loopback, proto::StateOutgoing), 0);
    EXPECT_EQ(client->Traffic(2, theirs, proto::DirUpload, 1000), 0);
    EXPECT_EQ(client->AllowanceQuery(theirs, 3), 0);
    EXPECT_EQ(Tree(), "alpha(parent[5:0]self[6:0])");
    Invoke([&](TxoNetCon& link) {
        TxoCSocket* s = Socket(link, theirs);
        ASSERT_NE(s, nullptr);
        EXPECT_TRUE(s->AddressText.empty());
        EXPECT_EQ(s->Tracer->SessionUL, 0);
        EXPECT_TRUE(events.blocked.empty());
    });

    // Registrations for another process, or under another process's id, create nothing.
    struct Case {
        const char* what;
        int32_t socketId, processId;
    };
    for (const Case& c :
         {Case{"another process", Id(7, getppid()), getppid()},
          Case{"its id, my process", Id(7, getppid()), getpid()},
          Case{"my id, its process", Id(7), getppid()}, Case{"pid 1", Id(7, 1), 1}}) {
        EXPECT_EQ(client->SocketOpened(1, 0, c.socketId, c.processId, appB), 0) << c.what;
        EXPECT_EQ(Tree(), "alpha(parent[5:0]self[6:0])") << c.what;
    }
}

// A flood of registrations under another process's ids costs nothing; a process's own
// sockets are bounded by its 1024 ids, even spread over several programs.
TEST_F(NetConTest, FakeSocketsAreRefusedAndOwnOnesBounded) {
    for (int32_t slot = 0; slot < 5000; ++slot)
        ASSERT_EQ(client->SocketOpened(1, 0, Id(slot % 1024, 1 + slot / 1024), 1, appA), 0);
    EXPECT_EQ(Tree(), "");
    for (const std::string& app : {appA, appB})
        for (int32_t slot = 0; slot < 1024; ++slot)
            ASSERT_EQ(client->SocketOpened(1, 0, Id(slot), getpid(), app), 0);
    int sockets = 0;
    Invoke([&](TxoNetCon& link) {
        for (int a = 0; a < link.System->ChildCount(); ++a)
            for (int i = 0; i < link.System->Child(a)->ChildCount(); ++i)
                sockets += link.System->Child(a)->Child(i)->ChildCount();
    });
    EXPECT_EQ(sockets, 1024);
}

// A registration through a connection is filed under the executable that the kernel names
// for its process, whatever the record claims: a process can neither take another
// application's permissions nor make up applications.
TEST_F(NetConTest, ConnectionsAreFiledUnderTheKernelsExecutable) {
    const std::string self = SelfExe();
    SetAnswer([self](TxoCApplication* a) { Decide(a, a->Path == self ? 0 : 7); });
    Open(1, appA); // alpha is known and allowed everywhere
    std::vector<std::string> claims{appA, appB};
    for (int i = 0; i < TxoNetCon::kNewApplicationsPerSecond + 3; ++i)
        claims.push_back(MakeExecutable("apps/tool" + std::to_string(i)));
    for (size_t i = 0; i < claims.size(); ++i)
        ASSERT_EQ(client->SocketOpened(1, 0, Id(static_cast<int32_t>(2 + i)), getpid(), claims[i]),
                  0);
    const std::string name = self.substr(self.rfind('/') + 1);
    std::string sockets;
    for (size_t i = 0; i < claims.size(); ++i)
        sockets += (i ? "," : "") + std::to_string(2 + i) + ":0";
    EXPECT_EQ(Tree(), "alpha(self[1:0])" + name + "(self[" + sockets + "])");
    EXPECT_EQ(client->PermissionQuery(2, Id(2), Ipv4(93, 184, 216, 34, 80), proto::StateOutgoing),
              1);
    // Said once for the process, however many paths it makes up.
    const std::string log = test::ReadFile(ErrorLogPath());
    EXPECT_NE(log.find("claimed to be " + appA + " but runs " + self), std::string::npos) << log;
    EXPECT_EQ(log.find("claimed to be "), log.rfind("claimed to be ")) << log;
}

TEST_F(NetConTest, MessagesOutsideTheTable) {
    EXPECT_EQ(client->Send(proto::WM_QUERYENDSESSION, 0, 0), 1);
    EXPECT_EQ(client->Send(proto::WM_ENDSESSION, 1, 0), 1);
    for (uint32_t m :
         {0u, 16u, 1028u, 1030u, 1031u, 1033u, 1034u, 1039u, 1041u, 2024u, 2025u, 0xFFFFFFFFu})
        EXPECT_EQ(client->Send(m, 1, 1), 0) << m;
    EXPECT_EQ(Tree(), "");
}

TEST_F(NetConTest, UnreadableAndOddBlocksAreIgnored) {
    const std::string folder = env.Runtime();
    ASSERT_EQ(mkdir((folder + "/zelk50").c_str(), 0700), 0);
    ASSERT_EQ(mkfifo((folder + "/zelk51").c_str(), 0600), 0);
    ASSERT_EQ(symlink((folder + "/zelk1").c_str(), (folder + "/zelk52").c_str()), 0);
    for (int32_t block : {50, 51, 52}) {
        for (uint32_t m :
             {proto::UM_SOCKET_OPENED, proto::UM_SOCKET_CONNECTED, proto::UM_PERMISSION_QUERY,
              proto::UM_SOCKET_CLOSED, proto::UM_TRAFFIC_REPORT})
            EXPECT_EQ(client->Send(m, block, 0), 0) << block << " " << m;
    }
    Open(5, appA);
    EXPECT_EQ(client->AllowanceQuery(Id(5), 50), 0);

    // A record shorter than its message: the rest reads as zeros.
    const int32_t tiny = Id(5);
    ASSERT_TRUE(client->WriteBlock(60, &tiny, sizeof tiny));
    EXPECT_EQ(client->Send(proto::UM_SOCKET_OPENED, 60, 0), 0);
    EXPECT_EQ(client->Send(proto::UM_TRAFFIC_REPORT, 60, 0), 0);

    // Block numbers at the ends of the range name blocks like any other.
    for (int32_t block : {INT32_MIN, INT32_MAX, 0, -1})
        Open(5, appA, getpid(), proto::StateNew, block);
    EXPECT_EQ(Tree(), "alpha(self[5:0])");
    const std::string log = test::ReadFile(ErrorLogPath());
    EXPECT_EQ(log.find("mem read"), std::string::npos) << log;
}

// The permission prompt runs a nested event loop inside the registration; the provider's
// other threads keep being served meanwhile, the waiting one gets its answer afterwards.
TEST_F(NetConTest, PromptWaitsWhileOthersAreServed) {
    Open(5, appB); // decided at once, before the prompt opens for alpha
    QEventLoop* prompt = nullptr;
    SetAnswer([&](TxoCApplication* a) {
        QEventLoop loop;
        prompt = &loop;
        loop.exec();
        prompt = nullptr;
        Decide(a, 7);
    });
    test::NetConClient other(env.Runtime());
    ASSERT_TRUE(other.Connect());

    proto::TSocketOpenedRecord r{};
    r.SocketId = Id(7);
    r.ProcessId = getpid();
    std::memcpy(r.ExePath, appA.c_str(), appA.size());
    ASSERT_TRUE(client->WriteBlock(1, &r, sizeof r));
    const proto::Request opened{proto::UM_SOCKET_OPENED, 1, 0};
    const proto::Request state{proto::UM_SOCKET_STATE, Id(7), proto::StateListening};
    ASSERT_TRUE(client->SendRaw(&opened, sizeof opened));
    ASSERT_TRUE(client->SendRaw(&state, sizeof state));

    // Served while the prompt is open: the new socket exists already.
    EXPECT_EQ(other.Traffic(2, Id(5), proto::DirUpload, 10), 0);
    EXPECT_EQ(other.Send(proto::WM_ENDSESSION, 0, 0), 1);
    bool open = false;
    Invoke([&](TxoNetCon& link) {
        open = prompt != nullptr;
        ASSERT_NE(Socket(link, Id(7)), nullptr);
        EXPECT_EQ(Socket(link, Id(7))->State, proto::StateNew); // the queued request waits
    });
    EXPECT_TRUE(open);
    EXPECT_FALSE(client->ReadReply(300).has_value());

    Invoke([&](TxoNetCon&) { prompt->quit(); });
    EXPECT_EQ(client->ReadReply(), 0);
    EXPECT_EQ(client->ReadReply(), 0);
    const std::string self = SelfExe(); // the connection's registration is filed under it
    EXPECT_EQ(Tree(), "beta(self[5:0])" + self.substr(self.rfind('/') + 1) + "(self[7:3])");
}

// A permission query that opens the prompt (defaults given, still undecided) while another
// thread of the process closes the socket: the late verdict names no freed socket.
TEST_F(NetConTest, SocketClosedWhileItsPermissionIsAsked) {
    SetAnswer([](TxoCApplication* a) { a->Perms = TPerms{7, 1, 1}; }); // defaults only
    Open(5, appA);
    QEventLoop* prompt = nullptr;
    SetAnswer([&](TxoCApplication* a) {
        QEventLoop loop;
        prompt = &loop;
        loop.exec();
        prompt = nullptr;
        Decide(a, 7);
    });
    proto::TConnectionRecord r{};
    r.SocketId = Id(5);
    r.Address = Ipv4(93, 184, 216, 34, 443);
    r.State = proto::StateOutgoing;
    ASSERT_TRUE(client->WriteBlock(1, &r, sizeof r));
    const proto::Request query{proto::UM_PERMISSION_QUERY, 1, 0};
    ASSERT_TRUE(client->SendRaw(&query, sizeof query));

    test::NetConClient other(env.Runtime());
    ASSERT_TRUE(other.Connect());
    EXPECT_EQ(other.SocketClosed(2, Id(5)), 0);
    bool open = false;
    Invoke([&](TxoNetCon&) { open = prompt != nullptr; });
    ASSERT_TRUE(open);
    Invoke([&](TxoNetCon&) { prompt->quit(); });

    EXPECT_EQ(client->ReadReply(), 1); // the socket is gone: nothing may go ahead on it
    Invoke([&](TxoNetCon&) { EXPECT_TRUE(events.blocked.empty()); });
    EXPECT_EQ(Tree(), "alpha(self[])");
}

TEST_F(NetConTest, ShutDownReleasesTheTreeThenTheEndpoint) {
    Open(5, appA);
    ASSERT_EQ(client->Send(proto::UM_TRAFFIC_REPORT, 30, 0), 0); // creates block 30
    TxoNetNode *system = nullptr, *app = nullptr, *inst = nullptr, *sock = nullptr;
    Invoke([&](TxoNetCon& link) {
        system = link.System.get();
        app = system->Child(0);
        inst = app->Child(0);
        sock = inst->Child(0);
        events.removed.clear();
    });
    controller->Stop();
    EXPECT_EQ(events.removed, (std::vector<TxoNetNode*>{sock, inst, app, system}));
    struct stat st {};
    EXPECT_NE(stat((env.Runtime() + "/netcon").c_str(), &st), 0);
    EXPECT_NE(stat((env.Runtime() + "/zelk30").c_str(), &st), 0);
    EXPECT_EQ(stat((env.Runtime() + "/zelk1").c_str(), &st), 0); // the provider's block stays
    EXPECT_TRUE(client->WaitClosed());
}

TEST_F(NetConTest, LoadApplicationsCreatesTheStoredOnes) {
    controller.reset();
    {
        Registry reg;
        for (const std::string& path : {appB, std::string("/opt/gone/tool"), appA})
            ASSERT_TRUE(reg.OpenKey(std::string(kApplicationsKey) + "\\" + path, true));
    }
    Start();
    Invoke([&](TxoNetCon& link) { link.LoadApplications(); });
    EXPECT_EQ(Tree(), "beta()tool()alpha()");
    // Registrations find the loaded application by its path.
    Open(5, appA);
    EXPECT_EQ(Tree(), "beta()tool()alpha(self[5:0])");
}

// A peer that shrinks and regrows the block it names, while its requests go on: the
// controller may find the record or not, but it lives and answers afterwards.
TEST_F(NetConTest, PeerTruncatingItsBlockCanNotCrashTheController) {
    Open(5, appA);
    const proto::TTrafficRecord traffic{Id(5), proto::DirUpload, {}, 100};
    ASSERT_TRUE(client->WriteBlock(2, &traffic, sizeof traffic));
    const int fd = open(client->BlockPath(2).c_str(), O_RDWR);
    ASSERT_GE(fd, 0);
    std::atomic<bool> stop{false};
    std::thread peer([&] {
        while (!stop.load()) {
            (void)ftruncate(fd, 0);
            (void)ftruncate(fd, 4096);
            (void)pwrite(fd, &traffic, sizeof traffic, 0);
        }
    });
    bool answered = true;
    for (int i = 0; i < 5000 && answered; ++i) {
        const auto reply = i % 2 ? client->Send(proto::UM_TRAFFIC_REPORT, 2, 0)
                                 : client->Send(proto::UM_ALLOWANCE_QUERY, Id(5), 2);
        answered = reply == 0 || reply == 2;
    }
    stop = true;
    peer.join();
    close(fd);
    EXPECT_TRUE(answered);
    EXPECT_EQ(client->Send(proto::WM_ENDSESSION, 0, 0), 1);
    EXPECT_EQ(Tree(), "alpha(self[5:0])");
}

// Another process holds a write transaction on the registry (an import, vqreg) while new
// applications connect: every answer comes while the database is still held (a link that
// waited for it would take seconds per application), and once it is free every record is
// written.
TEST_F(NetConTest, LockedRegistryStallsNoAnswerAndLosesNothing) {
    constexpr int kApps = 6;
    constexpr auto kHoldAtMost = std::chrono::seconds(20);
    std::vector<std::string> apps;
    for (int i = 0; i < kApps; ++i)
        apps.push_back(MakeExecutable("apps/new" + std::to_string(i)));
    sqlite3* holder = nullptr;
    ASSERT_EQ(sqlite3_open(Registry::DefaultDatabasePath().c_str(), &holder), SQLITE_OK);
    sqlite3_busy_timeout(holder, 10000); // the controller may be writing its first records
    ASSERT_EQ(sqlite3_exec(holder, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr), SQLITE_OK);
    std::mutex mutex;
    std::condition_variable cv;
    bool done = false, heldToTheEnd = false;
    std::thread lock([&] {
        std::unique_lock l(mutex);
        heldToTheEnd = cv.wait_for(l, kHoldAtMost, [&] { return done; });
        sqlite3_exec(holder, "COMMIT", nullptr, nullptr, nullptr);
    });

    for (int i = 0; i < kApps; ++i) {
        Open(i, apps[static_cast<size_t>(i)]);
        ASSERT_EQ(client->Traffic(2, Id(i), proto::DirUpload, 4096), 0);
    }
    Invoke([](TxoNetCon& link) { link.System->SaveChangedRecords(); }); // the periodic save
    EXPECT_EQ(client->Send(proto::WM_ENDSESSION, 0, 0), 1);
    {
        std::lock_guard l(mutex);
        done = true;
    }
    cv.notify_all();
    lock.join();
    sqlite3_close(holder);
    EXPECT_TRUE(heldToTheEnd) << "an answer waited for the database";

    TxoRecordQueue* queue = nullptr;
    Invoke([&](TxoNetCon& link) {
        link.System->SaveChangedRecords();
        queue = link.RecordWriter.get();
    });
    ASSERT_TRUE(queue->Flush(60000));
    Registry reg;
    for (const std::string& app : apps) {
        ASSERT_TRUE(reg.OpenKey(std::string(kApplicationsKey) + "\\" + app, false)) << app;
        EXPECT_EQ(reg.ReadString("tUL"), "4") << app;
    }
    // Waiting out a busy database is no error.
    const std::string log = test::ReadFile(ErrorLogPath());
    EXPECT_EQ(log.find("registry"), std::string::npos) << log;
}

TEST(NetConSetup, SecondControllerOnTheSameFolderIsRefused) {
    test::TempEnv env;
    test::ControllerThread first;
    EXPECT_THROW(test::ControllerThread second, std::runtime_error);
    test::NetConClient client(env.Runtime());
    ASSERT_TRUE(client.Connect());
    EXPECT_EQ(client.Send(proto::WM_ENDSESSION, 0, 0), 1);
}

} // namespace
} // namespace vq
