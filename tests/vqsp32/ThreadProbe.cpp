// A program of many sockets for the module's tests, speaking the test server's protocol
// (an 8-byte count, then that many bytes):
//   vqsp32_thread_probe threads|sockets|each PORT COUNT SECONDS BYTES [NOFILE]
// opens COUNT connections to 127.0.0.1:PORT one after another, then reads them: on a thread
// each ("threads"), or all on one thread with poll ("sockets"); or starts COUNT threads that
// each open their own connection, read it and close it ("each"), with at most NOFILE - 124
// open at a time, as a program that minds its descriptor limit would. With BYTES 0 every
// socket reads for SECONDS from the moment all are open; else each reads BYTES and closes,
// SECONDS being the most it may take. NOFILE sets the soft descriptor limit first. Prints
// "bytes=N all=A seconds=S failed=F cpu=C": what arrived within the time and in all, how long
// the reading took, how many calls failed and the process's CPU seconds; before that, every half
// second while reading, "at=T all=A": the bytes so far, T seconds after the reading started.
//
// A process has at most 1024 socket ids (the wire's ids carry the pid in the rest of their
// 32 bits): "threads" opens at most kMaxSockets connections, and more threads take turns
// on them, two or more reading one socket.

#include <arpa/inet.h>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <netinet/in.h>
#include <poll.h>
#include <pthread.h>
#include <semaphore.h>
#include <string>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>
#include <vector>

namespace {

constexpr int kMaxSockets = 1000;

std::atomic<long long> g_bytes{0}, g_all{0};
std::atomic<bool> g_done{false};
std::atomic<int> g_failed{0};
std::atomic<int> g_errors[160]; // failed calls by errno, told on stderr

void Failed(const char* what) {
    g_failed.fetch_add(1);
    const int e = errno > 0 && errno < 160 ? errno : 0;
    if (g_errors[e].fetch_add(1) == 0)
        std::fprintf(stderr, "%s: %s\n", what, std::strerror(e));
}
double g_deadline = 0;
long long g_each = 0;
int g_port = 0;
sem_t g_room; // "each": sockets the program still allows itself

double Now() {
    using namespace std::chrono;
    return duration<double>(steady_clock::now().time_since_epoch()).count();
}

int Open(int port, uint64_t want) {
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    if (fd < 0) {
        Failed("socket");
        return -1;
    }
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
        send(fd, &want, sizeof want, MSG_NOSIGNAL) != static_cast<ssize_t>(sizeof want)) {
        Failed("connect");
        close(fd);
        return -1;
    }
    // Wakes a reader now and then to look at the clock.
    timeval tv{0, 200000};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    return fd;
}

// Reads one socket; true when it is done (its bytes arrived, or it failed).
bool ReadSome(int fd, long long& got, char* buf, size_t size) {
    ssize_t n = recv(fd, buf, size, MSG_DONTWAIT);
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR))
        return false;
    if (n <= 0) {
        if (n == 0)
            errno = 0;
        if (!g_each || got < g_each)
            Failed("recv");
        return true;
    }
    if (Now() < g_deadline)
        g_bytes.fetch_add(n);
    g_all.fetch_add(n);
    got += n;
    return g_each && got >= g_each;
}

void* Reader(void* arg) {
    int fd = static_cast<int>(reinterpret_cast<intptr_t>(arg));
    std::vector<char> buf(65536);
    long long got = 0;
    while (Now() < g_deadline) {
        pollfd p{fd, POLLIN, 200};
        if (poll(&p, 1, 200) > 0 && ReadSome(fd, got, buf.data(), buf.size()))
            break;
    }
    return nullptr;
}

// "each": a thread that opens its own connection when there is room for one.
void* Opener(void*) {
    while (sem_wait(&g_room) != 0) {
    }
    int fd = Open(g_port, static_cast<uint64_t>(g_each));
    if (fd >= 0) {
        Reader(reinterpret_cast<void*>(intptr_t{fd}));
        close(fd);
    }
    sem_post(&g_room);
    return nullptr;
}

