#include "ui/TfrmSplash.h"

#include <QApplication>
#include <QElapsedTimer>
#include <QEvent>
#include <QLabel>
#include <QPointer>
#include <QScreen>
#include <QThread>
#include <QTimer>

#include "model/Arith.h"
#include "ui/BrandPictures.h"

TfrmSplash::TfrmSplash(QWidget* parent)
    : QWidget(parent, Qt::SplashScreen | Qt::FramelessWindowHint | Qt::WindowStaysOnTopHint) {
    setObjectName("frmSplash");
    setAttribute(Qt::WA_DeleteOnClose);
    // The key colour of the picture is see-through.
    setAttribute(Qt::WA_TranslucentBackground);
    const QImage picture = vq::WithColorKey(vq::SplashPicture(), vq::kSplashKeyColor);
    Image1 = new QLabel(this);
    Image1->setObjectName("Image1");
    Image1->setPixmap(QPixmap::fromImage(picture));
    Image1->setGeometry(0, 0, picture.width(), picture.height());
    Image1->installEventFilter(this);
    setFixedSize(picture.size());
    if (const QScreen* screen = QApplication::primaryScreen())
        move(screen->geometry().center() - rect().center());
    SetAlpha(0);

    Timer1 = new QTimer(this);
    Timer1->setInterval(10);
    connect(Timer1, &QTimer::timeout, this, &TfrmSplash::Timer1Timer);
    Timer1->start();
    Timer2 = new QTimer(this);
    Timer2->setInterval(3000);
    Timer2->setTimerType(Qt::PreciseTimer); // a coarse timer may end the three seconds early
    connect(Timer2, &QTimer::timeout, this, &TfrmSplash::Timer2Timer);
    Timer2->start();
}

void TfrmSplash::SetAlpha(int value) {
    alpha_ = value;
    setWindowOpacity(value / 255.0);
}

void TfrmSplash::Timer1Timer() {
    // 10 ms / 300 ms of the full range per tick: 8.5 rounded to the even 8, opaque after 32.
    const int64_t value =
        vq::RoundHalfEven(alpha_ + static_cast<long double>(Timer1->interval()) / 300 * 255);
    if (value > 255) {
        SetAlpha(255);
        Timer1->stop();
    } else {
        SetAlpha(static_cast<int>(value));
    }
    update();
}

void TfrmSplash::Timer2Timer() {
    close();
}

void TfrmSplash::Image1MouseDown() {
    if (alpha_ == 255)
        close();
}

bool TfrmSplash::eventFilter(QObject* watched, QEvent* event) {
    if (watched == Image1 && event->type() == QEvent::MouseButtonPress)
        Image1MouseDown();
    return QWidget::eventFilter(watched, event);
}

void TfrmSplash::ShowAndWaitForFadeIn() {
    QPointer<TfrmSplash> splash = new TfrmSplash;
    splash->show();
    // The fade takes about a third of a second; a loop starved of its timer must not hold
    // the start-up for longer than a few seconds.
    QElapsedTimer clock;
    clock.start();
    while (splash && splash->Alpha() < 255 && clock.elapsed() < 3000) {
        QApplication::processEvents();
        QThread::msleep(5);
    }
}
