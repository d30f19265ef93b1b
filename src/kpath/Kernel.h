#pragma once

// What the service needs of its BPF programs: the maps it sets and the events and counts it
// reads. The programs' loader implements it; the service's tests use a fake.

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "wire/KpathProtocol.h"

namespace vq::kpath {

// An executable as the kernel knows it.
struct FileId {
    uint64_t Device = 0;
    uint64_t Inode = 0;
    bool operator==(const FileId&) const = default;
};

// A program's permissions for one owner (the controller's user that serves the process).
struct Permissions {
    bool Allowed = false;
    uint8_t Zones = 0; // bit 1 << zone
    bool Incoming = false;
    // Its application (the controller's group number; 0 none): a new socket is held by the
    // application's whole rates until its own come.
    uint32_t Group = 0;
    bool operator==(const Permissions&) const = default;
};

// One network that decides the zone of addresses inside it, for one owner's processes.
struct ZoneNetwork {
    kp::Endpoint Address{}; // Port unused
    uint8_t PrefixLength = 0;
    uint8_t Zone = kp::ZoneLocal;
    bool Excluded = false;
};

// What the programs report, in the order it happened.
struct ExecEvent {
    int32_t ProcessId = 0;
    uint32_t Uid = 0;
    FileId Program;
    // The path the exec was given (relative, or through links, as the program chose): a hint
    // that names Program only once checked against it.
    std::string Name;
};
struct ExitEvent {
    int32_t ProcessId = 0;
};
struct SocketEvent {
    uint64_t Cookie = 0;
    int32_t ProcessId = 0;
    uint32_t Uid = 0;
    uint8_t State = kp::StateOutgoing;
    kp::Endpoint Local{};
    kp::Endpoint Remote{};
};
struct ClosedEvent {
    uint64_t Cookie = 0;
    uint64_t Sent = 0;
    uint64_t Received = 0;
};
// A connection of a program without permissions for its owner, held until Release (or
// refused once the hold time is up).
struct AskEvent {
    uint64_t AskId = 0;
    int32_t ProcessId = 0;
    uint32_t Uid = 0;
    uint8_t Zone = kp::ZoneInternet;
    kp::Endpoint Remote{};
};
struct RefusedEvent {
    int32_t ProcessId = 0;
    uint32_t Uid = 0;
    uint8_t State = kp::StateOutgoing;
    uint8_t Zone = kp::ZoneInternet;
    kp::Endpoint Remote{};
};

struct Events {
    std::function<void(const ExecEvent&)> Exec;
    std::function<void(const ExitEvent&)> Exit;
    std::function<void(const SocketEvent&)> Socket;
    std::function<void(const ClosedEvent&)> Closed;
    std::function<void(const AskEvent&)> Ask;
    std::function<void(const RefusedEvent&)> Refused;
};

// Serve(kOtherUsers, owner): every user without an entry of its own is served by owner.
constexpr uint32_t kOtherUsers = 0xFFFFFFFFu;

class Kernel {
public:
    virtual ~Kernel() = default;

    // The processes of `uid` are served by the controller of `owner` (the same uid, or
    // root's for users without one); Unserve leaves them unmanaged (allowed and counted).
    virtual bool Serve(uint32_t uid, uint32_t owner) = 0;
    virtual bool Unserve(uint32_t uid) = 0;
    // A program's permissions for one owner's processes; Forget makes it unknown again.
    virtual bool SetPermissions(uint32_t owner, FileId program, const Permissions& p) = 0;
    virtual bool Forget(uint32_t owner, FileId program) = 0;
    // The owner's whole list of networks (replaces the last one).
    virtual bool SetNetworks(uint32_t owner, const std::vector<ZoneNetwork>& networks) = 0;
    // The answer to an Ask: the held connection goes ahead or is refused. The service keeps
    // the hold time: it refuses an Ask that nobody answered in time.
    virtual bool Release(uint64_t askId, bool allow) = 0;
    // The socket is left alone (not counted, never held) from now on.
    virtual bool Skip(uint64_t cookie) = 0;
    // The process that owns a socket the programs know; 0 when none.
    virtual int32_t OwnerOf(uint64_t cookie) = 0;
    // Rates that one owner's controller gives sockets (by cookie), replacing their last
    // ones: upload paced, download policed, each socket also held by its application's
    // (Group's) whole download rate. kNoRate both ways and no group: the socket moves freely.
    virtual bool SetRates(uint32_t owner, const std::vector<kp::Rate>& rates) = 0;
    // One owner's applications' whole download rates; kNoRate ends one.
    virtual bool SetGroups(uint32_t owner, const std::vector<kp::GroupRate>& groups) = 0;
    // Every rate and group of the owner ends (its controller went): its sockets move freely.
    virtual bool ClearRates(uint32_t owner) = 0;

    // A descriptor that becomes readable when an Ask or a RefusedEvent waits, or once many
    // other events do (for the service's poll loop); the other events wait for the next
    // TakeEvents, so call it now and then too.
    virtual int EventFd() const = 0;
    // Hands every waiting event to `events`; returns without waiting.
    virtual void TakeEvents(const Events& events) = 0;
    // Totals of every open socket the programs count.
    virtual void ReadCounts(std::vector<kp::Count>& counts) = 0;
};

} // namespace vq::kpath
