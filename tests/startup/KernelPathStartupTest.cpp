// The headless controller as a process with the kernel path: it finds the service at the
// endpoint it is given, files what the service reports and answers its questions; without
// a service it runs as before and says once why the kernel path is off.

#include "CatalogEnv.h"
#include "ControllerProcess.h"
#include "FakeKpathService.h"
#include "model/Application.h"
#include "platform/Registry.h"
#include "provider/LSPInstall.h"

#include <gtest/gtest.h>

#include <csignal>
#include <cstdlib>
#include <cstring>
#include <sys/stat.h>
#include <unistd.h>

namespace vq {
namespace {

using test::Child;
using test::ReadFile;
using test::Ready;

class KernelPathStartup : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_FALSE(test::BinDir().empty()) << "VAQUOR_BIN_DIR is not set";
        log_ = env_.Root() + "/output.log";
        endpoint_ = env_.Root() + "/kpath";
        vars_.Set(kp::kEndpointVariable, endpoint_);
    }
    std::string Output() const { return ReadFile(log_); }
    static int Stop(Child& child) {
        kill(child.Pid(), SIGTERM);
        return child.Wait();
    }

    test::CatalogEnv env_;
    test::ScopedEnv vars_;
    std::string log_;
    std::string endpoint_;
};

TEST_F(KernelPathStartup, ControllerConnectsFilesReportsAndAnswersHeadless) {
    test::FakeKpathService service(endpoint_);
    Child run({"--headless"}, log_);
    ASSERT_TRUE(service.Accept(test::kLongMs)) << Output();
    EXPECT_EQ(service.PeerPid(), run.Pid());
    ASSERT_TRUE(service.Welcome(getuid())) << Output();
    ASSERT_TRUE(service.Expect(kp::KP_NETWORKS, 10000)) << Output();

    ASSERT_TRUE(service.Send(kp::KP_PROCESS, test::ProcessRecord(getpid(), "/usr/bin/kprobe")));
    // Headless, with no default permissions configured: refused, and nothing stored.
    kp::Ask ask{};
    ask.AskId = 3;
    ask.ProcessId = getpid();
    ask.Zone = kp::ZoneInternet;
    ask.Remote = test::Ipv4Endpoint("192.0.2.1", 443);
    std::strcpy(ask.Path, "/usr/bin/kprobe");
    ASSERT_TRUE(service.Send(kp::KP_ASK, ask));
    const auto verdict = service.Expect(kp::KP_VERDICT, 10000);
    ASSERT_TRUE(verdict) << Output();
    EXPECT_EQ(verdict->Record<kp::Verdict>(0).AskId, 3u);
    EXPECT_EQ(verdict->Record<kp::Verdict>(0).Allow, 0);
    ASSERT_EQ(Stop(run), 0) << Output();

    // The application the service reported was filed like any other.
    Registry registry;
    EXPECT_TRUE(registry.OpenKey(std::string(kApplicationsKey) + "\\/usr/bin/kprobe", false));
}

// With default permissions configured, every question of the run gets the same answer: the
// first one is answered, and the service is then told the program's permissions, so that
// its later connections are decided in the kernel instead of each being held to ask.
TEST_F(KernelPathStartup, DefaultPermissionsAreHandedToTheServiceAfterTheFirstAsk) {
    {
        Registry registry;
        ASSERT_TRUE(registry.OpenKey("\\SOFTWARE\\Vaquor\\Security", true));
        registry.WriteString("Defact", "1");
        const uint8_t perms[3] = {5, 1, 0}; // local network and Internet, no incoming
        registry.WriteBinary("DefPerms", perms, sizeof perms);
    }
    test::FakeKpathService service(endpoint_);
    Child run({"--headless"}, log_);
    ASSERT_TRUE(service.Accept(test::kLongMs)) << Output();
    ASSERT_TRUE(service.Welcome(getuid())) << Output();
    ASSERT_TRUE(service.Send(kp::KP_PROCESS, test::ProcessRecord(getpid(), "/usr/bin/kprobe")));
    kp::Ask ask{};
    ask.AskId = 4;
    ask.ProcessId = getpid();
    ask.Zone = kp::ZoneInternet;
    ask.Remote = test::Ipv4Endpoint("192.0.2.1", 443);
    std::strcpy(ask.Path, "/usr/bin/kprobe");
    ASSERT_TRUE(service.Send(kp::KP_ASK, ask));
    const auto verdict = service.Expect(kp::KP_VERDICT, 10000);
    ASSERT_TRUE(verdict) << Output();
    EXPECT_EQ(verdict->Record<kp::Verdict>(0).Allow, 1);
    bool told = false;
    for (int i = 0; i < 5 && !told; ++i) {
        const auto policy = service.Expect(kp::KP_POLICY, 5000);
        ASSERT_TRUE(policy) << "the program's permissions were never handed over: " << Output();
        for (uint32_t k = 0; k < policy->Count; ++k) {
            const auto p = policy->Record<kp::Policy>(k);
            if (std::string(p.Path) != "/usr/bin/kprobe")
                continue;
            told = true;
            EXPECT_EQ(p.Decided, 1);
            EXPECT_EQ(p.Allowed, 1);
            EXPECT_EQ(p.Zones, 5);
            EXPECT_EQ(p.Incoming, 0);
        }
    }
    EXPECT_TRUE(told);
    ASSERT_EQ(Stop(run), 0) << Output();
}

