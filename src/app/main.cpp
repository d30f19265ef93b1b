// The vaquor executable: the tray program, its installer and uninstaller modes, and the
// controller without windows.

#include "shell/Display.h"
#include "startup/Frontend.h"
#include "startup/HeadlessFrontend.h"
#include "startup/Startup.h"

#include <cstdio>
#include <cstring>
#include <exception>
#include <memory>
#include <stdexcept>

namespace {

constexpr const char* kUsage =
    "Usage: vaquor [install | uninstall | --headless | --help | --version]\n"
    "\n"
    "Watches, limits, prioritises and permits the network traffic of every application.\n"
    "\n"
    "  (none)       run in the tray; a second start brings the running copy to the front\n"
    "  install      start at logon, put the provider module into the provider catalog\n"
    "  uninstall    undo install and end the running copy\n"
    "  --headless   run the controller without windows until SIGTERM, SIGINT or SIGHUP\n"
    "  --help       show this text\n"
    "  --version    show the version\n"
    "\n"
    "Environment: VAQUOR_HOME (data folder), VAQUOR_RUNTIME_DIR (runtime folder),\n"
    "VAQUOR_CATALOG and VAQUOR_PRELOAD_LIST (provider catalog and preload list).\n";

} // namespace

// Only the first argument is looked at here, and help and version return before any start-up work.
// RunVaquor gets argc and argv unchanged, and its return value becomes the exit code.
int main(int argc, char** argv) {
    // Without arguments this is an empty string, so the strcmp calls below have a valid string to
    // read and none of them matches.
    const char* first = argc > 1 ? argv[1] : "";
    if (std::strcmp(first, "--help") == 0) {
        std::fputs(kUsage, stdout);
        return 0;
    }
    if (std::strcmp(first, "--version") == 0) {
        std::printf("vaquor %s\n", VAQUOR_VERSION_TEXT);
        return 0;
    }
#ifdef VAQUOR_HAS_WINDOWS
    const bool headless = std::strcmp(first, "--headless") == 0;
#endif
    // Passed as a callback, so no front end exists until RunVaquor asks for one. It captures
    // main's variables by reference and may therefore be called only while main is running.
    auto makeFrontend = [&]() -> std::unique_ptr<vq::TxoFrontend> {
#ifdef VAQUOR_HAS_WINDOWS
        if (!headless) {
            // Qt would abort with a message about platform plugins; say what to do instead.
            if (!vq::DisplayAvailable(argc, argv))
                throw std::runtime_error("no display to show the windows on; use --headless to "
                                         "run the controller without windows");
            return vq::CreateWindowedFrontend();
        }
#endif
        // Reached with --headless, and whatever the argument in a build without windows.
        return std::make_unique<vq::THeadlessFrontend>();
    };
    // An exception that leaves RunVaquor, such as the missing display above, becomes a message on
    // stderr and exit code 1.
    try {
        return vq::RunVaquor(argc, argv, makeFrontend);
    } catch (const std::exception& e) {
        std::fprintf(stderr, "vaquor: %s\n", e.what());
        return 1;
    }
}
