/*
 * Drives the main window and its tray menu against a real link object in a temporary environment,
 * with a fake bandwidth tester in place of the real one. Tests add applications, trigger menu
 * actions or call the timer's handler by hand, and then read the model or the window's texts.
 * Questions go to a recorder that gives a preset answer, so no dialog blocks the run. The window
 * works on the link and has to go first, unless ReleaseLink has cut the tie. The last two tests do
 * without the fixture and check widget helpers.
 */
#include "ui/TfrmMain.h"

#include <memory>
#include <stdexcept>

#include <QCloseEvent>
#include <QDialog>
#include <QGroupBox>
#include <QLabel>
#include <QLineEdit>
#include <QLocale>
#include <QMenu>
#include <QPointer>
#include <QProgressBar>
#include <QPushButton>
#include <QTimer>

#include <gtest/gtest.h>

#include "TestEnv.h"
#include "model/Application.h"
#include "model/BandwidthTesterApi.h"
#include "model/NetTracer.h"
#include "model/System.h"
#include "platform/Paths.h"
#include "provider/NetCon.h"
#include "shell/ErrorLog.h"
#include "shell/Format.h"
#include "shell/Programs.h"
#include "ui/TxoApplication.h"
#include "ui/TxoOwnerDrawMenu.h"
#include "ui/UiHelpers.h"

namespace {

// A tester the test drives by hand.
class FakeTester : public vq::IBandwidthTester {
public:
    // Notes only that a test runs and in which mode. Nothing ends it or moves its progress until a
    // test writes the fields.
    void Start(int mode, const std::vector<std::string>&, int) override {
        busy = true;
        mode_ = mode;
    }
    bool Busy() const override { return busy; }
    int Mode() const override { return mode_; }
    bool Failed() const override { return false; }
    double Rate() const override { return 0; }
    int Progress() const override { return progress; }
    void AddBytes(int64_t) override {}
    bool busy = false;
    // 1 is a download test, 0 an upload test.
    int mode_ = 1;
    int progress = 0;
};

struct Counter {
    int n = 0;
};

class MainWindowTest : public ::testing::Test {
protected:
    // The factory is set before the link exists, so the tester its system gets is the fake one, as
    // the cast in Tester() requires.
    void SetUp() override {
        // The status line is compared with texts such as "1,234.5", whose separators depend on the
        // locale.
        QLocale::setDefault(QLocale(QLocale::English, QLocale::UnitedStates));
        vq::SetBandwidthTesterFactory([] { return std::make_unique<FakeTester>(); });
        link = std::make_unique<vq::TxoNetCon>(vq::RuntimeFolder());
        system = link->System.get();
        form = std::make_unique<TfrmMain>(link.get());
        // Stands in for the question dialog: it keeps the text for the checks and returns the
        // answer set by the test.
        form->Confirm = [this](const QString& text) {
            questions << text;
            return answer;
        };
    }
    // The window goes before the link it points to, and the factory is withdrawn last so that
    // later tests do not get the fake tester.
    void TearDown() override {
        form.reset();
        link.reset();
        vq::SetBandwidthTesterFactory(nullptr);
    }
    // Adds an application the way the program would, with its item in the tray menu. The pointer
    // is not owned by the caller; the system finds the application by its path afterwards.
    vq::TxoCApplication* App(const std::string& path) {
        auto* app = new vq::TxoCApplication(system, path, link.get());
        form->AddApplicationItem(app);
        return app;
    }
    // An unchecked cast, valid only while the factory from SetUp made the tester.
    FakeTester& Tester() { return static_cast<FakeTester&>(*system->Tester); }
    QMenu* SubMenu(QAction* item) { return item ? item->menu() : nullptr; }
    // Goes by object name, not by caption: "ul" and "dl" hold the presets, "uls" and "dls" are the
    // lines that tell the limit. Gives null when there is no such item.
    QAction* Child(QMenu* menu, const QString& name) {
        for (QAction* a : menu->actions())
            if (a->objectName() == name)
                return a;
        return nullptr;
    }
    // The tag is the limit in kB/s, with 0 for "Unlimited". The item must have a submenu of that
    // kind, since it is used without a check; an unknown tag gives null.
    QAction* Preset(QAction* appItem, const char* kind, int tag) {
        QMenu* presets = SubMenu(Child(SubMenu(appItem), kind));
        for (QAction* a : presets->actions())
            if (a->data().toInt() == tag)
                return a;
        return nullptr;
    }
    // Separators come out as "-", so one list comparison covers the order and the grouping of a
    // menu.
    QStringList Captions(QMenu* menu) {
        QStringList out;
        for (QAction* a : menu->actions())
            out << (a->isSeparator() ? "-" : a->text());
        return out;
    }

