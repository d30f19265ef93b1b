// vqrun [-d RATE] [-u RATE] [-p high|normal|low] [--] command args...: runs one command with
// the provider module preloaded, optionally with limits and a priority for that run only.

#include <cerrno>
#include <climits>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>
#include <vector>

#include "platform/InstallLayout.h"
#include "platform/RuntimePath.h"
#include "wire/ProviderProtocol.h"
#include "vqsp32/ElfKind.h"

namespace {

using vq::kModuleFileName;

// Returns an empty string when the link cannot be read. For /opt/x/bin/vqrun the result is
// /opt/x/bin, without a trailing slash, so callers add their own.
std::string SelfFolder() {
    char buf[4096];
    ssize_t n = readlink("/proc/self/exe", buf, sizeof buf - 1);
    if (n <= 0)
        return {};
    // readlink writes no terminating null, so the string is built from the returned length.
    std::string path(buf, static_cast<size_t>(n));
    return path.substr(0, path.rfind('/'));
}

// The module of an installed tree, or the one beside vqrun in the build tree.
std::vector<std::string> Candidates(const std::string& self) {
    // A non-empty prefix settles the choice: the list then holds the installed path alone, with no
    // fallback to the folder of vqrun.
    if (const std::string prefix = vq::InstalledPrefix(self); !prefix.empty())
        return {prefix + VAQUOR_MODULE_DIR + "/" + kModuleFileName};
    return {self + "/" + kModuleFileName};
}

void Usage(FILE* out) {
    std::fprintf(
        out,
        "Usage: vqrun [-d RATE] [-u RATE] [-p high|normal|low] [--] command [args...]\n"
        "Runs the command with the Vaquor provider module loaded, so that the running vaquor\n"
        "sees, limits and permits its TCP connections.\n"
        "\n"
        "  -d RATE   limit the download of the command (and of each program it starts)\n"
        "  -u RATE   limit its upload\n"
        "  -p PRIO   its priority when prioritisation shares a full line: high, normal, low\n"
        "\n"
        "RATE is in kB/s (1 kB = 1024 bytes); a suffix k (kB/s) or M (MB/s) may follow, as in\n"
        "100, 100k, 1.5M. The limits and the priority hold for this run only: nothing is stored\n"
        "for the application. Without a running vaquor the limits still hold, kept by each\n"
        "process alone.\n");
}

// kB/s with an optional k or M suffix, as bytes per second; -1 when it is not a rate.
int64_t ParseRate(const char* text) {
    char* end = nullptr;
    // strtod sets errno only on failure, so an old value must be cleared before the test below.
    errno = 0;
    double v = std::strtod(text, &end);
    // strtod also accepts "inf" and "nan", hence isfinite. Zero is refused because 0 stands for
    // "no limit" in main and in the string passed on.
    if (errno != 0 || end == text || !std::isfinite(v) || v <= 0)
        return -1;
    double scale = 1024;
    if (*end == 'k' || *end == 'K')
        ++end;
    else if (*end == 'M' || *end == 'm')
        scale = 1024.0 * 1024, ++end;
    // Only one suffix letter may follow the number: 100k passes, 100kB does not.
    if (*end != '\0')
        return -1;
    // 1.5M gives 1.5 * 1048576 = 1572864, and a plain 100 gives 102400. The result must fit the
    // int32 fields of TRunLimits, so 2047M passes and 2048M, exactly 2^31, is refused. 0.0001
    // rounds to 0 bytes and is refused too.
    double bytes = std::round(v * scale);
    return bytes >= 1 && bytes <= INT32_MAX ? static_cast<int64_t>(bytes) : -1;
}

// Whether a controller answers at the runtime folder's endpoint now.
bool ControllerRuns() {
    char folder[512];
    if (!vq::RuntimeFolderPath(folder, sizeof folder))
        return false;
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    int n = std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s/netcon", folder);
    // snprintf returns the length it needed, so a path too long for sun_path is caught here
    // instead of being connected to in cut form.
    if (n <= 0 || static_cast<size_t>(n) >= sizeof addr.sun_path)
        return false;
    int fd = socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0)
        return false;
    // Connecting is the whole test: no request is sent, and the descriptor is closed at once.
    bool ok = connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
    close(fd);
    return ok;
}

} // namespace

