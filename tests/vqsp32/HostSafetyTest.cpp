// The module inside programs that do awkward things: a controller that stops answering,
// subprocesses started with vfork, copied and passed sockets, raw closes, a full runtime
// folder, inherited sockets, set-group-id programs. Real programs against a fake controller.

#include <gtest/gtest.h>

#include <algorithm>
#include <csignal>
#include <dirent.h>
#include <map>
#include <set>
#include <sstream>
#include <sys/stat.h>
#include <unistd.h>

#include "FakeController.h"
#include "Harness.h"
#include "wire/ProviderProtocol.h"

namespace vq::test {
namespace {

using namespace vq::proto;

// Bytes reported per socket id in one direction.
std::map<int32_t, uint64_t> BytesById(const std::vector<Seen>& all, uint8_t direction) {
    std::map<int32_t, uint64_t> out;
    for (const auto& s : Only(all, UM_TRAFFIC_REPORT)) {
        auto t = s.As<TTrafficRecord>();
        if (t.Direction == direction)
            out[t.SocketId] += t.Bytes;
    }
    return out;
}

// No report moved more than the allowance given just before it (the pacing held).
void ExpectPaced(const std::vector<Seen>& all, uint8_t direction) {
    int64_t last = -1;
    int paced = 0;
    for (const auto& s : all) {
        if (s.message == UM_ALLOWANCE_QUERY && s.reply) {
            auto a = s.As<TAllowanceRecord>();
            last = direction == DirUpload ? a.Upload : a.Download;
        } else if (s.message == UM_TRAFFIC_REPORT &&
                   s.As<TTrafficRecord>().Direction == direction &&
                   s.As<TTrafficRecord>().Bytes > 8) {
            ASSERT_GT(last, 0) << "data moved before any allowance";
            EXPECT_LE(static_cast<int64_t>(s.As<TTrafficRecord>().Bytes), last);
            ++paced;
        }
    }
    EXPECT_GT(paced, 0);
}

bool IsRoot() {
    return geteuid() == 0;
}

class HostSafetyTest : public ::testing::Test {
protected:
    TempFolder runtime;
    TestServer server;
    std::string Port() const { return std::to_string(server.Port()); }
};

// A controller that takes requests and never answers (hung, or stopped after accepting)
// costs each call at most a bounded wait: the program finishes its work unmanaged, and a
// program that only creates a socket is not held either.
TEST_F(HostSafetyTest, SilentControllerNeverHoldsTheProgram) {
    FakeController ctl(runtime.Path());
    ctl.silent = true;
    auto r = RunPython(runtime.Path(), R"(
s = socket.socket(); s.close()
print('got', fetch(int(sys.argv[1]), 300000)[0])
)",
                       {Port()}, 60);
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(Field(r.out, "got"), "300000");
    EXPECT_FALSE(ctl.Messages().empty()) << "the module did ask, and got no answer";
}

// A permission question may last while the user thinks, as long as the controller keeps
// serving: the module then waits past its usual bound and takes the late answer.
TEST_F(HostSafetyTest, PermissionWaitLastsWhileTheControllerServes) {
    FakeController ctl(runtime.Path());
    ctl.verdict = [](const TConnectionRecord&) { return 1; };
    ctl.verdictDelayMs = 2500;
    auto r = RunPython(runtime.Path(), R"(
s = socket.socket()
try:
    s.connect(('127.0.0.1', int(sys.argv[1]))); print('connect ok')
except OSError as e:
    print('connect', errno.errorcode.get(e.errno))
)",
                       {Port()});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(Field(r.out, "connect"), "ECONNREFUSED") << "the late refusal was honoured";
    EXPECT_FALSE(Only(ctl.Messages(), UM_PROBE).empty()) << "the module checked it was alive";
}

// More threads ask at once than the process keeps connections for, while the user thinks:
// each waits for a connection as long as the others wait for the answer, so every
// question is asked and every refusal honoured; none connects unasked.
TEST_F(HostSafetyTest, ManyPermissionQuestionsAtOnceAreAllAsked) {
    FakeController ctl(runtime.Path());
    ctl.verdict = [](const TConnectionRecord&) { return 1; };
    ctl.verdictDelayMs = 2500;
    auto r = RunPython(runtime.Path(), R"(
results = []
def ask():
    s = socket.socket()
    try:
        s.connect(('127.0.0.1', int(sys.argv[1]))); results.append('ok')
    except OSError as e:
        results.append(errno.errorcode.get(e.errno))
    s.close()
ts = [threading.Thread(target=ask) for _ in range(60)]
for t in ts: t.start()
for t in ts: t.join()
print('refused', results.count('ECONNREFUSED'))
)",
                       {Port()});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(Field(r.out, "refused"), "60");
    EXPECT_EQ(Only(ctl.Messages(), UM_PERMISSION_QUERY).size(), 60u);
}

