// The provider module in real programs (python3, curl) under vqrun, against a fake
// controller that records what the module says.

#include <gtest/gtest.h>

#include <algorithm>
#include <arpa/inet.h>
#include <fcntl.h>
#include <fstream>
#include <iostream>
#include <set>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include "FakeController.h"
#include "Harness.h"
#include "wire/ProviderProtocol.h"

namespace vq::test {
namespace {

using namespace vq::proto;

std::vector<Seen> FromPid(const std::vector<Seen>& all, int32_t pid) {
    std::vector<Seen> out;
    for (const auto& s : all)
        if (s.peerPid == pid)
            out.push_back(s);
    return out;
}

// The socket id a message is about.
int32_t IdOf(const Seen& s) {
    switch (s.message) {
    case UM_SOCKET_OPENED:
        return s.As<TSocketOpenedRecord>().SocketId;
    case UM_SOCKET_CONNECTED:
    case UM_PERMISSION_QUERY:
        return s.As<TConnectionRecord>().SocketId;
    case UM_TRAFFIC_REPORT:
        return s.As<TTrafficRecord>().SocketId;
    case UM_SOCKET_CLOSED:
        return s.As<TSocketIdRecord>().SocketId;
    default:
        return s.wParam; // 1035, 1040
    }
}

std::vector<Seen> About(const std::vector<Seen>& all, int32_t id) {
    std::vector<Seen> out;
    for (const auto& s : all)
        if (IdOf(s) == id)
            out.push_back(s);
    return out;
}

uint64_t Bytes(const std::vector<Seen>& all, uint8_t direction) {
    uint64_t n = 0;
    for (const auto& s : Only(all, UM_TRAFFIC_REPORT))
        if (s.As<TTrafficRecord>().Direction == direction)
            n += s.As<TTrafficRecord>().Bytes;
    return n;
}

std::string Text(const SockAddrIn& a) {
    char buf[INET_ADDRSTRLEN];
    inet_ntop(AF_INET, &a.address, buf, sizeof buf);
    return std::string(buf) + ":" + std::to_string(ntohs(a.port));
}

class ModuleTest : public ::testing::Test {
protected:
    TempFolder runtime;
    TestServer server;
};

TEST_F(ModuleTest, ConnectionIsReportedFromCreationToClose) {
    FakeController ctl(runtime.Path());
    auto r = RunPython(runtime.Path(), R"(
u = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)  # not managed
u.close()
got, _ = fetch(int(sys.argv[1]), 100000, upload=30000)
print('pid', os.getpid()); print('exe', EXE); print('got', got)
)",
                       {std::to_string(server.Port())});
    ASSERT_EQ(r.status, 0) << r.err;
    auto all = FromPid(ctl.Messages(), std::stoi(Field(r.out, "pid")));
    auto opened = Only(all, UM_SOCKET_OPENED);
    ASSERT_EQ(opened.size(), 1u) << "one TCP socket, the UDP one is not managed";
    auto rec = opened[0].As<TSocketOpenedRecord>();
    EXPECT_EQ(rec.State & 0xFF, StateNew);
    EXPECT_EQ(rec.ProcessId, std::stoi(Field(r.out, "pid")));
    EXPECT_EQ(std::string(rec.ExePath), Field(r.out, "exe"));

    auto mine = About(all, rec.SocketId);
    ASSERT_GE(mine.size(), 5u);
    EXPECT_EQ(mine[0].message, UM_SOCKET_OPENED);
    EXPECT_EQ(mine[1].message, UM_PERMISSION_QUERY);
    auto query = mine[1].As<TConnectionRecord>();
    EXPECT_EQ(query.State, StateOutgoing);
    EXPECT_EQ(query.Address.family, AF_INET);
    EXPECT_EQ(Text(query.Address), "127.0.0.1:" + std::to_string(server.Port()));
    EXPECT_EQ(mine[2].message, UM_SOCKET_CONNECTED);
    EXPECT_EQ(Text(mine[2].As<TConnectionRecord>().Address), Text(query.Address));
    EXPECT_EQ(mine.back().message, UM_SOCKET_CLOSED);
    // Every message of this socket between connect and close is about its data.
    for (size_t i = 3; i + 1 < mine.size(); ++i)
        EXPECT_TRUE(mine[i].message == UM_ALLOWANCE_QUERY || mine[i].message == UM_TRAFFIC_REPORT)
            << mine[i].message;
    EXPECT_EQ(Bytes(mine, DirDownload), 100000u);
    EXPECT_EQ(Bytes(mine, DirUpload), 30000u + 8u);
    EXPECT_EQ(server.Uploaded(), 30000u);
    // Block files go with their threads.
    EXPECT_TRUE(runtime.Blocks().empty());
}

// A refused connect fails the way clients take as final; a refused listen with EPERM.
TEST_F(ModuleTest, RefusedConnectAndListenFail) {
    FakeController ctl(runtime.Path());
    ctl.verdict = [](const TConnectionRecord&) { return 1; };
    auto r = RunPython(runtime.Path(), R"(
for what in ('connect', 'listen'):
    s = socket.socket()
    try:
        if what == 'connect': s.connect(('127.0.0.1', int(sys.argv[1])))
        else: s.bind(('127.0.0.1', 0)); s.listen()
        print(what, 'ok')
    except OSError as e:
        print(what, errno.errorcode.get(e.errno))
    s.close()
)",
                       {std::to_string(server.Port())});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(Field(r.out, "connect"), "ECONNREFUSED");
    EXPECT_EQ(Field(r.out, "listen"), "EPERM");
    auto all = ctl.Messages();
    EXPECT_TRUE(Only(all, UM_SOCKET_CONNECTED).empty()) << "a refused connect is never made";
    auto queries = Only(all, UM_PERMISSION_QUERY);
    ASSERT_EQ(queries.size(), 2u);
    EXPECT_EQ(queries[0].As<TConnectionRecord>().State, StateOutgoing);
    EXPECT_EQ(queries[1].As<TConnectionRecord>().State, StateListening);
    EXPECT_EQ(Text(queries[1].As<TConnectionRecord>().Address).rfind("127.0.0.1:", 0), 0u);
}

