/*
 * Gives each window a unique name and keeps its position, size and caption state in the settings
 * section of that name. The constructor applies the designed placement and then the stored one
 * over it; the destructor writes the current one back. While the window is dragged, moveEvent asks
 * WMMoving for the snapped position and moves the window there.
 */
#include "ui/TxoForm.h"

#include <cmath>
#include <cstdlib>
#include <set>

#include <QMoveEvent>
#include <QScreen>

#include "platform/Clock.h"
#include "shell/ErrorLog.h"
#include "shell/Settings.h"

namespace {

// Names of the windows alive now, so that concurrent windows of one kind keep apart keys.
std::set<QString>& NamesInUse() {
    static std::set<QString> names;
    return names;
}

// With "frmMain" and "frmMain_1" alive, the next window becomes "frmMain_2". The destructor frees
// a name, so the lowest free number is used again, along with the settings stored under it.
QString TakeName(const QString& designed) {
    auto& used = NamesInUse();
    QString name = designed;
    for (int n = 1; used.count(name) != 0; ++n)
        name = designed + "_" + QString::number(n);
    used.insert(name);
    return name;
}

// A stored value that is missing, empty or not a decimal integer leaves the designed value.
int ReadPlacement(const std::string& section, const char* name, int designed) {
    try {
        return vq::TextToInt(vq::ReadSetting(section, name, std::to_string(designed)));
    } catch (const std::exception&) {
        return designed;
    }
}

} // namespace

TxoForm::TxoForm(const QString& name, const QRect& designed, QWidget* parent, Qt::WindowFlags flags)
    : QMainWindow(parent, flags), formName_(TakeName(name)) {
    setObjectName(formName_);
    // The designed placement has to be applied before RestorePlacement, which uses the window's
    // current position and size as the defaults for missing values.
    move(designed.topLeft());
    resize(designed.size());
    RestorePlacement();
}

TxoForm::~TxoForm() {
    // Runs while formName_ is still reserved, because the section to write to is derived from it.
    SavePlacement();
    NamesInUse().erase(formName_);
}

QString TxoForm::SettingsSection() const {
    return "forms\\" + formName_;
}

void TxoForm::RestorePlacement() {
    SnapToWorkArea = false;
    SnapDistance = 20;
    LastMoveTime = 0;
    const std::string section = SettingsSection().toStdString();
    // Each value is applied at once, as the settings give it, in this order.
    move(ReadPlacement(section, "Left", x()), y());
    move(x(), ReadPlacement(section, "Top", y()));
    resize(ReadPlacement(section, "Width", width()), height());
    resize(width(), ReadPlacement(section, "Height", height()));
    bool caption = true;
    try {
        caption = vq::ReadSetting(section, "BCubuk", true);
    } catch (const std::exception&) {
        caption = true;
    }
    SetCaptionVisible(caption);
}

void TxoForm::SavePlacement() noexcept {
    // Called from the destructor, so no exception may leave. The first write that fails skips the
    // remaining ones.
    try {
        const std::string section = SettingsSection().toStdString();
        // A maximised window keeps the placement it had before; the state is never stored.
        if (!isMaximized()) {
            vq::WriteSetting(section, "Left", x());
            vq::WriteSetting(section, "Top", y());
            vq::WriteSetting(section, "Width", width());
            vq::WriteSetting(section, "Height", height());
        }
        vq::WriteSetting(section, "BCubuk", captionVisible_);
    } catch (const std::exception&) {
        vq::LogError("Can not write registry");
    }
}

void TxoForm::SetCaptionVisible(bool value) {
    captionVisible_ = value;
    // The frameless flag is the opposite of a visible caption, so equality here means that the
    // window already has the wanted state.
    if (windowFlags().testFlag(Qt::FramelessWindowHint) == !value)
        return;
    const bool wasVisible = isVisible();
    setWindowFlag(Qt::FramelessWindowHint, !value);
    // Changing window flags hides a visible window, so it has to be shown again.
    if (wasVisible)
        show();
}

QRect TxoForm::WMMoving(const QRect& proposed, const QRect& current, const QRect& workArea) {
    if (!SnapToWorkArea)
        return proposed;
    const double now = vq::Clock::Now();
    // Clock values count days; times 86,400,000 they become milliseconds.
    const long long sinceLast = std::llround((now - LastMoveTime) * 86400000.0);
    if (sinceLast >= 1000) {
        LastMoveTime = now; // a new drag starts where the window is proposed
        FreeRect = proposed;
    } else {
        // FreeRect follows the pointer's movement without the snapping. Measured from the snapped
        // position instead, each small step would be pulled back and the window could not leave
        // the edge.
        FreeRect.translate(proposed.left() - current.left(), proposed.top() - current.top());
    }
    QRect r = FreeRect;
    const QRect& w = workArea;
    // QRect's right() and bottom() are the last pixel; compare the edges past it.
    auto right = [](const QRect& q) { return q.left() + q.width(); };
    auto bottom = [](const QRect& q) { return q.top() + q.height(); };
    // With a work area starting at 0 and a distance of 20, a free left edge at 15 goes to 0, while
    // one at 20 stays. The right and bottom edges are tested after the left and top, so they win
    // when both are near.
    if (std::abs(w.left() - r.left()) < SnapDistance)
        r.moveLeft(w.left());
    if (std::abs(right(w) - right(r)) < SnapDistance)
        r.moveLeft(right(w) - r.width());
    if (std::abs(w.top() - r.top()) < SnapDistance)
        r.moveTop(w.top());
    if (std::abs(bottom(w) - bottom(r)) < SnapDistance)
        r.moveTop(bottom(w) - r.height());
    return r;
}

void TxoForm::moveEvent(QMoveEvent* event) {
    QMainWindow::moveEvent(event);
    // The move() below raises another move event, which snapping_ keeps from being snapped again.
    // Moves made before the window is visible, such as restoring the placement, are left alone.
    if (!SnapToWorkArea || snapping_ || !isVisible() || !screen())
        return;
    const QRect proposed = frameGeometry();
    // The window has already moved when the event arrives, so the previous frame is worked back:
    // from x 100 to 110 the frame is shifted by -10.
    const QRect current = proposed.translated(event->oldPos() - event->pos());
    const QRect snapped = WMMoving(proposed, current, screen()->availableGeometry());
    if (snapped.topLeft() != proposed.topLeft()) {
        snapping_ = true;
        move(snapped.topLeft());
        snapping_ = false;
    }
}
