// What the kernel path costs the programs it manages, each figure measured with and without
// the service in one run, in alternating rounds (the median of each side): a loopback
// transfer of 1 GiB (per CPU second), connect and close against a local listener (wall
// clock), and fork+exec of /bin/true (CPU time; the exec hooks see every
// process of the machine, so the side without runs with the service stopped, not merely
// detached). Then the CPU that the service and root's headless controller use while
// programs hold 1,000 idle connections. Everything runs in a private cgroup and network
// namespace (as the kernel path's tests do), removed at the end; where the kernel path
// cannot run here, the rows say why.

#include "BenchProcess.h"
#include "KpathSandbox.h"

#include <arpa/inet.h>
#include <cerrno>
#include <ctime>
#include <fcntl.h>
#include <netinet/in.h>
#include <sched.h>
#include <signal.h>
#include <spawn.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

namespace {

using namespace std::chrono_literals;
using vq::bench::CpuSeconds;
using vq::bench::Daemon;
using vq::bench::Env;
using vq::bench::Now;
using vq::bench::WaitFor;

constexpr double kTransferGoal = 0.97, kConnectGoal = 1.1, kExecGoal = 1.05, kCpuGoal = 1.0;
constexpr long long kTransferBytes = 1LL << 30;
constexpr int kConnects = 2000, kExecs = 200, kIdleSockets = 1000, kHolders = 10;

double Median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v.empty() ? 0 : v[v.size() / 2];
}

// A listener on 127.0.0.1 at a free port; its port in `port`.
int Listen(int& port, int backlog) {
    int s = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (s < 0 || bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
        listen(s, backlog) != 0 || getsockname(s, reinterpret_cast<sockaddr*>(&a), &len) != 0)
        return -1;
    port = ntohs(a.sin_port);
    return s;
}

int Connect(int port) {
    int s = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(static_cast<uint16_t>(port));
    if (s >= 0 && connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0)
        return s;
    if (s >= 0)
        close(s);
    return -1;
}

// ---- The programs that run in the cgroup (this executable in another mode); each prints
// its figure on its standard output.

// Says which step failed and why; the exit status of a measuring program that failed.
int Failed(const char* step) {
    std::fprintf(stderr, "%s: %s\n", step, std::strerror(errno));
    return 1;
}

// The CPU time (user and system) of this process and the children it waited for, in s.
double CpuOfSelfAndChildren() {
    auto seconds = [](const timeval& t) { return t.tv_sec + t.tv_usec / 1e6; };
    rusage self{}, children{};
    getrusage(RUSAGE_SELF, &self);
    getrusage(RUSAGE_CHILDREN, &children);
    return seconds(self.ru_utime) + seconds(self.ru_stime) + seconds(children.ru_utime) +
           seconds(children.ru_stime);
}

// Keeps the calling process on the n-th CPU it may use.
void StayOnCpu(int n) {
    cpu_set_t allowed;
    if (sched_getaffinity(0, sizeof allowed, &allowed) != 0)
        return;
    for (int cpu = 0, seen = 0; cpu < CPU_SETSIZE; ++cpu) {
        if (CPU_ISSET(cpu, &allowed) && seen++ == n) {
            cpu_set_t one;
            CPU_ZERO(&one);
            CPU_SET(cpu, &one);
            sched_setaffinity(0, sizeof one, &one);
            return;
        }
    }
}

// A server and a client process: the server sends `bytes`, the client reads them to the
// end. Prints the MB moved per second of CPU time that the two used (a loopback transfer
// is bound by the CPU; its wall-clock rate on this shared machine jumps between runs by
// half and more). Each stays on a CPU of its own: where the scheduler puts them changes
// the CPU time too.
int TransferMode(long long bytes) {
    int port = 0;
    int l = Listen(port, 1);
    if (l < 0)
        return Failed("listen");
    pid_t client = fork();
    if (client == 0) {
        StayOnCpu(1);
        int s = Connect(port);
        if (s < 0)
            _exit(Failed("connect"));
        static char buf[1 << 17];
        long long got = 0;
        ssize_t n;
        while ((n = read(s, buf, sizeof buf)) > 0)
            got += n;
        if (n < 0)
            _exit(Failed("read"));
        if (got != bytes)
            std::fprintf(stderr, "the client read %lld bytes of %lld\n", got, bytes);
        _exit(got == bytes ? 0 : 1);
    }
    StayOnCpu(0);
    int c = accept(l, nullptr, nullptr);
    if (c < 0)
        return Failed("accept");
    static char buf[1 << 17];
    std::memset(buf, 'x', sizeof buf);
    for (long long left = bytes; left > 0;) {
        ssize_t n = write(c, buf, static_cast<size_t>(std::min<long long>(left, sizeof buf)));
        if (n <= 0)
            return Failed("write");
        left -= n;
    }
    close(c);
    int status = 0;
    waitpid(client, &status, 0);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0)
        return 1;
    std::printf("%.3f\n", bytes / CpuOfSelfAndChildren() / 1e6);
    return 0;
}

