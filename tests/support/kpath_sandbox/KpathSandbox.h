#pragma once

// What the kernel path's tests run in: a private cgroup under the cgroup v2 hierarchy
// (the BPF programs attach to it alone) and a private network namespace with loopback up
// (this test process enters it, so the servers it starts and the programs it runs talk
// only there). Programs run in the cgroup, as root or as another user (setpriv). The
// cgroup and everything in it are removed at the end, and left-overs of a crashed run are
// removed by the next one.

#include <gtest/gtest.h>
#include <sys/types.h>

#include <chrono>
#include <map>
#include <string>
#include <vector>

namespace vq::test {

// Why the kernel path cannot be tried on this machine (not root, no cgroup v2, no BPF, no
// network namespace); empty when it can.
std::string KpathUnavailable();
// The cgroup v2 hierarchy's mount point, from /proc/self/mountinfo; empty when none.
std::string Cgroup2Mount();
// True when VAQUOR_REQUIRE_KPATH=1: a test that cannot run is a failure, not a skip.
bool KpathRequired();

// Skips the test with `reason` (or fails it, when the kernel path is required here).
#define VQ_KPATH_SKIP(reason)                                                                      \
    do {                                                                                           \
        if (::vq::test::KpathRequired())                                                           \
            FAIL() << "VAQUOR_REQUIRE_KPATH=1 but the kernel path cannot be tried: " << reason;    \
        GTEST_SKIP() << "kernel path tests skipped: " << reason;                                   \
    } while (0)

struct SandboxRun {
    int Status = -1;    // exit code; 128 + signal when killed
    std::string Output; // stdout and stderr
    std::chrono::milliseconds Elapsed{0};
    bool TimedOut = false;
};

class KpathSandbox {
public:
    KpathSandbox() = default;
    ~KpathSandbox();
    KpathSandbox(const KpathSandbox&) = delete;
    KpathSandbox& operator=(const KpathSandbox&) = delete;

    // Enters a private network namespace (this thread and what it starts from now on) and
    // makes the cgroup. False with the reason in `error`.
    bool Create(std::string& error);
    const std::string& Cgroup() const { return cgroup_; }

    // Starts `argv` in the cgroup (as `uid` through setpriv when uid >= 0), its output
    // into a file of the sandbox's own. Returns the pid, or -1.
    pid_t Start(const std::vector<std::string>& argv, int uid = -1);
    // Waits for a started program, at most `timeout` (then kills it).
    SandboxRun Wait(pid_t pid, std::chrono::milliseconds timeout);
    // Start and Wait.
    SandboxRun Run(const std::vector<std::string>& argv, std::chrono::milliseconds timeout,
                  int uid = -1);
    // What a started program has written so far.
    std::string Output(pid_t pid) const;

private:
    std::string OutputPath(pid_t pid) const;

    std::string cgroup_;
    std::string folder_; // outputs
    std::vector<pid_t> started_;
    std::map<pid_t, std::string> outputs_;
    int serial_ = 0;
};

} // namespace vq::test