void* Sampler(void* arg) {
    const double start = *static_cast<double*>(arg);
    for (int i = 1; !g_done.load(); ++i) {
        while (!g_done.load() && Now() < start + 0.5 * i)
            usleep(10000);
        std::printf("at=%.1f all=%lld\n", 0.5 * i, g_all.load());
        std::fflush(stdout);
    }
    return nullptr;
}

void ReadAll(const std::vector<int>& fds) {
    std::vector<char> buf(65536);
    std::vector<long long> got(fds.size(), 0);
    std::vector<pollfd> watch;
    for (int fd : fds)
        watch.push_back({fd, POLLIN, 0});
    size_t open = fds.size();
    while (open > 0 && Now() < g_deadline) {
        if (poll(watch.data(), watch.size(), 200) <= 0)
            continue;
        for (size_t i = 0; i < watch.size(); ++i) {
            if (watch[i].fd < 0 || !(watch[i].revents & (POLLIN | POLLHUP | POLLERR)))
                continue;
            if (ReadSome(watch[i].fd, got[i], buf.data(), buf.size())) {
                close(watch[i].fd);
                watch[i].fd = -1;
                --open;
            }
        }
    }
}

} // namespace

int main(int argc, char** argv) {
    if (argc < 6) {
        std::fprintf(stderr, "usage: %s threads|sockets PORT COUNT SECONDS BYTES [NOFILE]\n",
                     argv[0]);
        return 2;
    }
    const std::string mode = argv[1];
    const int port = std::atoi(argv[2]), count = std::atoi(argv[3]);
    const double seconds = std::atof(argv[4]);
    g_each = std::atoll(argv[5]);
    if (argc > 6) {
        rlimit r{};
        getrlimit(RLIMIT_NOFILE, &r);
        r.rlim_cur = static_cast<rlim_t>(std::atoll(argv[6]));
        if (setrlimit(RLIMIT_NOFILE, &r) != 0)
            return 2;
    }
    g_port = port;
    std::vector<int> fds;
    const uint64_t want = g_each ? static_cast<uint64_t>(g_each) : (1ull << 40);
    const int sockets = mode == "threads" && count > kMaxSockets ? kMaxSockets : count;
    for (int i = 0; i < sockets && mode != "each"; ++i) {
        int fd = Open(port, want);
        if (fd >= 0)
            fds.push_back(fd);
    }
    rlimit r{};
    getrlimit(RLIMIT_NOFILE, &r);
    sem_init(&g_room, 0, r.rlim_cur > 1024 ? 900 : static_cast<unsigned>(r.rlim_cur - 124));
    double start = Now();
    g_deadline = start + seconds;
    pthread_t sampler;
    const bool sampling = pthread_create(&sampler, nullptr, Sampler, &start) == 0;
    if (mode == "threads" || mode == "each") {
        pthread_attr_t attr;
        pthread_attr_init(&attr);
        pthread_attr_setstacksize(&attr, 256 * 1024);
        std::vector<pthread_t> threads;
        for (int i = 0; i < count; ++i) {
            pthread_t th;
            void* arg = nullptr;
            if (mode != "each") {
                if (fds.empty())
                    break;
                arg = reinterpret_cast<void*>(intptr_t{fds[i % fds.size()]});
            }
            if (pthread_create(&th, &attr, mode == "each" ? Opener : Reader, arg) != 0) {
                g_failed.fetch_add(1);
                continue;
            }
            threads.push_back(th);
        }
        for (pthread_t th : threads)
            pthread_join(th, nullptr);
        for (int fd : fds)
            close(fd);
    } else {
        ReadAll(fds);
    }
    const double took = Now() - start;
    g_done.store(true);
    if (sampling)
        pthread_join(sampler, nullptr);
    rusage ru{};
    getrusage(RUSAGE_SELF, &ru);
    const double cpu = static_cast<double>(ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) +
                       static_cast<double>(ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e6;
    std::printf("bytes=%lld all=%lld seconds=%.3f failed=%d cpu=%.3f\n", g_bytes.load(),
                g_all.load(), took, g_failed.load(), cpu);
    return 0;
}
