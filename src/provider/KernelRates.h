#pragma once

// The kernel path's rates: what the model's allocation gives each of the service's sockets,
// turned into the rates the service paces and polices. Every socket under a limit (its own,
// its instance's, its application's, the whole computer's or the prioritised line) takes its
// part with the very grants that the module's sockets get (GrantFor): a socket that moved
// data lately asks again when its last grant ends, and its rate is the grant's bytes over the
// grant's time. A socket idle a while stops asking, so it holds no share, but keeps its last
// rate, so that its next burst stays bounded. Each application has a group number of its own
// for as long as this object lives, and a whole download rate above its sockets' own.
// Only what changed since it was last handed out comes out of a round.

#include "wire/KpathProtocol.h"

#include <cstdint>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

namespace vq {

class TxoCApplication;
class TxoCSocket;
class TxoCSystem;

class TxoKernelRates {
public:
    // How often the rounds run.
    static constexpr int kTickMs = 100;
    // A socket whose counts have not grown this long stops asking. The service reads the
    // counts every 250 ms while a socket moves: three of its reads.
    static constexpr int64_t kIdleMs = 750;

    struct Out {
        std::vector<kp::Rate> Rates;
        std::vector<kp::GroupRate> Groups;
        bool Empty() const { return Rates.empty() && Groups.empty(); }
    };

    // A new socket of the service (by the model's id): it asks both ways at the next round
    // (NewcomerRound), as it may be about to move either.
    void Added(int64_t socketId, uint64_t cookie, int64_t nowMs);
    // The service's counts grew: the socket moved data those ways.
    void Moved(uint64_t cookie, bool up, bool down, int64_t nowMs);
    // The socket is gone or no longer the kernel path's. Returns whether a limit had been
    // handed out for it that no other word ends.
    bool Forget(uint64_t cookie);
    // The connection is gone: its sockets go, and nothing counts as handed out any more.
    // Group numbers stay.
    void Clear();

    // Whether a round has anything to look at.
    bool Idle() const { return states_.empty() && pending_.empty(); }
    // The sockets that came since the last round, at once (a newcomer's first rate).
    Out NewcomerRound(TxoCSystem& system, int64_t nowMs);
    // Every kernel-path socket of the tree.
    Out Round(TxoCSystem& system, int64_t nowMs);

    // Every application's whole rates (only changes): a new socket of it is held by them
    // before its own rates come, so they go out before any socket of it appears.
    Out AllGroups(TxoCSystem& system, int64_t nowMs);
    // The group number of an application (by its path): the same while this object lives.
    uint64_t GroupOf(const std::string& path);
    // Grants given so far (for the benchmarks).
    uint64_t Grants() const { return grants_; }

private:
    struct State {
        int64_t MovedAt[2] = {INT64_MIN / 2, INT64_MIN / 2}; // last seen moving each way
        uint64_t Signature = 0; // of the limits above it at its last grant
        bool Fresh = false;     // new: asks both ways at once
        bool Seen = false;      // found in the tree this round
        kp::Rate Sent{0, 0, kp::kNoRate, kp::kNoRate};
    };
    struct Due {
        TxoCSocket* Socket;
        State* Entry;
        int64_t At;
        uint8_t Wants;
        uint64_t Signature;
        uint64_t Group;
    };

    // The rates a socket should have now; a socket that is due for a grant goes to `due`
    // (its rate comes with the grant).
    void Look(TxoCSocket& socket, TxoCApplication& application, State& entry, int64_t nowMs,
              std::vector<Due>& due, Out& out);
    void Grant(const Due& d, Out& out);
    void Offer(State& entry, const kp::Rate& rate, Out& out);
    void LookAtGroup(TxoCSystem& system, TxoCApplication& application, int64_t nowMs, Out& out);
    void GrantAll(std::vector<Due>& due, Out& out);

    std::unordered_map<uint64_t, State> states_;        // by cookie
    std::vector<std::pair<int64_t, uint64_t>> pending_; // newcomers: model id, cookie
    std::unordered_map<std::string, uint64_t> groups_;  // by application path
    // By group: the download and upload rates sent.
    std::unordered_map<uint64_t, std::pair<uint32_t, uint32_t>> sentGroups_;
    uint64_t nextGroup_ = 1;
    uint64_t grants_ = 0;
};

} // namespace vq
