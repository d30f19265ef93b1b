// A program that registers a socket of its own under whatever executable path it is told,
// as a hostile program of the user could, and prints what the controller answered: the
// verdict for a connection to the internet, whether the controller knows the socket (it
// writes the allowance only for a socket it filed) and the socket's download allowance.
//
//   claim_program PATH [--delete-self]
//
// --delete-self removes the program's own file first, so that the kernel names it
// " (deleted)". The runtime folder comes from VAQUOR_RUNTIME_DIR.

#include "NetConClient.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <unistd.h>

int main(int argc, char** argv) {
    if (argc < 2)
        return 2;
    const std::string claimed = argv[1];
    if (argc > 2 && std::strcmp(argv[2], "--delete-self") == 0) {
        char self[4096];
        const ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
        if (n <= 0)
            return 3;
        self[n] = '\0';
        if (unlink(self) != 0)
            return 3;
    }
    const char* runtime = std::getenv("VAQUOR_RUNTIME_DIR");
    if (!runtime)
        return 2;
    vq::test::NetConClient client(runtime);
    if (!client.Connect())
        return 4;
    // Two sockets: whatever is logged about the process is logged once.
    int verdict = -1;
    bool known = false;
    vq::proto::TAllowanceRecord allowance{};
    for (int32_t slot = 1; slot <= 2; ++slot) {
        const int32_t id = vq::test::OwnSocketId(slot);
        if (client.SocketOpened(1, vq::proto::StateNew, id, getpid(), claimed) != 0)
            return 5;
        const auto answer = client.PermissionQuery(1, id, vq::test::Ipv4(93, 184, 216, 34, 80),
                                                   vq::proto::StateOutgoing);
        const auto written = client.AllowanceQuery(id, 2, &allowance);
        if (!answer || !written)
            return 5;
        verdict = *answer;
        known = *written == 2;
    }
    std::printf("verdict %d\nknown %d\ndownload %d\n", verdict, known ? 1 : 0, allowance.Download);
    return 0;
}
