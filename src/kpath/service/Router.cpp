#include "kpath/service/Router.h"

#include "kpath/service/Packets.h"
#include "kpath/service/Zones.h"

#include <algorithm>
#include <chrono>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace vq::kpath {
namespace {

// Files a policy keeps its permissions on: the path's current file and the ones it named
// before (an upgraded program still runs as the old file until it restarts).
constexpr size_t kFilesPerPolicy = 8;

template <typename T> T RecordAt(const uint8_t* records, uint32_t i) {
    T r;
    std::memcpy(&r, records + static_cast<size_t>(i) * sizeof(T), sizeof r);
    return r;
}

void CopyText(char* to, size_t size, const std::string& text) {
    const size_t n = std::min(text.size(), size - 1);
    std::memcpy(to, text.data(), n);
    to[n] = '\0';
}

bool Permits(const Permissions& p, uint8_t zone) {
    return p.Allowed && zone <= kp::ZoneInternet && (p.Zones & (1u << zone)) != 0;
}

} // namespace

Router::Router(Kernel& kernel, Host& host, Outbox& out, RouterOptions options)
    : kernel_(kernel), host_(host), out_(out), options_(std::move(options)) {
    if (!options_.Clock) {
        options_.Clock = [] {
            return static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                             std::chrono::steady_clock::now().time_since_epoch())
                                             .count());
        };
    }
}

uint64_t Router::Now() const {
    return options_.Clock();
}

PeerId Router::ControllerId(uint32_t uid) const {
    if (auto it = controllers_.find(uid); it != controllers_.end())
        return it->second;
    if (auto it = controllers_.find(0); it != controllers_.end())
        return it->second; // root's controller serves the users without one
    return 0;
}

Router::Peer* Router::Controller(uint32_t uid) {
    const PeerId id = ControllerId(uid);
    auto it = peers_.find(id);
    return it == peers_.end() ? nullptr : &it->second;
}

void Router::Connected(PeerId peer, uint32_t uid) {
    peers_[peer].Uid = uid;
}

void Router::Disconnected(PeerId id) {
    auto it = peers_.find(id);
    if (it == peers_.end())
        return;
    const Peer peer = std::move(it->second);
    peers_.erase(it);
    if (!peer.Welcomed)
        return;
    controllers_.erase(peer.Uid);
    kernel_.Unserve(peer.Uid);
    if (peer.Uid == 0)
        kernel_.Unserve(kOtherUsers);
    Forget(peer.Uid);
    kernel_.SetNetworks(peer.Uid, {});
    kernel_.ClearRates(peer.Uid); // its sockets move freely until root's controller says

    // Root's controller takes the user over, open sockets included.
    if (auto root = controllers_.find(0); root != controllers_.end()) {
        Peer& rootPeer = peers_[root->second];
        for (const auto& [cookie, s] : sockets_) {
            if (s.Uid == peer.Uid)
                TellSocket(root->second, rootPeer, cookie, s);
        }
    }
    // Nobody will answer its held connections: they end as an unanswered one does.
    for (auto a = asks_.begin(); a != asks_.end();) {
        if (a->second.Peer == id) {
            kernel_.Release(a->first, false);
            a = asks_.erase(a);
        } else {
            ++a;
        }
    }
}

void Router::Forget(uint32_t owner) {
    auto it = policies_.find(owner);
    if (it == policies_.end())
        return;
    for (const auto& [path, policy] : it->second)
        for (const FileId& file : policy.Applied)
            kernel_.Forget(owner, file);
    policies_.erase(it);
}

Handled Router::Received(PeerId id, const kp::Header& h, const uint8_t* records) {
    auto it = peers_.find(id);
    if (it == peers_.end())
        return Handled::Close;
    Peer& peer = it->second;
    if (!peer.Welcomed)
        return Hello(id, peer, h, records);
    if (!CheckRecords(h, records))
        return Handled::Malformed;
    switch (h.Type) {
    case kp::KP_POLICY:
        return SetPolicies(peer, h, records);
    case kp::KP_VERDICT:
        AnswerAsks(id, h, records);
        return Handled::Ok;
    case kp::KP_SKIP:
        SkipSockets(id, h, records);
        return Handled::Ok;
    case kp::KP_NETWORKS:
        SetNetworks(peer, h, records);
        return Handled::Ok;
    case kp::KP_RATES:
        SetRates(id, peer, h, records);
        return Handled::Ok;
    case kp::KP_GROUPS:
        SetGroups(peer, h, records);
        return Handled::Ok;
    default:
        return Handled::Malformed; // a second Hello
    }
}