// Threads that touch sockets while no controller listens leave no descriptor and no file.
TEST_F(HostSafetyTest, ThreadChurnWithoutControllerLeaksNothing) {
    auto r = RunPython(runtime.Path(), R"(
def count(): return len(os.listdir('/proc/self/fd'))
def work():
    s = socket.socket()
    try: s.connect(('127.0.0.1', int(sys.argv[1])))
    except OSError: pass
    s.close()
work()
before = count()
for _ in range(3):
    time.sleep(1.1)  # the module tries again at most once a second
    ts = [threading.Thread(target=work) for _ in range(20)]
    for t in ts: t.start()
    for t in ts: t.join()
print('before', before); print('after', count())
)",
                       {Port()});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(Field(r.out, "after"), Field(r.out, "before"));
    EXPECT_TRUE(runtime.Blocks().empty());
}

// Subprocesses started while a limited socket is open (vfork children close the parent's
// descriptors in their own table) change nothing for the parent: the socket stays managed,
// paced and counted, and is reported closed once, at its real close.
TEST_F(HostSafetyTest, SubprocessesKeepTheParentsLimit) {
    struct Case {
        const char* name;
        const char* start;
    };
    for (const Case& c : {Case{"subprocess.run", "subprocess.run(['/bin/true'], close_fds=True)"},
                          Case{"posix_spawn", "os.waitpid(os.posix_spawn('/bin/true', "
                                              "['/bin/true'], os.environ), 0)"},
                          Case{"system", "os.system('/bin/true')"}}) {
        SCOPED_TRACE(c.name);
        TempFolder rt;
        FakeController ctl(rt.Path());
        ctl.LimitDownload(100 * 1024);
        auto r = RunPython(rt.Path(), std::string(R"(
import subprocess
s = socket.create_connection(('127.0.0.1', int(sys.argv[1])))
s.sendall(struct.pack('<Q', 250000))
got = 0
while got < 250000:
    )") + c.start + R"(
    got += len(s.recv(65536))
s.close()
print('got', got)
)",
                           {Port()});
        ASSERT_EQ(r.status, 0) << r.err;
        auto all = ctl.Messages();
        auto bytes = BytesById(all, DirDownload);
        ASSERT_EQ(bytes.size(), 1u) << "one socket, one id";
        EXPECT_EQ(bytes.begin()->second, 250000u) << "every byte counted";
        EXPECT_EQ(Only(all, UM_SOCKET_CLOSED).size(), 1u);
        ExpectPaced(all, DirDownload);
    }
}

// Copies made with dup, F_DUPFD and SCM_RIGHTS move data under their socket's id and
// limit; the socket is reported closed when its last copy goes, not with the original.
TEST_F(HostSafetyTest, CopiesShareTheirSocket) {
    FakeController ctl(runtime.Path());
    ctl.LimitDownload(200 * 1024);
    auto r = RunPython(runtime.Path(), R"(
import fcntl, array
s = socket.create_connection(('127.0.0.1', int(sys.argv[1])))
s.sendall(struct.pack('<Q', 300000))
a, b = socket.socketpair(socket.AF_UNIX, socket.SOCK_STREAM)
socket.send_fds(a, [b'x'], [s.fileno()])
_, fds, _, _ = socket.recv_fds(b, 1, 1)
copies = [socket.socket(fileno=os.dup(s.fileno())),
          socket.socket(fileno=fcntl.fcntl(s.fileno(), fcntl.F_DUPFD_CLOEXEC, 100)),
          socket.socket(fileno=fds[0])]
s.close()
got, i = 0, 0
while got < 300000:
    got += len(copies[i % 3].recv(min(20000, 300000 - got)))
    i += 1
copies[0].shutdown(socket.SHUT_WR); copies[0].recv(1)
for c in copies: c.close()
print('got', got)
)",
                       {Port()});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(Field(r.out, "got"), "300000");
    auto all = ctl.Messages();
    auto bytes = BytesById(all, DirDownload);
    ASSERT_EQ(bytes.size(), 1u) << "every copy reports under the socket's id";
    EXPECT_EQ(bytes.begin()->second, 300000u);
    EXPECT_EQ(Only(all, UM_SOCKET_CLOSED).size(), 1u);
    EXPECT_EQ(all.back().message, UM_SOCKET_CLOSED) << "closed with its last copy, not its first";
    ExpectPaced(all, DirDownload);
}

