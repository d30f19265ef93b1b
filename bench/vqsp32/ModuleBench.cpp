// The provider module beside trickle, in one run: how closely each keeps download and
// upload limits for a blocking client, a poll-driven client and curl; the throughput of
// unlimited transfers (large reads, 8 kB reads, curl); the cost of one small send beside
// a raw SOCK_SEQPACKET round trip; the controller's CPU while many sockets wait for their
// allowance; how soon a late starter under a shared limit reaches its share; and how many
// sockets of one program (spread over threads) keep one application limit. Our side
// runs against the real headless controller. Every figure is printed with its goal.

#include <algorithm>
#include <arpa/inet.h>
#include <atomic>
#include <cerrno>
#include <cmath>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <functional>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <netinet/in.h>
#include <poll.h>
#include <string>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

using Env = std::map<std::string, std::string>;

// Taken from the steady clock, so a change of the system time can not bend a measurement. Only
// differences between two calls mean anything.
double Now() {
    using namespace std::chrono;
    return duration<double>(steady_clock::now().time_since_epoch()).count();
}

// Sets the length of each rate run and also the window over which a Sink counts bytes; uploadRun
// divides by the same value, so all of them have to read it here.
double Seconds() {
    const char* s = std::getenv("VQ_BENCH_SECONDS"); // shorter runs while working on it
    return s ? std::atof(s) : 10.0;
}

// Whether a group of rows runs: VQ_BENCH_ROWS lists the groups to run ("shaping",
// "unlimited", "small", "wait", "late", "many", separated by commas); unset runs them all.
bool Wanted(const std::string& group) {
    const char* rows = std::getenv("VQ_BENCH_ROWS");
    if (!rows || !*rows)
        return true;
    // Commas around both the list and the name make the match a whole-word one: with
    // "shaping,late", ",late," is found but ",lat," is not. A space after a comma would become
    // part of the name and stop it from matching.
    const std::string list = std::string(",") + rows + ",";
    return list.find("," + group + ",") != std::string::npos;
}

// Resolves symbolic links, and hands back the path as given when it can not be resolved.
// Controller::Limits builds its keys from these paths and the runs start the programs by the same
// strings, so the two agree.
std::string RealPath(const std::string& p) {
    char buf[4096];
    return realpath(p.c_str(), buf) ? buf : p;
}

// Runs a program and returns its standard output (empty on failure to start).
std::string Capture(const std::vector<std::string>& argv, const Env& env, int* status = nullptr) {
    // The child writes into this pipe and the parent reads it to the end before waiting. The other
    // way round, a child with more output than the pipe holds would block on its write while the
    // parent waited for its exit.
    int out[2];
    if (pipe(out) != 0)
        return {};
    pid_t pid = fork();
    if (pid == 0) {
        // Set after the fork, so the variables reach this child alone and the bench's own
        // environment stays as it was. Whatever env does not name is inherited.
        for (const auto& [k, v] : env)
            setenv(k.c_str(), v.c_str(), 1);
        dup2(out[1], 1);
        close(out[0]);
        close(out[1]);
        int devnull = open("/dev/null", O_WRONLY);
        dup2(devnull, 2);
        std::vector<char*> args;
        for (const auto& a : argv)
            args.push_back(const_cast<char*>(a.c_str()));
        args.push_back(nullptr);
        execvp(args[0], args.data());
        // Reached only when execvp fails. _exit skips the parent's exit handlers and stdio
        // buffers, which the fork copied, and 127 is the shell's usual status for a command that
        // can not be run.
        _exit(127);
    }
    // The read loop below ends when no write end is open any more, so the parent's copy has to go
    // first, or the loop would never see the end.
    close(out[1]);
    std::string text;
    char buf[4096];
    ssize_t n;
    while ((n = read(out[0], buf, sizeof buf)) > 0)
        text.append(buf, static_cast<size_t>(n));
    close(out[0]);
    int st = 0;
    waitpid(pid, &st, 0);
    // A program ended by a signal has no exit code and is reported as -1.
    if (status)
        *status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
    return text;
}

