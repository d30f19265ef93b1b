#pragma once

// The update worker's line to the user-interface thread: each call is queued to the
// updater's hidden message window and the worker waits for its result, as with a message
// sent to a window. The wait ends early when the line is closed, which the updater does
// before it goes, so a worker never waits for a window that no longer exists.
//
// Calls and results pass under the line's own mutex (the window takes it before it looks
// at anything), so thread checkers see the order of the hand-over.

#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>

#include <QObject>

class QEvent;

namespace vq {

class TxoUpdateLine {
public:
    // `target` runs the calls (TxoUpdateWindow); it lives until Close.
    void SetTarget(QObject* target) { target_ = target; }

    // Runs `call` on the target's thread and returns its result; 0 when the line is closed
    // before the call has run (it then never runs).
    int Send(std::function<int()> call);
    // Wakes every waiting Send and drops the calls not yet run; later Sends return 0 at
    // once. Called on the target's thread.
    void Close();
    bool Closed() const;

    // The target's event handler: runs the queued calls when `event` is the line's wake-up.
    bool Deliver(QEvent* event);

private:
    struct Pending {
        std::function<int()> call;
        bool done = false;
        int result = 0;
    };

    QObject* target_ = nullptr;
    mutable std::mutex mutex_;
    std::condition_variable answered_;
    std::deque<std::shared_ptr<Pending>> queue_;
    bool closed_ = false;
};

// The updater's hidden message window: runs the calls of its line on its own thread.
class TxoUpdateWindow : public QObject {
public:
    explicit TxoUpdateWindow(std::shared_ptr<TxoUpdateLine> line) : line_(std::move(line)) {
        line_->SetTarget(this);
    }

protected:
    bool event(QEvent* e) override { return line_->Deliver(e) || QObject::event(e); }

private:
    std::shared_ptr<TxoUpdateLine> line_;
};

} // namespace vq
