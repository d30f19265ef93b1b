#pragma once

// SIGTERM, SIGINT and SIGHUP (a service manager, Ctrl+C, a closed terminal) end the run
// the orderly way: the callback runs on the event loop, never inside the signal handler.

#include <functional>
#include <memory>

class QSocketNotifier;

namespace vq {

class TxoTerminationSignals {
public:
    // Catches the three signals from now on; needs the application object. One at a time.
    explicit TxoTerminationSignals(std::function<void()> onSignal);
    // Restores the previous handling.
    ~TxoTerminationSignals();
    TxoTerminationSignals(const TxoTerminationSignals&) = delete;
    TxoTerminationSignals& operator=(const TxoTerminationSignals&) = delete;

private:
    void Drain();

    std::function<void()> onSignal_;
    std::unique_ptr<QSocketNotifier> notifier_;
};

} // namespace vq
