// The real headless controller holding many sockets: 50 processes under the provider module,
// each with 1,000 idle connections to a server on 127.0.0.1. Reports the controller's
// resident memory and its CPU while the connections stay open and idle. Goals at 50,000
// sockets: under 300 MB and under 1% of a core. VQ_BENCH_SECONDS sets the idle measure
// (10 s) and VQ_BENCH_FILL_SECONDS the wait before it while the histories fill (160 s),
// VQ_BENCH_PROCESSES and VQ_BENCH_SOCKETS the shape (50 x 1,000).
#include <arpa/inet.h>
#include <algorithm>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <netinet/in.h>
#include <poll.h>
#include <string>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace {

using Env = std::map<std::string, std::string>;

long EnvNumber(const char* name, long fallback) {
    const char* s = std::getenv(name);
    return s && *s ? std::atol(s) : fallback;
}

std::string RealPath(const std::string& p) {
    char buf[4096];
    return realpath(p.c_str(), buf) ? buf : p;
}

// Runs argv with env and waits for it; its exit status, -1 when it did not end normally.
int Run(const std::vector<std::string>& argv, const Env& env) {
    const pid_t pid = fork();
    if (pid == 0) {
        for (const auto& [k, v] : env)
            setenv(k.c_str(), v.c_str(), 1);
        const int devnull = open("/dev/null", O_WRONLY);
        dup2(devnull, 1);
        dup2(devnull, 2);
        std::vector<char*> args;
        for (const auto& a : argv)
            args.push_back(const_cast<char*>(a.c_str()));
        args.push_back(nullptr);
        execv(args[0], args.data());
        _exit(127);
    }
    int st = 0;
    waitpid(pid, &st, 0);
    return WIFEXITED(st) ? WEXITSTATUS(st) : -1;
}

// A child whose standard input and output are pipes to us.
struct Child {
    pid_t pid = -1;
    int in = -1;  // its standard input: closing it ends a holder
    int out = -1; // its standard output
};

// quiet: standard input and output go to /dev/null instead (a child we never read).
Child Spawn(const std::vector<std::string>& argv, const Env& env, bool quiet = false) {
    int in[2], out[2];
    if (pipe2(in, O_CLOEXEC) != 0 || pipe2(out, O_CLOEXEC) != 0)
        return {};
    Child c;
    c.pid = fork();
    if (c.pid == 0) {
        for (const auto& [k, v] : env)
            setenv(k.c_str(), v.c_str(), 1);
        const int devnull = open("/dev/null", O_RDWR);
        dup2(quiet ? devnull : in[0], 0);
        dup2(quiet ? devnull : out[1], 1);
        dup2(devnull, 2);
        std::vector<char*> args;
        for (const auto& a : argv)
            args.push_back(const_cast<char*>(a.c_str()));
        args.push_back(nullptr);
        execv(args[0], args.data());
        _exit(127);
    }
    close(in[0]);
    close(out[1]);
    c.in = in[1];
    c.out = out[0];
    return c;
}

// The number after "name=" in what the child printed first, -1 when it printed none in time.
long ReadFigure(int fd, const std::string& name, int timeoutMs) {
    std::string text;
    char buf[256];
    while (text.find('\n') == std::string::npos) {
        pollfd p{fd, POLLIN, 0};
        if (poll(&p, 1, timeoutMs) <= 0)
            return -1;
        const ssize_t n = read(fd, buf, sizeof buf);
        if (n <= 0)
            return -1;
        text.append(buf, static_cast<size_t>(n));
    }
    const size_t at = text.find(name + "=");
    return at == std::string::npos ? -1 : std::atol(text.c_str() + at + name.size() + 1);
}

