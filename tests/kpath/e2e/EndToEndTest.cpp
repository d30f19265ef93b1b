// The whole kernel path seeing, counting and permitting real programs (KpathFixture). What
// the controller files for each program is read back from its registry after it ends.

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "KpathFixture.h"

namespace vq::test {
namespace {

using namespace std::chrono_literals;

constexpr int kNobody = 65534;
constexpr size_t kFileSize = 2 * 1024 * 1024;

struct Client {
    const char* name;
    std::string executable; // the program the kernel runs
    std::vector<std::string> (*argv)(const std::string& exe, const std::string& url);
};

std::vector<Client> Clients() {
    std::vector<Client> clients = {
        {"curl", "/usr/bin/curl",
         [](const std::string& exe, const std::string& url) {
             return std::vector<std::string>{exe, "-sS", "--noproxy", "*", "-o", "/dev/null", url};
         }},
        {"python3", Real("/usr/bin/python3"),
         [](const std::string& exe, const std::string& url) {
             return std::vector<std::string>{
                 exe, "-c",
                 "import sys, urllib.request as u\n"
                 "print(len(u.build_opener(u.ProxyHandler({})).open(sys.argv[1]).read()))\n",
                 url};
         }},
        {"static busybox wget", Real("/bin/busybox"),
         [](const std::string& exe, const std::string& url) {
             return std::vector<std::string>{exe, "wget", "-q", "-O", "/dev/null", url};
         }},
    };
#ifdef VQ_GO_CLIENT
    clients.push_back(
        {"static Go client", VQ_GO_CLIENT, [](const std::string& exe, const std::string& url) {
             return std::vector<std::string>{exe, url};
         }});
#endif
    return clients;
}

class KernelPathEndToEnd : public KpathFixture {
protected:
    void SetUp() override {
        KpathFixture::SetUp();
        if (!HasFatalFailure() && !IsSkipped())
            MakeFile("file.bin", kFileSize);
    }
};

// Every program is seen and counted under its own executable, whatever it is built with:
// dynamically linked, an interpreter, static C and static Go, none of them with the module.
TEST_F(KernelPathEndToEnd, EveryProgramIsCountedUnderItsExecutable) {
    AllowUnknown();
    ASSERT_NO_FATAL_FAILURE(StartServed());
    for (const Client& c : Clients()) {
        SandboxRun r = sandbox.Run(c.argv(c.executable, Url("file.bin")), 60s);
        EXPECT_EQ(r.Status, 0) << c.name << ": " << r.Output;
    }
    std::this_thread::sleep_for(1s); // the last totals reach the controller
    StopController();
    for (const Client& c : Clients()) {
        // The file and the reply's header, in kB as the registry keeps them.
        long kb = DownloadedKb(c.executable);
        EXPECT_GE(kb, static_cast<long>(kFileSize / 1024)) << c.name;
        EXPECT_LE(kb, static_cast<long>(kFileSize / 1024) + 1) << c.name;
    }
}

// A program started with vqrun in the cgroup that the service manages: its module steps
// aside, and the kernel path alone counts it and holds its application's limit from the
// first packet: 2 MiB at 1 MB/s take more than a second and a half (and less than 3.5:
// nothing stalls), and are counted once.
TEST_F(KernelPathEndToEnd, AProgramUnderVqrunIsCountedAndLimitedOnce) {
    AllowUnknown();
    const std::string app = AppKey("/usr/bin/curl");
    Reg({"add", app, "perms", "--type", "binary", "--data", "070101"});
    Reg({"add", app, "LimDL", "--type", "text", "--data", "True"});
    Reg({"add", app, "DLLimit", "--type", "text", "--data", "1000000"});
    ASSERT_NO_FATAL_FAILURE(StartServed());
    SandboxRun r =
        sandbox.Run({"/usr/bin/env", "VAQUOR_RUNTIME_DIR=" + runtime, BinDir() + "/vqrun",
                     "/usr/bin/curl", "-sS", "--noproxy", "*", "-o", "/dev/null", Url("file.bin")},
                    60s);
    EXPECT_EQ(r.Status, 0) << r.Output;
    EXPECT_GT(r.Elapsed, 1500ms) << "nothing limits it";
    EXPECT_LT(r.Elapsed, 3500ms) << "the transfer stalled";
    std::this_thread::sleep_for(1s);
    StopController();
    EXPECT_GE(DownloadedKb("/usr/bin/curl"), static_cast<long>(kFileSize / 1024));
    EXPECT_LE(DownloadedKb("/usr/bin/curl"), static_cast<long>(kFileSize / 1024) + 1);
}

// The application's permissions hold in the kernel: a program refused this computer's zone
// fails at once, moves nothing, and an unknown program that nobody may allow (a headless
// controller without default permissions) is refused rather than held for the hold time.
TEST_F(KernelPathEndToEnd, PermissionsRefuseInTheKernel) {
    const std::string curl = "/usr/bin/curl";
    Reg({"add", AppKey(curl), "perms", "--type", "binary", "--data", "050101"});
    ASSERT_NO_FATAL_FAILURE(StartServed());
    const std::string bb = Real("/bin/busybox");
    struct Case {
        const char* what;
        std::vector<std::string> argv;
    } const cases[] = {
        {"curl, refused this computer",
         {curl, "-sS", "--noproxy", "*", "-o", "/dev/null", Url("file.bin")}},
        {"busybox, unknown", {bb, "wget", "-q", "-O", "/dev/null", Url("file.bin")}},
    };
    for (const Case& c : cases) {
        SandboxRun r = sandbox.Run(c.argv, 60s);
        EXPECT_NE(r.Status, 0) << c.what << ": " << r.Output;
        EXPECT_LT(r.Elapsed, 10s) << c.what << ": refused, not held";
    }
    StopController();
    EXPECT_LE(DownloadedKb(curl), 0);
    EXPECT_LE(DownloadedKb(bb), 0);
}

// A process of a user without a controller of its own (a system user, as apt's downloads
// run) belongs to root's controller.
TEST_F(KernelPathEndToEnd, AnotherUsersProcessIsRootsControllers) {
    AllowUnknown();
    ASSERT_NO_FATAL_FAILURE(StartServed());
    chmod(files.c_str(), 0755);
    chmod(root.Path().c_str(), 0755);
    SandboxRun r =
        sandbox.Run({"/usr/bin/curl", "-sS", "--noproxy", "*", "-o", "/dev/null", Url("file.bin")},
                    60s, kNobody);
    EXPECT_EQ(r.Status, 0) << r.Output;
    std::this_thread::sleep_for(1s);
    StopController();
    EXPECT_GE(DownloadedKb("/usr/bin/curl"), static_cast<long>(kFileSize / 1024));
}

} // namespace
} // namespace vq::test
