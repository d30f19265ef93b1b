#pragma once

// The process's connections to the controller: a small pool of SOCK_SEQPACKET connections
// to <runtime>/netcon, each with its own blocks, opened on first need and grown while every
// open one is in use, up to kLines (more only for requests that wait for the user). A
// thread borrows a line for one short exchange (a LineScope) and gives it back; a thread
// that finds every line busy waits for one at most kReplyMs and only then runs that one
// call unmanaged.
//
// Every wait is bounded: a controller that does not answer a request within kReplyMs
// leaves the host unmanaged for that call; the connection is dropped and a new one is
// tried later (after a second, longer after repeated silence, at most kMaxRetryMs). A
// connection that the controller closed after it had served it (evicted, or a new
// controller) is replaced at once. One that it closes before its first reply is one it can
// not serve now: the call waits for room at most kReplyMs, as for a silent controller.
// Only requests that may wait for the user (a new socket's registration, a permission
// question) wait longer, and only while the controller shows it is alive: its process is
// not stopped and it answers a probe on a fresh connection within kReplyMs.

#include <cstddef>
#include <cstdint>

#include "wire/ProviderProtocol.h"

namespace vq::sp {

constexpr int kReplyMs = 1000;
constexpr int kMaxRetryMs = 8000;

// The line this thread uses for the exchanges within the scope (nested scopes share it):
// every call below made inside one scope speaks on the same connection and blocks. A call
// made outside any scope borrows a line for itself. Never held across a pacing sleep. A
// scope for a request that may wait for the user waits for a line while others do.
struct LineScope {
    explicit LineScope(bool mayWaitForUser = false);
    ~LineScope();
    LineScope(const LineScope&) = delete;
    LineScope& operator=(const LineScope&) = delete;
};

// True when the line is connected (connecting when an attempt is due).
bool Connected();
// The controller's pid on the line, 0 when not connected.
int32_t ControllerPid();
// The line's request block number.
int32_t BlockNumber();
// Connected, and the replies of earlier reports have arrived: block 0 may be written.
bool Ready();
// Writes the record into block 0 and sends the request naming it (as wParam) or sends the
// request alone (record null). False when the controller is gone or silent.
bool Request(uint32_t message, int32_t wParam, int32_t lParam, int32_t& reply,
             bool mayWaitForUser = false);
bool Ask(uint32_t message, const void* record, size_t size, int32_t& reply,
         bool mayWaitForUser = false);
// Whether the last Request or Ask of this thread went out, answered or not: a false one
// that was never sent told the controller nothing.
bool RequestSent();
// Ready, and the controller grants budgets (asked once per controller: it keeps the version
// per process).
bool Granting();
// The grant version both sides speak (0 none); valid after Granting() answered true.
int GrantVersion();
// After Granting() answered true: the controller said that the kernel path manages every
// socket of this process, and the module may step aside.
bool KernelManaged();
// Reads block 0 after a reply that names it.
bool ReadFirstBlock(void* out, size_t size);
// Sends a traffic report (or another message whose reply says nothing) whose reply is read
// later: before the line's next request, or when every report block of the line is waiting
// for its reply.
bool PostReport(const void* record, size_t size, uint32_t message = proto::UM_TRAFFIC_REPORT);

// Re-entry guard: true while this thread is inside the module.
bool Busy();
// What every wrapper asks first: inside the module already, or the process stepped aside
// (see Aside()). Then it is the plain call.
bool PassThrough();
struct BusyScope {
    BusyScope();
    ~BusyScope();
    BusyScope(const BusyScope&) = delete;
    BusyScope& operator=(const BusyScope&) = delete;
};

// The thread ends: a line it still holds (it ended inside the module) is closed and freed.
void ThreadEnd();
// The process ends fast or execs: the replies to every free line's reports are read, so
// that the controller has read them from the blocks before the blocks go.
void AwaitReports();
// The process ends: every free line's last replies are read, its connection closed and its
// blocks removed.
void PoolEnd();
// After fork in the child: the process owns no line (the inherited descriptors are closed
// elsewhere).
void PoolAfterForkChild();

} // namespace vq::sp
