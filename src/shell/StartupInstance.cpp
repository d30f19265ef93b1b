/*
 * Lets one copy hold a lock file and a later start pass it a message. The lock is an flock tied to
 * the open descriptor, so the kernel drops it when the process ends, and a lock file left behind
 * blocks nobody. SendToRunningCopy makes one connection, sends one request and waits for one
 * answer.
 */
#include "shell/StartupInstance.h"

#include "platform/Paths.h"
#include "provider/ProviderProtocol.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/un.h>
#include <unistd.h>

namespace vq {
namespace {

// The running copy answers at once; the bound only keeps a hung copy from hanging us.
constexpr int kAnswerTimeoutSeconds = 30;

} // namespace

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
        // Without a path there is nothing to lock: the start may go on, but no lock is held.
        Release();
        return true;
    }
    return Acquire(path);
}

bool TxoInstanceLock::Acquire(const std::string& path) {
    // Our own older descriptor would conflict with the new one on the same file, so it is closed
    // first.
    Release();
    const int fd = open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NONBLOCK, 0600);
    if (fd < 0)
        return true;
    int rc;
    do
        rc = flock(fd, LOCK_EX | LOCK_NB);
    while (rc != 0 && errno == EINTR);
    if (rc != 0) {
        // Read before close, which may change errno.
        const bool taken = errno == EWOULDBLOCK;
        close(fd);
        // Only a lock held elsewhere gives false; any other failure lets the start go on without a
        // lock.
        return !taken;
    }
    fd_ = fd;
    return true;
}

void TxoInstanceLock::Release() {
    if (fd_ >= 0) {
        // Closing drops the lock. The file stays, since removing it would let two copies lock
        // different files under one name.
        close(fd_);
        fd_ = -1;
    }
}

bool SendToRunningCopy(uint32_t message, int32_t* reply) {
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::string path;
    try {
        path = ControlEndpointPath();
    } catch (const std::exception&) {
        return false;
    }
    // The path needs room for its terminating zero, which the copy below includes.
    if (path.size() >= sizeof addr.sun_path)
        return false;
    std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);

    // SOCK_SEQPACKET keeps message boundaries, so a request or an answer arrives whole in one
    // call.
    const int fd = socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return false;
    bool ok = false;
    timeval timeout{kAnswerTimeoutSeconds, 0};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
    setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &timeout, sizeof timeout);
    if (connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) == 0) {
        ucred peer{};
        socklen_t len = sizeof peer;
        // Nothing is sent unless the listener runs under our own user.
        const bool ours =
            getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &peer, &len) == 0 && peer.uid == getuid();
        const proto::Request request{message, 0, 0};
        int32_t answer = 0;
        // MSG_NOSIGNAL turns a connection closed by the other side into an error instead of a
        // SIGPIPE that would end this process.
        if (ours && send(fd, &request, sizeof request, MSG_NOSIGNAL) ==
                        static_cast<ssize_t>(sizeof request)) {
            ssize_t n;
            do
                n = recv(fd, &answer, sizeof answer, 0);
            while (n < 0 && errno == EINTR);
            // A timeout, a closed connection or a short answer all count as failure, and reply is
            // then left untouched.
            ok = n == static_cast<ssize_t>(sizeof answer);
        }
        if (ok && reply)
            *reply = answer;
    }
    close(fd);
    return ok;
}

} // namespace vq
