#pragma once

// Grants: a budget of bytes that a socket may move without asking the controller per call,
// for a while. The budget is the socket's part of every limit above it: the limit's rate
// for the grant's time, shared evenly among the sockets that want to move data under that
// limit. Sharing by rate, not by what each socket moved lately, lets a newcomer reach its
// even share at its first grant. The limit's one-second window only guards against sockets
// together running far ahead: it sees each socket's traffic one grant late, so it is
// allowed a few grants' slack.

#include <cstdint>

namespace vq {

class TxoCSocket;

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
constexpr int kActiveMs = 300;    // a socket shares a limit until this long after its grant ends
// A socket comes back a little after its grant ended (a wake-up, a round trip): the next
// grant covers that time too, up to this part of a grant, so the long-run rate holds.
constexpr int kLateMakeUpPercent = 20;
// Grants' worth by which the window may look overdrawn before it stops granting.
constexpr int kWindowSlackGrants = 3;

// Wants: bit 0 upload, bit 1 download. Marks the socket as wanting, then grants.
TxoGrant GrantFor(TxoCSocket& socket, uint8_t wants, int64_t nowMs);

} // namespace vq