Handled Router::Hello(PeerId id, Peer& peer, const kp::Header& h, const uint8_t* records) {
    if (h.Type != kp::KP_HELLO || h.Count != 1)
        return Handled::Close;
    const kp::Hello hello = RecordAt<kp::Hello>(records, 0);
    kp::Welcome welcome{kp::kVersion, 0, peer.Uid, 0};
    if (hello.Version != kp::kVersion) {
        // Told which version this service speaks, then closed.
        out_.Send(id, kp::KP_WELCOME, &welcome, 1);
        return Handled::Close;
    }
    if (controllers_.count(peer.Uid)) {
        ++stats_.RefusedControllers;
        return Handled::Close;
    }
    peer.Welcomed = true;
    controllers_[peer.Uid] = id;
    kernel_.Serve(peer.Uid, peer.Uid);
    if (peer.Uid == 0) {
        kernel_.Serve(kOtherUsers, 0);
        welcome.Flags = kp::kServesOwnerless;
    }
    out_.Send(id, kp::KP_WELCOME, &welcome, 1);
    kp::Cgroup cgroup{};
    CopyText(cgroup.Path, sizeof cgroup.Path, options_.Cgroup);
    out_.Send(id, kp::KP_CGROUP, &cgroup, 1);
    // Root's controller served this user until now.
    if (peer.Uid != 0) {
        if (auto root = controllers_.find(0); root != controllers_.end())
            Withdraw(root->second, peers_[root->second], peer.Uid);
    }
    // The sockets that are open already.
    for (const auto& [cookie, s] : sockets_) {
        if (ControllerId(s.Uid) == id)
            TellSocket(id, peer, cookie, s);
    }
    return Handled::Ok;
}

Handled Router::SetPolicies(Peer& peer, const kp::Header& h, const uint8_t* records) {
    const uint32_t owner = peer.Uid;
    auto& table = policies_[owner];
    Handled result = Handled::Ok;
    for (uint32_t i = 0; i < h.Count; ++i) {
        const kp::Policy p = RecordAt<kp::Policy>(records, i);
        const std::string path = p.Path;
        FileId file;
        const bool exists = host_.FileOf(path, file);
        if (!p.Decided) {
            auto it = table.find(path);
            if (it != table.end()) {
                for (const FileId& f : it->second.Applied)
                    kernel_.Forget(owner, f);
                table.erase(it);
            } else if (exists) {
                kernel_.Forget(owner, file);
            }
            continue;
        }
        auto it = table.find(path);
        if (it == table.end()) {
            if (table.size() >= options_.MaxPolicies) {
                result = Handled::Malformed;
                continue;
            }
            it = table.emplace(path, Policy{}).first;
        }
        Policy& policy = it->second;
        policy.Perms = Permissions{p.Allowed != 0, p.Zones, p.Incoming != 0, p.Group};
        if (exists &&
            std::find(policy.Applied.begin(), policy.Applied.end(), file) == policy.Applied.end()) {
            if (policy.Applied.size() >= kFilesPerPolicy) {
                kernel_.Forget(owner, policy.Applied.front());
                policy.Applied.erase(policy.Applied.begin());
            }
            policy.Applied.push_back(file);
        }
        for (const FileId& f : policy.Applied)
            kernel_.SetPermissions(owner, f, policy.Perms);
    }
    return result;
}

bool Router::ApplyPolicy(uint32_t owner, int32_t pid, const FileId* ran, Permissions* applied) {
    auto table = policies_.find(owner);
    if (table == policies_.end())
        return false;
    const ProcessDetails d = host_.Process(pid);
    // The process must still run the file the kernel reported (it may have exec'd again,
    // or ended and its pid been reused).
    if (!d.Exists || d.Path.empty() || (ran && !(d.Program == *ran)))
        return false;
    auto it = table->second.find(d.Path);
    if (it == table->second.end())
        return false;
    Policy& policy = it->second;
    const bool known =
        std::find(policy.Applied.begin(), policy.Applied.end(), d.Program) != policy.Applied.end();
    if (!known) {
        // The path may name a new file by now (an upgrade): resolved again, and used only
        // when it names the very file that the process runs.
        FileId now;
        if (!host_.FileOf(d.Path, now) || !(now == d.Program))
            return false;
        if (policy.Applied.size() >= kFilesPerPolicy) {
            kernel_.Forget(owner, policy.Applied.front());
            policy.Applied.erase(policy.Applied.begin());
        }
        policy.Applied.push_back(now);
    }
    kernel_.SetPermissions(owner, d.Program, policy.Perms);
    if (applied)
        *applied = policy.Perms;
    return true;
}

