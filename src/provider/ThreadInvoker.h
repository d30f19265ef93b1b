#pragma once

// Runs functions on the thread that owns it and lets the caller wait for them. The hand-off
// uses a standard mutex and condition variable, so thread checkers see the ordering.

#include <condition_variable>
#include <deque>
#include <exception>
#include <functional>
#include <mutex>

#include <QObject>

namespace vq {

class ThreadInvoker : public QObject {
public:
    ThreadInvoker() = default;
    ~ThreadInvoker() override = default;

    // Runs fn on this object's thread (its event loop must be running) and waits for it; on
    // that thread itself, runs it at once. An error raised by fn is raised here.
    void Invoke(const std::function<void()>& fn);

protected:
    bool event(QEvent* e) override;

private:
    struct Call {
        const std::function<void()>* fn;
        bool done = false;
        std::exception_ptr error;
    };
    std::mutex mutex_;
    std::condition_variable done_;
    std::deque<Call*> queue_;
};

} // namespace vq
