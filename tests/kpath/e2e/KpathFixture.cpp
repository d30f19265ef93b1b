#include "KpathFixture.h"

#include <signal.h>
#include <unistd.h>

#include <climits>
#include <cstdlib>
#include <map>
#include <vector>

namespace vq::test {

std::string Real(const std::string& path) {
    char real[PATH_MAX];
    return realpath(path.c_str(), real) ? real : path;
}

void KpathFixture::SetUp() {
    if (std::string why = KpathUnavailable(); !why.empty())
        VQ_KPATH_SKIP(why);
    std::string error;
    ASSERT_TRUE(sandbox.Create(error)) << error;
    ControllerFixture::SetUp();
    if (HasFatalFailure())
        return;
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

void KpathFixture::TearDown() {
    ControllerFixture::TearDown();
    if (service) {
        kill(service->Pid(), SIGTERM);
        service->Wait(30);
    }
}

void KpathFixture::StartServed() {
    StartController({"--headless"});
    for (int i = 0; i < 3000 && controller->Err().find("kernel path on") == std::string::npos; ++i)
        usleep(10000);
    ASSERT_NE(controller->Err().find("kernel path on"), std::string::npos)
        << "the service did not welcome the controller: " << controller->Err();
}

void KpathFixture::AllowUnknown() {
    Reg({"add", "\\SOFTWARE\\Vaquor\\Security", "Defact", "--type", "text", "--data", "1"});
    Reg({"add", "\\SOFTWARE\\Vaquor\\Security", "DefPerms", "--type", "binary", "--data",
         "070101"});
}

void KpathFixture::LimitDownload(const std::string& exe, long bytesPerSecond) {
    const std::string app = AppKey(exe);
    Reg({"add", app, "perms", "--type", "binary", "--data", "070101"});
    Reg({"add", app, "LimDL", "--type", "text", "--data", "True"});
    Reg({"add", app, "DLLimit", "--type", "text", "--data", std::to_string(bytesPerSecond)});
}

long KpathFixture::DownloadedKb(const std::string& exe) {
    std::string v = Query(AppKey(exe), "tDL");
    return v.empty() ? -1 : std::atol(v.c_str());
}

} // namespace vq::test