// Connects to a listener of its own and closes, `n` times (the client's end reset, so no
// TIME_WAIT piles up). Prints the microseconds each took.
int ConnectMode(int n) {
    int port = 0;
    int l = Listen(port, 64);
    if (l < 0)
        return 1;
    const linger reset{1, 0};
    const double begin = Now();
    for (int i = 0; i < n; ++i) {
        int s = Connect(port);
        int c = s < 0 ? -1 : accept(l, nullptr, nullptr);
        if (c < 0)
            return 1;
        setsockopt(s, SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
        close(s);
        close(c);
    }
    std::printf("%.3f\n", (Now() - begin) * 1e6 / n);
    return 0;
}

// fork+exec of /bin/true `n` times. Prints the CPU time (user and system, of this process
// and its children) each took, in microseconds: a busy machine disturbs it far less than
// the wall clock.
int ExecMode(int n) {
    char* const argv[] = {const_cast<char*>("/bin/true"), nullptr};
    for (int i = 0; i < n; ++i) {
        pid_t pid = fork();
        if (pid == 0) {
            execve(argv[0], argv, environ);
            _exit(127);
        }
        int status = 0;
        if (pid < 0 || waitpid(pid, &status, 0) != pid || !WIFEXITED(status) ||
            WEXITSTATUS(status) != 0)
            return 1;
    }
    auto us = [](const timeval& t) { return t.tv_sec * 1e6 + t.tv_usec; };
    rusage self{}, children{};
    getrusage(RUSAGE_SELF, &self);
    getrusage(RUSAGE_CHILDREN, &children);
    std::printf("%.3f\n", (us(self.ru_utime) + us(self.ru_stime) + us(children.ru_utime) +
                           us(children.ru_stime)) /
                              n);
    return 0;
}

// Opens `n` connections to `port`, says "ready" and holds them until it is ended.
int HoldMode(int port, int n) {
    std::vector<int> held;
    for (int i = 0; i < n; ++i) {
        int s = Connect(port);
        if (s < 0)
            return 1;
        held.push_back(s);
    }
    std::printf("ready\n");
    std::fflush(stdout);
    pause();
    return 0;
}

// ---- The bench itself.

std::string Self() {
    char self[4096];
    ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
    self[n > 0 ? n : 0] = '\0';
    return self;
}

struct Bench {
    vq::test::KpathSandbox sandbox;
    std::string bin = VQ_BIN_DIR, self = Self(), folder;
    int rounds = 7;
    double seconds = 10;

    std::string Endpoint() const { return folder + "/kpath"; }

    std::unique_ptr<Daemon> StartService() {
        unlink(Endpoint().c_str());
        auto d = std::make_unique<Daemon>(std::vector<std::string>{bin + "/vaquor-kpathd",
                                                                   "--cgroup", sandbox.Cgroup(),
                                                                   "--endpoint", Endpoint()},
                                          Env{}, folder + "/service.log");
        if (!WaitFor(Endpoint(), *d)) {
            std::ifstream in(folder + "/service.log");
            std::string text((std::istreambuf_iterator<char>(in)),
                             std::istreambuf_iterator<char>());
            std::fprintf(stderr, "kpath bench: the service did not start: %s\n", text.c_str());
            return nullptr;
        }
        return d;
    }

    // Runs this executable in `mode` in the cgroup; its figure, or -1.
    double InCgroup(const std::vector<std::string>& mode) {
        std::vector<std::string> argv{self};
        argv.insert(argv.end(), mode.begin(), mode.end());
        vq::test::SandboxRun r = sandbox.Run(argv, 300s);
        if (r.Status != 0) {
            std::fprintf(stderr, "kpath bench: %s failed (%d): %s\n", mode[0].c_str(), r.Status,
                         r.Output.c_str());
            return -1;
        }
        return std::atof(r.Output.c_str());
    }

    void Ratios();
    void IdleCpu();
};

void PrintRatio(const char* name, const char* unit, const std::vector<double>& without,
                const std::vector<double>& with, double goal, bool higherIsBetter) {
    double a = Median(without), b = Median(with);
    double ratio = a > 0 ? b / a : 0;
    bool met = higherIsBetter ? ratio >= goal : ratio > 0 && ratio <= goal;
    std::printf("%-34s %9.1f %s without %9.1f %s with  %5.3fx  (goal %.2fx or %s) %s\n", name, a,
                unit, b, unit, ratio, goal, higherIsBetter ? "more" : "less",
                met ? "met" : "missed");
    std::fflush(stdout);
}

void Bench::Ratios() {
    std::vector<double> tWithout, tWith, cWithout, cWith, eWithout, eWith;
    const std::string bytes = std::to_string(kTransferBytes);
    for (int round = 0; round < rounds; ++round) {
        // Which side goes first alternates, so that a drift of the machine favours neither.
        for (int side = 0; side < 2; ++side) {
            const bool managed = (side == 0) == (round % 2 == 0);
            std::unique_ptr<Daemon> service;
            if (managed && !(service = StartService())) {
                std::printf("kernel path rows: the service did not start\n");
                return;
            }
            auto& t = managed ? tWith : tWithout;
            auto& c = managed ? cWith : cWithout;
            auto& e = managed ? eWith : eWithout;
            t.push_back(InCgroup({"--transfer", bytes}));
            c.push_back(InCgroup({"--connects", std::to_string(kConnects)}));
            e.push_back(InCgroup({"--execs", std::to_string(kExecs)}));
            if (managed && !service->Running()) {
                std::printf("kernel path rows: the service ended during the round\n");
                return;
            }
        }
    }
    for (auto* v : {&tWithout, &tWith, &cWithout, &cWith, &eWithout, &eWith})
        if (std::count(v->begin(), v->end(), -1.0) > 0) {
            std::printf("kernel path rows: a measuring program failed (see above)\n");
            return;
        }
    PrintRatio("loopback 1 GiB, per CPU second", "MB", tWithout, tWith, kTransferGoal, true);
    PrintRatio("connect and close, loopback", "us", cWithout, cWith, kConnectGoal, false);
    PrintRatio("fork+exec of /bin/true (CPU)", "us", eWithout, eWith, kExecGoal, false);
}

// The service and root's headless controller, served by it, while programs in the cgroup
// hold idle connections to a listener outside it.
void Bench::IdleCpu() {
    const std::string name = "CPU with " + std::to_string(kIdleSockets) + " idle sockets";
    auto skip = [&](const std::string& why) {
        std::printf("%-34s skipped: %s\n", name.c_str(), why.c_str());
    };
    Env env{{"VAQUOR_HOME", folder + "/home"},       {"VAQUOR_RUNTIME_DIR", folder + "/run"},
            {"VAQUOR_CATALOG", folder + "/catalog"}, {"VAQUOR_PRELOAD_LIST", folder + "/preload"},
            {"XDG_CONFIG_HOME", folder + "/config"}, {"QT_QPA_PLATFORM", "offscreen"},
            {"VAQUOR_KPATH_ENDPOINT", Endpoint()}};
    mkdir((folder + "/home").c_str(), 0700);
    mkdir((folder + "/run").c_str(), 0700);
    // Loopback counted, and the holders' program known and allowed: nothing is held for a
    // prompt. (An undecided program that the headless controller allows by default is
    // asked at every connection, and each one waits for its SYN's retransmit.)
    const std::vector<std::vector<std::string>> settings = {
        {"\\SOFTWARE\\Vaquor\\network", "loopback_exclude", "text", "False"},
        {"\\SOFTWARE\\Vaquor\\Applications\\" + self, "perms", "binary", "070101"}};
    for (const auto& s : settings) {
        Daemon reg({bin + "/vqreg", "add", s[0], s[1], "--type", s[2], "--data", s[3]}, env);
        if (reg.Wait() != 0)
            return skip("vqreg failed");
    }
    std::unique_ptr<Daemon> service = StartService();
    if (!service)
        return skip("the service did not start");
    Daemon controller({bin + "/vaquor", "--headless"}, env);
    if (!WaitFor(folder + "/run/netcon", controller))
        return skip("the controller did not start");
    std::this_thread::sleep_for(1500ms); // welcomed by the service

    int port = 0;
    int l = Listen(port, kIdleSockets);
    if (l < 0)
        return skip("no listener");
    std::vector<pid_t> holders;
    std::vector<int> accepted;
    for (int i = 0; i < kHolders; ++i)
        holders.push_back(sandbox.Start(
            {self, "--hold", std::to_string(port), std::to_string(kIdleSockets / kHolders)}));
    fcntl(l, F_SETFL, O_NONBLOCK);
    for (double end = Now() + 30;
         static_cast<int>(accepted.size()) < kIdleSockets && Now() < end;) {
        int c = accept(l, nullptr, nullptr);
        if (c >= 0)
            accepted.push_back(c);
        else
            usleep(1000);
    }
    auto cleanup = [&] {
        for (pid_t h : holders)
            kill(h, SIGKILL);
        for (pid_t h : holders)
            sandbox.Wait(h, 10s);
        for (int c : accepted)
            close(c);
        close(l);
    };
    if (static_cast<int>(accepted.size()) < kIdleSockets) {
        for (pid_t h : holders)
            std::fprintf(stderr, "kpath bench: a holder: %d %s\n", waitpid(h, nullptr, WNOHANG),
                         sandbox.Output(h).c_str());
        cleanup();
        return skip("only " + std::to_string(accepted.size()) + " connections were made");
    }
    std::this_thread::sleep_for(3s); // the new sockets reported and filed
    const double c0 = CpuSeconds(controller.Pid()), s0 = CpuSeconds(service->Pid()), t0 = Now();
    std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
    const double c1 = CpuSeconds(controller.Pid()), s1 = CpuSeconds(service->Pid()), t1 = Now();
    const bool running = controller.Running() && service->Running();
    cleanup();
    if (!running || c0 < 0 || s0 < 0 || c1 < 0 || s1 < 0)
        return skip("the controller or the service ended");
    for (const auto& [who, cpu] :
         {std::pair<const char*, double>{"controller", c1 - c0}, {"service", s1 - s0}}) {
        const double percent = cpu / (t1 - t0) * 100;
        std::printf("%-34s %9.2f %% of a core over %.0f s  (goal %.1f%% or less) %s\n",
                    (std::string(who) + "'s " + name).c_str(), percent, t1 - t0, kCpuGoal,
                    percent <= kCpuGoal ? "met" : "missed");
    }
    std::fflush(stdout);
}

} // namespace

