#include "startup/KernelPathService.h"

#include "platform/Spawn.h"

#include <sys/stat.h>
#include <unistd.h>

namespace vq {

KernelPathOutcome ControlKernelPath(bool start, const KernelPathUnit& unit) {
    KernelPathOutcome out;
    if (geteuid() != 0)
        return out;
    struct stat st {};
    if (stat(unit.SystemdRunning.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
        out.Line =
            "No systemd is running: " + unit.Unit + " was not " + (start ? "started" : "stopped");
        return out;
    }
    const pid_t pid =
        SpawnProgram(unit.Systemctl, {start ? "enable" : "disable", "--now", unit.Unit});
    const int status = pid > 0 ? WaitProgram(pid) : -1;
    if (status != 0) {
        out.Failed = true;
        out.Line = std::string("Could not ") + (start ? "start " : "stop ") + unit.Unit +
                   (start ? " (journalctl -u " + unit.Unit +
                                " says why); programs are managed "
                                "through the provider module alone"
                          : "");
        return out;
    }
    out.Line = std::string(start ? "Started " : "Stopped ") + unit.Unit;
    return out;
}

} // namespace vq
