// What the provider module costs processes that never use a socket, each figure measured
// with and without the module in one run, in alternating rounds: fork and exit, a shell
// starting /bin/true (also beside an empty preloaded library: what loading any library
// costs is not the module's), Python's subprocess.run, and the resident memory of a process.
// Goal: 1.05x. Times are CPU time (user and system, of the process and the children it
// waited for), which a busy machine disturbs far less than the wall clock.

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <spawn.h>
#include <string>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

extern char** environ;

namespace {

constexpr double kGoal = 1.05;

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
         const char* instead = nullptr) {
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
                unit, instead ? "empty  " : "without", b, unit, ratio, kGoal,
                ratio <= kGoal ? "met" : "missed");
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

} // namespace

int main(int argc, char** argv) {
    if (argc == 3 && std::strcmp(argv[1], "--fork-loop") == 0)
        return ForkLoop(std::atoi(argv[2]));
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
    return 0;
}
