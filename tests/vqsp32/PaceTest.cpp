// The pacing arithmetic on a fake clock: what a call may move, or how long it waits.

#include <gtest/gtest.h>

#include <algorithm>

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

// A granted budget spread over the grant's time: what may move now, and how long a call
// that finds nothing due sleeps.
TEST(Pace, GrantSpreadOnAFakeClock) {
    struct Case {
        const char* name;
        GrantSpread grant;
        int64_t now;
        size_t len;
        int64_t due;
        int64_t waitMs;
    };
    constexpr int64_t kNotAsked = -1; // something is due: the call does not sleep
    const Case cases[] = {
        {"a free budget", {kGrantFree, kGrantFree, 1000, 1100}, 1050, 65536, kGrantFree, 0},
        {"a fresh grant: a slice's share", {1000, 1000, 1000, 1100}, 1000, 65536, 100, kNotAsked},
        {"halfway: half and a slice", {1000, 1000, 1000, 1100}, 1050, 65536, 600, kNotAsked},
        {"never more than is left", {1000, 50, 1000, 1100}, 1095, 65536, 50, kNotAsked},
        {"after the grant's end: all that is left",
         {1000, 400, 1000, 1100},
         1200,
         65536,
         400,
         kNotAsked},
        {"the share spent: a slice", {1000, 900, 1000, 1100}, 1000, 65536, 0, 10},
        {"the budget spent: to the grant's end", {1000, 0, 1000, 1100}, 1040, 65536, -500, 60},
        // 150 sockets under 20 kB/s: 136 bytes a second each, granted 1.5 s at a time.
        // A byte a slice is not worth a wake-up: the socket gathers 256 bytes or a quarter
        // of its budget, the call's length or what is left.
        {"a tiny share moves its first bytes", {204, 204, 1000, 2500}, 1000, 65536, 2, kNotAsked},
        {"then gathers a quarter", {204, 202, 1000, 2500}, 1000, 65536, 0, 373},
        {"or what the call asks for", {204, 202, 1000, 2500}, 1000, 30, 0, 218},
        {"a larger tiny grant gathers 256 bytes", {3000, 2980, 1000, 2500}, 1000, 65536, 0, 128},
        // The smallest grant, a byte a second: due at once, and once spent, nothing more
        // until the grant ends.
        {"a byte a second is due at once", {1, 1, 1000, 2000}, 1000, 65536, 1, kNotAsked},
        {"and waits for the grant's end", {1, 0, 1000, 2000}, 1001, 65536, 0, 999},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(GrantDue(c.grant, c.now), c.due) << c.name;
        if (c.waitMs != kNotAsked) {
            EXPECT_EQ(GrantWaitMs(c.grant, c.now, c.len), c.waitMs) << c.name;
        }
    }
}

// A socket that moves what is due and sleeps as told moves its whole budget within the
// grant, never runs ahead of the spread by more than a slice, and wakes once a slice at
// most; with a tiny share, a few times a grant.
TEST(Pace, GrantSpendingFollowsTheSpread) {
    struct Case {
        int64_t granted, span;
        int most; // wake-ups
    };
    for (const Case& c :
         {Case{20000, 1000, 110}, Case{1638, 100, 12}, Case{204, 1500, 5}, Case{1, 1000, 1}}) {
        GrantSpread g{c.granted, c.granted, 5000, 5000 + c.span};
        int64_t now = g.from;
        int wakes = 0;
        while (now < g.until && g.left > 0) {
            const int64_t due = GrantDue(g, now);
            if (due > 0) {
                const int64_t moved = std::min<int64_t>(due, 65536);
                g.left -= moved;
                const int64_t ahead =
                    (c.granted * (now - g.from + kGrantSliceMs) + c.span - 1) / c.span;
                ASSERT_LE(c.granted - g.left, ahead) << c.granted << " at " << now;
                continue;
            }
            const int64_t wait = GrantWaitMs(g, now, 65536);
            ASSERT_GT(wait, 0) << c.granted << " at " << now;
            now += wait;
            ++wakes;
        }
        EXPECT_EQ(g.left, 0) << c.granted;
        EXPECT_LE(wakes, c.most) << c.granted;
    }
}

} // namespace
} // namespace vq::sp
