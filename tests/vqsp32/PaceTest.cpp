// The pacing arithmetic on a fake clock: what a call may move, or how long it waits.

#include <gtest/gtest.h>

#include "vqsp32/Pace.h"

namespace vq::sp {
namespace {

TEST(Pace, StepsOnAFakeClock) {
    struct Case {
        const char* name;
        PaceState state;
        PaceInput in;
        size_t bytes;
        int waitMs;
        int64_t tokensAfter;
    };
    const int64_t t0 = 5'000'000; // us
    const Case cases[] = {
        // A fresh bucket starts full: 40 ms of the rate (100000 B/s -> 4000 bytes).
        {"first call gets a full bucket", {}, {100000, 0, t0, 65536}, 4000, 0, 4000},
        {"a small call takes what it asks", {}, {100000, 0, t0, 100}, 100, 0, 4000},
        {"a small allowance makes a shallow bucket", {}, {1500, 0, t0, 65536}, 60, 0, 60},
        // Spent bucket: waits until a quarter of it (1000 bytes) has come back.
        {"spent bucket waits for a quarter", {0, t0}, {100000, 0, t0, 65536}, 0, 11, 0},
        {"refill after 20 ms", {0, t0}, {100000, 0, t0 + 20'000, 65536}, 2100, 0, 2100},
        {"refill never exceeds the depth",
         {0, t0},
         {100000, 0, t0 + 5'000'000, 65536},
         4000,
         0,
         4000},
        // What the socket moved lately counts toward the rate it is paced at.
        {"recent traffic raises the rate",
         {0, t0},
         {50000, 50000, t0 + 20'000, 65536},
         2100,
         0,
         2100},
        {"nothing allowed waits a step", {4000, t0}, {0, 0, t0, 65536}, 0, kPaceStepMs, 4000},
        {"negative allowance waits a step", {}, {-500, 0, t0, 65536}, 0, kPaceStepMs, 0},
        {"a full bucket and a spent budget wait a step",
         {4000, t0},
         {100, 100000, t0, 65536},
         0,
         kPaceStepMs,
         4000},
        // A very low rate still moves a byte at a time and never waits past a tick.
        {"a tiny budget moves a byte at a time", {4000, t0}, {10, 0, t0, 65536}, 1, 0, 1},
        {"a very slow rate waits at most a tick", {0, t0}, {5, 0, t0, 65536}, 0, kTickMs, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        PaceState state = c.state;
        PaceResult r = PaceStep(state, c.in);
        EXPECT_EQ(r.bytes, c.bytes);
        if (c.bytes == 0) {
            EXPECT_EQ(r.waitMs, c.waitMs);
        }
        EXPECT_EQ(state.tokens, c.tokensAfter);
    }
}

TEST(Pace, WindowCountsTheLastSecondOnly) {
    PaceRing ring{};
    AddPace(ring, 100, 1000);
    AddPace(ring, 100, 500);
    AddPace(ring, 105, 200);
    EXPECT_EQ(PaceWindow(ring, 105), 1700);
    EXPECT_EQ(PaceWindow(ring, 109), 1700);
    EXPECT_EQ(PaceWindow(ring, 110), 200) << "tick 100 is a second old";
    EXPECT_EQ(PaceWindow(ring, 115), 0);
    AddPace(ring, 110, 7); // reuses tick 100's bucket
    EXPECT_EQ(PaceWindow(ring, 110), 207);
}

// A transfer paced step by step on the fake clock keeps to the allowance over a second.
TEST(Pace, StepsAddUpToTheRate) {
    PaceState state;
    PaceRing ring{};
    const int64_t rate = 64 * 1024;
    int64_t now = 1'000'000, moved = 0;
    const int64_t end = now + 3'000'000;
    while (now < end) {
        int64_t tick = now / 1000 / kTickMs;
        int64_t window = PaceWindow(ring, tick);
        PaceResult r = PaceStep(state, {rate - window, window, now, 16384});
        if (r.bytes > 0) {
            AddPace(ring, tick, r.bytes);
            state.tokens -= static_cast<int64_t>(r.bytes);
            moved += static_cast<int64_t>(r.bytes);
            now += 50; // the call itself
        } else {
            now += r.waitMs * 1000;
        }
        ASSERT_LE(PaceWindow(ring, now / 1000 / kTickMs), rate) << "a second over the allowance";
    }
    EXPECT_GT(moved, rate * 3 * 9 / 10);
}

} // namespace
} // namespace vq::sp
