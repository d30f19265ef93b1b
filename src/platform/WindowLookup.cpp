#include "platform/WindowLookup.h"

#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

#include <xcb/xcb.h>

namespace vq {
namespace {

// One short-lived connection per question: the display may come and go while the
// program runs, and the questions are rare.
class Display {
public:
    Display() {
        const char* name = std::getenv("DISPLAY");
        if (!name || !*name)
            return; // no display: answer "none" at once
        int screenNumber = 0;
        xcb_connection_t* c = xcb_connect(name, &screenNumber);
        if (xcb_connection_has_error(c)) {
            xcb_disconnect(c);
            return;
        }
        xcb_screen_iterator_t it = xcb_setup_roots_iterator(xcb_get_setup(c));
        for (int i = 0; i < screenNumber && it.rem; ++i)
            xcb_screen_next(&it);
        if (!it.rem) {
            xcb_disconnect(c);
            return;
        }
        conn_ = c;
        root_ = it.data->root;
        screen_ = screenNumber;
    }
    ~Display() {
        if (conn_)
            xcb_disconnect(conn_);
    }
    Display(const Display&) = delete;
    Display& operator=(const Display&) = delete;

    explicit operator bool() const { return conn_ != nullptr; }
    xcb_connection_t* Conn() const { return conn_; }
    xcb_window_t Root() const { return root_; }
    int Screen() const { return screen_; }

