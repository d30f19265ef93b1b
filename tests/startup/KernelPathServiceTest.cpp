// `vaquor install` and `uninstall` as root start and stop the kernel path's service with
// systemctl, only where systemd runs. A systemctl of our own writes down what it was asked.

#include "startup/KernelPathService.h"

#include "TestEnv.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <sys/stat.h>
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

} // namespace
} // namespace vq
