#include "shell/Display.h"

#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>

namespace vq {
namespace {

bool Set(const char* name) {
    const char* value = std::getenv(name);
    return value && *value;
}

// Qt takes its own options with one dash or two.
bool IsOption(const char* arg, const char* name) {
    if (arg[0] != '-')
        return false;
    const char* rest = arg[1] == '-' ? arg + 2 : arg + 1;
    return std::strcmp(rest, name) == 0;
}

const char* OptionValue(int argc, char** argv, const char* name) {
    for (int i = 1; i + 1 < argc; ++i)
        if (IsOption(argv[i], name))
            return argv[i + 1];
    return nullptr;
}

// One platform name, with or without its ":options".
bool PlatformUsable(std::string_view platform, bool x11) {
    const std::string_view name = platform.substr(0, platform.find(':'));
    if (name.empty())
        return false;
    if (name.starts_with("xcb"))
        return x11;
    if (name.starts_with("wayland"))
        return Set("WAYLAND_DISPLAY") || Set("WAYLAND_SOCKET");
    return true;
}

} // namespace

bool DisplayAvailable(int argc, char** argv) {
    const bool x11 = Set("DISPLAY") || OptionValue(argc, argv, "display");
    const char* chosen = OptionValue(argc, argv, "platform");
    if (!chosen || !*chosen)
        chosen = std::getenv("QT_QPA_PLATFORM");
    if (!chosen || !*chosen)
        return x11 || Set("WAYLAND_DISPLAY") || Set("WAYLAND_SOCKET");
    // A list separated by ';' is tried in order: one usable entry is enough.
    std::string_view list = chosen;
    while (!list.empty()) {
        const size_t end = list.find(';');
        if (PlatformUsable(list.substr(0, end), x11))
            return true;
        list = end == std::string_view::npos ? std::string_view() : list.substr(end + 1);
    }
    return false;
}

} // namespace vq