void Router::AnswerAsks(PeerId id, const kp::Header& h, const uint8_t* records) {
    for (uint32_t i = 0; i < h.Count; ++i) {
        const kp::Verdict v = RecordAt<kp::Verdict>(records, i);
        auto it = asks_.find(v.AskId);
        if (it == asks_.end() || it->second.Peer != id) {
            ++stats_.StrayVerdicts;
            continue;
        }
        asks_.erase(it);
        kernel_.Release(v.AskId, v.Allow != 0);
    }
}

void Router::SkipSockets(PeerId id, const kp::Header& h, const uint8_t* records) {
    for (uint32_t i = 0; i < h.Count; ++i) {
        const kp::Skip s = RecordAt<kp::Skip>(records, i);
        // The socket must be the named process's, and that process one of the peer's.
        const ProcessDetails d = host_.Process(s.ProcessId);
        if (kernel_.OwnerOf(s.Cookie) != s.ProcessId || !d.Exists || ControllerId(d.Uid) != id) {
            ++stats_.RefusedSkips;
            continue;
        }
        kernel_.Skip(s.Cookie);
        // The module limits it from now on: rates given it before end, nothing is paced twice.
        kernel_.SetRates(peers_[id].Uid, {kp::Rate{s.Cookie, 0, kp::kNoRate, kp::kNoRate}});
        sockets_.erase(s.Cookie);
        for (auto& [pid, peer] : peers_)
            peer.ToldSockets.erase(s.Cookie);
    }
}

void Router::SetNetworks(Peer& peer, const kp::Header& h, const uint8_t* records) {
    std::vector<ZoneNetwork> list;
    list.reserve(h.Count);
    for (uint32_t i = 0; i < h.Count; ++i) {
        const kp::Network n = RecordAt<kp::Network>(records, i);
        ZoneNetwork z;
        z.Address = n.Address;
        z.Address.Port = 0;
        z.PrefixLength = n.PrefixLength;
        z.Zone = n.Zone;
        z.Excluded = n.Excluded != 0;
        list.push_back(z);
    }
    kernel_.SetNetworks(peer.Uid, list);
    peer.Networks = std::move(list);
}

bool Router::Serves(PeerId id, uint64_t cookie) {
    const int32_t pid = kernel_.OwnerOf(cookie);
    if (pid <= 0)
        return false;
    // The user the programs saw the socket made by; else the process's as /proc has it.
    uint32_t uid;
    if (auto s = sockets_.find(cookie); s != sockets_.end() && s->second.Pid == pid) {
        uid = s->second.Uid;
    } else {
        const ProcessDetails d = host_.Process(pid);
        if (!d.Exists)
            return false;
        uid = d.Uid;
    }
    return ControllerId(uid) == id;
}

void Router::Ignored(Peer& peer, uint64_t count, const char* what) {
    if (count == 0)
        return;
    stats_.IgnoredRates += count;
    if (peer.LoggedIgnored)
        return;
    peer.LoggedIgnored = true;
    std::fprintf(stderr,
                 "vaquor-kpathd: the controller of user %u sent %s; ignored (from now on only "
                 "counted)\n",
                 peer.Uid, what);
}

void Router::SetRates(PeerId id, Peer& peer, const kp::Header& h, const uint8_t* records) {
    std::vector<kp::Rate> accepted;
    accepted.reserve(h.Count);
    uint64_t ignored = 0;
    for (uint32_t i = 0; i < h.Count; ++i) {
        const kp::Rate r = RecordAt<kp::Rate>(records, i);
        if (Serves(id, r.Cookie))
            accepted.push_back(r);
        else
            ++ignored;
    }
    if (!accepted.empty())
        kernel_.SetRates(peer.Uid, accepted);
    Ignored(peer, ignored, "rates for sockets it does not serve");
}