// A refused incoming connection is closed inside accept: a blocking accept goes on to
// the next connection, a non-blocking one reports EAGAIN.
TEST_F(ModuleTest, RefusedAcceptNeverReachesTheProgram) {
    FakeController ctl(runtime.Path());
    std::atomic<int> incoming{0};
    ctl.verdict = [&](const TConnectionRecord& r) {
        return r.State == StateIncoming && incoming++ % 2 == 0 ? 1 : 0; // every other one
    };
    TempFolder io;
    Program p(PythonArgv(R"(
l = socket.socket(); l.bind(('127.0.0.1', 0)); l.listen(8)
open(sys.argv[1] + '/port', 'w').write(str(l.getsockname()[1]))
c, peer = l.accept()
print('blocking', peer[1], flush=True)
open(sys.argv[1] + '/first', 'w').write('done')
c.close()
l.setblocking(False)
select.select([l], [], [], 30)
try:
    l.accept(); print('nonblocking accepted')
except BlockingIOError:
    print('nonblocking EAGAIN')
)",
                         {io.Path()}),
              {{"VAQUOR_RUNTIME_DIR", runtime.Path()}});
    int port = std::atoi(WaitForFile(io.Path() + "/port").c_str());
    ASSERT_GT(port, 0);
    int refused = ConnectTo(port);
    ASSERT_GE(refused, 0);
    // The refused one is closed by the module before the program sees it.
    char c;
    EXPECT_EQ(recv(refused, &c, 1, 0), 0);
    int allowed = ConnectTo(port);
    ASSERT_GE(allowed, 0);
    sockaddr_in local{};
    socklen_t len = sizeof local;
    getsockname(allowed, reinterpret_cast<sockaddr*>(&local), &len);
    ASSERT_FALSE(WaitForFile(io.Path() + "/first").empty());
    int third = ConnectTo(port); // refused again: the non-blocking accept finds nothing
    auto r = p.Wait();
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(Field(r.out, "blocking"), std::to_string(ntohs(local.sin_port)));
    EXPECT_EQ(Field(r.out, "nonblocking"), "EAGAIN");
    for (int fd : {refused, allowed, third})
        close(fd);
    auto all = ctl.Messages();
    auto queries = Only(all, UM_PERMISSION_QUERY);
    int incomingQueries = 0;
    for (const auto& q : queries)
        incomingQueries += q.As<TConnectionRecord>().State == StateIncoming;
    EXPECT_EQ(incomingQueries, 3);
    // The allowed connection is known with its address and as incoming.
    bool sawIncomingState = false;
    for (const auto& s : Only(all, UM_SOCKET_STATE))
        sawIncomingState |= s.lParam == StateIncoming;
    EXPECT_TRUE(sawIncomingState);
    // Each refused connection was registered and is closed again.
    EXPECT_EQ(Only(all, UM_SOCKET_OPENED).size(), Only(all, UM_SOCKET_CLOSED).size());
}

// The fake controller keeps a sliding one-second budget; the module must never move more
// than the allowance it got, and the transfer takes the time the budget sets.
TEST_F(ModuleTest, PacingKeepsToTheAllowance) {
    struct Case {
        const char* name;
        bool nonblocking;
        bool upload;
    };
    for (const Case& c : {Case{"blocking reader", false, false},
                          Case{"poll-driven reader", true, false}, Case{"writer", false, true}}) {
        SCOPED_TRACE(c.name);
        TempFolder rt;
        FakeController ctl(rt.Path());
        const int32_t limit = 100 * 1024;
        const int total = 250 * 1024;
        if (c.upload)
            ctl.LimitUpload(limit);
        else
            ctl.LimitDownload(limit);
        auto r = RunPython(rt.Path(),
                           std::string("got, secs = fetch(int(sys.argv[1]), ") +
                               (c.upload ? "0, upload=" : "") + std::to_string(total) +
                               (c.nonblocking ? ", nonblocking=True" : "") + ")\nprint('got', got)",
                           {std::to_string(server.Port())});
        ASSERT_EQ(r.status, 0) << r.err;
        auto all = ctl.Messages();
        uint8_t dir = c.upload ? DirUpload : DirDownload;
        EXPECT_GE(Bytes(all, dir), static_cast<uint64_t>(total));
        // Each call moved no more than the allowance just given for that direction.
        int64_t lastAllowance = -1;
        for (const auto& s : all) {
            if (s.message == UM_ALLOWANCE_QUERY && s.reply) {
                auto a = s.As<TAllowanceRecord>();
                lastAllowance = c.upload ? a.Upload : a.Download;
            } else if (s.message == UM_TRAFFIC_REPORT && s.As<TTrafficRecord>().Direction == dir &&
                       s.As<TTrafficRecord>().Bytes > 8) {
                ASSERT_GT(lastAllowance, 0);
                EXPECT_LE(static_cast<int64_t>(s.As<TTrafficRecord>().Bytes), lastAllowance);
            }
        }
        // 250 kB at 100 kB/s over a sliding second: well over one second, even with the
        // first second's budget spent at once.
        EXPECT_GT(r.seconds, 1.3);
    }
}

