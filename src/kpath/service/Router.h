#pragma once

// The service's logic: which controller serves which user and what each one is told, the
// programs' permissions by path (applied again when a process of that path execs), held
// connections and their hold time, and the counts. It knows no sockets: the endpoint hands
// it each peer's framed packets and sends what it gives to an Outbox.
//
// Routing: a controller of user U serves U's processes; root's controller also serves every
// user without a controller of its own. A second controller of a user that has one is
// refused (closed after its Hello): the first keeps the user until it goes, so two
// controllers of one user never take the user from each other in turn. When a controller
// goes, its users are unmanaged (allowed and counted; root's controller takes them when it
// runs), its permissions are forgotten and its held connections refused, as when their hold
// time is up.

#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "kpath/Kernel.h"
#include "kpath/service/Host.h"

namespace vq::kpath {

using PeerId = uint64_t;

class Outbox {
public:
    virtual ~Outbox() = default;
    virtual void Send(PeerId peer, uint32_t type, const void* records, size_t count) = 0;
    // Ends the connection; nothing more is sent to it.
    virtual void Close(PeerId peer) = 0;
};

struct RouterOptions {
    // How long an unanswered connection is held before it is refused: the prompt's time.
    uint64_t HoldMs = 30000;
    // Milliseconds of a monotonic clock; the steady clock when empty.
    std::function<uint64_t()> Clock;
    size_t MaxPolicies = 65536;   // programs per controller
    size_t MaxHeldAsks = 4096;    // connections held at a time, for all controllers
    size_t MaxSockets = 1u << 20; // sockets known at a time; more are not followed
    size_t MaxGroups = 4096;      // applications with a rate, per controller (the programs
                                  // hold 65,536 for all)
    // The cgroup the programs are attached to, as /proc/<pid>/cgroup names it: told to
    // every controller after its Welcome.
    std::string Cgroup = "/";
};

// What became of a packet.
enum class Handled {
    Ok,
    Malformed, // a record was out of range, or the packet was not allowed now: dropped
    Close,     // the peer must go (no Hello first, a wrong version, a second controller)
};

struct RouterStats {
    uint64_t RefusedControllers = 0; // a second controller of a user
    uint64_t RefusedSkips = 0;       // a Skip of a socket that was not the named process's
    uint64_t StrayVerdicts = 0;      // a Verdict for an ask that is not (or no longer) the peer's
    uint64_t ExpiredAsks = 0;        // refused because the hold time was up
    uint64_t IgnoredRates = 0;       // rates for sockets the peer does not serve, bad groups
};

class Router {
public:
    Router(Kernel& kernel, Host& host, Outbox& out, RouterOptions options = {});

    // A connection whose user the kernel named (SO_PEERCRED).
    void Connected(PeerId peer, uint32_t uid);
    void Disconnected(PeerId peer);
    // A packet whose framing was checked (CheckFraming).
    Handled Received(PeerId peer, const kp::Header& header, const uint8_t* records);

    // The programs' waiting events, their counts, and the hold time of held connections.
    void TakeEvents();
    // True when a count moved since the last poll.
    bool PollCounts();
    void Expire();
    // The service ends: its programs let go of everything, so held connections go ahead.
    void ReleaseAll();
    // When Expire next has work (the clock's milliseconds); UINT64_MAX for never.
    uint64_t NextDeadline() const;