    // Declared first and so destroyed last: the folder outlives the link and the window.
    vq::test::TempEnv env;
    std::unique_ptr<vq::TxoNetCon> link;
    vq::TxoCSystem* system = nullptr;
    std::unique_ptr<TfrmMain> form;
    QStringList questions;
    // No by default, so a test that wants an action confirmed has to say so.
    bool answer = false;
};

TEST_F(MainWindowTest, DesignedWindow) {
    EXPECT_EQ(form->windowTitle(), "vaquor");
    EXPECT_EQ(form->objectName(), "frmMain");
    EXPECT_EQ(form->pos(), QPoint(304, 199));
    EXPECT_EQ(form->StatusPanel->text(), "System Bandwidth");
    // isHidden tells whether the bar itself was hidden. isVisible would be false for any child
    // here, as the window has not been shown.
    EXPECT_TRUE(form->ProgressBar1->isHidden());
    EXPECT_EQ(form->Timer1->interval(), 100);
    EXPECT_EQ(vq::MainForm(), form.get());
    EXPECT_EQ(Captions(form->popTray),
              QStringList({"vaquor app", "-", "Help", "-", "Hide", "Exit"}));
    EXPECT_FALSE(form->TestBandwidth1->isVisible());
    // Windows that other parts bring are not there yet: their commands are off.
    EXPECT_FALSE(form->Events1->isEnabled());
    EXPECT_FALSE(form->Options1->isEnabled());
    EXPECT_FALSE(form->About1->isEnabled());
    EXPECT_FALSE(form->CheckUpdates1->isEnabled());
    EXPECT_FALSE(form->HideInactive1->isEnabled());
    int shown = 0;
    form->Hooks.ShowAbout = [&] { ++shown; };
    // Looks at the hooks again; with ShowAbout set, the command is switched on and leads to it.
    form->UpdateCommands();
    EXPECT_TRUE(form->About1->isEnabled());
    form->About1->trigger();
    EXPECT_EQ(shown, 1);
}

// New items go directly below the header, so the newest is on top. The caption doubles the "&"
// because Qt takes a single one as the mark of a shortcut key, while the lookup uses the plain
// file name.
TEST_F(MainWindowTest, ApplicationItemsNewestFirstWithTheirSubmenus) {
    App("/usr/bin/curl");
    App("/opt/x/wget&co");
    EXPECT_EQ(Captions(form->popTray),
              QStringList({"vaquor app", "wget&&co", "curl", "-", "Help", "-", "Hide", "Exit"}));
    TNetAppMenuItem* item = form->FindApplicationItem("curl");
    ASSERT_NE(item, nullptr);
    EXPECT_EQ(item->data().toInt(), 3);
    EXPECT_EQ(item->Node, system->FindApplication("/usr/bin/curl"));
    EXPECT_EQ(Captions(SubMenu(item)),
              QStringList({"Upload Limit", "Download Limit", "Limit Upload", "Limit Download"}));
    EXPECT_EQ(Captions(SubMenu(Child(SubMenu(item), "dl"))),
              QStringList({"Unlimited", "2 kB/s", "5 kB/s", "10 kB/s", "16 kB/s", "32 kB/s",
                           "40 kB/s", "80 kB/s", "100 kB/s", "150 kB/s", "200 kB/s"}));
    EXPECT_NE(form->FindApplicationItem("wget&co"), nullptr);

    form->RemoveApplicationItem("curl");
    EXPECT_EQ(form->FindApplicationItem("curl"), nullptr);
    // An unknown name is ignored: of the eight entries only curl's is gone, which leaves seven.
    form->RemoveApplicationItem("nothing");
    EXPECT_EQ(form->popTray->actions().size(), 7);
}

TEST_F(MainWindowTest, PresetsSetAndClearLimits) {
    vq::TxoCApplication* curl = App("/usr/bin/curl");
    TNetAppMenuItem* item = form->FindApplicationItem("curl");
    // Presets are in kB/s and limits in bytes per second: 40 * 1024 = 40960.
    Preset(item, "dl", 40)->trigger();
    EXPECT_TRUE(curl->LimDL);
    EXPECT_EQ(curl->DLLimit, 40960);
    EXPECT_FALSE(curl->LimUL);

    // Clears only the switch; the value stays at 40960.
    Preset(item, "dl", 0)->trigger(); // "Unlimited"
    EXPECT_FALSE(curl->LimDL);
    EXPECT_EQ(curl->DLLimit, 40960);
    // A limit that is off reads so; its value is kept for when it is switched on again.
    EXPECT_EQ(form->LimitInfoText(Child(SubMenu(item), "dls")), "DL Limit: Unlimited");
    Preset(item, "dl", 40)->trigger();
    EXPECT_EQ(form->LimitInfoText(Child(SubMenu(item), "dls")), "DL Limit: 40.0");

    Preset(item, "ul", 200)->trigger();
    EXPECT_TRUE(curl->LimUL);
    EXPECT_EQ(curl->ULLimit, 204800);
    // 1500 bytes are about 1.46 kB but read "1.0", so the text counts whole kilobytes.
    curl->ULLimit = 1500;
    EXPECT_EQ(form->LimitInfoText(Child(SubMenu(item), "uls")), "UL Limit: 1.0");
}

// Menu commands find their application by file name and take the first match, not the one the item
// was made for. Both paths here end in "tool", so the second item changes and describes the first
// application.
TEST_F(MainWindowTest, SameFileNameActsOnTheFirstApplication) {
    vq::TxoCApplication* first = App("/usr/bin/tool");
    vq::TxoCApplication* second = App("/opt/bin/tool");
    // The newest item (the second application's) sits on top; it still acts on the first.
    TNetAppMenuItem* top = qobject_cast<TNetAppMenuItem*>(form->popTray->actions().at(1));
    ASSERT_NE(top, nullptr);
    EXPECT_EQ(top->Node, second);
    Preset(top, "ul", 16)->trigger();
    EXPECT_TRUE(first->LimUL);
    EXPECT_EQ(first->ULLimit, 16384);
    EXPECT_FALSE(second->LimUL);
    second->DLLimit = 99 * 1024;
    second->LimDL = true;
    first->LimDL = true;
    // The 10.0 is the first application's own limit, never set in this test; the second one's 99
    // must not show.
    EXPECT_EQ(form->LimitInfoText(Child(SubMenu(top), "dls")), "DL Limit: 10.0");
}

TEST_F(MainWindowTest, PresetOfAVanishedApplicationDoesNothing) {
    App("/usr/bin/gone");
    TNetAppMenuItem* item = form->FindApplicationItem("gone");
    // Fetched while the application exists, because the menu items outlive it and can still be
    // triggered.
    QAction* preset = Preset(item, "dl", 40);
    QAction* info = Child(SubMenu(item), "dls");
    // Leaves the menu item in place without an application behind it. The commands must look the
    // application up anew and do nothing when the search fails.
    delete system->FindApplication("/usr/bin/gone");
    preset->trigger();
    EXPECT_EQ(form->LimitInfoText(info), "");
    form->popTray->grab(); // draws the items of an application that is gone
}

// A running test comes before all other states, even with prioritisation off. The bar covers both
// directions: a download fills the first half, 61 / 2 = 30, and an upload the second, 50 + 61 / 2
// = 80.
TEST_F(MainWindowTest, StatusLine) {
    struct Case {
        const char* name;
        bool prioritize, known, testing;
        int mode, progress;
        QString text;
        // The expected bar value, or -1 where no test runs and the value is not looked at.
        int bar;
    } cases[] = {
        {"prioritisation off", false, true, false, 0, 0, "", -1},
        {"bandwidth known", true, true, false, 0, 0,
         "Available UL: 1,234.5 kBps / Available DL: 0.5 kBps", -1},
        {"bandwidth unknown", true, false, false, 0, 0, "Unknown available bandwidth", -1},
        {"download test", true, true, true, 1, 61, "Detecting available bandwidth...", 30},
        {"upload test", true, true, true, 0, 61, "Detecting available bandwidth...", 80},
        {"test while prioritisation is off", false, false, true, 1, 100,
         "Detecting available bandwidth...", 50},
    };
    system->Bandwidth.UL = 1264128; // 1234.5 kB/s
    // Half a kilobyte, which must read 0.5 and not be cut to 0.
    system->Bandwidth.DL = 512;
    for (const auto& c : cases) {
        system->PrioritizationEnabled = c.prioritize;
        system->BandwidthKnown = c.known;
        Tester().busy = c.testing;
        Tester().mode_ = c.mode;
        Tester().progress = c.progress;
        // Calls the handler directly instead of waiting 100 ms for the timer.
        form->Timer1Timer();
        EXPECT_EQ(form->StatusPanel->text(), c.text) << c.name;
        EXPECT_EQ(form->ProgressBar1->isHidden(), !c.testing) << c.name;
        if (c.bar >= 0) {
            EXPECT_EQ(form->ProgressBar1->value(), c.bar) << c.name;
        }
    }
}

// The two lowest bits choose one of four pictures, 4 to 7. Flag value 7 has a higher bit set as
// well, which must be ignored: 4 + (7 & 3) = 7.
TEST_F(MainWindowTest, TrayPictureFollowsTheActivityFlags) {
    for (int flags : {0, 1, 2, 3, 7}) {
        system->ActivityFlags = static_cast<uint8_t>(flags);
        form->Timer1Timer();
        EXPECT_EQ(form->TrayIconIndex(), 4 + (flags & 3)) << flags;
        EXPECT_FALSE(form->JvTrayIcon1->icon().isNull());
    }
}

// The tray's tool tip tells the computer's rates and the prompts that wait; the status line
// shows the waiting prompts too.
TEST_F(MainWindowTest, TrayTipAndStatusTellRatesAndWaitingPrompts) {
    // 1536 / 1024 gives the 1.5 in the tool tip.
    system->Tracer->ULRate = 1536;
    system->Tracer->DLRate = 480 * 1024;
    int waiting = 0;
    // Asked again at each tick, so a change to waiting shows after the next Timer1Timer call.
    form->Hooks.PendingPrompts = [&waiting] { return waiting; };
    form->Timer1Timer();
    // Built with the program's own number formatting, so the test does not fix the count of
    // decimals.
    const QString rates = QString("vaquor\nUpload: %1 kB/s\nDownload: %2 kB/s")
                              .arg(QString::fromStdString(vq::FormatNumber(1.5)),
                                   QString::fromStdString(vq::FormatNumber(480)));
    EXPECT_EQ(form->JvTrayIcon1->toolTip(), rates);
    EXPECT_TRUE(form->lblPending->isHidden());
    // One and three cover both the singular and the plural wording.
    for (const auto& [count, text] : {std::pair{1, "1 program waits for permission"},
                                      std::pair{3, "3 programs wait for permission"}}) {
        waiting = count;
        form->Timer1Timer();
        EXPECT_EQ(form->JvTrayIcon1->toolTip(), rates + "\n" + text);
        EXPECT_EQ(form->lblPending->text(), text);
        EXPECT_FALSE(form->lblPending->isHidden());
    }
    // With nothing waiting the label has to go again, not keep the last text.
    waiting = 0;
    form->Timer1Timer();
    EXPECT_TRUE(form->lblPending->isHidden());
}

// Both exit commands, the window's and the tray's, ask first. A no leaves the window open and
// ReallyClose unset; a yes sets it, closes the window and emits ClosedForGood once.
TEST_F(MainWindowTest, ExitAsksAndNoChangesNothing) {
    Counter closed;
    QObject::connect(form.get(), &TfrmMain::ClosedForGood, [&closed] { ++closed.n; });
    form->show();
    answer = false;
    form->Exit1->trigger();
    ASSERT_EQ(questions.size(), 1);
    EXPECT_EQ(questions[0], "Shutting down VQ will make your connection unmanaged and "
                            "unprotected\r\nDo you want to continue?");
    EXPECT_FALSE(form->ReallyClose);
    EXPECT_TRUE(form->isVisible());
    EXPECT_EQ(closed.n, 0);

    answer = true;
    form->trayExit->trigger();
    EXPECT_TRUE(form->ReallyClose);
    EXPECT_FALSE(form->isVisible());
    EXPECT_EQ(closed.n, 1);
}

// An ordinary close is turned into hiding, and ClosedForGood stays silent. What the window does
// then depends on the desktop running the test, so both outcomes are checked.
TEST_F(MainWindowTest, CloseBoxOnlyHides) {
    Counter closed;
    QObject::connect(form.get(), &TfrmMain::ClosedForGood, [&closed] { ++closed.n; });
    form->show();
    form->close();
    EXPECT_EQ(closed.n, 0);
    EXPECT_FALSE(form->ReallyClose);
    if (QSystemTrayIcon::isSystemTrayAvailable()) {
        EXPECT_FALSE(form->isVisible());
    } else {
        // No tray to come back from: the window stays reachable, minimised.
        EXPECT_TRUE(form->isVisible());
        EXPECT_TRUE(form->isMinimized());
    }
    // Called directly as if the menu were about to open; this is where the caption of the show and
    // hide item is brought up to date.
    form->popTrayPopup();
    EXPECT_EQ(form->trayShowHide->text(), "Show"); // hidden, or minimised where no tray is

    form->ActivateInstance(); // 2024
    EXPECT_TRUE(form->isVisible());
    form->popTrayPopup();
    EXPECT_EQ(form->trayShowHide->text(), "Hide");
    // Ends for good without asking, unlike the exit commands, and emits the signal exactly once.
    form->ShutdownInstance(); // 2025: no question
    EXPECT_TRUE(questions.isEmpty());
    EXPECT_EQ(closed.n, 1);
}

// The reset covers the session counters of the system and of its applications, needs no
// confirmation and leaves the totals alone.
TEST_F(MainWindowTest, ResetSessionCountersKeepsAllTimeTotals) {
    vq::TxoCApplication* app = App("/usr/bin/curl");
    app->Tracer->SessionUL = 10;
    app->Tracer->SessionDL = 20;
    app->TotalUL = 1000;
    app->TotalDL = 2000;
    system->Tracer->SessionUL = 30;
    system->Tracer->SessionDL = 40;
    system->TotalUL = 3000;
    system->TotalDL = 4000;
    form->ResetSessionCounters1->trigger();
    EXPECT_TRUE(questions.isEmpty());
    EXPECT_EQ(app->Tracer->SessionUL, 0);
    EXPECT_EQ(app->Tracer->SessionDL, 0);
    EXPECT_EQ(system->Tracer->SessionUL, 0);
    EXPECT_EQ(system->Tracer->SessionDL, 0);
    EXPECT_EQ(app->TotalUL, 1000);
    EXPECT_EQ(system->TotalDL, 4000);

    // Traffic after the reset shows in the tray at the next tick.
    system->Tracer->SessionDL = 5;
    // Five bytes received since the reset are enough to set the download bit, 2.
    system->UpdateActivityFlags();
    EXPECT_EQ(system->ActivityFlags & 2, 2);
}

// Without a yes nothing changes and the statistics are not rebuilt. With it the totals of the
// system and the applications go to zero, and so do the applications' session counters, but not
// the system's.
TEST_F(MainWindowTest, ClearHistoryAsksThenZeroesTheTotals) {
    vq::TxoCApplication* app = App("/usr/bin/curl");
    app->Tracer->SessionUL = 10;
    app->TotalUL = 1000;
    app->TotalDL = 2000;
    system->Tracer->SessionUL = 30;
    system->TotalUL = 3000;
    system->TotalDL = 4000;
    int rebuilt = 0;
    form->Hooks.RebuildStatistics = [&] { ++rebuilt; };

    answer = false;
    form->ClearHistory1->trigger();
    // value(0) gives an empty text if no question was asked, where [0] would go out of range.
    EXPECT_EQ(questions.value(0), "Are you sure you want to clear all history data?");
    EXPECT_EQ(app->TotalUL, 1000);
    EXPECT_EQ(system->TotalDL, 4000);
    EXPECT_EQ(rebuilt, 0);

    answer = true;
    form->ClearHistory1->trigger();
    EXPECT_EQ(app->TotalUL, 0);
    EXPECT_EQ(app->TotalDL, 0);
    EXPECT_EQ(app->Tracer->SessionUL, 0);
    EXPECT_EQ(system->TotalUL, 0);
    EXPECT_EQ(system->TotalDL, 0);
    EXPECT_EQ(system->Tracer->SessionUL, 30); // the run's own counters stay
    EXPECT_EQ(rebuilt, 1);
}

// Triggering the command starts the test at once; the progress bar follows only at the next tick.
TEST_F(MainWindowTest, TestBandwidthStartsADownloadTest) {
    form->TestBandwidth1->trigger();
    EXPECT_TRUE(system->IsTesting());
    EXPECT_EQ(Tester().Mode(), 1);
    form->Timer1Timer();
    EXPECT_FALSE(form->ProgressBar1->isHidden());
}

// ReleaseLink has to come before the link is destroyed. After it the timer and the commands may
// still run but must not touch the model, and clearing the history does not even ask. TearDown
// then resets a pointer that is already empty, which does nothing.
TEST_F(MainWindowTest, ReleasedLinkIsNotRead) {
    form->ReleaseLink();
    link.reset();
    form->Timer1Timer();
    form->ResetSessionCounters1->trigger();
    answer = true;
    form->ClearHistory1->trigger();
    EXPECT_TRUE(questions.isEmpty());
}

TEST_F(MainWindowTest, TrayMenuDraws) {
    App("/usr/bin/curl");
    form->Timer1Timer();
    // The menu was never popped up, so it needs its size set before it is drawn.
    form->popTray->resize(form->popTray->sizeHint());
    const QImage picture = form->popTray->grab().toImage();
    ASSERT_FALSE(picture.isNull());
    // The header's ground is white, the other items have their grey band at the left.
    const int headerY = form->popTray->actionGeometry(form->trayHeader).center().y();
    const QRect help = form->popTray->actionGeometry(form->trayHelp);
    // Item positions are in logical pixels and the grabbed picture in device pixels, so
    // coordinates are multiplied by this: at a ratio of 2, x = 30 is read at 60.
    const qreal dpr = picture.devicePixelRatio();
    EXPECT_EQ(picture.pixelColor(int(30 * dpr), int(headerY * dpr)), QColor(Qt::white));
    // Two pixels from the item's left edge lies inside the grey band.
    EXPECT_EQ(picture.pixelColor(int((help.left() + 2) * dpr), int(help.center().y() * dpr)),
              QColor(230, 230, 230));
    EXPECT_GE(help.width(), 30);
}

// Posting an event whose handler throws must not end the program.
class Thrower : public QObject {
public:
    // Throws for the User event alone; everything else goes to QObject, so the object otherwise
    // behaves normally.
    bool event(QEvent* e) override {
        if (e->type() == QEvent::User)
            throw vq::RunProgramError("Failed to excecute program x. Error Code 2");
        return QObject::event(e);
    }
};

TEST_F(MainWindowTest, UnhandledExceptionsAreLoggedWithTheirClassName) {
    auto* app = qobject_cast<TxoApplication*>(QCoreApplication::instance());
    // Catching the exception is the work of the application object, so the test program must run
    // with a TxoApplication.
    ASSERT_NE(app, nullptr);
    Thrower thrower;
    // The event queue takes ownership of the event. processEvents then delivers it inside this
    // test, while thrower still exists.
    QCoreApplication::postEvent(&thrower, new QEvent(QEvent::User));
    QCoreApplication::processEvents();
    const std::string log = vq::test::ReadFile(vq::ErrorLogPath());
    EXPECT_NE(log.find("vq: Error: unhandled exception vq::RunProgramError"), std::string::npos)
        << log;
    EXPECT_EQ(log.find("excecute"), std::string::npos); // only the class name
}

// Both levels below the page are checked: the edit sits in a box, not on the page itself.
TEST(UiHelpers, SetControlsEnabledReachesNestedControls) {
    QWidget page;
    auto* box = new QGroupBox(&page);
    auto* edit = new QLineEdit(box);
    auto* button = new QPushButton(&page);
    vq::SetControlsEnabled(&page, false);
    EXPECT_FALSE(box->isEnabled());
    EXPECT_FALSE(button->isEnabled());
    box->setEnabled(true); // the nested one was switched itself, not only through its box
    EXPECT_FALSE(edit->isEnabled());
    vq::SetControlsEnabled(&page, true);
    EXPECT_TRUE(edit->isEnabled());
    EXPECT_TRUE(page.isEnabled());
}

// ShowModalForm calls the given function with the owner, shows the widget it returns, waits until
// that is closed and then deletes it.
TEST(UiHelpers, ShowModalFormShowsAndReleases) {
    QPointer<QWidget> seen;
    // A pointer that cannot be real and is never followed. It differs from MainForm() even when
    // that is null, so the check below proves that the function was called.
    QWidget* owner = reinterpret_cast<QWidget*>(1);
    vq::ShowModalForm([&](QWidget* o) -> QWidget* {
        owner = o;
        auto* dialog = new QDialog(o);
        seen = dialog;
        // Fires once the event loop runs, which happens while ShowModalForm waits. Without the
        // accept() in it the call would not return.
        QTimer::singleShot(0, dialog, [dialog] {
            EXPECT_TRUE(dialog->isVisible());
            EXPECT_TRUE(dialog->isModal());
            dialog->accept();
        });
        return dialog;
    });
    EXPECT_EQ(owner, vq::MainForm());
    EXPECT_TRUE(seen.isNull()); // released

    QPointer<QWidget> plain;
    // The same for a widget that is no dialog: the helper itself must make it a window of its own
    // and application modal, and closing it must end the wait.
    vq::ShowModalForm([&](QWidget* o) -> QWidget* {
        auto* w = new QWidget(o);
        plain = w;
        QTimer::singleShot(0, w, [w] {
            EXPECT_TRUE(w->isWindow());
            EXPECT_EQ(w->windowModality(), Qt::ApplicationModal);
            w->close();
        });
        return w;
    });
    // QPointer becomes null when its object is destroyed, so this shows that the widget was
    // deleted and not merely hidden.
    EXPECT_TRUE(plain.isNull());
}

} // namespace
