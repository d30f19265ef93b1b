#pragma once

// The calling thread's line to the controller: one SOCK_SEQPACKET connection to
// <runtime>/netcon and one block file <runtime>/zelk<n> per thread (and
// a few more for traffic reports), opened on first need.
//
// Block numbers come from thread ids (tid, and tid + k * 2^22 for a few more blocks that a
// reporting thread keeps): unique among the threads of the machine while they live.
// Each thread holds an exclusive flock on its block for as long as it uses it, so a block
// left behind by a killed process (or by threads lost in an exec) is unlocked and the
// next process that connects removes it.
//
// When the controller is absent or gone every call here fails quickly; a new connection
// is tried at most once a second per process.

#include <cstddef>
#include <cstdint>

namespace vq::sp {

// Process facts, set at load and after fork.
struct ProcessInfo {
    int32_t pid;
    char exePath[1024];
    char runtime[512];
    bool runtimeOk;
};
const ProcessInfo& Process();
void InitProcess();

// True when this thread is connected (connecting if the last failure is a second old).
bool Connected();
// The controller's pid on this thread's connection, 0 when not connected.
int32_t ControllerPid();
// This thread's block number and its mapped view (valid while Connected()).
int32_t BlockNumber();
void* BlockView();

// Connected, and the reply of an earlier Post has arrived: the block may be written.
bool Ready();
// Sends a request and waits for its reply. False when the controller is gone (the
// connection is then dropped).
bool Request(uint32_t message, int32_t wParam, int32_t lParam, int32_t& reply);
// Sends a traffic report whose reply is read later: before the next request, or when
// every report block of the thread is waiting for its reply. The record goes into a block
// that no unanswered request names.
bool PostReport(const void* record, size_t size);

// Re-entry guard: true while this thread is inside the module.
bool Busy();
struct BusyScope {
    BusyScope();
    ~BusyScope();
    BusyScope(const BusyScope&) = delete;
    BusyScope& operator=(const BusyScope&) = delete;
};

// A descriptor of ours was closed or replaced by the program: forget it.
void InternalLost(int fd);

// Monotonic milliseconds and microseconds.
int64_t NowMs();
int64_t NowUs();
void SleepMs(int ms);

// Process lifetime hooks (installed by the module's constructor).
void InstallForkHandlers();
void OnProcessExit();

} // namespace vq::sp
