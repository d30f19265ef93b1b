#pragma once

namespace vq {

// Starts the program at logon (the desktop's autostart entry naming the running
// executable) or stops doing so. Never raises: a failure goes to the error log as
// "Can not write registry".
void SetRunAtLogon(bool enable) noexcept;

// True when the autostart entry exists and names exactly the running executable.
bool IsRunAtLogon() noexcept;

} // namespace vq
