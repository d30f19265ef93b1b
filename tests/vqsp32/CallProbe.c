/* A client of the test server that moves its bytes through one family of calls, to see
 * each family paced and counted under the module:
 *
 *   call_probe MODE PORT BYTES [RESTART]
 *
 * Download modes (the server sends BYTES): recv, recvmmsg, preadv2, splice-in, sendfile-in.
 * Upload modes (the probe sends BYTES): send, sendmmsg, pwritev2, splice-out, vmsplice, tee,
 * sendfile-out. Signal modes: signal-recv and signal-send download or upload BYTES while
 * SIGALRM, with a handler set with SA_RESTART or without it (RESTART 1 or 0), comes every
 * few hundred milliseconds; the probe stops at the first call that ends with EINTR.
 *
 * Exec modes download BYTES with recv, and a SIGALRM handler execs /bin/true (exit 4 when the
 * exec returns): in exec-after the probe raises the signal once the download is done (the
 * handler runs outside the module), in exec-during a timer fires 300 ms into the download
 * (while the module may hold a paced call). They print "moved N" before the signal only.
 *
 * Event-loop modes move BYTES on a socket that does not block, waiting for readiness in
 * between: poll-recv and poll-send (O_NONBLOCK, poll), dontwait-recv and dontwait-send (a
 * blocking socket, MSG_DONTWAIT), dup-recv (two copies of the socket polled together),
 * epoll-recv and epoll-send (edge-triggered epoll: each readiness is used until EAGAIN; a
 * readiness that never comes fails the probe after 3 s), and mixed-recv (poll and
 * MSG_DONTWAIT here while a second thread reads the same socket with blocking calls). They
 * also print "again A" (calls that ended with EAGAIN) and "cpu C" (the process's CPU
 * seconds).
 *
 * Mode atfork (no server: PORT and BYTES are ignored) forks once, then opens and closes a
 * TCP socket, then forks again, and prints how many fork handlers other libraries had
 * registered before the socket ("before N") and after it ("after N").
 *
 * The request is the server's: an 8-byte little-endian count sent with send(). Prints
 * "moved N", "seconds S" and, in the signal modes, "fired F" (signals that came while a
 * call was running), "eintr E" (calls that ended with EINTR) and "late_ms L" (from the
 * signal to the end of the call it interrupted). Exits 1 on an unexpected failure. */

#define _GNU_SOURCE
#include <arpa/inet.h>
#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <poll.h>
#include <pthread.h>
#include <sys/epoll.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/sendfile.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/uio.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

enum { kChunk = 16384 };

static char g_buf[4 * kChunk];

static double Now(void) {
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return (double)ts.tv_sec + (double)ts.tv_nsec / 1e9;
}

static void Fail(const char* what) {
    fprintf(stderr, "call_probe: %s: %s\n", what, strerror(errno));
    exit(1);
}

