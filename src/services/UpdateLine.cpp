#include "services/UpdateLine.h"

#include <QMetaObject>
#include <QObject>

namespace vq {

int TxoUpdateLine::Send(std::function<int()> call) {
    auto pending = std::make_shared<Pending>();
    std::unique_lock lock(mutex_);
    if (closed_)
        return 0;
    // Queued under the lock that Close takes, so nothing is queued to a target that is gone.
    QMetaObject::invokeMethod(
        target_,
        [self = shared_from_this(), pending, call = std::move(call)] {
            {
                std::lock_guard guard(self->mutex_);
                if (self->closed_)
                    return;
            }
            const int result = call();
            {
                std::lock_guard guard(self->mutex_);
                pending->result = result;
                pending->done = true;
            }
            self->answered_.notify_all();
        },
        Qt::QueuedConnection);
    answered_.wait(lock, [&] { return pending->done || closed_; });
    return pending->done ? pending->result : 0;
}

void TxoUpdateLine::Close() {
    {
        std::lock_guard lock(mutex_);
        closed_ = true;
    }
    answered_.notify_all();
}

bool TxoUpdateLine::Closed() const {
    std::lock_guard lock(mutex_);
    return closed_;
}

} // namespace vq
