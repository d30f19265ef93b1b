// The kernel path's limits and priorities, beside the module and trickle, in one run: how
// closely each holds download and upload limits for a blocking client, a poll-driven client
// and curl (the module bench's 18 rows); the same for static busybox wget and a static Go
// client, which only the kernel path can hold; two downloads of High and Low priority on a
// full line (prioritisation at MABR 20 and 80), as two programs and as two processes of one
// program started with vqrun -p; a late starter under a shared limit; an asyncio program of
// 20 downloads under one limit, with the lateness of its 10 ms timer; and how soon a limit
// lowered with vqreg holds a running transfer.
//
// The kernel path runs as its tests do: the service attached to a private cgroup, root's
// headless controller served by it, the programs in the cgroup (none under the module), and
// everything in a private network namespace. The module's runs (vqrun, the same controller)
// and trickle's run outside the cgroup, so the service never sees them.
//
// Measured from outside the program for the kernel path: a download by the bytes the
// client's TCP acknowledged to the server (what passed the kernel's policer), an upload by
// what the server received. The module's and trickle's columns are measured as the module's
// bench measures them (the client's own reads, curl's own figures, the server's receipts).
// Every figure is printed with its goal. VQ_BENCH_MTU sets the private loopback's MTU (1500:
// an Ethernet link's segments), VQ_BENCH_TRACE prints each kernel-path row's course.

#include <net/if.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "BenchProcess.h"
#include "KpathSandbox.h"
#include "RateMeter.h"

namespace {

using namespace std::chrono_literals;
using vq::bench::Capture;
using vq::bench::Daemon;
using vq::bench::Env;
using vq::bench::Now;
using vq::test::RateMeter;
using vq::test::Timeline;

constexpr int kAsyncDownloads = 20;
constexpr int kSharedLimit = 1000; // kB/s: the late starter's and the asyncio program's limit
constexpr int kLine = 1000;        // kB/s: the full line of the priority rows
constexpr int kChangeFrom = 1000;  // kB/s: the limit lowered while a download runs...
constexpr int kChangeTo = 200;     // ...to this
constexpr double kChangeAfter = 3; // seconds after the download's first byte
constexpr double kSplitSettle = 3; // seconds within which the split must hold
constexpr double kLateLimitMs = 5; // the asyncio timer's worst lateness

double Seconds() {
    const char* s = std::getenv("VQ_BENCH_SECONDS"); // shorter runs while working on it
    return s ? std::max(4.0, std::atof(s)) : 10.0;
}

// Whether a group of rows runs: VQ_BENCH_ROWS lists the groups to run ("shaping", "static",
// "split", "late", "asyncio", "change", separated by commas); unset runs them all.
bool Wanted(const std::string& group) {
    const char* rows = std::getenv("VQ_BENCH_ROWS");
    if (!rows || !*rows)
        return true;
    const std::string list = std::string(",") + rows + ",";
    return list.find("," + group + ",") != std::string::npos;
}

// The private namespace's loopback MTU (VQ_BENCH_MTU=1500: an Ethernet link's segments, not
// loopback's 64 kB ones); false when it cannot be set.
bool SetLoopbackMtu(int mtu) {
    int s = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (s < 0)
        return false;
    ifreq request{};
    std::strncpy(request.ifr_name, "lo", IFNAMSIZ - 1);
    request.ifr_mtu = mtu;
    const bool ok = ioctl(s, SIOCSIFMTU, &request) == 0;
    close(s);
    return ok;
}

std::string RealPath(const std::string& p) {
    char buf[4096];
    return realpath(p.c_str(), buf) ? buf : p;
}

double Figure(const std::string& text, const std::string& name) {
    size_t p = text.find(name + "=");
    return p == std::string::npos ? -1 : std::atof(text.c_str() + p + name.size() + 1);
}

std::string Format(const char* fmt, double v) {
    char buf[64];
    std::snprintf(buf, sizeof buf, fmt, v);
    return buf;
}

std::string Hex(uint32_t v) { // little-endian, as the system's record stores it
    char b[9];
    std::snprintf(b, sizeof b, "%02x%02x%02x%02x", v & 0xFF, v >> 8 & 0xFF, v >> 16 & 0xFF,
                  v >> 24);
    return b;
}

// A rate (and bursts) as a share of its target; -1 where it was not measured.
struct Measured {
    double ratio = -1;
    double burst = -1; // the largest 100 ms of the run / 100 ms budget
    double first = -1; // the largest 100 ms of the first second / 100 ms budget
    double retransmits = -1;
};

std::string Cell(const Measured& m) {
    if (m.ratio < 0)
        return "-";
    if (m.burst < 0)
        return Format("%.3f", m.ratio);
    return Format("%.3f", m.ratio) + Format(" (%.2f)", m.burst);
}

Measured FromTimeline(const std::shared_ptr<const Timeline>& t, double seconds, double target,
                      bool retransmits) {
    Measured m;
    if (!t || t->First() == 0)
        return m;
    m.ratio = t->Rate(seconds) / target;
    m.burst = static_cast<double>(t->LargestBurst(seconds)) / (target / 10);
    m.first = static_cast<double>(t->LargestBurst(1)) / (target / 10);
    if (retransmits)
        m.retransmits = t->Retransmits();
    return m;
}

struct Goal {
    std::string what, measured, goal;
    bool met;
};

struct Paths {
    std::string bin = VQ_BIN_DIR;
    std::string client = RealPath(VQ_CLIENT);
    std::string curl = RealPath("/usr/bin/curl");
    std::string busybox = RealPath("/bin/busybox");
    std::string python = RealPath("/usr/bin/python3");
    std::string asyncio = VQ_ASYNCIO_CLIENT;
#ifdef VQ_GO_CLIENT
    std::string go = VQ_GO_CLIENT;
#else
    std::string go;
#endif
};

class Bench {
public:
    Bench(vq::test::KpathSandbox& sandbox, std::string folder)
        : sandbox_(sandbox), folder_(std::move(folder)), secs_(Seconds()) {
        env_ = {{"VAQUOR_HOME", folder_ + "/home"},
                {"VAQUOR_RUNTIME_DIR", folder_ + "/run"},
                {"VAQUOR_CATALOG", folder_ + "/catalog"},
                {"VAQUOR_PRELOAD_LIST", folder_ + "/preload"},
                {"XDG_CONFIG_HOME", folder_ + "/config"},
                {"QT_QPA_PLATFORM", "offscreen"},
                {"VAQUOR_KPATH_ENDPOINT", folder_ + "/kpath"}};
        mkdir((folder_ + "/home").c_str(), 0700);
        mkdir((folder_ + "/run").c_str(), 0700);
    }