static int Connect(int port) {
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    struct sockaddr_in a;
    memset(&a, 0, sizeof a);
    a.sin_family = AF_INET;
    a.sin_port = htons((uint16_t)port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (fd < 0 || connect(fd, (struct sockaddr*)&a, sizeof a) != 0)
        Fail("connect");
    return fd;
}

static void Request(int fd, uint64_t n) {
    unsigned char count[8];
    for (int i = 0; i < 8; ++i)
        count[i] = (unsigned char)(n >> (8 * i));
    if (send(fd, count, sizeof count, 0) != (ssize_t)sizeof count)
        Fail("send count");
}

static size_t Min(size_t a, size_t b) {
    return a < b ? a : b;
}

/* Reads a pipe empty (n bytes are in it). */
static void Drain(int pipeRead, size_t n) {
    while (n > 0) {
        ssize_t r = read(pipeRead, g_buf, Min(n, sizeof g_buf));
        if (r <= 0)
            Fail("drain pipe");
        n -= (size_t)r;
    }
}

/* Moves a pipe's n bytes into the socket with splice. */
static void SpliceOut(int pipeRead, int fd, size_t n) {
    while (n > 0) {
        ssize_t r = splice(pipeRead, NULL, fd, NULL, n, 0);
        if (r <= 0)
            Fail("splice to socket");
        n -= (size_t)r;
    }
}

/* One call of a download mode: up to want bytes from the socket; what it moved. */
static ssize_t DownloadStep(const char* mode, int fd, size_t want, int pipes[2]) {
    if (strcmp(mode, "recv") == 0 || strcmp(mode, "signal-recv") == 0)
        return recv(fd, g_buf, Min(want, sizeof g_buf), 0);
    if (strcmp(mode, "recvmmsg") == 0) {
        struct iovec iov[4][2];
        struct mmsghdr msgs[4];
        memset(msgs, 0, sizeof msgs);
        for (int i = 0; i < 4; ++i) {
            iov[i][0].iov_base = g_buf + i * kChunk;
            iov[i][0].iov_len = kChunk / 2;
            iov[i][1].iov_base = g_buf + i * kChunk + kChunk / 2;
            iov[i][1].iov_len = kChunk / 2;
            msgs[i].msg_hdr.msg_iov = iov[i];
            msgs[i].msg_hdr.msg_iovlen = 2;
        }
        unsigned count = (unsigned)((Min(want, sizeof g_buf) + kChunk - 1) / kChunk);
        int got = recvmmsg(fd, msgs, count, MSG_WAITFORONE, NULL);
        if (got <= 0)
            return got;
        ssize_t moved = 0;
        for (int i = 0; i < got; ++i)
            moved += msgs[i].msg_len;
        return moved;
    }
    if (strcmp(mode, "preadv2") == 0) {
        struct iovec iov[2] = {{g_buf, kChunk}, {g_buf + kChunk, kChunk}};
        return preadv2(fd, iov, 2, -1, 0);
    }
    ssize_t r;
    if (strcmp(mode, "splice-in") == 0)
        r = splice(fd, NULL, pipes[1], NULL, Min(want, 65536), 0);
    else if (strcmp(mode, "sendfile-in") == 0)
        r = sendfile(pipes[1], fd, NULL, Min(want, 65536));
    else {
        errno = EINVAL;
        Fail(mode);
        return -1;
    }
    if (r > 0)
        Drain(pipes[0], (size_t)r);
    return r;
}

/* One call of an upload mode: up to want bytes into the socket; what it moved. */
static ssize_t UploadStep(const char* mode, int fd, size_t want, int pipes[2], int file,
                          off_t* fileOffset) {
    size_t n = Min(want, sizeof g_buf);
    if (strcmp(mode, "send") == 0 || strcmp(mode, "signal-send") == 0)
        return send(fd, g_buf, n, MSG_NOSIGNAL);
    if (strcmp(mode, "sendmmsg") == 0) {
        struct iovec iov[4];
        struct mmsghdr msgs[4];
        memset(msgs, 0, sizeof msgs);
        unsigned count = 0;
        for (size_t left = n; left > 0 && count < 4; ++count) {
            iov[count].iov_base = g_buf + count * kChunk;
            iov[count].iov_len = Min(left, kChunk);
            left -= iov[count].iov_len;
            msgs[count].msg_hdr.msg_iov = &iov[count];
            msgs[count].msg_hdr.msg_iovlen = 1;
        }
        int sent = sendmmsg(fd, msgs, count, MSG_NOSIGNAL);
        if (sent <= 0)
            return sent;
        ssize_t moved = 0;
        for (int i = 0; i < sent; ++i)
            moved += msgs[i].msg_len;
        return moved;
    }
    if (strcmp(mode, "pwritev2") == 0) {
        size_t first = Min(n, kChunk);
        struct iovec iov[2] = {{g_buf, first}, {g_buf + kChunk, n - first}};
        return pwritev2(fd, iov, 2, -1, 0);
    }
    if (strcmp(mode, "sendfile-out") == 0)
        return sendfile(fd, file, fileOffset, n);
    n = Min(n, 65536); /* what a pipe holds */
    if (strcmp(mode, "splice-out") == 0) {
        if (write(pipes[1], g_buf, n) != (ssize_t)n)
            Fail("write pipe");
        SpliceOut(pipes[0], fd, n);
        return (ssize_t)n;
    }
    if (strcmp(mode, "vmsplice") == 0) {
        struct iovec iov = {g_buf, n};
        ssize_t in = vmsplice(pipes[1], &iov, 1, 0);
        if (in <= 0)
            Fail("vmsplice");
        SpliceOut(pipes[0], fd, (size_t)in);
        return in;
    }
    if (strcmp(mode, "tee") == 0) {
        /* The bytes go into one pipe, are copied into a second with tee, and leave the
         * second into the socket; the first is read empty. */
        static int second[2] = {-1, -1};
        if (second[0] < 0 && pipe(second) != 0)
            Fail("pipe");
        if (write(pipes[1], g_buf, n) != (ssize_t)n)
            Fail("write pipe");
        ssize_t copied = tee(pipes[0], second[1], n, 0);
        if (copied <= 0)
            Fail("tee");
        SpliceOut(second[0], fd, (size_t)copied);
        Drain(pipes[0], n);
        return copied;
    }
    errno = EINVAL;
    Fail(mode);
    return -1;
}

/* The event-loop modes. */
static int g_again;
static size_t g_moved, g_total; /* mixed-recv: both threads add to g_moved, under g_lock */
static pthread_mutex_t g_lock = PTHREAD_MUTEX_INITIALIZER;

static int Counts(ssize_t r) {
    if (r < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
        ++g_again;
        return 0;
    }
    if (r <= 0)
        Fail("event-loop call");
    pthread_mutex_lock(&g_lock);
    g_moved += (size_t)r;
    pthread_mutex_unlock(&g_lock);
    return 1;
}

static size_t Left(void) {
    pthread_mutex_lock(&g_lock);
    size_t left = g_total - g_moved;
    pthread_mutex_unlock(&g_lock);
    return left;
}

static ssize_t Step(int fd, int upload, int flags) {
    size_t n = Min(Left(), kChunk);
    return upload ? send(fd, g_buf, n, flags | MSG_NOSIGNAL) : recv(fd, g_buf, n, flags);
}

/* Waits for readiness; mixed-recv's other reader may take the last bytes meanwhile. */
static void Ready(int* fds, int count, short events, int shared) {
    struct pollfd p[2];
    for (int i = 0; i < count; ++i) {
        p[i].fd = fds[i];
        p[i].events = events;
    }
    if (poll(p, (nfds_t)count, shared ? 200 : 3000) <= 0 && !shared)
        Fail("poll: no readiness");
}

static void* BlockingReader(void* arg) {
    int fd = *(int*)arg;
    static char buf[kChunk];
    while (Left() > 0) {
        ssize_t r = recv(fd, buf, Min(Left(), sizeof buf), 0);
        if (r < 0 && (errno == EAGAIN || errno == EWOULDBLOCK))
            continue; /* its receive timeout: look whether all came */
        Counts(r);
    }
    return NULL;
}

static void EventLoop(const char* mode, int fd, size_t total, int upload) {
    g_total = total;
    const short events = upload ? POLLOUT : POLLIN;
    const int dontWait = strncmp(mode, "dontwait-", 9) == 0 || strcmp(mode, "mixed-recv") == 0;
    if (!dontWait)
        fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK);
    if (strncmp(mode, "epoll-", 6) == 0) {
        int ep = epoll_create1(EPOLL_CLOEXEC);
        struct epoll_event e = {.events = (upload ? EPOLLOUT : EPOLLIN) | EPOLLET, .data.fd = fd};
        if (ep < 0 || epoll_ctl(ep, EPOLL_CTL_ADD, fd, &e) != 0)
            Fail("epoll");
        while (Left() > 0) {
            struct epoll_event got;
            if (epoll_wait(ep, &got, 1, 3000) != 1)
                Fail("epoll_wait: no edge");
            while (Left() > 0 && Counts(Step(fd, upload, 0))) {
            }
        }
        close(ep);
        return;
    }
    int fds[2] = {fd, fd};
    int count = 1;
    pthread_t reader;
    const int shared = strcmp(mode, "mixed-recv") == 0;
    if (strcmp(mode, "dup-recv") == 0) {
        fds[1] = dup(fd);
        count = 2;
    } else if (shared) {
        struct timeval tv = {0, 200000};
        setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
        if (pthread_create(&reader, NULL, BlockingReader, &fd) != 0)
            Fail("pthread_create");
    }
    while (Left() > 0) {
        Ready(fds, count, events, shared);
        for (int i = 0; i < count && Left() > 0; ++i)
            Counts(Step(fds[i], upload, dontWait ? MSG_DONTWAIT : 0));
    }
    if (count == 2)
        close(fds[1]);
    if (shared)
        pthread_join(reader, NULL);
}