// A reply of 0 is no control: the call goes ahead in full; unlimited answers let the
// module skip asking for a while, but every call's bytes are still reported.
TEST_F(ModuleTest, UncontrolledAndUnlimitedSocketsMoveFreely) {
    for (bool unlimited : {false, true}) {
        SCOPED_TRACE(unlimited ? "no limit" : "no control");
        TempFolder rt;
        FakeController ctl(rt.Path());
        if (unlimited)
            ctl.allowance = [](int32_t, TAllowanceRecord&) { return true; }; // 0x01 fill
        auto r =
            RunPython(rt.Path(), "print('got', fetch(int(sys.argv[1]), 20000000, chunk=4096)[0])",
                      {std::to_string(server.Port())});
        ASSERT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(Field(r.out, "got"), "20000000");
        auto all = ctl.Messages();
        EXPECT_EQ(Bytes(all, DirDownload), 20000000u);
        if (unlimited) {
            EXPECT_LT(Only(all, UM_ALLOWANCE_QUERY).size() * 2,
                      Only(all, UM_TRAFFIC_REPORT).size());
        }
    }
}

// A controller that answers grants with nonsense (a grant for ever, negative budgets and
// times, no time at all, a few bytes for ever) holds no program longer than a second per grant, and
// every byte moved still reaches it, in exchanges or in the reports at the close.
TEST_F(ModuleTest, NonsenseGrantsHoldNoProgramLongAndLoseNoCount) {
    struct Case {
        const char* what;
        TGrantRecord first; // the first five grants
        TGrantRecord then;  // after those
    } const cases[] = {
        {"a budget held for ever",
         {kAllowanceNoLimit, 100000, kAllowanceNoLimit, INT32_MAX},
         {kAllowanceNoLimit, 100000, kAllowanceNoLimit, INT32_MAX}},
        {"negative budgets and times",
         {-1000, -1000, -1000, -50},
         {kAllowanceNoLimit, kAllowanceNoLimit, kAllowanceNoLimit, 100}},
        {"no time at all",
         {INT32_MAX, INT32_MAX, INT32_MAX, 0},
         {INT32_MAX, INT32_MAX, INT32_MAX, 0}},
        // A share too small to wake for each slice: the socket gathers, never past the
        // grant's end.
        {"a few bytes for a long time",
         {kAllowanceNoLimit, 3, kAllowanceNoLimit, INT32_MAX},
         {kAllowanceNoLimit, kAllowanceNoLimit, kAllowanceNoLimit, 100}},
    };
    for (const Case& c : cases) {
        TempFolder rt;
        FakeController ctl(rt.Path());
        std::atomic<int> given{0};
        ctl.grant = [&](TGrantRecord& g) { g = given++ < 5 ? c.first : c.then; };
        auto r = RunPython(rt.Path(), "print('got', fetch(int(sys.argv[1]), 300000)[0])",
                           {std::to_string(server.Port())});
        ASSERT_EQ(r.status, 0) << c.what << ": " << r.err;
        EXPECT_EQ(Field(r.out, "got"), "300000") << c.what;
        EXPECT_LT(r.seconds, 15) << c.what;
        EXPECT_GT(given.load(), 0) << c.what << ": the module asked for grants";
        uint64_t counted = Bytes(ctl.Messages(), DirDownload);
        for (const auto& s : Only(ctl.Messages(), UM_GRANT_EXCHANGE))
            counted += s.As<TGrantRequest>().Received;
        EXPECT_EQ(counted, 300000u) << c.what;
    }
}

// A program that ends with its socket still open (sshd ends with _exit and leaves the socket
// to the kernel) is counted to the last byte: what it moved since its last exchange, held
// back under a free grant or counted under a budget, is told before it ends, and the reports
// it sent are read by a slow controller before their blocks go.
TEST_F(ModuleTest, ProcessEndingWithItsSocketOpenLosesNoCount) {
    struct Grant {
        const char* what;
        bool grants;
        TGrantRecord grant;
    } const grants[] = {
        {"a free grant for a second",
         true,
         {kAllowanceNoLimit, kAllowanceNoLimit, kAllowanceNoLimit, 1000}},
        {"a budget of 10 MB/s", true, {1000000, 1000000, kAllowanceNoLimit, 100}},
        {"described reports", false, {}},
    };
    const char* ends[] = {"os._exit(0)", "ctypes.CDLL(None).exit(0)"};
    for (const Grant& g : grants)
        for (const char* end : ends) {
            SCOPED_TRACE(std::string(g.what) + ", " + end);
            TempFolder rt;
            FakeController ctl(rt.Path());
            if (g.grants)
                ctl.grant = [&](TGrantRecord& out) { out = g.grant; };
            ctl.reportDelayMs = 20;
            auto r = RunPython(rt.Path(), std::string(R"(
import ctypes
s = socket.create_connection(('127.0.0.1', int(sys.argv[1])))
s.sendall(struct.pack('<Q', 300000))
got = 0
while got < 300000:
    got += len(s.recv(65536))
s.sendall(b'u' * 100000)
print('got', got, flush=True)
)") + end + "\n",
                               {std::to_string(server.Port())});
            ASSERT_EQ(r.status, 0) << r.err;
            EXPECT_EQ(Field(r.out, "got"), "300000");
            auto all = ctl.Messages();
            uint64_t down = Bytes(all, DirDownload), up = Bytes(all, DirUpload);
            for (const auto& s : Only(all, UM_GRANT_EXCHANGE)) {
                down += s.As<TGrantRequest>().Received;
                up += s.As<TGrantRequest>().Sent;
            }
            EXPECT_EQ(down, 300000u);
            EXPECT_EQ(up, 100008u);
            EXPECT_TRUE(Only(all, UM_SOCKET_CLOSED).empty()) << "the program closed nothing";
            EXPECT_TRUE(rt.Blocks().empty());
        }
}