    // The service, the settings every row shares and the servers. False when any is missing.
    bool Prepare();
    void Shaping(bool statics);
    void Split();
    void Late();
    void Asyncio();
    void Change();
    void Print() const;

private:
    struct Row {
        std::string what;
        Measured kernel, module, trickle;
    };

    bool Reg(std::vector<std::string> args);
    bool Limit(const std::string& key, bool upload, int kbps);
    bool AppLimit(const std::string& exe, bool upload, int kbps) {
        return Limit("\\SOFTWARE\\Vaquor\\Applications\\" + exe, upload, kbps);
    }
    bool FullLine(int mabr, bool on);
    bool StartController();
    void StopController() { controller_.reset(); }

    // One program in the cgroup, ended (SIGKILL) once it has had `seconds`.
    vq::test::SandboxRun InCgroup(const std::vector<std::string>& argv, double seconds) {
        pid_t pid = sandbox_.Start(argv);
        if (pid < 0)
            return {};
        return sandbox_.Wait(pid, std::chrono::milliseconds(static_cast<long>(seconds * 1000)));
    }
    std::vector<std::string> Vqrun(const std::vector<std::string>& argv) const;
    std::vector<std::string> ClientArgv(const std::string& client, bool upload, double seconds,
                                        bool curlFigures) const;

    Measured Kernel(const std::string& client, bool upload, int kbps);
    Measured Outside(const std::vector<std::string>& prefix, const std::string& client, bool upload,
                     int kbps);

