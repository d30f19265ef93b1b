// The controller's end of the kernel path against a fake service: the tree it builds from
// the service's reports, what it sends back (policies, networks, verdicts, skips), and how it
// copes with bad input and with a service that goes away, keeps silent or is not there.

#include "provider/KernelLink.h"

#include "ControllerThread.h"
#include "FakeKpathService.h"
#include "NetConClient.h"
#include "TestEnv.h"
#include "model/Application.h"
#include "model/Instance.h"
#include "model/NetTracer.h"
#include "model/Socket.h"
#include "model/System.h"
#include "provider/NetCon.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <chrono>
#include <csignal>
#include <functional>
#include <cstring>
#include <map>
#include <set>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

namespace vq {
namespace {

using test::FakeKpathService;
using test::Ipv4Endpoint;
using test::Ipv6Endpoint;
using test::ProcessRecord;
using test::SocketRecord;

void Decide(TxoCApplication* app, uint8_t zones, uint8_t incoming = 1) {
    app->Perms = TPerms{zones, 1, incoming};
    app->AskUser = false;
}

// A live process of our own to report, besides the test itself.
class Sleeper {
public:
    Sleeper() {
        pid_ = fork();
        if (pid_ == 0) {
            execl("/bin/sleep", "sleep", "60", static_cast<char*>(nullptr));
            _exit(127);
        }
        // Reported once it runs sleep, so that its start time and program hold.
        for (int i = 0; i < 200 && Exe() != "/usr/bin/sleep" && Exe() != "/bin/sleep"; ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    ~Sleeper() { End(); }
    pid_t Pid() const { return pid_; }
    void End() {
        if (pid_ <= 0)
            return;
        kill(pid_, SIGKILL);
        waitpid(pid_, nullptr, 0);
        pid_ = -pid_;
    }

private:
    std::string Exe() const {
        char buf[4096];
        const ssize_t n =
            readlink(("/proc/" + std::to_string(pid_) + "/exe").c_str(), buf, sizeof buf);
        return n > 0 ? std::string(buf, static_cast<size_t>(n)) : std::string();
    }
    pid_t pid_ = 0;
};

struct Asked {
    TxoCApplication* Application = nullptr;
    TQueryCause Cause;
    std::function<void()> Decided;
};

class KernelLinkTest : public ::testing::Test {
protected:
    void SetUp() override {
        service = std::make_unique<FakeKpathService>(env.Root() + "/kpath");
        controller = std::make_unique<test::ControllerThread>([this](TxoNetCon& link) {
            link.OnApplicationQuery = [](TxoCApplication* a) { Decide(a, 7); };
            link.OnConnectionBlocked = [this](TxoCSocket* s, int kind, const TxoEndpoint& a) {
                const auto* app = static_cast<TxoCApplication*>(s->Parent->Parent);
                blocked.push_back(app->Path + " " + Text(a) + " " + std::to_string(kind) + " " +
                                  std::to_string(s->State));
            };
        });
    }
    void TearDown() override {
        Invoke([this](TxoNetCon&) { kernel.reset(); });
        controller.reset();
    }

    void Invoke(const std::function<void(TxoNetCon&)>& fn) { controller->Invoke(fn); }

    // Builds the kernel link on the controller's thread, at the fake service's endpoint.
    void StartLink(const std::string& endpoint = {}) {
        Invoke([&](TxoNetCon& link) {
            kernel = std::make_unique<TxoKernelLink>(link,
                                                     endpoint.empty() ? service->Path() : endpoint);
        });
    }
    // The link connects and is welcomed as this user.
    bool Connect() {
        if (!kernel)
            StartLink();
        return service->Accept() && service->PeerPid() == getpid() && service->Welcome(getuid()) &&
               WaitFor([&](TxoNetCon&) { return Connected(); });
    }
    bool Connected() { return kernel && kernel->Connected(); }

    // Polls the model on its thread until the condition holds.
    bool WaitFor(const std::function<bool(TxoNetCon&)>& condition, int timeoutMs = 5000) {
        for (int waited = 0; waited <= timeoutMs; waited += 10) {
            bool met = false;
            Invoke([&](TxoNetCon& link) { met = condition(link); });
            if (met)
                return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return false;
    }
    uint64_t Bad() {
        uint64_t n = 0;
        Invoke([&](TxoNetCon&) { n = kernel->BadPackets(); });
        return n;
    }
    // Sends a packet the link must ignore, and waits until it has.
    void SendBad(const void* data, size_t size) {
        const uint64_t before = Bad();
        ASSERT_TRUE(service->SendRaw(data, size));
        ASSERT_TRUE(WaitFor([&](TxoNetCon&) { return kernel->BadPackets() == before + 1; }));
    }

    static std::string Text(const TxoEndpoint& e) {
        char dotted[INET_ADDRSTRLEN] = {};
        inet_ntop(AF_INET, &e.Address, dotted, sizeof dotted);
        return std::string(dotted) + ":" + std::to_string(ntohs(e.Port));
    }
    // The kernel path's part of the tree: application file names, instances by pid, and
    // their sockets (state, address, bytes up/down, K for the kernel path, M the module's).
    std::string Tree() {
        std::string text;
        Invoke([&](TxoNetCon& link) {
            for (TxoNetNode* a : link.System->Children) {
                auto* app = static_cast<TxoCApplication*>(a);
                if (app->ChildCount() == 0)
                    continue;
                text += TxoCApplication::FileName(app->Path) + "(";
                for (TxoNetNode* i : app->Children) {
                    auto* instance = static_cast<TxoCInstance*>(i);
                    text += (instance->ProcessId == getpid() ? std::string("self")
                                                             : std::string("other")) +
                            "[";
                    for (TxoNetNode* s : instance->Children) {
                        auto* socket = static_cast<TxoCSocket*>(s);
                        text += std::string(socket->KernelPath ? "K" : "M") +
                                std::to_string(socket->State) + " " + socket->AddressText + " z" +
                                std::to_string(socket->Zone) + " " +
                                std::to_string(socket->Tracer->SessionUL) + "/" +
                                std::to_string(socket->Tracer->SessionDL) + ";";
                    }
                    text += "]";
                }
                text += ")";
            }
        });
        return text;
    }
    std::string Totals(const std::string& path) {
        std::string text;
        Invoke([&](TxoNetCon& link) {
            if (TxoCApplication* app = link.System->FindApplication(path))
                text = std::to_string(app->Tracer->SessionUL) + "/" +
                       std::to_string(app->Tracer->SessionDL);
        });
        return text;
    }
    void Report(const kp::Process& p) { ASSERT_TRUE(service->Send(kp::KP_PROCESS, p)); }
    void Report(const kp::Socket& s) { ASSERT_TRUE(service->Send(kp::KP_SOCKET, s)); }
    void Counts(uint64_t cookie, uint64_t sent, uint64_t received, bool closed = false) {
        ASSERT_TRUE(service->Send(closed ? kp::KP_CLOSED : kp::KP_COUNTS,
                                  kp::Count{cookie, sent, received}));
    }
    std::string ErrorLog() { return test::ReadFile(env.Home() + "vqlg.dat"); }
    static size_t Occurrences(const std::string& text, const std::string& part) {
        size_t n = 0;
        for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1))
            ++n;
        return n;
    }

    test::TempEnv env;
    std::unique_ptr<FakeKpathService> service;
    std::unique_ptr<test::ControllerThread> controller;
    std::unique_ptr<TxoKernelLink> kernel; // lives on the controller's thread
    std::vector<std::string> blocked;
};

TEST_F(KernelLinkTest, ReportsBuildTheTreeAndCountAsTheModuleDoes) {
    ASSERT_TRUE(Connect());
    Sleeper other;
    Report(ProcessRecord(getpid(), "/usr/bin/kcurl"));
    Report(ProcessRecord(other.Pid(), "/usr/bin/kwget"));
    Report(SocketRecord(101, getpid(), kp::StateOutgoing, Ipv4Endpoint("93.184.216.34", 443)));
    Report(SocketRecord(102, getpid(), kp::StateOutgoing, Ipv6Endpoint("::ffff:10.1.2.3", 80)));
    Report(SocketRecord(103, getpid(), kp::StateOutgoing, Ipv6Endpoint("::1", 631)));
    Report(SocketRecord(104, other.Pid(), kp::StateOutgoing, Ipv6Endpoint("2001:db8::5", 443),
                        kp::ZoneLocal));
    kp::Socket listening = SocketRecord(105, getpid(), kp::StateListening, kp::Endpoint{});
    listening.Local = Ipv4Endpoint("0.0.0.0", 8080);
    Report(listening);
    Counts(101, 1000, 5000);
    Counts(104, 10, 20);
    Counts(101, 1500, 9000); // totals: the second report adds the difference
    ASSERT_TRUE(WaitFor([&](TxoNetCon&) { return Totals("/usr/bin/kcurl") == "1500/9000"; }))
        << Tree();
    EXPECT_EQ(Tree(), "kcurl(self[K1 93.184.216.34 z2 1500/9000;K1 10.1.2.3 z2 0/0;"
                      "K1 127.0.0.1 z1 0/0;K3 0.0.0.0 z2 0/0;])"
                      "kwget(other[K1 2001:db8::5 z0 10/20;])");
    Invoke([&](TxoNetCon& link) {
        // Ids above every id the module can make, each its own; the cookie kept.
        std::map<int64_t, int> ids;
        for (TxoNetNode* a : link.System->Children)
            for (TxoNetNode* i : a->Children)
                for (TxoNetNode* s : i->Children) {
                    auto* socket = static_cast<TxoCSocket*>(s);
                    EXPECT_GE(socket->SocketId(), kKernelSocketIds);
                    EXPECT_NE(socket->Cookie, 0u);
                    ++ids[socket->SocketId()];
                }
        EXPECT_EQ(ids.size(), 5u);
        EXPECT_TRUE(
            static_cast<TxoCInstance*>(link.System->FindApplication("/usr/bin/kwget")->Child(0))
                ->KernelHeld);
    });

    // A state change, then the close with its final totals.
    Report(SocketRecord(102, getpid(), kp::StateIncoming, Ipv4Endpoint("10.1.2.3", 5000)));
    Counts(101, 2000, 9500, true);
    ASSERT_TRUE(WaitFor([&](TxoNetCon&) { return Totals("/usr/bin/kcurl") == "2000/9500"; }));
    EXPECT_EQ(Tree(), "kcurl(self[K2 10.1.2.3 z2 0/0;K1 127.0.0.1 z1 0/0;K3 0.0.0.0 z2 0/0;])"
                      "kwget(other[K1 2001:db8::5 z0 10/20;])");

    // The process ends when the service says so, and only for the process it names.
    ASSERT_TRUE(service->Send(kp::KP_GONE, kp::ProcessGone{other.Pid(), 0, 1}));
    Counts(103, 1, 1); // a later packet, to know the one before was handled
    ASSERT_TRUE(WaitFor([&](TxoNetCon&) { return Totals("/usr/bin/kcurl") == "2001/9501"; }));
    EXPECT_NE(Tree().find("kwget(other"), std::string::npos);
    ASSERT_TRUE(service->Send(kp::KP_GONE,
                              kp::ProcessGone{other.Pid(), 0, test::StartTimeOf(other.Pid())}));
    ASSERT_TRUE(WaitFor([&](TxoNetCon&) { return Tree().find("kwget") == std::string::npos; }));
    EXPECT_EQ(Totals("/usr/bin/kwget"), "10/20"); // what it moved stays counted
}

// A short program is often over before the service's totals come: its instance waits for
// them (and for its end) rather than being pruned as a process that is gone.
TEST_F(KernelLinkTest, ProcessThatEndedBeforeItsTotalsStillCountsThem) {
    ASSERT_TRUE(Connect());
    Sleeper quick;
    const kp::Process process = ProcessRecord(quick.Pid(), "/usr/bin/quick");
    Report(process);
    Report(SocketRecord(7, quick.Pid(), kp::StateOutgoing, Ipv4Endpoint("192.0.2.1", 80)));
    ASSERT_TRUE(WaitFor([&](TxoNetCon&) { return Tree().find("quick") != std::string::npos; }));
    const pid_t pid = quick.Pid();
    quick.End();
    std::this_thread::sleep_for(std::chrono::milliseconds(2500)); // two prune rounds
    Counts(7, 300, 4000, true);
    ASSERT_TRUE(WaitFor([&](TxoNetCon&) { return Totals("/usr/bin/quick") == "300/4000"; }));
    EXPECT_EQ(Tree(), "quick(other[])");
    ASSERT_TRUE(service->Send(kp::KP_GONE, kp::ProcessGone{pid, 0, process.StartTime}));
    ASSERT_TRUE(WaitFor([&](TxoNetCon&) { return Tree().empty(); }));
}

TEST_F(KernelLinkTest, BadInputIsIgnoredAndSaidOnce) {
    ASSERT_TRUE(Connect());
    Report(ProcessRecord(getpid(), "/usr/bin/kcurl"));
    Report(SocketRecord(1, getpid(), kp::StateOutgoing, Ipv4Endpoint("192.0.2.1", 80)));
    Counts(1, 100, 100);
    ASSERT_TRUE(WaitFor([&](TxoNetCon&) { return Totals("/usr/bin/kcurl") == "100/100"; }));
    const std::string tree = Tree();

    struct Case {
        const char* what;
        std::vector<unsigned char> packet;
    };
    const auto packet = [](uint32_t type, uint32_t count, const void* records, size_t size) {
        std::vector<unsigned char> p(sizeof(kp::Header) + size);
        const kp::Header h{type, count};
        std::memcpy(p.data(), &h, sizeof h);
        if (size)
            std::memcpy(p.data() + sizeof h, records, size);
        return p;
    };
    const kp::Socket good =
        SocketRecord(2, getpid(), kp::StateOutgoing, Ipv4Endpoint("1.2.3.4", 1));
    kp::Socket strangerSocket = good;
    strangerSocket.ProcessId = 999999;
    kp::Socket badState = good;
    badState.State = 9;
    kp::Socket badFamily = good;
    badFamily.Remote.Family = 5;
    kp::Process unterminated = ProcessRecord(getpid(), "/usr/bin/x");
    std::memset(unterminated.Path, 'a', sizeof unterminated.Path);
    kp::Process relative = ProcessRecord(getpid(), "usr/bin/x");
    const kp::Count backwards{1, 50, 200};
    const kp::Count jump{1, 100 + (uint64_t{1} << 41), 100};
    const kp::Count unknown{424242, 1, 1};
    const kp::Hello hello{1, 0};
    const Case cases[] = {
        {"a short packet", {1, 2, 3}},
        {"an unknown type", packet(999, 0, nullptr, 0)},
        {"a controller's type", packet(kp::KP_HELLO, 1, &hello, sizeof hello)},
        {"a count that is not there", packet(kp::KP_SOCKET, 2, &good, sizeof good)},
        {"a record cut short", packet(kp::KP_SOCKET, 1, &good, sizeof good - 1)},
        {"a socket of an unknown process",
         packet(kp::KP_SOCKET, 1, &strangerSocket, sizeof strangerSocket)},
        {"a state out of range", packet(kp::KP_SOCKET, 1, &badState, sizeof badState)},
        {"an unknown address family", packet(kp::KP_SOCKET, 1, &badFamily, sizeof badFamily)},
        {"an unterminated path", packet(kp::KP_PROCESS, 1, &unterminated, sizeof unterminated)},
        {"a relative path", packet(kp::KP_PROCESS, 1, &relative, sizeof relative)},
        {"totals going backwards", packet(kp::KP_COUNTS, 1, &backwards, sizeof backwards)},
        {"totals jumping", packet(kp::KP_COUNTS, 1, &jump, sizeof jump)},
        {"totals of an unknown socket", packet(kp::KP_COUNTS, 1, &unknown, sizeof unknown)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        for (int twice = 0; twice < 2; ++twice)
            ASSERT_NO_FATAL_FAILURE(SendBad(c.packet.data(), c.packet.size()));
        EXPECT_EQ(Tree(), tree);
        EXPECT_TRUE(Connected());
    }
    // Each kind is said once, however often it comes.
    const std::string log = ErrorLog();
    EXPECT_EQ(Occurrences(log, "kernel path: ignored a packet of type 999"), 1u) << log;
    EXPECT_EQ(Occurrences(log, "kernel path: ignored totals that go backwards"), 1u) << log;
    EXPECT_EQ(Occurrences(log, "kernel path: ignored a socket of an unknown process"), 1u) << log;

    // A question that makes no sense is refused, not left hanging.
    kp::Ask ask{};
    ask.AskId = 5;
    ask.ProcessId = getpid();
    ask.Zone = 7;
    ask.Remote = Ipv4Endpoint("1.2.3.4", 80);
    std::strcpy(ask.Path, "/usr/bin/kcurl");
    ASSERT_TRUE(service->Send(kp::KP_ASK, ask));
    const auto verdict = service->Expect(kp::KP_VERDICT);
    ASSERT_TRUE(verdict);
    EXPECT_EQ(verdict->Record<kp::Verdict>(0).AskId, 5u);
    EXPECT_EQ(verdict->Record<kp::Verdict>(0).Allow, 0);

    // And the link goes on as before.
    Counts(1, 150, 160);
    ASSERT_TRUE(WaitFor([&](TxoNetCon&) { return Totals("/usr/bin/kcurl") == "150/160"; }));
}

TEST_F(KernelLinkTest, PoliciesAndNetworksGoToTheServiceAndFollowChanges) {
    StartLink();
    Invoke([](TxoNetCon& link) {
        Decide(new TxoCApplication(link.System.get(), "/usr/bin/decided", &link), 4, 0);
        new TxoCApplication(link.System.get(), "/usr/bin/undecided", &link);
        link.AddExclusion(inet_addr("192.168.7.1"), inet_addr("255.255.255.0"), true);
        link.AddExclusion(inet_addr("10.0.0.5"), inet_addr("255.0.0.0"), false);
    });
    ASSERT_TRUE(service->Accept());
    ASSERT_TRUE(service->Welcome(getuid()));
    const auto policies = service->Expect(kp::KP_POLICY);
    ASSERT_TRUE(policies);
    ASSERT_EQ(policies->Count, 1u); // the undecided one is not sent: it is asked about
    const kp::Policy p = policies->Record<kp::Policy>(0);
    EXPECT_STREQ(p.Path, "/usr/bin/decided");
    EXPECT_EQ(p.Decided, 1);
    EXPECT_EQ(p.Allowed, 1);
    EXPECT_EQ(p.Zones, 4);
    EXPECT_EQ(p.Incoming, 0);

    const auto networks = service->Expect(kp::KP_NETWORKS);
    ASSERT_TRUE(networks);
    std::vector<std::string> listed;
    for (uint32_t i = 0; i < networks->Count; ++i) {
        const kp::Network n = networks->Record<kp::Network>(i);
        char text[INET6_ADDRSTRLEN] = {};
        inet_ntop(n.Address.Family == 4 ? AF_INET : AF_INET6, n.Address.Address, text, sizeof text);
        listed.push_back(std::string(text) + "/" + std::to_string(n.PrefixLength) + " z" +
                         std::to_string(n.Zone) + (n.Excluded ? " x" : ""));
    }
    ASSERT_GE(listed.size(), 4u);
    // The model's order: this computer first, then the adapters' networks as listed.
    EXPECT_EQ(listed[0], "127.0.0.1/32 z1");
    EXPECT_EQ(listed[1], "192.168.7.0/24 z0 x");
    EXPECT_EQ(listed[2], "10.0.0.0/8 z0");
    EXPECT_EQ(listed[3], "::1/128 z1");

    // A decision made (the prompt) and one taken back reach the service within a check.
    Invoke([](TxoNetCon& link) {
        Decide(link.System->FindApplication("/usr/bin/undecided"), 7, 1);
        link.System->FindApplication("/usr/bin/decided")->AskUser = true;
    });
    const auto changed = service->Expect(kp::KP_POLICY, 3000);
    ASSERT_TRUE(changed);
    std::map<std::string, int> decided;
    for (uint32_t i = 0; i < changed->Count; ++i) {
        const kp::Policy c = changed->Record<kp::Policy>(i);
        decided[c.Path] = c.Decided ? c.Zones : -1;
    }
    EXPECT_EQ(decided,
              (std::map<std::string, int>{{"/usr/bin/decided", -1}, {"/usr/bin/undecided", 7}}));
    EXPECT_TRUE(service->Quiet(kp::KP_POLICY, 1500)); // nothing changed since

    Invoke([](TxoNetCon& link) { link.ClearExclusions(); });
    const auto fewer = service->Expect(kp::KP_NETWORKS, 3000);
    ASSERT_TRUE(fewer);
    EXPECT_EQ(fewer->Count, networks->Count - 2);
}

TEST_F(KernelLinkTest, AskGoesToThePromptWithoutHoldingTheControllerAndItsAnswerBack) {
    std::vector<Asked> asked;
    Invoke([&](TxoNetCon& link) {
        link.OnApplicationQueryLater = [&](TxoCApplication* app, const TQueryCause& cause,
                                           std::function<void()> decided) {
            asked.push_back(Asked{app, cause, std::move(decided)});
        };
    });
    ASSERT_TRUE(Connect());
    kp::Ask ask{};
    ask.AskId = 77;
    ask.ProcessId = getpid();
    ask.Zone = kp::ZoneInternet;
    ask.Remote = Ipv4Endpoint("93.184.216.34", 443);
    std::strcpy(ask.Host, "example.org");
    std::strcpy(ask.Path, "/usr/bin/asker");
    ASSERT_TRUE(service->Send(kp::KP_ASK, ask));
    ASSERT_TRUE(WaitFor([&](TxoNetCon&) { return asked.size() == 1; }));
    Invoke([&](TxoNetCon&) {
        EXPECT_EQ(asked[0].Application->Path, "/usr/bin/asker");
        EXPECT_EQ(asked[0].Cause.ProcessId, getpid());
        EXPECT_EQ(Text(asked[0].Cause.Address), "93.184.216.34:443");
        EXPECT_EQ(asked[0].Cause.State, SocketOutgoing);
        EXPECT_EQ(asked[0].Cause.Zone, ZoneInternet);
        EXPECT_EQ(asked[0].Cause.Host, "example.org");
        EXPECT_EQ(asked[0].Cause.AddressText, "");
    });

    // While the user thinks, the controller serves everything else.
    EXPECT_TRUE(service->Quiet(kp::KP_VERDICT, 300));
    Report(ProcessRecord(getpid(), "/usr/bin/kcurl"));
    ASSERT_TRUE(WaitFor([&](TxoNetCon&) { return Tree().find("kcurl") != std::string::npos; }));

    // An IPv6 destination comes whole in the question.
    ask.AskId = 78;
    ask.Remote = Ipv6Endpoint("2001:db8::7", 8443);
    ask.Host[0] = 0;
    ASSERT_TRUE(service->Send(kp::KP_ASK, ask));
    ASSERT_TRUE(WaitFor([&](TxoNetCon&) { return asked.size() == 2; }));
    Invoke([&](TxoNetCon&) {
        EXPECT_EQ(asked[1].Cause.AddressText, "2001:db8::7");
        EXPECT_EQ(Text(asked[1].Cause.Address), "255.255.255.255:8443");
    });

    // The answer: the Internet only. Both held connections get it, and the policy follows.
    Invoke([&](TxoNetCon&) {
        Decide(asked[0].Application, 1 << ZoneInternet);
        asked[0].Decided();
        asked[1].Decided();
    });
    std::map<uint64_t, int> verdicts;
    for (int i = 0; i < 2; ++i) {
        const auto v = service->Expect(kp::KP_VERDICT);
        ASSERT_TRUE(v);
        verdicts[v->Record<kp::Verdict>(0).AskId] = v->Record<kp::Verdict>(0).Allow;
    }
    EXPECT_EQ(verdicts, (std::map<uint64_t, int>{{77, 1}, {78, 1}}));
    bool policySent = false;
    for (const auto& seen : service->Seen)
        policySent =
            policySent || (seen.Type == kp::KP_POLICY &&
                           std::string(seen.Record<kp::Policy>(0).Path) == "/usr/bin/asker");
    policySent = policySent || service->Expect(kp::KP_POLICY, 2000).has_value();
    EXPECT_TRUE(policySent);

    // Decided now: a question the service sends before the policy arrived is answered at
    // once by the decision, without asking the user again.
    ask.AskId = 79;
    ask.Zone = kp::ZoneLocal;
    ASSERT_TRUE(service->Send(kp::KP_ASK, ask));
    const auto refused = service->Expect(kp::KP_VERDICT);
    ASSERT_TRUE(refused);
    EXPECT_EQ(refused->Record<kp::Verdict>(0).AskId, 79u);
    EXPECT_EQ(refused->Record<kp::Verdict>(0).Allow, 0);
    Invoke([&](TxoNetCon&) { EXPECT_EQ(asked.size(), 2u); });
}

// Without a prompt that waits apart (the headless controller), the default permissions
// answer at once.
TEST_F(KernelLinkTest, HeadlessAskIsAnsweredAtOnce) {
    Invoke([](TxoNetCon& link) {
        link.OnApplicationQuery = [](TxoCApplication* a) { a->Perms = TPerms{1, 1, 1}; };
    });
    ASSERT_TRUE(Connect());
    kp::Ask ask{};
    ask.ProcessId = getpid();
    std::strcpy(ask.Path, "/usr/bin/headless");
    for (uint8_t zone : {kp::ZoneLocal, kp::ZoneInternet}) {
        ask.AskId = zone + 1u;
        ask.Zone = zone;
        ask.Remote = Ipv4Endpoint(zone == kp::ZoneLocal ? "192.168.1.2" : "8.8.8.8", 53);
        ASSERT_TRUE(service->Send(kp::KP_ASK, ask));
        const auto v = service->Expect(kp::KP_VERDICT);
        ASSERT_TRUE(v);
        EXPECT_EQ(v->Record<kp::Verdict>(0).AskId, zone + 1u);
        EXPECT_EQ(v->Record<kp::Verdict>(0).Allow, zone == kp::ZoneLocal ? 1 : 0);
    }
}

TEST_F(KernelLinkTest, RefusalsGoToTheEventsLogUnderTheirApplication) {
    ASSERT_TRUE(Connect());
    Report(ProcessRecord(getpid(), "/usr/bin/kcurl"));
    kp::Refused r{};
    r.ProcessId = getpid();
    r.State = kp::StateOutgoing;
    r.Zone = kp::ZoneLocal;
    r.Remote = Ipv4Endpoint("10.0.0.1", 22);
    std::strcpy(r.Path, "/usr/bin/kcurl");
    ASSERT_TRUE(service->Send(kp::KP_REFUSED, r));
    // One of a process the service has not reported.
    r.ProcessId = 999999;
    r.State = kp::StateListening;
    r.Remote = Ipv4Endpoint("0.0.0.0", 8080);
    std::strcpy(r.Path, "/usr/sbin/kserver");
    ASSERT_TRUE(service->Send(kp::KP_REFUSED, r));
    ASSERT_TRUE(WaitFor([&](TxoNetCon&) { return blocked.size() == 2; }));
    Invoke([&](TxoNetCon&) {
        EXPECT_EQ(blocked[0], "/usr/bin/kcurl 10.0.0.1:22 0 1");
        EXPECT_EQ(blocked[1], "/usr/sbin/kserver 0.0.0.0:8080 0 3");
    });
    EXPECT_EQ(Tree(), "kcurl(self[])"); // nothing of them stays in the tree
}

// The module names the sockets it manages by their cookies: the service is told to skip
// them (for the reporting process only) and none of them shows twice.
TEST_F(KernelLinkTest, ModuleSocketsAreLeftToTheModule) {
    test::NetConClient client(env.Runtime());
    ASSERT_TRUE(client.Connect());
    ASSERT_TRUE(Connect());
    char buf[4096];
    const ssize_t n = readlink("/proc/self/exe", buf, sizeof buf);
    ASSERT_GT(n, 0);
    const std::string self(buf, static_cast<size_t>(n));
    const auto moduleSocket = [&](int32_t slot) {
        ASSERT_EQ(client.SocketOpened(1, proto::StateNew, test::OwnSocketId(slot), getpid(), self),
                  0);
    };
    const auto cookie = [&](int32_t socketId, uint64_t value) {
        const proto::TSocketCookie record{socketId, 0, value};
        ASSERT_TRUE(client.WriteBlock(2, &record, sizeof record));
        ASSERT_EQ(client.Send(proto::UM_SOCKET_COOKIE, 2, 0), 0);
    };
    const auto expectSkip = [&](uint64_t value) {
        const auto skip = service->Expect(kp::KP_SKIP);
        ASSERT_TRUE(skip);
        EXPECT_EQ(skip->Record<kp::Skip>(0).Cookie, value);
        EXPECT_EQ(skip->Record<kp::Skip>(0).ProcessId, getpid());
    };
    Report(ProcessRecord(getpid(), self));

    // The kernel path saw it first: its row goes when the module names it.
    ASSERT_NO_FATAL_FAILURE(moduleSocket(1));
    Report(SocketRecord(500, getpid(), kp::StateOutgoing, Ipv4Endpoint("192.0.2.5", 80)));
    Counts(500, 10, 10);
    const std::string app = TxoCApplication::FileName(self);
    ASSERT_TRUE(WaitFor([&](TxoNetCon&) {
        return Tree() == app + "(self[M0  z0 0/0;K1 192.0.2.5 z2 10/10;])";
    })) << Tree();
    ASSERT_NO_FATAL_FAILURE(cookie(test::OwnSocketId(1), 500));
    ASSERT_NO_FATAL_FAILURE(expectSkip(500));
    EXPECT_EQ(Tree(), app + "(self[M0  z0 0/0;])");

    // The module named it first: the kernel path's report of it is left out.
    ASSERT_NO_FATAL_FAILURE(moduleSocket(2));
    ASSERT_NO_FATAL_FAILURE(cookie(test::OwnSocketId(2), 501));
    ASSERT_NO_FATAL_FAILURE(expectSkip(501));
    const uint64_t bad = Bad();
    Report(SocketRecord(501, getpid(), kp::StateOutgoing, Ipv4Endpoint("192.0.2.6", 80)));
    Counts(501, 5, 5);
    Counts(500, 20, 20);
    Report(SocketRecord(502, getpid(), kp::StateOutgoing, Ipv4Endpoint("192.0.2.7", 80)));
    ASSERT_TRUE(WaitFor([&](TxoNetCon&) { return Tree().find("192.0.2.7") != std::string::npos; }));
    EXPECT_EQ(Tree(), app + "(self[M0  z0 0/0;M0  z0 0/0;K1 192.0.2.7 z2 0/0;])");
    EXPECT_EQ(Bad(), bad); // the module's sockets' totals are not faults

    // A process can only name its own sockets: an id of another process is ignored, and a
    // cookie the kernel holds for another process stays the kernel path's.
    Sleeper other;
    ASSERT_NO_FATAL_FAILURE(cookie(test::SocketIdOf(3, other.Pid()), 600));
    Report(ProcessRecord(other.Pid(), "/usr/bin/kother"));
    Report(SocketRecord(601, other.Pid(), kp::StateOutgoing, Ipv4Endpoint("192.0.2.8", 80)));
    ASSERT_TRUE(WaitFor([&](TxoNetCon&) { return Tree().find("192.0.2.8") != std::string::npos; }));
    ASSERT_NO_FATAL_FAILURE(moduleSocket(3));
    ASSERT_NO_FATAL_FAILURE(cookie(test::OwnSocketId(3), 601));
    EXPECT_TRUE(service->Quiet(kp::KP_SKIP, 500));
    EXPECT_NE(Tree().find("kother(other[K1 192.0.2.8"), std::string::npos);

    // A service that comes back is told again about the sockets the module still has.
    service->Hangup();
    ASSERT_TRUE(WaitFor([&](TxoNetCon&) { return !Connected(); }));
    ASSERT_TRUE(service->Accept(10000));
    ASSERT_TRUE(service->Welcome(getuid()));
    const auto again = service->Expect(kp::KP_SKIP);
    ASSERT_TRUE(again);
    std::set<uint64_t> cookies;
    for (uint32_t i = 0; i < again->Count; ++i)
        cookies.insert(again->Record<kp::Skip>(i).Cookie);
    EXPECT_EQ(cookies, (std::set<uint64_t>{500, 501}));
}

TEST_F(KernelLinkTest, ServiceGoneAndBackCountsNothingTwice) {
    ASSERT_TRUE(Connect());
    Report(ProcessRecord(getpid(), "/usr/bin/kcurl"));
    Report(SocketRecord(900, getpid(), kp::StateOutgoing, Ipv4Endpoint("192.0.2.1", 80)));
    Counts(900, 100, 200);
    ASSERT_TRUE(WaitFor([&](TxoNetCon&) { return Totals("/usr/bin/kcurl") == "100/200"; }));

    service->Hangup();
    ASSERT_TRUE(WaitFor([&](TxoNetCon&) { return !Connected(); }));
    // What it reported is no longer true: its sockets leave, their bytes stay counted.
    EXPECT_EQ(Tree(), "");
    EXPECT_EQ(Totals("/usr/bin/kcurl"), "100/200");
    EXPECT_NE(ErrorLog().find("kernel path off: the kernel path service closed the connection"),
              std::string::npos)
        << ErrorLog();

    // Tried again by itself; the service reports the socket anew with its whole totals.
    ASSERT_TRUE(service->Accept(10000));
    ASSERT_TRUE(service->Welcome(getuid()));
    ASSERT_TRUE(WaitFor([&](TxoNetCon&) { return Connected(); }));
    Report(ProcessRecord(getpid(), "/usr/bin/kcurl"));
    Report(SocketRecord(900, getpid(), kp::StateOutgoing, Ipv4Endpoint("192.0.2.1", 80)));
    Counts(900, 150, 260);
    ASSERT_TRUE(WaitFor([&](TxoNetCon&) { return Totals("/usr/bin/kcurl") == "150/260"; }))
        << Totals("/usr/bin/kcurl");
    EXPECT_EQ(Tree(), "kcurl(self[K1 192.0.2.1 z2 50/60;])");
}

TEST_F(KernelLinkTest, SilentServiceIsDroppedAndTriedAgain) {
    StartLink();
    ASSERT_TRUE(service->Accept());
    ASSERT_TRUE(service->Expect(kp::KP_HELLO)); // and no answer
    ASSERT_TRUE(WaitFor(
        [&](TxoNetCon&) { return kernel->OffReason() == "the kernel path service did not answer"; },
        TxoKernelLink::kWelcomeMs + 3000));
    EXPECT_NE(ErrorLog().find("kernel path off: the kernel path service did not answer"),
              std::string::npos);
    ASSERT_TRUE(service->Accept(TxoKernelLink::kRetryMs + 5000));
    ASSERT_TRUE(service->Welcome(getuid()));
    ASSERT_TRUE(WaitFor([&](TxoNetCon&) { return Connected(); }));
}

// Only root (the service) or this very user may speak for the kernel path: an endpoint that
// another user serves is never used.
TEST_F(KernelLinkTest, ServiceOfAnotherUserIsRefused) {
    if (getuid() != 0)
        GTEST_SKIP() << "needs root to listen as another user";
    char folder[] = "/tmp/vq-kpath-XXXXXX";
    ASSERT_NE(mkdtemp(folder), nullptr);
    ASSERT_EQ(chmod(folder, 0777), 0);
    const std::string endpoint = std::string(folder) + "/kpath";
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strcpy(address.sun_path, endpoint.c_str());
    int ready[2];
    ASSERT_EQ(pipe(ready), 0);
    const pid_t child = fork();
    if (child == 0) {
        // Only system calls between fork and exit: the test has other threads.
        const int fd = socket(AF_UNIX, SOCK_SEQPACKET, 0);
        if (setgid(65534) != 0 || setuid(65534) != 0 ||
            bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 ||
            listen(fd, 8) != 0)
            _exit(1);
        (void)!write(ready[1], "x", 1);
        sleep(30);
        _exit(0);
    }
    close(ready[1]);
    char c = 0;
    const bool listening = read(ready[0], &c, 1) == 1;
    close(ready[0]);
    if (listening) {
        StartLink(endpoint);
        Invoke([&](TxoNetCon&) {
            EXPECT_FALSE(kernel->Connected());
            EXPECT_EQ(kernel->OffReason(),
                      endpoint + " is served by user 65534, neither root nor this user");
        });
        EXPECT_NE(ErrorLog().find("is served by user 65534"), std::string::npos);
    }
    kill(child, SIGKILL);
    waitpid(child, nullptr, 0);
    unlink(endpoint.c_str());
    rmdir(folder);
    ASSERT_TRUE(listening) << "the other user's service did not start";
}

// No service (no root, vqrun alone): nothing changes, and the error log holds no fault.
TEST_F(KernelLinkTest, WithoutTheServiceNothingChanges) {
    service->Stop();
    StartLink(env.Root() + "/no-such-endpoint");
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    Invoke([&](TxoNetCon& link) {
        EXPECT_FALSE(kernel->Connected());
        EXPECT_NE(kernel->OffReason().find("no service at"), std::string::npos);
        EXPECT_EQ(link.System->ChildCount(), 0);
    });
    EXPECT_EQ(ErrorLog().find("kernel path"), std::string::npos) << ErrorLog();
}

} // namespace
} // namespace vq