// The program closes the module's own descriptors with the raw system call and opens a file
// that takes one of their numbers: the module never closes or writes that file, and talks
// to the controller again on a fresh connection.
TEST_F(HostSafetyTest, RawCloseNeverCostsTheProgramAFile) {
    FakeController ctl(runtime.Path());
    TempFolder data;
    auto r = RunPython(runtime.Path(), R"(
import ctypes
libc = ctypes.CDLL(None, use_errno=True)
port = int(sys.argv[1])
def together(n):   # several threads at once: the process opens several connections
    ts = [threading.Thread(target=fetch, args=(port, n)) for _ in range(6)]
    for t in ts: t.start()
    for t in ts: t.join()
together(1000)
s = socket.create_connection(('127.0.0.1', port))
keep = os.dup2(s.fileno(), 900)                     # a number no new file takes
low = min(int(n) for n in os.listdir('/proc/self/fd') if int(n) > 2)
assert libc.syscall(436, low, 0xFFFFFFFF, 0) == 0   # close_range, behind the module's back
files = [os.open(sys.argv[2] + '/f%d' % i, os.O_RDWR | os.O_CREAT, 0o600) for i in range(8)]
for f in files: os.write(f, b'first ')
together(5000)                                      # the module needs the controller again
try:
    os.write(keep, b'x')
except OSError:
    pass
together(5000)
for f in files:
    os.write(f, b'second')
    os.lseek(f, 0, 0)
    assert os.read(f, 100) == b'first second', 'a file of ours was touched'
print('files', 'intact')
)",
                       {Port(), data.Path()});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(Field(r.out, "files"), "intact");
    std::set<int> connections;
    for (const auto& s : Only(ctl.Messages(), UM_SOCKET_OPENED))
        connections.insert(s.connection);
    EXPECT_GE(connections.size(), 2u) << "managed again after the raw close";
    uint64_t down = 0;
    for (const auto& s : Only(ctl.Messages(), UM_TRAFFIC_REPORT))
        if (s.As<TTrafficRecord>().Direction == DirDownload)
            down += s.As<TTrafficRecord>().Bytes;
    EXPECT_EQ(down, 6u * (1000 + 5000 + 5000)) << "every thread was managed after the close";
}

// The controller closes connections it has served (to make room for others, say) in the
// middle of a run: each is replaced on its next exchange, so no call of any thread runs
// unmanaged and every byte is counted.
TEST_F(HostSafetyTest, ConnectionsClosedByTheControllerAreReplacedAtOnce) {
    FakeController ctl(runtime.Path());
    ctl.closeAfter = 3;
    auto r = RunPython(runtime.Path(), R"(
port = int(sys.argv[1])
ts = [threading.Thread(target=lambda: [fetch(port, 20000) for _ in range(3)]) for _ in range(6)]
for t in ts: t.start()
for t in ts: t.join()
print('pid', os.getpid())
)",
                       {Port()});
    ASSERT_EQ(r.status, 0) << r.err;
    std::vector<Seen> all;
    for (const auto& s : ctl.Messages())
        if (s.peerPid == std::stoi(Field(r.out, "pid")))
            all.push_back(s);
    std::set<int> connections;
    for (const auto& s : all)
        connections.insert(s.connection);
    EXPECT_GT(connections.size(), 10u) << "connections were closed and replaced";
    EXPECT_EQ(Only(all, UM_SOCKET_OPENED).size(), 18u);
    EXPECT_EQ(Only(all, UM_SOCKET_CLOSED).size(), 18u);
    uint64_t down = 0;
    for (const auto& s : Only(all, UM_TRAFFIC_REPORT))
        if (s.As<TTrafficRecord>().Direction == DirDownload)
            down += s.As<TTrafficRecord>().Bytes;
    EXPECT_EQ(down, 18u * 20000u) << "a call ran unmanaged";
}

