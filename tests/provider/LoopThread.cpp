/*
 * Runs a Qt event loop on a standard thread. The constructor returns only once setup has succeeded
 * and both pointers are stored; if setup throws, it joins the thread and rethrows.
 */
#include "LoopThread.h"

#include "ThreadInvoker.h"

#include <exception>
#include <future>

#include <QEventLoop>

namespace vq::test {

LoopThread::LoopThread(std::function<void()> setup, std::function<void()> teardown) {
    std::promise<void> ready;
    std::future<void> started = ready.get_future();
    thread_ = std::thread([&, teardown = std::move(teardown)] {
        QEventLoop loop; // gives this thread its event dispatcher
        ThreadInvoker invoker;
        try {
            setup();
        } catch (...) {
            ready.set_exception(std::current_exception());
            return;
        }
        loop_ = &loop;
        invoker_ = &invoker;
        ready.set_value();
        loop.exec();
        teardown();
    });
    try {
        started.get();
    } catch (...) {
        thread_.join();
        throw;
    }
}

LoopThread::~LoopThread() {
    // Posted so that it runs inside the loop: a quit made before exec has started would be lost
    // and the join would hang.
    invoker_->Post([loop = loop_] { loop->quit(); });
    thread_.join();
}

void LoopThread::Invoke(const std::function<void()>& fn) {
    invoker_->Invoke(fn);
}

} // namespace vq::test
