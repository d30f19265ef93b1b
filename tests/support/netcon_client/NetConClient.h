#pragma once

// A provider-side client of the netcon endpoint for tests and benchmarks. It speaks the
// wire protocol as the provider module does: one connection, 12-byte requests, 4-byte
// replies in order, records written into block files <runtime>/zelk<n> before the request
// that names them.

#include "wire/ProviderProtocol.h"

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace vq::test {

class NetConClient {
public:
    explicit NetConClient(std::string runtimeFolder);
    ~NetConClient();
    NetConClient(const NetConClient&) = delete;
    NetConClient& operator=(const NetConClient&) = delete;

    // Connects to <runtime>/netcon, retrying until it appears or the time is up.
    bool Connect(int timeoutMs = 10000);
    void Close();
    bool IsConnected() const { return fd_ >= 0; }
    int Fd() const { return fd_; }

    // One request and its reply; nothing when no reply came within the time (or the
    // connection was closed).
    std::optional<int32_t> Send(uint32_t message, int32_t wParam, int32_t lParam,
                                int timeoutMs = 30000);
    // A packet of any size, for tests of malformed requests.
    bool SendRaw(const void* data, size_t size);
    std::optional<int32_t> ReadReply(int timeoutMs = 30000);
    // Whether the controller closed the connection within the time.
    bool WaitClosed(int timeoutMs = 10000);

    // Block files.
    std::string BlockPath(int32_t number) const;
    // Writes data at the start of the block, creating it (mode 0600) or growing it to fit.
    bool WriteBlock(int32_t number, const void* data, size_t size);
    // The block file's whole content; empty when it does not exist.
    std::vector<uint8_t> ReadBlockFile(int32_t number) const;

    // The messages, each writing its record into `block` first.
    std::optional<int32_t> SocketOpened(int32_t block, uint8_t state, int32_t socketId,
                                        int32_t processId, const std::string& exePath);
    std::optional<int32_t> SocketConnected(int32_t block, int32_t socketId,
                                           const proto::SockAddrIn& address);
    std::optional<int32_t> PermissionQuery(int32_t block, int32_t socketId,
                                           const proto::SockAddrIn& address, uint8_t state);
    // Replies and, when the reply names the block, the record read back from it.
    std::optional<int32_t> AllowanceQuery(int32_t socketId, int32_t block,
                                          proto::TAllowanceRecord* record = nullptr);
    // Grants: the traffic since the last exchange for the next grant, read from the block
    // when the reply names it.
    std::optional<int32_t> GrantExchange(int32_t block, int32_t socketId, uint32_t sent,
                                         uint32_t received, uint8_t wants,
                                         proto::TGrantRecord* grant = nullptr);
    std::optional<int32_t> Traffic(int32_t block, int32_t socketId, uint8_t direction,
                                   uint32_t bytes);
    std::optional<int32_t> SocketClosed(int32_t block, int32_t socketId);
    std::optional<int32_t> SocketState(int32_t socketId, uint8_t state);

    const std::string& RuntimeFolder() const { return folder_; }

private:
    std::string folder_;
    int fd_ = -1;
};

// A socket id as the module builds them, (pid << 10) | slot: a connection may only speak
// about the sockets of its own process.
int32_t SocketIdOf(int32_t slot, int32_t pid);
// The same for the calling process.
int32_t OwnSocketId(int32_t slot);

// An IPv4 socket address as the records carry it: a.b.c.d:port.
proto::SockAddrIn Ipv4(uint8_t a, uint8_t b, uint8_t c, uint8_t d, uint16_t port);

} // namespace vq::test
