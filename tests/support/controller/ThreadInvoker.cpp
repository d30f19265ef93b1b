#include "ThreadInvoker.h"

#include <QCoreApplication>
#include <QEvent>
#include <QThread>

namespace vq {

ThreadInvoker::~ThreadInvoker() {
    // Orders the end of this object after every post that is still waking its thread.
    std::lock_guard lock(mutex_);
    queue_.clear();
}

void ThreadInvoker::Enqueue(Item item) {
    // The event is made and posted under the lock that event() takes first, so the
    // hand-over of the event itself is ordered for thread checkers too.
    std::lock_guard lock(mutex_);
    queue_.push_back(std::move(item));
    QCoreApplication::postEvent(this, new QEvent(QEvent::User));
}

void ThreadInvoker::Invoke(const std::function<void()>& fn) {
    if (QThread::currentThread() == thread()) {
        fn();
        return;
    }
    Call call{&fn, false, nullptr};
    Enqueue(Item{{}, &call});
    std::unique_lock lock(mutex_);
    done_.wait(lock, [&] { return call.done; });
    if (call.error)
        std::rethrow_exception(call.error);
}

void ThreadInvoker::Post(std::function<void()> fn) {
    Enqueue(Item{std::move(fn), nullptr});
}

bool ThreadInvoker::event(QEvent* e) {
    { std::lock_guard lock(mutex_); }
    if (e->type() != QEvent::User)
        return QObject::event(e);
    for (;;) {
        Item item;
        {
            std::lock_guard lock(mutex_);
            if (queue_.empty())
                break;
            item = std::move(queue_.front());
            queue_.pop_front();
        }
        if (!item.call) {
            item.posted();
            continue;
        }
        std::exception_ptr error;
        try {
            (*item.call->fn)();
        } catch (...) {
            error = std::current_exception();
        }
        {
            std::lock_guard lock(mutex_);
            item.call->error = error;
            item.call->done = true;
        }
        done_.notify_all();
    }
    return true;
}

} // namespace vq
