// Which processes the kernel path manages, as the controller tells their modules: the
// service names its cgroup after the welcome, and the answer to a version 4 module's hello
// carries the flag for a process of this user in or below it, and only while the link holds.

#include "provider/KernelCgroup.h"

#include "ControllerThread.h"
#include "FakeKpathService.h"
#include "NetConClient.h"
#include "TestEnv.h"
#include "model/Application.h"
#include "model/Instance.h"
#include "model/System.h"
#include "provider/KernelLink.h"
#include "provider/NetCon.h"

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <cstring>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

namespace vq {
namespace {

using test::FakeKpathService;

constexpr int32_t kManaged = proto::kGrantVersion | proto::kHelloKernelManaged;

class KernelCgroupTest : public ::testing::Test {
protected:
    void SetUp() override {
        service = std::make_unique<FakeKpathService>(env.Root() + "/kpath");
        controller = std::make_unique<test::ControllerThread>();
        // Wired as the program wires it.
        Invoke([this](TxoNetCon& link) {
            kernel = std::make_unique<TxoKernelLink>(link, service->Path());
            link.KernelManages = [k = kernel.get()](int32_t pid) {
                return KernelPathManages(*k, pid);
            };
        });
        ASSERT_TRUE(service->Accept());
        ASSERT_TRUE(service->Welcome(getuid()));
        ASSERT_TRUE(WaitFor([&] { return kernel->Connected(); }));
        ASSERT_TRUE(client.Connect());
    }
    void TearDown() override {
        Invoke([this](TxoNetCon& link) {
            link.KernelManages = nullptr;
            kernel.reset();
        });
        controller.reset();
    }
    void Invoke(const std::function<void(TxoNetCon&)>& fn) { controller->Invoke(fn); }
    bool WaitFor(const std::function<bool()>& condition, int timeoutMs = 5000) {
        for (int waited = 0; waited <= timeoutMs; waited += 10) {
            bool met = false;
            Invoke([&](TxoNetCon&) { met = condition(); });
            if (met)
                return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return false;
    }
    std::string Cgroup() {
        std::string c;
        Invoke([&](TxoNetCon&) { c = kernel->ManagedCgroup(); });
        return c;
    }
    // The service names its cgroup; true once the link has taken it.
    bool Name(const std::string& path) {
        return service->Send(kp::KP_CGROUP, test::CgroupRecord(path)) && WaitFor([&] {
                   return kernel->ManagedCgroup() == CgroupRoot(path.c_str(), path.size() + 1);
               });
    }
    int32_t Hello(int32_t version) {
        return client.Send(proto::UM_HELLO, version, 0).value_or(-99);
    }
    bool Manages(int32_t pid) {
        bool m = false;
        Invoke([&](TxoNetCon&) { m = KernelPathManages(*kernel, pid); });
        return m;
    }

    test::TempEnv env;
    std::unique_ptr<FakeKpathService> service;
    std::unique_ptr<test::ControllerThread> controller;
    std::unique_ptr<TxoKernelLink> kernel; // lives on the controller's thread
    test::NetConClient client{env.Runtime()};
};

TEST_F(KernelCgroupTest, TheFlagFollowsTheCgroupTheUserAndTheLink) {
    const std::string own = CgroupOf(getpid());
    ASSERT_FALSE(own.empty()) << "no cgroup v2 line in /proc/self/cgroup";

    EXPECT_EQ(Hello(proto::kGrantVersion), proto::kGrantVersion); // no cgroup named yet
    ASSERT_TRUE(Name(own));
    EXPECT_EQ(Hello(proto::kGrantVersion), kManaged);
    // An older module is never told: it reads only its version in the answer.
    EXPECT_EQ(Hello(proto::kGrantVersionCookie), proto::kGrantVersion);
    ASSERT_TRUE(Name("/"));
    EXPECT_EQ(Hello(proto::kGrantVersion), kManaged);
    // A cgroup beside ours, one whose name only begins like ours, and one below ours.
    for (const std::string& elsewhere :
         {std::string("/vq-elsewhere-cgroup"), (own == "/" ? std::string("/x") : own) + "x",
          (own == "/" ? std::string() : own) + "/below"}) {
        SCOPED_TRACE(elsewhere);
        ASSERT_TRUE(Name(elsewhere));
        EXPECT_EQ(Hello(proto::kGrantVersion), proto::kGrantVersion);
    }

    // Another user's process is not this controller's to hand over, inside "/" too.
    ASSERT_TRUE(Name("/"));
    EXPECT_TRUE(Manages(getpid()));
    if (geteuid() == 0) {
        const pid_t other = fork();
        if (other == 0) {
            if (setgid(65534) != 0 || setuid(65534) != 0)
                _exit(1);
            pause();
            _exit(0);
        }
        bool seen = false; // once the child is the other user's
        for (int i = 0; i < 500 && !seen; ++i) {
            uint32_t uid = 0;
            seen = ProcessUid(other, uid) && uid == 65534;
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        EXPECT_TRUE(seen);
        EXPECT_FALSE(Manages(other));
        kill(other, SIGKILL);
        waitpid(other, nullptr, 0);
        EXPECT_FALSE(Manages(other)); // ended: nothing to read
    }

    // The link down: every module keeps to its own path; a new connection that names no
    // cgroup does not inherit the last one's.
    service->Hangup();
    ASSERT_TRUE(WaitFor([&] { return !kernel->Connected(); }));
    EXPECT_EQ(Hello(proto::kGrantVersion), proto::kGrantVersion);
    ASSERT_TRUE(service->Accept(10000));
    ASSERT_TRUE(service->Welcome(getuid()));
    ASSERT_TRUE(WaitFor([&] { return kernel->Connected(); }));
    EXPECT_EQ(Cgroup(), "");
    EXPECT_EQ(Hello(proto::kGrantVersion), proto::kGrantVersion);
}

// A service that names its cgroup with a path that a prefix comparison could be fooled by
// is not believed: the packet counts as bad and no module steps aside.
TEST_F(KernelCgroupTest, ALyingCgroupIsRefused) {
    ASSERT_TRUE(Name("/"));
    const std::string lies[] = {"relative/path",
                                "",
                                "/a/../..",
                                "/..",
                                "/a/./b",
                                "/a//b",
                                "/a\nb",
                                std::string(kp::kPathSize, 'a'),
                                "/" + std::string(kp::kPathSize - 1, 'a')};
    for (const std::string& lie : lies) {
        SCOPED_TRACE(lie.substr(0, 40));
        uint64_t bad = 0;
        Invoke([&](TxoNetCon&) { bad = kernel->BadPackets(); });
        ASSERT_TRUE(service->Send(kp::KP_CGROUP, test::CgroupRecord(lie)));
        ASSERT_TRUE(WaitFor([&] { return kernel->BadPackets() == bad + 1; }));
        EXPECT_EQ(Cgroup(), "");
        EXPECT_EQ(Hello(proto::kGrantVersion), proto::kGrantVersion);
        ASSERT_TRUE(Name("/"));
    }
}

// vqrun's limits of a managed process, which registers nothing, make its instance (under the
// program the kernel names) and hold there; the kernel path's report of the process then
// files its sockets in that same instance.
TEST_F(KernelCgroupTest, RunLimitsOfAManagedProcessMakeItsInstance) {
    ASSERT_TRUE(Name("/"));
    ASSERT_EQ(Hello(proto::kGrantVersion), kManaged);
    const proto::TRunLimits limits{getpid(), 50000, 0, 2};
    ASSERT_TRUE(client.WriteBlock(1, &limits, sizeof limits));
    ASSERT_EQ(client.Send(proto::UM_RUN_LIMITS, 1, 0), 0);
    char buf[4096];
    const ssize_t n = readlink("/proc/self/exe", buf, sizeof buf);
    ASSERT_GT(n, 0);
    const std::string self(buf, static_cast<size_t>(n));
    TxoCInstance* made = nullptr;
    Invoke([&](TxoNetCon& link) {
        TxoCApplication* app = link.System->FindApplication(self, false);
        ASSERT_NE(app, nullptr);
        made = app->FindInstance(getpid());
        ASSERT_NE(made, nullptr);
        EXPECT_EQ(made->RunPriority, 2);
        EXPECT_TRUE(made->LimDL);
        EXPECT_EQ(made->Limit(DirDownload), 50000);
    });
    ASSERT_TRUE(service->Send(kp::KP_PROCESS, test::ProcessRecord(getpid(), self)));
    ASSERT_TRUE(WaitFor([&] { return made->KernelHeld; }));
}

TEST(KernelCgroup, PathsAndTheirPlaces) {
    struct Root {
        const char* given;
        const char* taken;
    };
    for (const Root& r : {Root{"/", "/"}, Root{"/a/b/", "/a/b"}, Root{"/a.b/c..d", "/a.b/c..d"},
                          Root{"a", ""}, Root{"/a/", "/a"}, Root{"//", ""}, Root{"/a/..", ""}}) {
        SCOPED_TRACE(r.given);
        EXPECT_EQ(CgroupRoot(r.given, std::strlen(r.given) + 1), r.taken);
    }
    struct Place {
        const char* cgroup;
        const char* root;
        bool within;
    };
    for (const Place& p :
         {Place{"/a/b", "/a/b", true}, Place{"/a/b/c", "/a/b", true}, Place{"/a/bc", "/a/b", false},
          Place{"/a", "/a/b", false}, Place{"/x", "/", true},
          Place{"/a/b (deleted)", "/a/b", false}, Place{"", "/", false}, Place{"/a", "", false}}) {
        SCOPED_TRACE(std::string(p.cgroup) + " in " + p.root);
        EXPECT_EQ(CgroupWithin(p.cgroup, p.root), p.within);
    }
    uint32_t uid = 1;
    EXPECT_TRUE(ProcessUid(getpid(), uid));
    EXPECT_EQ(uid, getuid());
    EXPECT_FALSE(ProcessUid(-1, uid));
    EXPECT_EQ(CgroupOf(0), "");
}

} // namespace
} // namespace vq
