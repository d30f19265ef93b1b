/*
 * Lets any thread run a function on the thread this object belongs to and wait for its end. Invoke
 * queues a pointer to a record on its own stack, posts an event and sleeps; event() empties the
 * queue, running each function there and handing back its exception.
 */
#include "provider/ThreadInvoker.h"

#include <QCoreApplication>
#include <QEvent>
#include <QThread>

namespace vq {

void ThreadInvoker::Invoke(const std::function<void()>& fn) {
    if (QThread::currentThread() == thread()) {
        fn();
        return;
    }
    Call call{&fn, false, nullptr};
    {
        std::lock_guard lock(mutex_);
        queue_.push_back(&call);
    }
    QCoreApplication::postEvent(this, new QEvent(QEvent::User));
    std::unique_lock lock(mutex_);
    done_.wait(lock, [&] { return call.done; });
    if (call.error)
        std::rethrow_exception(call.error);
}

bool ThreadInvoker::event(QEvent* e) {
    if (e->type() != QEvent::User)
        return QObject::event(e);
    // One event drains the whole queue, so a later event may find it empty and just return. The
    // mutex is free while a function runs, so other threads can queue more calls meanwhile.
    for (;;) {
        Call* call;
        {
            std::lock_guard lock(mutex_);
            if (queue_.empty())
                break;
            call = queue_.front();
            queue_.pop_front();
        }
        std::exception_ptr error;
        try {
            (*call->fn)();
        } catch (...) {
            error = std::current_exception();
        }
        {
            // Once done is set and the mutex released, the caller may return and its record is
            // gone, so call must not be used after this block.
            std::lock_guard lock(mutex_);
            call->error = error;
            call->done = true;
        }
        // All callers share one condition variable; each wakes and checks its own done flag.
        done_.notify_all();
    }
    return true;
}

} // namespace vq
