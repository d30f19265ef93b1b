// What the provider module costs processes that never use a socket, each figure measured
// with and without the module in one run, in alternating rounds: fork and exit, a shell
// starting /bin/true (also beside an empty preloaded library: what loading any library
// costs is not the module's), Python's subprocess.run, and the resident memory of a process.
// Goal: 1.05x. Then what it costs a process whose module stepped aside (the kernel path
// manages it, as a controller of the bench's own says): fork and exec of /bin/true, and
// connect and close to a loopback listener. Goal: 1.02x. Times are CPU time (user and
// system, of the process and the children it waited for), which a busy machine disturbs far
// less than the wall clock.

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <netinet/in.h>
#include <poll.h>
#include <spawn.h>
#include <string>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "wire/ProviderProtocol.h"

extern char** environ;

namespace {

constexpr double kGoal = 1.05;
constexpr double kAsideGoal = 1.02;

double Median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v.empty() ? 0 : v[v.size() / 2];
}

std::string Module() {
    char buf[4096];
    std::string path = std::string(VQ_BIN_DIR) + "/libvqsp32.so";
    return realpath(path.c_str(), buf) ? buf : path;
}

// What preloading any library costs: one with nothing in it, beside which the module's own
// cost shows.
const char* const kEmptyLibrary = VQ_EMPTY_LIBRARY;

// This process's environment with LD_PRELOAD set to the module, or without it. A preload
// given in `instead` takes the module's place.
const char* g_instead = nullptr;

struct Environment {
    explicit Environment(bool withModule) {
        for (char** e = environ; *e; ++e)
            if (std::strncmp(*e, "LD_PRELOAD=", 11) != 0)
                text.emplace_back(*e);
        if (withModule)
            text.push_back("LD_PRELOAD=" + Module());
        else if (g_instead)
            text.push_back(std::string("LD_PRELOAD=") + g_instead);
        for (auto& t : text)
            pointers.push_back(t.data());
        pointers.push_back(nullptr);
    }
    std::vector<std::string> text;
    std::vector<char*> pointers;
};

pid_t Spawn(const std::vector<std::string>& argv, bool withModule) {
    Environment env(withModule);
    std::vector<char*> args;
    for (const auto& a : argv)
        args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    pid_t pid = -1;
    if (posix_spawnp(&pid, args[0], nullptr, nullptr, args.data(), env.pointers.data()) != 0)
        return -1;
    return pid;
}

// Runs argv to its end; the CPU time in microseconds that it and its children used.
double CpuUs(const std::vector<std::string>& argv, bool withModule) {
    pid_t pid = Spawn(argv, withModule);
    if (pid < 0)
        return 0;
    int status;
    rusage use{};
    wait4(pid, &status, 0, &use);
    auto us = [](const timeval& t) { return t.tv_sec * 1e6 + t.tv_usec; };
    return us(use.ru_utime) + us(use.ru_stime);
}

// The resident memory of a sleeping /bin/sleep, in kB, read while it runs (the peak that
// wait4 reports also counts the parent's pages before the exec).
double SleepingRss(bool withModule) {
    pid_t pid = Spawn({"/bin/sleep", "0.5"}, withModule);
    if (pid < 0)
        return 0;
    usleep(250000);
    double kb = 0;
    std::string status = "/proc/" + std::to_string(pid) + "/status";
    if (FILE* f = std::fopen(status.c_str(), "r")) {
        char line[256];
        while (std::fgets(line, sizeof line, f))
            if (std::strncmp(line, "VmRSS:", 6) == 0)
                kb = std::atof(line + 6);
        std::fclose(f);
    }
    waitpid(pid, nullptr, 0);
    return kb;
}

// One figure: `sample` measures one side once; rounds alternate the sides.
// The side without the module preloads nothing, or `instead`.
template <typename Sample>
void Row(const char* name, const char* unit, int rounds, Sample sample,
         const char* instead = nullptr, double goal = kGoal) {
    std::vector<double> with, without;
    for (int i = 0; i < rounds; ++i) {
        g_instead = instead;
        without.push_back(sample(false));
        g_instead = nullptr;
        with.push_back(sample(true));
    }
    double a = Median(without), b = Median(with);
    double ratio = a > 0 ? b / a : 0;
    std::printf("%-36s %9.1f %s %s %9.1f %s with  %5.2fx  (goal %.2fx or better) %s\n", name, a,
                unit, instead ? "empty  " : "without", b, unit, ratio, goal,
                ratio <= goal ? "met" : "missed");
    std::fflush(stdout);
}

