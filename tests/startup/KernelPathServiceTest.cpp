// `vaquor install` and `uninstall` as root start and stop the kernel path's service with
// systemctl, only where systemd runs. A systemctl of our own writes down what it was asked.

#include "startup/KernelPathService.h"

#include "TestEnv.h"

#include <gtest/gtest.h>

#include <csignal>
#include <cstring>
#include <filesystem>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

namespace vq {
namespace {

class KernelPathService : public ::testing::Test {
protected:
    void SetUp() override {
        if (geteuid() != 0)
            GTEST_SKIP() << "only root starts the service";
        char pattern[] = "/tmp/vq-kpath-unit-XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        folder = pattern;
        unit.Systemctl = folder + "/systemctl";
        unit.SystemdRunning = folder + "/systemd";
        test::WriteFile(unit.Systemctl, "#!/bin/sh\necho \"$*\" >>\"" + folder +
                                            "/log\"\nexit $(cat \"" + folder + "/status\")\n");
        chmod(unit.Systemctl.c_str(), 0755);
        Status(0);
    }
    void TearDown() override {
        if (!folder.empty())
            std::filesystem::remove_all(folder);
    }
    void Status(int status) { test::WriteFile(folder + "/status", std::to_string(status)); }
    std::string Log() { return test::ReadFile(folder + "/log"); }

    std::string folder;
    KernelPathUnit unit;
};

TEST_F(KernelPathService, WithoutSystemdItSaysSoAndCallsNothing) {
    const KernelPathOutcome o = ControlKernelPath(true, unit);
    EXPECT_FALSE(o.Failed);
    EXPECT_EQ(o.Line, "No systemd is running: vaquor-kpathd.service was not started");
    EXPECT_EQ(Log(), "");
}

TEST_F(KernelPathService, StartsAndStopsItThroughSystemctl) {
    std::filesystem::create_directory(unit.SystemdRunning);
    KernelPathOutcome o = ControlKernelPath(true, unit);
    EXPECT_FALSE(o.Failed);
    EXPECT_EQ(o.Line, "Started vaquor-kpathd.service");
    o = ControlKernelPath(false, unit);
    EXPECT_EQ(o.Line, "Stopped vaquor-kpathd.service");
    EXPECT_EQ(Log(), "enable --now vaquor-kpathd.service\ndisable --now vaquor-kpathd.service\n");

    // A unit that is not installed, or a kernel that can not run it: said, not hidden.
    Status(5);
    o = ControlKernelPath(true, unit);
    EXPECT_TRUE(o.Failed);
    EXPECT_EQ(o.Line.rfind("Could not start vaquor-kpathd.service", 0), 0u) << o.Line;
    unit.Systemctl = folder + "/missing";
    EXPECT_TRUE(ControlKernelPath(false, unit).Failed);
}

// The service counts as running only where its endpoint takes a connection and the process
// behind it is root's: a socket that another user made at the endpoint's name does not.
TEST_F(KernelPathService, RunningMeansRootServesTheEndpoint) {
    const std::string endpoint = folder + "/kpath";
    EXPECT_FALSE(KernelPathServiceRunning(endpoint));                             // nothing there
    EXPECT_FALSE(KernelPathServiceRunning(folder + "/" + std::string(200, 'x'))); // too long
    for (const uid_t owner : {uid_t{0}, uid_t{65534}}) {
        SCOPED_TRACE(owner);
        int ready[2];
        ASSERT_EQ(pipe(ready), 0);
        chmod(folder.c_str(), 0777);
        const pid_t server = fork();
        if (server == 0) {
            if (owner != 0 && (setgid(owner) != 0 || setuid(owner) != 0))
                _exit(1);
            const int fd = socket(AF_UNIX, SOCK_SEQPACKET, 0);
            sockaddr_un address{};
            address.sun_family = AF_UNIX;
            std::strcpy(address.sun_path, endpoint.c_str());
            if (fd < 0 || bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
                listen(fd, 4) != 0)
                _exit(1);
            (void)!write(ready[1], "r", 1);
            pause();
            _exit(0);
        }
        close(ready[1]);
        char byte = 0;
        ASSERT_EQ(read(ready[0], &byte, 1), 1);
        close(ready[0]);
        EXPECT_EQ(KernelPathServiceRunning(endpoint), owner == 0);
        kill(server, SIGKILL);
        waitpid(server, nullptr, 0);
        unlink(endpoint.c_str());
    }
    chmod(folder.c_str(), 0700);
}

} // namespace
} // namespace vq
