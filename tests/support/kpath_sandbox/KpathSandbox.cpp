#include "KpathSandbox.h"

#include <dirent.h>
#include <fcntl.h>
#include <linux/bpf.h>
#include <net/if.h>
#include <sched.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <thread>

namespace vq::test {
namespace {

constexpr const char* kPrefix = "vaquor-kpath-test-";

std::string ReadAll(const std::string& path) {
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

bool WriteText(const std::string& path, const std::string& text) {
    int fd = open(path.c_str(), O_WRONLY | O_CLOEXEC);
    if (fd < 0)
        return false;
    bool ok = write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
    close(fd);
    return ok;
}

// A trivial socket filter: whether this kernel takes BPF programs from this process.
std::string BpfRefusal() {
    struct bpf_insn prog[2] = {};
    prog[0].code = BPF_ALU64 | BPF_MOV | BPF_K; // r0 = 0
    prog[1].code = BPF_JMP | BPF_EXIT;
    union bpf_attr attr;
    std::memset(&attr, 0, sizeof attr);
    attr.prog_type = BPF_PROG_TYPE_SOCKET_FILTER;
    attr.insns = reinterpret_cast<uint64_t>(prog);
    attr.insn_cnt = 2;
    static const char license[] = "GPL";
    attr.license = reinterpret_cast<uint64_t>(license);
    long fd = syscall(SYS_bpf, BPF_PROG_LOAD, &attr, sizeof attr);
    if (fd < 0)
        return std::string("the kernel refuses BPF programs (") + std::strerror(errno) + ")";
    close(static_cast<int>(fd));
    return "";
}

// Whether this process may make a network namespace (tried in a child).
bool CanMakeNetworkNamespace() {
    pid_t child = fork();
    if (child == 0)
        _exit(unshare(CLONE_NEWNET) == 0 ? 0 : 1);
    int status = 0;
    return child > 0 && waitpid(child, &status, 0) == child && WIFEXITED(status) &&
           WEXITSTATUS(status) == 0;
}

bool LoopbackUp() {
    int s = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (s < 0)
        return false;
    ifreq request{};
    std::strncpy(request.ifr_name, "lo", IFNAMSIZ - 1);
    bool ok = ioctl(s, SIOCGIFFLAGS, &request) == 0;
    request.ifr_flags |= IFF_UP;
    ok = ok && ioctl(s, SIOCSIFFLAGS, &request) == 0;
    close(s);
    return ok;
}

// Ends every process in a cgroup and removes it; true when it is gone.
bool RemoveCgroup(const std::string& path) {
    for (int round = 0; round < 500; round++) {
        if (rmdir(path.c_str()) == 0 || errno == ENOENT)
            return true;
        if (!WriteText(path + "/cgroup.kill", "1")) { // before Linux 5.14: one by one
            std::istringstream procs(ReadAll(path + "/cgroup.procs"));
            pid_t pid;
            while (procs >> pid)
                kill(pid, SIGKILL);
        }
        while (waitpid(-1, nullptr, WNOHANG) > 0) {
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
}

// Cgroups of earlier runs whose test process is gone.
void RemoveLeftovers(const std::string& mount) {
    DIR* dir = opendir(mount.c_str());
    if (!dir)
        return;
    std::vector<std::string> stale;
    while (dirent* entry = readdir(dir)) {
        std::string name = entry->d_name;
        if (name.rfind(kPrefix, 0) != 0)
            continue;
        pid_t owner = static_cast<pid_t>(std::atoi(name.c_str() + std::strlen(kPrefix)));
        if (owner > 0 && kill(owner, 0) != 0 && errno == ESRCH)
            stale.push_back(mount + "/" + name);
    }
    closedir(dir);
    for (const std::string& path : stale)
        RemoveCgroup(path);
}

} // namespace

bool KpathRequired() {
    const char* v = std::getenv("VAQUOR_REQUIRE_KPATH");
    return v && std::strcmp(v, "1") == 0;
}

std::string Cgroup2Mount() {
    std::ifstream in("/proc/self/mountinfo");
    std::string line;
    while (std::getline(in, line)) {
        // ID PARENT MAJ:MIN ROOT MOUNTPOINT OPTIONS [OPTIONAL...] - FSTYPE SOURCE SUPER
        size_t dash = line.find(" - ");
        if (dash == std::string::npos)
            continue;
        std::istringstream after(line.substr(dash + 3));
        std::string type;
        after >> type;
        if (type != "cgroup2")
            continue;
        std::istringstream before(line.substr(0, dash));
        std::string id, parent, device, root, point;
        before >> id >> parent >> device >> root >> point;
        return point;
    }
    return "";
}

std::string KpathUnavailable() {
    if (geteuid() != 0)
        return "needs root (BPF programs, a cgroup and a network namespace of its own)";
    if (Cgroup2Mount().empty())
        return "no cgroup v2 hierarchy is mounted";
    if (access("/sys/kernel/btf/vmlinux", R_OK) != 0)
        return "the kernel has no BTF (/sys/kernel/btf/vmlinux)";
    std::string bpf = BpfRefusal();
    if (!bpf.empty())
        return bpf;
    if (!CanMakeNetworkNamespace())
        return "no private network namespace can be made here";
    return "";
}

bool KpathSandbox::Create(std::string& error) {
    std::string mount = Cgroup2Mount();
    if (mount.empty()) {
        error = "no cgroup v2 hierarchy is mounted";
        return false;
    }
    if (unshare(CLONE_NEWNET) != 0 || !LoopbackUp()) {
        error = std::string("cannot make a private network namespace: ") + std::strerror(errno);
        return false;
    }
    RemoveLeftovers(mount);
    static int serial = 0;
    cgroup_ = mount + "/" + kPrefix + std::to_string(getpid()) + "-" + std::to_string(++serial);
    if (mkdir(cgroup_.c_str(), 0755) != 0) {
        error = "cannot make the cgroup " + cgroup_ + ": " + std::strerror(errno);
        cgroup_.clear();
        return false;
    }
    char folder[] = "/tmp/vaquor-kpath-test-XXXXXX";
    if (!mkdtemp(folder)) {
        error = std::string("cannot make a temporary folder: ") + std::strerror(errno);
        return false;
    }
    folder_ = folder;
    return true;
}

KpathSandbox::~KpathSandbox() {
    if (!cgroup_.empty())
        RemoveCgroup(cgroup_);
    for (pid_t pid : started_)
        waitpid(pid, nullptr, WNOHANG);
    if (!folder_.empty()) {
        for (pid_t pid : started_)
            unlink(OutputPath(pid).c_str());
        rmdir(folder_.c_str());
    }
}

std::string KpathSandbox::OutputPath(pid_t pid) const {
    auto it = outputs_.find(pid);
    return it == outputs_.end() ? "" : it->second;
}

pid_t KpathSandbox::Start(const std::vector<std::string>& argv, int uid) {
    std::vector<std::string> args;
    if (uid >= 0)
        args = {"setpriv", "--reuid=" + std::to_string(uid), "--regid=" + std::to_string(uid),
                "--clear-groups", "--"};
    args.insert(args.end(), argv.begin(), argv.end());
    std::vector<char*> raw;
    for (std::string& a : args)
        raw.push_back(a.data());
    raw.push_back(nullptr);
    // Everything the child needs is made here: after fork it only opens, writes and execs
    // (the test's server threads may hold locks that the child would wait on forever).
    const std::string procs = cgroup_ + "/cgroup.procs";
    const std::string out = folder_ + "/out-" + std::to_string(++serial_);

    int ready[2];
    if (pipe2(ready, O_CLOEXEC) != 0)
        return -1;
    pid_t pid = fork();
    if (pid < 0)
        return -1;
    if (pid == 0) {
        close(ready[0]);
        int fd = open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0666);
        int null = open("/dev/null", O_RDONLY);
        if (fd < 0 || null < 0 || dup2(null, 0) < 0 || dup2(fd, 1) < 0 || dup2(fd, 2) < 0)
            _exit(126);
        fchmod(1, 0666); // another user writes it too
        int cg = open(procs.c_str(), O_WRONLY | O_CLOEXEC);
        if (cg < 0 || write(cg, "0", 1) != 1)
            _exit(125);
        close(cg);
        close(ready[1]); // in the cgroup now
        execvp(raw[0], raw.data());
        _exit(127);
    }
    close(ready[1]);
    char byte;
    while (read(ready[0], &byte, 1) < 0 && errno == EINTR) {
    }
    close(ready[0]);
    started_.push_back(pid);
    outputs_[pid] = out;
    return pid;
}

std::string KpathSandbox::Output(pid_t pid) const {
    return ReadAll(OutputPath(pid));
}

SandboxRun KpathSandbox::Wait(pid_t pid, std::chrono::milliseconds timeout) {
    SandboxRun r;
    auto begin = std::chrono::steady_clock::now();
    int status = 0;
    while (true) {
        pid_t done = waitpid(pid, &status, WNOHANG);
        if (done == pid)
            break;
        if (done < 0) {
            status = -1;
            break;
        }
        if (std::chrono::steady_clock::now() - begin > timeout) {
            r.TimedOut = true;
            kill(pid, SIGKILL);
            waitpid(pid, &status, 0);
            break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    r.Elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(
        std::chrono::steady_clock::now() - begin);
    if (status >= 0)
        r.Status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    r.Output = Output(pid);
    return r;
}

SandboxRun KpathSandbox::Run(const std::vector<std::string>& argv, std::chrono::milliseconds timeout,
                            int uid) {
    pid_t pid = Start(argv, uid);
    if (pid < 0)
        return SandboxRun{};
    return Wait(pid, timeout);
}

} // namespace vq::test
