#pragma once

// The controller's end of the kernel path: a connection to the root service (vaquor-kpathd)
// served on the event loop of the thread that made it. It files the service's processes
// and sockets in the module link's tree (the same applications, instances and sockets, so
// rates, totals, statistics, history and the events log work alike), hands the service the
// model's permissions, networks and answers, and has it skip the sockets that the module
// manages. Without the service it only retries now and then; nothing of it shows.

#include <cstddef>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <unordered_map>
#include <vector>

class QObject;
class QSocketNotifier;
class QTimer;

namespace vq {

namespace kp {
struct Rate;
struct GroupRate;
} // namespace kp

class TxoNetCon;
class TxoCApplication;
class TxoCInstance;
class TxoCSocket;
class TxoKernelRates;
struct TxoEndpoint;

class TxoKernelLink {
public:
    // How often a missing or lost service is tried again.
    static constexpr int kRetryMs = 3000;
    // A service that has not welcomed the Hello within this time is dropped.
    static constexpr int kWelcomeMs = 5000;
    // How often changed decisions and networks are looked for.
    static constexpr int kCheckMs = 1000;
    // Bytes waiting for a service that does not read; beyond them it is dropped.
    static constexpr size_t kMaxQueued = 4u << 20;
    // Questions waiting for the user at a time; more are refused at once.
    static constexpr size_t kMaxPendingAsks = 1024;
    // A count that moves a socket by more than this at once is taken for a fault.
    static constexpr uint64_t kMaxStep = uint64_t{1} << 40;
    // How long after a new welcome the totals counted before a lost connection are kept.
    static constexpr int64_t kCarryMs = 60000;

    // Serves the link's tree. An empty endpoint means DefaultEndpoint(). Tries to connect at
    // once and then every kRetryMs while there is no connection.
    explicit TxoKernelLink(TxoNetCon& link, std::string endpoint = {});
    ~TxoKernelLink();
    TxoKernelLink(const TxoKernelLink&) = delete;
    TxoKernelLink& operator=(const TxoKernelLink&) = delete;

    // The endpoint that VAQUOR_KPATH_ENDPOINT names, else the service's own.
    static std::string DefaultEndpoint();
    const std::string& Endpoint() const { return endpoint_; }

    // The service welcomed this controller: it reports and enforces from now on.
    bool Connected() const { return welcomed_; }
    // The user the service took this controller for, and whether it also serves the users
    // without a controller of their own (valid while Connected).
    uint32_t ServedUid() const { return servedUid_; }
    bool ServesOwnerless() const { return servesOwnerless_; }
    // The cgroup below which the service manages every process, as this connection's
    // service named it (empty: none named, or not connected).
    std::string ManagedCgroup() const {
        return welcomed_ && cgroupGeneration_ == generation_ ? cgroup_ : std::string();
    }
    // Why the kernel path is off (empty while connected).
    const std::string& OffReason() const { return offReason_; }

    // Tries to connect now when there is no connection.
    void Connect();
    // Sends what changed since it was last sent: the decisions of the applications and the
    // list of networks. The check timer calls it.
    void SendChanges();

    // Hands the service the rates of the allocation that changed since the last round (the
    // rate timer calls it every TxoKernelRates::kTickMs while the service reports sockets).
    void SendRates();

    // Packets of the service that were ignored (wrong size, unknown type, records that make
    // no sense), and how often the service welcomed this controller.
    uint64_t BadPackets() const { return badPackets_; }
    uint64_t Welcomes() const { return welcomes_; }

private:
    struct Process {
        uint64_t StartTime = 0;
        std::string Path;
        bool Created = false; // the instance was made for the kernel path
    };
    struct Socket {
        int64_t Id = 0; // the model's socket id
        int32_t Pid = 0;
        uint64_t Sent = 0;
        uint64_t Received = 0;
    };
    struct Claim { // a module named this cookie for one of its sockets
        int32_t Pid = 0;
        int64_t SocketId = 0;
    };
    struct PolicyBits {
        uint8_t Decided = 0, Allowed = 0, Zones = 0, Incoming = 0;
        uint32_t Group = 0;
        bool operator==(const PolicyBits&) const = default;
    };

    void Drop(const std::string& why);
    // Says once why the kernel path is off: in the error log when it is a fault.
    void Off(const std::string& why, bool fault = true);
    void SayOnce(const std::string& key, const std::string& message);
    void Bad(const std::string& what);
    void Readable();
    void Writable();
    void Handle(const unsigned char* packet, size_t size);
    void Send(uint32_t type, const void* records, size_t recordSize, size_t count);
    void Welcome(const void* record);
    void OnProcess(const void* record);
    void OnSocket(const void* record);
    void OnCounts(const void* record, bool closed);
    void OnAsk(const void* record);
    void OnRefused(const void* record);
    void OnGone(const void* record);
    void OnModuleCookie(TxoCSocket* socket, int32_t pid);
    void SendPolicies();
    void SendNetworks(bool always);
    void SendSkips();
    void SweepClaims();
    void EndProcess(int32_t pid);
    void ForgetTree();
    TxoCApplication* ApplicationOf(const std::string& path);
    TxoCInstance* InstanceOf(int32_t pid, bool create);
    TxoCSocket* NodeOf(const Socket& socket) const;
    void Count(TxoCSocket* node, uint8_t direction, uint64_t bytes);
    // The rates' part of the reports: a new socket, its counts, its end.
    void RatesOfNewSocket(const TxoCSocket& node);
    void RatesOfCounts(uint64_t cookie, bool up, bool down, bool closed);
    void SendNewcomerRates();
    void SendRateRecords(const std::vector<kp::Rate>& rates,
                         const std::vector<kp::GroupRate>& groups);

    TxoNetCon& link_;
    std::string endpoint_;
    int fd_ = -1;
    bool welcomed_ = false;
    uint32_t servedUid_ = 0;
    bool servesOwnerless_ = false;
    std::string offReason_;
    std::string loggedOff_; // the reason last said in the error log
    int64_t carryUntil_ = 0;
    uint64_t badPackets_ = 0;
    uint64_t welcomes_ = 0;
    uint64_t generation_ = 0; // of the connection; answers of an earlier one are not sent
    std::string cgroup_;      // KP_CGROUP of the connection cgroupGeneration_ names
    uint64_t cgroupGeneration_ = ~uint64_t{0};
    int64_t nextId_;
    size_t pendingAsks_ = 0;
    int checks_ = 0;
    std::deque<std::string> out_;
    size_t outBytes_ = 0;
    std::unordered_map<int32_t, Process> processes_;
    std::unordered_map<uint64_t, Socket> sockets_; // by cookie
    std::unordered_map<uint64_t, Claim> claims_;   // by cookie
    std::unordered_map<uint64_t, Socket> carried_; // totals of a lost connection, by cookie
    std::map<std::string, PolicyBits> sentPolicies_;
    std::string sentNetworks_;
    std::set<std::string> said_;
    std::unique_ptr<QObject> root_; // parent of the notifiers and timers
    QSocketNotifier* reader_ = nullptr;
    QSocketNotifier* writer_ = nullptr;
    QTimer* welcomeTimer_ = nullptr;
    QTimer* rateTimer_ = nullptr;
    std::unique_ptr<TxoKernelRates> rates_;
    std::shared_ptr<int> alive_ = std::make_shared<int>(0);
};

} // namespace vq
