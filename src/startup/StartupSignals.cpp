/*
 * Turns a termination signal into a callback on the event loop by way of a pipe. OnSignal writes
 * one byte, the notifier sees the read end become readable, and Drain empties the pipe and runs
 * the callback. The pipe and the previous handlers are globals because a signal handler receives
 * no object.
 */
#include "startup/StartupSignals.h"

#include <QSocketNotifier>

#include <cerrno>
#include <csignal>
#include <fcntl.h>
#include <stdexcept>
#include <unistd.h>

namespace vq {
namespace {

constexpr int kSignals[] = {SIGTERM, SIGINT, SIGHUP};
int gPipe[2] = {-1, -1};
struct sigaction gPrevious[3];

void OnSignal(int) {
    // The handler can interrupt code that is about to read errno, so write must leave no trace in
    // it.
    const int saved = errno;
    const char byte = 1;
    [[maybe_unused]] const ssize_t n = write(gPipe[1], &byte, 1);
    errno = saved;
}

} // namespace

TxoTerminationSignals::TxoTerminationSignals(std::function<void()> onSignal)
    : onSignal_(std::move(onSignal)) {
    if (gPipe[0] >= 0)
        throw std::logic_error("termination signals are caught already");
    if (pipe2(gPipe, O_CLOEXEC | O_NONBLOCK) != 0)
        throw std::runtime_error("can not create the signal pipe");
    notifier_ = std::make_unique<QSocketNotifier>(gPipe[0], QSocketNotifier::Read);
    QObject::connect(notifier_.get(), &QSocketNotifier::activated, [this] { Drain(); });
    struct sigaction action {};
    action.sa_handler = OnSignal;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    // The handlers go in last, when the pipe they write to exists.
    for (int i = 0; i < 3; ++i)
        sigaction(kSignals[i], &action, &gPrevious[i]);
}

TxoTerminationSignals::~TxoTerminationSignals() {
    // The old handlers return first, so no later signal writes to a closed descriptor.
    for (int i = 0; i < 3; ++i)
        sigaction(kSignals[i], &gPrevious[i], nullptr);
    notifier_.reset();
    close(gPipe[0]);
    close(gPipe[1]);
    gPipe[0] = gPipe[1] = -1;
}

void TxoTerminationSignals::Drain() {
    char buf[64];
    // The non-blocking read ends the loop once the pipe is empty. Signals that arrive close
    // together can thus share one callback.
    while (read(gPipe[0], buf, sizeof buf) > 0) {
    }
    if (onSignal_)
        onSignal_();
}

} // namespace vq
