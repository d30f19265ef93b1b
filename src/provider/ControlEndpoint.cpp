#include "provider/ControlEndpoint.h"

#include "provider/NetConEndpoint.h"
#include "wire/ProviderProtocol.h"

#include <cerrno>
#include <cstring>
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/un.h>
#include <unistd.h>

namespace vq {
namespace {

// The running copy answers at once; the bound only keeps a hung copy from hanging us.
constexpr int kAnswerTimeoutSeconds = 30;

uint32_t MessageOf(ControlRequest request) {
    return request == ControlRequest::Activate ? proto::UM_ACTIVATE_INSTANCE
                                               : proto::UM_SHUTDOWN_INSTANCE;
}

} // namespace

std::unique_ptr<NetConEndpoint>
ServeControlEndpoint(const std::string& path, std::function<void(ControlRequest)> onRequest) {
    auto handler = [onRequest = std::move(onRequest)](const proto::Request& request) -> int32_t {
        switch (request.message) {
        case proto::UM_ACTIVATE_INSTANCE:
            onRequest(ControlRequest::Activate);
            break;
        case proto::UM_SHUTDOWN_INSTANCE:
            onRequest(ControlRequest::Shutdown);
            break;
        default:
            break;
        }
        return 0;
    };
    return std::make_unique<NetConEndpoint>(path, NetConEndpoint::Handler(handler));
}

bool SendControlRequest(const std::string& path, ControlRequest which, int32_t* reply) {
    const uint32_t message = MessageOf(which);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    if (path.size() >= sizeof addr.sun_path)
        return false;
    std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);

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
        const bool ours =
            getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &peer, &len) == 0 && peer.uid == getuid();
        const proto::Request request{message, 0, 0};
        int32_t answer = 0;
        if (ours && send(fd, &request, sizeof request, MSG_NOSIGNAL) ==
                        static_cast<ssize_t>(sizeof request)) {
            ssize_t n;
            do
                n = recv(fd, &answer, sizeof answer, 0);
            while (n < 0 && errno == EINTR);
            ok = n == static_cast<ssize_t>(sizeof answer);
        }
        if (ok && reply)
            *reply = answer;
    }
    close(fd);
    return ok;
}

} // namespace vq
