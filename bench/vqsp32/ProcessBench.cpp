// What the provider module costs processes that never use a socket, each figure measured
// with and without the module in one run, in alternating rounds: fork and exit, starting
// /bin/true, Python's subprocess.run, and the resident memory of a process. Goal: 1.1x.

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <spawn.h>
#include <string>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

extern char** environ;

namespace {

constexpr double kGoal = 1.1;

double Now() {
    using namespace std::chrono;
    return duration<double>(steady_clock::now().time_since_epoch()).count();
}

double Median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v.empty() ? 0 : v[v.size() / 2];
}

std::string Module() {
    char buf[4096];
    std::string path = std::string(VQ_BIN_DIR) + "/libvqsp32.so";
    return realpath(path.c_str(), buf) ? buf : path;
}

// The environment of this process, with LD_PRELOAD set to the module or removed.
std::vector<std::string> Environment(bool withModule) {
    std::vector<std::string> env;
    for (char** e = environ; *e; ++e)
        if (std::strncmp(*e, "LD_PRELOAD=", 11) != 0)
            env.emplace_back(*e);
    if (withModule)
        env.push_back("LD_PRELOAD=" + Module());
    return env;
}

// Runs argv to its end; its wall time in seconds.
double Run(const std::vector<std::string>& argv, bool withModule) {
    std::vector<std::string> env = Environment(withModule);
    std::vector<char*> args, envp;
    for (const auto& a : argv)
        args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    for (const auto& e : env)
        envp.push_back(const_cast<char*>(e.c_str()));
    envp.push_back(nullptr);
    double start = Now();
    pid_t pid;
    if (posix_spawnp(&pid, args[0], nullptr, nullptr, args.data(), envp.data()) != 0)
        return 0;
    waitpid(pid, nullptr, 0);
    return Now() - start;
}

// The resident memory of a sleeping /bin/sleep, in kB.
double SleepingRss(bool withModule) {
    std::vector<std::string> env = Environment(withModule);
    std::vector<char*> envp;
    for (const auto& e : env)
        envp.push_back(const_cast<char*>(e.c_str()));
    envp.push_back(nullptr);
    char sleep[] = "/bin/sleep", half[] = "0.5";
    char* args[] = {sleep, half, nullptr};
    pid_t pid;
    if (posix_spawn(&pid, sleep, nullptr, nullptr, args, envp.data()) != 0)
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
template <typename Sample> void Row(const char* name, const char* unit, int rounds, Sample sample) {
    std::vector<double> with, without;
    for (int i = 0; i < rounds; ++i) {
        without.push_back(sample(false));
        with.push_back(sample(true));
    }
    double a = Median(without), b = Median(with);
    double ratio = a > 0 ? b / a : 0;
    std::printf("%-34s %10.1f %s without  %10.1f %s with  %5.2fx  (goal %.1fx or better) %s\n",
                name, a, unit, b, unit, ratio, kGoal, ratio <= kGoal ? "met" : "missed");
    std::fflush(stdout);
}

// The child side of the fork figure: forks and reaps n children, prints us per fork.
int ForkLoop(int n) {
    double start = Now();
    for (int i = 0; i < n; ++i) {
        pid_t pid = fork();
        if (pid == 0)
            _exit(0);
        waitpid(pid, nullptr, 0);
    }
    std::printf("%f\n", (Now() - start) / n * 1e6);
    return 0;
}

// Runs this program in its fork-loop mode with or without the module; us per fork.
double ForkSample(const std::string& self, bool withModule) {
    std::string out = "/tmp/vqsp32-forkbench-" + std::to_string(getpid());
    Run({"sh", "-c", "exec \"$0\" --fork-loop 200 > " + out, self}, withModule);
    double us = 0;
    if (FILE* f = std::fopen(out.c_str(), "r")) {
        if (std::fscanf(f, "%lf", &us) != 1)
            us = 0;
        std::fclose(f);
    }
    unlink(out.c_str());
    return us;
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

    std::printf("The provider module in processes that use no socket (%s)\n", Module().c_str());
    Row("fork and exit", "us", rounds, [&](bool m) { return ForkSample(self, m); });
    Row("start of /bin/true", "us", rounds * 10,
        [](bool m) { return Run({"/bin/true"}, m) * 1e6; });
    Row("python3 subprocess.run(/bin/true)", "ms", rounds, [](bool m) {
        return Run({"python3", "-c",
                    "import subprocess\nfor _ in range(20): subprocess.run(['/bin/true'])"},
                   m) *
               1000 / 20;
    });
    // Read while it runs: the peak that wait4 reports also counts the parent's pages
    // before the exec.
    Row("resident memory of /bin/sleep", "kB", rounds, [](bool m) { return SleepingRss(m); });
    return 0;
}