    vq::test::KpathSandbox& sandbox_;
    std::string folder_;
    double secs_;
    Paths p_;
    Env env_;
    bool trickle_ = access("/usr/bin/trickle", X_OK) == 0;
    std::unique_ptr<Daemon> service_, controller_;
    RateMeter raw_, http_, sink_;
    std::vector<Row> rows_;
    std::vector<Goal> goals_;
    std::vector<std::string> notes_;
    std::string high_, low_; // copies of the client: two programs of their own
};

bool Bench::Reg(std::vector<std::string> args) {
    args.insert(args.begin(), p_.bin + "/vqreg");
    int status = -1;
    Capture(args, env_, &status);
    if (status != 0)
        std::fprintf(stderr, "shaping bench: vqreg %s %s %s failed\n", args[1].c_str(),
                     args[2].c_str(), args[3].c_str());
    return status == 0;
}

// Known and allowed, limited one way at kbps (0: no limit either way, the rates as they
// were).
bool Bench::Limit(const std::string& key, bool upload, int kbps) {
    bool ok = true;
    if (key.find("\\Applications\\") != std::string::npos)
        ok = Reg({"add", key, "perms", "--type", "binary", "--data", "070101"});
    ok = ok &&
         Reg({"add", key, "LimDL", "--type", "text", "--data", !upload && kbps ? "True" : "False"});
    ok = ok &&
         Reg({"add", key, "LimUL", "--type", "text", "--data", upload && kbps ? "True" : "False"});
    if (kbps)
        ok = ok && Reg({"add", key, upload ? "ULLimit" : "DLLimit", "--type", "text", "--data",
                        std::to_string(kbps * 1024)});
    return ok;
}

// A line of kLine kB/s downwards, known, and the whole computer limited to it; prioritisation
// on at `mabr` (or everything off again).
bool Bench::FullLine(int mabr, bool on) {
    const std::string system = "\\SOFTWARE\\Vaquor\\System";
    const uint32_t line = kLine * 1024;
    return Reg({"add", system, "BW", "--type", "binary", "--data",
                Hex(line * 4) + Hex(line) + Hex(line * 8)}) &&
           Reg({"add", system, "ICBN", "--type", "int", "--data", on ? "1" : "0"}) &&
           Reg({"add", system, "PIOEN", "--type", "int", "--data", on ? "1" : "0"}) &&
           Reg({"add", system, "MABR", "--type", "int", "--data", std::to_string(mabr)}) &&
           Reg({"add", system, "AutoDetect", "--type", "int", "--data", "0"}) &&
           Limit(system, false, on ? kLine : 0);
}

bool Bench::Prepare() {
    const std::string endpoint = folder_ + "/kpath";
    service_ = std::make_unique<Daemon>(std::vector<std::string>{p_.bin + "/vaquor-kpathd",
                                                                 "--cgroup", sandbox_.Cgroup(),
                                                                 "--endpoint", endpoint},
                                        Env{}, folder_ + "/service.log");
    if (!vq::bench::WaitFor(endpoint, *service_)) {
        std::printf("kernel path rows skipped: the service did not start (%s/service.log)\n",
                    folder_.c_str());
        return false;
    }
    if (!Reg({"add", "\\SOFTWARE\\Vaquor\\network", "loopback_exclude", "--type", "text", "--data",
              "False"}))
        return false;
    if (!raw_.Start(RateMeter::Mode::Source, false) ||
        !http_.Start(RateMeter::Mode::Source, true) || !sink_.Start(RateMeter::Mode::Sink, false)) {
        std::printf("kernel path rows skipped: no port for the servers\n");
        return false;
    }
    // Two programs of their own for the priority rows: copies of the client.
    mkdir((folder_ + "/apps").c_str(), 0755);
    high_ = folder_ + "/apps/high-client";
    low_ = folder_ + "/apps/low-client";
    for (const std::string& copy : {high_, low_}) {
        std::error_code ec;
        std::filesystem::copy_file(p_.client, copy, ec);
        if (ec || chmod(copy.c_str(), 0755) != 0) {
            std::printf("kernel path rows skipped: cannot copy the client to %s\n", copy.c_str());
            return false;
        }
    }
    return true;
}

// Root's headless controller, once the service has welcomed it.
bool Bench::StartController() {
    const std::string log = folder_ + "/controller.log", netcon = folder_ + "/run/netcon";
    unlink(log.c_str());
    unlink(netcon.c_str());
    controller_ = std::make_unique<Daemon>(
        std::vector<std::string>{p_.bin + "/vaquor", "--headless"}, env_, log);
    if (!vq::bench::WaitFor(netcon, *controller_)) {
        std::printf("shaping bench: the controller did not start\n");
        return false;
    }
    for (int i = 0; i < 1000; ++i) {
        std::ifstream in(log);
        std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        if (text.find("kernel path on") != std::string::npos)
            return true;
        usleep(10000);
    }
    std::printf("shaping bench: the service did not welcome the controller (%s)\n", log.c_str());
    return false;
}

std::vector<std::string> Bench::Vqrun(const std::vector<std::string>& argv) const {
    // In the cgroup vqrun finds the controller by the runtime folder in its environment.
    std::vector<std::string> v{
        "/usr/bin/env", "VAQUOR_RUNTIME_DIR=" + env_.at("VAQUOR_RUNTIME_DIR"), p_.bin + "/vqrun"};
    v.insert(v.end(), argv.begin(), argv.end());
    return v;
}

// The program's command line for a run of `seconds`. curl prints its own figures when asked
// (the module's and trickle's columns read them).
std::vector<std::string> Bench::ClientArgv(const std::string& client, bool upload, double seconds,
                                           bool curlFigures) const {
    const std::string s = Format("%.1f", seconds);
    const std::string httpUrl = "http://127.0.0.1:" + std::to_string(http_.Port()) + "/";
    const std::string sinkUrl = "http://127.0.0.1:" + std::to_string(sink_.Port()) + "/";
    if (client == "block" || client == "poll")
        return {p_.client,
                upload ? "upload" : "download",
                std::to_string(upload ? sink_.Port() : raw_.Port()),
                s,
                "65536",
                client};
    if (client == "curl") {
        std::vector<std::string> v{p_.curl,     "-s", "-o",         "/dev/null",
                                   "--noproxy", "*",  "--max-time", s};
        if (upload)
            v.insert(v.end(), {"-H", "Expect:", "-T", "/dev/zero", sinkUrl});
        else if (curlFigures)
            v.insert(v.end(), {"-w", "size=%{size_download} time=%{time_total}", httpUrl});
        else
            v.push_back(httpUrl);
        return v;
    }
    if (client == "static busybox wget")
        return {p_.busybox, "wget", "-q", "-O", "/dev/null", httpUrl};
    return {p_.go, httpUrl}; // the static Go client
}

// A row's run in the cgroup, measured by the servers.
Measured Bench::Kernel(const std::string& client, bool upload, int kbps) {
    RateMeter& meter = upload ? sink_ : client == "block" || client == "poll" ? raw_ : http_;
    meter.Reset();
    const bool selfEnding = client == "block" || client == "poll" || client == "curl";
    // Those that end themselves do so a little after the measured time; the others are
    // ended a little later.
    vq::test::SandboxRun r = InCgroup(ClientArgv(client, upload, secs_ + 0.3, false), secs_ + 1);
    // 28: curl's own timeout; 137: ended by us (a client waiting in a read past its time)
    if (selfEnding && r.Status != 0 && r.Status != 137 && !(client == "curl" && r.Status == 28))
        std::fprintf(stderr, "shaping bench: %s ended with %d: %s\n", client.c_str(), r.Status,
                     r.Output.c_str());
    usleep(300000); // the server's last samples
    Measured m = FromTimeline(meter.Last(), secs_, kbps * 1024.0, !upload);
    if (std::getenv("VQ_BENCH_TRACE")) // what each 100 ms of the first second and each second moved
        if (auto t = meter.Last(); t && t->First() > 0) {
            std::fprintf(stderr,
                         "trace %s %s %d kB/s, kB per 100 ms:", upload ? "upload" : "download",
                         client.c_str(), kbps);
            for (double at = 0; at < 1 - 1e-9; at += 0.1)
                std::fprintf(stderr, " %.1f",
                             t->Between(t->First() + at, t->First() + at + 0.1) / 1024.0);
            std::fprintf(stderr, "; per second:");
            for (double at = 0; at < secs_ - 1e-9; at += 1)
                std::fprintf(stderr, " %.1f",
                             t->Between(t->First() + at, t->First() + at + 1) / 1024.0);
            std::fprintf(stderr, "\n");
        }
    usleep(1500000); // the next run starts with an empty window
    return m;
}

// A row's run outside the cgroup (under vqrun, under trickle), measured as the module's
// bench measures it.
Measured Bench::Outside(const std::vector<std::string>& prefix, const std::string& client,
                        bool upload, int kbps) {
    const double target = kbps * 1024.0;
    Measured m;
    std::vector<std::string> argv = prefix;
    if (upload) {
        sink_.Reset();
        for (const std::string& a : ClientArgv(client, true, secs_ + 0.5, false))
            argv.push_back(a);
        Capture(argv, env_);
        usleep(300000);
        m = FromTimeline(sink_.Last(), secs_, target, false);
    } else {
        for (const std::string& a : ClientArgv(client, false, secs_, true))
            argv.push_back(a);
        const std::string out = Capture(argv, env_);
        if (client == "curl") {
            const double size = Figure(out, "size"), time = Figure(out, "time");
            m.ratio = size >= 0 && time > 0 ? size / time / target : -1;
        } else {
            m.ratio = Figure(out, "rate") / target;
            m.burst = Figure(out, "burst") / (target / 10);
        }
    }
    usleep(1500000);
    return m;
}

void Bench::Shaping(bool statics) {
    const char* clients[] = {"block", "poll", "curl"};
    std::vector<std::string> staticClients;
    if (statics) {
        staticClients.push_back("static busybox wget");
        if (!p_.go.empty() && access(p_.go.c_str(), X_OK) == 0)
            staticClients.push_back("static Go client");
        else
            notes_.push_back("static Go client rows skipped: no Go client was built (no go)");
    }
    const bool shaping = Wanted("shaping");
    for (bool upload : {false, true}) {
        if (upload && !shaping)
            break;
        const std::vector<int> rates =
            upload ? std::vector<int>{100, 1000} : std::vector<int>{16, 100, 1000, 10000};
        for (int kbps : rates) {
            for (const std::string& exe : {p_.client, p_.curl, p_.busybox, p_.go})
                if (!exe.empty() && !AppLimit(exe, upload, kbps))
                    return;
            std::vector<Row> block;
            if (shaping)
                for (const char* c : clients)
                    block.push_back(Row{std::string(upload ? "upload " : "download ") +
                                            std::to_string(kbps) + " kB/s, " + c,
                                        {},
                                        {},
                                        {}});
            if (!upload)
                for (const std::string& c : staticClients)
                    block.push_back(
                        Row{"download " + std::to_string(kbps) + " kB/s, " + c, {}, {}, {}});
            if (block.empty())
                continue;
            if (!StartController())
                return;
            for (Row& r : block) {
                const std::string client = r.what.substr(r.what.find(", ") + 2);
                r.kernel = Kernel(client, upload, kbps);
                if (client.rfind("static", 0) != 0)
                    r.module = Outside({p_.bin + "/vqrun"}, client, upload, kbps);
            }
            StopController();
            if (trickle_)
                for (Row& r : block) {
                    const std::string client = r.what.substr(r.what.find(", ") + 2);
                    if (client.rfind("static", 0) != 0)
                        r.trickle =
                            Outside({"trickle", "-s", upload ? "-u" : "-d", std::to_string(kbps)},
                                    client, upload, kbps);
                }
            for (const Row& r : block) {
                goals_.push_back({r.what + ", rate / target", Format("%.3f", r.kernel.ratio),
                                  "within 3%",
                                  r.kernel.ratio > 0 && std::abs(r.kernel.ratio - 1) <= 0.03});
                goals_.push_back({"  largest 100 ms of the first second / budget",
                                  Format("%.2f", r.kernel.first), "<= 1.5",
                                  r.kernel.first >= 0 && r.kernel.first <= 1.5});
            }
            rows_.insert(rows_.end(), block.begin(), block.end());
        }
    }
    if (!trickle_)
        notes_.push_back("trickle's column is empty: /usr/bin/trickle is missing");
}

// Two downloads on a full line, High and Low: the High one's share of what both moved from
// the settling time on, and the time after which every second's split stays within 3 points.
void Bench::Split() {
    struct Case {
        int mabr;
        bool twoPrograms; // else one program, vqrun -p high and -p low
        double expected;  // High's share: the allocation's reserved shares (weights 3 and 1 of
                          // MABR percent of the line) and an even half of the rest
    };
    const Case cases[] = {{20, true, 0.55}, {80, true, 0.70}, {20, false, 0.55}, {80, false, 0.70}};
    const std::string apps = "\\SOFTWARE\\Vaquor\\Applications\\";
    for (const Case& c : cases) {
        bool ok = FullLine(c.mabr, true);
        for (const std::string& exe : {high_, low_, p_.client})
            ok = ok && AppLimit(exe, false, 0);
        ok = ok && Reg({"add", apps + high_, "priority", "--type", "int", "--data", "0"}) &&
             Reg({"add", apps + low_, "priority", "--type", "int", "--data", "2"}) &&
             Reg({"add", apps + p_.client, "priority", "--type", "int", "--data", "1"});
        if (!ok || !StartController())
            return;
        const std::string what =
            std::string(c.twoPrograms ? "two programs" : "one program, vqrun -p") + ", MABR " +
            std::to_string(c.mabr);
        auto argv = [&](bool high) {
            std::vector<std::string> a{c.twoPrograms ? (high ? high_ : low_) : p_.client,
                                       "download",
                                       std::to_string(raw_.Port()),
                                       Format("%.1f", secs_),
                                       "65536",
                                       "block"};
            if (!c.twoPrograms)
                a.insert(a.begin(), {"-p", high ? "high" : "low"});
            return c.twoPrograms ? a : Vqrun(a);
        };
        raw_.Reset();
        pid_t high = sandbox_.Start(argv(true));
        // The first connection is the High one's.
        for (int i = 0; i < 500 && raw_.Connections().empty(); ++i)
            usleep(2000);
        pid_t low = sandbox_.Start(argv(false));
        const auto timeout = std::chrono::milliseconds(static_cast<long>(secs_ * 1000) + 5000);
        sandbox_.Wait(high, timeout);
        sandbox_.Wait(low, timeout);
        StopController();
        usleep(300000);
        const auto conns = raw_.Connections();
        double share = -1, settled = -1, fill = -1;
        if (conns.size() == 2 && conns[0]->First() > 0 && conns[1]->First() > 0) {
            const double t0 = std::max(conns[0]->First(), conns[1]->First());
            const double end = t0 + secs_ - 0.3;
            auto shareOf = [&](double from, double to) {
                const double h = static_cast<double>(conns[0]->Between(from, to));
                const double l = static_cast<double>(conns[1]->Between(from, to));
                return h + l > 0 ? h / (h + l) : -1;
            };
            share = shareOf(t0 + kSplitSettle, end);
            fill = static_cast<double>(conns[0]->Between(t0 + kSplitSettle, end) +
                                       conns[1]->Between(t0 + kSplitSettle, end)) /
                   (end - t0 - kSplitSettle) / (kLine * 1024.0);
            // The earliest start of a second from which on every second (in quarter steps)
            // holds the split.
            for (double at = end - 1; at >= t0 - 1e-9; at -= 0.25) {
                if (std::abs(shareOf(at, at + 1) - c.expected) > 0.03)
                    break;
                settled = at - t0;
            }
        }
        goals_.push_back(
            {"High/Low, " + what + ": High's share from " + Format("%.0f s", kSplitSettle),
             Format("%.1f%%", share * 100), Format("%.0f%% +-3", c.expected * 100),
             share >= 0 && std::abs(share - c.expected) <= 0.03});
        goals_.push_back({"  seconds until every second's split holds",
                          settled < 0 ? "never" : Format("%.2f s", settled),
                          Format("<= %.0f s", kSplitSettle),
                          settled >= 0 && settled <= kSplitSettle});
        goals_.push_back({"  both together / the line", Format("%.3f", fill), "-", true});
    }
    FullLine(20, false);
    Reg({"add", apps + p_.client, "priority", "--type", "int", "--data", "1"});
}

// A second reader of one program joins one that has had the whole limit for two seconds:
// seconds until it moves at 80% of an even share (the client measures itself).
void Bench::Late() {
    if (!AppLimit(p_.client, false, kSharedLimit))
        return;
    double reach[2] = {-1, -1}; // kernel path, module
    if (!StartController())
        return;
    for (int side = 0; side < 2; ++side) {
        const bool kernel = side == 0;
        std::vector<std::string> first{
            p_.client, "download", std::to_string(raw_.Port()), Format("%.0f", secs_ + 2),
            "65536",   "block"};
        std::vector<std::string> late{p_.client, "late", std::to_string(raw_.Port()),
                                      Format("%.0f", secs_), Format("%.0f", kSharedLimit * 512.0)};
        std::string out;
        if (kernel) {
            pid_t pid = sandbox_.Start(first);
            usleep(2000000);
            out = InCgroup(late, secs_ + 5).Output;
            sandbox_.Wait(pid, std::chrono::milliseconds(static_cast<long>(secs_ * 1000) + 5000));
        } else {
            first.insert(first.begin(), p_.bin + "/vqrun");
            late.insert(late.begin(), p_.bin + "/vqrun");
            std::thread firstRun([&] { Capture(first, env_); });
            usleep(2000000);
            out = Capture(late, env_);
            firstRun.join();
        }
        reach[side] = Figure(out, "reach");
        usleep(1500000);
    }
    StopController();
    goals_.push_back({"late starter: seconds to 80% of an even share", Format("%.2f s", reach[0]),
                      "<= 2 s", reach[0] >= 0 && reach[0] <= 2});
    goals_.push_back({"  the same under the module", Format("%.2f s", reach[1]), "-", true});
}

// The asyncio program under one application limit, in the cgroup and under the module.
void Bench::Asyncio() {
    if (access(p_.python.c_str(), X_OK) != 0) {
        notes_.push_back("asyncio rows skipped: no /usr/bin/python3");
        return;
    }
    if (!AppLimit(p_.python, false, kSharedLimit) || !StartController())
        return;
    const std::vector<std::string> argv{p_.python, p_.asyncio, std::to_string(raw_.Port()),
                                        std::to_string(kAsyncDownloads), Format("%.0f", secs_)};
    const std::string kernel = InCgroup(argv, secs_ + 10).Output;
    usleep(1500000);
    std::vector<std::string> vq{p_.bin + "/vqrun"};
    vq.insert(vq.end(), argv.begin(), argv.end());
    const std::string module = Capture(vq, env_);
    StopController();
    const double target = kSharedLimit * 1024.0;
    const std::string what = std::to_string(kAsyncDownloads) + " asyncio downloads, " +
                             std::to_string(kSharedLimit) + " kB/s";
    const double rate = Figure(kernel, "rate") / target, worst = Figure(kernel, "late_worst_ms");
    goals_.push_back({what + ": rate / target", Format("%.3f", rate), "within 3%",
                      rate > 0 && std::abs(rate - 1) <= 0.03});
    goals_.push_back({"  10 ms timer, worst lateness", Format("%.2f ms", worst),
                      Format("<= %.0f ms", kLateLimitMs), worst >= 0 && worst <= kLateLimitMs});
    goals_.push_back({"  10 ms timer, mean lateness",
                      Format("%.2f ms", Figure(kernel, "late_mean_ms")), "-", true});
    goals_.push_back({"  under the module: rate / target",
                      Format("%.3f", Figure(module, "rate") / target), "-", true});
    goals_.push_back({"  under the module: worst lateness",
                      Format("%.2f ms", Figure(module, "late_worst_ms")), "-", true});
    goals_.push_back({"  under the module: mean lateness",
                      Format("%.2f ms", Figure(module, "late_mean_ms")), "-", true});
}

// A running download at kChangeFrom; kChangeAfter seconds in, vqreg lowers its application's
// limit to kChangeTo. How long after vqreg returned until half a second moves no more than
// 110% of the new limit, and the rate from a second after the change on.
void Bench::Change() {
    if (!AppLimit(p_.client, false, kChangeFrom) || !StartController())
        return;
    raw_.Reset();
    pid_t pid = sandbox_.Start({p_.client, "download", std::to_string(raw_.Port()),
                                Format("%.0f", kChangeAfter + 4), "65536", "block"});
    double first = 0;
    for (int i = 0; i < 1000 && first == 0; ++i) {
        if (auto t = raw_.Last())
            first = t->First();
        usleep(5000);
    }
    double changed = 0;
    if (first > 0) {
        std::this_thread::sleep_for(std::chrono::duration<double>(first + kChangeAfter - Now()));
        if (Reg({"add", "\\SOFTWARE\\Vaquor\\Applications\\" + p_.client, "DLLimit", "--type",
                 "text", "--data", std::to_string(kChangeTo * 1024)}))
            changed = Now();
    }
    sandbox_.Wait(pid, std::chrono::milliseconds(static_cast<long>((kChangeAfter + 8) * 1000)));
    StopController();
    usleep(300000);
    const double target = kChangeTo * 1024.0;
    double appliedMs = -1, after = -1;
    if (auto t = raw_.Last(); t && changed > 0) {
        for (double at = changed; at < changed + 3; at += Timeline::kSlot)
            if (static_cast<double>(t->Between(at, at + 0.5)) <= 1.1 * target * 0.5) {
                appliedMs = (at - changed) * 1000;
                break;
            }
        after = static_cast<double>(t->Between(changed + 1, changed + 3.5)) / 2.5 / target;
    }
    const std::string what = "limit lowered with vqreg, " + std::to_string(kChangeFrom) + " to " +
                             std::to_string(kChangeTo) + " kB/s";
    goals_.push_back({what + ": ms until it holds",
                      appliedMs < 0 ? "never" : Format("%.0f ms", appliedMs), "<= 200 ms",
                      appliedMs >= 0 && appliedMs <= 200});
    goals_.push_back({"  rate from 1 s after / new limit", Format("%.3f", after), "within 3%",
                      after > 0 && std::abs(after - 1) <= 0.03});
    usleep(1500000);
}

void Bench::Print() const {
    std::printf("\nThe kernel path beside the module and trickle (standalone), %.0f s per run, "
                "limits in kB/s of 1024 bytes\n",
                secs_);
    if (!rows_.empty()) {
        std::printf("Rate rows: achieved rate / target (largest 100 ms burst / 100 ms budget); "
                    "the kernel path's downloads with the sender's retransmitted segments\n");
        std::printf("%-40s %-16s %-8s %-16s %-16s\n", "", "kernel path", "retrans", "module",
                    "trickle");
    }
    for (const Row& r : rows_)
        std::printf("%-40s %-16s %-8s %-16s %-16s\n", r.what.c_str(), Cell(r.kernel).c_str(),
                    r.kernel.retransmits < 0 ? "-" : Format("%.0f", r.kernel.retransmits).c_str(),
                    Cell(r.module).c_str(), Cell(r.trickle).c_str());
    for (const std::string& n : notes_)
        std::printf("%s\n", n.c_str());
    std::printf("\n%-58s %-14s %-12s %s\n", "Goals (kernel path)", "measured", "goal", "");
    for (const Goal& g : goals_)
        std::printf("%-58s %-14s %-12s %s\n", g.what.c_str(), g.measured.c_str(), g.goal.c_str(),
                    g.goal == "-" ? ""
                    : g.met       ? "met"
                                  : "missed");
    std::fflush(stdout);
}

} // namespace

