// The clients the module benchmark runs under the module, under trickle and unmanaged:
//   vqsp32_client download PORT SECONDS CHUNK block|poll   reads for SECONDS
//   vqsp32_client upload   PORT SECONDS CHUNK block|poll   writes for SECONDS
//   vqsp32_client bulk     PORT BYTES CHUNK                reads BYTES as fast as it can
//   vqsp32_client small    PORT COUNT                      COUNT sends of one byte
//   vqsp32_client late     PORT SECONDS TARGET             reads for SECONDS; when its rate
//                                                          first reached 80% of TARGET
//   vqsp32_client wait     PORT COUNT SECONDS              COUNT sockets read on their own
//                                                          threads; the process's CPU time
//   vqsp32_client many     PORT SOCKETS THREADS SECONDS    SOCKETS sockets spread over
//                                                          THREADS threads read for SECONDS
//                                                          (a thread with several polls
//                                                          them); the rate over the run and
//                                                          the largest second after the first
// Each prints one line of "name=value" figures.

#include <arpa/inet.h>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <algorithm>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <string>
#include <sys/resource.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

// Seconds on the steady clock, which has no fixed epoch: only differences between two calls mean
// anything, and setting the system time cannot disturb them.
double Now() {
    using namespace std::chrono;
    return duration<double>(steady_clock::now().time_since_epoch()).count();
}

// Ends the whole process with status 1 when the connection fails, so callers go on without a
// check. The caller closes the descriptor.
int Connect(int port) {
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
        std::perror("connect");
        std::exit(1);
    }
    return fd;
}

// One successful receive, stamped just after recv returned. Samples are appended in time order,
// and both sliding windows depend on that.
struct Sample {
    double at;
    size_t bytes;
};

// Largest number of bytes within any 100 ms.
size_t LargestBurst(const std::vector<Sample>& s) {
    size_t best = 0, sum = 0;
    // A window slides over the samples: j adds the newest, i drops those 100 ms old or more. With
    // 1000 bytes each at 0.00, 0.05 and 0.12 s, the third sample pushes out the first, so the
    // largest sum is 2000. i cannot pass j, since a sample's distance to itself is 0.
    for (size_t i = 0, j = 0; j < s.size(); ++j) {
        sum += s[j].bytes;
        while (s[j].at - s[i].at >= 0.1)
            sum -= s[i++].bytes;
        best = std::max(best, sum);
    }
    return best;
}

int Download(int port, double seconds, size_t chunk, bool usePoll) {
    int fd = Connect(port);
    std::vector<char> buf(chunk);
    std::vector<Sample> samples;
    // Room for about a million samples up front, so that growing the vector does not stall the
    // reads being timed.
    samples.reserve(1 << 20);
    if (usePoll)
        fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK);
    double first = 0;
    size_t total = 0;
    for (;;) {
        if (usePoll) {
            pollfd p{fd, POLLIN, 0};
            // The result is not needed: after a timeout the non-blocking recv fails with EAGAIN
            // and the loop polls again.
            poll(&p, 1, 1000);
        }
        ssize_t n = recv(fd, buf.data(), buf.size(), 0);
        double t = Now();
        // Must come before the test for n <= 0, which would otherwise end the run at the first
        // empty poll or interrupted call.
        if (n < 0 && (errno == EAGAIN || errno == EINTR))
            continue;
        if (n <= 0)
            break;
        // The time starts at the first data received, so connecting and the server's start-up are
        // not counted.
        if (!first)
            first = t;
        // Data received at or after the deadline is left out of both the total and the samples.
        if (t - first >= seconds)
            break;
        total += static_cast<size_t>(n);
        samples.push_back({t, static_cast<size_t>(n)});
    }
    close(fd);
    // The rate divides by the requested seconds, not the elapsed ones: 1,000,000 bytes with
    // SECONDS 2 print 500000.0, even if the peer closed early.
    std::printf("bytes=%zu rate=%.1f burst=%zu\n", total, total / seconds, LargestBurst(samples));
    return 0;
}

