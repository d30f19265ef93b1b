#include "provider/KernelLink.h"

#include "model/Application.h"
#include "model/Instance.h"
#include "model/ProcessProbe.h"
#include "model/Socket.h"
#include "model/System.h"
#include "platform/Clock.h"
#include "provider/KernelCgroup.h"
#include "provider/KernelRates.h"
#include "provider/NetCon.h"
#include "shell/ErrorLog.h"
#include "wire/KpathProtocol.h"

#include <algorithm>
#include <arpa/inet.h>
#include <bit>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>
#include <vector>

#include <QObject>
#include <QSocketNotifier>
#include <QTimer>

namespace vq {
namespace {

// The wire numbers zones and socket states as the model does, so they pass as they came.
constexpr bool Same(int wire, int model) {
    return wire == model;
}
static_assert(Same(kp::ZoneLocal, ZoneLocal) && Same(kp::ZoneLoopback, ZoneLoopback) &&
              Same(kp::ZoneInternet, ZoneInternet));
static_assert(Same(kp::StateNew, SocketNew) && Same(kp::StateOutgoing, SocketOutgoing) &&
              Same(kp::StateIncoming, SocketIncoming) && Same(kp::StateListening, SocketListening));

// A path in a fixed field: terminated inside it, absolute; empty otherwise.
std::string PathIn(const char* field, size_t size) {
    const size_t length = strnlen(field, size);
    if (length == 0 || length == size || field[0] != '/')
        return {};
    return std::string(field, length);
}

// A text field (a host name): cut at its end or its first zero.
std::string TextIn(const char* field, size_t size) {
    return std::string(field, strnlen(field, size));
}

// The model keeps IPv4 endpoints: an IPv4-mapped address is that IPv4 address, ::1 is
// 127.0.0.1 and any other IPv6 address 255.255.255.255 (an address of the Internet zone),
// as the module reports them; `whole` then gets the IPv6 address as text. False for no
// endpoint or an unknown family.
bool ModelEndpoint(const kp::Endpoint& e, TxoEndpoint& out, std::string& whole) {
    out = TxoEndpoint{0, htons(e.Port)};
    whole.clear();
    if (e.Family == 4) {
        std::memcpy(&out.Address, e.Address, 4);
        return true;
    }
    if (e.Family != 6)
        return false;
    static constexpr uint8_t kMapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
    static constexpr uint8_t kLoopback[16] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
    if (std::memcmp(e.Address, kMapped, sizeof kMapped) == 0) {
        std::memcpy(&out.Address, e.Address + 12, 4);
    } else if (std::memcmp(e.Address, kLoopback, sizeof kLoopback) == 0) {
        out.Address = htonl(INADDR_LOOPBACK);
    } else {
        out.Address = 0xFFFFFFFFu;
        char text[INET6_ADDRSTRLEN] = {};
        inet_ntop(AF_INET6, e.Address, text, sizeof text);
        whole = text;
    }
    return true;
}

kp::Network Ipv4Network(uint32_t address, uint8_t prefix, uint8_t zone, bool excluded) {
    kp::Network n{};
    n.Address.Family = 4;
    std::memcpy(n.Address.Address, &address, 4);
    n.PrefixLength = prefix;
    n.Zone = zone;
    n.Excluded = excluded ? 1 : 0;
    return n;
}

kp::Network Ipv6Network(const uint8_t* address, uint8_t prefix, uint8_t zone, bool excluded) {
    kp::Network n{};
    n.Address.Family = 6;
    std::memcpy(n.Address.Address, address, 16);
    n.PrefixLength = prefix;
    n.Zone = zone;
    n.Excluded = excluded ? 1 : 0;
    return n;
}

// The IPv6 part of the computer's networks, which the adapter list (IPv4) does not hold:
// each adapter's own addresses are this computer, their prefixes the local network.
void AddIpv6Networks(std::vector<kp::Network>& out, bool loopbackExcluded) {
    ifaddrs* chain = nullptr;
    if (getifaddrs(&chain) != 0)
        return;
    for (const ifaddrs* a = chain; a; a = a->ifa_next) {
        if (!a->ifa_addr || a->ifa_addr->sa_family != AF_INET6 || (a->ifa_flags & IFF_LOOPBACK))
            continue;
        const auto* address = reinterpret_cast<const sockaddr_in6*>(a->ifa_addr)->sin6_addr.s6_addr;
        uint8_t prefix = 128;
        if (a->ifa_netmask) {
            const auto* mask =
                reinterpret_cast<const sockaddr_in6*>(a->ifa_netmask)->sin6_addr.s6_addr;
            prefix = 0;
            for (int i = 0; i < 16; ++i)
                prefix = static_cast<uint8_t>(prefix + std::popcount(mask[i]));
        }
        out.push_back(Ipv6Network(address, 128, kp::ZoneLoopback, loopbackExcluded));
        uint8_t network[16];
        for (int i = 0; i < 16; ++i) {
            const int bits = std::clamp(prefix - i * 8, 0, 8);
            network[i] = static_cast<uint8_t>(address[i] & (0xFF00 >> bits));
        }
        out.push_back(Ipv6Network(network, prefix, kp::ZoneLocal, false));
    }
    freeifaddrs(chain);
}

constexpr bool IsServiceType(uint32_t type) {
    return type >= kp::KP_WELCOME && type <= kp::KP_CGROUP;
}

} // namespace

std::string TxoKernelLink::DefaultEndpoint() {
    const char* chosen = std::getenv(kp::kEndpointVariable);
    return chosen && *chosen ? std::string(chosen) : std::string(kp::kEndpoint);
}

TxoKernelLink::TxoKernelLink(TxoNetCon& link, std::string endpoint)
    : link_(link), endpoint_(endpoint.empty() ? DefaultEndpoint() : std::move(endpoint)),
      nextId_(kKernelSocketIds), root_(std::make_unique<QObject>()),
      rates_(std::make_unique<TxoKernelRates>()) {
    link_.OnModuleCookie = [this](TxoCSocket* socket, int32_t pid) { OnModuleCookie(socket, pid); };
    auto* retry = new QTimer(root_.get());
    QObject::connect(retry, &QTimer::timeout, retry, [this] { Connect(); });
    retry->start(kRetryMs);
    auto* check = new QTimer(root_.get());
    QObject::connect(check, &QTimer::timeout, check, [this] {
        SendChanges();
        if (++checks_ % 10 == 0)
            SweepClaims();
        if (!carried_.empty() && Clock::TickMs() > carryUntil_ && welcomed_)
            carried_.clear();
    });
    check->start(kCheckMs);
    // The rates go out while the service reports sockets; without any the timer stops.
    rateTimer_ = new QTimer(root_.get());
    rateTimer_->setInterval(TxoKernelRates::kTickMs);
    QObject::connect(rateTimer_, &QTimer::timeout, rateTimer_, [this] { SendRates(); });
    welcomeTimer_ = new QTimer(root_.get());
    welcomeTimer_->setSingleShot(true);
    QObject::connect(welcomeTimer_, &QTimer::timeout, welcomeTimer_,
                     [this] { Drop("the kernel path service did not answer"); });
    Connect();
}

TxoKernelLink::~TxoKernelLink() {
    link_.OnModuleCookie = nullptr;
    if (fd_ >= 0) {
        close(fd_);
        fd_ = -1;
    }
    // The tree outlives this link only while the program ends: its kernel sockets go with it.
    if (link_.System)
        ForgetTree();
    root_.reset();
}

void TxoKernelLink::SayOnce(const std::string& key, const std::string& message) {
    if (said_.size() > 1024) // a bounded memory of what was said
        said_.clear();
    if (said_.insert(key).second)
        LogError(message);
}

void TxoKernelLink::Off(const std::string& why, bool fault) {
    offReason_ = why;
    if (why == loggedOff_)
        return; // once, not at every retry
    loggedOff_ = why;
    // A computer without the service is no fault: the module manages as it always did.
    if (fault)
        LogError("kernel path off: " + why);
    else
        std::fprintf(stderr, "vaquor: kernel path off: %s\n", why.c_str());
}

void TxoKernelLink::Bad(const std::string& what) {
    ++badPackets_;
    SayOnce("bad " + what, "kernel path: ignored " + what + " from the service");
}

void TxoKernelLink::Connect() {
    if (fd_ >= 0)
        return;
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    if (endpoint_.size() >= sizeof address.sun_path) {
        Off("the endpoint path is too long: " + endpoint_);
        return;
    }
    std::memcpy(address.sun_path, endpoint_.c_str(), endpoint_.size() + 1);
    struct stat st {};
    if (lstat(endpoint_.c_str(), &st) != 0) {
        Off("no service at " + endpoint_ + " (vaquor-kpathd is not running)", false);
        return;
    }
    const int fd = socket(AF_UNIX, SOCK_SEQPACKET | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        Off(std::string("can not open a socket: ") + std::strerror(errno));
        return;
    }
    if (connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
        const int err = errno;
        close(fd);
        Off("can not connect to " + endpoint_ + ": " + std::strerror(err));
        return;
    }
    // Only root (the service) or this very user (a trial or a test) may tell this controller
    // about processes and ask its user questions.
    ucred cred{};
    socklen_t len = sizeof cred;
    if (getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0 || len != sizeof cred ||
        (cred.uid != 0 && cred.uid != getuid())) {
        close(fd);
        Off(endpoint_ + " is served by user " + std::to_string(cred.uid) +
            ", neither root nor this user");
        return;
    }
    fd_ = fd;
    ++generation_;
    reader_ = new QSocketNotifier(fd_, QSocketNotifier::Read, root_.get());
    QObject::connect(reader_, &QSocketNotifier::activated, reader_, [this] { Readable(); });
    writer_ = new QSocketNotifier(fd_, QSocketNotifier::Write, root_.get());
    writer_->setEnabled(false);
    QObject::connect(writer_, &QSocketNotifier::activated, writer_, [this] { Writable(); });
    const kp::Hello hello{kp::kVersion, 0};
    Send(kp::KP_HELLO, &hello, sizeof hello, 1);
    if (fd_ >= 0)
        welcomeTimer_->start(kWelcomeMs);
}

void TxoKernelLink::Drop(const std::string& why) {
    if (fd_ < 0)
        return;
    welcomeTimer_->stop();
    rateTimer_->stop();
    delete reader_;
    delete writer_;
    reader_ = writer_ = nullptr;
    close(fd_);
    fd_ = -1;
    ++generation_;
    welcomed_ = false;
    out_.clear();
    outBytes_ = 0;
    sentPolicies_.clear();
    sentNetworks_.clear();
    Off(why);
    // What the service reported is no longer true once it is gone: its sockets leave the
    // tree (their bytes stay counted) and the model looks after the processes again.
    ForgetTree();
}

void TxoKernelLink::ForgetTree() {
    // A service that comes back reports a socket's totals since it appeared: what was
    // counted of them already is carried over for a while, so that nothing counts twice.
    for (const auto& [cookie, socket] : sockets_) {
        delete NodeOf(socket);
        carried_[cookie] = Socket{0, socket.Pid, socket.Sent, socket.Received};
    }
    sockets_.clear();
    rates_->Clear();
    for (const auto& [pid, process] : processes_) {
        TxoCInstance* instance = InstanceOf(pid, false);
        if (!instance)
            continue;
        instance->KernelHeld = false;
        if (process.Created && instance->ChildCount() == 0)
            delete instance;
    }
    processes_.clear();
}

void TxoKernelLink::Send(uint32_t type, const void* records, size_t recordSize, size_t count) {
    const size_t perPacket = (kp::kMaxPacket - sizeof(kp::Header)) / recordSize;
    const auto* bytes = static_cast<const unsigned char*>(records);
    size_t done = 0;
    do {
        if (fd_ < 0)
            return;
        const size_t n = std::min(count - done, perPacket);
        kp::Header header{type, static_cast<uint32_t>(n)};
        std::string packet(reinterpret_cast<const char*>(&header), sizeof header);
        packet.append(reinterpret_cast<const char*>(bytes + done * recordSize), n * recordSize);
        done += n;
        if (out_.empty()) {
            const ssize_t sent =
                send(fd_, packet.data(), packet.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
            if (sent == static_cast<ssize_t>(packet.size()))
                continue;
            if (sent >= 0 || (errno != EAGAIN && errno != EWOULDBLOCK)) {
                Drop("the kernel path service went away");
                return;
            }
        }
        outBytes_ += packet.size();
        out_.push_back(std::move(packet));
        if (outBytes_ > kMaxQueued) {
            Drop("the kernel path service does not read");
            return;
        }
        writer_->setEnabled(true);
    } while (done < count);
}

void TxoKernelLink::Writable() {
    while (fd_ >= 0 && !out_.empty()) {
        const std::string& packet = out_.front();
        const ssize_t sent = send(fd_, packet.data(), packet.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
        if (sent < 0 && (errno == EAGAIN || errno == EWOULDBLOCK))
            return;
        if (sent != static_cast<ssize_t>(packet.size())) {
            Drop("the kernel path service went away");
            return;
        }
        outBytes_ -= packet.size();
        out_.pop_front();
    }
    if (writer_)
        writer_->setEnabled(false);
}

void TxoKernelLink::Readable() {
    // A bounded batch per wake-up, so that a flood from the service never starves the
    // windows; what is left wakes the loop again at once.
    static thread_local std::vector<unsigned char> buffer(kp::kMaxPacket + 1);
    const std::weak_ptr<int> alive = alive_;
    const uint64_t generation = generation_;
    for (int i = 0; i < 64 && fd_ >= 0; ++i) {
        const ssize_t n = recv(fd_, buffer.data(), buffer.size(), MSG_DONTWAIT);
        if (n < 0) {
            if (errno == ECONNRESET)
                Drop("the kernel path service closed the connection");
            else if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)
                Drop("the kernel path service went away");
            return;
        }
        if (n == 0) {
            pollfd p{fd_, POLLRDHUP, 0};
            if (poll(&p, 1, 0) == 1 && (p.revents & (POLLRDHUP | POLLHUP | POLLERR)) != 0) {
                Drop("the kernel path service closed the connection");
                return;
            }
        }
        Handle(buffer.data(), static_cast<size_t>(n));
        // A question may have been answered at once and the link gone with a nested loop.
        if (alive.expired() || generation != generation_)
            return;
    }
}

void TxoKernelLink::Handle(const unsigned char* packet, size_t size) {
    kp::Header header{};
    if (size < sizeof header) {
        Bad("a packet of " + std::to_string(size) + " bytes");
        return;
    }
    std::memcpy(&header, packet, sizeof header);
    const size_t recordSize = kp::RecordSize(header.Type);
    if (recordSize == 0 || !IsServiceType(header.Type)) {
        Bad("a packet of type " + std::to_string(header.Type));
        return;
    }
    if (header.Count > kp::kMaxPacket || size != sizeof header + header.Count * recordSize) {
        Bad("a packet of type " + std::to_string(header.Type) + " with a wrong length");
        return;
    }
    if (!welcomed_ && header.Type != kp::KP_WELCOME) {
        Bad("a report before the welcome");
        return;
    }
    const std::weak_ptr<int> alive = alive_;
    const uint64_t generation = generation_;
    // Records are copied out before use: the packet's bytes carry no alignment.
    std::vector<unsigned char> record(recordSize);
    for (uint32_t i = 0; i < header.Count; ++i) {
        if (alive.expired() || generation != generation_)
            return;
        std::memcpy(record.data(), packet + sizeof header + i * recordSize, recordSize);
        switch (header.Type) {
        case kp::KP_WELCOME:
            Welcome(record.data());
            break;
        case kp::KP_PROCESS:
            OnProcess(record.data());
            break;
        case kp::KP_SOCKET:
            OnSocket(record.data());
            break;
        case kp::KP_COUNTS:
            OnCounts(record.data(), false);
            break;
        case kp::KP_CLOSED:
            OnCounts(record.data(), true);
            break;
        case kp::KP_ASK:
            OnAsk(record.data());
            break;
        case kp::KP_REFUSED:
            OnRefused(record.data());
            break;
        case kp::KP_GONE:
            OnGone(record.data());
            break;
        case kp::KP_CGROUP: {
            // Where the service manages every process; a path it can not be trusted with
            // leaves every module on its own path.
            kp::Cgroup c;
            std::memcpy(&c, record.data(), sizeof c);
            cgroup_ = CgroupRoot(c.Path, sizeof c.Path);
            cgroupGeneration_ = generation_;
            if (cgroup_.empty())
                Bad("a cgroup that is not an absolute path of plain names");
            break;
        }
        default:
            break;
        }
    }
    if (header.Type == kp::KP_SOCKET)
        SendNewcomerRates();
}

void TxoKernelLink::Welcome(const void* data) {
    kp::Welcome w;
    std::memcpy(&w, data, sizeof w);
    if (w.Version < 1) {
        Drop("the kernel path service speaks version " + std::to_string(w.Version));
        return;
    }
    if (welcomed_)
        return; // once per connection
    welcomeTimer_->stop();
    welcomed_ = true;
    ++welcomes_;
    servedUid_ = w.Uid;
    servesOwnerless_ = (w.Flags & kp::kServesOwnerless) != 0;
    offReason_.clear();
    loggedOff_.clear();
    carryUntil_ = Clock::TickMs() + kCarryMs;
    if (w.Uid != getuid())
        SayOnce("uid " + std::to_string(w.Uid),
                "kernel path: the service serves this controller as user " + std::to_string(w.Uid));
    SendPolicies();
    SendNetworks(true);
    SendSkips();
    // The counterpart of the line that says why it is off: a user (and a test) can tell that
    // every program is managed from now on.
    std::fprintf(stderr, "vaquor: kernel path on: %s serves this controller\n", endpoint_.c_str());
}

TxoCApplication* TxoKernelLink::ApplicationOf(const std::string& path) {
    if (TxoCApplication* application = link_.System->FindApplication(path, false))
        return application;
    return new TxoCApplication(link_.System.get(), path, &link_);
}

TxoCInstance* TxoKernelLink::InstanceOf(int32_t pid, bool create) {
    const auto known = processes_.find(pid);
    if (known == processes_.end())
        return nullptr;
    Process& process = known->second;
    TxoCApplication* application =
        create ? ApplicationOf(process.Path) : link_.System->FindApplication(process.Path, false);
    if (!application)
        return nullptr;
    // The module's instance of the process, when it made one first: one instance for both
    // paths. (One of an earlier process of the same id goes by the model's own pruning.)
    TxoCInstance* instance = application->FindInstance(pid);
    if (instance || !create) {
        if (instance)
            instance->KernelHeld = true;
        return instance;
    }
    instance = new TxoCInstance(application, &link_);
    // What identifies the process is the service's word; its executable is compared later
    // only when this controller can read it (another user's process hides it).
    ProcessIdentity identity = ReadProcessIdentity(pid);
    if (identity.StartTime != process.StartTime)
        identity.Exe.clear();
    identity.Exists = true;
    identity.StartTime = process.StartTime;
    instance->SetProcessId(pid, identity);
    instance->KernelHeld = true;
    process.Created = true;
    return instance;
}

TxoCSocket* TxoKernelLink::NodeOf(const Socket& socket) const {
    TxoCSocket* node = link_.System->FindSocket(socket.Id);
    return node && node->KernelPath ? node : nullptr;
}

void TxoKernelLink::OnProcess(const void* data) {
    kp::Process p;
    std::memcpy(&p, data, sizeof p);
    const std::string path = PathIn(p.Path, sizeof p.Path);
    if (p.ProcessId <= 0 || path.empty()) {
        Bad("a process without a pid or an absolute path");
        return;
    }
    auto known = processes_.find(p.ProcessId);
    if (known != processes_.end()) {
        if (known->second.StartTime != p.StartTime) {
            EndProcess(p.ProcessId); // the id now names a later process
        } else if (known->second.Path != path) {
            // An exec: the process's sockets stay open and move to its new program.
            TxoCInstance* before = InstanceOf(p.ProcessId, false);
            known->second.Path = path;
            TxoCInstance* after = InstanceOf(p.ProcessId, true);
            for (const auto& [cookie, socket] : sockets_)
                if (socket.Pid == p.ProcessId)
                    if (TxoCSocket* node = NodeOf(socket))
                        node->SetParent(after);
            if (before && before != after) {
                before->KernelHeld = false; // the model prunes it as the exec it was
                if (before->ChildCount() == 0)
                    delete before;
            }
            return;
        } else {
            InstanceOf(p.ProcessId, true);
            return;
        }
    }
    processes_[p.ProcessId] = Process{p.StartTime, path, false};
    InstanceOf(p.ProcessId, true);
}

void TxoKernelLink::OnSocket(const void* data) {
    kp::Socket s;
    std::memcpy(&s, data, sizeof s);
    if (s.Cookie == 0 || s.State > kp::StateListening || s.Zone > kp::ZoneInternet) {
        Bad("a socket record that makes no sense");
        return;
    }
    if (processes_.find(s.ProcessId) == processes_.end()) {
        Bad("a socket of an unknown process");
        return;
    }
    TxoEndpoint remote{}, local{};
    std::string remoteText, localText;
    const bool hasRemote = ModelEndpoint(s.Remote, remote, remoteText);
    const bool hasLocal = ModelEndpoint(s.Local, local, localText);
    if ((!hasRemote && s.Remote.Family != 0) || (!hasLocal && s.Local.Family != 0)) {
        Bad("a socket of an unknown address family");
        return;
    }
    if (const auto claim = claims_.find(s.Cookie);
        claim != claims_.end() && claim->second.Pid == s.ProcessId)
        return; // the module manages it
    TxoCInstance* instance = InstanceOf(s.ProcessId, true);
    if (!instance)
        return;
    auto entry = sockets_.find(s.Cookie);
    TxoCSocket* node = entry != sockets_.end() ? NodeOf(entry->second) : nullptr;
    if (!node) {
        node = new TxoCSocket(instance, &link_);
        node->SetSocketId(nextId_++);
        node->KernelPath = true;
        node->Cookie = s.Cookie;
        Socket socket{node->SocketId(), s.ProcessId, 0, 0};
        if (const auto carried = carried_.find(s.Cookie); carried != carried_.end()) {
            socket.Sent = carried->second.Sent;
            socket.Received = carried->second.Received;
            carried_.erase(carried);
        }
        sockets_[s.Cookie] = socket;
        RatesOfNewSocket(*node);
    } else if (node->Parent != instance) {
        node->SetParent(instance); // handed to another process
        entry->second.Pid = s.ProcessId;
    }
    node->State = s.State;
    // A listening socket shows its own address, as the module's do.
    const bool listening = s.State == kp::StateListening;
    const bool hasAddress = listening ? hasLocal : hasRemote;
    if (hasAddress) {
        node->SetAddress(listening ? local : remote);
        const std::string& whole = listening ? localText : remoteText;
        if (!whole.empty()) {
            // The model's rules know IPv4 only: the service's zone holds for the rest.
            node->AddressText = whole;
            node->Zone = s.Zone;
            node->Excluded = s.Excluded != 0;
        }
    }
    if (hasLocal)
        node->LocalAddress = local;
}

void TxoKernelLink::Count(TxoCSocket* node, uint8_t direction, uint64_t bytes) {
    while (bytes > 0) {
        // The tree counts one report in int32.
        const uint32_t part = static_cast<uint32_t>(std::min<uint64_t>(bytes, 0x7FFFFFFFu));
        bytes -= part;
        node->AddTraffic(TxoTraffic{direction, part});
    }
}

void TxoKernelLink::OnCounts(const void* data, bool closed) {
    kp::Count c;
    std::memcpy(&c, data, sizeof c);
    auto entry = sockets_.find(c.Cookie);
    if (entry == sockets_.end()) {
        if (claims_.count(c.Cookie) != 0) {
            if (closed)
                claims_.erase(c.Cookie);
            return; // the module counts it
        }
        Bad("the totals of an unknown socket");
        return;
    }
    Socket& socket = entry->second;
    TxoCSocket* node = NodeOf(socket);
    if (c.Sent < socket.Sent || c.Received < socket.Received || c.Sent - socket.Sent > kMaxStep ||
        c.Received - socket.Received > kMaxStep) {
        Bad("totals that go backwards or jump");
    } else if (node) {
        // Deltas, as the module's reports bring them: rates, totals and history alike.
        Count(node, DirUpload, c.Sent - socket.Sent);
        Count(node, DirDownload, c.Received - socket.Received);
        RatesOfCounts(c.Cookie, c.Sent > socket.Sent, c.Received > socket.Received, closed);
        socket.Sent = c.Sent;
        socket.Received = c.Received;
    }
    if (closed) {
        rates_->Forget(c.Cookie);
        delete node;
        sockets_.erase(entry);
    }
}

void TxoKernelLink::OnGone(const void* data) {
    kp::ProcessGone g;
    std::memcpy(&g, data, sizeof g);
    const auto known = processes_.find(g.ProcessId);
    if (known == processes_.end() || known->second.StartTime != g.StartTime)
        return; // a process this link no longer holds
    EndProcess(g.ProcessId);
}

void TxoKernelLink::EndProcess(int32_t pid) {
    TxoCInstance* instance = InstanceOf(pid, false);
    for (auto it = sockets_.begin(); it != sockets_.end();) {
        if (it->second.Pid == pid) {
            rates_->Forget(it->first);
            delete NodeOf(it->second);
            it = sockets_.erase(it);
        } else {
            ++it;
        }
    }
    std::erase_if(claims_, [pid](const auto& e) { return e.second.Pid == pid; });
    processes_.erase(pid);
    if (!instance)
        return;
    // The module's sockets of the process, if any, end with the module's word or with the
    // model's pruning, as they always did.
    instance->KernelHeld = false;
    if (instance->ChildCount() == 0)
        delete instance;
}

void TxoKernelLink::OnAsk(const void* data) {
    auto ask = std::make_unique<kp::Ask>();
    std::memcpy(ask.get(), data, sizeof *ask);
    const std::string path = PathIn(ask->Path, sizeof ask->Path);
    TxoEndpoint remote{};
    TQueryCause cause;
    if (ask->ProcessId <= 0 || path.empty() || ask->Zone > kp::ZoneInternet ||
        !ModelEndpoint(ask->Remote, remote, cause.AddressText)) {
        Bad("a question that makes no sense");
        const kp::Verdict refuse{ask->AskId, 0, {}};
        Send(kp::KP_VERDICT, &refuse, sizeof refuse, 1);
        return;
    }
    TxoCApplication* application = ApplicationOf(path);
    const uint64_t askId = ask->AskId;
    const uint8_t zone = ask->Zone;
    const auto verdict = [application, zone] {
        return application->Perms.Allowed != 0 && (application->Perms.Zones >> zone & 1) != 0;
    };
    if (!application->AskUser || pendingAsks_ >= kMaxPendingAsks) {
        // Decided already (the service had not the policy yet), or too many questions open.
        if (application->AskUser)
            SayOnce("asks", "kernel path: too many questions at once; refused");
        const kp::Verdict answer{
            askId, static_cast<uint8_t>(!application->AskUser && verdict()), {}};
        Send(kp::KP_VERDICT, &answer, sizeof answer, 1);
        SendPolicies();
        return;
    }
    cause.ProcessId = ask->ProcessId;
    cause.Address = remote;
    cause.State = SocketOutgoing;
    cause.Zone = zone;
    cause.Host = TextIn(ask->Host, sizeof ask->Host);
    const std::weak_ptr<int> alive = alive_;
    const uint64_t generation = generation_;
    auto answered = [this, alive, generation, askId, verdict] {
        if (alive.expired())
            return;
        --pendingAsks_;
        if (generation != generation_)
            return; // asked by a connection that is gone: its hold has ended
        const kp::Verdict answer{askId, static_cast<uint8_t>(verdict()), {}};
        Send(kp::KP_VERDICT, &answer, sizeof answer, 1);
        SendPolicies();
    };
    ++pendingAsks_;
    if (link_.OnApplicationQueryLater) {
        link_.OnApplicationQueryLater(application, cause, std::move(answered));
        return;
    }
    // Without a prompt that waits apart (headless), the answer comes at once.
    link_.ApplicationQuery(application);
    answered();
}

void TxoKernelLink::OnRefused(const void* data) {
    auto r = std::make_unique<kp::Refused>();
    std::memcpy(r.get(), data, sizeof *r);
    const std::string path = PathIn(r->Path, sizeof r->Path);
    TxoEndpoint remote{};
    std::string whole;
    if (r->ProcessId <= 0 || path.empty() || r->State > kp::StateListening ||
        r->Zone > kp::ZoneInternet || !ModelEndpoint(r->Remote, remote, whole)) {
        Bad("a refusal that makes no sense");
        return;
    }
    // The events log names the application through a socket of its instance: a socket
    // stands for the refused connection while it is logged.
    TxoCInstance* instance = nullptr;
    const auto known = processes_.find(r->ProcessId);
    if (known != processes_.end() && known->second.Path == path)
        instance = InstanceOf(r->ProcessId, true);
    std::unique_ptr<TxoCInstance> passing;
    if (!instance) {
        passing = std::make_unique<TxoCInstance>(ApplicationOf(path), &link_);
        passing->ProcessId = r->ProcessId;
        instance = passing.get();
    }
    {
        TxoCSocket socket(instance, &link_);
        socket.SetSocketId(nextId_++);
        socket.KernelPath = true;
        socket.State = r->State;
        socket.SetAddress(remote);
        if (!whole.empty()) {
            socket.AddressText = whole;
            socket.Zone = r->Zone;
        }
        link_.ConnectionBlocked(&socket, 0, remote);
    }
}

void TxoKernelLink::OnModuleCookie(TxoCSocket* socket, int32_t pid) {
    const uint64_t cookie = socket->Cookie;
    claims_[cookie] = Claim{pid, socket->SocketId()};
    const auto entry = sockets_.find(cookie);
    if (entry != sockets_.end()) {
        if (entry->second.Pid != pid) {
            // Not the reporting process's socket: it stays the kernel path's.
            SayOnce("claim " + std::to_string(pid),
                    "process " + std::to_string(pid) + " named a socket of process " +
                        std::to_string(entry->second.Pid) + "; left to the kernel path");
            claims_.erase(cookie);
            return;
        }
        delete NodeOf(entry->second); // shown once: by the module from now on
        sockets_.erase(entry);
        // Its limits are the module's from now on: none is paced twice.
        if (rates_->Forget(cookie) && welcomed_) {
            const kp::Rate free{cookie, 0, kp::kNoRate, kp::kNoRate};
            Send(kp::KP_RATES, &free, sizeof free, 1);
        }
    }
    if (welcomed_) {
        const kp::Skip skip{cookie, pid, 0};
        Send(kp::KP_SKIP, &skip, sizeof skip, 1);
    }
}

void TxoKernelLink::SendSkips() {
    SweepClaims();
    std::vector<kp::Skip> skips;
    for (const auto& [cookie, claim] : claims_)
        skips.push_back(kp::Skip{cookie, claim.Pid, 0});
    if (!skips.empty())
        Send(kp::KP_SKIP, skips.data(), sizeof skips[0], skips.size());
}

void TxoKernelLink::SweepClaims() {
    // A claim lasts while the module's socket does (cookies are never used again).
    std::erase_if(claims_, [this](const auto& e) {
        const TxoCSocket* socket = link_.System->FindSocket(e.second.SocketId);
        return !socket || socket->Cookie != e.first;
    });
}

void TxoKernelLink::SendChanges() {
    if (!welcomed_)
        return;
    SendPolicies();
    SendNetworks(false);
}

void TxoKernelLink::SendPolicies() {
    if (!welcomed_ || !link_.System)
        return;
    // The applications' whole rates first: a program's policy names its application, whose
    // rates then hold its new sockets until their own come.
    const TxoKernelRates::Out groups = rates_->AllGroups(*link_.System, Clock::TickMs());
    SendRateRecords({}, groups.Groups);
    std::vector<kp::Policy> policies;
    for (TxoNetNode* child : link_.System->Children) {
        if (child->Kind != TxoNodeKind::Application)
            continue;
        const auto* application = static_cast<const TxoCApplication*>(child);
        PolicyBits bits;
        if (!application->AskUser || application->AnswersForTheRun)
            bits = PolicyBits{1, application->Perms.Allowed, application->Perms.Zones,
                              application->Perms.Incoming,
                              static_cast<uint32_t>(rates_->GroupOf(application->Path))};
        // The service starts out knowing no decision: what was never sent counts as
        // undecided.
        const auto sent = sentPolicies_.find(application->Path);
        if ((sent != sentPolicies_.end() ? sent->second : PolicyBits{}) == bits)
            continue;
        if (application->Path.size() >= kp::kPathSize) {
            SayOnce("long " + application->Path.substr(0, 64),
                    "kernel path: a path too long for the service: " + application->Path);
            continue;
        }
        kp::Policy policy{};
        policy.Decided = bits.Decided;
        policy.Allowed = bits.Allowed;
        policy.Zones = bits.Zones;
        policy.Incoming = bits.Incoming;
        policy.Group = bits.Group;
        std::memcpy(policy.Path, application->Path.c_str(), application->Path.size());
        policies.push_back(policy);
        sentPolicies_[application->Path] = bits;
    }
    if (!policies.empty())
        Send(kp::KP_POLICY, policies.data(), sizeof policies[0], policies.size());
}

void TxoKernelLink::SendNetworks(bool always) {
    if (!welcomed_)
        return;
    // In the model's order, the first match deciding: this computer's 127.0.0.1 first, then
    // every adapter's network as the exclusion list holds them; IPv6 after them.
    const uint32_t loopback = htonl(INADDR_LOOPBACK);
    const bool loopbackExcluded = link_.IsExcluded(loopback);
    std::vector<kp::Network> networks;
    networks.push_back(Ipv4Network(loopback, 32, kp::ZoneLoopback, loopbackExcluded));
    for (const TExclusion& e : link_.Exclusions)
        networks.push_back(Ipv4Network(e.Address & e.Mask,
                                       static_cast<uint8_t>(std::popcount(e.Mask)), kp::ZoneLocal,
                                       e.Excluded));
    static constexpr uint8_t kIpv6Loopback[16] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
    networks.push_back(Ipv6Network(kIpv6Loopback, 128, kp::ZoneLoopback, loopbackExcluded));
    AddIpv6Networks(networks, loopbackExcluded);
    // The list replaces the last one whole, so it must fit one packet.
    const size_t fits = (kp::kMaxPacket - sizeof(kp::Header)) / sizeof(kp::Network);
    if (networks.size() > fits) {
        SayOnce("networks", "kernel path: more networks than one packet holds; the rest left out");
        networks.resize(fits);
    }
    std::string bytes(reinterpret_cast<const char*>(networks.data()),
                      networks.size() * sizeof(kp::Network));
    if (!always && bytes == sentNetworks_)
        return;
    sentNetworks_ = bytes;
    Send(kp::KP_NETWORKS, networks.data(), sizeof(kp::Network), networks.size());
}

} // namespace vq

namespace vq {

void TxoKernelLink::RatesOfNewSocket(const TxoCSocket& node) {
    rates_->Added(node.SocketId(), node.Cookie, Clock::TickMs());
    if (welcomed_ && !rateTimer_->isActive())
        rateTimer_->start();
}

void TxoKernelLink::RatesOfCounts(uint64_t cookie, bool up, bool down, bool closed) {
    if (!closed && (up || down))
        rates_->Moved(cookie, up, down, Clock::TickMs());
}

void TxoKernelLink::SendNewcomerRates() {
    if (!welcomed_ || !link_.System || rates_->Idle())
        return;
    const TxoKernelRates::Out out = rates_->NewcomerRound(*link_.System, Clock::TickMs());
    SendRateRecords(out.Rates, out.Groups);
}

void TxoKernelLink::SendRates() {
    if (!welcomed_ || !link_.System)
        return;
    if (sockets_.empty() && rates_->Idle()) {
        rateTimer_->stop(); // the next socket starts it again
        return;
    }
    const TxoKernelRates::Out out = rates_->Round(*link_.System, Clock::TickMs());
    SendRateRecords(out.Rates, out.Groups);
}

void TxoKernelLink::SendRateRecords(const std::vector<kp::Rate>& rates,
                                    const std::vector<kp::GroupRate>& groups) {
    // The groups first: a socket's new group holds by the time its rate names it.
    if (!groups.empty())
        Send(kp::KP_GROUPS, groups.data(), sizeof groups[0], groups.size());
    if (!rates.empty())
        Send(kp::KP_RATES, rates.data(), sizeof rates[0], rates.size());
}

} // namespace vq