void Router::SetGroups(Peer& peer, const kp::Header& h, const uint8_t* records) {
    std::vector<kp::GroupRate> accepted;
    accepted.reserve(h.Count);
    uint64_t ignored = 0;
    for (uint32_t i = 0; i < h.Count; ++i) {
        const kp::GroupRate g = RecordAt<kp::GroupRate>(records, i);
        if (g.Group == 0) {
            ++ignored;
            continue;
        }
        if (g.Download == kp::kNoRate && g.Upload == kp::kNoRate) {
            if (peer.Groups.erase(g.Group))
                accepted.push_back(g);
            continue;
        }
        if (!peer.Groups.count(g.Group)) {
            if (peer.Groups.size() >= options_.MaxGroups) {
                ++ignored;
                continue;
            }
            peer.Groups.insert(g.Group);
        }
        accepted.push_back(g);
    }
    if (!accepted.empty())
        kernel_.SetGroups(peer.Uid, accepted);
    Ignored(peer, ignored, "application rates without a number or past its bound");
}

void Router::TakeEvents() {
    Events events;
    events.Exec = [this](const ExecEvent& e) { OnExec(e); };
    events.Exit = [this](const ExitEvent& e) { OnExit(e); };
    events.Socket = [this](const SocketEvent& e) { OnSocket(e); };
    events.Closed = [this](const ClosedEvent& e) { OnClosed(e); };
    events.Ask = [this](const AskEvent& e) { OnAsk(e); };
    events.Refused = [this](const RefusedEvent& e) { OnRefused(e); };
    kernel_.TakeEvents(events);
}

void Router::OnExec(const ExecEvent& e) {
    if (execNames_.size() >= kMaxExecNames)
        execNames_.clear(); // the oldest are long gone; the live ones are read from /proc
    if (!e.Name.empty() && e.Name[0] == '/')
        execNames_[e.ProcessId] = {e.Program, e.Name};
    if (const PeerId id = ControllerId(e.Uid); id != 0)
        ApplyPolicy(peers_[id].Uid, e.ProcessId, &e.Program, nullptr);
    auto it = procs_.find(e.ProcessId);
    if (it == procs_.end())
        return;
    // A process the controllers know runs another program now: they hear of it again.
    const std::string before = it->second.Path;
    Proc& p = Refresh(e.ProcessId, e.Uid);
    if (p.Path == before)
        return;
    for (auto& [id, peer] : peers_) {
        if (peer.ToldProcesses.erase(e.ProcessId))
            TellProcess(id, peer, e.ProcessId);
    }
}

void Router::OnExit(const ExitEvent& e) {
    execNames_.erase(e.ProcessId);
    Gone(e.ProcessId);
}

void Router::Gone(int32_t pid) {
    auto it = procs_.find(pid);
    if (it == procs_.end())
        return;
    const kp::ProcessGone gone{pid, 0, it->second.StartTime};
    for (auto& [id, peer] : peers_) {
        if (peer.ToldProcesses.erase(pid))
            out_.Send(id, kp::KP_GONE, &gone, 1);
    }
    procs_.erase(it);
}

std::string Router::NameFromExec(int32_t pid) {
    auto it = execNames_.find(pid);
    if (it == execNames_.end())
        return {};
    const auto& [program, name] = it->second;
    char real[PATH_MAX];
    const std::string path = realpath(name.c_str(), real) ? std::string(real) : name;
    FileId now;
    // Only when the name still leads to the very file the kernel ran.
    return host_.FileOf(path, now) && now == program ? path : std::string();
}

Router::Proc& Router::Refresh(int32_t pid, uint32_t uid) {
    ProcessDetails d = host_.Process(pid);
    if (d.Path.empty())
        d.Path = NameFromExec(pid); // it ended already: named by its exec, checked
    auto it = procs_.find(pid);
    if (it != procs_.end() && d.Exists && d.StartTime != it->second.StartTime) {
        Gone(pid); // the pid was used again: the process the controllers know ended
        it = procs_.end();
    }
    if (it == procs_.end())
        it = procs_.emplace(pid, Proc{uid, d.Parent, d.StartTime, d.Path}).first;
    else if (d.Exists) {
        // Read again: the process may run another program since.
        it->second.Parent = d.Parent;
        if (!d.Path.empty())
            it->second.Path = d.Path;
    }
    it->second.Uid = uid;
    return it->second;
}

