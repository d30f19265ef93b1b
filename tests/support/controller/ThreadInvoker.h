#pragma once

// Runs functions on the thread that owns it, waiting for them or not. The hand-off uses a
// standard mutex and condition variable, so thread checkers see the ordering.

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
    ~ThreadInvoker() override;

    // Runs fn on this object's thread (its event loop must be running) and waits for it; on
    // that thread itself, runs it at once. An error raised by fn is raised here.
    void Invoke(const std::function<void()>& fn);
    // Queues fn to run on this object's thread and returns at once. Functions still queued
    // when the object goes are dropped.
    void Post(std::function<void()> fn);

protected:
    bool event(QEvent* e) override;

private:
    struct Call {
        const std::function<void()>* fn;
        bool done = false;
        std::exception_ptr error;
    };
    struct Item {
        std::function<void()> posted; // a Post
        Call* call = nullptr;         // an Invoke, waiting
    };
    void Enqueue(Item item);

    std::mutex mutex_;
    std::condition_variable done_;
    std::deque<Item> queue_;
};

} // namespace vq
