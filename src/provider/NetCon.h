#pragma once

// The provider link object: serves the netcon endpoint, decodes each provider message,
// applies it to the traffic model it owns and answers.

#include "model/NetConBase.h"
#include "provider/MMFMan.h"
#include "provider/ProviderProtocol.h"

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

namespace vq {

class TxoCSystem;
class NetConEndpoint;

class TxoNetCon : public TxoNetConBase {
public:
    // Builds the link over a runtime folder (block files and the netcon endpoint live
    // there), in this order: no loopback exclusion, an empty exclusion list, the block
    // cache, the system node, the endpoint. Raises std::runtime_error when the endpoint
    // can not be opened (another controller serves the folder).
    explicit TxoNetCon(const std::string& runtimeFolder);
    // Releases the exclusion list, the system node (and the whole tree), the block cache,
    // then the endpoint.
    ~TxoNetCon() override;

    TxoMMFMan Blocks;                   // prefix "zelk"
    std::unique_ptr<TxoCSystem> System; // root of the traffic tree
    std::unique_ptr<NetConEndpoint> Handle;

    // One application node per application stored in the registry, in stored order.
    void LoadApplications();

    // Reads `size` bytes from the block that the request's wParam names (one retry).
    // "mem read" goes to the error log when reading raises an error.
    bool ReadBlock(const proto::Request& message, void* destination, size_t size);

    // Answers one provider message; the endpoint calls it for every request.
    int32_t Dispatch(const proto::Request& message);

private:
    // The socket of the connection record that the request names; nullptr when the record
    // can not be read or the socket is not known.
    TxoCSocket* ConnectionSocket(const proto::Request& message, proto::TConnectionRecord& record);
    int32_t SocketOpened(const proto::Request& message);
    int32_t SocketConnected(const proto::Request& message);
    int32_t PermissionQuery(const proto::Request& message);
    int32_t AllowanceQuery(const proto::Request& message);
    int32_t SocketClosed(const proto::Request& message);
    int32_t TrafficReport(const proto::Request& message);
    int32_t SocketState(const proto::Request& message);
};

} // namespace vq
