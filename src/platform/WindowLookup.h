#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace vq {

// A top-level X11 window; 0 is none.
using WindowHandle = uint32_t;

// The first top-level client window (in the window manager's _NET_CLIENT_LIST order)
// that belongs to the process (_NET_WM_PID) and is neither owned by another window
// (WM_TRANSIENT_FOR) nor a pop-up (menu, tooltip, notification, splash...). 0 without a
// display, for a negative process id, or when none is left.
WindowHandle FindProcessMainWindow(int processId);

// The window's title (_NET_WM_NAME, else WM_NAME) without control characters and
// trailing blanks; empty without a display or for an unknown window.
std::string GetWindowTitle(WindowHandle window);

// Whether a system tray runs on the X11 display's screen (it owns the tray selection);
// no value without an X11 display.
std::optional<bool> SystemTrayPresent();

// Sets an empty text to the window's title; leaves any other text alone.
void FillWindowTitle(WindowHandle window, std::string& text);

} // namespace vq