// A listener on 127.0.0.1 in a process of its own that accepts every connection and holds
// it, idle, until stopped: each holds what one process's descriptor limit allows, so
// several of them hold the other ends of every connection.
class HoldServer {
public:
    HoldServer() {
        int port[2];
        if (pipe2(port, O_CLOEXEC) != 0)
            return;
        pid_ = fork();
        if (pid_ == 0) {
            close(port[0]);
            Serve(port[1]);
            _exit(0);
        }
        close(port[1]);
        if (read(port[0], &port_, sizeof port_) != sizeof port_)
            port_ = 0;
        close(port[0]);
    }
    // The kernel closes what the server held.
    ~HoldServer() {
        if (pid_ > 0) {
            kill(pid_, SIGKILL);
            waitpid(pid_, nullptr, 0);
        }
    }
    HoldServer(const HoldServer&) = delete;
    HoldServer& operator=(const HoldServer&) = delete;
    int Port() const { return port_; }

private:
    static void Serve(int portPipe) {
        const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof a;
        int port = 0;
        if (fd >= 0 && bind(fd, reinterpret_cast<sockaddr*>(&a), len) == 0 &&
            listen(fd, 4096) == 0 && getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) == 0)
            port = ntohs(a.sin_port);
        if (write(portPipe, &port, sizeof port) != sizeof port || port == 0)
            return;
        close(portPipe);
        while (accept4(fd, nullptr, nullptr, SOCK_CLOEXEC) >= 0 || errno == EINTR) {
        }
        pause(); // out of descriptors: hold what is open
    }
    pid_t pid_ = -1;
    int port_ = 0;
};

// CPU seconds (user and system) a process has used so far; -1 when it can not be read.
double CpuSeconds(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    size_t at = text.rfind(')');
    if (at == std::string::npos)
        return -1;
    // After the name: the state is field 3, utime and stime are fields 14 and 15.
    std::vector<std::string> fields;
    for (at += 2; at < text.size();) {
        const size_t end = text.find(' ', at);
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

// Resident memory of a process in MB; -1 when it can not be read.
double ResidentMb(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(in, line))
        if (line.rfind("VmRSS:", 0) == 0)
            return std::atof(line.c_str() + 6) / 1024.0;
    return -1;
}

} // namespace

