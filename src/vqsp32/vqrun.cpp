// vqrun [--] command args...: runs one command with the provider module preloaded.

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <unistd.h>
#include <vector>

#include "vqsp32/ElfKind.h"

namespace {

constexpr const char* kModuleName = "libvqsp32.so";

std::string SelfFolder() {
    char buf[4096];
    ssize_t n = readlink("/proc/self/exe", buf, sizeof buf - 1);
    if (n <= 0)
        return {};
    std::string path(buf, static_cast<size_t>(n));
    return path.substr(0, path.rfind('/'));
}

// The module beside vqrun (build tree, and installed programs share one folder), or in
// the library folder of an installed tree.
std::vector<std::string> Candidates(const std::string& self) {
    return {self + "/" + kModuleName, self + "/../lib/vaquor/" + kModuleName,
            self + "/../lib/" + kModuleName};
}

void Usage(FILE* out) {
    std::fprintf(out, "Usage: vqrun [--] command [args...]\n"
                      "Runs the command with the Vaquor provider module loaded, so that "
                      "the running vaquor\nsees, limits and permits its TCP connections.\n");
}

} // namespace

int main(int argc, char** argv) {
    int first = 1;
    if (first < argc &&
        (std::strcmp(argv[first], "--help") == 0 || std::strcmp(argv[first], "-h") == 0)) {
        Usage(stdout);
        return 0;
    }
    if (first < argc && std::strcmp(argv[first], "--") == 0)
        ++first;
    if (first >= argc) {
        Usage(stderr);
        return 2;
    }

    std::string self = SelfFolder();
    std::string module;
    for (const auto& c : Candidates(self)) {
        if (access(c.c_str(), R_OK) == 0) {
            char real[4096];
            module = realpath(c.c_str(), real) ? real : c;
            break;
        }
    }
    if (module.empty()) {
        std::fprintf(stderr, "vqrun: the provider module %s was not found; looked in:\n",
                     kModuleName);
        for (const auto& c : Candidates(self))
            std::fprintf(stderr, "  %s\n", c.c_str());
        return 127;
    }
    // The loader splits LD_PRELOAD at spaces and colons.
    if (module.find_first_of(" :") != std::string::npos) {
        std::fprintf(stderr, "vqrun: cannot preload %s: its path contains a space or a colon\n",
                     module.c_str());
        return 127;
    }

    // Say so once when the module cannot see the program at all.
    std::string program = vq::sp::FindProgram(argv[first]);
    switch (vq::sp::ReadElfKind(program)) {
    case vq::sp::ElfKind::Static:
        std::fprintf(stderr,
                     "vqrun: %s is statically linked: Vaquor cannot see or limit its traffic\n",
                     program.c_str());
        break;
    case vq::sp::ElfKind::Go:
        std::fprintf(stderr,
                     "vqrun: %s is a Go program, which makes its network calls itself: Vaquor "
                     "cannot see or limit its traffic\n",
                     program.c_str());
        break;
    default:
        break;
    }

    const char* old = std::getenv("LD_PRELOAD");
    std::string preload = old && *old ? std::string(old) + ":" + module : module;
    setenv("LD_PRELOAD", preload.c_str(), 1);

    execvp(argv[first], argv + first);
    int err = errno;
    std::fprintf(stderr, "vqrun: cannot run %s: %s\n", argv[first], std::strerror(err));
    return err == ENOENT ? 127 : 126;
}
