// The splash window and the about box.
#include <gtest/gtest.h>

#include <QApplication>
#include <QElapsedTimer>
#include <QLabel>
#include <QMouseEvent>
#include <QPointer>
#include <QTimer>

#include "TestEnv.h"
#include "shell/Programs.h"
#include "shell/Settings.h"
#include "shell/Version.h"
#include "ui/BrandPictures.h"
#include "ui/TfrmAbout.h"
#include "ui/TfrmSplash.h"

namespace vq::test {
namespace {

// Builds the event on the stack and hands it over with sendEvent, which returns only after the
// widget has handled it, so a test can check the effect on its next line. A release reports no
// held buttons, because Qt gives the button state after the event.
void Click(QWidget* widget, QEvent::Type type = QEvent::MouseButtonPress) {
    QMouseEvent event(type, QPointF(5, 5), QPointF(5, 5), Qt::LeftButton,
                      type == QEvent::MouseButtonRelease ? Qt::NoButton : Qt::LeftButton,
                      Qt::NoModifier);
    QApplication::sendEvent(widget, &event);
}

// The QPointer turns null when the window is destroyed, so this waits for the destruction and not
// just for hiding. Events are processed in slices of up to 20 ms, since timers and closing need a
// running event loop.
bool WaitUntilGone(const QPointer<TfrmSplash>& splash, int ms) {
    QElapsedTimer clock;
    clock.start();
    while (splash && clock.elapsed() < ms)
        QApplication::processEvents(QEventLoop::AllEvents, 20);
    return !splash;
}

TEST(Splash, FadesInByEightsAndIgnoresClicksUntilOpaque) {
    QPointer<TfrmSplash> splash = new TfrmSplash;
    splash->Timer1->stop(); // ticked by hand
    splash->Timer2->stop();
    EXPECT_EQ(splash->Alpha(), 0);
    EXPECT_EQ(splash->Timer1->interval(), 10);
    EXPECT_EQ(splash->Timer2->interval(), 3000);
    EXPECT_EQ(splash->size(), QSize(350, 158));
    splash->show();
    // Thirty-one ticks end at 8 * 31 = 248, the last step below full opacity, so the click that
    // follows still meets a fading window.
    for (int tick = 1; tick <= 31; ++tick) {
        splash->Timer1Timer();
        ASSERT_EQ(splash->Alpha(), 8 * tick);
    }
    Click(splash->Image1); // still fading: nothing happens
    ASSERT_TRUE(splash);
    EXPECT_TRUE(splash->isVisible());
    // Timer1 was also stopped by hand at the top, so without this restart the isActive check below
    // would pass whatever the tick does.
    splash->Timer1->start(); // stopped by the last tick
    splash->Timer1Timer();   // 248 + 8.5 passes 255
    EXPECT_EQ(splash->Alpha(), 255);
    EXPECT_FALSE(splash->Timer1->isActive());
    Click(splash->Image1);
    EXPECT_TRUE(WaitUntilGone(splash, 2000)); // closed and destroyed
}

TEST(Splash, ShowsUntilFadedInAndClosesItselfOnTime) {
    // Started before the fade-in, so the lower bound at the end covers the whole life of the
    // window. 2900 leaves 100 ms of slack below the 3000 ms interval of Timer2.
    QElapsedTimer clock;
    clock.start();
    TfrmSplash::ShowAndWaitForFadeIn();
    QPointer<TfrmSplash> splash;
    // The window is looked up among the top-level widgets, and the QPointer then notices when it
    // destroys itself.
    for (QWidget* w : QApplication::topLevelWidgets())
        if (auto* s = qobject_cast<TfrmSplash*>(w))
            splash = s;
    ASSERT_TRUE(splash);
    EXPECT_EQ(splash->Alpha(), 255);
    EXPECT_TRUE(splash->isVisible());
    EXPECT_TRUE(WaitUntilGone(splash, 10000));
    EXPECT_GE(clock.elapsed(), 2900);
}

TEST(SplashPicture, TheKeyColourIsSeeThrough) {
    const QImage keyed = WithColorKey(SplashPicture(), kSplashKeyColor);
    EXPECT_EQ(qAlpha(keyed.pixel(0, 0)), 0);                   // a rounded corner
    EXPECT_EQ(qAlpha(keyed.pixel(175, 2)), 255);               // the panel
    EXPECT_EQ(qAlpha(keyed.pixel(keyed.width() - 1, 157)), 0); // the other corner
}

TEST(About, ShowsTheVersionAndOpensOnlyTheWebSite) {
    TempEnv env;
    std::vector<std::string> opened;
    // The opener holds a reference to the local vector, so it must be reset before the test
    // returns. No ASSERT stands before that reset, as a failing one would return early and skip
    // it.
    SetUrlOpener([&](const std::string& address) { opened.push_back(address); });
    {
        TfrmAbout about;
        EXPECT_EQ(about.windowTitle(), "About vaquor");
        EXPECT_EQ(about.Label1->text(), QString::fromStdString("Version: " + GetVersionText()));
        EXPECT_EQ(about.Image1->size(), QSize(399, 180));
        Click(about.Label2, QEvent::MouseButtonRelease);
    }
    // Written between the two boxes, so the second one is built with the new address.
    WriteSetting("general", "website", "file:///etc/passwd");
    {
        TfrmAbout about;
        EXPECT_EQ(about.Label2->text(), "file:///etc/passwd");
        about.Label2Click(); // not a web address: not opened
    }
    SetUrlOpener(nullptr);
    // One entry for two clicks: the first box opened the default address, the second opened
    // nothing.
    ASSERT_EQ(opened.size(), 1u);
    EXPECT_EQ(opened[0], "https://vaquor.org/");
}

} // namespace
} // namespace vq::test
