#include "ui/NodeCaption.h"

#include <arpa/inet.h>

#include "model/Application.h"
#include "model/Instance.h"
#include "model/NetConBase.h"
#include "model/NetNode.h"
#include "model/Socket.h"

namespace vq {
namespace {

// The text after the last slash, so "/usr/bin/curl" gives "curl"; a path with no slash comes back
// whole.
std::string FileNamePart(const std::string& path) {
    const auto slash = path.find_last_of('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

// The remote end, with its port when one was reported.
std::string RemoteEnd(const TxoCSocket& socket) {
    const uint16_t port = ntohs(socket.RemoteAddress.Port);
    // An IPv6 address (only the kernel path reports one whole) takes brackets before a port.
    const bool v6 = socket.AddressText.find(':') != std::string::npos;
    return port == 0 ? socket.AddressText
           : v6      ? "[" + socket.AddressText + "]:" + std::to_string(port)
                     : socket.AddressText + ":" + std::to_string(port);
}

std::string SocketCaption(const TxoCSocket& socket) {
    std::string text;
    switch (socket.State) {
    case SocketNew:
        text = "new";
        break;
    case SocketOutgoing:
        text = "Connection to " + RemoteEnd(socket);
        break;
    case SocketIncoming:
        text = "Connection from " + RemoteEnd(socket);
        break;
    case SocketListening:
        text = "Listening...";
        break;
    default:
        break;
    }
    // Each phrase starts with a space because it is joined to the state text, as in "Listening...
    // at this computer".
    switch (socket.Zone) {
    case ZoneLocal:
        text += " at local zone";
        break;
    case ZoneLoopback:
        text += " at this computer";
        break;
    case ZoneInternet:
        text += " at remote zone";
        break;
    default:
        break;
    }
    return text;
}

} // namespace

std::string NodeCaption(TxoNetNode* node) {
    if (!node)
        return {};
    // The casts below are unchecked, so Kind must agree with the object's real class.
    switch (node->Kind) {
    case TxoNodeKind::System:
        return "System";
    case TxoNodeKind::Application:
        return FileNamePart(static_cast<TxoCApplication*>(node)->Path);
    case TxoNodeKind::Instance:
        return static_cast<TxoCInstance*>(node)->Caption();
    case TxoNodeKind::Socket:
        return SocketCaption(*static_cast<TxoCSocket*>(node));
    default:
        return {};
    }
}

} // namespace vq
