#include "provider/HeadlessController.h"

#include "platform/Paths.h"
#include "provider/NetCon.h"

#include <QEventLoop>
#include <QMetaObject>
#include <QObject>
#include <QThread>

namespace vq {

HeadlessController::HeadlessController() : HeadlessController(vq::RuntimeFolder()) {}

HeadlessController::HeadlessController(const std::string& runtimeFolder)
    : folder_(runtimeFolder), context_(std::make_unique<QObject>()),
      loop_(std::make_unique<QEventLoop>()), link_(std::make_unique<TxoNetCon>(folder_)) {}

HeadlessController::~HeadlessController() {
    // The link (and the tree, saving each record) goes before the loop it served on.
    link_.reset();
}

int HeadlessController::Run() {
    if (stop_.exchange(false))
        return 0;
    loop_->exec();
    stop_ = false;
    return 0;
}

void HeadlessController::Stop() {
    stop_ = true;
    QMetaObject::invokeMethod(
        context_.get(), [this] { loop_->quit(); }, Qt::QueuedConnection);
}

void HeadlessController::Invoke(const std::function<void()>& fn) {
    if (QThread::currentThread() == context_->thread())
        fn();
    else
        QMetaObject::invokeMethod(context_.get(), fn, Qt::BlockingQueuedConnection);
}

} // namespace vq
