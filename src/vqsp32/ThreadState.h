#pragma once

// The process's lines to the controller and the calling thread's part in them. Shared by
// the connection and block code; nothing outside them looks inside.
//
// A line is one connection with its own block files. The process keeps a few of them; a
// thread borrows one for one short exchange and gives it back, so a program of any number
// of threads holds a handful of descriptors and every thread is served.

#include <atomic>
#include <cstddef>
#include <cstdint>

namespace vq::sp {

constexpr int kBlocks = 4;
constexpr size_t kBlockSize = 4096;
// Block k of line n of a process is numbered pid + (n * kBlocks + k) * kBlockStride: pids
// stay below 2^22, and kMaxLines * kBlocks such steps stay below 2^31.
constexpr int32_t kBlockStride = 1 << 22;
// Lines open for short exchanges at a time; lines that wait for the user's answer to a
// prompt do not count, up to kMaxLines in all (closed again when they come back).
constexpr int kLines = 8;
constexpr int kMaxLines = 32;
static_assert(static_cast<int64_t>(kMaxLines) * kBlocks * kBlockStride <= INT32_MAX + 1LL);

struct Line {
    std::atomic<int32_t> holder;    // tid of the thread using the line, 0 when free
    std::atomic<bool> open;         // conn is a connection to the controller
    std::atomic<bool> forUser;      // borrowed for a request that may wait for the user
    std::atomic<bool> waitsForUser; // and its answer is late
    int conn;
    int connHandle; // its entry among the module's own descriptors
    int32_t ctlPid;
    bool served; // a reply came on conn: a later close is the controller's, not a refusal
    int blockHandle[kBlocks];
    void* view[kBlocks];
    int blocks;     // blocks open: block 0 for requests, all for reports
    int pending;    // reports sent on conn whose replies are not read yet
    int nextReport; // the block the next report goes into
    bool extrasTried;
};

struct ThreadState {
    int32_t tid;
    int busy;   // inside the module (the re-entry guard)
    int depth;  // nested LineScopes
    Line* line; // the line borrowed while depth > 0; null when none could be had
    bool keyed; // the thread's clean-up is registered
    bool sent;  // its last request went out (answered or not)
};

extern Line g_lines[kMaxLines];
extern thread_local ThreadState t __attribute__((tls_model("initial-exec")));

int32_t Tid();
int32_t BlockNumberOf(const Line& line, int k);

} // namespace vq::sp
