// The BPF programs against real programs: curl, python3, a static busybox wget and a static
// Go client, run in a private cgroup and network namespace against a server on 127.0.0.1.

#include <arpa/inet.h>
#include <elf.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <thread>

#include "HttpTestServer.h"
#include "KpathSandbox.h"
#include "kpath/programs/BpfKernel.h"

namespace vq::kpath {
namespace {

using namespace std::chrono_literals;
using test::HttpReply;
using test::HttpTestServer;
using test::KpathSandbox;
using test::SandboxRun;
using Clock = std::chrono::steady_clock;

constexpr uint8_t kAllZones =
    (1 << kp::ZoneLocal) | (1 << kp::ZoneLoopback) | (1 << kp::ZoneInternet);
constexpr int kNobody = 65534;
constexpr const char* kPython = "/usr/bin/python3";
constexpr const char* kCurl = "/usr/bin/curl";
constexpr const char* kBusybox = "/bin/busybox";

FileId IdOf(const std::string& path) {
    struct stat st {};
    if (stat(path.c_str(), &st) != 0)
        return {};
    return FileId{st.st_dev, st.st_ino};
}

std::string Address(const kp::Endpoint& e) {
    char text[INET6_ADDRSTRLEN] = "";
    if (e.Family == 4)
        inet_ntop(AF_INET, e.Address, text, sizeof text);
    else if (e.Family == 6)
        inet_ntop(AF_INET6, e.Address, text, sizeof text);
    return text;
}

// A real client: how to fetch a URL with it.
struct Client {
    std::string Name;
    std::string Executable;
    std::function<std::vector<std::string>(const std::string& url)> Argv;
};

std::vector<Client> Clients() {
    std::vector<Client> clients = {
        {"curl", kCurl,
         [](const std::string& url) {
             return std::vector<std::string>{kCurl, "-sS",       "--noproxy", "*",
                                             "-o",  "/dev/null", url};
         }},
        {"python3", kPython,
         [](const std::string& url) {
             return std::vector<std::string>{kPython, "-c",
                                             "import sys, urllib.request as u\n"
                                             "o = u.build_opener(u.ProxyHandler({}))\n"
                                             "print(len(o.open(sys.argv[1], timeout=60).read()))\n",
                                             url};
         }},
        {"busybox wget", kBusybox,
         [](const std::string& url) {
             return std::vector<std::string>{kBusybox, "wget", "-q", "-O", "/dev/null", url};
         }},
    };
#ifdef VQ_GO_CLIENT
    clients.push_back({"Go net/http", VQ_GO_CLIENT, [](const std::string& url) {
                           return std::vector<std::string>{VQ_GO_CLIENT, url};
                       }});
#endif
    return clients;
}

// Everything the programs reported, in order.
struct Seen {
    std::vector<ExecEvent> Execs;
    std::vector<ExitEvent> Exits;
    std::vector<SocketEvent> Sockets;
    std::vector<ClosedEvent> Closed;
    std::vector<AskEvent> Asks;
    std::vector<RefusedEvent> Refused;

    const SocketEvent* SocketOf(int32_t pid, uint8_t state) const {
        for (const SocketEvent& s : Sockets)
            if (s.ProcessId == pid && s.State == state)
                return &s;
        return nullptr;
    }
    const ClosedEvent* ClosedOf(uint64_t cookie) const {
        for (const ClosedEvent& c : Closed)
            if (c.Cookie == cookie)
                return &c;
        return nullptr;
    }
    const AskEvent* AskOf(int32_t pid) const {
        for (const AskEvent& a : Asks)
            if (a.ProcessId == pid)
                return &a;
        return nullptr;
    }
    std::vector<RefusedEvent> RefusedOf(int32_t pid) const {
        std::vector<RefusedEvent> out;
        for (const RefusedEvent& r : Refused)
            if (r.ProcessId == pid)
                out.push_back(r);
        return out;
    }
    // The last exec of a process (setpriv execs the program after its own).
    const ExecEvent* ExecOf(int32_t pid) const {
        const ExecEvent* last = nullptr;
        for (const ExecEvent& e : Execs)
            if (e.ProcessId == pid)
                last = &e;
        return last;
    }
    bool Exited(int32_t pid) const {
        for (const ExitEvent& e : Exits)
            if (e.ProcessId == pid)
                return true;
        return false;
    }
};

class KernelPath : public ::testing::Test {
protected:
    // Tests that load the programs themselves (or in another process) skip the load here.
    virtual bool LoadsInSetUp() const { return true; }

    void SetUp() override {
        std::string reason = test::KpathUnavailable();
        if (!reason.empty())
            VQ_KPATH_SKIP(reason);
        for (const char* name : {"http_proxy", "HTTP_PROXY", "https_proxy", "HTTPS_PROXY",
                                 "all_proxy", "ALL_PROXY", "no_proxy", "NO_PROXY"})
            unsetenv(name);
        std::string error;
        ASSERT_TRUE(sandbox_.Create(error)) << error;
        if (LoadsInSetUp())
            Load();
        ASSERT_TRUE(server_.Start());
    }

    void Load(bool destroy = true) {
        std::string error;
        kernel_ = BpfKernel::Load(sandbox_.Cgroup(), error, destroy);
        ASSERT_TRUE(kernel_) << error;
    }

