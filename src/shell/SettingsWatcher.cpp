#include "shell/SettingsWatcher.h"

#include "platform/Registry.h"

#include <QTimer>

namespace vq {

TxoSettingsWatcher::TxoSettingsWatcher(std::function<void()> changed, int intervalMs)
    : changed_(std::move(changed)) {
    try {
        registry_ = std::make_unique<Registry>();
        // A check never holds up the thread: a database held by a writer is checked again
        // at the next tick.
        registry_->SetBusyTimeout(0);
        version_ = registry_->DataVersion();
    } catch (const std::exception&) {
        registry_.reset();
    }
    timer_ = new QTimer();
    timer_->setInterval(intervalMs);
    QObject::connect(timer_, &QTimer::timeout, [this] { Check(); });
    timer_->start();
}

TxoSettingsWatcher::~TxoSettingsWatcher() {
    delete timer_;
}

bool TxoSettingsWatcher::Check() {
    int64_t version = 0;
    try {
        if (!registry_) {
            registry_ = std::make_unique<Registry>();
            registry_->SetBusyTimeout(0);
        }
        version = registry_->DataVersion();
    } catch (const std::exception&) {
        return false;
    }
    if (version == version_)
        return false;
    version_ = version;
    if (changed_)
        changed_();
    return true;
}

} // namespace vq
