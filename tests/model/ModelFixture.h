#pragma once

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QTimer>

#include <cstring>
#include <functional>
#include <memory>
#include <string>

#include "TestEnv.h"
#include "model/Application.h"
#include "model/Instance.h"
#include "model/NetConBase.h"
#include "model/NetTracer.h"
#include "model/Socket.h"
#include "model/System.h"
#include "platform/Clock.h"

namespace vq::test {

// The model's timers need an application object; one lives for the whole test program.
inline void EnsureCoreApplication() {
    static int argc = 1;
    static char name[] = "model_test";
    static char* argv[] = {name, nullptr};
    static QCoreApplication* app = QCoreApplication::instance() ? QCoreApplication::instance()
                                                                : new QCoreApplication(argc, argv);
    (void)app;
}

// Runs the event loop until done() holds or timeoutMs of real time have passed.
inline bool WaitFor(const std::function<bool()>& done, int timeoutMs = 20000) {
    QElapsedTimer clock;
    clock.start();
    while (!done()) {
        if (clock.elapsed() > timeoutMs)
            return false;
        QEventLoop loop;
        QTimer::singleShot(20, &loop, &QEventLoop::quit);
        loop.exec();
    }
    return true;
}

inline TxoTraffic Traffic(uint8_t direction, uint32_t bytes) {
    return TxoTraffic{direction, bytes};
}

// IPv4 address a.b.c.d in network byte order.
inline uint32_t Ip(int a, int b, int c, int d) {
    const uint8_t bytes[4] = {static_cast<uint8_t>(a), static_cast<uint8_t>(b),
                              static_cast<uint8_t>(c), static_cast<uint8_t>(d)};
    uint32_t v = 0;
    std::memcpy(&v, bytes, 4);
    return v;
}

inline TxoEndpoint Addr(uint32_t ip, uint16_t port = 0) {
    return TxoEndpoint{ip, port};
}

// A private data folder, a manual clock at a fixed instant and a link object; the system
// node is made on demand.
class ModelTest : public ::testing::Test {
public:
    ModelTest() {
        EnsureCoreApplication();
        Clock::SetManual(1000000, EncodeDateTime(2026, 3, 2, 12, 0, 0));
        t0 = Clock::Now();
    }
    ~ModelTest() override {
        // Handlers of a test capture its locals, which are gone by now.
        link.OnNodeAdded = link.OnNodeRemoved = link.OnNodeTraced = nullptr;
        link.OnApplicationQuery = nullptr;
        link.OnConnectionBlocked = nullptr;
        system.reset();
        Clock::UseReal();
    }

    TxoCSystem& System() {
        if (!system)
            system = std::make_unique<TxoCSystem>(nullptr, &link);
        return *system;
    }

    // An application with one instance per pid and its sockets, below the system.
    TxoCApplication* App(const std::string& path) {
        TxoCApplication* app = System().FindApplication(path);
        return app ? app : new TxoCApplication(&System(), path, &link);
    }
    TxoCInstance* Instance(TxoCApplication* app, int32_t pid) {
        TxoCInstance* inst = app->FindInstance(pid);
        if (!inst) {
            inst = new TxoCInstance(app, &link);
            inst->ProcessId = pid;
        }
        return inst;
    }
    TxoCSocket* Socket(TxoNetNode* instance, int32_t id) {
        auto* s = new TxoCSocket(instance, &link);
        s->SetSocketId(id);
        return s;
    }

    TxoAllowance Allowance(TxoNetNode* node) {
        TxoAllowance a{};
        node->GetAllowance(nullptr, a);
        return a;
    }

    // Milliseconds after the test's start as a date-time.
    double At(int64_t ms) const { return t0 + ms / 86400000.0; }

    TempEnv env;
    TxoNetConBase link;
    std::unique_ptr<TxoCSystem> system;
    double t0 = 0;
};

} // namespace vq::test
