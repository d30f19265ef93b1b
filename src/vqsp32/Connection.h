#pragma once

// The calling thread's connection to the controller: one SOCK_SEQPACKET connection to
// <runtime>/netcon per thread, opened on first need, with the thread's blocks.
//
// Every wait is bounded: a controller that does not answer a request within kReplyMs
// leaves the host unmanaged for that call; the connection is dropped and a new one is
// tried later (after a second, longer after repeated silence, at most kMaxRetryMs). Only
// requests that may wait for the user (a new socket's registration, a permission question)
// wait longer, and only while the controller shows it is alive: its process is not stopped
// and it answers a probe on a fresh connection within kReplyMs.

#include <cstddef>
#include <cstdint>

namespace vq::sp {

constexpr int kReplyMs = 1000;
constexpr int kMaxRetryMs = 8000;

// True when this thread is connected (connecting when an attempt is due).
bool Connected();
// The controller's pid on this thread's connection, 0 when not connected.
int32_t ControllerPid();
// This thread's request block number.
int32_t BlockNumber();
// Connected, and the replies of earlier reports have arrived: block 0 may be written.
bool Ready();
// Writes the record into block 0 and sends the request naming it (as wParam) or sends the
// request alone (record null). False when the controller is gone or silent.
bool Request(uint32_t message, int32_t wParam, int32_t lParam, int32_t& reply,
             bool mayWaitForUser = false);
bool Ask(uint32_t message, const void* record, size_t size, int32_t& reply,
         bool mayWaitForUser = false);
// Ready, and the controller grants budgets (asked once per connection).
bool Granting();
// The grant version both sides speak on this thread's connection (0 none); valid after
// Granting() answered true.
int GrantVersion();
// Reads block 0 after a reply that names it.
bool ReadFirstBlock(void* out, size_t size);
// Sends a traffic report whose reply is read later: before the next request, or when every
// report block of the thread is waiting for its reply.
bool PostReport(const void* record, size_t size);

// Re-entry guard: true while this thread is inside the module.
bool Busy();
struct BusyScope {
    BusyScope();
    ~BusyScope();
    BusyScope(const BusyScope&) = delete;
    BusyScope& operator=(const BusyScope&) = delete;
};

// The thread ends (or the process): last replies read, connection closed, blocks removed.
void ThreadEnd();
// After fork in the child: the thread owns nothing (the inherited descriptors are closed
// elsewhere).
void ThreadAfterForkChild();

} // namespace vq::sp