    // XCB_ATOM_NONE when the server has never heard of the name.
    xcb_atom_t Atom(const char* name) const {
        auto cookie = xcb_intern_atom(conn_, 1, static_cast<uint16_t>(std::strlen(name)), name);
        std::unique_ptr<xcb_intern_atom_reply_t, decltype(&std::free)> reply(
            xcb_intern_atom_reply(conn_, cookie, nullptr), &std::free);
        return reply ? reply->atom : static_cast<xcb_atom_t>(XCB_ATOM_NONE);
    }

private:
    xcb_connection_t* conn_ = nullptr;
    xcb_window_t root_ = 0;
    int screen_ = 0;
};

using PropertyReply = std::unique_ptr<xcb_get_property_reply_t, decltype(&std::free)>;

xcb_get_property_cookie_t AskProperty(const Display& d, xcb_window_t window, xcb_atom_t property,
                                      xcb_atom_t type, uint32_t longs = 1024) {
    return xcb_get_property(d.Conn(), 0, window, property, type, 0, longs);
}

PropertyReply Answer(const Display& d, xcb_get_property_cookie_t cookie) {
    return PropertyReply(xcb_get_property_reply(d.Conn(), cookie, nullptr), &std::free);
}

template <typename T> std::vector<T> Values(const PropertyReply& reply) {
    std::vector<T> values;
    if (!reply || reply->format != sizeof(T) * 8)
        return values;
    const T* data = static_cast<const T*>(xcb_get_property_value(reply.get()));
    const int count = xcb_get_property_value_length(reply.get()) / static_cast<int>(sizeof(T));
    values.assign(data, data + count);
    return values;
}

std::string Text(const PropertyReply& reply) {
    if (!reply || reply->format != 8)
        return {};
    return std::string(static_cast<const char*>(xcb_get_property_value(reply.get())),
                       static_cast<size_t>(xcb_get_property_value_length(reply.get())));
}

// WM_NAME of type STRING is Latin-1.
std::string Latin1ToUtf8(const std::string& text) {
    std::string out;
    for (const char ch : text) {
        const auto c = static_cast<unsigned char>(ch);
        if (c < 0x80) {
            out += ch;
        } else {
            out += static_cast<char>(0xC0 | (c >> 6));
            out += static_cast<char>(0x80 | (c & 0x3F));
        }
    }
    return out;
}

std::string CleanTitle(const std::string& title) {
    std::string out;
    for (const char ch : title) {
        const auto c = static_cast<unsigned char>(ch);
        if (c >= 0x20 && c != 0x7F)
            out += ch;
    }
    while (!out.empty() && out.back() == ' ')
        out.pop_back();
    return out;
}

} // namespace

WindowHandle FindProcessMainWindow(int processId) {
    if (processId < 0)
        return 0;
    const Display d;
    if (!d)
        return 0;
    const xcb_atom_t clientList = d.Atom("_NET_CLIENT_LIST");
    const xcb_atom_t wmPid = d.Atom("_NET_WM_PID");
    if (clientList == XCB_ATOM_NONE || wmPid == XCB_ATOM_NONE)
        return 0;
    const xcb_atom_t windowType = d.Atom("_NET_WM_WINDOW_TYPE");
    std::vector<xcb_atom_t> popupTypes;
    for (const char* name : {"_NET_WM_WINDOW_TYPE_MENU", "_NET_WM_WINDOW_TYPE_DROPDOWN_MENU",
                             "_NET_WM_WINDOW_TYPE_POPUP_MENU", "_NET_WM_WINDOW_TYPE_TOOLTIP",
                             "_NET_WM_WINDOW_TYPE_NOTIFICATION", "_NET_WM_WINDOW_TYPE_COMBO",
                             "_NET_WM_WINDOW_TYPE_DND", "_NET_WM_WINDOW_TYPE_SPLASH"})
        if (const xcb_atom_t atom = d.Atom(name); atom != XCB_ATOM_NONE)
            popupTypes.push_back(atom);

    const auto windows =
        Values<uint32_t>(Answer(d, AskProperty(d, d.Root(), clientList, XCB_ATOM_WINDOW, 65536)));
    // Ask for every window's facts at once, then read the answers in order.
    struct Asked {
        xcb_get_property_cookie_t pid, transient, type;
    };
    std::vector<Asked> asked;
    asked.reserve(windows.size());
    for (const uint32_t w : windows)
        asked.push_back({AskProperty(d, w, wmPid, XCB_ATOM_CARDINAL, 1),
                         AskProperty(d, w, XCB_ATOM_WM_TRANSIENT_FOR, XCB_ATOM_WINDOW, 1),
                         AskProperty(d, w, windowType, XCB_ATOM_ATOM, 32)});
    WindowHandle found = 0;
    for (size_t i = 0; i < windows.size(); ++i) {
        const auto pid = Values<uint32_t>(Answer(d, asked[i].pid));
        const auto owner = Values<uint32_t>(Answer(d, asked[i].transient));
        const auto types = Values<uint32_t>(Answer(d, asked[i].type));
        if (found || pid.empty() || pid[0] != static_cast<uint32_t>(processId))
            continue;
        if (!owner.empty() && owner[0] != 0)
            continue;
        bool popup = false;
        for (const uint32_t t : types)
            for (const xcb_atom_t p : popupTypes)
                popup = popup || t == p;
        if (!popup)
            found = windows[i];
    }
    return found;
}

std::string GetWindowTitle(WindowHandle window) {
    if (window == 0)
        return {};
    const Display d;
    if (!d)
        return {};
    const xcb_atom_t netName = d.Atom("_NET_WM_NAME");
    const xcb_atom_t utf8 = d.Atom("UTF8_STRING");
    if (netName != XCB_ATOM_NONE && utf8 != XCB_ATOM_NONE) {
        const std::string name = Text(Answer(d, AskProperty(d, window, netName, utf8)));
        if (!name.empty())
            return CleanTitle(name);
    }
    return CleanTitle(
        Latin1ToUtf8(Text(Answer(d, AskProperty(d, window, XCB_ATOM_WM_NAME, XCB_ATOM_STRING)))));
}

void FillWindowTitle(WindowHandle window, std::string& text) {
    if (text.empty())
        text = GetWindowTitle(window);
}

std::optional<bool> SystemTrayPresent() {
    const Display d;
    if (!d)
        return std::nullopt;
    // A tray holds the selection named for the screen while it runs.
    const std::string name = "_NET_SYSTEM_TRAY_S" + std::to_string(d.Screen());
    const xcb_atom_t atom = d.Atom(name.c_str());
    if (atom == XCB_ATOM_NONE)
        return false;
    std::unique_ptr<xcb_get_selection_owner_reply_t, decltype(&std::free)> reply(
        xcb_get_selection_owner_reply(d.Conn(), xcb_get_selection_owner(d.Conn(), atom), nullptr),
        &std::free);
    return reply && reply->owner != XCB_NONE;
}

} // namespace vq
