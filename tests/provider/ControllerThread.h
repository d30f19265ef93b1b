#pragma once

// A headless controller serving on its own thread, so that the test thread can play the
// provider against the real endpoint. A standard thread and standard hand-offs, so that
// thread checkers see every ordering.

#include "HeadlessController.h"
#include "provider/NetCon.h"

#include <functional>
#include <future>
#include <memory>
#include <thread>

namespace vq::test {

class ControllerThread {
public:
    // setup runs on the controller's thread before it serves (to set the link's events).
    // An error raised while building the controller is raised here.
    explicit ControllerThread(std::function<void(TxoNetCon&)> setup = {}) {
        std::promise<HeadlessController*> ready;
        std::future<HeadlessController*> started = ready.get_future();
        thread_ = std::thread([&ready, setup = std::move(setup)] {
            std::unique_ptr<HeadlessController> controller;
            try {
                controller = std::make_unique<HeadlessController>();
                if (setup)
                    setup(controller->Link());
            } catch (...) {
                ready.set_exception(std::current_exception());
                return;
            }
            ready.set_value(controller.get());
            controller->Run();
        });
        try {
            controller_ = started.get();
        } catch (...) {
            thread_.join();
            throw;
        }
    }
    ~ControllerThread() { Stop(); }
    ControllerThread(const ControllerThread&) = delete;
    ControllerThread& operator=(const ControllerThread&) = delete;

    // Ends the run: the link and its tree are released on the controller's thread.
    void Stop() {
        if (!thread_.joinable())
            return;
        controller_->Stop();
        thread_.join();
    }
    // Runs fn with the link on the controller's thread and waits for it.
    void Invoke(const std::function<void(TxoNetCon&)>& fn) {
        controller_->Invoke([&] { fn(controller_->Link()); });
    }

private:
    std::thread thread_;
    HeadlessController* controller_ = nullptr; // owned by the thread
};

} // namespace vq::test