// The child side of the fork figure: forks and reaps n children.
int ForkLoop(int n) {
    for (int i = 0; i < n; ++i) {
        pid_t pid = fork();
        if (pid == 0)
            _exit(0);
        waitpid(pid, nullptr, 0);
    }
    return 0;
}

// A controller that tells every module that the kernel path manages its process, and
// counts what it is told: a module that stepped aside says hello once per image and nothing
// else. It serves <folder>/netcon on a thread of its own until the bench ends.
class ManagedController {
public:
    explicit ManagedController(const std::string& folder) {
        listener_ = socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
        sockaddr_un a{};
        a.sun_family = AF_UNIX;
        const std::string path = folder + "/netcon";
        std::snprintf(a.sun_path, sizeof a.sun_path, "%s", path.c_str());
        if (listener_ < 0 || bind(listener_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
            listen(listener_, 64) != 0) {
            std::perror("bench controller");
            std::exit(1);
        }
        thread_ = std::thread([this] { Serve(); });
        thread_.detach();
    }
    uint64_t Hellos() const { return hellos_; }
    uint64_t Others() const { return others_; }

private:
    void Serve() {
        std::vector<pollfd> fds{{listener_, POLLIN, 0}};
        for (;;) {
            if (poll(fds.data(), fds.size(), -1) < 0)
                continue;
            if (fds[0].revents & POLLIN) {
                const int c = accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
                if (c >= 0)
                    fds.push_back({c, POLLIN, 0});
            }
            for (size_t i = 1; i < fds.size(); ++i) {
                if (!fds[i].revents)
                    continue;
                vq::proto::Request req{};
                if (recv(fds[i].fd, &req, sizeof req, 0) != static_cast<ssize_t>(sizeof req)) {
                    close(fds[i].fd);
                    fds[i].fd = -1;
                    continue;
                }
                int32_t reply = 0;
                if (req.message == vq::proto::UM_HELLO) {
                    ++hellos_;
                    reply = vq::proto::kGrantVersion | vq::proto::kHelloKernelManaged;
                } else {
                    ++others_;
                }
                (void)!send(fds[i].fd, &reply, sizeof reply, MSG_NOSIGNAL);
            }
            std::erase_if(fds, [](const pollfd& p) { return p.fd < 0; });
        }
    }
    int listener_ = -1;
    std::thread thread_;
    std::atomic<uint64_t> hellos_{0}, others_{0};
};

// A loopback listener that takes each connection and closes it, on a thread of its own.
int StartListener() {
    const int l = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (l < 0 || bind(l, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || listen(l, 512) != 0 ||
        getsockname(l, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
        std::perror("bench listener");
        std::exit(1);
    }
    std::thread([l] {
        for (;;) {
            const int c = accept4(l, nullptr, nullptr, SOCK_CLOEXEC);
            if (c >= 0)
                close(c);
        }
    }).detach();
    return ntohs(a.sin_port);
}

// One TCP socket first: where a controller says so, the module steps aside with it.
void FirstSocket() {
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd >= 0)
        close(fd);
}

// The child sides of the stepped-aside figures.
int ExecLoop(int n) {
    FirstSocket();
    for (int i = 0; i < n; ++i) {
        pid_t pid = fork();
        if (pid == 0) {
            execl("/bin/true", "true", static_cast<char*>(nullptr));
            _exit(127);
        }
        waitpid(pid, nullptr, 0);
    }
    return 0;
}

int ConnectLoop(int port, int n) {
    FirstSocket();
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(static_cast<uint16_t>(port));
    for (int i = 0; i < n; ++i) {
        const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (fd < 0 || connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0)
            return 1;
        close(fd);
    }
    return 0;
}

} // namespace

int main(int argc, char** argv) {
    if (argc == 3 && std::strcmp(argv[1], "--fork-loop") == 0)
        return ForkLoop(std::atoi(argv[2]));
    if (argc == 3 && std::strcmp(argv[1], "--exec-loop") == 0)
        return ExecLoop(std::atoi(argv[2]));
    if (argc == 4 && std::strcmp(argv[1], "--connect-loop") == 0)
        return ConnectLoop(std::atoi(argv[2]), std::atoi(argv[3]));
    const char* s = std::getenv("VQ_BENCH_SECONDS");
    int rounds = s && std::atof(s) < 5 ? 5 : 15;
    char self[4096];
    ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
    self[n > 0 ? n : 0] = '\0';

    std::printf("The provider module in processes that use no socket (%s); CPU time\n",
                Module().c_str());
    const int forks = 200, starts = 50, runs = 20;
    // Debian's interpreter when there is one: a wrapper script on the PATH (a version
    // manager's) would start more programs than Python does.
    const std::string python =
        access("/usr/bin/python3", X_OK) == 0 ? "/usr/bin/python3" : "python3";
    Row("fork and exit", "us", rounds, [&](bool m) {
        return CpuUs({self, "--fork-loop", std::to_string(forks)}, m) / forks;
    });
    Row("a shell starting /bin/true", "us", rounds, [&](bool m) {
        return CpuUs({"sh", "-c",
                      "i=0; while [ $i -lt " + std::to_string(starts) +
                          " ]; do /bin/true; i=$((i+1)); done"},
                     m) /
               starts;
    });
    // The same starts beside an empty preloaded library: what is the module's own.
    Row(
        "  ... beside an empty library", "us", rounds,
        [&](bool m) {
            return CpuUs({"sh", "-c",
                          "i=0; while [ $i -lt " + std::to_string(starts) +
                              " ]; do /bin/true; i=$((i+1)); done"},
                         m) /
                   starts;
        },
        kEmptyLibrary);
    Row("python3 subprocess.run(/bin/true)", "us", rounds, [&](bool m) {
        return CpuUs({python, "-c",
                      "import subprocess\nfor _ in range(" + std::to_string(runs) +
                          "): subprocess.run(['/bin/true'])"},
                     m) /
               runs;
    });
    Row("resident memory of /bin/sleep", "kB", rounds, [](bool m) { return SleepingRss(m); });

    // A module that stepped aside, beside no module at all.
    char folder[] = "/tmp/vq-aside-bench-XXXXXX";
    if (!mkdtemp(folder)) {
        std::perror("mkdtemp");
        return 1;
    }
    ManagedController controller(folder);
    setenv("VAQUOR_RUNTIME_DIR", folder, 1);
    const int port = StartListener();
    std::printf("A process whose module stepped aside (the kernel path manages it); CPU time\n");
    const int execs = 200, connects = 2000;
    Row(
        "stepped aside: fork and exec /bin/true", "us", rounds,
        [&](bool m) {
            return CpuUs({self, "--exec-loop", std::to_string(execs)}, m) / execs;
        },
        nullptr, kAsideGoal);
    // The exec'd /bin/true loads the module again (it is still preloaded): beside an empty
    // preloaded library, what is left is the module's own.
    Row(
        "  ... beside an empty library", "us", rounds,
        [&](bool m) {
            return CpuUs({self, "--exec-loop", std::to_string(execs)}, m) / execs;
        },
        kEmptyLibrary, kAsideGoal);
    Row(
        "stepped aside: connect and close", "us", rounds,
        [&](bool m) {
            return CpuUs({self, "--connect-loop", std::to_string(port), std::to_string(connects)},
                         m) /
                   connects;
        },
        nullptr, kAsideGoal);
    // Each process with the module said hello once and nothing more; anything else means it
    // did not step aside, and the rows above measured the module's path instead.
    const bool aside = controller.Others() == 0 && controller.Hellos() == 3u * rounds;
    std::printf("  (the controller heard %llu hellos and %llu other messages: %s)\n",
                static_cast<unsigned long long>(controller.Hellos()),
                static_cast<unsigned long long>(controller.Others()),
                aside ? "every module stepped aside" : "missed: a module did not step aside");
    unlink((std::string(folder) + "/netcon").c_str());
    rmdir(folder);
    return 0;
}
