// The permission prompt: defaults, the first question, the view's command, repeated and
// concurrent requests (each answer releases its own waiters at once), the refused close,
// the limits that act at once, and what the prompt tells about the asking program.

#include <gtest/gtest.h>

#include <QCheckBox>
#include <QLabel>
#include <QPushButton>
#include <QSpinBox>
#include <QKeyEvent>

#include <arpa/inet.h>
#include <unistd.h>

#include "PromptFixture.h"
#include "shell/Settings.h"
#include "startup/StartupSettings.h"
#include "ui/AskPermissions.h"
#include "ui/TfrmAppQueryDlg.h"

namespace vq::test {
namespace {

// Each test asks for a program's permissions, acts on the prompt as a user would and checks the
// stored answer, the list of pending programs and the callbacks. Callbacks and window deletion go
// through the event loop in most cases, so tests serve it with RunUntil and FlushReleased before
// they look.
class Prompt : public ModelTest {
protected:
    // These settings are shared by all tests of the process. ResumePermissionWaits() undoes the
    // EndPermissionWaits() of an earlier test; without it every later request would be released at
    // once and no prompt would open.
    Prompt() {
        MakeFolders(env.Home());
        ApplyDefaultPermissions = false;
        DefaultPermissions = kFactoryPermissions;
        ResumePermissionWaits();
    }
    // Deletes the prompts already released while the model is still there: the base class, which
    // holds the programs they point to, is destroyed after this body.
    ~Prompt() override {
        ApplyDefaultPermissions = false;
        DefaultPermissions = TPerms{};
        FlushReleased();
    }

