#pragma once

// One copy per session: a lock held for the whole run, and the control endpoint through
// which a later start reaches the running copy (provider/ControlEndpoint.h).

#include <cstdint>
#include <string>

#include "provider/ControlEndpoint.h"

namespace vq {

// An exclusive flock on a lock file, held until Release or destruction: "<runtime>/vaquor.lock"
// for the session's one copy, "<data>/vaquor.lock" for the one copy that may write a data
// folder (two copies whose runtime folders differ would overwrite each other's records).
class TxoInstanceLock {
public:
    TxoInstanceLock() = default;
    ~TxoInstanceLock() { Release(); }
    TxoInstanceLock(const TxoInstanceLock&) = delete;
    TxoInstanceLock& operator=(const TxoInstanceLock&) = delete;

    // True when this process now holds the lock; false when another copy holds it. A lock
    // file that cannot be opened counts as no other copy running (true, but not held).
    bool Acquire();
    bool Acquire(const std::string& path);
    bool Held() const { return fd_ >= 0; }
    void Release();

private:
    int fd_ = -1;
};

std::string LockFilePath();
std::string DataLockFilePath();
std::string ControlEndpointPath();

// Sends one message to the running copy's control endpoint and waits for its answer. False
// when no copy listens, the listener belongs to another user, or no answer comes.
bool SendToRunningCopy(ControlRequest request, int32_t* reply = nullptr);

} // namespace vq
