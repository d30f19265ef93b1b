#pragma once

#include <cstdint>

#include <QMainWindow>
#include <QRect>
#include <QString>

// The base of the top-level windows that remember where the user left them. The
// placement lives under "forms\<name>" in the settings: restored when the window is
// built, written when it is destroyed. Optionally the window snaps to the edges of the
// screen's work area while it is dragged.
class TxoForm : public QMainWindow {
    Q_OBJECT
public:
    // `name` is the window's designed name ("frmMain"); a second window of the same kind
    // alive at the same time is named name + "_1", a third name + "_2", and so on.
    // `designed` is the designed placement, used where nothing is stored. A window with a
    // parent passes its window kind in `flags` (Qt::Tool), so it is a window from the start.
    TxoForm(const QString& name, const QRect& designed, QWidget* parent = nullptr,
            Qt::WindowFlags flags = {});
    ~TxoForm() override;

    int32_t SnapDistance = 20;
    double LastMoveTime = 0; // date-time of the previous move while dragging
    QRect FreeRect;          // where the window would be if it did not snap
    bool SnapToWorkArea = false;

    bool CaptionVisible() const { return captionVisible_; }
    void SetCaptionVisible(bool value);
    const QString& FormName() const { return formName_; }
    // The settings section of this window: "forms\" + its name.
    QString SettingsSection() const;

    // The snapping rule: takes the proposed frame rectangle of a move, the current one and
    // the work area, and returns where the window goes. Leaves the proposal untouched while
    // SnapToWorkArea is off.
    QRect WMMoving(const QRect& proposed, const QRect& current, const QRect& workArea);

protected:
    void moveEvent(QMoveEvent* event) override;

private:
    void RestorePlacement();
    void SavePlacement() noexcept;

    QString formName_;
    bool captionVisible_ = true;
    bool snapping_ = false;
};