// Counts the bytes send accepted into the socket, which may be more than the peer has read by the
// end.
int Upload(int port, double seconds, size_t chunk, bool usePoll) {
    int fd = Connect(port);
    std::vector<char> buf(chunk, 'u');
    if (usePoll)
        fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK);
    double start = Now();
    size_t total = 0;
    while (Now() - start < seconds) {
        if (usePoll) {
            pollfd p{fd, POLLOUT, 0};
            // The short timeout brings the loop back to its deadline check while the socket stays
            // full.
            poll(&p, 1, 100);
        }
        ssize_t n = send(fd, buf.data(), buf.size(), MSG_NOSIGNAL);
        if (n < 0 && (errno == EAGAIN || errno == EINTR))
            continue;
        if (n <= 0)
            break;
        total += static_cast<size_t>(n);
    }
    close(fd);
    std::printf("bytes=%zu\n", total);
    return 0;
}

int Bulk(int port, size_t bytes, size_t chunk) {
    int fd = Connect(port);
    std::vector<char> buf(chunk);
    size_t total = 0;
    double start = Now();
    while (total < bytes) {
        // Asking for no more than the remainder keeps total from passing bytes, so the equality
        // test at the end is exact. With 100,000 bytes and a chunk of 65,536, a full first read
        // leaves a request for 34,464.
        ssize_t n = recv(fd, buf.data(), std::min(chunk, bytes - total), 0);
        if (n <= 0)
            break;
        total += static_cast<size_t>(n);
    }
    double secs = Now() - start;
    close(fd);
    std::printf("bytes=%zu seconds=%.3f\n", total, secs);
    return total == bytes ? 0 : 1;
}

int Small(int port, int count) {
    int fd = Connect(port);
    int one = 1;
    // Without this, TCP could merge the one-byte sends into fewer segments while it waits for
    // acknowledgements.
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    char c = 's';
    for (int i = 0; i < 1000; ++i) // warm up: connection, first questions
        send(fd, &c, 1, 0);
    double start = Now();
    for (int i = 0; i < count; ++i)
        if (send(fd, &c, 1, 0) != 1)
            return 1;
    double secs = Now() - start;
    close(fd);
    std::printf("usec=%.2f\n", secs * 1e6 / count);
    return 0;
}

// Seconds from the first byte until the last half second moved at 80% of target bytes/s.
int Late(int port, double seconds, double target) {
    int fd = Connect(port);
    std::vector<char> buf(65536);
    std::vector<Sample> samples;
    // reach stays -1, and is printed so, when the target rate is never met.
    double first = 0, reach = -1;
    size_t window = 0;
    for (size_t i = 0;;) {
        ssize_t n = recv(fd, buf.data(), buf.size(), 0);
        double t = Now();
        if (n <= 0)
            break;
        if (!first)
            first = t;
        if (t - first >= seconds)
            break;
        samples.push_back({t, static_cast<size_t>(n)});
        window += static_cast<size_t>(n);
        // Keeps window equal to the bytes of the last half second. The newest sample has age 0, so
        // the loop stops there at the latest.
        while (t - samples[i].at > 0.5)
            window -= samples[i++].bytes;
        // A target of 1,000,000 needs 400,000 bytes in the window. The first half second cannot
        // qualify, because its window is not yet full, and reach < 0 keeps only the first success.
        if (reach < 0 && t - first >= 0.5 && window >= 0.8 * target * 0.5)
            reach = t - first;
    }
    close(fd);
    std::printf("reach=%.2f\n", reach);
    return 0;
}

