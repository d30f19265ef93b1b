#include "shell/RunAtLogon.h"

#include "platform/Autostart.h"
#include "platform/Paths.h"
#include "shell/ErrorLog.h"

namespace vq {

bool SetRunAtLogon(bool enable) noexcept {
    try {
        if (!enable)
            return RemoveAutostartEntry();
        WriteAutostartEntry(ExecutablePath());
        return true;
    } catch (...) {
        LogError("Can not write registry");
        return false;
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
