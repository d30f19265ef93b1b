// The pacing arithmetic on a fake clock: what a call may move, or how long it waits.

#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <vector>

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
        {"then gathers to a quarter", {204, 202, 1000, 2500}, 1000, 65536, 0, 358},
        {"or what the call asks for", {204, 202, 1000, 2500}, 1000, 30, 0, 218},
        {"a larger tiny grant gathers to 256 bytes", {3000, 2980, 1000, 2500}, 1000, 65536, 0, 118},
        // The pieces end on the socket's grid, and its bytes fall due at its own moments: a
        // phase of a half puts them half a piece on (here 25.5 bytes).
        {"a phase moves the grid", {204, 202, 1000, 2500, 32768}, 1000, 65536, 0, 163},
        {"past the phase, to the next piece's end",
         {204, 170, 1000, 2500, 32768},
         1200,
         65536,
         -4,
         338},
        {"and the last piece ends with the budget",
         {204, 20, 1000, 2500, 32768},
         1200,
         65536,
         -154,
         1279},
        {"a phase brings bytes due sooner", {16, 15, 1000, 2000, 40960}, 1050, 65536, 1, kNotAsked},
        {"without it, not yet", {16, 15, 1000, 2000}, 1050, 65536, 0, 128},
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

// Whether bytes that are due go now: a budget spent by the slice always; a gathered one when
// its next piece is due, or whatever is due in the grant's last slices.
TEST(Pace, AGatheredBudgetGoesByThePiece) {
    struct Case {
        const char* name;
        GrantSpread grant;
        int64_t now;
        bool goes;
    };
    const Case cases[] = {
        {"a budget spent by the slice", {1000, 900, 1000, 1100}, 1001, true},
        {"a gathered budget, its piece not yet due", {204, 202, 1000, 2500}, 1100, false},
        {"its piece due", {204, 202, 1000, 2500}, 1358, true},
        {"on another phase, sooner", {204, 202, 1000, 2500, 32768}, 1163, true},
        {"near the grant's end, what is due", {204, 180, 1000, 2500}, 2480, true},
    };
    for (const Case& c : cases) {
        EXPECT_GT(GrantDue(c.grant, c.now), 0) << c.name;
        EXPECT_EQ(GrantPieceDue(c.grant, c.now, 65536), c.goes) << c.name;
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

// Sockets whose grants started together (a program that opened them at once, under one small
// limit), each spending as the module does: what is due when it comes and its piece is, then a
// sleep as GrantWaitMs says; on a thread of its own, or all polled by one thread that goes round
// when the first of them has something due, a slice after its last pass at the soonest. Wake-ups
// come up to 15 ms late, alike for all that fall in one slice (the machine was busy then).
// Sockets that gathered their pieces to the same moments would move in lumps, and a second
// that caught one lump more than it gave up would see a good part of the limit extra; on their
// own phases the pieces spread out and every second after the first moves what the grants hold.
TEST(Pace, SocketsGrantedTogetherSpreadTheirPieces) {
    struct Case {
        const char* what;
        int sockets;
        int64_t granted; // each socket's budget for each 1000 ms grant
        int passMs;      // 0: a thread each; else one thread polls them all
        bool samePhase;  // every socket on phase 0, as if they had no phase of their own
    };
    const Case cases[] = {
        {"100 sockets, a thread each (8 kB/s)", 100, 82, 0, false},
        {"1000 sockets, a thread each (8 kB/s)", 1000, 8, 0, false},
        {"500 sockets, one thread (8 kB/s)", 500, 16, kGrantSliceMs, false},
        {"500 sockets, one thread (1 MB/s)", 500, 2097, kGrantSliceMs, false},
        {"100 sockets on one phase", 100, 82, 0, true},
        {"500 sockets on one phase, one thread", 500, 16, kGrantSliceMs, true},
    };
    constexpr int64_t kSpan = 1000, kSeconds = 12;
    for (const Case& c : cases) {
        struct Socket {
            GrantSpread g;
            int64_t wake;
        };
        std::vector<Socket> sockets;
        for (int i = 0; i < c.sockets; ++i) {
            const int64_t from = i * 5 / c.sockets; // opened within 5 ms
            const uint32_t phase = c.samePhase ? 0 : GrantPhase((4321 << 10) + i);
            sockets.push_back({GrantSpread{c.granted, c.granted, from, from + kSpan, phase}, from});
        }
        constexpr int64_t kEnd = kSeconds * 1000;
        std::vector<int64_t> moved(kEnd + 1000, 0); // bytes a millisecond
        int grants = 0;
        std::vector<int64_t> late(moved.size() / kGrantSliceMs + 1); // ms, for each slice
        std::mt19937 rng(7);
        for (int64_t& ms : late)
            ms = rng() % 16;
        auto wakeLate = [&late](int64_t at) {
            const size_t slice = static_cast<size_t>(at / kGrantSliceMs);
            return slice < late.size() ? late[slice] : 0;
        };
        // Spends what is due at `now`, first taking the next grant where one ended (the
        // exchange takes a few ms); the time the socket next has something due.
        auto visit = [&](Socket& s, int64_t now) {
            if (now >= s.g.until) {
                now += 1 + (++grants * 7) % 3;
                s.g = GrantSpread{c.granted, c.granted, now, now + kSpan, s.g.phase};
            }
            const int64_t due = GrantDue(s.g, now);
            if (due > 0 && GrantPieceDue(s.g, now, 65536)) {
                s.g.left -= due;
                moved[static_cast<size_t>(now)] += due;
            }
            const int64_t at = now + std::max<int64_t>(GrantWaitMs(s.g, now, 65536), 1);
            return c.passMs ? at : at + wakeLate(at);
        };
        if (c.passMs == 0) {
            for (Socket& s : sockets)
                while (s.wake < kEnd)
                    s.wake = visit(s, s.wake);
        } else {
            for (int64_t now = 0; now < kEnd;) {
                int64_t next = INT64_MAX;
                for (Socket& s : sockets)
                    next = std::min(next, visit(s, now));
                now = std::max(next, now + c.passMs);
                now += wakeLate(now);
            }
        }
        const double perSecond = static_cast<double>(c.sockets * c.granted);
        int64_t second = 0, worst = 0, total = 0;
        for (size_t ms = 0; ms < static_cast<size_t>(kEnd); ++ms) {
            second += moved[ms] - (ms >= 1000 ? moved[ms - 1000] : 0);
            if (ms >= 1999)
                worst = std::max(worst, second);
            if (ms >= 1000)
                total += moved[ms];
        }
        const double rate = static_cast<double>(total) / (kSeconds - 1) / perSecond;
        EXPECT_GE(rate, 0.9) << c.what;
        if (c.samePhase)
            EXPECT_GT(worst, 1.1 * perSecond) << c.what << ": the lumps this test looks for";
        else
            EXPECT_LE(worst, 1.05 * perSecond) << c.what;
    }
}

} // namespace
} // namespace vq::sp