int Wait(int port, int count, double seconds) {
    std::vector<std::thread> threads;
    double end = Now() + seconds;
    for (int i = 0; i < count; ++i)
        threads.emplace_back([port, end] {
            int fd = Connect(port);
            timeval tv{0, 200000};
            // recv gives up after 200 ms without data, so each thread sees the deadline; on a
            // silent connection it would otherwise block and hold up the join.
            setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
            std::vector<char> buf(65536);
            while (Now() < end)
                recv(fd, buf.data(), buf.size(), 0);
            close(fd);
        });
    for (auto& t : threads)
        t.join();
    // Read after the joins, so it covers the complete user and system time of every reader thread,
    // plus the process's own start-up.
    rusage ru{};
    getrusage(RUSAGE_SELF, &ru);
    double cpu = static_cast<double>(ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) +
                 static_cast<double>(ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e6;
    std::printf("cpu=%.3f\n", cpu);
    return 0;
}

// Sockets connected first, then read together: thread t serves sockets t, t + THREADS, ...
// (one socket: blocking reads; several: poll and non-blocking reads). Bytes land in 10 ms
// slots counted from the common start.
int Many(int port, int sockets, int threads, double seconds) {
    if (sockets < 1 || threads < 1 || threads > sockets || seconds < 2)
        return 2;
    std::vector<int> fds;
    for (int i = 0; i < sockets; ++i)
        fds.push_back(Connect(port));
    constexpr double kSlot = 0.01;
    const size_t slots = static_cast<size_t>(seconds / kSlot) + 1;
    std::vector<std::atomic<uint64_t>> moved(slots);
    const double start = Now(), end = start + seconds;
    auto count = [&](double t, ssize_t n) {
        const size_t slot = static_cast<size_t>((t - start) / kSlot);
        if (n > 0 && slot < slots)
            moved[slot].fetch_add(static_cast<uint64_t>(n), std::memory_order_relaxed);
    };
    std::vector<std::thread> workers;
    for (int t = 0; t < threads; ++t)
        workers.emplace_back([&, t] {
            std::vector<char> buf(65536);
            std::vector<pollfd> mine;
            for (int i = t; i < sockets; i += threads)
                mine.push_back({fds[static_cast<size_t>(i)], POLLIN, 0});
            if (mine.size() == 1) {
                timeval tv{0, 200000}; // notice the end while nothing comes
                setsockopt(mine[0].fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
                while (Now() < end)
                    count(Now(), recv(mine[0].fd, buf.data(), buf.size(), 0));
                return;
            }
            for (pollfd& p : mine)
                fcntl(p.fd, F_SETFL, fcntl(p.fd, F_GETFL) | O_NONBLOCK);
            while (Now() < end) {
                if (poll(mine.data(), mine.size(), 100) <= 0)
                    continue;
                for (pollfd& p : mine)
                    if (p.revents & POLLIN)
                        count(Now(), recv(p.fd, buf.data(), buf.size(), 0));
            }
        });
    for (auto& w : workers)
        w.join();
    for (int fd : fds)
        close(fd);
    const size_t perSecond = static_cast<size_t>(1 / kSlot);
    uint64_t total = 0, window = 0, worst = 0;
    for (size_t i = 0; i < slots; ++i) {
        const uint64_t v = moved[i].load();
        total += v;
        window += v;
        if (i >= perSecond)
            window -= moved[i - perSecond].load();
        if (i + 1 >= 2 * perSecond && i + 1 < slots) // seconds ending after the first
            worst = std::max(worst, window);
    }
    std::printf("bytes=%llu rate=%.1f worst=%llu seconds=", static_cast<unsigned long long>(total),
                static_cast<double>(total) / seconds, static_cast<unsigned long long>(worst));
    for (size_t i = 0; i + perSecond <= slots; i += perSecond) {
        uint64_t second = 0;
        for (size_t j = i; j < i + perSecond; ++j)
            second += moved[j].load();
        std::printf("%s%llu", i ? "," : "", static_cast<unsigned long long>(second));
    }
    std::printf("\n");
    return 0;
}

} // namespace

int main(int argc, char** argv) {
    if (argc < 4) {
        std::fprintf(stderr,
                     "usage: vqsp32_client download|upload|bulk|small|late|wait|many PORT ...\n");
        return 2;
    }
    std::string mode = argv[1];
    int port = std::atoi(argv[2]);
    if ((mode == "download" || mode == "upload") && argc == 6) {
        bool usePoll = std::strcmp(argv[5], "poll") == 0;
        return mode == "download"
                   ? Download(port, std::atof(argv[3]), std::strtoul(argv[4], nullptr, 10), usePoll)
                   : Upload(port, std::atof(argv[3]), std::strtoul(argv[4], nullptr, 10), usePoll);
    }
    if (mode == "bulk" && argc == 5)
        return Bulk(port, std::strtoull(argv[3], nullptr, 10), std::strtoul(argv[4], nullptr, 10));
    if (mode == "small")
        return Small(port, std::atoi(argv[3]));
    if (mode == "late" && argc == 5)
        return Late(port, std::atof(argv[3]), std::atof(argv[4]));
    if (mode == "wait" && argc == 5)
        return Wait(port, std::atoi(argv[3]), std::atof(argv[4]));
    if (mode == "many" && argc == 6)
        return Many(port, std::atoi(argv[3]), std::atoi(argv[4]), std::atof(argv[5]));
    return 2;
}
