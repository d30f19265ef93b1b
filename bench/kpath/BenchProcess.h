#pragma once

// What the kernel path's benchmarks share: the programs they start outside the cgroup (the
// service, the controller, vqreg), which end with the bench; the removal of the cgroup and
// the folder when a signal ends the bench; and reading a process's CPU time.

#include <sys/types.h>

#include <map>
#include <string>
#include <vector>

namespace vq::bench {

using Env = std::map<std::string, std::string>;

// Steady-clock seconds (std::chrono::steady_clock's epoch).
double Now();

// A program started by the bench (outside the cgroup), ended with it: SIGTERM when the
// object goes, SIGKILL when the bench dies first.
class Daemon {
public:
    // Its output goes to `log` (none when empty).
    Daemon(const std::vector<std::string>& argv, const Env& env, const std::string& log = "");
    ~Daemon();
    Daemon(const Daemon&) = delete;
    Daemon& operator=(const Daemon&) = delete;
    pid_t Pid() const { return pid_; }
    // Waits for its end; its exit status, or -1.
    int Wait();
    bool Running() const;

private:
    pid_t pid_ = -1;
};

// Runs a program (outside the cgroup) to its end with these variables added; its standard
// output (empty when it did not start) and, in `status`, its exit status or -1.
std::string Capture(const std::vector<std::string>& argv, const Env& env, int* status = nullptr);

// Waits until `path` exists while `d` runs; false when it did not come within 30 s.
bool WaitFor(const std::string& path, const Daemon& d);

// CPU seconds (user and system) a process has used so far; -1 when it can not be read.
double CpuSeconds(pid_t pid);

// From now on SIGINT, SIGTERM and SIGHUP end the bench after killing what runs in the
// cgroup and removing it and the folder (either may be empty: nothing to remove).
void CleanUpOnSignal(const std::string& cgroup, const std::string& folder);

} // namespace vq::bench
