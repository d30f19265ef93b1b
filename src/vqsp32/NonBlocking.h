#pragma once

// Non-blocking calls that find nothing due. The program asked not to wait, so such a call
// ends at once with EAGAIN; but the kernel still holds the data (or the room), and an event
// loop whose poll keeps saying "ready" would come straight back and spin. So each thread
// keeps a streak of the refusals it was given since it last slept here, with the earliest
// moment one of the refused sockets has something due. When a call of the streak comes back
// to a socket already refused in it (the loop has gone round, or it retries the same one),
// nothing is due anywhere the program has looked: that call sleeps until the first of them
// is, and the streak starts over. A socket that moves bytes under its limit leaves the
// streak, so its next refusal is again at once (a program that reads until EAGAIN then
// looks at its clock, as curl does). Blocking calls wait as they always did.
//
// Each socket carries the number of the streak that refused it last (streak numbers are
// unique in the process), so "already refused" needs no table; the limits that vqrun gives
// a process without a controller carry one per direction.

#include <atomic>
#include <cstdint>

namespace vq::sp {

// The call that found nothing due: its descriptor, and whether its own flags ask it not to
// wait (MSG_DONTWAIT, RWF_NOWAIT); else the descriptor's O_NONBLOCK is looked at, only then.
struct CallWait {
    int fd;
    bool dontWait;
};

// A call on the socket tagged `tag` finds nothing due for waitMs (never to sleep past
// boundMs, the end of its grant): true when it is to end with EAGAIN now. Otherwise it
// sleeps waitMs, which a non-blocking call that came round has had changed, and looks
// again; a signal that ends the sleep ends it with EINTR, as for any call the module holds.
bool RefuseNow(std::atomic<uint64_t>& tag, const CallWait& call, uint8_t direction, int64_t now,
               int64_t& waitMs, int64_t boundMs);
// The socket tagged `tag` moved bytes under its limit: it leaves this thread's streak.
void MovedUnderLimit(std::atomic<uint64_t>& tag);

} // namespace vq::sp
