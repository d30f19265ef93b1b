#pragma once

// The provider link object: serves the netcon endpoint, decodes each provider message,
// applies it to the traffic model it owns and answers.

#include "model/NetConBase.h"
#include "model/RecordQueue.h"
#include "provider/MMFMan.h"

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>

// The wire records stay inside the link: callers above it need only these names.
namespace vq::proto {
struct Request;
struct TConnectionRecord;
} // namespace vq::proto

namespace vq {

class TxoCSystem;
struct ProcessIdentity;
class NetConEndpoint;

class TxoNetCon : public TxoNetConBase {
public:
    // Builds the link over a runtime folder (block files and the netcon endpoint live
    // there), in this order: no loopback exclusion, an empty exclusion list, the block
    // cache, the system node, the endpoint. Raises std::runtime_error when the endpoint
    // can not be opened (another controller serves the folder).
    explicit TxoNetCon(const std::string& runtimeFolder);
    // Releases the exclusion list, the system node (and the whole tree), the block cache,
    // then the endpoint; then writes the records still queued (see TxoRecordQueue::Finish).
    ~TxoNetCon() override;

    // The tree's registry writes, off the thread that answers the provider (Records).
    std::unique_ptr<TxoRecordQueue> RecordWriter;
    TxoMMFMan Blocks;                   // prefix "zelk"
    std::unique_ptr<TxoCSystem> System; // root of the traffic tree
    std::unique_ptr<NetConEndpoint> Handle;

    // One application node per application stored in the registry, in stored order.
    void LoadApplications();

    // Reads `size` bytes from the block that the request's wParam names (one retry).
    // "mem read" goes to the error log when reading raises an error.
    bool ReadBlock(const proto::Request& message, void* destination, size_t size);

    // Answers one provider message; the endpoint calls it for every request with the
    // process that the kernel names for the connection. A connection speaks only for that
    // process: a request about another process's socket, a registration for another
    // process or for one that has ended, and registrations that create new applications
    // faster than kNewApplicationsPerSecond are ignored (answered as unknown input).
    // peerPid 0 is the program's own call (tests, benchmarks), which is not checked.
    // `connection` numbers the peer's connection (0: none): blocks found intact for it
    // are not looked at again for its later requests (see TxoMMFMan::Read).
    int32_t Dispatch(const proto::Request& message, int32_t peerPid = 0, uint64_t connection = 0);

    // A module named the kernel's cookie of one of its sockets: the socket (whose Cookie is
    // set now) is the process's that `pid` names, checked as for every request. The kernel
    // link leaves that socket to the module.
    std::function<void(TxoCSocket* socket, int32_t pid)> OnModuleCookie;

    // Whether the kernel path manages every socket of the process `pid` (see
    // KernelPathManages). A provider of that process is told so in the answer to its hello
    // and steps aside; unset, every provider keeps to this link.
    std::function<bool(int32_t pid)> KernelManages;

    // New applications that one process may make known within one second.
    static constexpr int kNewApplicationsPerSecond = 8;

private:
    // The socket of the connection record that the request names; nullptr when the record
    // can not be read, the socket is not known or not the peer's.
    TxoCSocket* ConnectionSocket(const proto::Request& message, int32_t peerPid,
                                 proto::TConnectionRecord& record);
    // The socket with that id, when the peer may speak for it.
    TxoCSocket* PeerSocket(int32_t socketId, int32_t peerPid);
    // The executable a registration is filed under: the kernel's name for the peer's, or
    // the claimed path when the kernel has none (see there). Empty: refused.
    // `identity` holds the peer's executable; its start time is added when needed.
    std::string FiledPath(const std::string& claimed, int32_t peerPid, ProcessIdentity& identity);
    // Logs the message the first time its key comes up.
    void SayOnce(const std::string& key, const std::string& message);
    // Whether the peer may make one more application known now (and counts it).
    bool MayAddApplication(int32_t peerPid);
    // Asks about an undecided application and answers with `answer()` once it is decided.
    // When the question does not wait (OnApplicationQueryLater) the reply is held by the
    // endpoint, and this returns at once; otherwise the question waits here.
    int32_t AskThenAnswer(TxoCApplication* application, const TQueryCause& cause,
                          std::function<int32_t()> answer);
    // The permission verdict of a connection (1 refuse, 0 go ahead); a refusal is logged.
    int32_t Verdict(TxoCSocket* socket, const proto::TConnectionRecord& record);
    // Whether the socket's open connection is no longer permitted; logged once.
    bool Withdrawn(TxoCSocket* socket);
    int32_t Hello(const proto::Request& message, int32_t peerPid);
    int32_t SocketOpened(const proto::Request& message, int32_t peerPid);
    int32_t SocketConnected(const proto::Request& message, int32_t peerPid);
    int32_t PermissionQuery(const proto::Request& message, int32_t peerPid);
    int32_t AllowanceQuery(const proto::Request& message, int32_t peerPid);
    int32_t SocketClosed(const proto::Request& message, int32_t peerPid);
    int32_t TrafficReport(const proto::Request& message, int32_t peerPid);
    int32_t SocketState(const proto::Request& message, int32_t peerPid);
    // Counts what a socket moved since its last exchange and writes its next grant.
    int32_t GrantExchange(const proto::Request& message, int32_t peerPid);
    int32_t SocketCookie(const proto::Request& message, int32_t peerPid);
    // The peer's own instance takes the limits and priority that vqrun gave it.
    int32_t RunLimits(const proto::Request& message, int32_t peerPid);
    // The instance of a process that the kernel path manages, made when it has none yet.
    void KernelInstance(int32_t pid);

    struct NewApplications {
        int64_t Second = 0;
        int Count = 0;
    };
    std::map<int32_t, NewApplications> newApplications_; // by peer process
    uint64_t connection_ = 0;                            // of the request being answered
    std::map<int32_t, int32_t> grantVersions_;           // by peer process, from UM_HELLO
    std::set<std::string> said_;                         // what SayOnce has logged
    // Expires with the link; a held reply checks it before it touches the tree.
    std::shared_ptr<int> alive_ = std::make_shared<int>(0);
};

} // namespace vq
