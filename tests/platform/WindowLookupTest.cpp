/*
 * Tests the window lookup first with no reachable display, then against a throwaway Xvfb server in
 * which the test creates the windows itself. The lookup is handed no connection, so it and the
 * fixture meet through DISPLAY, process-wide state that is put back when its scope ends. A server
 * test creates windows, sets their titles and publishes the client list last, because that step
 * also waits until the server has handled everything sent before it.
 */
#include "platform/WindowLookup.h"

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>
#include <xcb/xcb.h>

namespace vq {
namespace {

// Sets or clears DISPLAY for one scope.
class DisplayVariable {
public:
    explicit DisplayVariable(const char* value) {
        // Copied at once, since setenv may invalidate the text that getenv points to.
        if (const char* old = std::getenv("DISPLAY"))
            saved_ = old, had_ = true;
        value ? setenv("DISPLAY", value, 1) : unsetenv("DISPLAY");
    }
    ~DisplayVariable() { had_ ? setenv("DISPLAY", saved_.c_str(), 1) : unsetenv("DISPLAY"); }

private:
    std::string saved_;
    // Tells an unset variable from an empty one, which saved_ alone can not.
    bool had_ = false;
};

TEST(WindowLookup, WithoutDisplayThereIsNoWindow) {
    for (const char* display : {static_cast<const char*>(nullptr), "", ":9999"}) {
        DisplayVariable variable(display);
        EXPECT_EQ(FindProcessMainWindow(getpid()), 0u);
        EXPECT_EQ(GetWindowTitle(0x400001), "");
        std::string text;
        FillWindowTitle(0x400001, text);
        EXPECT_EQ(text, "");
    }
}

// A private X server with no window manager: the test plays the manager's part by
// setting _NET_CLIENT_LIST on the root window itself.
class XServerTest : public ::testing::Test {
protected:
    void SetUp() override {
        if (access("/usr/bin/Xvfb", X_OK) != 0)
            GTEST_SKIP() << "Xvfb is not installed";
        int fds[2];
        ASSERT_EQ(pipe(fds), 0);
        server_ = fork();
        if (server_ == 0) {
            close(fds[0]);
            const std::string fd = std::to_string(fds[1]);
            execl("/usr/bin/Xvfb", "Xvfb", "-displayfd", fd.c_str(), "-nolisten", "tcp", "-screen",
                  "0", "320x200x24", static_cast<char*>(nullptr));
            // Reached only when execl fails. Leaving this way skips the exit handlers inherited
            // from the test, and closes the pipe, so the parent reads no number and skips.
            _exit(127);
        }
        // The parent's copy of the write end must go first, or the read below would never see the
        // end of the pipe if the server died.
        close(fds[1]);
        std::string number;
        char c;
        // Blocks until the server reports its display: "1\n" gives ":1" below.
        while (read(fds[0], &c, 1) == 1 && c != '\n')
            number += c;
        close(fds[0]);
        if (number.empty())
            GTEST_SKIP() << "Xvfb did not start here";
        display_ = std::make_unique<DisplayVariable>((":" + number).c_str());
        conn_ = xcb_connect(nullptr, nullptr);
        ASSERT_EQ(xcb_connection_has_error(conn_), 0);
        screen_ = xcb_setup_roots_iterator(xcb_get_setup(conn_)).data;
    }
    // Also runs after a skip or a failed assertion in SetUp, hence the checks. With server_ still
    // -1, kill would signal every process it may reach.
    void TearDown() override {
        if (conn_)
            xcb_disconnect(conn_);
        display_.reset();
        if (server_ > 0) {
            kill(server_, SIGTERM);
            waitpid(server_, nullptr, 0);
        }
    }

