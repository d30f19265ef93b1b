#pragma once

// How many detached workers of one kind still run, so that the program can wait a moment
// for them as it ends.

#include <chrono>
#include <condition_variable>
#include <mutex>

namespace vq {

class TxoWorkerCount {
public:
    void Started() {
        std::lock_guard guard(lock_);
        ++count_;
    }
    void Ended() {
        std::lock_guard guard(lock_);
        --count_;
        changed_.notify_all();
    }
    int Count() {
        std::lock_guard guard(lock_);
        return count_;
    }
    // True when none runs any more within the timeout.
    bool WaitForNone(std::chrono::milliseconds timeout) {
        std::unique_lock guard(lock_);
        return changed_.wait_for(guard, timeout, [this] { return count_ == 0; });
    }

private:
    std::mutex lock_;
    std::condition_variable changed_;
    int count_ = 0;
};

} // namespace vq