void Router::TellProcess(PeerId id, Peer& peer, int32_t pid) {
    auto it = procs_.find(pid);
    if (it == procs_.end())
        return;
    const Proc& p = it->second;
    auto told = peer.ToldProcesses.find(pid);
    if (told != peer.ToldProcesses.end() && told->second == p.StartTime)
        return;
    kp::Process r{};
    r.ProcessId = pid;
    r.Uid = p.Uid;
    r.ParentId = p.Parent;
    r.StartTime = p.StartTime;
    CopyText(r.Path, sizeof r.Path, p.Path);
    out_.Send(id, kp::KP_PROCESS, &r, 1);
    peer.ToldProcesses[pid] = p.StartTime;
}

void Router::TellSocket(PeerId id, Peer& peer, uint64_t cookie, const Sock& s) {
    if (!procs_.count(s.Pid))
        Refresh(s.Pid, s.Uid);
    TellProcess(id, peer, s.Pid);
    const ZoneOfAddress zone = ZoneOf(s.Remote, peer.Networks);
    kp::Socket r{};
    r.Cookie = cookie;
    r.ProcessId = s.Pid;
    r.Uid = s.Uid;
    r.State = s.State;
    r.Protocol = 6;
    r.Zone = zone.Zone;
    r.Excluded = zone.Excluded ? 1 : 0;
    r.Local = s.Local;
    r.Remote = s.Remote;
    out_.Send(id, kp::KP_SOCKET, &r, 1);
    peer.ToldSockets.insert(cookie);
}

void Router::OnSocket(const SocketEvent& e) {
    if (sockets_.size() >= options_.MaxSockets && !sockets_.count(e.Cookie))
        return;
    Sock& s = sockets_[e.Cookie];
    s.Pid = e.ProcessId;
    s.Uid = e.Uid;
    s.State = e.State;
    s.Local = e.Local;
    s.Remote = e.Remote;
    Refresh(e.ProcessId, e.Uid);
    if (const PeerId id = ControllerId(e.Uid); id != 0)
        TellSocket(id, peers_[id], e.Cookie, s);
}

void Router::SocketClosed(uint64_t cookie, uint64_t sent, uint64_t received) {
    const kp::Count c{cookie, sent, received};
    for (auto& [id, peer] : peers_) {
        if (peer.ToldSockets.erase(cookie))
            out_.Send(id, kp::KP_CLOSED, &c, 1);
    }
    sockets_.erase(cookie);
}

void Router::OnClosed(const ClosedEvent& e) {
    if (sockets_.count(e.Cookie))
        SocketClosed(e.Cookie, e.Sent, e.Received);
}

void Router::OnAsk(const AskEvent& e) {
    const PeerId id = ControllerId(e.Uid);
    if (id == 0) {
        kernel_.Release(e.AskId, true); // nobody serves the user: unmanaged, allowed
        return;
    }
    if (asks_.count(e.AskId))
        return;
    Peer& peer = peers_[id];
    // A policy of the program's path that did not reach its file yet (it was upgraded, or
    // the process exec'd just now): it decides, nobody is asked.
    Permissions perms;
    if (ApplyPolicy(peer.Uid, e.ProcessId, nullptr, &perms)) {
        kernel_.Release(e.AskId, Permits(perms, e.Zone));
        return;
    }
    if (asks_.size() >= options_.MaxHeldAsks) {
        kernel_.Release(e.AskId, false);
        return;
    }
    asks_[e.AskId] = Held{id, Now() + options_.HoldMs};
    const Proc& p = Refresh(e.ProcessId, e.Uid);
    TellProcess(id, peer, e.ProcessId);
    kp::Ask r{};
    r.AskId = e.AskId;
    r.ProcessId = e.ProcessId;
    r.Uid = e.Uid;
    r.Zone = e.Zone;
    r.Remote = e.Remote;
    // The host name stays empty: nothing the service sees ties the address to a name the
    // program looked up.
    CopyText(r.Path, sizeof r.Path, p.Path);
    out_.Send(id, kp::KP_ASK, &r, 1);
}

void Router::OnRefused(const RefusedEvent& e) {
    const PeerId id = ControllerId(e.Uid);
    if (id == 0)
        return;
    Peer& peer = peers_[id];
    const Proc& p = Refresh(e.ProcessId, e.Uid);
    TellProcess(id, peer, e.ProcessId);
    kp::Refused r{};
    r.ProcessId = e.ProcessId;
    r.Uid = e.Uid;
    r.State = e.State;
    r.Zone = e.Zone;
    r.Remote = e.Remote;
    CopyText(r.Path, sizeof r.Path, p.Path);
    out_.Send(id, kp::KP_REFUSED, &r, 1);
}