// The grants a socket may be under when its program execs: what it moved since its last
// exchange is held back (a free grant), counted (a budget), or told at once (no grants).
struct ExecGrant {
    const char* what;
    bool grants;
    TGrantRecord grant;
};
const ExecGrant kExecGrants[] = {
    {"a free grant for a second",
     true,
     {kAllowanceNoLimit, kAllowanceNoLimit, kAllowanceNoLimit, 1000}},
    {"a budget of 10 MB/s", true, {1000000, 1000000, kAllowanceNoLimit, 100}},
    {"described reports", false, {}},
};

// Python's ways into each exec function of the C library: exec_(path) execs path with argv
// [path] (and this environment where the call takes one), and returns the errno of a failure.
const char* kExecCalls = R"(
import ctypes
libc = ctypes.CDLL(None, use_errno=True)
def strings(*a):
    return (ctypes.c_char_p * (len(a) + 1))(*[x.encode() for x in a], None)
env = strings(*[k + '=' + v for k, v in os.environ.items()])
def opened(p):
    return os.open(p, os.O_RDONLY)
CALLS = {
    'os.execv': lambda p: os.execv(p, [p]),
    'os.execve': lambda p: os.execve(p, [p], os.environ),
    'execv': lambda p: libc.execv(p.encode(), strings(p)),
    'execve': lambda p: libc.execve(p.encode(), strings(p), env),
    'execveat': lambda p: libc.execveat(-100, p.encode(), strings(p), env, 0),
    'fexecve': lambda p: libc.fexecve(opened(p), strings(p), env),
    'execl': lambda p: libc.execl(p.encode(), p.encode(), None),
    'execle': lambda p: libc.execle(p.encode(), p.encode(), None, env),
    'execlp': lambda p: libc.execlp(p.encode(), p.encode(), None),
    'execvp': lambda p: libc.execvp(p.encode(), strings(p)),
    'execvpe': lambda p: libc.execvpe(p.encode(), strings(p), env),
}
def exec_(call, path):
    try:
        CALLS[call](path)
    except OSError as e:
        return errno.errorcode.get(e.errno, str(e.errno))
    return errno.errorcode.get(ctypes.get_errno(), 'none')
)";

// A program that execs with its socket open (sshd re-executes itself; a wrapper execs the
// real program) is counted to the last byte: what it moved since its last exchange is told
// before its image goes, through every exec function of the C library. An exec that fails
// (a missing program) leaves the process managed: the same connection, the same socket, its
// later traffic counted.
TEST_F(ModuleTest, ExecKeepingTheSocketLosesNoCount) {
    struct Call {
        const char* name;
        const char* missing; // an exec of it fails with `error`
        const char* error;
        const char* target;  // an exec of it ends the program with 0
        bool keep = true;    // the socket stays open across the exec
        bool thread = false; // another thread than the one that moved the data execs
    } const calls[] = {
        {"os.execv", "/nonexistent/vq", "ENOENT", "/bin/true"},
        {"os.execv", "/nonexistent/vq", "ENOENT", "/bin/true", false},
        {"os.execv", "/nonexistent/vq", "ENOENT", "/bin/true", true, true},
        {"os.execve", "/nonexistent/vq", "ENOENT", "python3 itself"},
        {"execv", "/nonexistent/vq", "ENOENT", "/bin/true"},
        {"execve", "/nonexistent/vq", "ENOENT", "/bin/true"},
        {"execveat", "/nonexistent/vq", "ENOENT", "/bin/true"},
        {"fexecve", "/dev/null", "EACCES", "/bin/true"},
        {"execl", "/nonexistent/vq", "ENOENT", "/bin/true"},
        {"execle", "/nonexistent/vq", "ENOENT", "/bin/true"},
        {"execlp", "vq-no-such-program", "ENOENT", "true"},
        {"execvp", "vq-no-such-program", "ENOENT", "true"},
        {"execvpe", "vq-no-such-program", "ENOENT", "true"},
    };
    for (const ExecGrant& g : kExecGrants)
        for (const Call& c : calls) {
            SCOPED_TRACE(std::string(g.what) + ", " + c.name + (c.keep ? "" : ", close on exec") +
                         (c.thread ? ", from another thread" : ""));
            TempFolder rt;
            FakeController ctl(rt.Path());
            if (g.grants)
                ctl.grant = [&](TGrantRecord& out) { out = g.grant; };
            ctl.reportDelayMs = 20;
            auto r = RunPython(rt.Path(), std::string(kExecCalls) + R"(
call, missing, target = sys.argv[2], sys.argv[3], sys.argv[4]
if sys.argv[6] == '1':
    def exec_(call, path, direct=exec_):
        out = []
        t = threading.Thread(target=lambda: out.append(direct(call, path)))
        t.start(); t.join()
        return out[0]
if target == 'python3 itself':
    target = sys.executable
    CALLS[call] = lambda p: os.execve(p, [p, '-c', 'import os; print("again", os.getpid())'], os.environ)
s = socket.create_connection(('127.0.0.1', int(sys.argv[1])))
s.set_inheritable(sys.argv[5] == '1')
s.sendall(struct.pack('<Q', 500000))
got = 0
def take(n):
    global got
    end = got + n
    while got < end:
        got += len(s.recv(min(65536, end - got)))
take(300000)
print('failed', exec_(call, missing), flush=True)
take(200000)
s.sendall(b'u' * 100000)
print('pid', os.getpid()); print('got', got, flush=True)
exec_(call, target)
os._exit(3)
)",
                               {std::to_string(server.Port()), c.name, c.missing, c.target,
                                c.keep ? "1" : "0", c.thread ? "1" : "0"});
            ASSERT_EQ(r.status, 0) << r.out << r.err;
            EXPECT_EQ(Field(r.out, "failed"), c.error);
            EXPECT_EQ(Field(r.out, "got"), "500000");
            if (std::string(c.target) == "python3 itself") {
                EXPECT_EQ(Field(r.out, "again"), Field(r.out, "pid")) << "the same process";
            }
            auto all = ctl.Messages();
            EXPECT_EQ(Counted(all, DirDownload), 500000u);
            EXPECT_EQ(Counted(all, DirUpload), 100008u);
            EXPECT_EQ(Only(all, UM_SOCKET_OPENED).size(), 1u) << "announced once";
            std::set<int> connections;
            for (const auto& s : all)
                connections.insert(s.connection);
            if (!c.thread) {
                EXPECT_EQ(connections.size(), 1u) << "the failed exec kept the connection";
            }
        }
}

