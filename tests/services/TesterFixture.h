#pragma once

#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include <QCoreApplication>
#include <QElapsedTimer>

#include "HttpTestServer.h"
#include "platform/Clock.h"
#include "services/BWTestThread.h"

namespace vq::test {

using namespace std::chrono_literals;

// Runs the event loop until `done` holds or the timeout passes; the result is `done()`.
inline bool RunUntil(const std::function<bool()>& done, std::chrono::milliseconds timeout) {
    QElapsedTimer timer;
    timer.start();
    while (!done() && timer.elapsed() < timeout.count())
        QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
    return done();
}

// Addresses "/a1" ... on one server.
inline std::vector<std::string> ServerAddresses(const HttpTestServer& server, int count,
                                                const std::string& prefix = "/a") {
    std::vector<std::string> addresses;
    for (int i = 1; i <= count; ++i)
        addresses.push_back(server.Url(prefix + std::to_string(i)));
    return addresses;
}

// Every test leaves the clock real and no transfer thread behind.
class TesterTestBase : public ::testing::Test {
protected:
    void TearDown() override {
        Clock::UseReal();
        EXPECT_TRUE(TxoBWTestThread::WaitForAll(30s)) << "transfer threads left running";
    }
    static void ManualClock() { Clock::SetManual(1000000, EncodeDateTime(2026, 12, 15, 8)); }
};

} // namespace vq::test
