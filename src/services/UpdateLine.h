#pragma once

// The update worker's line to the user-interface thread: each call is queued into the
// thread of a target object and the worker waits for its result, as with a message sent to
// a window. The wait ends early when the line is closed, which the updater does before it
// goes, so a worker never waits for a window that no longer exists.

#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>

class QObject;

namespace vq {

class TxoUpdateLine : public std::enable_shared_from_this<TxoUpdateLine> {
public:
    // `target` lives on the thread that runs the calls and outlives every Send until Close.
    explicit TxoUpdateLine(QObject* target) : target_(target) {}

    // Runs `call` on the target's thread and returns its result; 0 when the line is closed
    // before the call has run (it then never runs).
    int Send(std::function<int()> call);
    // Wakes every waiting Send; later Sends return 0 at once. Called on the target's thread.
    void Close();
    bool Closed() const;

private:
    struct Pending {
        bool done = false;
        int result = 0;
    };

    QObject* target_;
    mutable std::mutex mutex_;
    std::condition_variable answered_;
    bool closed_ = false;
};

} // namespace vq
