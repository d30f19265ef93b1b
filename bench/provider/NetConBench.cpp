// The controller's cost per provider message, beside a bare SOCK_SEQPACKET ping-pong of
// the same packets in the same run: one client thread doing allowance questions (1035)
// and traffic reports (1037) against a controller holding 1,000 sockets, with client and
// server on one CPU and on two; the dispatcher's own time per message; then the messages
// per second served to 8 client threads.

#include "NetConClient.h"
#include "model/Application.h"
#include "model/System.h"
#include "platform/Paths.h"
#include "HeadlessController.h"
#include "provider/NetCon.h"
#include "wire/ProviderProtocol.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <pthread.h>
#include <sched.h>
#include <string>
#include <sys/mman.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include <QCoreApplication>
#include <QSemaphore>
#include <QThread>

namespace {

using namespace vq;
using Clock = std::chrono::steady_clock;

constexpr int kSockets = 1000;
constexpr int kThreads = 8;

class ControllerThread : public QThread {
public:
    ControllerThread() {
        start();
        ready.acquire();
    }
    ~ControllerThread() override {
        controller->Stop();
        wait();
    }
    std::unique_ptr<HeadlessController> controller;
    QSemaphore ready;

protected:
    void run() override {
        controller = std::make_unique<HeadlessController>();
        controller->Link().OnApplicationQuery = [](TxoCApplication* app) {
            app->Perms = TPerms{7, 1, 1};
            app->AskUser = false;
        };
        ready.release();
        controller->Run();
        controller.reset();
    }
};

// A block the client keeps mapped, as the provider module does: records are copied in,
// not written with a system call each.
class MappedBlock {
public:
    MappedBlock(const std::string& path, size_t size) : size_(size) {
        const int fd = open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
        if (fd < 0 || ftruncate(fd, static_cast<off_t>(size)) != 0)
            std::abort();
        view_ = mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
        close(fd);
        if (view_ == MAP_FAILED)
            std::abort();
    }
    ~MappedBlock() { munmap(view_, size_); }
    void Put(const void* record, size_t size) { std::memcpy(view_, record, size); }

private:
    void* view_;
    size_t size_;
};

// One client: a connection and two blocks of its own.
struct Client {
    Client(const std::string& runtime, int index)
        : net(runtime), traffic(net.BlockPath(index * 2 + 1), 4096), allowanceBlock(index * 2 + 2),
          allowance(net.BlockPath(allowanceBlock), 4096) {
        if (!net.Connect())
            std::abort();
    }
    // One allowance question and one traffic report for a socket: two round trips.
    // `slot`: one of this process's sockets.
    void Pair(int32_t slot) {
        const int32_t socketId = test::OwnSocketId(slot);
        const proto::TTrafficRecord r{socketId, proto::DirUpload, {}, 1200};
        traffic.Put(&r, sizeof r);
        if (RoundTrip({proto::UM_TRAFFIC_REPORT, trafficBlock(), 0}) != 0 ||
            RoundTrip({proto::UM_ALLOWANCE_QUERY, socketId, allowanceBlock}) != allowanceBlock)
            std::abort();
    }
    // A plain blocking send and receive, exactly as the raw ping-pong does them.
    int32_t RoundTrip(const proto::Request& request) {
        int32_t reply = -1;
        if (send(net.Fd(), &request, sizeof request, MSG_NOSIGNAL) != sizeof request ||
            recv(net.Fd(), &reply, sizeof reply, 0) != sizeof reply)
            std::abort();
        return reply;
    }
    int32_t trafficBlock() const { return allowanceBlock - 1; }

    test::NetConClient net;
    MappedBlock traffic;
    int32_t allowanceBlock;
    MappedBlock allowance;
};

// The same packets over a bare socket pair, answered by a thread that does nothing else.
struct RawPingPong {
    RawPingPong() {
        if (socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, fds) != 0)
            std::abort();
        server = std::thread([fd = fds[1]] {
            proto::Request r;
            while (recv(fd, &r, sizeof r, 0) == static_cast<ssize_t>(sizeof r)) {
                const int32_t reply = r.lParam;
                if (send(fd, &reply, sizeof reply, MSG_NOSIGNAL) != sizeof reply)
                    break;
            }
        });
    }
    ~RawPingPong() {
        shutdown(fds[0], SHUT_RDWR);
        server.join();
        close(fds[0]);
        close(fds[1]);
    }
    void RoundTrip(int32_t value) {
        const proto::Request r{proto::UM_ALLOWANCE_QUERY, value, value};
        int32_t reply = 0;
        if (send(fds[0], &r, sizeof r, MSG_NOSIGNAL) != sizeof r ||
            recv(fds[0], &reply, sizeof reply, 0) != sizeof reply || reply != value)
            std::abort();
    }
    int fds[2];
    std::thread server;
};

template <typename F> double MicrosPer(int count, F&& body) {
    const auto start = Clock::now();
    for (int i = 0; i < count; ++i)
        body(i);
    return std::chrono::duration<double, std::micro>(Clock::now() - start).count() / count;
}

// The CPUs this process may run on.
std::vector<int> AllowedCpus() {
    cpu_set_t set;
    CPU_ZERO(&set);
    std::vector<int> cpus;
    if (sched_getaffinity(0, sizeof set, &set) == 0)
        for (int c = 0; c < CPU_SETSIZE; ++c)
            if (CPU_ISSET(c, &set))
                cpus.push_back(c);
    if (cpus.empty())
        std::abort();
    return cpus;
}

void Pin(pthread_t thread, int cpu) {
    cpu_set_t set;
    CPU_ZERO(&set);
    CPU_SET(cpu, &set);
    pthread_setaffinity_np(thread, sizeof set, &set);
}

