#pragma once

// The service's endpoint and loop: the AF_UNIX SOCK_SEQPACKET endpoint that controllers
// connect to, each peer's packets checked and handed to the Router, what the Router sends
// queued per peer, the programs' events and counts, all on one thread that never waits
// for a peer.
//
// A peer is never trusted to keep up: its packets go out without waiting, and one that
// lets more than MaxQueuedBytes wait is closed. A peer that sends faster than
// RecordsPerSecond is not read until its next second (its own sends then wait, nobody
// else's); one that sends MaxBadPackets packets that are not well-formed is closed; one
// that says no Hello within HelloMs is closed. At most MaxPeers peers, MaxPeersPerUser of
// one user, so one user can not lock the others out.

#include <cstdint>
#include <deque>
#include <map>
#include <string>
#include <sys/types.h>
#include <vector>

#include "kpath/service/Router.h"

namespace vq::kpath {

struct ServerOptions {
    std::string Endpoint = kp::kEndpoint;
    RouterOptions Router;
    // How often the counts are read: the walk over the kernel's table of connections
    // costs the same however few sockets there are (about 4 ms on a machine with a table of
    // 262,144 buckets), so while no count moves it is read less often.
    int CountIntervalMs = 250;
    int IdleCountIntervalMs = 1000;
    // How often the programs' reports are taken: most of them come without a wake-up.
    int TakeIntervalMs = 100;
    size_t MaxPeers = 64;
    size_t MaxPeersPerUser = 4;
    size_t MaxQueuedBytes = 4u << 20;
    uint64_t HelloMs = 5000;
    uint32_t RecordsPerSecond = 8192; // a packet costs one more than its records
    int MaxBadPackets = 16;
};

struct ServerStats {
    uint64_t RefusedPeers = 0; // over the bound of peers, in all or of one user
    uint64_t BadPackets = 0;   // wrong length, unknown type, records out of range
    uint64_t ClosedSlow = 0;   // closed because their queue was full
    uint64_t ClosedBad = 0;    // closed for bad packets, no Hello, or refused by the Router
    uint64_t Throttled = 0;    // times a peer was not read for the rest of its second
};

class Server : public Outbox {
public:
    // Listens at options.Endpoint; std::runtime_error when it can not (a live service there,
    // a folder that others may write).
    Server(Kernel& kernel, Host& host, ServerOptions options);
    ~Server() override;
    Server(const Server&) = delete;
    Server& operator=(const Server&) = delete;

    // Serves until `stopFd` becomes readable.
    void Run(int stopFd);

    const ServerStats& Stats() const { return stats_; }
    const Router& Routing() const { return router_; }

    void Send(PeerId peer, uint32_t type, const void* records, size_t count) override;
    void Close(PeerId peer) override;

private:
    struct Peer {
        int Fd = -1;
        uid_t Uid = 0;
        bool Closing = false;
        uint64_t HelloBy = 0; // 0 once the Hello was taken
        std::deque<std::vector<uint8_t>> Queue;
        size_t Queued = 0;
        int64_t Budget = 0;
        uint64_t RefillAt = 0;
        int Bad = 0;
    };

    void Listen();
    void Accept();
    void ReadPeer(PeerId id, Peer& peer);
    void Flush(Peer& peer);
    void Strike(Peer& peer);
    void ReapClosed();

    Kernel& kernel_;
    ServerOptions options_;
    Router router_;
    ServerStats stats_;
    int listenFd_ = -1;
    dev_t device_ = 0;
    ino_t inode_ = 0;
    PeerId nextPeer_ = 1;
    std::map<PeerId, Peer> peers_;
    std::vector<uint8_t> buffer_;
};

} // namespace vq::kpath