// A vfork child (subprocess shares its parent's memory until its exec) never speaks for the
// parent: not when its exec goes ahead, nor when it fails and the child ends with _exit. What
// the parent moved since its last exchange is told by the parent, at its close.
TEST_F(ModuleTest, VforkChildsExecTellsNothingForItsParent) {
    for (const ExecGrant& g : kExecGrants) {
        if (!g.grants)
            continue; // every call is told at once: nothing is left for a child to tell
        SCOPED_TRACE(g.what);
        TempFolder rt;
        FakeController ctl(rt.Path());
        ctl.grant = [&](TGrantRecord& out) { out = g.grant; };
        auto r = RunPython(rt.Path(), R"(
import subprocess
s = socket.create_connection(('127.0.0.1', int(sys.argv[1])))
s.sendall(struct.pack('<Q', 300000))
got = 0
while got < 300000:
    got += len(s.recv(65536))
print('from', time.monotonic() * 1000, flush=True)
subprocess.run(['/bin/true'])
try:
    subprocess.run(['/nonexistent/vq'])
except FileNotFoundError:
    pass
print('to', time.monotonic() * 1000, flush=True)
time.sleep(0.1)
s.close()
print('got', got)
)",
                           {std::to_string(server.Port())});
        ASSERT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(Field(r.out, "got"), "300000");
        const double from = std::stod(Field(r.out, "from")), to = std::stod(Field(r.out, "to"));
        auto all = ctl.Messages();
        EXPECT_EQ(Counted(all, DirDownload), 300000u);
        for (const auto& s : all)
            if (s.atMs >= from && s.atMs <= to)
                ADD_FAILURE() << "message " << s.message << " while the children ran";
        EXPECT_FALSE(Only(all, UM_SOCKET_CLOSED).empty());
    }
}

// An exec while the controller answers nothing waits at most the reply time; one whose
// socket's number was closed behind the module's back and reused for a file tells what was
// counted, drops what was held back on that number, and leaves the file alone.
TEST_F(ModuleTest, ExecWithASilentControllerOrALostNumber) {
    for (const ExecGrant& g : kExecGrants) {
        if (!g.grants)
            continue;
        SCOPED_TRACE(g.what);
        TempFolder rt, io;
        FakeController ctl(rt.Path());
        ctl.grant = [&](TGrantRecord& out) { out = g.grant; };
        const std::string ready = io.Path() + "/ready", go = io.Path() + "/go";
        Program silent(PythonArgv(R"(
s = socket.create_connection(('127.0.0.1', int(sys.argv[1])))
s.set_inheritable(True)
s.sendall(struct.pack('<Q', 300000))
got = 0
while got < 300000:
    got += len(s.recv(65536))
open(sys.argv[2], 'w').write('yes')
while not os.path.exists(sys.argv[3]):
    time.sleep(0.01)
print('exec', time.monotonic(), flush=True)
os.execv(sys.executable, [sys.executable, '-c', 'import time; print("started", time.monotonic())'])
)",
                                  {std::to_string(server.Port()), ready, go}),
                       {{"VAQUOR_RUNTIME_DIR", rt.Path()}});
        ASSERT_FALSE(WaitForFile(ready).empty());
        ctl.silent = true;
        { std::ofstream(go) << "go"; }
        auto r = silent.Wait(30);
        ASSERT_EQ(r.status, 0) << r.err;
        ASSERT_NE(Field(r.out, "started"), "") << r.out;
        const double waited = std::stod(Field(r.out, "started")) - std::stod(Field(r.out, "exec"));
        std::cout << g.what << ": the exec went ahead " << waited * 1000 << " ms later\n";
        EXPECT_LT(waited, 5.0) << "bounded by the reply time";
        ctl.silent = false;

        const std::string file = io.Path() + "/taken";
        auto lost = RunPython(rt.Path(), R"(
import ctypes
s = socket.create_connection(('127.0.0.1', int(sys.argv[1])))
s.sendall(struct.pack('<Q', 300000))
got = 0
while got < 300000:
    got += len(s.recv(65536))
fd = s.fileno()
ctypes.CDLL(None).syscall(3, fd)  # close, past the module
f = os.open(sys.argv[2], os.O_RDWR | os.O_CREAT, 0o600)
print('reused', f == fd); print('pid', os.getpid(), flush=True)
os.set_inheritable(f, True)
os.execv('/bin/true', ['/bin/true'])
)",
                              {std::to_string(server.Port()), file});
        ASSERT_EQ(lost.status, 0) << lost.err;
        EXPECT_EQ(Field(lost.out, "reused"), "True");
        struct stat st {};
        ASSERT_EQ(stat(file.c_str(), &st), 0);
        EXPECT_EQ(st.st_size, 0) << "the module wrote nothing into the file";
        uint64_t counted =
            Counted(FromPid(ctl.Messages(), std::stoi(Field(lost.out, "pid"))), DirDownload);
        if (g.grant.Download == kAllowanceNoLimit) {
            EXPECT_LE(counted, 300000u) << "held back on a lost number: dropped";
        } else {
            EXPECT_EQ(counted, 300000u) << "counted under a budget: told";
        }
    }
}