    // Takes what the programs reported, waiting up to `wait` for the first of it.
    void Pump(std::chrono::milliseconds wait) {
        pollfd p{kernel_->EventFd(), POLLIN, 0};
        poll(&p, 1, static_cast<int>(wait.count()));
        Events to;
        to.Exec = [this](const ExecEvent& e) { seen_.Execs.push_back(e); };
        to.Exit = [this](const ExitEvent& e) { seen_.Exits.push_back(e); };
        to.Socket = [this](const SocketEvent& e) { seen_.Sockets.push_back(e); };
        to.Closed = [this](const ClosedEvent& e) { seen_.Closed.push_back(e); };
        to.Ask = [this](const AskEvent& e) { seen_.Asks.push_back(e); };
        to.Refused = [this](const RefusedEvent& e) { seen_.Refused.push_back(e); };
        kernel_->TakeEvents(to);
    }

    bool WaitFor(const std::function<bool()>& done, std::chrono::milliseconds timeout = 10s) {
        auto end = Clock::now() + timeout;
        while (!done()) {
            if (Clock::now() > end)
                return false;
            Pump(20ms);
        }
        return true;
    }

    // Starts a client and waits until its connection is held; returns the pid.
    pid_t StartHeld(const Client& c, const std::string& url, AskEvent& ask) {
        pid_t pid = sandbox_.Start(c.Argv(url));
        EXPECT_GT(pid, 0);
        EXPECT_TRUE(WaitFor([&] { return seen_.AskOf(pid) != nullptr; }, 20s))
            << c.Name << " was not held: " << sandbox_.Output(pid);
        if (const AskEvent* a = seen_.AskOf(pid))
            ask = *a;
        return pid;
    }

    // The client's connection was seen from start to end with exactly what the server
    // read and sent on it.
    void ExpectCounted(const std::string& name, pid_t pid, uint64_t sent, uint64_t received,
                       uint32_t uid = 0) {
        ASSERT_TRUE(WaitFor([&] {
            const SocketEvent* s = seen_.SocketOf(pid, kp::StateOutgoing);
            return s && seen_.ClosedOf(s->Cookie);
        })) << name
            << ": no socket and close seen";
        const SocketEvent& s = *seen_.SocketOf(pid, kp::StateOutgoing);
        EXPECT_EQ(s.Uid, uid) << name;
        EXPECT_EQ(s.Local.Family, 4) << name;
        EXPECT_EQ(Address(s.Remote), "127.0.0.1") << name;
        EXPECT_EQ(s.Remote.Port, server_.Port()) << name;
        EXPECT_NE(s.Local.Port, 0) << name;
        const ClosedEvent& c = *seen_.ClosedOf(s.Cookie);
        EXPECT_EQ(c.Sent, sent) << name;
        EXPECT_EQ(c.Received, received) << name;
    }

    uint64_t LastRequestBytes() const {
        auto requests = server_.Requests();
        return requests.empty() ? 0 : requests.back().head.size() + requests.back().body.size();
    }

    void ServeRootAs(const FileId& program, const Permissions& p) {
        ASSERT_TRUE(kernel_->Serve(0, 0));
        ASSERT_TRUE(kernel_->SetPermissions(0, program, p));
    }

