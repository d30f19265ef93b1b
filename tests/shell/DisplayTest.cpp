// Whether the windowed program has a display, from the environment and Qt's arguments.

#include "shell/Display.h"

#include <cstdlib>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace vq {
namespace {

// DisplayEnv saves and restores by position in this list. WAYLAND_SOCKET is set by no case, but it
// is cleared as well, so the session that runs the tests can not influence the results.
const char* const kVariables[] = {"DISPLAY", "WAYLAND_DISPLAY", "WAYLAND_SOCKET",
                                  "QT_QPA_PLATFORM"};

// Sets the display variables of one case and restores the test's own afterwards.
class DisplayEnv {
public:
    DisplayEnv() {
        for (const char* name : kVariables) {
            const char* value = std::getenv(name);
            // The flag tells an unset variable from one set to an empty text, which the destructor
            // has to restore differently. The value is copied before unsetenv, after which the
            // pointer from getenv may no longer be valid.
            saved_.emplace_back(value ? value : "", value != nullptr);
            unsetenv(name);
        }
    }
    ~DisplayEnv() {
        for (size_t i = 0; i < saved_.size(); ++i) {
            if (saved_[i].second)
                setenv(kVariables[i], saved_[i].first.c_str(), 1);
            else
                unsetenv(kVariables[i]);
        }
    }

private:
    std::vector<std::pair<std::string, bool>> saved_;
};

// Builds the arguments as main gets them: the program name first and a null pointer last, which
// the count leaves out. The pointers lead into the strings of args, so the name is inserted before
// they are taken and args is not changed afterwards.
bool Available(std::vector<std::string> args) {
    args.insert(args.begin(), "vaquor");
    std::vector<char*> argv;
    for (std::string& a : args)
        argv.push_back(a.data());
    argv.push_back(nullptr);
    return DisplayAvailable(static_cast<int>(args.size()), argv.data());
}

TEST(DisplayAvailable, FollowsThePlatformQtWouldChoose) {
    // A null pointer leaves the variable unset, while "" sets it to an empty text; an empty
    // DISPLAY counts as no display. In the list case "wayland;xcb" with DISPLAY ":0", wayland is
    // not usable but xcb is, and one usable entry is enough.
    struct Case {
        const char* what;
        const char* display;
        const char* wayland;
        const char* platform;
        std::vector<std::string> args;
        bool available;
    };
    const Case cases[] = {
        {"nothing at all", nullptr, nullptr, nullptr, {}, false},
        {"empty DISPLAY", "", nullptr, nullptr, {}, false},
        {"an X display", ":0", nullptr, nullptr, {}, true},
        {"a Wayland display", nullptr, "wayland-0", nullptr, {}, true},
        {"offscreen needs none", nullptr, nullptr, "offscreen", {}, true},
        {"minimal with options", nullptr, nullptr, "minimal:enable_fonts", {}, true},
        {"xcb without an X display", nullptr, "wayland-0", "xcb", {}, false},
        {"wayland without a Wayland display", ":0", nullptr, "wayland", {}, false},
        {"a list: one usable entry", ":0", nullptr, "wayland;xcb", {}, true},
        {"a list: none usable", nullptr, nullptr, "wayland;xcb", {}, false},
        {"-platform beats the variable", nullptr, nullptr, "xcb", {"-platform", "offscreen"}, true},
        {"--platform too", nullptr, nullptr, nullptr, {"--platform", "offscreen"}, true},
        {"-display names an X display", nullptr, nullptr, nullptr, {"-display", ":1"}, true},
        {"-platform without a value", nullptr, nullptr, nullptr, {"-platform"}, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Made anew in each round and before the variables are set: it starts every case from a
        // cleared environment, and its destructor removes what the case has set.
        DisplayEnv env;
        if (c.display)
            setenv("DISPLAY", c.display, 1);
        if (c.wayland)
            setenv("WAYLAND_DISPLAY", c.wayland, 1);
        if (c.platform)
            setenv("QT_QPA_PLATFORM", c.platform, 1);
        EXPECT_EQ(Available(c.args), c.available);
    }
}

} // namespace
} // namespace vq