// A controller with no room closes new connections before anything is read: the module
// tries again for a while (the call waits its bounded time, as for a silent controller),
// then runs unmanaged and tries later; once there is room it is managed again.
TEST_F(HostSafetyTest, NoRoomAtTheControllerWaitsBoundedThenManagesAgain) {
    FakeController ctl(runtime.Path());
    ctl.noRoom = true;
    Program reader(PythonArgv(R"(
port = int(sys.argv[1])
for i in range(60):
    start = time.monotonic()
    got = fetch(port, 2000)[0]
    print('got', got, 'in', round(time.monotonic() - start, 2), flush=True)
    time.sleep(0.5)
)",
                              {Port()}),
                   {{"VAQUOR_RUNTIME_DIR", runtime.Path()}});
    ASSERT_TRUE(ctl.WaitFor([&](const std::vector<Seen>&) { return ctl.turnedAway >= 5; }, 5000))
        << "the module tried again for room";
    sleep(2);
    ctl.noRoom = false;
    // The next attempt comes after the longest retry delay at most.
    EXPECT_TRUE(ctl.WaitFor(
        [](const std::vector<Seen>& all) { return !Only(all, UM_SOCKET_OPENED).empty(); }, 15000))
        << "not managed again once there was room";
    kill(reader.Pid(), SIGTERM);
    auto r = reader.Wait(30);
    std::istringstream in(r.out);
    std::string got, n, word;
    double seconds = 0, longest = 0;
    int fetches = 0;
    while (in >> got >> n >> word >> seconds) {
        EXPECT_EQ(n, "2000");
        longest = std::max(longest, seconds);
        ++fetches;
    }
    EXPECT_GE(fetches, 4) << r.err;
    EXPECT_LT(longest, 10) << "a call waited for room without bound";
}

// fork while other threads are in the middle of exchanges on the process's connections:
// each child speaks on connections of its own and is counted under its own pid; the parent
// goes on, counted in full.
TEST_F(HostSafetyTest, ForkWhileOtherThreadsUseTheConnections) {
    FakeController ctl(runtime.Path());
    auto r = RunPython(runtime.Path(), R"(
import warnings
warnings.simplefilter('ignore')
port = int(sys.argv[1])
busy = True
def loop():
    while busy: fetch(port, 3000)
ts = [threading.Thread(target=loop) for _ in range(4)]
for t in ts: t.start()
children = []
for _ in range(20):
    pid = os.fork()
    if pid == 0:
        got = fetch(port, 1000)[0]
        os._exit(0 if got == 1000 else 1)
    children.append(pid)
    assert os.waitpid(pid, 0)[1] == 0
busy = False
for t in ts: t.join()
print('pid', os.getpid()); print('children', ' '.join(map(str, children)))
)",
                       {Port()});
    ASSERT_EQ(r.status, 0) << r.err;
    const int32_t parent = std::stoi(Field(r.out, "pid"));
    std::set<int32_t> children;
    {
        std::istringstream in(r.out.substr(r.out.find("children ") + 9));
        int32_t pid;
        while (in >> pid)
            children.insert(pid);
    }
    ASSERT_EQ(children.size(), 20u);
    std::map<int, std::set<int32_t>> pidsByConnection;
    std::map<int32_t, uint64_t> down;
    for (const auto& s : ctl.Messages()) {
        pidsByConnection[s.connection].insert(s.peerPid);
        if (s.message == UM_TRAFFIC_REPORT && s.As<TTrafficRecord>().Direction == DirDownload)
            down[static_cast<int32_t>(static_cast<uint32_t>(s.As<TTrafficRecord>().SocketId) >>
                                      10)] += s.As<TTrafficRecord>().Bytes;
    }
    for (const auto& [connection, pids] : pidsByConnection)
        EXPECT_EQ(pids.size(), 1u) << "connection " << connection << " spoke for two processes";
    for (int32_t child : children)
        EXPECT_EQ(down[child], 1000u) << "child " << child;
    EXPECT_GT(down[parent], 0u);
    EXPECT_EQ(down[parent] % 3000, 0u) << "the parent's fetches counted in full";
    EXPECT_TRUE(runtime.Blocks().empty());
}

