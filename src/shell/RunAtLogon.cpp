/*
 * Writes or removes the autostart entry and compares it with the running executable, turning
 * exceptions into a log line or false.
 */
#include "shell/RunAtLogon.h"

#include "platform/Autostart.h"
#include "platform/Paths.h"
#include "shell/ErrorLog.h"

namespace vq {

void SetRunAtLogon(bool enable) noexcept {
    try {
        if (enable)
            WriteAutostartEntry(ExecutablePath());
        else
            RemoveAutostartEntry();
    } catch (...) {
        LogError("Can not write registry");
    }
}

bool IsRunAtLogon() noexcept {
    try {
        const auto program = ReadAutostartEntry();
        // An entry that names another path, such as a second copy elsewhere, counts as off.
        return program && *program == ExecutablePath();
    } catch (...) {
        return false;
    }
}

} // namespace vq
