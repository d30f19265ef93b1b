#pragma once

// The listening side of a message endpoint: AF_UNIX SOCK_SEQPACKET, one 12-byte request
// packet answered by one 4-byte reply, in order, on the event loop of the thread that
// created it. The provider link serves the netcon endpoint with it; the same frames serve
// the control endpoint of a running copy.

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <sys/types.h>

class QObject;
class QSocketNotifier;

// The wire records stay inside the link: callers above it need only these names.
namespace vq::proto {
struct Request;
struct TConnectionRecord;
} // namespace vq::proto

namespace vq {

// The process at the other end of a connection, as the kernel named it when it connected
// (SO_PEERCRED: every thread of a process gives the same pid).
struct NetConPeer {
    int32_t Pid = 0;
    uint64_t Connection = 0; // numbers the connection; never 0, never used again
};

class NetConEndpoint {
public:
    // Answers one request. Runs on the event loop's thread and may run a nested event loop;
    // meanwhile other connections are served, the asking one is not read again.
    using Handler = std::function<int32_t(const proto::Request&)>;
    using PeerHandler = std::function<int32_t(const proto::Request&, const NetConPeer&)>;

    // Connections served at a time: as many as the descriptor limit allows, less a reserve
    // for the program's own files (the block cache among them); at least kMinConnections.
    // The bound keeps a flood of connections from using up the program's descriptors. A
    // connection beyond it takes the place of an idle one (of the process that holds the
    // most, the idlest of those), so idle connections never lock a program out; when every
    // connection is being served, the newcomer is closed before anything is read, which
    // tells the provider that there is no room for now.
    static constexpr int kReservedDescriptors = 512;
    static constexpr int kMinConnections = 64;
    static int DefaultMaxConnections();
    // How often connections are checked for a process that has ended (a descriptor
    // inherited by a child, or passed on, keeps a connection open after its process).
    static constexpr int kSweepIntervalMs = 5000;

    // Listens at `path`. A stale socket file left by an ended run is replaced; a live
    // endpoint there or anything that is no socket raises std::runtime_error.
    NetConEndpoint(const std::string& path, PeerHandler handler);
    NetConEndpoint(const std::string& path, Handler handler);
    ~NetConEndpoint();
    NetConEndpoint(const NetConEndpoint&) = delete;
    NetConEndpoint& operator=(const NetConEndpoint&) = delete;

    const std::string& Path() const { return path_; }
    int ConnectionCount() const { return static_cast<int>(connections_.size()); }
    // Requests that arrived with the wrong size (answered 0).
    uint64_t BadPackets() const { return badPackets_; }
    // Connections closed because their peer had another user id.
    uint64_t RefusedPeers() const { return refusedPeers_; }
    // Connections closed to make room for newer ones, or because their process ended.
    uint64_t EvictedConnections() const { return evicted_; }
    uint64_t EndedPeers() const { return endedPeers_; }
    // Closes the connections whose process has ended; the sweep timer calls it.
    void DropEndedPeers();

    // Called by the handler while it serves a request: the reply is not sent when the
    // handler returns but when the returned function is called (once; later calls and calls
    // after the connection or the endpoint went away do nothing). Until then the connection
    // is not read again, and the event loop serves everything else, so a question that waits
    // for the user holds only its own connection. Empty when no request is being served.
    std::function<void(int32_t)> DeferReply();

    // The user id a peer must have; the program's own by default. For tests of the check.
    void SetPeerUid(uid_t uid) { peerUid_ = uid; }
    // Lowers the connection bound (DefaultMaxConnections() by default). For tests.
    void SetMaxConnections(int count) { maxConnections_ = count; }

private:
    struct Connection;

    void Accept();
    void PauseAccepting();
    // Closes an idle connection, not one being served: of the process with the most
    // connections, the one idle the longest. False when none is idle.
    bool EvictIdlest();
    // Watches fd for requests (add) or watches it again after a pause.
    bool Watch(int fd, bool add);
    // Serves the connections that have a request waiting.
    void ServeReady();
    void Serve(const std::shared_ptr<Connection>& c);
    void Drop(const std::shared_ptr<Connection>& c);
    void Reply(const std::shared_ptr<Connection>& c, int32_t result);
    // The request's handling is over: watch the connection again and send its reply.
    void Finish(const std::shared_ptr<Connection>& c, int32_t result);

    std::string path_;
    PeerHandler handler_;
    int listenFd_ = -1;
    int epollFd_ = -1; // the connections that wait for requests
    dev_t device_ = 0;
    ino_t inode_ = 0;
    uid_t peerUid_;
    int maxConnections_ = DefaultMaxConnections();
    uint64_t badPackets_ = 0;
    uint64_t refusedPeers_ = 0;
    uint64_t evicted_ = 0;
    uint64_t endedPeers_ = 0;
    uint64_t activity_ = 0;         // counts accepts and requests, to find the idlest connection
    uint64_t connectionsMade_ = 0;  // numbers the connections
    std::unique_ptr<QObject> root_; // parent of every notifier and timer
    QSocketNotifier* listener_ = nullptr;
    QSocketNotifier* ready_ = nullptr; // the epoll set has a connection with a request
    std::map<int, std::shared_ptr<Connection>> connections_; // by file descriptor
    std::map<int32_t, int> perProcess_;                      // connections by peer pid
    std::shared_ptr<Connection> serving_; // whose request the handler runs for now
    // Expires when the endpoint is destroyed, which a nested event loop inside the
    // handler may do; the code after the handler checks it before touching anything.
    std::shared_ptr<int> alive_;
};

} // namespace vq
