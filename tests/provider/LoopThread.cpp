#include "LoopThread.h"

#include <exception>

#include <QMetaObject>
#include <QSemaphore>

namespace vq::test {

class LoopThread::Thread : public QThread {
public:
    std::function<void()> setup, teardown;
    QSemaphore ready;
    QObject* context = nullptr;
    std::exception_ptr failure;

protected:
    void run() override {
        QObject here;
        context = &here;
        try {
            setup();
        } catch (...) {
            failure = std::current_exception();
            ready.release();
            return;
        }
        ready.release();
        exec();
        teardown();
        context = nullptr;
    }
};

LoopThread::LoopThread(std::function<void()> setup, std::function<void()> teardown)
    : thread_(std::make_unique<Thread>()) {
    thread_->setup = std::move(setup);
    thread_->teardown = std::move(teardown);
    thread_->start();
    thread_->ready.acquire();
    if (thread_->failure) {
        thread_->wait();
        std::rethrow_exception(thread_->failure);
    }
}

LoopThread::~LoopThread() {
    thread_->quit();
    thread_->wait();
}

void LoopThread::Invoke(const std::function<void()>& fn) {
    QMetaObject::invokeMethod(thread_->context, fn, Qt::BlockingQueuedConnection);
}

} // namespace vq::test