void Router::Withdraw(PeerId id, Peer& peer, uint32_t uid) {
    std::vector<kp::Rate> lifted;
    for (const auto& [cookie, s] : sockets_) {
        if (s.Uid == uid && peer.ToldSockets.erase(cookie)) {
            const kp::Count c{cookie, s.Sent, s.Received};
            out_.Send(id, kp::KP_CLOSED, &c, 1);
            lifted.push_back(kp::Rate{cookie, 0, kp::kNoRate, kp::kNoRate});
        }
    }
    // The rates it gave them end: the user's own controller gives its own.
    if (!lifted.empty())
        kernel_.SetRates(peer.Uid, lifted);
    for (auto it = peer.ToldProcesses.begin(); it != peer.ToldProcesses.end();) {
        auto p = procs_.find(it->first);
        if (p != procs_.end() && p->second.Uid == uid) {
            const kp::ProcessGone gone{it->first, 0, it->second};
            out_.Send(id, kp::KP_GONE, &gone, 1);
            it = peer.ToldProcesses.erase(it);
        } else {
            ++it;
        }
    }
}

bool Router::PollCounts() {
    counts_.clear();
    kernel_.ReadCounts(counts_);
    ++round_;
    bool changed = false;
    std::map<PeerId, std::vector<kp::Count>> moved;
    for (const kp::Count& c : counts_) {
        auto it = sockets_.find(c.Cookie);
        if (it == sockets_.end())
            continue; // not announced by the programs (yet), or skipped
        Sock& s = it->second;
        s.Round = round_;
        s.Missing = 0;
        if (c.Sent == s.Sent && c.Received == s.Received)
            continue;
        s.Sent = c.Sent;
        s.Received = c.Received;
        changed = true;
        const PeerId id = ControllerId(s.Uid);
        if (id == 0)
            continue;
        Peer& peer = peers_[id];
        if (!peer.ToldSockets.count(c.Cookie))
            TellSocket(id, peer, c.Cookie, s);
        moved[id].push_back(c);
    }
    for (const auto& [id, list] : moved) {
        for (size_t at = 0; at < list.size(); at += MaxRecords(kp::KP_COUNTS)) {
            const size_t n = std::min(MaxRecords(kp::KP_COUNTS), list.size() - at);
            out_.Send(id, kp::KP_COUNTS, list.data() + at, n);
        }
    }
    // A socket that was counted and is missing from two rounds in a row has closed without
    // its close reaching us (the programs' event buffer was full): closed with its last
    // totals.
    std::vector<uint64_t> lost;
    for (auto& [cookie, s] : sockets_) {
        if (s.Round != 0 && s.Round != round_ && ++s.Missing >= 2)
            lost.push_back(cookie);
    }
    for (uint64_t cookie : lost) {
        const Sock& s = sockets_[cookie];
        SocketClosed(cookie, s.Sent, s.Received);
    }
    // Now and then, the processes without a socket whose end was never reported.
    if (round_ % 40 == 0) {
        std::unordered_set<int32_t> holding;
        for (const auto& [cookie, s] : sockets_)
            holding.insert(s.Pid);
        std::vector<int32_t> ended;
        for (const auto& [pid, p] : procs_) {
            if (holding.count(pid))
                continue;
            const ProcessDetails d = host_.Process(pid);
            if (!d.Exists || d.StartTime != p.StartTime)
                ended.push_back(pid);
        }
        for (int32_t pid : ended)
            Gone(pid);
    }
    return changed;
}

void Router::ReleaseAll() {
    for (const auto& [askId, held] : asks_)
        kernel_.Release(askId, true);
    asks_.clear();
}

void Router::Expire() {
    const uint64_t now = Now();
    for (auto it = asks_.begin(); it != asks_.end();) {
        if (it->second.Deadline <= now) {
            ++stats_.ExpiredAsks;
            kernel_.Release(it->first, false);
            it = asks_.erase(it);
        } else {
            ++it;
        }
    }
}

uint64_t Router::NextDeadline() const {
    uint64_t next = UINT64_MAX;
    for (const auto& [askId, held] : asks_)
        next = std::min(next, held.Deadline);
    return next;
}

} // namespace vq::kpath
