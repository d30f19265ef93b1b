#include "provider/KernelRates.h"

#include "model/Application.h"
#include "model/Grant.h"
#include "model/Instance.h"
#include "model/Socket.h"
#include "model/System.h"

#include <algorithm>
#include <cmath>

namespace vq {
namespace {

bool Unlimited(int32_t v) {
    return v == kAllowanceNoLimit || v == kAllowanceExcluded;
}

// Whether a limit lies above the socket (its own included), with a signature of those limits
// and of its application: a change of either is a reason to grant again at once.
bool LimitsOf(TxoCSocket& socket, uint64_t& signature) {
    bool limited = false;
    uint64_t h = 1469598103934665603ull;
    const auto mix = [&h](uint64_t v) { h = (h ^ v) * 1099511628211ull; };
    for (TxoNetNode* n = &socket; n; n = n->Parent) {
        TxoAllowance rates;
        n->OwnRates(rates);
        for (int32_t word : {rates.Upload, rates.Download, rates.Combined}) {
            limited = limited || !Unlimited(word);
            mix(static_cast<uint32_t>(word));
        }
    }
    mix(reinterpret_cast<uintptr_t>(socket.Parent ? socket.Parent->Parent : nullptr));
    signature = h;
    return limited;
}

uint32_t WireRate(long double bytesPerSecond) {
    const long double r = std::round(std::max<long double>(0, bytesPerSecond));
    return r >= static_cast<long double>(kp::kNoRate) ? kp::kNoRate - 1 : static_cast<uint32_t>(r);
}

TxoCApplication* ApplicationOf(TxoCSocket& socket) {
    TxoNetNode* instance = socket.Parent;
    TxoNetNode* app = instance ? instance->Parent : nullptr;
    return app && app->Kind == TxoNodeKind::Application ? static_cast<TxoCApplication*>(app)
                                                        : nullptr;
}

bool Connected(const TxoCSocket& socket) {
    return socket.KernelPath && socket.Cookie != 0 &&
           (socket.State == SocketOutgoing || socket.State == SocketIncoming);
}

} // namespace

void TxoKernelRates::Added(int64_t socketId, uint64_t cookie, int64_t nowMs) {
    State& entry = states_[cookie];
    entry.Fresh = true;
    entry.MovedAt[0] = entry.MovedAt[1] = nowMs;
    pending_.emplace_back(socketId, cookie);
}

void TxoKernelRates::Moved(uint64_t cookie, bool up, bool down, int64_t nowMs) {
    const auto entry = states_.find(cookie);
    if (entry == states_.end())
        return; // not a socket of the last round: the next one finds it moving
    if (up)
        entry->second.MovedAt[0] = nowMs;
    if (down)
        entry->second.MovedAt[1] = nowMs;
}

bool TxoKernelRates::Forget(uint64_t cookie) {
    const auto entry = states_.find(cookie);
    if (entry == states_.end())
        return false;
    const kp::Rate& sent = entry->second.Sent;
    const bool limited = sent.Upload != kp::kNoRate || sent.Download != kp::kNoRate;
    states_.erase(entry);
    return limited;
}

void TxoKernelRates::Clear() {
    states_.clear();
    pending_.clear();
    sentGroups_.clear();
}

uint64_t TxoKernelRates::GroupOf(const std::string& path) {
    const auto [at, made] = groups_.try_emplace(path, nextGroup_);
    if (made)
        ++nextGroup_;
    return at->second;
}

void TxoKernelRates::Offer(State& entry, const kp::Rate& rate, Out& out) {
    const kp::Rate& sent = entry.Sent;
    if (sent.Upload == rate.Upload && sent.Download == rate.Download && sent.Group == rate.Group)
        return;
    entry.Sent = rate;
    out.Rates.push_back(rate);
}

void TxoKernelRates::Look(TxoCSocket& socket, TxoCApplication& application, State& entry,
                          int64_t nowMs, std::vector<Due>& due, Out& out) {
    entry.Seen = true;
    uint64_t signature = 0;
    if (!Connected(socket) || socket.Excluded || !LimitsOf(socket, signature)) {
        // Free: outside control, not moving data, or under no limit (any more).
        entry.Fresh = false;
        entry.Signature = 0;
        Offer(entry, kp::Rate{socket.Cookie, 0, kp::kNoRate, kp::kNoRate}, out);
        return;
    }
    const int64_t ends = socket.LastGrantAt + socket.LastGrantMs;
    const bool changed = signature != entry.Signature;
    const bool granted = socket.LastGrantMs > 0;
    if (!entry.Fresh && !changed && granted && nowMs < ends)
        return; // its grant still holds
    uint8_t wants = 0;
    for (int d = 0; d < 2; ++d)
        if (nowMs - entry.MovedAt[d] < kIdleMs)
            wants = static_cast<uint8_t>(wants | 1 << d);
    if (wants == 0 && granted && !changed && !entry.Fresh)
        return; // idle: holds no share, keeps its last rate
    // A socket that goes on moving asks at its grant's end, as one that came back on time:
    // the next grant neither makes up for the round's delay nor overlaps the last one.
    // Newcomers, changed limits and sockets back from a pause ask at once.
    const bool onTime = granted && !entry.Fresh && !changed && nowMs - ends < 2 * kTickMs;
    due.push_back(
        Due{&socket, &entry, onTime ? ends : nowMs, wants, signature, GroupOf(application.Path)});
}

void TxoKernelRates::Grant(const Due& d, Out& out) {
    TxoCSocket& socket = *d.Socket;
    State& entry = *d.Entry;
    const double carryBefore[2] = {socket.GrantCarry[0], socket.GrantCarry[1]};
    const int64_t lastEnds = socket.LastGrantAt + socket.LastGrantMs;
    const bool granted = socket.LastGrantMs > 0;
    const TxoGrant grant = GrantFor(socket, d.Wants, d.At);
    ++grants_;
    entry.Fresh = false;
    entry.Signature = d.Signature;
    // The time the grant pays for, as the allocation counts it: its own and the make-up of a
    // late return.
    int64_t late = 0;
    if (granted)
        late = std::clamp<int64_t>(
            d.At - lastEnds, 0,
            std::min<int64_t>(int64_t{grant.ValidMs} * kLateMakeUpPercent / 100, kMaxMakeUpMs));
    const long double seconds = static_cast<long double>(grant.ValidMs + late) / 1000;
    uint32_t rate[2] = {kp::kNoRate, kp::kNoRate};
    const int32_t words[2] = {grant.Upload, grant.Download};
    for (int k = 0; k < 2; ++k) {
        if (Unlimited(words[k]))
            continue;
        // The bytes before rounding: what the rounding kept back comes with the next grant,
        // so the rate stays the allocation's part, not its whole bytes.
        const long double exact =
            static_cast<long double>(words[k]) + socket.GrantCarry[k] - carryBefore[k];
        rate[k] = WireRate(exact / seconds);
        // A socket granted nothing could not show that it moves: it goes on asking.
        if (words[k] == 0 && (d.Wants >> k & 1))
            entry.MovedAt[k] = d.At;
    }
    // The line's rate both ways together (with prioritisation on) has no rate of its own at
    // the service: its bound is the sum of the two ways' entitlements, which a bandwidth test
    // leaves far apart from it. The grant's combined word is the first asker's whole line,
    // not a part, so folding it in would hold every later socket to nothing.
    Offer(entry, kp::Rate{socket.Cookie, d.Group, rate[0], rate[1]}, out);
}

void TxoKernelRates::GrantAll(std::vector<Due>& due, Out& out) {
    // In the order of their times, so that the allocation's clock never runs backwards
    // within a round (it would count its sockets again for each step back).
    std::sort(due.begin(), due.end(), [](const Due& a, const Due& b) { return a.At < b.At; });
    for (const Due& d : due)
        Grant(d, out);
}

void TxoKernelRates::LookAtGroup(TxoCSystem& system, TxoCApplication& application, int64_t nowMs,
                                 Out& out) {
    // The application's whole rate each way: its own limit, the computer's when tighter, and
    // with prioritisation on the part of the line the allocation entitles it to.
    TxoAllowance own, line;
    application.OwnRates(own);
    system.OwnRates(line);
    uint32_t wire[2];
    for (int k = 0; k < 2; ++k) {
        const int32_t mine = k == 0 ? own.Upload : own.Download;
        const int32_t whole = k == 0 ? line.Upload : line.Download;
        int64_t rate = kp::kNoRate;
        if (!Unlimited(mine))
            rate = std::min<int64_t>(rate, mine);
        if (!Unlimited(whole)) {
            rate = std::min<int64_t>(rate, whole);
            if (system.Prioritising())
                rate = std::min(rate, EntitledRate(system, application, k, whole, nowMs));
        }
        wire[k] = rate >= kp::kNoRate ? kp::kNoRate : WireRate(rate);
    }
    const uint64_t group = GroupOf(application.Path);
    const std::pair<uint32_t, uint32_t> rates{wire[1], wire[0]};
    const auto sent = sentGroups_.find(group);
    if ((sent != sentGroups_.end() ? sent->second : std::pair{kp::kNoRate, kp::kNoRate}) == rates)
        return;
    sentGroups_[group] = rates;
    out.Groups.push_back(kp::GroupRate{group, wire[1], wire[0]});
}

TxoKernelRates::Out TxoKernelRates::AllGroups(TxoCSystem& system, int64_t nowMs) {
    Out out;
    for (TxoNetNode* a : system.Children)
        if (a->Kind == TxoNodeKind::Application)
            LookAtGroup(system, *static_cast<TxoCApplication*>(a), nowMs, out);
    return out;
}

TxoKernelRates::Out TxoKernelRates::NewcomerRound(TxoCSystem& system, int64_t nowMs) {
    Out out;
    std::vector<Due> due;
    std::vector<TxoCApplication*> applications;
    for (const auto& [id, cookie] : pending_) {
        TxoCSocket* socket = system.FindSocket(id);
        const auto entry = states_.find(cookie);
        if (!socket || socket->Cookie != cookie || entry == states_.end())
            continue;
        TxoCApplication* application = ApplicationOf(*socket);
        if (!application)
            continue;
        Look(*socket, *application, entry->second, nowMs, due, out);
        if (std::find(applications.begin(), applications.end(), application) == applications.end())
            applications.push_back(application);
    }
    pending_.clear();
    GrantAll(due, out);
    for (TxoCApplication* application : applications)
        LookAtGroup(system, *application, nowMs, out);
    return out;
}

TxoKernelRates::Out TxoKernelRates::Round(TxoCSystem& system, int64_t nowMs) {
    Out out;
    pending_.clear(); // a full round looks at the newcomers too
    std::vector<Due> due;
    for (auto& [cookie, entry] : states_)
        entry.Seen = false;
    for (TxoNetNode* a : system.Children) {
        if (a->Kind != TxoNodeKind::Application)
            continue;
        auto* application = static_cast<TxoCApplication*>(a);
        bool any = false;
        for (TxoNetNode* i : application->Children) {
            if (i->Kind != TxoNodeKind::Instance || !static_cast<TxoCInstance*>(i)->KernelHeld)
                continue;
            for (TxoNetNode* s : i->Children) {
                auto* socket = static_cast<TxoCSocket*>(s);
                if (s->Kind != TxoNodeKind::Socket || !socket->KernelPath || socket->Cookie == 0)
                    continue;
                any = true;
                Look(*socket, *application, states_[socket->Cookie], nowMs, due, out);
            }
        }
        if (any)
            LookAtGroup(system, *application, nowMs, out);
    }
    // Sockets no longer in the tree are gone with it: the service forgets them itself.
    std::erase_if(states_, [](const auto& e) { return !e.second.Seen; });
    GrantAll(due, out);
    return out;
}

} // namespace vq