// A controller that refuses a socket's grant (the application was blocked while its
// connection was open): the call fails as a refused connection does, every later call too,
// and the connection is shut down, so the peer sees its end.
TEST_F(ModuleTest, RefusedGrantEndsTheOpenConnection) {
    TempFolder rt;
    FakeController ctl(rt.Path());
    std::atomic<int> given{0};
    ctl.grant = [&](TGrantRecord& g) {
        // 1 MB/s at first, so that the transfer is under way when the refusal comes.
        g = given++ < 3 ? TGrantRecord{kAllowanceNoLimit, 100000, kAllowanceNoLimit, 100}
                        : TGrantRecord{0, 0, 0, kGrantRefused};
    };
    auto r = RunPython(rt.Path(), R"(
s = socket.create_connection(('127.0.0.1', int(sys.argv[1])))
s.sendall(struct.pack('<Q', 50000000))
got, errors = 0, []
for _ in range(20000):
    try:
        b = s.recv(65536)
        if not b:
            errors.append('end')
            break
        got += len(b)
    except OSError as e:
        errors.append(errno.errorcode.get(e.errno, str(e.errno)))
        if len(errors) == 2:
            break
try:
    s.send(b'x')
except OSError as e:
    errors.append(errno.errorcode.get(e.errno, str(e.errno)))
print('errors', ','.join(errors))
print('short', got < 50000000)
)",
                       {std::to_string(server.Port())});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(Field(r.out, "errors"), "ECONNREFUSED,ECONNREFUSED,ECONNREFUSED") << r.out;
    EXPECT_EQ(Field(r.out, "short"), "True");
    EXPECT_GE(given.load(), 4);
}

TEST_F(ModuleTest, ForkedChildSpeaksForItself) {
    FakeController ctl(runtime.Path());
    auto r = RunPython(runtime.Path(), R"(
port = int(sys.argv[1])
s = socket.create_connection(('127.0.0.1', port))
s.sendall(struct.pack('<Q', 1000))
pid = os.fork()
if pid == 0:
    got = 0
    while got < 1000: got += len(s.recv(65536))   # the inherited socket
    s.shutdown(socket.SHUT_WR); s.recv(1); s.close()
    fetch(port, 5000)                               # a socket of its own
    os._exit(0)
s.close()
os.waitpid(pid, 0)
fetch(port, 3000)
print('parent', os.getpid()); print('child', pid)
)",
                       {std::to_string(server.Port())});
    ASSERT_EQ(r.status, 0) << r.err;
    int32_t parent = std::stoi(Field(r.out, "parent")), child = std::stoi(Field(r.out, "child"));
    auto all = ctl.Messages();
    auto fromChild = FromPid(all, child), fromParent = FromPid(all, parent);
    std::set<int> childConns, parentConns;
    for (const auto& s : fromChild)
        childConns.insert(s.connection);
    for (const auto& s : fromParent)
        parentConns.insert(s.connection);
    for (int c : childConns)
        EXPECT_EQ(parentConns.count(c), 0u) << "the child opens its own connection";
    std::set<int32_t> parentIds, childIds;
    for (const auto& s : Only(fromParent, UM_SOCKET_OPENED))
        parentIds.insert(s.As<TSocketOpenedRecord>().SocketId);
    auto childOpened = Only(fromChild, UM_SOCKET_OPENED);
    ASSERT_EQ(childOpened.size(), 2u) << "the inherited socket and its own";
    for (const auto& s : childOpened) {
        EXPECT_EQ(s.As<TSocketOpenedRecord>().ProcessId, child);
        childIds.insert(s.As<TSocketOpenedRecord>().SocketId);
        EXPECT_EQ(parentIds.count(s.As<TSocketOpenedRecord>().SocketId), 0u);
    }
    // The inherited socket comes back as an outgoing connection with its traffic.
    int32_t inherited = childOpened[0].As<TSocketOpenedRecord>().SocketId;
    EXPECT_EQ(childOpened[0].As<TSocketOpenedRecord>().State & 0xFF, StateOutgoing);
    EXPECT_EQ(Bytes(About(fromChild, inherited), DirDownload), 1000u);
    EXPECT_EQ(Bytes(fromChild, DirDownload), 6000u);
    EXPECT_EQ(Bytes(fromParent, DirDownload), 3000u);
    EXPECT_TRUE(runtime.Blocks().empty());
}

