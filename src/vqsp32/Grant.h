#pragma once

// Data calls under grants: the controller hands a socket a budget of bytes that holds for
// a while, and the module moves data and counts it locally, asking again only when the
// grant has run out. What the socket moved travels with the next question, so the
// controller's view lags by at most one grant's time (or until the socket's next call or
// its close, when it falls silent).

#include <cstddef>
#include <cstdint>

#include "vqsp32/NonBlocking.h"

namespace vq::sp {

struct SocketRecord;

// A managed socket's call may move len bytes: cuts len to the budget, waiting while the
// budget is spent until the grant ends. False when the controller could not be asked:
// the call then runs unmanaged. True at once for a socket the controller refused (its
// refused flag is set; the call must fail), with interrupted set when a signal ended
// the wait (the call must end with EINTR), and with again set when a non-blocking call is
// to end with EAGAIN (see NonBlocking.h).
bool GrantAdmit(SocketRecord& r, const CallWait& call, uint8_t direction, size_t& len,
                bool& interrupted, bool& again);
// The same without waiting or asking: false unless the current grant lets the call go now.
// The bytes it lets go are taken from the budget at once, for this thread's call: another
// thread of the socket does not find them due too.
bool GrantReady(SocketRecord& r, uint8_t direction, size_t& len);
// A call moved this many bytes under a grant: what it was let go and did not move goes back
// (a call that moved nothing gives it back at the thread's next call).
void GrantSpent(SocketRecord& r, uint8_t direction, uint64_t moved);

// Whether the current grant leaves this direction free (nothing to cut, nothing to wait
// for), on the descriptor fd that was confirmed last and is the socket's only copy: such a
// call goes without a look at the descriptor, and what it moves is held back.
bool GrantFreeOn(const SocketRecord& r, int fd, uint8_t direction);
void GrantHeld(SocketRecord& r, uint8_t direction, uint64_t moved);
// fd was just confirmed to name the socket (true) or found to name something else: the
// bytes held back on it count, or are dropped. The socket's confirmed descriptor becomes
// fd, or none.
void Confirmed(SocketRecord& r, int fd, bool same);
// What the socket moved since its last exchange, taken away from it.
uint64_t TakeMoved(SocketRecord& r, uint8_t direction);
// Tells the controller in described reports, a part of at most 2^31-1 bytes each: after
// each call where the controller does not speak grants, and before a socket's close (a
// replaced controller may not speak them).
void PostMoved(int32_t id, uint8_t direction, uint64_t bytes);

// Without a controller: the limits that vqrun gave the process, kept by the process alone
// (one budget per direction for all its sockets). False when that direction is free, or
// with interrupted or again set as for GrantAdmit.
bool LocalAdmit(const CallWait& call, uint8_t direction, size_t& len, bool& interrupted,
                bool& again);
void LocalSpent(uint8_t direction, uint64_t moved);

} // namespace vq::sp
