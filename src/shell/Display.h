#pragma once

namespace vq {

// Whether the windows have somewhere to go, decided as Qt decides which platform to use:
// the platform named by the "-platform" argument or QT_QPA_PLATFORM ("xcb" needs an X
// display, "wayland" a Wayland one; offscreen, minimal, vnc, eglfs, linuxfb and the like
// need neither), else the desktop's display (DISPLAY or WAYLAND_DISPLAY). Without one,
// Qt would abort the program when the application object is made.
bool DisplayAvailable(int argc, char** argv);

} // namespace vq
