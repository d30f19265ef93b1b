// Where the kernel path manages a whole process, the controller says so in its answer to the
// hello and the module steps aside: python3 under vqrun against a fake controller that
// answers "managed", counting every message it gets.

#include <gtest/gtest.h>

#include <map>
#include <set>

#include "FakeController.h"
#include "Harness.h"
#include "wire/ProviderProtocol.h"

namespace vq::test {
namespace {

using namespace vq::proto;

constexpr int32_t kManaged = kGrantVersion | kHelloKernelManaged;

// A download in the process itself, then in a forked child (which inherits the step aside and
// talks no more), which then execs python3 again (a new image that asks once more), and one
// through subprocess (vfork and exec where python does it so). Every socket is also dup'ed,
// and its copy closed, and a listener accepts one connection.
constexpr const char* kFamily = R"(
import subprocess
port = int(sys.argv[1])
def listen_once():
    l = socket.socket(); l.bind(('127.0.0.1', 0)); l.listen(1)
    c = socket.create_connection(l.getsockname()); a, _ = l.accept()
    c.sendall(b'x'); assert a.recv(1) == b'x'
    os.close(os.dup(c.fileno())); c.close(); a.close(); l.close()
got, _ = fetch(port, 2000000)
listen_once()
print('parent', os.getpid(), got, flush=True)
child = os.fork()
if child == 0:
    got, _ = fetch(port, 300000)
    print('forked', os.getpid(), got, flush=True)
    os.execv(EXE, [EXE, '-c', sys.argv[2] + '\nprint("execd", os.getpid(), fetch(%d, 300000)[0], flush=True)' % port])
_, status = os.waitpid(child, 0)
assert status == 0, status
out = subprocess.run([EXE, '-c', sys.argv[2] + '\nprint("spawned", os.getpid(), fetch(%d, 300000)[0])' % port], capture_output=True, text=True)
print(out.stdout, end='', flush=True)
)";

// The lines "name pid bytes" that kFamily printed, by name.
std::map<std::string, std::pair<int32_t, std::string>> Printed(const std::string& out) {
    std::map<std::string, std::pair<int32_t, std::string>> lines;
    for (const char* name : {"parent", "forked", "execd", "spawned"}) {
        const std::string field = Field(out, name);
        const size_t space = field.find(' ');
        if (space != std::string::npos)
            lines[name] = {std::stoi(field.substr(0, space)), field.substr(space + 1)};
    }
    return lines;
}

// With and without run limits: nothing but the hello (one per image) and the run's limits
// (one per process) reaches the controller, the bytes arrive in full, and the limits vqrun
// gave are not paced by the module too (at 20 kB/s the parent's 2 MB alone would take 100 s).
TEST(Aside, AManagedProcessPassesEveryCallThroughAndOnlyItsImagesSayHello) {
    struct Case {
        const char* what;
        std::vector<std::string> vqrunOptions;
        bool limits;
    };
    const Case cases[] = {{"no run limits", {}, false},
                          {"vqrun -d 20 -p low", {"-d", "20", "-p", "low"}, true}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        TempFolder runtime;
        TestServer server;
        FakeController ctl(runtime.Path());
        ctl.grant = [](TGrantRecord& g) { g = {1000, 1000, kAllowanceNoLimit, 1000}; };
        ctl.helloVersion = kManaged;
        std::vector<std::string> argv =
            PythonArgv(kFamily, {std::to_string(server.Port()), kPythonClient});
        argv.insert(argv.begin() + 1, c.vqrunOptions.begin(), c.vqrunOptions.end());
        const RunResult r = RunProgram(argv, {{"VAQUOR_RUNTIME_DIR", runtime.Path()}}, 60);
        ASSERT_EQ(r.status, 0) << r.err;
        auto lines = Printed(r.out);
        ASSERT_EQ(lines.size(), 4u) << r.out;
        EXPECT_EQ(lines["parent"].second, "2000000");
        for (const char* name : {"forked", "execd", "spawned"})
            EXPECT_EQ(lines[name].second, "300000") << name;
        EXPECT_EQ(lines["forked"].first, lines["execd"].first); // the exec kept the pid

        const std::vector<Seen> all = ctl.Messages();
        std::multiset<int32_t> hellos, limits;
        for (const Seen& s : all) {
            if (s.message == UM_HELLO) {
                EXPECT_EQ(s.wParam, kGrantVersion);
                hellos.insert(s.peerPid);
            } else if (s.message == UM_RUN_LIMITS) {
                const TRunLimits l = s.As<TRunLimits>();
                EXPECT_EQ(l.ProcessId, s.peerPid);
                EXPECT_EQ(l.Download, 20 * 1024);
                EXPECT_EQ(l.Priority, 2);
                limits.insert(s.peerPid);
            } else {
                ADD_FAILURE() << "message " << s.message << " from " << s.peerPid;
            }
        }
        // The parent, the exec'd image and the spawned program ask; the forked child does not.
        const std::multiset<int32_t> images{lines["parent"].first, lines["execd"].first,
                                            lines["spawned"].first};
        EXPECT_EQ(hellos, images);
        if (c.limits) {
            // Every process tells its own limits once: the forked child before its exec too.
            std::multiset<int32_t> processes = images;
            processes.insert(lines["forked"].first);
            EXPECT_EQ(limits, processes);
        } else {
            EXPECT_TRUE(limits.empty());
        }
        EXPECT_TRUE(runtime.Blocks().empty()) << "blocks left behind";
    }
}

// A controller that does not say "managed" in a way a version 4 module takes keeps today's
// module path: the sockets are registered as before.
TEST(Aside, AnyOtherAnswerKeepsTheModulePath) {
    struct Case {
        const char* what;
        bool grants;
        int32_t hello;
    };
    const Case cases[] = {
        {"a version 4 controller without the flag", true, kGrantVersion},
        {"the flag beside an older version", true, kGrantVersionCookie | kHelloKernelManaged},
        {"a negative answer", true, -1},
        {"a controller without grants", false, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        TempFolder runtime;
        TestServer server;
        FakeController ctl(runtime.Path());
        if (c.grants)
            ctl.grant = [](TGrantRecord& g) {
                g = {kAllowanceNoLimit, kAllowanceNoLimit, kAllowanceNoLimit, 1000};
            };
        ctl.helloVersion = c.hello;
        const RunResult r =
            RunPython(runtime.Path(), "print('got', fetch(int(sys.argv[1]), 300000)[0])",
                      {std::to_string(server.Port())});
        ASSERT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(Field(r.out, "got"), "300000");
        const std::vector<Seen> all = ctl.Messages();
        EXPECT_EQ(Only(all, UM_SOCKET_OPENED).size(), 1u);
        EXPECT_EQ(Counted(all, DirDownload), 300000u);
    }
}

// The hard ways in: a first socket made by a raw system call (seen first at connect), a dup
// of it, and a vfork child that makes a socket while its parent, a forked child, still owes
// its run limits. Only hellos and run limits come, each process's limits once, none from the
// vfork child; the bytes all arrive.
TEST(Aside, RawSyscallsDupAndVforkStayAside) {
    TempFolder runtime;
    TestServer server;
    FakeController ctl(runtime.Path());
    ctl.grant = [](TGrantRecord& g) { g = {1000, 1000, kAllowanceNoLimit, 1000}; };
    ctl.helloVersion = kManaged;
    const RunResult r = RunProgram(
        {BinDir() + "/vqrun", "-d", "20", VQ_ASIDE_PROBE, std::to_string(server.Port()), "1000000"},
        {{"VAQUOR_RUNTIME_DIR", runtime.Path()}}, 60);
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(Field(r.out, "got"), "1000000");
    const int32_t parent = std::stoi(Field(r.out, "parent"));
    const int32_t forked = std::stoi(Field(r.out, "forked"));
    std::multiset<int32_t> hellos, limits;
    for (const Seen& s : ctl.Messages()) {
        if (s.message == UM_HELLO)
            hellos.insert(s.peerPid);
        else if (s.message == UM_RUN_LIMITS && s.As<TRunLimits>().ProcessId == s.peerPid)
            limits.insert(s.peerPid);
        else
            ADD_FAILURE() << "message " << s.message << " from " << s.peerPid;
    }
    EXPECT_EQ(hellos, std::multiset<int32_t>{parent});
    EXPECT_EQ(limits, (std::multiset<int32_t>{parent, forked}));
}

} // namespace
} // namespace vq::test
