#pragma once

// A thread with its own Qt event loop, for serving an endpoint or a controller while the
// test thread plays the provider.

#include <functional>
#include <memory>

#include <QObject>
#include <QThread>

namespace vq::test {

class LoopThread {
public:
    // Runs setup on the new thread, then its event loop; teardown runs on it when the
    // loop ends (in the destructor).
    LoopThread(std::function<void()> setup, std::function<void()> teardown);
    ~LoopThread();
    LoopThread(const LoopThread&) = delete;
    LoopThread& operator=(const LoopThread&) = delete;

    // Runs fn on the loop's thread and waits for it.
    void Invoke(const std::function<void()>& fn);

private:
    class Thread;
    std::unique_ptr<Thread> thread_;
};

} // namespace vq::test