// Reads the number after the first "name=" in a program's output: for "size=4096 time=2.0", "time"
// gives 2.0. A missing name gives -1. The search is for plain text, so a name must not be the tail
// of another that is printed before it.
double Figure(const std::string& text, const std::string& name) {
    size_t p = text.find(name + "=");
    return p == std::string::npos ? -1 : std::atof(text.c_str() + p + name.size() + 1);
}

// A listener on 127.0.0.1 that runs serve(fd) for each connection on its own thread.
class Server {
public:
    template <typename F> explicit Server(F serve) {
        fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        int one = 1;
        setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof a;
        bind(fd_, reinterpret_cast<sockaddr*>(&a), len);
        listen(fd_, 1024); // many sockets connect at once
        getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
        port_ = ntohs(a.sin_port);
        thread_ = std::thread([this, serve] {
            while (!stop_) {
                pollfd p{fd_, POLLIN, 0};
                if (poll(&p, 1, 100) <= 0)
                    continue;
                int c = accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
                if (c >= 0)
                    std::thread([serve, c] {
                        serve(c);
                        close(c);
                    }).detach();
            }
        });
    }
    ~Server() {
        stop_ = true;
        thread_.join();
        close(fd_);
    }
    int Port() const { return port_; }

private:
    int fd_ = -1;
    int port_ = 0;
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

// The blocking send goes at the pace at which the client reads, so a limit on the client slows
// this side too. It ends when the client closes; MSG_NOSIGNAL turns that into an error return
// instead of a SIGPIPE.
void SendForever(int fd) {
    std::vector<char> buf(65536, 'd');
    while (send(fd, buf.data(), buf.size(), MSG_NOSIGNAL) > 0) {
    }
}

void HttpForever(int fd) {
    std::string req;
    char c;
    // Reads one byte at a time, to stop exactly at the blank line that ends the request header. A
    // client that closes early ends the loop as well, and the sends that follow then fail.
    while (req.find("\r\n\r\n") == std::string::npos && recv(fd, &c, 1, 0) == 1)
        req += c;
    // The promised length of 10^12 bytes is far beyond what a run can move (250 GB/s for the 4
    // second curl run), so curl stops at its --max-time and not at the end of the body.
    std::string head = "HTTP/1.1 200 OK\r\nContent-Length: 1000000000000\r\n\r\n";
    send(fd, head.data(), head.size(), MSG_NOSIGNAL);
    SendForever(fd);
}

// What a sink saw of the last connection that ended: bytes within the first `window`
// seconds after the first byte, and the largest 100 ms burst.
struct SinkResult {
    double bytes = 0;
    double burst = 0;
};

class Sink {
public:
    Sink() : server_([this](int fd) { Serve(fd); }) {}
    int Port() const { return server_.Port(); }
    SinkResult Last() {
        std::lock_guard<std::mutex> g(lock_);
        return last_;
    }
    // Called before each upload run, so that a run that never reaches the sink reads as 0 bytes
    // and not as the result of the run before.
    void Reset() {
        std::lock_guard<std::mutex> g(lock_);
        last_ = {};
    }

private:
    void Serve(int fd) {
        std::vector<std::pair<double, size_t>> s;
        // Room for about a million samples up front, so that growing the vector does not disturb
        // the arrival times being recorded.
        s.reserve(1 << 20);
        std::vector<char> buf(1 << 16);
        ssize_t n;
        // Only time and size are recorded while data comes in; the sums are worked out after the
        // connection has ended.
        while ((n = recv(fd, buf.data(), buf.size(), 0)) > 0)
            s.push_back({Now(), static_cast<size_t>(n)});
        if (s.size() < 2)
            return;
        SinkResult r;
        double window = Seconds();
        size_t sum = 0;
        // A sliding window: j takes in each chunk and i drops those 100 ms or more older than it.
        // With 10 bytes each at 0, 0.04 and 0.12 s, the third brings the sum to 30, the first
        // leaves as 0.12 s old, and the burst stays 20. i can not pass j, since a chunk is 0 s
        // older than itself.
        for (size_t i = 0, j = 0; j < s.size(); ++j) {
            if (s[j].first - s[0].first < window)
                r.bytes += static_cast<double>(s[j].second);
            sum += s[j].second;
            while (s[j].first - s[i].first >= 0.1)
                sum -= s[i++].second;
            r.burst = std::max(r.burst, static_cast<double>(sum));
        }
        std::lock_guard<std::mutex> g(lock_);
        last_ = r;
    }
    std::mutex lock_;
    SinkResult last_;
    // Declared last on purpose: lock_ and last_ exist before the accept thread starts, and the
    // server is destroyed, its thread joined, before they are.
    Server server_;
};

// The raw round trip our requests ride on: a 12-byte packet and a 4-byte reply between
// two processes.
double RawRoundTripUs(int count) {
    int sv[2];
    socketpair(AF_UNIX, SOCK_SEQPACKET, 0, sv);
    pid_t pid = fork();
    if (pid == 0) {
        // The child has to drop its copy of the parent's end. Otherwise its recv would not report
        // the end when the parent closes sv[0], and the waitpid below would hang.
        close(sv[0]);
        char req[12];
        int32_t reply = 0;
        // SOCK_SEQPACKET keeps packet boundaries, so a request arrives whole or not at all. The 0
        // returned after the parent closes its end finishes the loop.
        while (recv(sv[1], req, sizeof req, 0) == 12)
            send(sv[1], &reply, sizeof reply, 0);
        _exit(0);
    }
    close(sv[1]);
    char req[12] = {};
    int32_t reply;
    // A thousand untimed round trips first, so that the start-up of the child is not part of the
    // average.
    for (int i = 0; i < 1000; ++i) {
        send(sv[0], req, sizeof req, 0);
        recv(sv[0], &reply, sizeof reply, 0);
    }
    double start = Now();
    for (int i = 0; i < count; ++i) {
        send(sv[0], req, sizeof req, 0);
        recv(sv[0], &reply, sizeof reply, 0);
    }
    double us = (Now() - start) * 1e6 / count;
    close(sv[0]);
    waitpid(pid, nullptr, 0);
    return us;
}

struct Paths {
    std::string bin = VQ_BIN_DIR;
    std::string client = RealPath(VQ_CLIENT);
    std::string curl = RealPath("/usr/bin/curl");
};

class Controller {
public:
    Controller(const Paths& p, Env env) : p_(p), env_(std::move(env)) {}
    ~Controller() { Stop(); }
    void Reg(std::vector<std::string> args) {
        args.insert(args.begin(), p_.bin + "/vqreg");
        int st = 0;
        Capture(args, env_, &st);
        if (st != 0)
            std::fprintf(stderr, "vqreg %s failed\n", args[1].c_str());
    }
    void Limits(bool upload, int kbps) {
        for (const auto& exe : {p_.client, p_.curl}) {
            std::string key = "\\SOFTWARE\\Vaquor\\Applications\\" + exe;
            Reg({"add", key, "perms", "--type", "binary", "--data", "070101"});
            Reg({"add", key, "LimDL", "--type", "text", "--data",
                 !upload && kbps ? "True" : "False"});
            Reg({"add", key, "LimUL", "--type", "text", "--data",
                 upload && kbps ? "True" : "False"});
            if (kbps) // no limit: the rate stays as it was
                Reg({"add", key, upload ? "ULLimit" : "DLLimit", "--type", "text", "--data",
                     std::to_string(kbps * 1024)});
        }
    }
    bool Start() {
        std::string netcon = env_["VAQUOR_RUNTIME_DIR"] + "/netcon";
        unlink(netcon.c_str());
        pid_ = fork();
        if (pid_ == 0) {
            for (const auto& [k, v] : env_)
                setenv(k.c_str(), v.c_str(), 1);
            int devnull = open("/dev/null", O_WRONLY);
            dup2(devnull, 1);
            dup2(devnull, 2);
            execl((p_.bin + "/vaquor").c_str(), "vaquor", "--headless", nullptr);
            _exit(127);
        }
        for (int i = 0; i < 3000 && access(netcon.c_str(), F_OK) != 0; ++i)
            usleep(10000);
        return access(netcon.c_str(), F_OK) == 0;
    }
    pid_t Pid() const { return pid_; }
    void Stop() {
        if (pid_ > 0) {
            kill(pid_, SIGTERM);
            waitpid(pid_, nullptr, 0);
            pid_ = -1;
        }
    }

private:
    const Paths& p_;
    Env env_;
    pid_t pid_ = -1;
};

struct Row {
    std::string what;
    // A negative value means not measured: Cell prints it as "-" or leaves the burst out, and the
    // goals skip a negative burst.
    double ours = -1, oursBurst = -1, trickle = -1, trickleBurst = -1;
};

// Cell(0.98, 1.2) gives "0.980 (1.20)"; with a negative burst it gives "0.980" alone.
std::string Cell(double v, double burst) {
    char buf[64];
    if (v < 0)
        return "-";
    if (burst < 0)
        std::snprintf(buf, sizeof buf, "%.3f", v);
    else
        std::snprintf(buf, sizeof buf, "%.3f (%.2f)", v, burst);
    return buf;
}

// CPU seconds (user and system) a process has used so far; -1 when it can not be read.
double CpuSeconds(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // The name stands in parentheses and may itself hold spaces or a ')', so the fields are
    // counted from the last ')' in the text.
    size_t close = text.rfind(')');
    if (close == std::string::npos)
        return -1;
    // Fields after the name: state is field 3; utime and stime are fields 14 and 15.
    std::vector<std::string> fields;
    size_t at = close + 2;
    while (at < text.size()) {
        size_t end = text.find(' ', at);
        fields.push_back(text.substr(at, end - at));
        if (end == std::string::npos)
            break;
        at = end + 1;
    }
    if (fields.size() < 13)
        return -1;
    // fields[0] is field 3, so fields 14 and 15 are at 11 and 12, and at least 13 entries are
    // needed. The times are in clock ticks: 250 + 50 ticks at 100 per second make 3 seconds.
    return (std::atof(fields[11].c_str()) + std::atof(fields[12].c_str())) /
           static_cast<double>(sysconf(_SC_CLK_TCK));
}

struct Goal {
    std::string what, measured, goal;
    bool met;
};

// fmt must hold exactly one conversion for a double. It serves the report and also builds
// whole-number arguments: "%.0f" with 12 gives "12".
std::string Format(const char* fmt, double v) {
    char buf[64];
    std::snprintf(buf, sizeof buf, fmt, v);
    return buf;
}

} // namespace

