#pragma once

// The vaquor executable run as a process for tests: started with private folders (the
// test's CatalogEnv), watched, ended by a signal.

#include "CatalogEnv.h"

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <functional>
#include <spawn.h>
#include <string>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

extern char** environ;

namespace vq::test {

// Generous: the machine may be busy with several builds.
constexpr int kLongMs = 60000;

inline std::string BinDir() {
    const char* dir = std::getenv("VAQUOR_BIN_DIR");
    return dir ? dir : "";
}

class Child {
public:
    // Starts vaquor with the arguments, behind the command `wrapper` when one is given
    // (found on PATH, e.g. {"prlimit", "--nofile=64:64", "--"}); standard output and error
    // go to `logFile`.
    Child(const std::vector<std::string>& args, const std::string& logFile,
          const std::vector<std::string>& wrapper = {}) {
        std::vector<std::string> all = wrapper;
        all.push_back(BinDir() + "/vaquor");
        all.insert(all.end(), args.begin(), args.end());
        std::vector<char*> argv;
        for (auto& a : all)
            argv.push_back(a.data());
        argv.push_back(nullptr);
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addopen(&actions, 1, logFile.c_str(),
                                         O_WRONLY | O_CREAT | O_APPEND, 0600);
        posix_spawn_file_actions_adddup2(&actions, 1, 2);
        if (posix_spawnp(&pid_, argv[0], &actions, nullptr, argv.data(), environ) != 0)
            pid_ = -1;
        posix_spawn_file_actions_destroy(&actions);
    }
    ~Child() {
        if (pid_ > 0) {
            kill(pid_, SIGKILL);
            waitpid(pid_, nullptr, 0);
        }
    }
    Child(const Child&) = delete;
    Child& operator=(const Child&) = delete;

    pid_t Pid() const { return pid_; }
    bool Running() const { return pid_ > 0 && waitpid(pid_, nullptr, WNOHANG) == 0; }
    // The exit code; -1 when it did not end in time (it is killed then), 128 + signal when
    // a signal ended it.
    int Wait(int timeoutMs = kLongMs) {
        const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
        while (pid_ > 0) {
            int status = 0;
            const pid_t r = waitpid(pid_, &status, WNOHANG);
            if (r == pid_) {
                pid_ = -1;
                return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
            }
            if (std::chrono::steady_clock::now() > end)
                return -1;
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        return -1;
    }

private:
    pid_t pid_ = -1;
};

inline bool WaitUntil(const std::function<bool()>& done, int timeoutMs = kLongMs) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    while (!done()) {
        if (std::chrono::steady_clock::now() > end)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return true;
}

inline bool Connectable(const std::string& path) {
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strncpy(addr.sun_path, path.c_str(), sizeof addr.sun_path - 1);
    const int fd = socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
    const bool ok = connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) == 0;
    close(fd);
    return ok;
}

// Waits until a headless copy serves its control endpoint, which it opens last.
inline bool Ready(const CatalogEnv& env, const Child& child) {
    return WaitUntil(
               [&] { return !child.Running() || Connectable(env.Runtime() + "/tfrmMain"); }) &&
           child.Running();
}

} // namespace vq::test
