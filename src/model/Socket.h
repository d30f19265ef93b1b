#pragma once

#include <cstdint>
#include <string>

#include "model/NetNode.h"
#include "model/Packages.h"

namespace vq {

// Ids of the kernel path's sockets start here: the module's ids are int32 values (their
// owner's pid in the high bits), so no kernel-path socket can ever share one with them.
inline constexpr int64_t kKernelSocketIds = int64_t{1} << 32;

// Socket states.
enum : uint8_t { SocketNew = 0, SocketOutgoing = 1, SocketIncoming = 2, SocketListening = 3 };

// One socket of a process, below its instance.
class TxoCSocket : public TxoNetNode {
public:
    TxoCSocket(TxoNetNode* instance, TxoNetConBase* link);
    ~TxoCSocket() override;

    // Excluded: every word 2139062143 and nothing else is asked; else the base rule.
    void GetAllowance(TxoNetNode* child, TxoAllowance& allowance) override;
    void UpdateWindowBytes() override;
    void SetWindow(int32_t ms) override;
    // Excluded: ignored entirely; else counted in the packet list, then the base behaviour.
    void AddTraffic(const TxoTraffic& record) override;

    // The connection report: address text, zone and exclusion from the link's rules.
    void SetAddress(const TxoEndpoint& address);
    // The permission decision for a connection to or from address.
    bool IsConnectionAllowed(const TxoEndpoint& address);
    // Whether the application's decided permissions now refuse this open connection (it was
    // blocked, or its zone taken away, after the connection was let through). Asks nobody.
    bool PermissionWithdrawn() const;

    // The socket's handle; set it through SetSocketId so lookups find the socket. The
    // module's ids are int32 values; the kernel path's lie above them (kKernelSocketIds).
    int64_t SocketId() const { return socketId_; }
    void SetSocketId(int64_t id);

    TxoEndpoint RemoteAddress{};
    bool Excluded = false;
    // Until when the socket counts as wanting to move data each way (ms, Clock::TickMs): its
    // grant's end and a little more, so that sockets asking seldom still share a limit.
    int64_t WantsUntil[2] = {INT64_MIN / 2, INT64_MIN / 2};
    // The last grant: when it was given, how long it held (none: LastGrantMs 0) and the
    // rate it let the socket move each way (thousandths of bytes per second; 0 where free).
    int64_t LastGrantAt = 0;
    int32_t LastGrantMs = 0;
    int64_t GrantRate[3] = {0, 0, 0};
    // The parts of a byte that the grants' rounding down kept back, given with the next.
    double GrantCarry[3] = {0, 0, 0};
    TxoPackages Packets;
    std::string AddressText;
    uint8_t Zone = 0; // ZoneLocal until the connection report
    uint8_t State = SocketNew;
    // Its open connection was refused after the fact; it moves no more data.
    bool Refused = false;
    TxoEndpoint LocalAddress{};
    // The kernel's socket cookie (SO_COOKIE) when a path named it, else 0.
    uint64_t Cookie = 0;
    // The kernel path manages the socket (else the provider module).
    bool KernelPath = false;

private:
    friend class TxoTreeIndex;
    friend class TxoNetNode;
    int64_t socketId_ = 0;
    // Index bookkeeping, owned by the root's TxoTreeIndex.
    TxoCSocket* nextSameId_ = nullptr;
    int heapPos_ = -1;
    double heapKey_ = 0;
};

} // namespace vq
