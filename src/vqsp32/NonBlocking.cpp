#include "vqsp32/NonBlocking.h"

#include <climits>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <unistd.h>

#include "wire/ProviderProtocol.h"
#include "vqsp32/Pace.h"
#include "vqsp32/Process.h"

namespace vq::sp {

namespace {

struct Streak {
    uint64_t number; // 0: none
    int64_t startMs;
    int64_t dueMs;    // the earliest moment a refused socket has something due
    const void* last; // the tag of the last refusal: compared, never followed
    int refusals;
};

thread_local Streak t_streak __attribute__((tls_model("initial-exec")));
std::atomic<uint64_t> g_streaks{0};

// A thread that another one keeps re-tagging (two loops over the same sockets) still comes
// round: after this many refusals (a process has at most this many sockets) it sleeps.
constexpr int kMostRefusals = 1024;
// A loop that comes round sleeps at least until a slice after its first refusal: sockets
// that fall due one after another are served a slice's worth at a time, not one per pass.
// (Longer would lose budget: what a grant made due and the loop did not take by the grant's
// end is gone.)
constexpr int64_t kLeastPassMs = kGrantSliceMs;

bool NonBlocking(const CallWait& call) {
    if (call.dontWait)
        return true;
    long flags = syscall(SYS_fcntl, call.fd, F_GETFL);
    return flags >= 0 && (flags & O_NONBLOCK);
}

// The refused call leaves the kernel's data (or room) where it is, and a poller that waits
// for edges would never hear of it again: setting a low-water mark to the value it has wakes
// the socket's waiters once more when it is ready, and changes nothing else.
void Poke(int fd, uint8_t direction) {
    const bool down = direction == proto::DirDownload;
    const int level = down ? SOL_SOCKET : IPPROTO_TCP;
    const int name = down ? SO_RCVLOWAT : TCP_NOTSENT_LOWAT;
    int value = 0;
    socklen_t len = sizeof value;
    if (getsockopt(fd, level, name, &value, &len) == 0 && len == sizeof value)
        setsockopt(fd, level, name, &value, sizeof value);
}

} // namespace

bool RefuseNow(std::atomic<uint64_t>& tag, const CallWait& call, uint8_t direction, int64_t now,
               int64_t& waitMs, int64_t boundMs) {
    // Where the module may make no call of its own (a seccomp filter), every call waits.
    if (!Unfiltered() || !NonBlocking(call))
        return false;
    Streak& s = t_streak;
    const bool round = s.number != 0 && (tag.load(std::memory_order_relaxed) == s.number ||
                                         s.last == &tag || s.refusals >= kMostRefusals);
    if (!round) {
        if (s.number == 0)
            s = Streak{g_streaks.fetch_add(1, std::memory_order_relaxed) + 1, now, INT64_MAX,
                       nullptr, 0};
        tag.store(s.number, std::memory_order_relaxed);
        s.last = &tag;
        ++s.refusals;
        if (now + waitMs < s.dueMs)
            s.dueMs = now + waitMs;
        Poke(call.fd, direction);
        return true;
    }
    int64_t wake = s.dueMs < now + waitMs ? s.dueMs : now + waitMs;
    if (wake < s.startMs + kLeastPassMs)
        wake = s.startMs + kLeastPassMs;
    if (wake > now + boundMs)
        wake = now + boundMs;
    waitMs = wake > now ? wake - now : 0;
    s.number = 0; // the streak starts over after the sleep
    return false;
}

void MovedUnderLimit(std::atomic<uint64_t>& tag) {
    Streak& s = t_streak;
    if (s.number == 0)
        return;
    if (tag.load(std::memory_order_relaxed) == s.number)
        tag.store(0, std::memory_order_relaxed);
    if (s.last == &tag)
        s.last = nullptr;
}

} // namespace vq::sp