    xcb_atom_t Atom(const char* name) {
        auto reply = xcb_intern_atom_reply(
            conn_, xcb_intern_atom(conn_, 0, static_cast<uint16_t>(strlen(name)), name), nullptr);
        const xcb_atom_t atom = reply->atom;
        free(reply);
        return atom;
    }
    // count is in items of format bits, not bytes: one 32-bit value is 1, a text is its strlen.
    void Set(xcb_window_t w, const char* property, xcb_atom_t type, int format, const void* data,
             size_t count) {
        xcb_change_property(conn_, XCB_PROP_MODE_REPLACE, w, Atom(property), type,
                            static_cast<uint8_t>(format), static_cast<uint32_t>(count), data);
    }
    // A client window of process `pid`, optionally of a window type and owned by another.
    xcb_window_t Window(uint32_t pid, const char* type = nullptr, xcb_window_t owner = 0) {
        const xcb_window_t w = xcb_generate_id(conn_);
        xcb_create_window(conn_, XCB_COPY_FROM_PARENT, w, screen_->root, 0, 0, 10, 10, 0,
                          XCB_WINDOW_CLASS_INPUT_OUTPUT, screen_->root_visual, 0, nullptr);
        Set(w, "_NET_WM_PID", XCB_ATOM_CARDINAL, 32, &pid, 1);
        if (type) {
            const xcb_atom_t t = Atom(type);
            Set(w, "_NET_WM_WINDOW_TYPE", XCB_ATOM_ATOM, 32, &t, 1);
        }
        if (owner)
            Set(w, "WM_TRANSIENT_FOR", XCB_ATOM_WINDOW, 32, &owner, 1);
        return w;
    }
    void ClientList(const std::vector<xcb_window_t>& windows) {
        Set(screen_->root, "_NET_CLIENT_LIST", XCB_ATOM_WINDOW, 32, windows.data(), windows.size());
        Sync();
    }
    // Waits for a reply, which comes only after the server has handled the earlier requests of
    // this connection. Without it the lookup, on a connection of its own, could read too early.
    void Sync() { free(xcb_get_input_focus_reply(conn_, xcb_get_input_focus(conn_), nullptr)); }

    pid_t server_ = -1;
    std::unique_ptr<DisplayVariable> display_;
    xcb_connection_t* conn_ = nullptr;
    xcb_screen_t* screen_ = nullptr;
};

TEST_F(XServerTest, FindsTheFirstOwnNormalWindowAndItsTitle) {
    const uint32_t me = 4242, other = 4343;
    const xcb_window_t otherMain = Window(other);
    const xcb_window_t menu = Window(me, "_NET_WM_WINDOW_TYPE_POPUP_MENU");
    const xcb_window_t tooltip = Window(me, "_NET_WM_WINDOW_TYPE_TOOLTIP");
    const xcb_window_t main = Window(me, "_NET_WM_WINDOW_TYPE_NORMAL");
    const xcb_window_t dialog = Window(me, nullptr, main);
    const xcb_window_t second = Window(me);
    // The dash inside stays, while everything after the "2" (tab, control bytes, blanks) is
    // expected to go.
    const char title[] = "Transfers \xe2\x80\x94 2\t\x01 \x7f  ";
    Set(main, "_NET_WM_NAME", Atom("UTF8_STRING"), 8, title, strlen(title));
    // Not UTF-8: the single byte e9 must come back as the pair c3 a9, without the trailing blanks.
    const char latin[] = "caf\xe9  ";
    Set(second, "WM_NAME", XCB_ATOM_STRING, 8, latin, strlen(latin));
    // The popups and the owned dialog stand before main, so taking the first window of the process
    // would fail. second would qualify too, but comes later.
    ClientList({otherMain, menu, tooltip, dialog, main, second});

    EXPECT_EQ(FindProcessMainWindow(static_cast<int>(me)), main);
    EXPECT_EQ(FindProcessMainWindow(static_cast<int>(other)), otherMain);
    EXPECT_EQ(FindProcessMainWindow(-1), 0u);
    EXPECT_EQ(FindProcessMainWindow(999999), 0u);
    EXPECT_EQ(GetWindowTitle(main), "Transfers \xe2\x80\x94 2");
    EXPECT_EQ(GetWindowTitle(second), "caf\xc3\xa9");
    EXPECT_EQ(GetWindowTitle(otherMain), "");
    EXPECT_EQ(GetWindowTitle(0x7fffff), ""); // no such window: an X error, not a crash

    std::string text;
    FillWindowTitle(main, text);
    EXPECT_EQ(text, "Transfers \xe2\x80\x94 2");
    // Text already present is left alone; only an empty string is filled.
    text = "kept";
    FillWindowTitle(main, text);
    EXPECT_EQ(text, "kept");
}

TEST_F(XServerTest, OnlyPopupsGiveNone) {
    const uint32_t me = 777;
    // None of these has an owner, so the type alone must rule them out.
    ClientList({Window(me, "_NET_WM_WINDOW_TYPE_DROPDOWN_MENU"),
                Window(me, "_NET_WM_WINDOW_TYPE_SPLASH"),
                Window(me, "_NET_WM_WINDOW_TYPE_NOTIFICATION")});
    EXPECT_EQ(FindProcessMainWindow(static_cast<int>(me)), 0u);
}

} // namespace
} // namespace vq
