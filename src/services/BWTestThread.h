#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <exception>
#include <memory>
#include <mutex>
#include <string>

#include "services/BwTesterSocket.h"

namespace vq {

class TxoBWTester;

// One test transfer on its own thread. It starts when created and deletes itself when
// its transfer has ended. While attached it reports to its tester under the tester's
// lock; once AbortThread has detached it, it never touches the tester again.
class TxoBWTestThread {
public:
    static constexpr int kUploadSize = 50000;

    // `lock` is the tester's lock: it guards `Tester` and outlives the tester, so a
    // detached thread can still take it safely.
    TxoBWTestThread(TxoBWTester* tester, std::shared_ptr<std::mutex> lock, uint8_t mode,
                    const std::string& address);
    TxoBWTestThread(const TxoBWTestThread&) = delete;
    TxoBWTestThread& operator=(const TxoBWTestThread&) = delete;

    // Caller holds the tester's lock. The transfer closes its socket at its next byte
    // (a blocked call is woken) and ends without calling back.
    void AbortThread();

    // From the socket, on this thread: passes the count to the tester if still attached.
    void ReportBytes(int count);

    // Threads still running, for an orderly shut-down and for tests.
    static int RunningCount();
    static bool WaitForAll(std::chrono::milliseconds timeout);

    std::unique_ptr<TxoBwTesterSocket> Socket;
    TxoBWTester* Tester; // guarded by the tester's lock
    const std::string Address;
    const uint8_t Mode;
    bool Failed = false;

private:
    ~TxoBWTestThread();
    void Run();

    std::shared_ptr<std::mutex> lock_;
    std::atomic<bool> terminated_{false};
    std::exception_ptr startError_;
};

} // namespace vq