TEST_F(KernelPathStartup, WithoutTheServiceTheRunIsAsBeforeAndSaysWhyOnce) {
    Child run({"--headless"}, log_);
    ASSERT_TRUE(Ready(env_, run)) << Output();
    std::this_thread::sleep_for(std::chrono::milliseconds(3500)); // one retry
    ASSERT_EQ(Stop(run), 0) << Output();
    const std::string output = Output();
    const std::string said = "vaquor: kernel path off: no service at " + endpoint_;
    EXPECT_NE(output.find(said), std::string::npos) << output;
    EXPECT_EQ(output.find(said), output.rfind(said)) << output;
    // No fault: the error log holds nothing of it.
    EXPECT_EQ(ReadFile(env_.Home() + "vqlg.dat").find("kernel path"), std::string::npos);
}

// As root, `vaquor install` leaves the module out of the preload list where the kernel path's
// service runs, and takes out the line an earlier install put there; without the service it
// preloads the module as before; a first start does not put it back; an uninstall still
// takes out whatever is there.
TEST_F(KernelPathStartup, RootInstallWithTheServiceLeavesThePreloadListAlone) {
    if (geteuid() != 0)
        GTEST_SKIP() << "the rule is root's: a user's install always preloads the module";
    const std::string module = test::BinDir() + "/libvqsp32.so";
    const std::string list = env_.Where.PreloadList;

    ASSERT_EQ(Child({"install"}, log_).Wait(), 0) << Output();
    ASSERT_EQ(ReadFile(list), module + "\n") << "no service: the module path as before";

    {
        test::FakeKpathService service(endpoint_);
        unlink(log_.c_str());
        ASSERT_EQ(Child({"install"}, log_).Wait(), 0) << Output();
        EXPECT_EQ(ReadFile(list), "");
        EXPECT_FALSE(IsProviderInstalled());
        EXPECT_NE(Output().find("Removed " + module + " from " + list), std::string::npos)
            << Output();
        EXPECT_NE(Output().find("not preloaded"), std::string::npos) << Output();
        EXPECT_TRUE(test::FileExists(env_.Config() + "/autostart/vaquor.desktop"));

        // Another product's lines stay byte for byte, and nothing of ours is added.
        const std::string others = "/usr/lib/libother.so\n/opt/x/liby.so";
        test::WriteFile(list, others);
        ASSERT_EQ(Child({"install"}, log_).Wait(), 0) << Output();
        EXPECT_EQ(ReadFile(list), others);

        // A first start of the controller registers nothing either.
        test::WriteFile(list, "");
        Child run({"--headless"}, log_);
        // The installs and the start looked whether the service runs: those connections
        // come first, closed without a word.
        bool welcomed = false;
        for (int i = 0; i < 8 && !welcomed; ++i)
            welcomed = service.Accept(test::kLongMs) && service.Welcome(getuid());
        ASSERT_TRUE(welcomed) << Output();
        ASSERT_TRUE(service.Expect(kp::KP_NETWORKS, 10000)) << Output();
        ASSERT_EQ(Stop(run), 0) << Output();
        EXPECT_EQ(ReadFile(list), "");

        // An uninstall takes out a line of ours that something else put back.
        test::WriteFile(list, module + "\n");
        unlink(log_.c_str());
        ASSERT_EQ(Child({"uninstall"}, log_).Wait(), 0) << Output();
        EXPECT_EQ(ReadFile(list), "");
    }

    // The service gone again: the module path is back.
    ASSERT_EQ(Child({"install"}, log_).Wait(), 0) << Output();
    EXPECT_EQ(ReadFile(list), module + "\n");
    EXPECT_TRUE(IsProviderInstalled());
}

// The controller as it is wired: a module under vqrun registers its socket (and the service
// is told to skip it) until the service names a cgroup the process lives in; from then on a
// new process's module steps aside and the service hears of no socket of it.
TEST_F(KernelPathStartup, ModulesStepAsideOnceTheServiceNamesTheirCgroup) {
    test::FakeKpathService service(endpoint_);
    Child run({"--headless"}, log_);
    ASSERT_TRUE(service.Accept(test::kLongMs)) << Output();
    ASSERT_TRUE(service.Welcome(getuid())) << Output();
    ASSERT_TRUE(service.Expect(kp::KP_NETWORKS, 10000)) << Output();
    const std::string program = "VAQUOR_RUNTIME_DIR='" + env_.Runtime() + "' '" + test::BinDir() +
                                "/vqrun' python3 -c 'import socket; socket.socket().close()'";
    ASSERT_EQ(std::system(program.c_str()), 0);
    EXPECT_TRUE(service.Expect(kp::KP_SKIP, 10000)) << "the module path, cookie and all";

    ASSERT_TRUE(service.Send(kp::KP_CGROUP, test::CgroupRecord("/")));
    // A program that asked before the controller read the cgroup keeps the module path.
    bool aside = false;
    for (int i = 0; i < 10 && !aside; ++i) {
        ASSERT_EQ(std::system(program.c_str()), 0);
        aside = service.Quiet(kp::KP_SKIP, 1000);
    }
    EXPECT_TRUE(aside) << "stepped aside: no socket named";
    ASSERT_EQ(std::system(program.c_str()), 0);
    EXPECT_TRUE(service.Quiet(kp::KP_SKIP, 1000)) << "and so does every process after it";
    ASSERT_EQ(Stop(run), 0) << Output();
}

} // namespace
} // namespace vq
