#pragma once

// `vaquor install` and `vaquor uninstall` as root start and stop the kernel path's system
// service through systemd, where systemd runs the machine.

#include <string>

namespace vq {

struct KernelPathUnit {
    std::string Unit = "vaquor-kpathd.service";
    // By its full path: root's search path is not asked which program this is.
    std::string Systemctl = "/bin/systemctl";
    std::string SystemdRunning = "/run/systemd/system"; // exists while systemd runs the machine
};

struct KernelPathOutcome {
    std::string Line; // what was done, or why not; empty when nothing was to be done
    bool Failed = false;
};

// Whether the kernel path's service runs at `endpoint` (empty: the one the controller would
// use): the endpoint takes a connection, and the process that serves it is root's. Bounded:
// a service too busy to take the connection at once counts as not running.
bool KernelPathServiceRunning(const std::string& endpoint = {});
// A registration as root where the service runs: the service sees, permits and limits every
// program, so the module stays out of the machine's preload list (every process is then
// free of its cost). A user's registration, and root's without the service, preload it.
bool KernelPathReplacesPreload();

// Enables and starts the service (start), or disables and stops it. Nothing for a user
// other than root; a line that says so where no systemd runs; Failed when systemctl did
// not do it (the unit is not installed, or the kernel lacks what the service needs).
KernelPathOutcome ControlKernelPath(bool start, const KernelPathUnit& unit = {});

} // namespace vq