// Threads borrow the process's few connections one at a time: never more connections than
// threads, each with blocks of its own numbered from the process id, and every socket and
// byte reported.
TEST_F(ModuleTest, ThreadsShareAFewConnectionsEachWithItsOwnBlocks) {
    FakeController ctl(runtime.Path());
    auto r = RunPython(runtime.Path(), R"(
port = int(sys.argv[1])
ts = [threading.Thread(target=lambda: [fetch(port, 20000) for _ in range(3)]) for _ in range(6)]
for t in ts: t.start()
for t in ts: t.join()
print('pid', os.getpid())
)",
                       {std::to_string(server.Port())});
    ASSERT_EQ(r.status, 0) << r.err;
    const int32_t pid = std::stoi(Field(r.out, "pid"));
    auto all = FromPid(ctl.Messages(), pid);
    auto opened = Only(all, UM_SOCKET_OPENED);
    ASSERT_EQ(opened.size(), 18u);
    std::set<int32_t> ids;
    for (const auto& s : opened)
        ids.insert(s.As<TSocketOpenedRecord>().SocketId);
    EXPECT_EQ(ids.size(), 18u) << "socket ids are unique";
    std::set<int> connections;
    std::map<int32_t, std::set<int>> connectionsByBlock;
    for (const auto& s : all) {
        connections.insert(s.connection);
        if (s.message == UM_SOCKET_STATE || s.message == UM_HELLO)
            continue; // no block: a socket id, a version
        int32_t block = s.message == UM_ALLOWANCE_QUERY ? s.lParam : s.wParam;
        EXPECT_EQ(block & ((1 << 22) - 1), pid) << "blocks are numbered from the process id";
        connectionsByBlock[block].insert(s.connection);
    }
    EXPECT_GE(connections.size(), 1u);
    EXPECT_LE(connections.size(), 6u) << "no more connections than threads";
    for (const auto& [block, conns] : connectionsByBlock)
        EXPECT_EQ(conns.size(), 1u) << "block " << block << " belongs to one connection";
    EXPECT_EQ(Bytes(all, DirDownload), 18u * 20000u);
    EXPECT_TRUE(runtime.Blocks().empty());
}

// Threads that read one socket under a small grant wake together when its next piece falls
// due: only one of them takes it, so no grant moves more than its budget.
TEST_F(ModuleTest, ThreadsReadingOneSocketNeverMoveMoreThanItsGrant) {
    constexpr int32_t kBudget = 40; // in pieces of 10 bytes a quarter of a grant apart
    FakeController ctl(runtime.Path());
    ctl.grant = [](TGrantRecord& g) {
        g = TGrantRecord{kAllowanceNoLimit, kBudget, kAllowanceNoLimit, 250};
    };
    auto r = RunPython(runtime.Path(), R"(
port, n = int(sys.argv[1]), 400
s = socket.create_connection(('127.0.0.1', port))
s.sendall(struct.pack('<Q', n))
got, lock, done = [0], threading.Lock(), threading.Event()
def read():
    while not done.is_set():
        b = s.recv(65536)
        if not b:
            break
        with lock:
            got[0] += len(b)
            if got[0] >= n:
                done.set()
ts = [threading.Thread(target=read) for _ in range(6)]
for t in ts: t.start()
done.wait(30)
s.shutdown(socket.SHUT_RDWR)
for t in ts: t.join()
s.close()
print('got', got[0])
)",
                       {std::to_string(server.Port())});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(Field(r.out, "got"), "400");
    int exchanges = 0;
    for (const auto& m : Only(ctl.Messages(), UM_GRANT_EXCHANGE)) {
        ++exchanges;
        EXPECT_LE(m.As<TGrantRequest>().Received, static_cast<uint32_t>(kBudget))
            << "a grant moved more than its budget";
    }
    EXPECT_GE(exchanges, 400 / kBudget);
}

// A process that has not touched a socket runs none of the module's fork handlers; its
// first socket registers them, once.
TEST_F(ModuleTest, ForkHandlersComeWithTheFirstSocket) {
    auto r = RunProgram({BinDir() + "/vqrun", VQ_CALL_PROBE, "atfork", "0", "0"},
                        {{"VAQUOR_RUNTIME_DIR", runtime.Path()}});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(Field(r.out, "before"), "0");
    EXPECT_EQ(Field(r.out, "after"), "1");
}

// Without a controller the program runs unmanaged and leaves nothing behind.
TEST_F(ModuleTest, WithoutControllerProgramsRunUnmanaged) {
    auto r = RunProgram({BinDir() + "/vqrun", "curl", "-s", "-o", "/dev/null", "-w", "%{http_code}",
                         "http://127.0.0.1:1/"},
                        {{"VAQUOR_RUNTIME_DIR", runtime.Path()}});
    EXPECT_EQ(r.out, "000") << "curl itself works (and fails to reach port 1)";
    auto p = RunPython(runtime.Path(), "print('got', fetch(int(sys.argv[1]), 300000)[0])",
                       {std::to_string(server.Port())});
    ASSERT_EQ(p.status, 0) << p.err;
    EXPECT_EQ(Field(p.out, "got"), "300000");
    EXPECT_TRUE(runtime.Blocks().empty());
}

// The controller goes away during a paced transfer: the transfer finishes unmanaged.
TEST_F(ModuleTest, ControllerGoneMidTransferLetsTheTransferFinish) {
    auto ctl = std::make_unique<FakeController>(runtime.Path());
    ctl->LimitDownload(50 * 1024);
    Program p(PythonArgv("print('got', fetch(int(sys.argv[1]), 2000000)[0])",
                         {std::to_string(server.Port())}),
              {{"VAQUOR_RUNTIME_DIR", runtime.Path()}});
    ASSERT_TRUE(
        ctl->WaitFor([](const std::vector<Seen>& all) { return Bytes(all, DirDownload) > 20000; }));
    ctl.reset(); // 2 MB at 50 kB/s would take 40 s
    auto r = p.Wait(60);
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(Field(r.out, "got"), "2000000");
    EXPECT_LT(r.seconds, 30);
}