    // Opens the prompt for app and serves the event loop until it is decided; `act` runs on
    // the open prompt.
    void Ask(TxoCApplication* app, bool forced, const std::function<void(TfrmAppQueryDlg*)>& act) {
        // Set up before the question, so that it acts whether the call below returns at once or
        // waits in an event loop of its own. It looks every 10 ms until a prompt is visible and
        // then runs act once. An act that leaves the prompt unanswered makes the wait below fail
        // after 20 s.
        Whenever([act] {
            TfrmAppQueryDlg* dialog = VisibleWindow<TfrmAppQueryDlg>();
            if (!dialog)
                return false;
            act(dialog);
            return true;
        });
        bool decided = false;
        AskApplicationPermissions(app, forced, [&decided] { decided = true; });
        EXPECT_TRUE(RunUntil([&decided] { return decided; }));
    }
};

TEST_F(Prompt, DefaultsAreGivenSilentlyAndAgainAtTheNextCheck) {
    ApplyDefaultPermissions = true;
    TxoCApplication* app = App("/usr/bin/newcomer");
    ASSERT_TRUE(app->AskUser);
    // No event loop is served here: with defaults on, the permissions are filled in before the
    // call returns.
    AskApplicationPermissions(app, false);
    EXPECT_EQ(app->Perms.Zones, 7);
    EXPECT_EQ(app->Perms.Allowed, 1);
    EXPECT_EQ(app->Perms.Incoming, 1);
    EXPECT_TRUE(app->AskUser) << "stays unknown, never stored";
    EXPECT_TRUE(Windows<TfrmAppQueryDlg>().empty());

    // Wipes the given permissions but leaves AskUser set, so the zone check has to ask again
    // through the hook and sees the defaults filled in anew.
    app->Perms = TPerms{};
    link.OnApplicationQuery = [](TxoCApplication* a) { AskApplicationPermissions(a, false); };
    EXPECT_TRUE(app->IsZoneAllowed(ZoneInternet)) << "the defaults come again";
    EXPECT_TRUE(Windows<TfrmAppQueryDlg>().empty());
}

TEST_F(Prompt, NewApplicationOpensWithEverythingCheckedAndAllowDecides) {
    TxoCApplication* app = App("/usr/bin/firstcomer");
    // The window is checked inside the callback, as it is open only until the button is clicked.
    Ask(app, false, [app](TfrmAppQueryDlg* d) {
        EXPECT_EQ(d->Label3->text(), "firstcomer");
        EXPECT_EQ(d->Label3->toolTip(), "/usr/bin/firstcomer");
        EXPECT_EQ(d->windowTitle(), "firstcomer permissions");
        EXPECT_TRUE(d->windowFlags() & Qt::WindowStaysOnTopHint);
        EXPECT_TRUE(d->windowFlags() & Qt::FramelessWindowHint);
        for (QCheckBox* box : {d->CheckBox1, d->CheckBox2, d->CheckBox3, d->CheckBox4})
            EXPECT_TRUE(box->isChecked()) << box->objectName().toStdString();
        EXPECT_FALSE(d->chkDL->isChecked());
        EXPECT_FALSE(d->chkUL->isChecked());
        // The limit fields start at 10 kB/s but stay disabled until their check box is ticked.
        EXPECT_EQ(d->udDL->value(), 10);
        EXPECT_EQ(d->udUL->value(), 10);
        EXPECT_FALSE(d->udDL->isEnabled());
        // A program is in PendingApps from the opening of its prompt until the answer.
        EXPECT_EQ(PendingApps, std::vector<TxoCApplication*>{app});
        EXPECT_TRUE(app->AskUser);
        d->Button1->click();
    });
    EXPECT_FALSE(app->AskUser);
    EXPECT_EQ(app->Perms.Zones, 7);
    EXPECT_EQ(app->Perms.Allowed, 1);
    EXPECT_EQ(app->Perms.Incoming, 1);
    EXPECT_TRUE(PendingApps.empty());
    // An answered prompt is hidden at once but deleted later, so it would still be counted without
    // this.
    FlushReleased();
    EXPECT_TRUE(Windows<TfrmAppQueryDlg>().empty()) << "the window is released after the answer";
}

TEST_F(Prompt, BlockStoresTheShownChoicesAndTheApplicationIsKnownAfterwards) {
    TxoCApplication* app = App("/usr/bin/blocked");
    Ask(app, false, [](TfrmAppQueryDlg* d) {
        d->CheckBox5->click(); // "Advanced"
        EXPECT_TRUE(d->Panel1->isVisible());
        // "Local" has the value 1 in Zones, so unticking it turns 7 into 6. "Block" keeps these
        // choices and sets Allowed to 0, which refuses the zone check below.
        d->CheckBox1->click(); // no "Local"
        d->CheckBox4->click(); // no incoming
        d->Button2->click();
    });
    EXPECT_FALSE(app->AskUser);
    EXPECT_EQ(app->Perms.Zones, 6);
    EXPECT_EQ(app->Perms.Allowed, 0);
    EXPECT_EQ(app->Perms.Incoming, 0);
    EXPECT_FALSE(app->IsZoneAllowed(ZoneInternet));
    FlushReleased();
    // The "Advanced" choice is kept for the next prompt.
    EXPECT_TRUE(ReadSetting("general", "advanced", false));
}

TEST_F(Prompt, ViewCommandShowsTheCurrentPermissionsAndKeepsTheLimits) {
    ApplyDefaultPermissions = true; // a forced question opens all the same
    TxoCApplication* app = App("/usr/bin/known");
    // Zones 4 is the single zone of CheckBox2, so that box alone is expected ticked; the last 0 is
    // incoming, shown by CheckBox4.
    app->Perms = TPerms{4, 1, 0};
    app->AskUser = false; // the traffic view clears it before asking
    app->LimDL = true;
    app->LimUL = false;
    app->DLLimit = 20480;
    // Not a whole number of kB: 3000 / 1024 is shown as 2. Writing the shown value back would turn
    // the limit into 2048, so only a field the user changes may be stored.
    app->ULLimit = 3000;
    Ask(app, true, [app](TfrmAppQueryDlg* d) {
        // The prompt has set the flag again, although the caller cleared it before asking.
        EXPECT_TRUE(app->AskUser) << "being asked";
        EXPECT_TRUE(d->CheckBox2->isChecked());
        EXPECT_FALSE(d->CheckBox1->isChecked());
        EXPECT_FALSE(d->CheckBox3->isChecked());
        EXPECT_FALSE(d->CheckBox4->isChecked());
        EXPECT_TRUE(d->chkDL->isChecked());
        EXPECT_FALSE(d->chkUL->isChecked());
        EXPECT_TRUE(d->udDL->isEnabled());
        EXPECT_EQ(d->udDL->value(), 20);
        EXPECT_EQ(d->udUL->value(), 2);
        d->Button1->click();
    });
    EXPECT_TRUE(app->LimDL);
    EXPECT_FALSE(app->LimUL);
    EXPECT_EQ(app->DLLimit, 20480);
    EXPECT_EQ(app->ULLimit, 3000) << "an untouched field keeps its limit";
    EXPECT_EQ(app->Perms.Zones, 4);
}

TEST_F(Prompt, LimitsTakeEffectAtOnce) {
    TxoCApplication* app = App("/usr/bin/limited");
    Ask(app, false, [app](TfrmAppQueryDlg* d) {
        // The limits are written by the controls themselves, while zones and incoming wait for a
        // button.
        d->chkDL->click();
        EXPECT_TRUE(app->LimDL);
        EXPECT_TRUE(d->udDL->isEnabled());
        // From 10 to 11, and 11 * 1024 = 11264 bytes per second. The upload field goes from 10 to
        // 15 in the same way, giving 15360.
        d->udDL->stepUp(); // one click of the up arrow from 10
        EXPECT_EQ(app->DLLimit, 11264);
        d->chkUL->click();
        d->udUL->stepBy(5);
        EXPECT_EQ(app->ULLimit, 15 * 1024);
        EXPECT_TRUE(app->AskUser) << "zones wait for the buttons";
        d->Button1->click();
    });
    EXPECT_TRUE(app->LimDL);
    EXPECT_TRUE(app->LimUL);
}

TEST_F(Prompt, CloseIsRefusedUntilAnswered) {
    TxoCApplication* app = App("/usr/bin/stubborn");
    std::vector<QString> told;
    Ask(app, false, [&told](TfrmAppQueryDlg* d) {
        // Takes the place of the message to the user, so the text can be checked and no message
        // box waits for a click.
        d->Inform = [&told](const QString& text) { told.push_back(text); };
        // close() returns false when the window refuses. The same window closes by itself once a
        // button has been clicked.
        EXPECT_FALSE(d->close());
        EXPECT_TRUE(d->isVisible());
        d->Button2->click();
        EXPECT_FALSE(d->isVisible()) << "after an answer it closes";
    });
    ASSERT_EQ(told.size(), 1u);
    EXPECT_EQ(told[0], "Please select application permissions.");
    EXPECT_FALSE(app->AskUser);
}

TEST_F(Prompt, SecondRequestForTheSameApplicationJoinsTheOpenPrompt) {
    TxoCApplication* app = App("/usr/bin/twice");
    // Counters rather than flags: a callback called twice would make the wait below run out
    // instead of passing unseen.
    int first = 0, second = 0;
    AskApplicationPermissions(app, false, [&first] { ++first; });
    AskApplicationPermissions(app, false, [&second] { ++second; });
    EXPECT_EQ(Windows<TfrmAppQueryDlg>().size(), 1u);
    EXPECT_EQ(PendingApps, std::vector<TxoCApplication*>{app});
    EXPECT_EQ(first + second, 0) << "nobody answered yet";
    // One click answers both requests, as they share the window.
    VisibleWindow<TfrmAppQueryDlg>()->Button1->click();
    ASSERT_TRUE(RunUntil([&] { return first == 1 && second == 1; }));
    EXPECT_FALSE(app->AskUser);
    EXPECT_TRUE(PendingApps.empty());
    FlushReleased();
    EXPECT_TRUE(Windows<TfrmAppQueryDlg>().empty());
}

// Two programs ask at once. Whichever prompt is answered first releases its own program at
// once, while the other prompt stays open; the order of opening does not matter.
TEST_F(Prompt, EachAnswerReleasesItsOwnProgramInEitherOrder) {
    for (const bool firstOpenedFirst : {true, false}) {
        SCOPED_TRACE(firstOpenedFirst ? "the first opened is answered first"
                                      : "the last opened is answered first");
        // Each round takes new programs, because those of the first round are already decided and
        // the test needs two undecided ones.
        TxoCApplication* a = App(firstOpenedFirst ? "/usr/bin/early1" : "/usr/bin/early2");
        TxoCApplication* b = App(firstOpenedFirst ? "/usr/bin/late1" : "/usr/bin/late2");
        bool aDone = false, bDone = false;
        AskApplicationPermissions(a, false, [&aDone] { aDone = true; });
        AskApplicationPermissions(b, false, [&bDone] { bDone = true; });
        ASSERT_EQ(PendingApps.size(), 2u);
        TxoCApplication* answered = firstOpenedFirst ? a : b;
        TxoCApplication* waiting = firstOpenedFirst ? b : a;
        // References to the flags of the two roles, so that the checks below read the same in both
        // rounds.
        bool& answeredDone = firstOpenedFirst ? aDone : bDone;
        bool& waitingDone = firstOpenedFirst ? bDone : aDone;
        // Windows() also finds prompts that are hidden and waiting for deletion, so both
        // visibility and program are checked before the click. The second loop needs this too: the
        // first prompt has not been flushed by then.
        for (TfrmAppQueryDlg* d : Windows<TfrmAppQueryDlg>())
            if (d->isVisible() && d->QueriedApp == answered)
                d->Button1->click();
        ASSERT_TRUE(RunUntil([&] { return answeredDone; }));
        // A release that depended on the order of opening would fail here in one of the two
        // rounds.
        EXPECT_FALSE(waitingDone) << "the other prompt is still open";
        EXPECT_EQ(PendingApps, std::vector<TxoCApplication*>{waiting});
        EXPECT_TRUE(waiting->AskUser);
        for (TfrmAppQueryDlg* d : Windows<TfrmAppQueryDlg>())
            if (d->isVisible() && d->QueriedApp == waiting)
                d->Button2->click();
        ASSERT_TRUE(RunUntil([&] { return waitingDone; }));
        // One prompt is allowed and the other blocked, so an answer given to the wrong program
        // would show.
        EXPECT_EQ(answered->Perms.Allowed, 1);
        EXPECT_EQ(waiting->Perms.Allowed, 0);
        EXPECT_TRUE(PendingApps.empty());
        FlushReleased();
    }
}

TEST_F(Prompt, ViewCommandOnAnOpenPromptIsNoAnswer) {
    TxoCApplication* app = App("/usr/bin/undecided");
    bool asked = false, viewed = false;
    AskApplicationPermissions(app, false, [&asked] { asked = true; });
    // A cleared flag looks just like a decision made elsewhere. No events are served between this
    // line and the next call, which has to set the flag again before the watch can see it.
    app->AskUser = false; // what the traffic view's command does first
    AskApplicationPermissions(app, true, [&viewed] { viewed = true; });
    EXPECT_TRUE(app->AskUser) << "still undecided";
    EXPECT_EQ(Windows<TfrmAppQueryDlg>().size(), 1u);
    QCoreApplication::processEvents();
    QThread::msleep(150); // the watch for decisions made elsewhere runs meanwhile
    // Runs the timers that came due during the sleep. If the flag had stayed cleared, the watch
    // would have released both callers by now.
    QCoreApplication::processEvents();
    EXPECT_FALSE(asked);
    EXPECT_FALSE(viewed);
    VisibleWindow<TfrmAppQueryDlg>()->Button2->click();
    // The view's request joined the open prompt, so one button releases both.
    ASSERT_TRUE(RunUntil([&] { return asked && viewed; }));
    EXPECT_FALSE(app->AskUser);
    EXPECT_EQ(app->Perms.Zones, 7) << "decided by the button, not by the view's command";
    EXPECT_EQ(app->Perms.Allowed, 0);
}

TEST_F(Prompt, DecidedElsewhereEndsThePrompt) {
    // Another writer of the stored record decides the application while its prompt is open.
    TxoCApplication* app = App("/usr/bin/decidedelsewhere");
    bool decided = false;
    AskApplicationPermissions(app, false, [&decided] { decided = true; });
    app->Perms = TPerms{7, 1, 1};
    // This is what the open prompt watches for. No button is clicked, so the callback can only
    // come from the event loop served below.
    app->AskUser = false;
    ASSERT_TRUE(RunUntil([&decided] { return decided; }));
    EXPECT_TRUE(PendingApps.empty());
    FlushReleased();
    EXPECT_TRUE(Windows<TfrmAppQueryDlg>().empty());
}

TEST_F(Prompt, ClosingForGoodReleasesEveryWaiterAndLeavesTheApplicationUndecided) {
    TxoCApplication* app = App("/usr/bin/leftover");
    bool decided = false, later = false;
    AskApplicationPermissions(app, false, [&decided] { decided = true; });
    // Calls the waiting callbacks before it returns, so the checks follow without RunUntil. The
    // program keeps AskUser set: nothing was decided for it.
    EndPermissionWaits();
    EXPECT_TRUE(decided);
    EXPECT_TRUE(app->AskUser);
    EXPECT_TRUE(PendingApps.empty());
    EXPECT_FALSE(app->IsZoneAllowed(ZoneInternet)) << "undecided and never answered: refused";
    // From here on a request is released inside the call and opens no window. The constructor of
    // the next test lifts this again.
    AskApplicationPermissions(app, false, [&later] { later = true; });
    EXPECT_TRUE(later) << "nobody will answer any more: released at once";
    FlushReleased();
    EXPECT_TRUE(Windows<TfrmAppQueryDlg>().empty());
}

// What the prompt tells: the full path, the process and its command line, the connection;
// Enter allows; ticking "Advanced" leaves the prompt where it is.
TEST_F(Prompt, ShowsWhoAsksAndEnterAllows) {
    TxoCApplication* app = App("/usr/bin/asker");
    TQueryCause cause;
    // The test's own process id, so that there is a running process whose command line the prompt
    // can show.
    cause.ProcessId = static_cast<int32_t>(getpid());
    cause.State = 1;
    cause.Address.Address = htonl(0xC0000209); // 192.0.2.9
    cause.Address.Port = htons(8443);
    cause.Zone = ZoneInternet;
    bool decided = false;
    // Called directly rather than through Ask(), which passes no cause. The prompt is already
    // visible when the call returns.
    AskApplicationPermissions(
        app, false, [&decided] { decided = true; }, &cause);
    TfrmAppQueryDlg* d = VisibleWindow<TfrmAppQueryDlg>();
    ASSERT_NE(d, nullptr);
    EXPECT_EQ(d->lblPath->text(), "/usr/bin/asker");
    EXPECT_TRUE(d->lblProcess->text().startsWith(QString("Process %1: ").arg(getpid())))
        << d->lblProcess->text().toStdString();
    // The text is longer than its prefix, so something follows the process id. What it is depends
    // on how the test was started and is not compared.
    EXPECT_GT(d->lblProcess->text().size(), QString("Process %1: ").arg(getpid()).size())
        << "the command line of this test program";
    EXPECT_EQ(d->lblDestination->text(), "Connection to 192.0.2.9:8443 (Internet/Distant)");

    // Moved to a place of its own first, so that a prompt that repositions itself when the panel
    // opens or closes would be noticed.
    d->move(200, 150);
    const QPoint before = d->pos();
    d->CheckBox5->click(); // "Advanced"
    EXPECT_EQ(d->pos(), before);
    d->CheckBox5->click();
    EXPECT_EQ(d->pos(), before);

    // Enter in a control that does not take it (a check box, the limit field) reaches the
    // window, which allows.
    QKeyEvent enter(QEvent::KeyPress, Qt::Key_Return, Qt::NoModifier);
    // Delivered at once and not kept, so an event on the stack will do. The check box does not
    // take the key, and Qt passes it on to the parent up to the window.
    QApplication::sendEvent(d->CheckBox1, &enter);
    ASSERT_TRUE(RunUntil([&decided] { return decided; }));
    EXPECT_EQ(app->Perms.Allowed, 1);
}

TEST_F(Prompt, DestinationTexts) {
    TQueryCause c;
    c.Address.Address = htonl(0x0A000001);
    c.Address.Port = htons(80);
    c.Zone = ZoneLocal;
    const struct {
        uint8_t State;
        const char* Text;
    } cases[] = {{0, ""},
                 {1, "Connection to 10.0.0.1:80 (Local)"},
                 {2, "Connection from 10.0.0.1:80 (Local)"},
                 {3, "Listening on port 80 (Local)"}};
    for (const auto& k : cases) {
        c.State = k.State;
        EXPECT_EQ(TfrmAppQueryDlg::DestinationText(c).toStdString(), k.Text);
    }
    // The kernel path's questions: the host the program looked up, an IPv6 address whole.
    c.State = 1;
    c.Host = "example.org";
    EXPECT_EQ(TfrmAppQueryDlg::DestinationText(c).toStdString(),
              "Connection to example.org 10.0.0.1:80 (Local)");
    c.AddressText = "2001:db8::1";
    c.Zone = ZoneInternet;
    EXPECT_EQ(TfrmAppQueryDlg::DestinationText(c).toStdString(),
              "Connection to example.org [2001:db8::1]:80 (Internet/Distant)");
}

} // namespace
} // namespace vq::test
