#pragma once

// The controller without windows: the provider link and the traffic model on a Qt Core
// event loop of the thread that creates it. For tests and benchmarks; the program assembles
// its controller in src/startup.

#include <functional>
#include <memory>
#include <mutex>
#include <string>

class QEventLoop;

namespace vq {

class TxoNetCon;
class ThreadInvoker;

class HeadlessController {
public:
    // Builds the link on the calling thread over the runtime folder (by default the one
    // the environment names, created if missing). Raises std::runtime_error when the
    // folder or the endpoint can not be set up.
    HeadlessController();
    explicit HeadlessController(const std::string& runtimeFolder);
    ~HeadlessController();
    HeadlessController(const HeadlessController&) = delete;
    HeadlessController& operator=(const HeadlessController&) = delete;

    TxoNetCon& Link() { return *link_; }
    const std::string& RuntimeFolder() const { return folder_; }

    // Serves until Stop() on the calling thread's event loop (which must be the creating
    // thread's); returns 0.
    int Run();
    // Ends Run(); callable from any thread (not from a signal handler), before or during
    // Run(). A Stop() before Run() makes that Run() return at once.
    void Stop();
    // Runs fn on the controller's thread and waits for it; called on that thread, runs
    // it at once. For tests and other threads that must look at the model.
    void Invoke(const std::function<void()>& fn);

private:
    std::string folder_;
    std::unique_ptr<ThreadInvoker> context_; // lives on the controller's thread
    std::unique_ptr<QEventLoop> loop_;
    std::unique_ptr<TxoNetCon> link_;
    std::mutex stateLock_; // guards the two flags below
    bool stop_ = false;
    bool running_ = false;
};

} // namespace vq