// Blocks of threads that died without cleaning up (nobody holds their lock) are removed
// by the next process; a block in use is left alone.
TEST_F(ModuleTest, LeftoverBlocksAreRemoved) {
    FakeController ctl(runtime.Path());
    std::string stale = runtime.Path() + "/zelk999999";
    std::string held = runtime.Path() + "/zelk999998";
    close(open(stale.c_str(), O_RDWR | O_CREAT, 0600));
    int heldFd = open(held.c_str(), O_RDWR | O_CREAT, 0600);
    ASSERT_EQ(flock(heldFd, LOCK_EX), 0);
    auto r =
        RunPython(runtime.Path(), "fetch(int(sys.argv[1]), 10)", {std::to_string(server.Port())});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_NE(access(stale.c_str(), F_OK), 0);
    EXPECT_EQ(access(held.c_str(), F_OK), 0);
    close(heldFd);
}

TEST_F(ModuleTest, Ipv6LoopbackIsReportedAsIpv4Loopback) {
    TestServer server6(true);
    FakeController ctl(runtime.Path());
    auto r = RunPython(
        runtime.Path(),
        "print('got', fetch(int(sys.argv[1]), 1000, host='::1', family=socket.AF_INET6)[0])",
        {std::to_string(server6.Port())});
    ASSERT_EQ(r.status, 0) << r.err;
    auto connected = Only(ctl.Messages(), UM_SOCKET_CONNECTED);
    ASSERT_EQ(connected.size(), 1u);
    EXPECT_EQ(Text(connected[0].As<TConnectionRecord>().Address),
              "127.0.0.1:" + std::to_string(server6.Port()));
}

TEST(Vqrun, PreloadsTheModuleAndSaysWhenItIsMissing) {
    auto r = RunProgram({BinDir() + "/vqrun", "--", "sh", "-c", "echo \"$LD_PRELOAD\""},
                        {{"LD_PRELOAD", "libc.so.6"}});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out.rfind("libc.so.6:/", 0), 0u) << r.out;
    EXPECT_NE(r.out.find("/libvqsp32.so\n"), std::string::npos) << r.out;

    TempFolder alone;
    std::string copy = alone.Path() + "/vqrun";
    ASSERT_EQ(RunProgram({"cp", BinDir() + "/vqrun", copy}, {}).status, 0);
    auto missing = RunProgram({copy, "true"}, {});
    EXPECT_EQ(missing.status, 127);
    EXPECT_NE(missing.err.find("libvqsp32.so was not found"), std::string::npos) << missing.err;

    // An installed tree: the module in the library folder of its prefix, none beside vqrun.
    const std::string moduleDir = alone.Path() + "/prefix/" VAQUOR_MODULE_DIR;
    ASSERT_EQ(RunProgram({"mkdir", "-p", alone.Path() + "/prefix/bin", moduleDir}, {}).status, 0);
    ASSERT_EQ(RunProgram({"cp", BinDir() + "/vqrun", alone.Path() + "/prefix/bin/"}, {}).status, 0);
    ASSERT_EQ(RunProgram({"cp", BinDir() + "/libvqsp32.so", moduleDir + "/"}, {}).status, 0);
    auto installed =
        RunProgram({alone.Path() + "/prefix/bin/vqrun", "sh", "-c", "echo \"$LD_PRELOAD\""}, {});
    EXPECT_EQ(installed.out, moduleDir + "/libvqsp32.so\n") << installed.err;

    EXPECT_EQ(RunProgram({BinDir() + "/vqrun"}, {}).status, 2);
    EXPECT_EQ(RunProgram({BinDir() + "/vqrun", "/nonexistent/program"}, {}).status, 127);
}

// Programs that make their system calls themselves are named once on stderr; others run
// without a word.
TEST(Vqrun, WarnsAboutProgramsItCannotSee) {
    TempFolder dir;
    std::string go = dir.Path() + "/goprogram", note = dir.Path() + "/note";
    std::string script = dir.Path() + "/script";
    ASSERT_EQ(RunProgram({"sh", "-c",
                          "printf 'go' > " + note + " && printf '#!/bin/sh\\nexit 0\\n' > " +
                              script + " && chmod +x " + script},
                         {})
                  .status,
              0);
    auto made =
        RunProgram({"objcopy", "--add-section", ".go.buildinfo=" + note, "/bin/true", go}, {});
    ASSERT_EQ(made.status, 0) << made.err;
    struct Case {
        const char* name;
        std::string program;
        std::string warning; // empty: none
    };
    for (const Case& c : {Case{"dynamic", "true", ""}, Case{"script", script, ""},
                          Case{"static", VQ_STATIC_PROGRAM, "is statically linked"},
                          Case{"go", go, "is a Go program"}}) {
        SCOPED_TRACE(c.name);
        auto r = RunProgram({BinDir() + "/vqrun", c.program}, {});
        EXPECT_EQ(r.status, 0) << r.err;
        if (c.warning.empty()) {
            EXPECT_EQ(r.err, "");
        } else {
            EXPECT_NE(r.err.find(c.warning), std::string::npos) << r.err;
            EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << "said once";
        }
    }
}

} // namespace
} // namespace vq::test
