#pragma once

// A headless controller serving on its own thread, so that the test thread can play the
// provider against the real endpoint.

#include "provider/HeadlessController.h"
#include "provider/NetCon.h"

#include <exception>
#include <functional>
#include <memory>
#include <string>

#include <QSemaphore>
#include <QThread>

namespace vq::test {

class ControllerThread : public QThread {
public:
    // setup runs on the controller's thread before it serves (to set the link's events).
    explicit ControllerThread(std::function<void(TxoNetCon&)> setup = {})
        : setup_(std::move(setup)) {
        start();
        ready_.acquire();
        if (failure_) {
            wait();
            std::rethrow_exception(failure_);
        }
    }
    ~ControllerThread() override { Stop(); }

    // Ends the run: the link and its tree are released on the controller's thread.
    void Stop() {
        if (controller_)
            controller_->Stop();
        wait();
    }
    // Runs fn with the link on the controller's thread and waits for it.
    void Invoke(const std::function<void(TxoNetCon&)>& fn) {
        controller_->Invoke([&] { fn(controller_->Link()); });
    }

protected:
    void run() override {
        try {
            controller_ = std::make_unique<HeadlessController>();
            if (setup_)
                setup_(controller_->Link());
        } catch (...) {
            failure_ = std::current_exception();
            controller_.reset();
            ready_.release();
            return;
        }
        ready_.release();
        controller_->Run();
        controller_.reset();
    }

private:
    std::function<void(TxoNetCon&)> setup_;
    std::unique_ptr<HeadlessController> controller_;
    QSemaphore ready_;
    std::exception_ptr failure_;
};

} // namespace vq::test
