#pragma once

// The calling thread's line to the controller: its connection and its block files. Shared
// by the connection and block code; nothing outside them looks inside.

#include <cstddef>
#include <cstdint>

namespace vq::sp {

// Block k of a thread is numbered tid + k * kBlockStride: thread ids stay below 2^22.
constexpr int kBlocks = 4;
constexpr size_t kBlockSize = 4096;
constexpr int32_t kBlockStride = 1 << 22;

struct ThreadState {
    int32_t tid;
    int conn;       // -1 when not connected
    int connHandle; // its entry among the module's own descriptors
    int32_t ctlPid;
    int blockHandle[kBlocks];
    void* view[kBlocks];
    int blocks;     // blocks open: block 0 for requests, all for reports
    int pending;    // reports sent whose replies are not read yet
    int nextReport; // the block the next report goes into
    bool extrasTried;
    bool keyed;     // the thread's clean-up is registered
    bool confirmed; // conn was checked to be ours during the current intercepted call
    int busy;
    int grants; // grant version both speak on conn: -1 not asked yet, 0 none
};

extern thread_local ThreadState t __attribute__((tls_model("initial-exec")));

int32_t Tid();
int32_t BlockNumberOf(int k);

} // namespace vq::sp
