// The whole kernel path: the root service attached to a private cgroup, root's headless
// controller served by it, and real programs in the cgroup (none of them under the module)
// against a server in a private network namespace. What the controller files for each
// program is read back from its registry after it ends.

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <climits>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "ControllerFixture.h"
#include "KpathSandbox.h"

namespace vq::test {
namespace {

using namespace std::chrono_literals;

constexpr int kNobody = 65534;
constexpr size_t kFileSize = 2 * 1024 * 1024;

std::string Real(const std::string& path) {
    char real[PATH_MAX];
    return realpath(path.c_str(), real) ? real : path;
}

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

class KernelPathEndToEnd : public ControllerFixture {
protected:
    void SetUp() override {
        if (std::string why = KpathUnavailable(); !why.empty())
            VQ_KPATH_SKIP(why);
        std::string error;
        // The sandbox first: the fixture's server then listens in its network namespace.
        ASSERT_TRUE(sandbox.Create(error)) << error;
        ControllerFixture::SetUp();
        if (HasFatalFailure())
            return;
        MakeFile("file.bin", kFileSize);
        endpoint = root.Path() + "/kpath";
        env["VAQUOR_KPATH_ENDPOINT"] = endpoint;
        Reg({"add", "\\SOFTWARE\\Vaquor\\network", "loopback_exclude", "--type", "text", "--data",
             "False"});
        service = std::make_unique<Program>(std::vector<std::string>{BinDir() + "/vaquor-kpathd",
                                                                     "--cgroup", sandbox.Cgroup(),
                                                                     "--endpoint", endpoint},
                                            std::map<std::string, std::string>{});
        for (int i = 0; i < 1000 && !Exists(endpoint); ++i)
            usleep(10000);
        ASSERT_TRUE(Exists(endpoint)) << "the service did not start";
    }

    void TearDown() override {
        ControllerFixture::TearDown();
        if (service) {
            kill(service->Pid(), SIGTERM);
            service->Wait(30);
        }
    }

    // Starts root's controller and waits until the service has welcomed it.
    void StartServed() {
        StartController({"--headless"});
        for (int i = 0; i < 3000 && controller->Err().find("kernel path on") == std::string::npos;
             ++i)
            usleep(10000);
        ASSERT_NE(controller->Err().find("kernel path on"), std::string::npos)
            << "the service did not welcome the controller: " << controller->Err();
    }

    void AllowUnknown() {
        Reg({"add", "\\SOFTWARE\\Vaquor\\Security", "Defact", "--type", "text", "--data", "1"});
        Reg({"add", "\\SOFTWARE\\Vaquor\\Security", "DefPerms", "--type", "binary", "--data",
             "070101"});
    }

    // The kB the controller filed as downloaded by the application (-1: none).
    long DownloadedKb(const std::string& exe) {
        std::string v = Query(AppKey(exe), "tDL");
        return v.empty() ? -1 : std::atol(v.c_str());
    }

    KpathSandbox sandbox;
    std::string endpoint;
    std::unique_ptr<Program> service;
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

// A program started under the module in the kernel path's cgroup is counted once and
// limited once: its module steps aside and the kernel path holds its application's limit
// from the first packet (2 MiB at 1 MB/s take more than a second and a half).
TEST_F(KernelPathEndToEnd, ModulesSocketsAreCountedOnceAndLimitedByIt) {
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