void Unpin(pthread_t thread, const std::vector<int>& cpus) {
    cpu_set_t set;
    CPU_ZERO(&set);
    for (int c : cpus)
        CPU_SET(c, &set);
    pthread_setaffinity_np(thread, sizeof set, &set);
}

double Median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

} // namespace

int main(int argc, char** argv) {
    char pattern[] = "/tmp/vaquor-bench-XXXXXX";
    if (!mkdtemp(pattern))
        return 1;
    const std::string root = pattern;
    setenv("VAQUOR_HOME", (root + "/home").c_str(), 1);
    setenv("VAQUOR_RUNTIME_DIR", (root + "/run").c_str(), 1);
    InitPaths();
    QCoreApplication app(argc, argv);
    const std::string runtime = RuntimeFolder();
    const std::string exe = ExecutablePath();

    int rc = 0;
    {
        ControllerThread controller;
        // 1,000 sockets of one application, with an upload limit so that every allowance
        // question computes along the whole path.
        {
            test::NetConClient setup(runtime);
            if (!setup.Connect())
                return 1;
            for (int32_t id = 1; id <= kSockets; ++id)
                if (setup.SocketOpened(0, proto::StateOutgoing, test::OwnSocketId(id), getpid(),
                                       exe) != 0)
                    return 1;
            controller.controller->Invoke([&] {
                TxoCApplication* a = controller.controller->Link().System->FindApplication(exe);
                a->ULLimit = 1 << 30;
                a->LimUL = true;
            });
        }

        // Single client: controller and raw, in alternating rounds so that both see the
        // same machine load, and with their threads on the same CPUs: which CPU a woken
        // thread lands on costs more than the link itself on a virtual machine, so a
        // placement left to the scheduler compares two different things. Both placements
        // are measured: server and client sharing one CPU (every wake-up a switch on
        // that CPU), and on two CPUs (every wake-up crosses to the other).
        Client client(runtime, 0);
        RawPingPong raw;
        std::vector<int> cpus = AllowedCpus();
        const auto pinServers = [&](int cpu) {
            controller.controller->Invoke([&] { Pin(pthread_self(), cpu); });
            Pin(raw.server.native_handle(), cpu);
        };
        const size_t placements = cpus.size() >= 2 ? 2 : 1;
        for (size_t placement = 0; placement < placements; ++placement) {
            Pin(pthread_self(), cpus[0]);
            pinServers(cpus[placement]);
            // Many short rounds, each controller round beside a raw one; the median of the
            // per-round ratios is what the shared machine's load disturbs least.
            constexpr int kRounds = 41, kPairs = 250;
            std::vector<double> link, bare, ratios;
            for (int round = 0; round < kRounds; ++round) {
                link.push_back(MicrosPer(kPairs, [&](int i) { client.Pair(1 + i % kSockets); }) /
                               2);
                bare.push_back(MicrosPer(2 * kPairs, [&](int i) { raw.RoundTrip(i); }));
                ratios.push_back(link.back() / bare.back());
            }
            const double linkUs = Median(link), bareUs = Median(bare), ratio = Median(ratios);
            std::printf("%s:\n", placement == 0 ? "client and server on one CPU"
                                                : "client and server on two CPUs");
            std::printf("  round trip, controller (1035/1037, %d sockets): %8.2f us\n", kSockets,
                        linkUs);
            std::printf("  round trip, raw SOCK_SEQPACKET ping-pong:        %8.2f us\n", bareUs);
            std::printf("  ratio controller/raw: %.2fx (goal <= 1.50x: %s)\n", ratio,
                        ratio <= 1.5 ? "met" : "missed");
        }
        Unpin(pthread_self(), cpus);
        controller.controller->Invoke([&] { Unpin(pthread_self(), cpus); });

        // The dispatcher's own work, without any socket: the same two messages called
        // directly on the controller's thread, as from a live connection of this process
        // (whose blocks are trusted after their first look).
        double dispatchUs = 0;
        controller.controller->Invoke([&] {
            TxoNetCon& link = controller.controller->Link();
            const int32_t tb = client.trafficBlock(), ab = client.allowanceBlock;
            const int32_t pid = getpid();
            constexpr uint64_t kConnection = ~uint64_t{0};
            dispatchUs =
                MicrosPer(20000,
                          [&](int i) {
                              link.Dispatch({proto::UM_TRAFFIC_REPORT, tb, 0}, pid, kConnection);
                              link.Dispatch({proto::UM_ALLOWANCE_QUERY,
                                             test::OwnSocketId(1 + i % kSockets), ab},
                                            pid, kConnection);
                          }) /
                2;
        });
        std::printf("dispatcher alone, per message:                  %8.2f us\n", dispatchUs);

        // Throughput with 8 clients.
        std::vector<std::unique_ptr<Client>> clients;
        for (int t = 0; t < kThreads; ++t)
            clients.push_back(std::make_unique<Client>(runtime, t + 1));
        std::atomic<bool> stop{false};
        std::atomic<long> messages{0};
        std::vector<std::thread> threads;
        const auto start = Clock::now();
        for (int t = 0; t < kThreads; ++t)
            threads.emplace_back([&, t] {
                long n = 0;
                for (int i = 0; !stop.load(std::memory_order_relaxed); ++i, n += 2)
                    clients[static_cast<size_t>(t)]->Pair(1 + (i * kThreads + t) % kSockets);
                messages += n;
            });
        std::this_thread::sleep_for(std::chrono::seconds(3));
        stop = true;
        for (auto& th : threads)
            th.join();
        const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
        std::printf("messages per second, %d client threads: %.0f\n", kThreads,
                    static_cast<double>(messages.load()) / seconds);
    }
    std::error_code ec;
    std::filesystem::remove_all(root, ec);
    return rc;
}
