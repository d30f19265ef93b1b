#pragma once

// A thread with its own Qt event loop, for serving an endpoint or a controller while the
// test thread plays the provider. A standard thread (started and joined with pthreads) and
// standard hand-offs, so that thread checkers see every ordering.

#include <functional>
#include <memory>
#include <thread>

class QEventLoop;

namespace vq {
class ThreadInvoker;
}

namespace vq::test {

class LoopThread {
public:
    // Runs setup on the new thread, then its event loop; teardown runs on it when the
    // loop ends (in the destructor). An error raised by setup is raised here.
    LoopThread(std::function<void()> setup, std::function<void()> teardown);
    ~LoopThread();
    LoopThread(const LoopThread&) = delete;
    LoopThread& operator=(const LoopThread&) = delete;

    // Runs fn on the loop's thread and waits for it.
    void Invoke(const std::function<void()>& fn);

private:
    std::thread thread_;
    QEventLoop* loop_ = nullptr;
    ThreadInvoker* invoker_ = nullptr;
};

} // namespace vq::test