    KpathSandbox sandbox_;
    HttpTestServer server_;
    std::unique_ptr<BpfKernel> kernel_;
    Seen seen_;
};

HttpReply Body(uint64_t bytes, uint64_t perSecond = 0) {
    HttpReply r;
    r.contentType = "application/octet-stream";
    r.streamBytes = bytes;
    r.bytesPerSecond = perSecond;
    return r;
}

// The clients that step around a preloaded module: static, with no dynamic loader.
TEST_F(KernelPath, TheBusyboxAndGoClientsAreStatic) {
    std::vector<std::string> statics = {kBusybox};
#ifdef VQ_GO_CLIENT
    statics.push_back(VQ_GO_CLIENT);
#endif
    for (const std::string& path : statics) {
        std::ifstream in(path, std::ios::binary);
        Elf64_Ehdr header{};
        ASSERT_TRUE(in.read(reinterpret_cast<char*>(&header), sizeof header)) << path;
        ASSERT_EQ(std::memcmp(header.e_ident, ELFMAG, SELFMAG), 0) << path;
        for (int i = 0; i < header.e_phnum; i++) {
            Elf64_Phdr ph{};
            in.seekg(static_cast<std::streamoff>(header.e_phoff + i * header.e_phentsize));
            ASSERT_TRUE(in.read(reinterpret_cast<char*>(&ph), sizeof ph)) << path;
            EXPECT_NE(ph.p_type, static_cast<uint32_t>(PT_INTERP)) << path << " is dynamic";
        }
    }
#ifndef VQ_GO_CLIENT
    GTEST_SKIP() << "kernel path tests skipped: go is not installed, so the Go client case is "
                    "left out";
#endif
}

TEST_F(KernelPath, EveryClientIsSeenWithItsProgramAndExactCounts) {
    const HttpReply reply = Body(2'000'000);
    server_.SetDefaultReply(reply);
    const uint64_t received = HttpTestServer::ResponseHead(reply).size() + reply.streamBytes;
    for (const Client& c : Clients()) {
        pid_t pid = sandbox_.Start(c.Argv(server_.Url("/get")));
        SandboxRun r = sandbox_.Wait(pid, 60s);
        ASSERT_EQ(r.Status, 0) << c.Name << ": " << r.Output;
        ExpectCounted(c.Name, pid, LastRequestBytes(), received);
        ASSERT_TRUE(WaitFor([&] { return seen_.Exited(pid); })) << c.Name;
        const ExecEvent* e = seen_.ExecOf(pid);
        ASSERT_NE(e, nullptr) << c.Name;
        EXPECT_EQ(e->Program, IdOf(c.Executable)) << c.Name;
        EXPECT_EQ(e->Uid, 0u) << c.Name;
        const SocketEvent* s = seen_.SocketOf(pid, kp::StateOutgoing);
        EXPECT_EQ(kernel_->OwnerOf(s->Cookie), 0) << c.Name << ": its descriptor is closed";
    }
}

TEST_F(KernelPath, UploadIsCountedExactly) {
    const std::string file = "/tmp/vaquor-kpath-upload-" + std::to_string(getpid());
    {
        std::ofstream out(file, std::ios::binary);
        out << std::string(1'500'007, 'u');
    }
    pid_t pid = sandbox_.Start({kCurl, "-sS", "--noproxy", "*", "-o", "/dev/null", "-H",
                                "Expect:", "--data-binary", "@" + file, server_.Url("/post")});
    SandboxRun r = sandbox_.Wait(pid, 60s);
    unlink(file.c_str());
    ASSERT_EQ(r.Status, 0) << r.Output;
    ASSERT_EQ(server_.Requests().back().body.size(), 1'500'007u);
    HttpReply ok;
    ExpectCounted("curl upload", pid, LastRequestBytes(),
                  HttpTestServer::ResponseHead(ok).size() + ok.body.size());
}

TEST_F(KernelPath, CountsCanBeReadWhileTheTransferRuns) {
    const HttpReply reply = Body(1'200'000, 800'000);
    server_.SetDefaultReply(reply);
    const uint64_t total = HttpTestServer::ResponseHead(reply).size() + reply.streamBytes;
    pid_t pid =
        sandbox_.Start({kCurl, "-sS", "--noproxy", "*", "-o", "/dev/null", server_.Url("/slow")});
    ASSERT_TRUE(WaitFor([&] { return seen_.SocketOf(pid, kp::StateOutgoing) != nullptr; }));
    const uint64_t cookie = seen_.SocketOf(pid, kp::StateOutgoing)->Cookie;
    EXPECT_EQ(kernel_->OwnerOf(cookie), pid);
    uint64_t last = 0;
    bool midway = false;
    std::vector<kp::Count> counts;
    while (!seen_.ClosedOf(cookie)) {
        kernel_->ReadCounts(counts);
        for (const kp::Count& c : counts) {
            if (c.Cookie != cookie)
                continue;
            EXPECT_GE(c.Received, last) << "counts only grow";
            EXPECT_LE(c.Received, total);
            last = c.Received;
            if (c.Received > 0 && c.Received < total) {
                midway = true;
                EXPECT_EQ(c.Sent, LastRequestBytes());
            }
        }
        Pump(50ms);
    }
    EXPECT_TRUE(midway) << "the socket's counts were never read while it moved data";
    EXPECT_EQ(seen_.ClosedOf(cookie)->Received, total);
    kernel_->ReadCounts(counts);
    for (const kp::Count& c : counts)
        EXPECT_NE(c.Cookie, cookie) << "a closed socket is no longer read";
    ASSERT_EQ(sandbox_.Wait(pid, 30s).Status, 0);
}

TEST_F(KernelPath, EveryClientIsRefusedByZoneAtOnce) {
    ASSERT_TRUE(kernel_->Serve(0, 0));
    for (const Client& c : Clients()) {
        Permissions internetOnly;
        internetOnly.Allowed = true;
        internetOnly.Zones = 1 << kp::ZoneInternet;
        ASSERT_TRUE(kernel_->SetPermissions(0, IdOf(c.Executable), internetOnly));
        pid_t pid = sandbox_.Start(c.Argv(server_.Url("/refused")));
        SandboxRun r = sandbox_.Wait(pid, 60s);
        EXPECT_NE(r.Status, 0) << c.Name << " got through: " << r.Output;
        EXPECT_FALSE(r.TimedOut) << c.Name;
        ASSERT_TRUE(WaitFor([&] { return !seen_.RefusedOf(pid).empty(); })) << c.Name;
        RefusedEvent refused = seen_.RefusedOf(pid).front();
        EXPECT_EQ(refused.State, kp::StateOutgoing);
        EXPECT_EQ(refused.Zone, kp::ZoneLoopback);
        EXPECT_EQ(Address(refused.Remote), "127.0.0.1");
        EXPECT_EQ(refused.Remote.Port, server_.Port());
        EXPECT_EQ(seen_.AskOf(pid), nullptr) << c.Name << " was held, not refused";
        std::printf("[ figures  ] %s refused by zone: exit %d after %lld ms\n", c.Name.c_str(),
                    r.Status, static_cast<long long>(r.Elapsed.count()));
        ASSERT_TRUE(kernel_->Forget(0, IdOf(c.Executable)));
    }
    EXPECT_EQ(server_.AcceptedConnections(), 0);
    // curl takes the refusal as final: "couldn't connect", no retry.
    Permissions none;
    ASSERT_TRUE(kernel_->SetPermissions(0, IdOf(kCurl), none));
    SandboxRun curl = sandbox_.Run(Clients()[0].Argv(server_.Url("/")), 30s);
    EXPECT_EQ(curl.Status, 7) << curl.Output;
}

// Every connect of a program allowed no zone is refused and reports the zone it computed.
// The addresses are documentation and private ones: the namespace has only loopback, so
// nothing is sent anywhere, whatever the programs decide.
TEST_F(KernelPath, ZonesFollowTheOwnersNetworks) {
    auto net = [](const char* text, uint8_t prefix, uint8_t zone, bool excluded = false) {
        ZoneNetwork n;
        if (inet_pton(AF_INET, text, n.Address.Address) == 1)
            n.Address.Family = 4;
        else if (inet_pton(AF_INET6, text, n.Address.Address) == 1)
            n.Address.Family = 6;
        n.PrefixLength = prefix;
        n.Zone = zone;
        n.Excluded = excluded;
        return n;
    };
    ASSERT_TRUE(kernel_->SetNetworks(
        0, {net("198.51.100.0", 24, kp::ZoneLocal), net("198.51.100.128", 25, kp::ZoneLoopback),
            net("203.0.113.0", 24, kp::ZoneLoopback), net("127.0.0.0", 8, kp::ZoneLocal),
            net("2001:db8:1::", 48, kp::ZoneLocal), net("192.0.2.128", 25, kp::ZoneLocal, true)}));
    // Another owner's networks do not apply to root's processes.
    ASSERT_TRUE(kernel_->SetNetworks(7, {net("192.0.2.0", 24, kp::ZoneLocal)}));
    // A bad network is refused whole.
    EXPECT_FALSE(kernel_->SetNetworks(0, {net("10.0.0.0", 40, kp::ZoneLocal)}));
    Permissions noZone;
    noZone.Allowed = true;
    ServeRootAs(IdOf(kPython), noZone);

    struct Case {
        const char* Address;
        int Zone; // -1: allowed (an excluded network)
    };
    const std::vector<Case> cases = {
        {"127.0.0.1", kp::ZoneLoopback},
        {"127.9.9.9", kp::ZoneLoopback},
        {"0.0.0.0", kp::ZoneLoopback},
        {"::1", kp::ZoneLoopback},
        {"::ffff:127.0.0.1", kp::ZoneLoopback},
        {"192.0.2.1", kp::ZoneInternet},
        {"198.51.100.7", kp::ZoneLocal},
        {"198.51.100.200", kp::ZoneLoopback},
        {"203.0.113.5", kp::ZoneLoopback},
        {"::ffff:198.51.100.7", kp::ZoneLocal},
        {"fe80::1", kp::ZoneLocal},
        {"fc00::1", kp::ZoneLocal},
        {"fd12:3456::1", kp::ZoneLocal},
        {"2001:db8::1", kp::ZoneInternet},
        {"2001:db8:1::5", kp::ZoneLocal},
        {"192.0.2.200", -1},
    };
    std::vector<std::string> argv = {
        kPython, "-c",
        "import errno, socket, sys\n"
        "for a in sys.argv[1:]:\n"
        "    s = socket.socket(socket.AF_INET6 if ':' in a else socket.AF_INET)\n"
        "    s.settimeout(2)\n"
        "    try:\n"
        "        s.connect((a, 9))\n"
        "        print(a, 'OK')\n"
        "    except OSError as e:\n"
        "        print(a, errno.errorcode.get(e.errno, e.errno))\n"
        "    s.close()\n"};
    for (const Case& c : cases)
        argv.push_back(c.Address);
    pid_t pid = sandbox_.Start(argv);
    SandboxRun r = sandbox_.Wait(pid, 60s);
    ASSERT_EQ(r.Status, 0) << r.Output;
    size_t refusals = 0;
    for (const Case& c : cases)
        refusals += c.Zone >= 0;
    ASSERT_TRUE(WaitFor([&] { return seen_.RefusedOf(pid).size() >= refusals; })) << r.Output;
    std::vector<RefusedEvent> refused = seen_.RefusedOf(pid);
    ASSERT_EQ(refused.size(), refusals) << r.Output;
    size_t next = 0;
    for (const Case& c : cases) {
        std::string line = std::string(c.Address) + (c.Zone >= 0 ? " ECONNREFUSED" : " ENETUNREACH");
        EXPECT_NE(r.Output.find(line), std::string::npos) << line << " in:\n" << r.Output;
        if (c.Zone < 0)
            continue;
        EXPECT_EQ(refused[next].Zone, c.Zone) << c.Address;
        EXPECT_EQ(refused[next].Remote.Port, 9) << c.Address;
        next++;
    }
    // IPv4, mapped or not, travels as itself.
    EXPECT_EQ(refused[4].Remote.Family, 4);
    EXPECT_EQ(Address(refused[4].Remote), "127.0.0.1");
    EXPECT_EQ(refused[3].Remote.Family, 6);
    EXPECT_EQ(Address(refused[3].Remote), "::1");
}

TEST_F(KernelPath, UnknownProgramsAreHeldUntilReleased) {
    const HttpReply reply = Body(300'000);
    server_.SetDefaultReply(reply);
    const uint64_t received = HttpTestServer::ResponseHead(reply).size() + reply.streamBytes;
    ASSERT_TRUE(kernel_->Serve(0, 0));
    Permissions all;
    all.Allowed = true;
    all.Zones = kAllZones;
    for (const Client& c : Clients()) {
        AskEvent ask;
        const size_t requests = server_.RequestCount();
        auto begin = Clock::now();
        pid_t pid = StartHeld(c, server_.Url("/held"), ask);
        EXPECT_EQ(ask.Zone, kp::ZoneLoopback);
        EXPECT_EQ(ask.Uid, 0u);
        EXPECT_EQ(Address(ask.Remote), "127.0.0.1");
        EXPECT_EQ(ask.Remote.Port, server_.Port());
        // Held: nothing reaches the server, whatever the wait.
        std::this_thread::sleep_for(1500ms);
        EXPECT_EQ(server_.RequestCount(), requests) << c.Name;
        // Others never wait: a known program goes ahead meanwhile.
        if (c.Executable != kCurl) {
            ASSERT_TRUE(kernel_->SetPermissions(0, IdOf(kCurl), all));
            SandboxRun other = sandbox_.Run(Clients()[0].Argv(server_.Url("/other")), 30s);
            EXPECT_EQ(other.Status, 0) << other.Output;
            ASSERT_TRUE(kernel_->Forget(0, IdOf(kCurl)));
        }
        size_t before = server_.RequestCount();
        auto released = Clock::now();
        ASSERT_TRUE(kernel_->Release(ask.AskId, true));
        EXPECT_FALSE(kernel_->Release(ask.AskId, true)) << "answered once";
        SandboxRun r = sandbox_.Wait(pid, 60s);
        ASSERT_EQ(r.Status, 0) << c.Name << ": " << r.Output;
        ASSERT_EQ(server_.RequestCount(), before + 1);
        ExpectCounted(c.Name, pid, LastRequestBytes(), received);
        size_t asks = 0;
        for (const AskEvent& a : seen_.Asks)
            asks += a.ProcessId == pid;
        EXPECT_EQ(asks, 1u) << "one ask per held connection";
        std::printf(
            "[ figures  ] %s held: released at +%lld ms, done %lld ms after the release\n",
            c.Name.c_str(),
            static_cast<long long>(
                std::chrono::duration_cast<std::chrono::milliseconds>(released - begin).count()),
            static_cast<long long>(
                std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - released)
                    .count()));
    }
}

TEST_F(KernelPath, AHeldConnectionClosedBeforeItsAnswerIsForgotten) {
    ASSERT_TRUE(kernel_->Serve(0, 0));
    AskEvent ask;
    pid_t pid = StartHeld(Clients()[1], server_.Url("/gone"), ask);
    ASSERT_EQ(kill(pid, SIGKILL), 0);
    sandbox_.Wait(pid, 10s);
    EXPECT_FALSE(kernel_->Release(ask.AskId, true)) << "the hold went with its socket";
    EXPECT_EQ(kernel_->OwnerOf(ask.AskId), 0);
}

class RefusedHold : public KernelPath, public ::testing::WithParamInterface<bool> {
protected:
    bool LoadsInSetUp() const override { return false; }
};

// Refusing a held connection ends it: at once where the kernel can destroy the socket,
// else at the SYN's next retransmit (1 s, 3 s, 7 s ... after the connect).
TEST_P(RefusedHold, TheHeldConnectionFails) {
    Load(GetParam());
    if (GetParam() && !kernel_->DestroysRefused()) {
        GTEST_SKIP() << "this kernel has no bpf_sock_destroy (Linux 6.5 and later)";
    }
    ASSERT_TRUE(kernel_->Serve(0, 0));
    for (const Client& c : Clients()) {
        AskEvent ask;
        auto begin = Clock::now();
        pid_t pid = StartHeld(c, server_.Url("/refused"), ask);
        std::this_thread::sleep_for(1200ms);
        auto refusedAt = Clock::now();
        ASSERT_TRUE(kernel_->Release(ask.AskId, false));
        SandboxRun r = sandbox_.Wait(pid, 60s);
        auto ms = [](Clock::duration d) {
            return static_cast<long long>(
                std::chrono::duration_cast<std::chrono::milliseconds>(d).count());
        };
        EXPECT_NE(r.Status, 0) << c.Name << ": " << r.Output;
        EXPECT_FALSE(r.TimedOut) << c.Name << " hung after the refusal";
        std::printf("[ figures  ] %s refused while held (%s): refused at +%lld ms, failed %lld "
                    "ms later: %s\n",
                    c.Name.c_str(), GetParam() ? "destroyed" : "retransmit timeout",
                    ms(refusedAt - begin), ms(Clock::now() - refusedAt), r.Output.c_str());
        if (GetParam()) {
            EXPECT_LT(Clock::now() - refusedAt, 1000ms) << c.Name << " was not ended at once";
        }
    }
    EXPECT_EQ(server_.AcceptedConnections(), 0);
}

INSTANTIATE_TEST_SUITE_P(Kernel, RefusedHold, ::testing::Values(true, false),
                         [](const auto& info) { return info.param ? "Destroyed" : "TimedOut"; });

TEST_F(KernelPath, OtherUsersAreAttributedAndServedByTheirOwner) {
    server_.SetDefaultReply(Body(100'000));
    const Client curl = Clients()[0];
    // Unserved: counted under its own uid.
    pid_t pid = sandbox_.Start(curl.Argv(server_.Url("/nobody")), kNobody);
    SandboxRun r = sandbox_.Wait(pid, 30s);
    ASSERT_EQ(r.Status, 0) << r.Output;
    ExpectCounted("curl as nobody", pid, LastRequestBytes(),
                  HttpTestServer::ResponseHead(Body(100'000)).size() + 100'000, kNobody);
    ASSERT_NE(seen_.ExecOf(pid), nullptr);
    EXPECT_EQ(seen_.ExecOf(pid)->Uid, static_cast<uint32_t>(kNobody));
    EXPECT_EQ(seen_.ExecOf(pid)->Program, IdOf(kCurl));

    // Served by the owner for every user without one of its own: that owner's permissions
    // apply, while root, served by its own, keeps its own.
    ASSERT_TRUE(kernel_->Serve(kOtherUsers, 4242));
    ASSERT_TRUE(kernel_->SetPermissions(4242, IdOf(kCurl), Permissions{}));
    Permissions all;
    all.Allowed = true;
    all.Zones = kAllZones;
    ServeRootAs(IdOf(kCurl), all);
    pid = sandbox_.Start(curl.Argv(server_.Url("/nobody")), kNobody);
    r = sandbox_.Wait(pid, 30s);
    EXPECT_EQ(r.Status, 7) << r.Output;
    ASSERT_TRUE(WaitFor([&] { return !seen_.RefusedOf(pid).empty(); }));
    EXPECT_EQ(seen_.RefusedOf(pid).front().Uid, static_cast<uint32_t>(kNobody));
    r = sandbox_.Run(curl.Argv(server_.Url("/root")), 30s);
    EXPECT_EQ(r.Status, 0) << "root is not served by 4242: " << r.Output;
    // Unserved again: allowed and counted.
    ASSERT_TRUE(kernel_->Unserve(kOtherUsers));
    r = sandbox_.Run(curl.Argv(server_.Url("/nobody")), 30s, kNobody);
    EXPECT_EQ(r.Status, 0) << r.Output;
    ASSERT_TRUE(kernel_->Serve(kOtherUsers, 4242));

    // A process that becomes another user after its exec (a daemon dropping root) is that
    // user's when it connects.
    ASSERT_TRUE(kernel_->SetPermissions(4242, IdOf(kPython), Permissions{}));
    pid = sandbox_.Start({kPython, "-c",
                          "import os, socket, sys\n"
                          "os.setgid(65534); os.setuid(65534)\n"
                          "s = socket.socket()\n"
                          "try:\n"
                          "    s.connect(('127.0.0.1', int(sys.argv[1])))\n"
                          "    print('connected')\n"
                          "except PermissionError:\n"
                          "    print('refused')\n",
                          std::to_string(server_.Port())});
    r = sandbox_.Wait(pid, 30s);
    EXPECT_NE(r.Output.find("refused"), std::string::npos) << r.Output;
    ASSERT_TRUE(WaitFor([&] { return !seen_.RefusedOf(pid).empty(); }));
    EXPECT_EQ(seen_.RefusedOf(pid).front().Uid, static_cast<uint32_t>(kNobody));
    ASSERT_NE(seen_.ExecOf(pid), nullptr);
    EXPECT_EQ(seen_.ExecOf(pid)->Uid, 0u) << "root at its exec";
}

uint16_t FreePort() {
    int s = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a);
    getsockname(s, reinterpret_cast<sockaddr*>(&a), &len);
    close(s);
    return ntohs(a.sin_port);
}

// A python3 server in the cgroup: listens on the port, answers one connection with the
// request's length and `bytes` bytes, then ends.
std::vector<std::string> PythonServer(uint16_t port, int bytes) {
    return {kPython, "-c",
            "import socket, sys\n"
            "l = socket.socket()\n"
            "l.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)\n"
            "try:\n"
            "    l.bind(('127.0.0.1', int(sys.argv[1])))\n"
            "except PermissionError:\n"
            "    print('bind refused'); sys.exit(3)\n"
            "l.listen(1)\n"
            "c, _ = l.accept()\n"
            "got = 0\n"
            "while got < 7000:\n"
            "    d = c.recv(65536)\n"
            "    if not d: break\n"
            "    got += len(d)\n"
            "c.sendall(b'y' * int(sys.argv[2]))\n"
            "c.close()\n"
            "print('served', got)\n",
            std::to_string(port), std::to_string(bytes)};
}

TEST_F(KernelPath, IncomingNeedsPermissionAndIsCounted) {
    const FileId python = IdOf(kPython);
    Permissions outgoingOnly;
    outgoingOnly.Allowed = true;
    outgoingOnly.Zones = kAllZones;
    ServeRootAs(python, outgoingOnly);
    uint16_t port = FreePort();
    SandboxRun r = sandbox_.Run(PythonServer(port, 10), 30s);
    EXPECT_EQ(r.Status, 3) << r.Output;
    ASSERT_TRUE(WaitFor([&] { return !seen_.Refused.empty(); }));
    EXPECT_EQ(seen_.Refused.back().State, kp::StateIncoming);
    EXPECT_EQ(seen_.Refused.back().Remote.Port, port);

    // A client's bind to port 0 is not a server's: allowed.
    r = sandbox_.Run({kPython, "-c",
                      "import socket\n"
                      "s = socket.socket(); s.bind(('127.0.0.1', 0)); print('bound')\n"},
                     30s);
    EXPECT_EQ(r.Status, 0) << r.Output;

    Permissions incoming = outgoingOnly;
    incoming.Incoming = true;
    ASSERT_TRUE(kernel_->SetPermissions(0, python, incoming));
    pid_t server = sandbox_.Start(PythonServer(port, 250'000));
    ASSERT_TRUE(WaitFor([&] { return seen_.SocketOf(server, kp::StateListening) != nullptr; }))
        << sandbox_.Output(server);
    EXPECT_EQ(seen_.SocketOf(server, kp::StateListening)->Local.Port, port);
    // The test process is outside the cgroup: its end is not seen.
    int s = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    std::string request(7000, 'q');
    ASSERT_EQ(send(s, request.data(), request.size(), 0), 7000);
    uint64_t got = 0;
    char buffer[65536];
    ssize_t n;
    while ((n = recv(s, buffer, sizeof buffer, 0)) > 0)
        got += static_cast<uint64_t>(n);
    close(s);
    EXPECT_EQ(got, 250'000u);
    ASSERT_EQ(sandbox_.Wait(server, 30s).Status, 0);
    ASSERT_TRUE(WaitFor([&] {
        const SocketEvent* in = seen_.SocketOf(server, kp::StateIncoming);
        return in && seen_.ClosedOf(in->Cookie);
    }));
    const SocketEvent& in = *seen_.SocketOf(server, kp::StateIncoming);
    EXPECT_EQ(in.Local.Port, port);
    EXPECT_EQ(Address(in.Remote), "127.0.0.1");
    EXPECT_EQ(seen_.ClosedOf(in.Cookie)->Sent, 250'000u);
    EXPECT_EQ(seen_.ClosedOf(in.Cookie)->Received, 7000u);
    const SocketEvent* listener = seen_.SocketOf(server, kp::StateListening);
    ASSERT_TRUE(WaitFor([&] { return seen_.ClosedOf(listener->Cookie) != nullptr; }));
}

// IPv6 as itself, and IPv4 through an IPv6 socket (mapped) as IPv4.
TEST_F(KernelPath, IPv6AndMappedIPv4SocketsAreSeenWithTheirAddresses) {
    int listener = socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(listener, 0);
    sockaddr_in6 a{};
    a.sin6_family = AF_INET6;
    a.sin6_addr = in6addr_loopback;
    socklen_t len = sizeof a;
    ASSERT_EQ(bind(listener, reinterpret_cast<sockaddr*>(&a), sizeof a), 0) << "no ::1 here";
    ASSERT_EQ(listen(listener, 4), 0);
    getsockname(listener, reinterpret_cast<sockaddr*>(&a), &len);
    const uint16_t port = ntohs(a.sin6_port);
    std::thread server([listener] {
        int c = accept(listener, nullptr, nullptr);
        if (c < 0)
            return;
        char buffer[4096];
        size_t got = 0;
        ssize_t n;
        while (got < 3333 && (n = recv(c, buffer, sizeof buffer, 0)) > 0)
            got += static_cast<size_t>(n);
        std::string reply(123'456, 'z');
        send(c, reply.data(), reply.size(), MSG_NOSIGNAL);
        close(c);
    });
    const char* client = "import socket, sys\n"
                         "s = socket.socket(socket.AF_INET6)\n"
                         "s.connect((sys.argv[1], int(sys.argv[2])))\n"
                         "s.sendall(b'r' * int(sys.argv[3]))\n"
                         "n = 0\n"
                         "while True:\n"
                         "    d = s.recv(65536)\n"
                         "    if not d: break\n"
                         "    n += len(d)\n"
                         "print(n)\n";
    pid_t six = sandbox_.Start({kPython, "-c", client, "::1", std::to_string(port), "3333"});
    SandboxRun r = sandbox_.Wait(six, 30s);
    server.join();
    close(listener);
    EXPECT_EQ(r.Output, "123456\n");
    ASSERT_TRUE(WaitFor([&] {
        const SocketEvent* s = seen_.SocketOf(six, kp::StateOutgoing);
        return s && seen_.ClosedOf(s->Cookie);
    }));
    const SocketEvent& s6 = *seen_.SocketOf(six, kp::StateOutgoing);
    EXPECT_EQ(s6.Local.Family, 6);
    EXPECT_EQ(Address(s6.Local), "::1");
    EXPECT_EQ(s6.Remote.Family, 6);
    EXPECT_EQ(Address(s6.Remote), "::1");
    EXPECT_EQ(s6.Remote.Port, port);
    EXPECT_EQ(seen_.ClosedOf(s6.Cookie)->Sent, 3333u);
    EXPECT_EQ(seen_.ClosedOf(s6.Cookie)->Received, 123'456u);

    const HttpReply reply = Body(77'777);
    server_.SetDefaultReply(reply);
    const std::string get = "GET / HTTP/1.1\r\nHost: x\r\n\r\n";
    pid_t mapped = sandbox_.Start({kPython, "-c",
                                   "import socket, sys\n"
                                   "s = socket.socket(socket.AF_INET6)\n"
                                   "s.connect(('::ffff:127.0.0.1', int(sys.argv[1])))\n"
                                   "s.sendall(b'GET / HTTP/1.1\\r\\nHost: x\\r\\n\\r\\n')\n"
                                   "while s.recv(65536): pass\n",
                                   std::to_string(server_.Port())});
    ASSERT_EQ(sandbox_.Wait(mapped, 30s).Status, 0);
    ExpectCounted("IPv4 mapped", mapped, get.size(),
                  HttpTestServer::ResponseHead(reply).size() + reply.streamBytes);
}

// Reports of sockets and processes wait for the loader's next look without waking it, but
// a burst of them (here some 1.3 MB) wakes it before the ring fills, and none is lost.
TEST_F(KernelPath, ABurstOfReportsWakesTheLoaderAndNoneIsLost) {
    Pump(0ms); // the seeded processes
    constexpr int kConnections = 3000;
    pid_t pid = sandbox_.Start({kPython, "-c",
                                "import socket, sys\n"
                                "l = socket.socket()\n"
                                "l.bind(('127.0.0.1', 0))\n"
                                "l.listen(8)\n"
                                "for _ in range(int(sys.argv[1])):\n"
                                "    c = socket.create_connection(l.getsockname())\n"
                                "    a, _ = l.accept()\n"
                                "    c.close()\n"
                                "    a.close()\n",
                                std::to_string(kConnections)});
    ASSERT_EQ(sandbox_.Wait(pid, 60s).Status, 0) << sandbox_.Output(pid);
    pollfd p{kernel_->EventFd(), POLLIN, 0};
    EXPECT_EQ(poll(&p, 1, 10000), 1) << "the burst did not wake the loader";
    size_t closed = 0;
    EXPECT_TRUE(WaitFor([&] {
        closed = 0;
        for (const SocketEvent& e : seen_.Sockets)
            closed += e.ProcessId == pid && e.State != kp::StateListening &&
                      seen_.ClosedOf(e.Cookie) != nullptr;
        return closed == 2 * kConnections;
    }));
    EXPECT_EQ(closed, 2u * kConnections) << "connections opened and closed were lost";
}

TEST_F(KernelPath, SkippedSocketsAreLeftAlone) {
    ASSERT_TRUE(kernel_->Serve(0, 0)); // python is unknown: it would be held
    server_.SetDefaultReply(Body(50'000));
    const std::string go = "/tmp/vaquor-kpath-go-" + std::to_string(getpid());
    pid_t pid = sandbox_.Start(
        {kPython, "-c",
         "import os, socket, struct, sys, time\n"
         "s = socket.socket()\n"
         "print('cookie', struct.unpack('Q', s.getsockopt(socket.SOL_SOCKET, 57, 8))[0], "
         "flush=True)\n"
         "while not os.path.exists(sys.argv[2]): time.sleep(0.01)\n"
         "s.connect(('127.0.0.1', int(sys.argv[1])))\n"
         "s.sendall(b'GET / HTTP/1.1\\r\\nHost: x\\r\\n\\r\\n')\n"
         "while s.recv(65536): pass\n"
         "print('done')\n",
         std::to_string(server_.Port()), go});
    uint64_t cookie = 0;
    auto end = Clock::now() + 20s;
    while (!cookie && Clock::now() < end) {
        std::string out = sandbox_.Output(pid);
        if (out.find('\n') != std::string::npos)
            std::sscanf(out.c_str(), "cookie %lu", &cookie);
        std::this_thread::sleep_for(10ms);
    }
    ASSERT_NE(cookie, 0u) << sandbox_.Output(pid);
    EXPECT_EQ(kernel_->OwnerOf(cookie), pid);
    EXPECT_EQ(kernel_->OwnerOf(cookie + 1'000'000), 0);
    EXPECT_FALSE(kernel_->Skip(cookie + 1'000'000)) << "not a socket the programs know";
    ASSERT_TRUE(kernel_->Skip(cookie));
    { std::ofstream(go.c_str()) << "go"; }
    SandboxRun r = sandbox_.Wait(pid, 30s);
    unlink(go.c_str());
    ASSERT_EQ(r.Status, 0) << r.Output;
    EXPECT_NE(r.Output.find("done"), std::string::npos);
    Pump(200ms);
    EXPECT_EQ(seen_.AskOf(pid), nullptr) << "a skipped socket is never held";
    EXPECT_EQ(seen_.SocketOf(pid, kp::StateOutgoing), nullptr) << "nor reported";
}

class Seeded : public KernelPath {
protected:
    bool LoadsInSetUp() const override { return false; }
};

TEST_F(Seeded, ProcessesFromBeforeTheLoadKeepTheirProgram) {
    const std::string go = "/tmp/vaquor-kpath-seed-" + std::to_string(getpid());
    pid_t pid = sandbox_.Start({kPython, "-c",
                                "import os, socket, sys, time\n"
                                "while not os.path.exists(sys.argv[2]): time.sleep(0.01)\n"
                                "try:\n"
                                "    socket.create_connection(('127.0.0.1', int(sys.argv[1])))\n"
                                "    print('connected')\n"
                                "except PermissionError:\n"
                                "    print('refused')\n",
                                std::to_string(server_.Port()), go});
    std::this_thread::sleep_for(300ms); // python is running
    Load();
    ASSERT_TRUE(WaitFor([&] { return seen_.ExecOf(pid) != nullptr; }));
    EXPECT_EQ(seen_.ExecOf(pid)->Program, IdOf(kPython));
    EXPECT_EQ(seen_.ExecOf(pid)->Uid, 0u);
    Permissions internetOnly;
    internetOnly.Allowed = true;
    internetOnly.Zones = 1 << kp::ZoneInternet;
    ServeRootAs(IdOf(kPython), internetOnly);
    { std::ofstream(go.c_str()) << "go"; }
    SandboxRun r = sandbox_.Wait(pid, 30s);
    unlink(go.c_str());
    EXPECT_NE(r.Output.find("refused"), std::string::npos) << r.Output;
    ASSERT_TRUE(WaitFor([&] { return !seen_.RefusedOf(pid).empty(); }));
    ASSERT_TRUE(WaitFor([&] { return seen_.Exited(pid); }));
}

class LoaderKilled : public KernelPath {
protected:
    bool LoadsInSetUp() const override { return false; }
};

// The links live only in the loader: killed, it leaves a running transfer running and a
// held connection free to go.
TEST_F(LoaderKilled, EveryProgramRunsUnmanaged) {
    const HttpReply reply = Body(1'500'000, 1'000'000);
    server_.SetDefaultReply(reply);
    pid_t loader = sandbox_.Start({VQ_TEST_LOADER, sandbox_.Cgroup(), kCurl});
    auto end = Clock::now() + 20s;
    while (sandbox_.Output(loader).find("ready") == std::string::npos && Clock::now() < end)
        std::this_thread::sleep_for(10ms);
    ASSERT_NE(sandbox_.Output(loader).find("ready"), std::string::npos) << sandbox_.Output(loader);

    pid_t curl = sandbox_.Start({kCurl, "-sS", "--noproxy", "*", "-o", "/dev/null", "-w",
                                 "%{size_download}", server_.Url("/long")});
    pid_t python = sandbox_.Start(Clients()[1].Argv(server_.Url("/held")));
    end = Clock::now() + 20s;
    while (server_.BodyBytesSent() < 200'000 && Clock::now() < end)
        std::this_thread::sleep_for(10ms);
    ASSERT_GE(server_.BodyBytesSent(), 200'000u) << "curl's transfer did not start";
    EXPECT_EQ(server_.RequestCount(), 1u) << "python (unknown) is held";
    ASSERT_EQ(kill(loader, SIGKILL), 0);
    auto killed = Clock::now();
    sandbox_.Wait(loader, 10s);

    SandboxRun c = sandbox_.Wait(curl, 60s);
    EXPECT_EQ(c.Status, 0) << c.Output;
    EXPECT_EQ(c.Output, "1500000");
    SandboxRun p = sandbox_.Wait(python, 60s);
    EXPECT_EQ(p.Status, 0) << p.Output;
    EXPECT_NE(p.Output.find("1500000"), std::string::npos) << p.Output;
    std::printf(
        "[ figures  ] loader killed: the held python finished %lld ms later\n",
        static_cast<long long>(
            std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - killed).count()));
}

} // namespace
} // namespace vq::kpath