// Under a free grant the module lets calls go without a look at the descriptor. The
// program closes such a socket behind the module's back and a file takes its number: the
// file's bytes are never cut short and never counted as the socket's.
TEST_F(HostSafetyTest, NumberReusedUnderAFreeGrantIsNeverCounted) {
    FakeController ctl(runtime.Path());
    ctl.grant = [](TGrantRecord& g) {
        g = {kAllowanceNoLimit, kAllowanceNoLimit, kAllowanceNoLimit, 1000};
    };
    TempFolder data;
    auto r = RunPython(runtime.Path(), R"(
import ctypes
libc = ctypes.CDLL(None, use_errno=True)
s = socket.create_connection(('127.0.0.1', int(sys.argv[1])))
s.sendall(struct.pack('<Q', 100000))
got = 0
while got < 100000:
    got += len(s.recv(65536))
n = s.detach()
assert libc.syscall(3, n) == 0                      # close, behind the module's back
f = os.open(sys.argv[2] + '/f', os.O_RDWR | os.O_CREAT, 0o600)
assert f == n, (f, n)
for i in range(300):
    assert os.write(f, b'w' * 1000) == 1000
os.lseek(f, 0, 0)
read = 0
while True:
    b = os.read(f, 4096)
    if not b: break
    read += len(b)
os.close(f)
print('socket', got, 'file', read)
)",
                       {Port(), data.Path()});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(Field(r.out, "file"), "300000");
    uint64_t counted[2] = {0, 0};
    for (const auto& s : ctl.Messages()) {
        if (s.message == UM_GRANT_EXCHANGE) {
            counted[DirUpload] += s.As<TGrantRequest>().Sent;
            counted[DirDownload] += s.As<TGrantRequest>().Received;
        } else if (s.message == UM_TRAFFIC_REPORT) {
            counted[s.As<TTrafficRecord>().Direction] += s.As<TTrafficRecord>().Bytes;
        }
    }
    EXPECT_GT(Only(ctl.Messages(), UM_GRANT_EXCHANGE).size(), 0u);
    EXPECT_LE(counted[DirUpload], 8u) << "only the request to the server was sent";
    EXPECT_LE(counted[DirDownload], 100000u) << "the file's bytes counted as the socket's";
}

// A TCP socket received across exec (the shell hands it to the new program as its standard
// output) is limited and counted under the new program.
TEST_F(HostSafetyTest, InheritedSocketIsManaged) {
    FakeController ctl(runtime.Path());
    ctl.LimitUpload(100 * 1024);
    auto r = RunPython(runtime.Path(), R"(
import subprocess
s = socket.create_connection(('127.0.0.1', int(sys.argv[1])))
s.sendall(struct.pack('<Q', 0))
# A child that never heard of the socket writes to it as its standard output.
p = subprocess.run(['/usr/bin/python3', '-c',
    'import os\nfor _ in range(25):\n  v = memoryview(b"z" * 10000)\n  while v: v = v[os.write(1, v):]'],
    stdout=s.fileno())
s.shutdown(socket.SHUT_WR); s.recv(1); s.close()
print('status', p.returncode); print('parent', os.getpid())
)",
                       {Port()});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(Field(r.out, "status"), "0");
    auto all = ctl.Messages();
    // The child registered the socket as its own and was asked about it.
    std::set<int32_t> childIds;
    for (const auto& s : Only(all, UM_SOCKET_OPENED))
        if (s.As<TSocketOpenedRecord>().ProcessId != std::stoi(Field(r.out, "parent")))
            childIds.insert(s.As<TSocketOpenedRecord>().SocketId);
    ASSERT_EQ(childIds.size(), 1u);
    int asked = 0;
    for (const auto& s : Only(all, UM_PERMISSION_QUERY))
        asked += childIds.count(s.As<TConnectionRecord>().SocketId) ? 1 : 0;
    EXPECT_EQ(asked, 1);
    uint64_t childBytes = 0;
    for (auto [id, n] : BytesById(all, DirUpload))
        if (childIds.count(id))
            childBytes += n;
    EXPECT_EQ(childBytes, 250000u);
    EXPECT_EQ(server.Uploaded(), 250000u);
    ExpectPaced(all, DirUpload);
}

