#include "HeadlessController.h"

#include "platform/Paths.h"
#include "provider/NetCon.h"
#include "ThreadInvoker.h"

#include <QEventLoop>

namespace vq {

HeadlessController::HeadlessController() : HeadlessController(vq::RuntimeFolder()) {}

HeadlessController::HeadlessController(const std::string& runtimeFolder)
    : folder_(runtimeFolder), context_(std::make_unique<ThreadInvoker>()),
      loop_(std::make_unique<QEventLoop>()), link_(std::make_unique<TxoNetCon>(folder_)) {}

HeadlessController::~HeadlessController() {
    // The link (and the tree, saving each record) goes before the loop it served on.
    link_.reset();
}

int HeadlessController::Run() {
    {
        std::lock_guard lock(stateLock_);
        if (stop_) {
            stop_ = false;
            return 0;
        }
        running_ = true;
    }
    loop_->exec();
    // Taken before the controller may be destroyed: a Stop() from another thread that is
    // still posting its request holds the lock until it is done.
    std::lock_guard lock(stateLock_);
    running_ = false;
    stop_ = false;
    return 0;
}

void HeadlessController::Stop() {
    std::lock_guard lock(stateLock_);
    stop_ = true;
    if (running_)
        context_->Post([loop = loop_.get()] { loop->quit(); });
}

void HeadlessController::Invoke(const std::function<void()>& fn) {
    context_->Invoke(fn);
}

} // namespace vq