    uint64_t Now() const;
    const RouterStats& Stats() const { return stats_; }
    size_t HeldAsks() const { return asks_.size(); }

private:
    struct Peer {
        uint32_t Uid = 0;
        bool Welcomed = false;
        std::vector<ZoneNetwork> Networks;
        std::unordered_map<int32_t, uint64_t> ToldProcesses; // pid → start time
        std::unordered_set<uint64_t> ToldSockets;
        std::unordered_set<uint64_t> Groups; // its applications with a rate
        bool LoggedIgnored = false;          // its first ignored rate went to the log
    };
    struct Proc {
        uint32_t Uid = 0;
        int32_t Parent = 0;
        uint64_t StartTime = 0;
        std::string Path;
    };
    struct Sock {
        int32_t Pid = 0;
        uint32_t Uid = 0;
        uint8_t State = kp::StateOutgoing;
        kp::Endpoint Local{};
        kp::Endpoint Remote{};
        uint64_t Sent = 0;
        uint64_t Received = 0;
        uint64_t Round = 0; // the last count round that had it
        int Missing = 0;    // rounds without it since
    };
    struct Policy {
        Permissions Perms;
        std::vector<FileId> Applied; // the files the path named when it was resolved
    };
    struct Held {
        PeerId Peer = 0;
        uint64_t Deadline = 0;
    };

    Peer* Controller(uint32_t uid);          // the welcomed peer that serves `uid`
    PeerId ControllerId(uint32_t uid) const; // 0 for none
    Handled Hello(PeerId id, Peer& peer, const kp::Header& h, const uint8_t* records);
    Handled SetPolicies(Peer& peer, const kp::Header& h, const uint8_t* records);
    void AnswerAsks(PeerId id, const kp::Header& h, const uint8_t* records);
    void SkipSockets(PeerId id, const kp::Header& h, const uint8_t* records);
    void SetNetworks(Peer& peer, const kp::Header& h, const uint8_t* records);
    void SetRates(PeerId id, Peer& peer, const kp::Header& h, const uint8_t* records);
    void SetGroups(Peer& peer, const kp::Header& h, const uint8_t* records);
    // Whether the socket is one of a process that the peer serves, by the kernel's owner of
    // the socket and the service's own knowledge of that process's user.
    bool Serves(PeerId id, uint64_t cookie);
    void Ignored(Peer& peer, uint64_t count, const char* what);

    void OnExec(const ExecEvent& e);
    void OnExit(const ExitEvent& e);
    void OnSocket(const SocketEvent& e);
    void OnClosed(const ClosedEvent& e);
    void OnAsk(const AskEvent& e);
    void OnRefused(const RefusedEvent& e);

    // The owner's decided permissions for the program the process runs now, applied to its
    // file when the policy's path names that very file; false when there are none.
    bool ApplyPolicy(uint32_t owner, int32_t pid, const FileId* ran, Permissions* applied);
    // Reads the process again: a reused pid (another start time) ends the old one.
    Proc& Refresh(int32_t pid, uint32_t uid);
    // The program of an ended process, by the name its exec was given; empty when that name
    // no longer leads to the file the kernel ran.
    std::string NameFromExec(int32_t pid);
    static constexpr size_t kMaxExecNames = 65536;
    void Gone(int32_t pid);
    void TellProcess(PeerId id, Peer& peer, int32_t pid);
    void TellSocket(PeerId id, Peer& peer, uint64_t cookie, const Sock& s);
    void SocketClosed(uint64_t cookie, uint64_t sent, uint64_t received);
    // The peer no longer serves `uid` (its own controller came): what it was told of that
    // user's sockets and processes ends for it.
    void Withdraw(PeerId id, Peer& peer, uint32_t uid);
    void Forget(uint32_t owner);

    Kernel& kernel_;
    Host& host_;
    Outbox& out_;
    RouterOptions options_;
    RouterStats stats_;
    std::map<PeerId, Peer> peers_;
    std::map<uint32_t, PeerId> controllers_; // uid → the peer that serves it as its own
    std::unordered_map<int32_t, Proc> procs_;
    // pid → what its last exec ran and the name it was given, for a process that ends before
    // its socket is looked at (a short download); bounded.
    std::unordered_map<int32_t, std::pair<FileId, std::string>> execNames_;
    std::unordered_map<uint64_t, Sock> sockets_;
    std::map<uint32_t, std::map<std::string, Policy>> policies_; // owner → path → policy
    std::map<uint64_t, Held> asks_;
    std::vector<kp::Count> counts_;
    uint64_t round_ = 0;
};

} // namespace vq::kpath