int main(int argc, char** argv) {
    int first = 1;
    // The defaults mean "not given": 0 is no limit, and -1 leaves the priority to the application.
    int64_t download = 0, upload = 0;
    int priority = -1;
    // Stops at the first argument without a dash, so in "vqrun -d 100 curl -s" the -s goes to
    // curl.
    while (first < argc && argv[first][0] == '-') {
        const std::string opt = argv[first];
        if (opt == "--help" || opt == "-h") {
            Usage(stdout);
            return 0;
        }
        if (opt == "--") {
            ++first;
            break;
        }
        if ((opt == "-d" || opt == "-u" || opt == "-p") && first + 1 < argc) {
            const char* value = argv[first + 1];
            if (opt == "-p") {
                const std::string p = value;
                // -2 marks a bad word, since -1 already means that no priority was given.
                priority = p == "high" ? 0 : p == "normal" ? 1 : p == "low" ? 2 : -2;
                if (priority == -2) {
                    std::fprintf(stderr, "vqrun: priority '%s' is not high, normal or low\n",
                                 value);
                    return 2;
                }
            } else {
                int64_t rate = ParseRate(value);
                if (rate < 0) {
                    std::fprintf(stderr,
                                 "vqrun: '%s' is not a rate in kB/s (like 100, 100k or 1.5M)\n",
                                 value);
                    return 2;
                }
                (opt == "-d" ? download : upload) = rate;
            }
            first += 2;
            continue;
        }
        std::fprintf(stderr, "vqrun: unknown option %s\n", argv[first]);
        Usage(stderr);
        return 2;
    }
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
                     kModuleFileName);
        for (const auto& c : Candidates(self))
            std::fprintf(stderr, "  %s\n", c.c_str());
        return 127;
    }
    // The loader splits LD_PRELOAD at spaces and colons.
    if (module.find_first_of(" :") != std::string::npos) {
        // Running on would let the loader look for the pieces of the path, and the command would
        // start without its limits.
        std::fprintf(stderr, "vqrun: cannot preload %s: its path contains a space or a colon\n",
                     module.c_str());
        return 127;
    }

    // Say so once when the module cannot see the program at all.
    std::string program = vq::sp::FindProgram(argv[first]);
    // These cases only warn; the command is started all the same.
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

    if (download > 0 || upload > 0 || priority >= 0) {
        // "-d 100 -p low" becomes "102400,0,2": download, upload, priority, in the order
        // kRunLimitsVariable documents.
        std::string limits = std::to_string(download) + "," + std::to_string(upload) + "," +
                             std::to_string(priority);
        setenv(vq::proto::kRunLimitsVariable, limits.c_str(), 1);
        if ((download > 0 || upload > 0) && !ControllerRuns())
            std::fprintf(stderr, "vqrun: vaquor is not running: only the limits given here "
                                 "apply, kept by each process alone\n");
    }

    const char* old = std::getenv("LD_PRELOAD");
    // Modules already preloaded stay, ahead of ours. The old value is copied into a new string
    // before setenv replaces the variable it points into.
    std::string preload = old && *old ? std::string(old) + ":" + module : module;
    setenv("LD_PRELOAD", preload.c_str(), 1);

    // On success this does not return: the command takes over this process with the environment
    // set above, and its exit status becomes that of vqrun.
    execvp(argv[first], argv + first);
    // Saved first, because fprintf may change errno before the exit code is chosen.
    int err = errno;
    std::fprintf(stderr, "vqrun: cannot run %s: %s\n", argv[first], std::strerror(err));
    // Follows the shell convention: 127 for a command not found, 126 for one that could not be
    // executed.
    return err == ENOENT ? 127 : 126;
}
