#pragma once

#include <QWidget>

class QLabel;
class QTimer;

// The splash window: the program's picture fading in over the desktop while the program
// starts. It closes itself after three seconds, or on a click once it is fully opaque, and
// is destroyed when it closes.
class TfrmSplash : public QWidget {
    Q_OBJECT
public:
    explicit TfrmSplash(QWidget* parent = nullptr);

    // Creates and shows the splash, then runs the pending events in turns with 5 ms sleeps
    // until it is fully opaque. The splash stays up and closes itself later.
    static void ShowAndWaitForFadeIn();

    int Alpha() const { return alpha_; }

    // Components.
    QLabel* Image1;
    QTimer* Timer1; // 10 ms: the fade-in
    QTimer* Timer2; // 3000 ms: the end

    void Timer1Timer();
    void Timer2Timer();
    void Image1MouseDown();

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    void SetAlpha(int value);

    int alpha_ = 0;
};
