/*
 * Hands calls from a worker to the target's thread and carries the results back. Send queues a
 * shared record, posts a wake-up event and sleeps; Deliver takes the records in order, runs them
 * and wakes the senders. Send must not be called on the target's own thread, which would then wait
 * for an event that only it can handle.
 */
#include "services/UpdateLine.h"

#include <QCoreApplication>
#include <QEvent>

namespace vq {

int TxoUpdateLine::Send(std::function<int()> call) {
    auto pending = std::make_shared<Pending>();
    pending->call = std::move(call);
    std::unique_lock lock(mutex_);
    if (closed_ || !target_)
        return 0;
    queue_.push_back(pending);
    // Posted under the lock that Close takes, so nothing is posted to a target that is gone.
    QCoreApplication::postEvent(target_, new QEvent(QEvent::User));
    answered_.wait(lock, [&] { return pending->done || closed_; });
    // A call that finished before Close still hands back its result.
    return pending->done ? pending->result : 0;
}

void TxoUpdateLine::Close() {
    {
        std::lock_guard lock(mutex_);
        closed_ = true;
        queue_.clear();
    }
    answered_.notify_all();
}

bool TxoUpdateLine::Closed() const {
    std::lock_guard lock(mutex_);
    return closed_;
}

bool TxoUpdateLine::Deliver(QEvent* event) {
    { std::lock_guard lock(mutex_); } // the event was posted under it
    if (event->type() != QEvent::User)
        return false;
    for (;;) {
        std::shared_ptr<Pending> pending;
        {
            std::lock_guard lock(mutex_);
            if (closed_ || queue_.empty())
                return true;
            pending = queue_.front();
            queue_.pop_front();
        }
        // Runs with the mutex released, so the call may itself use Closed or Close without a
        // deadlock. The shared record stays alive even if its sender has stopped waiting.
        const int result = pending->call();
        {
            std::lock_guard lock(mutex_);
            pending->result = result;
            pending->done = true;
        }
        answered_.notify_all();
    }
}

} // namespace vq
