#include "BenchProcess.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <fstream>
#include <iterator>

namespace vq::bench {
namespace {

// The cgroup and the folder, for a bench ended by a signal (the service and the controller
// die with the bench).
char g_cgroup[4096];
char g_folder[4096];

void EndedBySignal(int sig) {
    if (g_cgroup[0]) {
        char kill[4200];
        std::snprintf(kill, sizeof kill, "%s/cgroup.kill", g_cgroup);
        int fd = open(kill, O_WRONLY | O_CLOEXEC);
        if (fd >= 0) {
            (void)!write(fd, "1", 1);
            close(fd);
        }
        const timespec pause{0, 10000000};
        for (int i = 0; i < 500 && rmdir(g_cgroup) != 0 && errno == EBUSY; ++i)
            nanosleep(&pause, nullptr);
    }
    if (g_folder[0]) {
        pid_t rm = fork();
        if (rm == 0) {
            execl("/bin/rm", "rm", "-rf", "--", g_folder, static_cast<char*>(nullptr));
            _exit(127);
        }
        if (rm > 0)
            waitpid(rm, nullptr, 0);
    }
    _exit(128 + sig);
}

} // namespace

double Now() {
    using namespace std::chrono;
    return duration<double>(steady_clock::now().time_since_epoch()).count();
}

Daemon::Daemon(const std::vector<std::string>& argv, const Env& env, const std::string& log) {
    pid_ = fork();
    if (pid_ == 0) {
        prctl(PR_SET_PDEATHSIG, SIGKILL);
        for (const auto& [k, v] : env)
            setenv(k.c_str(), v.c_str(), 1);
        int null = open("/dev/null", O_RDWR);
        int out = log.empty() ? null : open(log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
        dup2(null, 0);
        dup2(out, 1);
        dup2(out, 2);
        std::vector<char*> args;
        for (const auto& a : argv)
            args.push_back(const_cast<char*>(a.c_str()));
        args.push_back(nullptr);
        execv(args[0], args.data());
        _exit(127);
    }
}

Daemon::~Daemon() {
    if (pid_ <= 0)
        return;
    kill(pid_, SIGTERM);
    for (int i = 0; i < 1000; ++i) { // at most 10 s, then without mercy
        if (waitpid(pid_, nullptr, WNOHANG) == pid_)
            return;
        usleep(10000);
    }
    kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
}

int Daemon::Wait() {
    int status = 0;
    const bool ended = pid_ > 0 && waitpid(pid_, &status, 0) == pid_;
    pid_ = -1;
    return ended && WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

bool Daemon::Running() const {
    return pid_ > 0 && waitpid(pid_, nullptr, WNOHANG) == 0;
}

std::string Capture(const std::vector<std::string>& argv, const Env& env, int* status) {
    int out[2];
    if (pipe2(out, O_CLOEXEC) != 0)
        return {};
    pid_t pid = fork();
    if (pid == 0) {
        for (const auto& [k, v] : env)
            setenv(k.c_str(), v.c_str(), 1);
        int null = open("/dev/null", O_RDWR);
        dup2(null, 0);
        dup2(out[1], 1);
        dup2(null, 2);
        std::vector<char*> args;
        for (const auto& a : argv)
            args.push_back(const_cast<char*>(a.c_str()));
        args.push_back(nullptr);
        execvp(args[0], args.data());
        _exit(127);
    }
    close(out[1]);
    std::string text;
    char buf[4096];
    ssize_t n;
    while ((n = read(out[0], buf, sizeof buf)) > 0 || (n < 0 && errno == EINTR))
        if (n > 0)
            text.append(buf, static_cast<size_t>(n));
    close(out[0]);
    int st = 0;
    const bool ended = pid > 0 && waitpid(pid, &st, 0) == pid;
    if (status)
        *status = ended && WIFEXITED(st) ? WEXITSTATUS(st) : -1;
    return text;
}

bool WaitFor(const std::string& path, const Daemon& d) {
    for (int i = 0; i < 3000; ++i) {
        if (access(path.c_str(), F_OK) == 0)
            return true;
        if (!d.Running())
            return false;
        usleep(10000);
    }
    return false;
}

double CpuSeconds(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    size_t close = text.rfind(')');
    if (close == std::string::npos)
        return -1;
    // After the name: utime and stime are the 12th and 13th fields.
    std::vector<std::string> fields;
    size_t at = close + 2;
    while (at < text.size() && fields.size() < 13) {
        size_t end = text.find(' ', at);
        fields.push_back(text.substr(at, end - at));
        if (end == std::string::npos)
            break;
        at = end + 1;
    }
    if (fields.size() < 13)
        return -1;
    return (std::atof(fields[11].c_str()) + std::atof(fields[12].c_str())) /
           static_cast<double>(sysconf(_SC_CLK_TCK));
}

void CleanUpOnSignal(const std::string& cgroup, const std::string& folder) {
    std::snprintf(g_cgroup, sizeof g_cgroup, "%s", cgroup.c_str());
    std::snprintf(g_folder, sizeof g_folder, "%s", folder.c_str());
    for (int sig : {SIGINT, SIGTERM, SIGHUP})
        signal(sig, EndedBySignal);
}

} // namespace vq::bench