// A full runtime folder (tmpfs in a private mount namespace, the controller's endpoint bound
// into it): block files cannot get space, and programs run unmanaged instead of dying.
TEST_F(HostSafetyTest, FullRuntimeFolderLeavesProgramsUnmanaged) {
    if (!IsRoot())
        GTEST_SKIP() << "needs root for a private mount namespace";
    FakeController ctl(runtime.Path());
    TempFolder full;
    std::string script =
        "set -e; mount -t tmpfs -o size=16k,mode=0700 tmpfs " + full.Path() + "; touch " +
        full.Path() + "/netcon; mount --bind " + runtime.Path() + "/netcon " + full.Path() +
        "/netcon; dd if=/dev/zero of=" + full.Path() +
        "/fill bs=4k count=100 2>/dev/null || true; export VAQUOR_RUNTIME_DIR=" + full.Path() +
        "; \"$@\"";
    auto py = PythonArgv("print('got', fetch(int(sys.argv[1]), 200000)[0])", {Port()});
    std::vector<std::string> argv{"unshare", "-m", "--propagation", "private",
                                  "sh",      "-c", script,          "sh"};
    argv.insert(argv.end(), py.begin(), py.end());
    auto r = RunProgram(argv, {});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(Field(r.out, "got"), "200000");
    auto curl = RunProgram({"unshare", "-m", "--propagation", "private", "sh", "-c", script, "sh",
                            BinDir() + "/vqrun", "curl", "-s", "http://127.0.0.1:1/"},
                           {});
    EXPECT_EQ(curl.status, 7) << "curl's own answer to a refused port, not a signal: " << curl.err;
}

// In a set-group-id program the environment belongs to the caller: the module ignores the
// runtime folder it names. The module comes from the system preload list, as after a
// machine-wide install (an overlay of /etc in a private mount namespace).
TEST_F(HostSafetyTest, SetGroupIdProgramIgnoresTheEnvironment) {
    if (!IsRoot())
        GTEST_SKIP() << "needs root for a private mount namespace and a set-group-id copy";
    FakeController ctl(runtime.Path());
    TempFolder work;
    std::string python = work.Path() + "/python3";
    ASSERT_EQ(RunProgram({"cp", "/usr/bin/python3", python}, {}).status, 0);
    ASSERT_EQ(RunProgram({"chgrp", "nogroup", python}, {}).status, 0);
    ASSERT_EQ(chmod(python.c_str(), 02755), 0);
    chmod(work.Path().c_str(), 0755);
    std::string module = BinDir() + "/libvqsp32.so";
    char real[4096];
    ASSERT_TRUE(realpath(module.c_str(), real));
    std::string script = "set -e; mkdir -p " + work.Path() + "/u " + work.Path() +
                         "/w; mount -t overlay overlay -o lowerdir=/etc,upperdir=" + work.Path() +
                         "/u,workdir=" + work.Path() + "/w /etc; echo " + real +
                         " > /etc/ld.so.preload; for p in /usr/bin/python3 " + python +
                         "; do $p -c \"import socket; s = socket.create_connection(('127.0.0.1', "
                         "$1)); print(s.fileno())\"; done";
    auto r =
        RunProgram({"unshare", "-m", "--propagation", "private", "sh", "-c", script, "sh", Port()},
                   {{"VAQUOR_RUNTIME_DIR", runtime.Path()}});
    ASSERT_EQ(r.status, 0) << r.err;
    std::set<std::string> exes;
    for (const auto& s : Only(ctl.Messages(), UM_SOCKET_OPENED))
        exes.insert(s.As<TSocketOpenedRecord>().ExePath);
    EXPECT_EQ(exes.count(python), 0u) << "the set-group-id copy followed the environment";
    char plain[4096];
    ASSERT_TRUE(realpath("/usr/bin/python3", plain));
    EXPECT_EQ(exes.count(plain), 1u) << "the ordinary program is managed";
}

// wget retries connections that fail with most errors; a refusal must end it at once.
TEST_F(HostSafetyTest, RefusedClientsStopAtOnce) {
    struct Case {
        const char* name;
        std::vector<std::string> argv;
    };
    std::string url = "http://127.0.0.1:" + Port() + "/";
    for (const Case& c : {Case{"wget", {"wget", "-q", "-t", "20", "-O", "/dev/null", url}},
                          Case{"curl", {"curl", "-s", "--retry", "20", "-o", "/dev/null", url}}}) {
        SCOPED_TRACE(c.name);
        TempFolder rt;
        FakeController ctl(rt.Path());
        ctl.verdict = [](const TConnectionRecord&) { return 1; };
        std::vector<std::string> argv{BinDir() + "/vqrun"};
        argv.insert(argv.end(), c.argv.begin(), c.argv.end());
        auto r = RunProgram(argv, {{"VAQUOR_RUNTIME_DIR", rt.Path()}}, 120);
        EXPECT_NE(r.status, 0);
        EXPECT_NE(r.status, -1) << "it ended by itself";
        EXPECT_EQ(Only(ctl.Messages(), UM_PERMISSION_QUERY).size(), 1u) << "asked once, no retries";
    }
}

} // namespace
} // namespace vq::test
