#pragma once

// Grants: a budget of bytes that a socket may move without asking the controller per call,
// for a while. The budget is the socket's part of every limit above it: the limit's rate
// for the grant's time, shared evenly among the sockets that want to move data under that
// limit (with prioritisation on, the line's part by the application's and the instance's
// priority). Sharing by rate, not by what each socket moved lately, lets a newcomer reach
// its even share within a grant.
//
// What bounds the limit is the rate each grant hands out: until it ends (or the socket's
// next grant replaces it) a grant holds its rate under every limit above the socket, and a
// new grant gets no more than what the other sockets' grants leave of the limit. So however
// the sockets come and go, early or late, the grants alive at any moment move no more than
// the limit. The limit's one-second window is a backstop for traffic that no grant covers:
// it sees each socket's traffic one grant late, so it is allowed a few grants' slack.

#include <cstdint>

namespace vq {

class TxoCApplication;
class TxoCSocket;
class TxoCSystem;

struct TxoGrant {
    // Bytes for the grant's time; 16843009 where no limit applies, 2139062143 in every
    // word for a socket excluded from control (the allowance's patterns).
    int32_t Upload;
    int32_t Download;
    int32_t Combined;
    int32_t ValidMs; // the grant holds this long
};

constexpr int kGrantMs = 100;     // a grant's time while few sockets share a limit
constexpr int kMaxGrantMs = 1000; // many sharing sockets ask less often, for more at once
constexpr int kActiveMs = 100;    // a socket shares a limit until this long after its grant ends
// A socket comes back a little after its grant ended (a wake-up, a round trip): the next
// grant covers that time too, up to this part of a grant and never more than kMaxMakeUpMs,
// so the long-run rate holds while no second sees more than a few hundredths extra.
constexpr int kLateMakeUpPercent = 20;
constexpr int kMaxMakeUpMs = 20;
// The provider's grant starts when the reply reaches it, which on a busy machine may be tens
// of milliseconds after the controller gave it: a grant's rate stays held this long after
// its end by the controller's clock, unless the socket's next grant replaces it first.
constexpr int kCommitGraceMs = 100;
// Grants' worth by which the window may look overdrawn before it stops granting.
constexpr int kWindowSlackGrants = 3;

// Wants: bit 0 upload, bit 1 download. Marks the socket as wanting, then grants. Every
// positive limit gives at least a byte per grant: a share below a byte makes the grant
// longer (up to kMaxGrantMs), and where even that is short of a byte (more sockets than the
// limit's bytes per second) each socket still gets one.
TxoGrant GrantFor(TxoCSocket& socket, uint8_t wants, int64_t nowMs);

// With prioritisation on, an application's part (bytes per second) of the line's rate `line`
// one way (k: 0 upload, 1 download), as the grants above divide it among applications: the
// part a whole application's traffic is held to, whatever its sockets.
int64_t EntitledRate(TxoCSystem& system, TxoCApplication& app, int k, int32_t line, int64_t nowMs);

} // namespace vq