int main(int argc, char** argv) {
    if (argc == 3 && std::strcmp(argv[1], "--transfer") == 0)
        return TransferMode(std::atoll(argv[2]));
    if (argc == 3 && std::strcmp(argv[1], "--connects") == 0)
        return ConnectMode(std::atoi(argv[2]));
    if (argc == 3 && std::strcmp(argv[1], "--execs") == 0)
        return ExecMode(std::atoi(argv[2]));
    if (argc == 4 && std::strcmp(argv[1], "--hold") == 0)
        return HoldMode(std::atoi(argv[2]), std::atoi(argv[3]));
    signal(SIGPIPE, SIG_IGN);

    std::printf("The kernel path (vaquor-kpathd) against none, in a private cgroup and network "
                "namespace\n");
    if (std::string why = vq::test::KpathUnavailable(); !why.empty()) {
        std::printf("kernel path rows skipped: %s\n", why.c_str());
        return 0;
    }
    Bench b;
    if (const char* s = std::getenv("VQ_BENCH_SECONDS")) { // shorter runs while working on it
        b.seconds = std::max(1.0, std::atof(s));
        if (b.seconds < 5)
            b.rounds = 3;
    }
    rlimit files{};
    getrlimit(RLIMIT_NOFILE, &files);
    files.rlim_cur = files.rlim_max;
    setrlimit(RLIMIT_NOFILE, &files);
    std::string error;
    if (!b.sandbox.Create(error)) {
        std::printf("kernel path rows skipped: %s\n", error.c_str());
        return 0;
    }
    vq::bench::CleanUpOnSignal(b.sandbox.Cgroup(), "");
    char folder[] = "/tmp/vaquor-kpath-bench-XXXXXX";
    if (!mkdtemp(folder)) {
        std::printf("kernel path rows skipped: no temporary folder\n");
        return 0;
    }
    b.folder = folder;
    vq::bench::CleanUpOnSignal(b.sandbox.Cgroup(), b.folder);
    b.Ratios();
    b.IdleCpu();
    std::filesystem::remove_all(b.folder);
    return 0;
}
