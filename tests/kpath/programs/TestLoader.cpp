// Loads the programs for a test that kills the loader: serves root's processes with one
// program allowed everywhere (the others are unknown, so held), says "ready", and drains
// the events until it is killed.
//
//   kpath_test_loader CGROUP ALLOWED_EXECUTABLE

#include <poll.h>
#include <sys/stat.h>

#include <cstdio>

#include "kpath/programs/Programs.h"

int main(int argc, char** argv) {
    if (argc != 3)
        return 2;
    std::string error;
    auto kernel = vq::kpath::LoadPrograms(argv[1], error);
    struct stat st {};
    if (!kernel || stat(argv[2], &st) != 0) {
        std::printf("error: %s\n", error.c_str());
        return 1;
    }
    vq::kpath::Permissions all;
    all.Allowed = true;
    all.Zones = 7;
    if (!kernel->Serve(0, 0) ||
        !kernel->SetPermissions(0, vq::kpath::FileId{st.st_dev, st.st_ino}, all))
        return 1;
    std::printf("ready\n");
    std::fflush(stdout);
    vq::kpath::Events none;
    while (true) {
        pollfd p{kernel->EventFd(), POLLIN, 0};
        poll(&p, 1, 1000);
        kernel->TakeEvents(none);
    }
}
