/*
 * Holds a copy's claim to run as a non-blocking flock, and lets a later start reach the copy that
 * already runs. An error while the runtime path is built counts as no other copy: Acquire then
 * returns true without a lock, and SendToRunningCopy returns false.
 */
#include "startup/StartupInstance.h"

#include "platform/Paths.h"
#include "provider/ControlEndpoint.h"

#include <cerrno>
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

namespace vq {

std::string LockFilePath() {
    return RuntimeFolder() + "/vaquor.lock";
}
std::string DataLockFilePath() {
    return HomeFolder() + "vaquor.lock";
}
std::string ControlEndpointPath() {
    return RuntimeFolder() + "/tfrmMain";
}

bool TxoInstanceLock::Acquire() {
    std::string path;
    try {
        path = LockFilePath();
    } catch (const std::exception&) {
        Release();
        return true;
    }
    return Acquire(path);
}

bool TxoInstanceLock::Acquire(const std::string& path) {
    Release();
    // O_CLOEXEC keeps the descriptor out of programs this process starts; an inherited one would
    // hold the lock after this process ends.
    const int fd = open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NONBLOCK, 0600);
    if (fd < 0)
        return true;
    int rc;
    do
        rc = flock(fd, LOCK_EX | LOCK_NB);
    while (rc != 0 && errno == EINTR);
    if (rc != 0) {
        // Evaluated before close, which may change errno.
        const bool taken = errno == EWOULDBLOCK;
        close(fd);
        return !taken;
    }
    fd_ = fd;
    return true;
}

void TxoInstanceLock::Release() {
    if (fd_ >= 0) {
        close(fd_);
        fd_ = -1;
    }
}

bool SendToRunningCopy(ControlRequest request, int32_t* reply) {
    std::string path;
    try {
        path = ControlEndpointPath();
    } catch (const std::exception&) {
        return false;
    }
    return SendControlRequest(path, request, reply);
}

} // namespace vq
