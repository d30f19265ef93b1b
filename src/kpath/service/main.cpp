// vaquor-kpathd: the kernel path's root service. Attaches the BPF programs to one cgroup of
// the cgroup v2 hierarchy (its root unless --cgroup names a folder inside it) and serves
// the controllers at its endpoint until SIGTERM, SIGINT or SIGHUP. Nothing is pinned: when
// it ends or dies, the kernel drops the programs' links and every program runs unmanaged.

#include "kpath/programs/Programs.h"
#include "kpath/service/Cgroup.h"
#include "kpath/service/Host.h"
#include "kpath/service/Server.h"

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <sys/signalfd.h>
#include <unistd.h>

namespace {

constexpr const char* kUsage =
    "Usage: vaquor-kpathd [--cgroup PATH] [--endpoint PATH] [--hold SECONDS]\n"
    "  --cgroup PATH    attach to this folder of the cgroup v2 hierarchy (default: its root)\n"
    "  --endpoint PATH  serve controllers here (default: /run/vaquor/kpath)\n"
    "  --hold SECONDS   how long an unknown program's connection waits for an answer (30)\n";

int Refuse(const std::string& why) {
    std::fprintf(stderr, "vaquor-kpathd: %s\n", why.c_str());
    return 1;
}

} // namespace

int main(int argc, char** argv) {
    std::string cgroup;
    vq::kpath::ServerOptions options;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if ((arg == "--cgroup" || arg == "--endpoint" || arg == "--hold") && i + 1 < argc) {
            const std::string value = argv[++i];
            if (arg == "--cgroup") {
                cgroup = value;
            } else if (arg == "--endpoint") {
                options.Endpoint = value;
            } else {
                char* end = nullptr;
                const unsigned long seconds = std::strtoul(value.c_str(), &end, 10);
                if (value.empty() || *end != '\0' || seconds < 1 || seconds > 600)
                    return Refuse("--hold takes 1 to 600 seconds, not " + value);
                options.Router.HoldMs = seconds * 1000;
            }
        } else if (arg == "--help" || arg == "-h") {
            std::fputs(kUsage, stdout);
            return 0;
        } else {
            std::fputs(kUsage, stderr);
            return 2;
        }
    }

    if (geteuid() != 0)
        return Refuse("the kernel path needs root to load its BPF programs");
    std::ifstream in("/proc/self/mountinfo");
    std::stringstream mounts;
    mounts << in.rdbuf();
    const std::string hierarchy = vq::kpath::FindCgroup2(mounts.str());
    if (hierarchy.empty())
        return Refuse("no cgroup v2 hierarchy is mounted: the kernel path is off");
    std::string error;
    const std::string where = vq::kpath::AttachPoint(hierarchy, cgroup, error);
    if (where.empty())
        return Refuse(error);
    options.Router.Cgroup = vq::kpath::CgroupName(hierarchy, where);

    // The stopping signals arrive through the loop, so it ends between two steps.
    sigset_t stop;
    sigemptyset(&stop);
    sigaddset(&stop, SIGTERM);
    sigaddset(&stop, SIGINT);
    sigaddset(&stop, SIGHUP);
    sigprocmask(SIG_BLOCK, &stop, nullptr);
    std::signal(SIGPIPE, SIG_IGN);
    const int stopFd = signalfd(-1, &stop, SFD_CLOEXEC | SFD_NONBLOCK);
    if (stopFd < 0)
        return Refuse(std::string("signalfd: ") + std::strerror(errno));

    std::unique_ptr<vq::kpath::Kernel> kernel = vq::kpath::LoadPrograms(where, error);
    if (!kernel)
        return Refuse("the kernel path is off: " + error);
    try {
        vq::kpath::ProcHost host;
        vq::kpath::Server server(*kernel, host, options);
        std::fprintf(stderr, "vaquor-kpathd: attached to %s, serving %s\n", where.c_str(),
                     options.Endpoint.c_str());
        server.Run(stopFd);
    } catch (const std::exception& e) {
        return Refuse(e.what());
    }
    return 0;
}
