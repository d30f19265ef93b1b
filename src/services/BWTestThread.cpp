/*
 * Runs one speed-test transfer on a detached thread that owns and finally deletes its object. Run
 * does the transfer, then the destructor reports the outcome to the tester. The shared lock orders
 * this against AbortThread: whichever takes it first decides whether the tester is still called.
 */
#include "services/BWTestThread.h"

#include <thread>

#include "services/BWTester.h"
#include "services/WorkerCount.h"

namespace vq {
namespace {

// Never destroyed: a transfer may still end while the program exits.
TxoWorkerCount& running() {
    static auto* count = new TxoWorkerCount;
    return *count;
}

} // namespace

TxoBWTestThread::TxoBWTestThread(TxoBWTester* tester, std::shared_ptr<std::mutex> lock,
                                 uint8_t mode, const std::string& address)
    : Tester(tester), Address(address), Mode(mode), lock_(std::move(lock)) {
    try {
        Socket = std::make_unique<TxoBwTesterSocket>(address, mode);
        Socket->Thread = this;
    } catch (const std::exception&) {
        // No socket to be had: the transfer fails at once on its thread.
        startError_ = std::current_exception();
    }
    // Counted before the thread exists, so WaitForAll can't miss a transfer that is just starting.
    running().Started();
    std::thread([this] {
        Run();
        delete this;
    }).detach();
}

// Takes the lock, so a transfer that ends while its creator still holds it waits here. ThreadDone
// takes this object off the tester's list, after which no AbortThread can reach Socket and it can
// be released without the lock.
TxoBWTestThread::~TxoBWTestThread() {
    {
        std::lock_guard<std::mutex> guard(*lock_);
        if (Tester != nullptr)
            Tester->ThreadDone(this);
        Tester = nullptr;
    }
    Socket.reset();
    running().Ended();
}

void TxoBWTestThread::Run() {
    Failed = false;
    try {
        if (startError_)
            std::rethrow_exception(startError_);
        if (Mode == 0)
            Socket->UploadTest(kUploadSize);
        else
            Socket->DownloadTest();
    } catch (const std::exception&) {
        // An abort can make the socket raise too; terminated_ tells that apart from a real
        // failure, which alone counts as Failed.
        Failed = !terminated_.load();
    }
    terminated_.store(true);
}

void TxoBWTestThread::AbortThread() {
    terminated_.store(true);
    Tester = nullptr;
    if (Socket) {
        // Abort is set before the interrupt, so a call that wakes up already finds it true.
        Socket->Abort.store(true);
        Socket->Interrupt();
    }
}

// Takes the lock itself, so it must not be called by code that already holds it.
void TxoBWTestThread::ReportBytes(int count) {
    std::lock_guard<std::mutex> guard(*lock_);
    if (Tester != nullptr)
        Tester->AddSocketBytes(this, count);
}

int TxoBWTestThread::RunningCount() {
    return running().Count();
}

bool TxoBWTestThread::WaitForAll(std::chrono::milliseconds timeout) {
    return running().WaitForNone(timeout);
}

} // namespace vq
