// vq_bench_hold PORTS COUNT: opens COUNT TCP connections to 127.0.0.1, spread over the
// comma-separated PORTS, prints "open=N" (the connections that opened) and holds them,
// idle, until its standard input ends. Run under the provider module by the controller's
// scale bench.
#include <arpa/inet.h>
#include <cstdio>
#include <cstdlib>
#include <netinet/in.h>
#include <string>
#include <sys/socket.h>
#include <unistd.h>
#include <vector>

int main(int argc, char** argv) {
    if (argc != 3) {
        std::fprintf(stderr, "usage: vq_bench_hold PORTS COUNT\n");
        return 2;
    }
    std::vector<int> ports;
    for (const char* p = argv[1]; *p;) {
        char* end = nullptr;
        const long port = std::strtol(p, &end, 10);
        if (end == p || port <= 0 || port > 65535) {
            std::fprintf(stderr, "bad port list: %s\n", argv[1]);
            return 2;
        }
        ports.push_back(static_cast<int>(port));
        p = *end == ',' ? end + 1 : end;
    }
    const long count = std::strtol(argv[2], nullptr, 10);
    if (ports.empty() || count <= 0 || count > 100000) {
        std::fprintf(stderr, "bad count: %s\n", argv[2]);
        return 2;
    }
    std::vector<int> open;
    for (long i = 0; i < count; ++i) {
        const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (fd < 0)
            break;
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        a.sin_port = htons(static_cast<uint16_t>(ports[static_cast<size_t>(i) % ports.size()]));
        if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
            close(fd);
            break;
        }
        open.push_back(fd);
    }
    std::printf("open=%zu\n", open.size());
    std::fflush(stdout);
    char c;
    while (read(0, &c, 1) > 0) {
    }
    for (int fd : open)
        close(fd);
    return 0;
}