int main() {
    signal(SIGPIPE, SIG_IGN);
    const long processes = EnvNumber("VQ_BENCH_PROCESSES", 50);
    const long perProcess = EnvNumber("VQ_BENCH_SOCKETS", 1000);
    const double idleSeconds = static_cast<double>(EnvNumber("VQ_BENCH_SECONDS", 10));
    const double fillSeconds = static_cast<double>(EnvNumber("VQ_BENCH_FILL_SECONDS", 160));
    const std::string bin = VQ_BIN_DIR, hold = RealPath(VQ_HOLD_CLIENT);
    for (const auto& f : {bin + "/vaquor", bin + "/vqreg", bin + "/vqrun", hold}) {
        if (access(f.c_str(), X_OK) != 0) {
            std::printf("controller scale bench: %s is missing, nothing measured\n", f.c_str());
            return 1;
        }
    }
    // Each server process holds the other ends of as many connections as its descriptor
    // limit allows.
    rlimit lim{};
    getrlimit(RLIMIT_NOFILE, &lim);
    const long perServer = static_cast<long>(std::min<rlim_t>(lim.rlim_cur, 1 << 20)) - 64;
    if (perServer < perProcess + 64) {
        std::printf("controller scale bench: the descriptor limit (%lu) is below one process's "
                    "%ld connections; nothing measured\n",
                    static_cast<unsigned long>(lim.rlim_cur), perProcess);
        return 1;
    }

    char tmpl[] = "/tmp/vq-scale-bench-XXXXXX";
    if (!mkdtemp(tmpl))
        return 1;
    const std::string root = tmpl;
    const Env env{{"VAQUOR_HOME", root + "/home"},
                  {"VAQUOR_RUNTIME_DIR", root + "/run"},
                  {"VAQUOR_CATALOG", root + "/catalog"},
                  {"VAQUOR_PRELOAD_LIST", root + "/preload"},
                  {"XDG_CONFIG_HOME", root + "/config"}};
    mkdir((root + "/home").c_str(), 0700);
    mkdir((root + "/run").c_str(), 0700);
    auto reg = [&](std::vector<std::string> args) {
        args.insert(args.begin(), bin + "/vqreg");
        if (Run(args, env) != 0)
            std::fprintf(stderr, "vqreg %s failed\n", args[2].c_str());
    };
    // Loopback connections are managed like any other, and the holder may connect.
    reg({"add", "\\SOFTWARE\\Vaquor\\network", "loopback_exclude", "--type", "text", "--data",
         "False"});
    reg({"add", "\\SOFTWARE\\Vaquor\\Applications\\" + hold, "perms", "--type", "binary", "--data",
         "070101"});

    const std::string netcon = root + "/run/netcon";
    Child ctl = Spawn({bin + "/vaquor", "--headless"}, env, true);
    for (int i = 0; i < 3000 && access(netcon.c_str(), F_OK) != 0; ++i)
        usleep(10000);
    int status = 0;
    if (access(netcon.c_str(), F_OK) != 0) {
        std::printf("controller scale bench: the controller did not start\n");
        status = 1;
    }
    double emptyMb = -1, fullMb = -1, idleShare = -1, idleEmptyShare = -1;
    long opened = 0;
    if (status == 0) {
        sleep(2);
        emptyMb = ResidentMb(ctl.pid);
        double cpu = CpuSeconds(ctl.pid);
        sleep(3);
        idleEmptyShare = (CpuSeconds(ctl.pid) - cpu) / 3 * 100;

        // Several server ports also keep the loopback's ephemeral ports enough.
        std::vector<std::unique_ptr<HoldServer>> servers;
        const long serverCount = std::max(4L, (processes * perProcess + perServer - 1) / perServer);
        std::string ports;
        for (long i = 0; i < serverCount; ++i) {
            servers.push_back(std::make_unique<HoldServer>());
            ports += (ports.empty() ? "" : ",") + std::to_string(servers.back()->Port());
        }
        std::vector<Child> holders;
        for (long i = 0; i < processes; ++i) {
            holders.push_back(
                Spawn({bin + "/vqrun", hold, ports, std::to_string(perProcess)}, env));
            const long n = ReadFigure(holders.back().out, "open", 120000);
            opened += n > 0 ? n : 0;
        }
        // Every socket's history fills in its first 500 sweeps (150 s); what the controller
        // keeps is measured once they are full.
        usleep(static_cast<useconds_t>(fillSeconds * 1e6));
        fullMb = ResidentMb(ctl.pid);
        cpu = CpuSeconds(ctl.pid);
        usleep(static_cast<useconds_t>(idleSeconds * 1e6));
        idleShare = (CpuSeconds(ctl.pid) - cpu) / idleSeconds * 100;
        for (Child& h : holders) {
            close(h.in);
            waitpid(h.pid, nullptr, 0);
            close(h.out);
        }
    }
    if (ctl.pid > 0) {
        kill(ctl.pid, SIGTERM);
        waitpid(ctl.pid, nullptr, 0);
        close(ctl.in);
        close(ctl.out);
    }
    std::error_code ec;
    std::filesystem::remove_all(root, ec);
    if (status != 0)
        return status;

    const long sockets = processes * perProcess;
    std::printf("\nThe headless controller with %ld processes x %ld idle connections (%ld open)\n",
                processes, perProcess, opened);
    std::printf("%-52s %-20s %-10s\n", "Goals", "measured", "goal");
    auto row = [](const char* what, const std::string& measured, const char* goal, bool met) {
        std::printf("%-52s %-20s %-10s %s\n", what, measured.c_str(), goal,
                    *goal == '-' ? ""
                    : met        ? "met"
                                 : "missed");
    };
    char buf[64];
    std::snprintf(buf, sizeof buf, "%.0f MB", fullMb);
    row("controller resident memory, histories full", buf, sockets >= 50000 ? "<= 300 MB" : "-",
        fullMb > 0 && fullMb <= 300);
    std::snprintf(buf, sizeof buf, "%.0f MB", emptyMb);
    row("  the same before the first socket", buf, "-", true);
    std::snprintf(buf, sizeof buf, "%.2f kB", (fullMb - emptyMb) * 1024 / std::max(1L, opened));
    row("  per open socket", buf, "-", true);
    std::snprintf(buf, sizeof buf, "%.2f%% of a core", idleShare);
    row("controller CPU, sockets open and idle", buf, sockets >= 50000 ? "<= 1%" : "-",
        idleShare >= 0 && idleShare <= 1);
    std::snprintf(buf, sizeof buf, "%.2f%% of a core", idleEmptyShare);
    row("  the same before the first socket", buf, "-", true);
    return opened == sockets ? 0 : 1;
}
