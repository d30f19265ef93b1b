// A process that steps aside in the hard ways (AsideTest): its first TCP socket is made by
// a raw system call, so that the module first sees it at connect; the connection is dup'ed
// and its copy closed; then a forked child makes a vfork child that makes a socket of its
// own before the forked child makes its first one.
//
//   aside_probe PORT BYTES   prints "parent PID", "got BYTES", "forked PID"

#define _GNU_SOURCE
#include <arpa/inet.h>
#include <netinet/in.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

static int Fetch(int port, uint64_t n) {
    int fd = (int)syscall(SYS_socket, AF_INET, SOCK_STREAM, 0);
    struct sockaddr_in a;
    memset(&a, 0, sizeof a);
    a.sin_family = AF_INET;
    a.sin_port = htons((uint16_t)port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (fd < 0 || connect(fd, (struct sockaddr*)&a, sizeof a) != 0)
        return -1;
    int copy = dup(fd);
    if (copy < 0 || close(copy) != 0 || send(fd, &n, sizeof n, 0) != (ssize_t)sizeof n)
        return -1;
    char buf[65536];
    uint64_t got = 0;
    for (ssize_t r; got < n && (r = recv(fd, buf, sizeof buf, 0)) > 0;)
        got += (uint64_t)r;
    shutdown(fd, SHUT_WR);
    recv(fd, buf, 1, 0);
    close(fd);
    printf("got %llu\n", (unsigned long long)got);
    return 0;
}

int main(int argc, char** argv) {
    if (argc != 3)
        return 2;
    printf("parent %d\n", getpid());
    if (Fetch(atoi(argv[1]), strtoull(argv[2], NULL, 10)) != 0)
        return 1;
    fflush(stdout);
    pid_t child = fork();
    if (child == 0) {
        pid_t v = vfork();
        if (v == 0) {
            int fd = socket(AF_INET, SOCK_STREAM, 0);
            if (fd >= 0)
                close(fd);
            _exit(0);
        }
        waitpid(v, NULL, 0);
        int fd = socket(AF_INET, SOCK_STREAM, 0);
        if (fd < 0)
            _exit(1);
        close(fd);
        printf("forked %d\n", getpid());
        fflush(stdout);
        _exit(0);
    }
    int status = 0;
    waitpid(child, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : 1;
}