static double CpuSeconds(void) {
    struct rusage ru;
    getrusage(RUSAGE_SELF, &ru);
    return (double)(ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) +
           (double)(ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e6;
}

/* Fork handlers registered by other libraries: pthread_atfork in a library calls the C
 * library's __register_atfork, which the probe (exporting its own) sees first. */
extern void* __dso_handle;
static int g_foreignHandlers;

int __register_atfork(void (*prepare)(void), void (*parent)(void), void (*child)(void), void* dso) {
    typedef int (*Register)(void (*)(void), void (*)(void), void (*)(void), void*);
    Register real = (Register)dlsym(RTLD_NEXT, "__register_atfork");
    if (dso != &__dso_handle)
        ++g_foreignHandlers;
    return real ? real(prepare, parent, child, dso) : -1;
}

static void ForkAndReap(void) {
    pid_t pid = fork();
    if (pid == 0)
        _exit(0);
    if (pid < 0 || waitpid(pid, NULL, 0) != pid)
        Fail("fork");
}

static int AtFork(void) {
    ForkAndReap();
    printf("before %d\n", g_foreignHandlers);
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    if (fd < 0)
        Fail("socket");
    close(fd);
    ForkAndReap();
    printf("after %d\n", g_foreignHandlers);
    return 0;
}

/* The signal modes: when SIGALRM came, and how many came while a call was running. */
static volatile sig_atomic_t g_signals;
static double g_signalAt;
static int g_fired;

static void OnAlarm(int sig) {
    (void)sig;
    g_signalAt = Now();
    ++g_signals;
}

static void ExecTrue(int sig) {
    (void)sig;
    execl("/bin/true", "true", (char*)NULL);
    _exit(4);
}

int main(int argc, char** argv) {
    if (argc < 4) {
        fprintf(stderr, "usage: call_probe MODE PORT BYTES [RESTART]\n");
        return 2;
    }
    const char* mode = argv[1];
    if (strcmp(mode, "atfork") == 0)
        return AtFork();
    int port = atoi(argv[2]);
    size_t total = (size_t)strtoull(argv[3], NULL, 10);
    int signals = strncmp(mode, "signal-", 7) == 0;
    int execs = strncmp(mode, "exec-", 5) == 0;
    int upload = strcmp(mode, "send") == 0 || strcmp(mode, "sendmmsg") == 0 ||
                 strcmp(mode, "pwritev2") == 0 || strcmp(mode, "splice-out") == 0 ||
                 strcmp(mode, "vmsplice") == 0 || strcmp(mode, "tee") == 0 ||
                 strcmp(mode, "sendfile-out") == 0 || strcmp(mode, "signal-send") == 0 ||
                 strstr(mode, "-send") != NULL;
    int loop = strncmp(mode, "poll-", 5) == 0 || strncmp(mode, "dontwait-", 9) == 0 ||
               strncmp(mode, "dup-", 4) == 0 || strncmp(mode, "epoll-", 6) == 0 ||
               strncmp(mode, "mixed-", 6) == 0;
    memset(g_buf, 'p', sizeof g_buf);

    int pipes[2];
    if (pipe(pipes) != 0)
        Fail("pipe");
    int file = -1;
    off_t fileOffset = 0;
    if (strcmp(mode, "sendfile-out") == 0) {
        file = memfd_create("call_probe", MFD_CLOEXEC);
        for (size_t left = total; left > 0;) {
            ssize_t w = write(file, g_buf, Min(left, sizeof g_buf));
            if (w <= 0)
                Fail("write file");
            left -= (size_t)w;
        }
    }
    if (signals) {
        struct sigaction sa;
        memset(&sa, 0, sizeof sa);
        sa.sa_handler = OnAlarm;
        sa.sa_flags = argc > 4 && atoi(argv[4]) ? SA_RESTART : 0;
        sigaction(SIGALRM, &sa, NULL);
        struct itimerval every = {{0, 300000}, {0, 300000}};
        setitimer(ITIMER_REAL, &every, NULL);
    }

    if (execs) {
        struct sigaction sa;
        memset(&sa, 0, sizeof sa);
        sa.sa_handler = ExecTrue;
        sa.sa_flags = SA_RESTART;
        sigaction(SIGALRM, &sa, NULL);
        if (strcmp(mode, "exec-during") == 0) {
            struct itimerval once = {{0, 0}, {0, 300000}};
            setitimer(ITIMER_REAL, &once, NULL);
        }
        mode = "recv";
    }

    int fd = Connect(port);
    double start = Now();
    Request(fd, upload ? 0 : total);
    size_t moved = 0;
    int eintr = 0;
    double lateMs = -1;
    if (loop) {
        EventLoop(mode, fd, total, upload);
        moved = g_moved;
        fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) & ~O_NONBLOCK);
    }
    while (moved < total) {
        int before = g_signals;
        ssize_t r = upload ? UploadStep(mode, fd, total - moved, pipes, file, &fileOffset)
                           : DownloadStep(mode, fd, total - moved, pipes);
        if (g_signals != before)
            ++g_fired;
        if (r < 0 && errno == EINTR && signals) {
            ++eintr;
            lateMs = (Now() - g_signalAt) * 1000;
            break;
        }
        if (r <= 0)
            Fail(mode);
        moved += (size_t)r;
    }
    if (execs) {
        printf("moved %zu\n", moved);
        fflush(stdout);
        raise(SIGALRM);
        return 4;
    }
    if (signals) {
        struct itimerval off = {{0, 0}, {0, 0}};
        setitimer(ITIMER_REAL, &off, NULL);
    }
    double seconds = Now() - start;
    if (moved == total) { /* the server closes once it has read to the end */
        shutdown(fd, SHUT_WR);
        while (recv(fd, g_buf, sizeof g_buf, 0) > 0) {
        }
    }
    close(fd);
    printf("moved %zu\nseconds %.3f\n", moved, seconds);
    if (signals)
        printf("fired %d\neintr %d\nlate_ms %.1f\n", g_fired, eintr, lateMs);
    if (loop)
        printf("again %d\ncpu %.3f\n", g_again, CpuSeconds());
    return 0;
}