int main() {
    signal(SIGPIPE, SIG_IGN);
    Paths p;
    bool haveTrickle = access("/usr/bin/trickle", X_OK) == 0;
    for (const auto& f : {p.bin + "/vaquor", p.bin + "/vqreg", p.bin + "/vqrun", p.client}) {
        if (access(f.c_str(), X_OK) != 0) {
            std::printf("vqsp32 bench: %s is missing, nothing measured\n", f.c_str());
            return 1;
        }
    }
    char tmpl[] = "/tmp/vqsp32-bench-XXXXXX";
    std::string root = mkdtemp(tmpl);
    Env env{{"VAQUOR_HOME", root + "/home"},
            {"VAQUOR_RUNTIME_DIR", root + "/run"},
            {"VAQUOR_CATALOG", root + "/catalog"},
            {"VAQUOR_PRELOAD_LIST", root + "/preload"},
            {"XDG_CONFIG_HOME", root + "/config"}};
    mkdir((root + "/home").c_str(), 0700);
    mkdir((root + "/run").c_str(), 0700);
    Controller ctl(p, env);
    ctl.Reg({"add", "\\SOFTWARE\\Vaquor\\network", "loopback_exclude", "--type", "text", "--data",
             "False"});

    Server raw(SendForever), http(HttpForever);
    Sink sink;
    const double secs = Seconds();
    const std::string secsText = std::to_string(secs);
    std::vector<Row> rows;
    const std::string vqrun = p.bin + "/vqrun";

    using RunFn = std::function<void(const std::vector<std::string>&, const std::string&, int,
                                     double&, double&)>;
    RunFn downloadRun = [&](const std::vector<std::string>& prefix, const std::string& client,
                            int kbps, double& ratio, double& burst) {
        double target = kbps * 1024.0;
        std::vector<std::string> argv = prefix;
        if (client == "curl") {
            for (const auto& a :
                 {p.curl, std::string("-s"), std::string("-o"), std::string("/dev/null"),
                  std::string("--max-time"), secsText, std::string("-w"),
                  std::string("size=%{size_download} time=%{time_total}"),
                  "http://127.0.0.1:" + std::to_string(http.Port()) + "/"})
                argv.push_back(a);
            std::string out = Capture(argv, env);
            ratio = Figure(out, "size") / Figure(out, "time") / target;
            burst = -1; // curl cannot be watched from inside; its rate stands alone
        } else {
            for (const auto& a : {p.client, std::string("download"), std::to_string(raw.Port()),
                                  secsText, std::string("65536"), client})
                argv.push_back(a);
            std::string out = Capture(argv, env);
            ratio = Figure(out, "rate") / target;
            burst = Figure(out, "burst") / (target / 10);
        }
        usleep(1500000); // the next run starts with an empty window
    };
    RunFn uploadRun = [&](const std::vector<std::string>& prefix, const std::string& client,
                          int kbps, double& ratio, double& burst) {
        double target = kbps * 1024.0;
        sink.Reset();
        std::vector<std::string> argv = prefix;
        if (client == "curl") {
            for (const auto& a :
                 {p.curl, std::string("-s"), std::string("-o"), std::string("/dev/null"),
                  std::string("--max-time"), std::to_string(secs + 0.5), std::string("-H"),
                  std::string("Expect:"), std::string("-T"), std::string("/dev/zero"),
                  "http://127.0.0.1:" + std::to_string(sink.Port()) + "/"})
                argv.push_back(a);
        } else {
            for (const auto& a : {p.client, std::string("upload"), std::to_string(sink.Port()),
                                  std::to_string(secs + 0.5), std::string("65536"), client})
                argv.push_back(a);
        }
        Capture(argv, env);
        usleep(300000);
        SinkResult r = sink.Last();
        ratio = r.bytes / secs / target;
        burst = r.burst / (target / 10);
        usleep(1500000);
    };

    const char* clients[] = {"block", "poll", "curl"};
    for (bool upload : {false, true}) {
        if (!Wanted("shaping"))
            break;
        std::vector<int> rates =
            upload ? std::vector<int>{100, 1000} : std::vector<int>{16, 100, 1000, 10000};
        for (int kbps : rates) {
            ctl.Limits(upload, kbps);
            std::vector<Row> block;
            for (const char* c : clients)
                block.push_back({std::string(upload ? "upload " : "download ") +
                                 std::to_string(kbps) + " kB/s, " + c});
            if (!ctl.Start()) {
                std::printf("vqsp32 bench: the controller did not start\n");
                return 1;
            }
            for (size_t i = 0; i < 3; ++i)
                (upload ? uploadRun : downloadRun)({vqrun}, clients[i], kbps, block[i].ours,
                                                   block[i].oursBurst);
            ctl.Stop();
            if (haveTrickle)
                for (size_t i = 0; i < 3; ++i)
                    (upload ? uploadRun : downloadRun)(
                        {"trickle", "-s", upload ? "-u" : "-d", std::to_string(kbps)}, clients[i],
                        kbps, block[i].trickle, block[i].trickleBurst);
            rows.insert(rows.end(), block.begin(), block.end());
        }
    }

    // Unlimited transfers, counted by the controller but not limited: 1 GiB in 64 KiB
    // reads, 256 MiB in 8 kB reads (a client that reads in small pieces), and curl.
    const std::string gib = std::to_string(1024ull * 1024 * 1024);
    const std::string quarter = std::to_string(256ull * 1024 * 1024);
    auto bulk = [&](const std::vector<std::string>& prefix, const std::string& bytes,
                    const std::string& chunk) {
        std::vector<std::string> argv = prefix;
        for (const auto& a :
             {p.client, std::string("bulk"), std::to_string(raw.Port()), bytes, chunk})
            argv.push_back(a);
        return Figure(Capture(argv, env), "seconds");
    };
    auto curlRate = [&](const std::vector<std::string>& prefix) {
        std::vector<std::string> argv = prefix;
        for (const auto& a :
             {p.curl, std::string("-s"), std::string("-o"), std::string("/dev/null"),
              std::string("--max-time"), std::string("4"), std::string("-w"),
              std::string("size=%{size_download} time=%{time_total}"),
              "http://127.0.0.1:" + std::to_string(http.Port()) + "/"})
            argv.push_back(a);
        std::string out = Capture(argv, env);
        return Figure(out, "size") / Figure(out, "time");
    };
    auto small = [&](const std::vector<std::string>& prefix) {
        std::vector<std::string> argv = prefix;
        for (const auto& a :
             {p.client, std::string("small"), std::to_string(sink.Port()), std::string("20000")})
            argv.push_back(a);
        return Figure(Capture(argv, env), "usec");
    };
    ctl.Limits(false, 0);
    // Each figure is the median of three rounds, and each round runs the unmanaged program,
    // trickle and ours back to back, so that all three see the same load of the machine.
    const bool unlimited = Wanted("unlimited"), smallSends = Wanted("small");
    double plainBulk = -1, plainPieces = -1, plainCurl = -1, trickleBulk = -1;
    double oursBulk = -1, oursPieces = -1, oursCurl = -1;
    double plainSmall = -1, trickleSmall = -1, oursSmall = -1, roundTrip = -1;
    if (unlimited || smallSends) {
        constexpr int kRounds = 3;
        std::map<std::string, std::vector<double>> runs;
        auto median = [&](const std::string& name) {
            std::vector<double> v = runs[name];
            if (v.empty())
                return -1.0;
            std::sort(v.begin(), v.end());
            return v[v.size() / 2];
        };
        ctl.Start();
        for (int round = 0; round < kRounds; ++round) {
            if (unlimited) {
                runs["plainBulk"].push_back(bulk({}, gib, "65536"));
                if (haveTrickle)
                    runs["trickleBulk"].push_back(
                        bulk({"trickle", "-s", "-d", "100000000"}, gib, "65536"));
                runs["oursBulk"].push_back(bulk({vqrun}, gib, "65536"));
                runs["plainPieces"].push_back(bulk({}, quarter, "8192"));
                runs["oursPieces"].push_back(bulk({vqrun}, quarter, "8192"));
                runs["plainCurl"].push_back(curlRate({}));
                runs["oursCurl"].push_back(curlRate({vqrun}));
            }
            if (smallSends) {
                runs["plainSmall"].push_back(small({}));
                if (haveTrickle)
                    runs["trickleSmall"].push_back(small({"trickle", "-s", "-u", "100000000"}));
                runs["oursSmall"].push_back(small({vqrun}));
            }
        }
        ctl.Stop();
        plainBulk = median("plainBulk");
        trickleBulk = median("trickleBulk");
        oursBulk = median("oursBulk");
        plainPieces = median("plainPieces");
        oursPieces = median("oursPieces");
        plainCurl = median("plainCurl");
        oursCurl = median("oursCurl");
        plainSmall = median("plainSmall");
        trickleSmall = median("trickleSmall");
        oursSmall = median("oursSmall");
        roundTrip = RawRoundTripUs(20000);
    }

    // 150 sockets of one program waiting for their allowance under 20 kB/s: what the
    // controller and the program spend meanwhile. The controller's goal is measured while
    // the sockets wait (from the 2nd to the 7th second of 8), apart from registering and
    // closing them, which the whole run shows beside it.
    const int waiters = 150;
    const double waitSeconds = 8, steadyFrom = 2, steadyTo = 7;
    double ctlCpu = -1, ctlSteadyCpu = -1, hostCpu = -1;
    if (Wanted("wait")) {
        ctl.Limits(false, 20);
        ctl.Start();
        const auto start = std::chrono::steady_clock::now();
        const double ctlBefore = CpuSeconds(ctl.Pid());
        std::string waitOut;
        std::thread waiting([&] {
            waitOut = Capture({vqrun, p.client, "wait", std::to_string(raw.Port()),
                               std::to_string(waiters), Format("%.0f", waitSeconds)},
                              env);
        });
        auto at = [&](double seconds) {
            std::this_thread::sleep_until(start + std::chrono::duration<double>(seconds));
            return CpuSeconds(ctl.Pid());
        };
        const double steadyBefore = at(steadyFrom);
        ctlSteadyCpu = at(steadyTo) - steadyBefore;
        waiting.join();
        ctlCpu = CpuSeconds(ctl.Pid()) - ctlBefore;
        hostCpu = Figure(waitOut, "cpu");
        ctl.Stop();
    }

    // A late starter: a second reader of the same program joins one that has had the
    // whole 1000 kB/s for two seconds; seconds until it moves at 80% of an even share.
    double reach = -1;
    if (Wanted("late")) {
        ctl.Limits(false, 1000);
        ctl.Start();
        std::thread first([&] {
            Capture({vqrun, p.client, "download", std::to_string(raw.Port()),
                     Format("%.0f", secs + 2), "65536", "block"},
                    env);
        });
        usleep(2000000);
        reach = Figure(Capture({vqrun, p.client, "late", std::to_string(raw.Port()),
                                Format("%.0f", secs), Format("%.0f", 1000 * 1024 / 2.0)},
                               env),
                       "reach");
        first.join();
        ctl.Stop();
    }

    // Many sockets of one program under one application limit: the rate over the run and
    // the largest second after the first, against the limit. One row per line of the table;
    // the client spreads the sockets over the threads (several per thread are polled).
    struct ManyRow {
        int sockets, threads, kbps;
        double rate = -1, worst = -1;
    };
    std::vector<ManyRow> many = {
        {1, 1, 8},    {40, 40, 8},    {100, 100, 8},    {500, 1, 8},
        {1, 1, 1024}, {40, 40, 1024}, {100, 100, 1024}, {500, 1, 1024},
    };
    if (Wanted("many")) {
        int started = -1; // a controller per limit, fresh for its rows
        for (ManyRow& m : many) {
            if (m.kbps != started) {
                ctl.Stop();
                ctl.Limits(false, m.kbps);
                if (!ctl.Start()) {
                    std::printf("vqsp32 bench: the controller did not start\n");
                    return 1;
                }
                started = m.kbps;
            }
            const std::string out =
                Capture({vqrun, p.client, "many", std::to_string(raw.Port()),
                         std::to_string(m.sockets), std::to_string(m.threads), secsText},
                        env);
            const double limit = m.kbps * 1024.0;
            m.rate = Figure(out, "rate") / limit;
            m.worst = Figure(out, "worst") / limit;
            usleep(1500000); // the next row starts with an empty window
        }
        ctl.Stop();
    }

    std::printf("\nProvider module beside trickle (standalone), %.0f s per run, limits in kB/s of "
                "1024 bytes\n",
                secs);
    std::printf("Rate rows: achieved rate / target (largest 100 ms burst / 100 ms budget)\n");
    std::printf("%-32s %-20s %-20s\n", "", "vaquor", "trickle");
    for (const auto& r : rows)
        std::printf("%-32s %-20s %-20s\n", r.what.c_str(), Cell(r.ours, r.oursBurst).c_str(),
                    Cell(r.trickle, r.trickleBurst).c_str());
    if (unlimited)
        std::printf(
            "%-32s %-20s %-20s\n", "unlimited 1 GiB / unmanaged",
            Cell(plainBulk > 0 && oursBulk > 0 ? plainBulk / oursBulk : -1, -1).c_str(),
            Cell(plainBulk > 0 && trickleBulk > 0 ? plainBulk / trickleBulk : -1, -1).c_str());
    if (smallSends) {
        char buf[64];
        std::snprintf(buf, sizeof buf, "%.1f us", oursSmall);
        std::string o = buf;
        std::snprintf(buf, sizeof buf, "%.1f us", trickleSmall);
        std::printf("%-32s %-20s %-20s\n", "one 1-byte send", o.c_str(),
                    trickleSmall > 0 ? buf : "-");
        std::printf("%-32s %.1f us\n", "  the same, unmanaged", plainSmall);
        std::printf("%-32s %.1f us\n", "  raw SOCK_SEQPACKET round trip", roundTrip);
    }

    // Every figure beside its goal.
    std::vector<Goal> goals;
    for (const auto& r : rows) {
        bool rateMet = r.ours > 0 && std::abs(r.ours - 1) <= 0.03;
        goals.push_back({r.what + ", rate / target", Format("%.3f", r.ours), "within 3%", rateMet});
        if (r.oursBurst >= 0)
            goals.push_back({r.what + ", 100 ms burst / budget", Format("%.2f", r.oursBurst),
                             "<= 1.5", r.oursBurst <= 1.5});
    }
    auto ratio = [](double plain, double ours) {
        return plain > 0 && ours > 0 ? plain / ours : -1;
    };
    if (unlimited) {
        double bulkRatio = ratio(plainBulk, oursBulk);
        double piecesRatio = ratio(plainPieces, oursPieces);
        double curlRatio = plainCurl > 0 && oursCurl > 0 ? oursCurl / plainCurl : -1;
        goals.push_back({"unlimited 1 GiB, 64 KiB reads / unmanaged", Format("%.3fx", bulkRatio),
                         ">= 0.9x", bulkRatio >= 0.9});
        goals.push_back({"unlimited 256 MiB, 8 kB reads / unmanaged", Format("%.3fx", piecesRatio),
                         ">= 0.9x", piecesRatio >= 0.9});
        goals.push_back({"unlimited curl / unmanaged curl", Format("%.3fx", curlRatio), ">= 0.9x",
                         curlRatio >= 0.9});
    }
    if (smallSends && trickleSmall > 0)
        goals.push_back({"one 1-byte send / trickle's", Format("%.2fx", oursSmall / trickleSmall),
                         "<= 1.5x", oursSmall / trickleSmall <= 1.5});
    if (Wanted("wait")) {
        double steadyPct = ctlSteadyCpu / (steadyTo - steadyFrom) * 100;
        double ctlPct = ctlCpu / waitSeconds * 100, hostPct = hostCpu / waitSeconds * 100;
        goals.push_back({"controller CPU, 150 sockets waiting at 20 kB/s",
                         Format("%.1f%% of a core", steadyPct), "<= 2%",
                         ctlSteadyCpu >= 0 && steadyPct <= 2});
        goals.push_back({"  the same, registering and closing included",
                         Format("%.1f%% of a core", ctlPct), "-", true});
        goals.push_back(
            {"  the waiting program's CPU", Format("%.1f%% of a core", hostPct), "-", true});
    }
    if (Wanted("late"))
        goals.push_back({"late starter: seconds to 80% of an even share", Format("%.2f s", reach),
                         "<= 2 s", reach >= 0 && reach <= 2});
    if (Wanted("many"))
        for (const ManyRow& m : many) {
            const std::string what =
                std::to_string(m.sockets) + " sockets, " + std::to_string(m.threads) +
                (m.threads == 1 ? " thread" : " threads") + ", " + std::to_string(m.kbps) + " kB/s";
            goals.push_back({what + ": rate/limit", Format("%.3f", m.rate), "0.9-1.05",
                             m.rate >= 0.9 && m.rate <= 1.05});
            goals.push_back({"  the largest second after the first / limit",
                             Format("%.3f", m.worst), "<= 1.05", m.worst >= 0 && m.worst <= 1.05});
        }
    std::printf("\n%-52s %-20s %-10s %s\n", "Goals", "measured", "goal", "");
    for (const auto& g : goals)
        std::printf("%-52s %-20s %-10s %s\n", g.what.c_str(), g.measured.c_str(), g.goal.c_str(),
                    g.goal == "-" ? ""
                    : g.met       ? "met"
                                  : "missed");
    std::error_code ec;
    std::filesystem::remove_all(root, ec);
    return 0;
}
