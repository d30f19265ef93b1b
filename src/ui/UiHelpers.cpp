/*
 * Shows a window modally whatever its kind, and switches whole trees of controls on or off. A
 * QDialog runs its own modal loop; another widget gets a local one, ended by an event filter when
 * it hides or closes.
 */
#include "ui/UiHelpers.h"

#include <memory>

#include <QDialog>
#include <QEvent>
#include <QEventLoop>
#include <QPointer>
#include <QWidget>

#include "ui/TfrmMain.h"

namespace {

// Ends a local loop when the watched window hides or closes.
class CloseWatcher : public QObject {
public:
    explicit CloseWatcher(QEventLoop& loop) : loop_(loop) {}
    bool eventFilter(QObject*, QEvent* event) override {
        if (event->type() == QEvent::Hide || event->type() == QEvent::Close)
            loop_.quit();
        // False passes the event on, so the window still handles its own hide or close.
        return false;
    }

private:
    QEventLoop& loop_;
};

} // namespace

namespace vq {

void ShowModalForm(const std::function<QWidget*(QWidget* owner)>& create) {
    QPointer<QWidget> window = create(MainForm());
    if (!window)
        return;
    if (auto* dialog = qobject_cast<QDialog*>(window.data())) {
        dialog->exec();
    } else {
        window->setWindowFlag(Qt::Window, true);
        window->setWindowModality(Qt::ApplicationModal);
        QEventLoop loop;
        CloseWatcher watcher(loop);
        window->installEventFilter(&watcher);
        // A window that deletes itself must end the loop too; the QPointer is then null, and the
        // steps below do nothing to it.
        QObject::connect(window.data(), &QObject::destroyed, &loop, &QEventLoop::quit);
        window->show();
        loop.exec();
        if (window)
            window->removeEventFilter(&watcher);
    }
    delete window.data(); // null when the window freed itself
}

void SetControlsEnabled(QWidget* container, bool enabled) {
    if (!container)
        return;
    for (QWidget* child : container->findChildren<QWidget*>(Qt::FindDirectChildrenOnly)) {
        if (child->isWindow())
            continue; // an owned window is no control of the container
        // The recursion also reaches grandchildren, so one disabled on its own is enabled again.
        child->setEnabled(enabled);
        SetControlsEnabled(child, enabled);
    }
}

} // namespace vq
