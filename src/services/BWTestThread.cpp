#include "services/BWTestThread.h"

#include <condition_variable>
#include <thread>

#include "services/BWTester.h"

namespace vq {
namespace {

// Never destroyed: a transfer may still end while the program exits.
struct Running {
    std::mutex lock;
    std::condition_variable changed;
    int count = 0;
};
Running& running() {
    static Running* state = new Running;
    return *state;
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
    {
        std::lock_guard<std::mutex> guard(running().lock);
        ++running().count;
    }
    std::thread([this] {
        Run();
        delete this;
    }).detach();
}

TxoBWTestThread::~TxoBWTestThread() {
    {
        std::lock_guard<std::mutex> guard(*lock_);
        if (Tester != nullptr)
            Tester->ThreadDone(this);
        Tester = nullptr;
    }
    Socket.reset();
    std::lock_guard<std::mutex> guard(running().lock);
    --running().count;
    running().changed.notify_all();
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
        Failed = !terminated_.load();
    }
    terminated_.store(true);
}

void TxoBWTestThread::AbortThread() {
    terminated_.store(true);
    Tester = nullptr;
    if (Socket) {
        Socket->Abort.store(true);
        Socket->Interrupt();
    }
}

void TxoBWTestThread::ReportBytes(int count) {
    std::lock_guard<std::mutex> guard(*lock_);
    if (Tester != nullptr)
        Tester->AddSocketBytes(this, count);
}

int TxoBWTestThread::RunningCount() {
    std::lock_guard<std::mutex> guard(running().lock);
    return running().count;
}

bool TxoBWTestThread::WaitForAll(std::chrono::milliseconds timeout) {
    std::unique_lock<std::mutex> guard(running().lock);
    return running().changed.wait_for(guard, timeout, [] { return running().count == 0; });
}

} // namespace vq