int main() {
    signal(SIGPIPE, SIG_IGN);
    std::printf("The kernel path's limits and priorities, in a private cgroup and network "
                "namespace\n");
    if (std::string why = vq::test::KpathUnavailable(); !why.empty()) {
        std::printf("kernel path rows skipped: %s\n", why.c_str());
        return 0;
    }
    Paths p;
    for (const std::string& f : {p.bin + "/vaquor", p.bin + "/vaquor-kpathd", p.bin + "/vqreg",
                                 p.bin + "/vqrun", p.client, p.curl, p.busybox}) {
        if (access(f.c_str(), X_OK) != 0) {
            std::printf("shaping bench: %s is missing, nothing measured\n", f.c_str());
            return 1;
        }
    }
    rlimit files{};
    getrlimit(RLIMIT_NOFILE, &files);
    files.rlim_cur = files.rlim_max;
    setrlimit(RLIMIT_NOFILE, &files);
    // The sandbox first: the servers then listen in its network namespace.
    vq::test::KpathSandbox sandbox;
    std::string error;
    if (!sandbox.Create(error)) {
        std::printf("kernel path rows skipped: %s\n", error.c_str());
        return 0;
    }
    vq::bench::CleanUpOnSignal(sandbox.Cgroup(), "");
    if (const char* mtu = std::getenv("VQ_BENCH_MTU")) {
        if (!SetLoopbackMtu(std::atoi(mtu))) {
            std::printf("shaping bench: cannot set the loopback MTU to %s\n", mtu);
            return 1;
        }
        std::printf("loopback MTU %s\n", mtu);
    }
    char folder[] = "/tmp/vaquor-shaping-bench-XXXXXX";
    if (!mkdtemp(folder)) {
        std::printf("kernel path rows skipped: no temporary folder\n");
        return 0;
    }
    chmod(folder, 0755); // the copies of the client run from it
    vq::bench::CleanUpOnSignal(sandbox.Cgroup(), folder);
    {
        Bench b(sandbox, folder);
        if (b.Prepare()) {
            if (Wanted("shaping") || Wanted("static"))
                b.Shaping(Wanted("static"));
            if (Wanted("split"))
                b.Split();
            if (Wanted("late"))
                b.Late();
            if (Wanted("asyncio"))
                b.Asyncio();
            if (Wanted("change"))
                b.Change();
            b.Print();
        }
    }
    std::error_code ec;
    std::filesystem::remove_all(folder, ec);
    return 0;
}
