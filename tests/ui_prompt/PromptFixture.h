#pragma once

#include <QApplication>
#include <QElapsedTimer>
#include <QThread>
#include <QTimer>
#include <QWidget>

#include <functional>

#include "ModelFixture.h"
#include "platform/Paths.h"

namespace vq::test {

// Runs `step` from the event loop every 10 ms until it returns true (or 20 s have passed);
// used to act inside a nested wait that the test's own call is blocked in.
inline void Whenever(const std::function<bool()>& step) {
    auto* timer = new QTimer;
    auto* started = new QElapsedTimer;
    started->start();
    QObject::connect(timer, &QTimer::timeout, [timer, started, step] {
        if (step() || started->elapsed() > 20000) {
            timer->stop();
            timer->deleteLater();
            delete started;
        }
    });
    timer->start(10);
}

template <class Window> std::vector<Window*> Windows() {
    std::vector<Window*> found;
    for (QWidget* w : QApplication::topLevelWidgets())
        if (auto* window = qobject_cast<Window*>(w))
            found.push_back(window);
    return found;
}

template <class Window> Window* VisibleWindow() {
    for (Window* w : Windows<Window>())
        if (w->isVisible())
            return w;
    return nullptr;
}

// Serves the event loop until `done` is true (or 20 s have passed); false on time out.
inline bool RunUntil(const std::function<bool()>& done) {
    QElapsedTimer started;
    started.start();
    while (!done()) {
        if (started.elapsed() > 20000)
            return false;
        QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
        QThread::msleep(2);
    }
    return true;
}

// Deletes what was released with deleteLater.
inline void FlushReleased() {
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    QCoreApplication::processEvents();
}

} // namespace vq::test
