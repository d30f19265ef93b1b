#pragma once

namespace vq {

// Starts the program at logon (the desktop's autostart entry naming the running
// executable) or stops doing so. True when the entry was written, or when there was one
// and it was removed. Never raises: a failure goes to the error log as "Can not write
// registry" and gives false.
bool SetRunAtLogon(bool enable) noexcept;

// True when the autostart entry exists and names exactly the running executable.
bool IsRunAtLogon() noexcept;

} // namespace vq
