#include "startup/KernelPathService.h"

#include "platform/Spawn.h"
#include "provider/KernelLink.h"

#include <cstring>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

namespace vq {

bool KernelPathServiceRunning(const std::string& endpoint) {
    const std::string path = endpoint.empty() ? TxoKernelLink::DefaultEndpoint() : endpoint;
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    if (path.empty() || path.size() >= sizeof address.sun_path)
        return false;
    std::memcpy(address.sun_path, path.data(), path.size());
    const int fd = socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0)
        return false;
    bool running = false;
    if (connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0) {
        // Anyone may make a socket where an endpoint was named for a test: only root's
        // service counts.
        ucred peer{};
        socklen_t len = sizeof peer;
        running = getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &peer, &len) == 0 && len == sizeof peer &&
                  peer.uid == 0 && peer.pid > 0;
    }
    close(fd);
    return running;
}

bool KernelPathReplacesPreload() {
    return geteuid() == 0 && KernelPathServiceRunning();
}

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
