#include "provider/NetCon.h"

#include "model/Application.h"
#include "model/Grant.h"
#include "model/Instance.h"
#include "model/ProcessProbe.h"
#include "model/Socket.h"
#include "model/System.h"
#include "platform/Clock.h"
#include "platform/Registry.h"
#include "provider/NetConEndpoint.h"
#include "shell/ErrorLog.h"
#include "wire/ProviderProtocol.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <exception>
#include <stdexcept>
#include <sys/stat.h>
#include <vector>

namespace vq {
namespace {

// The wire's records in the model's words. Directions, socket states and the allowance
// patterns carry the same numbers on both sides, so the bytes pass through as they came.
constexpr bool Same(int wire, int model) {
    return wire == model;
}
static_assert(Same(proto::DirUpload, DirUpload) && Same(proto::DirDownload, DirDownload));
static_assert(Same(proto::StateNew, SocketNew) && Same(proto::StateOutgoing, SocketOutgoing) &&
              Same(proto::StateIncoming, SocketIncoming) &&
              Same(proto::StateListening, SocketListening));
static_assert(proto::kAllowanceNoLimit == kAllowanceNoLimit &&
              proto::kAllowanceExcluded == kAllowanceExcluded);

TxoEndpoint Endpoint(const proto::SockAddrIn& address) {
    return TxoEndpoint{address.address, address.port};
}

TxoTraffic Traffic(const proto::TTrafficRecord& record) {
    return TxoTraffic{record.Direction, record.Bytes};
}

proto::TAllowanceRecord WireAllowance(const TxoAllowance& allowance) {
    return proto::TAllowanceRecord{allowance.Upload, allowance.Download, allowance.Combined,
                                   allowance.Fill};
}

// Whether a registration's path names an executable file. Only absolute paths count: a
// relative one would be resolved against this program's own working folder. A path that
// merely does not exist answers false; any other failure to check it raises.
bool IsExistingFile(const std::string& path) {
    if (path.empty() || path.front() != '/')
        return false;
    struct stat st {};
    if (stat(path.c_str(), &st) != 0) {
        if (errno == ENOENT || errno == ENOTDIR)
            return false;
        throw std::runtime_error(std::strerror(errno));
    }
    return S_ISREG(st.st_mode);
}

// The module builds socket ids as (pid << 10) | slot, so an id names the process that
// made it; a peer may only speak about its own. A pid is below 2^22 on Linux.
bool OwnedBy(int32_t socketId, int32_t peerPid) {
    return peerPid == 0 || static_cast<uint32_t>(socketId) >> 10 == static_cast<uint32_t>(peerPid);
}

} // namespace

TxoNetCon::TxoNetCon(const std::string& runtimeFolder) {
    ExcludeLoopback = false;
    ClearExclusions();
    RecordWriter = std::make_unique<TxoRecordQueue>();
    Records = RecordWriter.get();
    Blocks.Prefix = proto::kBlockPrefix;
    Blocks.Folder = runtimeFolder;
    System = std::make_unique<TxoCSystem>(nullptr, this);
    Handle = std::make_unique<NetConEndpoint>(
        runtimeFolder + "/netcon", [this](const proto::Request& m, const NetConPeer& peer) {
            return Dispatch(m, peer.Pid, peer.Connection);
        });
}

TxoNetCon::~TxoNetCon() {
    ClearExclusions();
    System.reset();
    Blocks.Clear();
    Handle.reset();
    RecordWriter->Finish();
    Records = nullptr;
}

void TxoNetCon::LoadApplications() {
    std::vector<std::string> names;
    try {
        Registry registry;
        if (!registry.OpenKey(kApplicationsKey, false))
            return;
        names = registry.GetKeyNames();
    } catch (const std::exception& e) {
        // An unusable database (say so) leaves the tree empty rather than the program
        // unable to start: every application is then met as new.
        LogError(e.what());
        return;
    }
    for (const std::string& name : names) {
        // Stored keys hold the path with the platform's separator replaced by "/", which
        // on this platform is the path itself.
        auto* application = new TxoCApplication(System.get(), name, this);
        System->AddApplication(application);
    }
}

bool TxoNetCon::ReadBlock(const proto::Request& message, void* destination, size_t size) {
    try {
        return Blocks.Read(message.wParam, destination, true, size, connection_);
    } catch (const std::exception&) {
        LogError("mem read");
        return false;
    }
}

int32_t TxoNetCon::Dispatch(const proto::Request& message, int32_t peerPid, uint64_t connection) {
    // A request may run a nested event loop (the permission prompt) that answers other
    // connections meanwhile: each answer keeps its own connection.
    struct Current {
        uint64_t& slot;
        uint64_t saved;
        ~Current() { slot = saved; }
    } current{connection_, connection_};
    connection_ = connection;
    try {
        switch (message.message) {
        case proto::WM_QUERYENDSESSION:
        case proto::WM_ENDSESSION:
            return 1;
        case proto::UM_SOCKET_CONNECTED:
            return SocketConnected(message, peerPid);
        case proto::UM_SOCKET_OPENED:
            return SocketOpened(message, peerPid);
        case proto::UM_ALLOWANCE_QUERY:
            return AllowanceQuery(message, peerPid);
        case proto::UM_SOCKET_CLOSED:
            return SocketClosed(message, peerPid);
        case proto::UM_TRAFFIC_REPORT:
            return TrafficReport(message, peerPid);
        case proto::UM_PERMISSION_QUERY:
            return PermissionQuery(message, peerPid);
        case proto::UM_SOCKET_STATE:
            return SocketState(message, peerPid);
        case proto::UM_HELLO:
            return Hello(message, peerPid);
        case proto::UM_GRANT_EXCHANGE:
            return GrantExchange(message, peerPid);
        case proto::UM_RUN_LIMITS:
            return RunLimits(message, peerPid);
        case proto::UM_SOCKET_COOKIE:
            return SocketCookie(message, peerPid);
        default:
            return 0;
        }
    } catch (const std::exception& e) {
        // The model logs the failures it expects; anything else must not end the program.
        LogError("netcon message " + std::to_string(message.message) + ": " + e.what());
        return 0;
    }
}

int32_t TxoNetCon::SocketOpened(const proto::Request& message, int32_t peerPid) {
    proto::TSocketOpenedRecord record;
    if (!ReadBlock(message, &record, sizeof record))
        return 0;
    if (peerPid != 0 && (record.ProcessId != peerPid || !OwnedBy(record.SocketId, peerPid) ||
                         !ProcessExists(record.ProcessId)))
        return 0;
    const std::string claimed(record.ExePath, strnlen(record.ExePath, sizeof record.ExePath));
    // The executable is read once per registration and serves the choice of application and
    // a new instance alike; the start time only when an instance is made. The controller's
    // own calls (no peer) have no process to ask.
    ProcessIdentity identity = peerPid != 0 ? ReadProcessExe(peerPid) : ProcessIdentity{};
    const std::string path = FiledPath(claimed, peerPid, identity);
    if (path.empty())
        return 0;
    TxoCApplication* application = System->FindApplication(path, false);
    if (!application) {
        if (!MayAddApplication(peerPid))
            return 0;
        application = new TxoCApplication(System.get(), path, this);
    }

    TxoCInstance* instance = application->FindInstance(record.ProcessId);
    if (!instance) {
        instance = new TxoCInstance(application, this);
        if (peerPid != 0) {
            CompleteIdentity(peerPid, identity);
            instance->SetProcessId(record.ProcessId, identity);
        } else
            instance->SetProcessId(record.ProcessId);
    }
    if (!instance->SocketById(record.SocketId)) {
        // A peer's ids are its own, so the same id elsewhere in the tree is a socket of
        // this process that it has replaced (registered before an exec, under its former
        // program); keeping both would let one process hold more sockets than it has ids.
        if (peerPid != 0)
            delete System->FindSocket(record.SocketId);
        auto* socket = new TxoCSocket(instance, this);
        socket->SetSocketId(record.SocketId);
        socket->State = static_cast<uint8_t>(record.State & 0xFF);
    }
    // Asked on every registration while undecided; the provider's call waits for the answer.
    if (application->AskUser)
        return AskThenAnswer(application, TQueryCause{record.ProcessId, {}, 0, 0, {}, {}},
                             [] { return 0; });
    return 0;
}

std::string TxoNetCon::FiledPath(const std::string& claimed, int32_t peerPid,
                                 ProcessIdentity& identity) {
    if (!identity.Exe.empty()) {
        // The kernel's answer wins: a program can write any path into its record.
        if (identity.ExeDeleted)
            SayOnce("deleted " + identity.Exe,
                    "executable deleted or replaced since it started: " + identity.Exe);
        // Once per process: a peer making up paths can not fill the log.
        if (claimed != identity.Exe && claimed != identity.Exe + " (deleted)")
            SayOnce("claim " + std::to_string(peerPid) + " " + identity.Exe,
                    "process " + std::to_string(peerPid) + " claimed to be " + claimed +
                        " but runs " + identity.Exe + "; filed under the latter");
        return identity.Exe;
    }
    try {
        if (!IsExistingFile(claimed))
            return {};
    } catch (const std::exception&) {
        LogError("corrupted info");
        return {};
    }
    if (peerPid == 0)
        return claimed;
    // No kernel answer (the process hides its executable, or /proc is not ours to read):
    // the claim may name an application nobody holds yet, which starts as any new one
    // does, or the one this very process was filed under before. An application
    // known with its permissions and limits is never handed to a process that can not
    // show it runs that program.
    TxoCApplication* known = System->FindApplication(claimed, false);
    if (!known)
        return claimed;
    const TxoCInstance* instance = known->FindInstance(peerPid);
    if (instance)
        CompleteIdentity(peerPid, identity);
    if (instance && (!identity.Exists || instance->ProcessStartTime == identity.StartTime))
        return claimed;
    SayOnce("refused " + std::to_string(peerPid),
            "process " + std::to_string(peerPid) + " claimed to be " + claimed +
                " and its executable can not be read; registration refused");
    return {};
}

void TxoNetCon::SayOnce(const std::string& key, const std::string& message) {
    if (said_.size() > 1024) // a bounded memory of what was said
        said_.clear();
    if (said_.insert(key).second)
        LogError(message);
}

int32_t TxoNetCon::AskThenAnswer(TxoCApplication* application, const TQueryCause& cause,
                                 std::function<int32_t()> answer) {
    if (OnApplicationQueryLater && Handle) {
        if (std::function<void(int32_t)> reply = Handle->DeferReply()) {
            OnApplicationQueryLater(
                application, cause,
                [reply = std::move(reply), answer = std::move(answer)] { reply(answer()); });
            return 0; // not sent: the held reply goes out with the answer
        }
    }
    ApplicationQuery(application);
    return answer();
}

int32_t TxoNetCon::Hello(const proto::Request& message, int32_t peerPid) {
    if (peerPid != 0) {
        if (grantVersions_.size() > 1024) // forget processes that have ended
            std::erase_if(grantVersions_, [](const auto& e) { return !ProcessExists(e.first); });
        grantVersions_[peerPid] = std::clamp(message.wParam, 0, proto::kGrantVersion);
        // Only a provider that knows the flag hears it: an older one would go on managing
        // its sockets beside the kernel path either way, and is told nothing new.
        if (message.wParam >= proto::kGrantVersionAside && KernelManages && KernelManages(peerPid))
            return proto::kGrantVersion | proto::kHelloKernelManaged;
    }
    return proto::kGrantVersion;
}

bool TxoNetCon::Withdrawn(TxoCSocket* socket) {
    if (!socket->Refused) {
        if (!socket->PermissionWithdrawn())
            return false;
        socket->Refused = true;
        ConnectionBlocked(socket, 0, socket->RemoteAddress);
    }
    return true;
}
bool TxoNetCon::MayAddApplication(int32_t peerPid) {
    if (peerPid == 0)
        return true;
    const int64_t second = Clock::TickMs() / 1000;
    if (newApplications_.size() > 256) // forget the processes of earlier seconds
        std::erase_if(newApplications_,
                      [second](const auto& e) { return e.second.Second != second; });
    NewApplications& counted = newApplications_[peerPid];
    if (counted.Second != second)
        counted = NewApplications{second, 0};
    if (counted.Count >= kNewApplicationsPerSecond)
        return false;
    ++counted.Count;
    return true;
}

TxoCSocket* TxoNetCon::PeerSocket(int32_t socketId, int32_t peerPid) {
    return OwnedBy(socketId, peerPid) ? System->FindSocket(socketId) : nullptr;
}

TxoCSocket* TxoNetCon::ConnectionSocket(const proto::Request& message, int32_t peerPid,
                                        proto::TConnectionRecord& record) {
    return ReadBlock(message, &record, sizeof record) ? PeerSocket(record.SocketId, peerPid)
                                                      : nullptr;
}

int32_t TxoNetCon::SocketConnected(const proto::Request& message, int32_t peerPid) {
    proto::TConnectionRecord record;
    TxoCSocket* socket = ConnectionSocket(message, peerPid, record);
    if (!socket)
        return 0;
    socket->SetAddress(Endpoint(record.Address));
    socket->State = SocketOutgoing;
    return 0;
}

int32_t TxoNetCon::PermissionQuery(const proto::Request& message, int32_t peerPid) {
    proto::TConnectionRecord record;
    TxoCSocket* socket = ConnectionSocket(message, peerPid, record);
    if (!socket)
        return 0;
    socket->State = record.State;
    TxoNetNode* instance = socket->Parent;
    TxoNetNode* node = instance ? instance->Parent : nullptr;
    if (node && node->Kind == TxoNodeKind::Application &&
        static_cast<TxoCApplication*>(node)->AskUser && OnApplicationQueryLater) {
        // The socket may be closed while the user decides: it is looked up again then.
        std::weak_ptr<int> alive = alive_;
        const TQueryCause cause{static_cast<TxoCInstance*>(instance)->ProcessId,
                                Endpoint(record.Address),
                                record.State,
                                ZoneOf(record.Address.address),
                                {},
                                {}};
        return AskThenAnswer(static_cast<TxoCApplication*>(node), cause, [this, alive, record] {
            if (alive.expired())
                return 1;
            TxoCSocket* now = System->FindSocket(record.SocketId);
            return now ? Verdict(now, record) : 1;
        });
    }
    return Verdict(socket, record);
}

int32_t TxoNetCon::Verdict(TxoCSocket* socket, const proto::TConnectionRecord& record) {
    socket->Refused = false; // a new connection of the socket is decided afresh
    const TxoEndpoint address = Endpoint(record.Address);
    if (socket->IsConnectionAllowed(address))
        return 0;
    // Deciding may have asked the user while other messages were served, one of which may
    // have closed the socket: report the refusal only for a socket that still exists.
    if (System->FindSocket(record.SocketId) == socket)
        ConnectionBlocked(socket, 0, address);
    return 1;
}

// While a bandwidth test runs (Testing) the tree still answers: every limit the user set
// holds, and only the system's prioritised shares pause (TxoCSystem::Prioritising).
int32_t TxoNetCon::AllowanceQuery(const proto::Request& message, int32_t peerPid) {
    TxoCSocket* socket = PeerSocket(message.wParam, peerPid);
    if (!socket)
        return 0;
    TxoAllowance allowance = FilledAllowance(kAllowanceNoLimit);
    if (Withdrawn(socket))
        allowance = TxoAllowance{}; // nothing more, ever
    else
        socket->GetAllowance(nullptr, allowance);
    const proto::TAllowanceRecord record = WireAllowance(allowance);
    return Blocks.Write(message.lParam, &record, true, sizeof record, connection_) ? message.lParam
                                                                                   : 0;
}

int32_t TxoNetCon::GrantExchange(const proto::Request& message, int32_t peerPid) {
    proto::TGrantRequest request;
    if (!ReadBlock(message, &request, sizeof request))
        return 0;
    TxoCSocket* socket = PeerSocket(request.SocketId, peerPid);
    if (!socket)
        return 0;
    // The traffic first, as the reports of each call would have brought it.
    const uint32_t moved[2] = {request.Sent, request.Received};
    for (uint8_t direction = 0; direction < 2; ++direction) {
        for (uint32_t left = moved[direction]; left > 0;) {
            // The tree counts one report in int32.
            const uint32_t part = std::min<uint32_t>(left, 0x7FFFFFFFu);
            left -= part;
            socket->AddTraffic(TxoTraffic{direction, part});
        }
    }
    if (Withdrawn(socket)) {
        // A provider that knows refused grants fails the socket's calls and shuts it down;
        // an older one gets nothing, a second at a time.
        const auto version = grantVersions_.find(peerPid);
        const bool refusal =
            version != grantVersions_.end() && version->second >= proto::kGrantVersionRefusal;
        const proto::TGrantRecord refused{0, 0, 0, refusal ? proto::kGrantRefused : 1000};
        return Blocks.Write(message.wParam, &refused, true, sizeof refused, connection_)
                   ? message.wParam
                   : 0;
    }
    const TxoGrant grant = GrantFor(*socket, request.Wants & 3, Clock::TickMs());
    const proto::TGrantRecord record{grant.Upload, grant.Download, grant.Combined, grant.ValidMs};
    return Blocks.Write(message.wParam, &record, true, sizeof record, connection_) ? message.wParam
                                                                                   : 0;
}

int32_t TxoNetCon::RunLimits(const proto::Request& message, int32_t peerPid) {
    proto::TRunLimits limits;
    if (!ReadBlock(message, &limits, sizeof limits))
        return 0;
    if (peerPid != 0 && limits.ProcessId != peerPid)
        return 0;
    // The instance exists once the process has registered a socket; the limits are the
    // instance's for this run only, and nothing of them is stored. A process that the
    // kernel path manages registers nothing: its instance is made here, under the program
    // the kernel names, and the kernel link files the process's sockets in it.
    if (peerPid != 0 && KernelManages && KernelManages(peerPid))
        KernelInstance(peerPid);
    for (TxoNetNode* child : System->Children) {
        if (child->Kind != TxoNodeKind::Application)
            continue;
        TxoCInstance* instance =
            static_cast<TxoCApplication*>(child)->FindInstance(limits.ProcessId);
        if (!instance)
            continue;
        if (limits.Download > 0)
            instance->SetLimit(DirDownload, true, limits.Download);
        if (limits.Upload > 0)
            instance->SetLimit(DirUpload, true, limits.Upload);
        if (limits.Priority >= 0 && limits.Priority <= 2)
            instance->RunPriority = static_cast<int8_t>(limits.Priority);
    }
    return 0;
}

void TxoNetCon::KernelInstance(int32_t pid) {
    ProcessIdentity identity = ReadProcessExe(pid);
    if (identity.Exe.empty())
        return; // no program to file it under: the limits wait for a registration
    TxoCApplication* application = System->FindApplication(identity.Exe, false);
    if (!application) {
        if (!MayAddApplication(pid))
            return;
        application = new TxoCApplication(System.get(), identity.Exe, this);
    }
    if (application->FindInstance(pid))
        return;
    auto* instance = new TxoCInstance(application, this);
    CompleteIdentity(pid, identity);
    instance->SetProcessId(pid, identity);
}

int32_t TxoNetCon::SocketCookie(const proto::Request& message, int32_t peerPid) {
    proto::TSocketCookie record;
    if (!ReadBlock(message, &record, sizeof record) || record.Cookie == 0)
        return 0;
    TxoCSocket* socket = PeerSocket(record.SocketId, peerPid);
    if (!socket || !socket->Parent || socket->Parent->Kind != TxoNodeKind::Instance)
        return 0;
    socket->Cookie = record.Cookie;
    if (OnModuleCookie)
        OnModuleCookie(socket, static_cast<TxoCInstance*>(socket->Parent)->ProcessId);
    return 0;
}

int32_t TxoNetCon::SocketClosed(const proto::Request& message, int32_t peerPid) {
    proto::TSocketIdRecord record;
    if (!ReadBlock(message, &record, sizeof record))
        return 0;
    delete PeerSocket(record.SocketId, peerPid);
    return 0;
}

int32_t TxoNetCon::TrafficReport(const proto::Request& message, int32_t peerPid) {
    proto::TTrafficRecord record;
    if (!ReadBlock(message, &record, sizeof record))
        return 0;
    if (TxoCSocket* socket = PeerSocket(record.SocketId, peerPid))
        socket->AddTraffic(Traffic(record));
    return 0;
}

int32_t TxoNetCon::SocketState(const proto::Request& message, int32_t peerPid) {
    if (TxoCSocket* socket = PeerSocket(message.wParam, peerPid))
        socket->State = static_cast<uint8_t>(message.lParam & 0xFF);
    return 0;
}

} // namespace vq
