// The permission prompt: defaults, the first question, the view's command, repeated and
// nested requests, the refused close and the limits that act at once.

#include <gtest/gtest.h>

#include <QCheckBox>
#include <QLabel>
#include <QPushButton>
#include <QSpinBox>

#include "PromptFixture.h"
#include "shell/Settings.h"
#include "startup/StartupSettings.h"
#include "ui/AskPermissions.h"
#include "ui/TfrmAppQueryDlg.h"

namespace vq::test {
namespace {

class Prompt : public ModelTest {
protected:
    Prompt() {
        MakeFolders(env.Home());
        ApplyDefaultPermissions = false;
        DefaultPermissions = kFactoryPermissions;
        ResumePermissionWaits();
    }
    ~Prompt() override {
        ApplyDefaultPermissions = false;
        DefaultPermissions = TPerms{};
        FlushReleased();
    }

    // Opens the prompt for app; `act` runs on the open prompt inside the wait.
    void Ask(TxoCApplication* app, bool forced, const std::function<void(TfrmAppQueryDlg*)>& act) {
        Whenever([act] {
            TfrmAppQueryDlg* dialog = VisibleWindow<TfrmAppQueryDlg>();
            if (!dialog)
                return false;
            act(dialog);
            return true;
        });
        AskApplicationPermissions(app, forced);
    }
};

TEST_F(Prompt, DefaultsAreGivenSilentlyAndAgainAtTheNextCheck) {
    ApplyDefaultPermissions = true;
    TxoCApplication* app = App("/usr/bin/newcomer");
    ASSERT_TRUE(app->AskUser);
    AskApplicationPermissions(app, false);
    EXPECT_EQ(app->Perms.Zones, 7);
    EXPECT_EQ(app->Perms.Allowed, 1);
    EXPECT_EQ(app->Perms.Incoming, 1);
    EXPECT_TRUE(app->AskUser) << "stays unknown, never stored";
    EXPECT_TRUE(Windows<TfrmAppQueryDlg>().empty());

    app->Perms = TPerms{};
    link.OnApplicationQuery = [](TxoCApplication* a) { AskApplicationPermissions(a, false); };
    EXPECT_TRUE(app->IsZoneAllowed(ZoneInternet)) << "the defaults come again";
    EXPECT_TRUE(Windows<TfrmAppQueryDlg>().empty());
}

TEST_F(Prompt, NewApplicationOpensWithEverythingCheckedAndAllowDecides) {
    TxoCApplication* app = App("/usr/bin/firstcomer");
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
        EXPECT_EQ(d->udDL->value(), 10);
        EXPECT_EQ(d->udUL->value(), 10);
        EXPECT_FALSE(d->udDL->isEnabled());
        EXPECT_EQ(PendingApps, std::vector<TxoCApplication*>{app});
        EXPECT_TRUE(app->AskUser);
        d->Button1->click();
    });
    EXPECT_FALSE(app->AskUser);
    EXPECT_EQ(app->Perms.Zones, 7);
    EXPECT_EQ(app->Perms.Allowed, 1);
    EXPECT_EQ(app->Perms.Incoming, 1);
    EXPECT_TRUE(PendingApps.empty());
    FlushReleased();
    EXPECT_TRUE(Windows<TfrmAppQueryDlg>().empty()) << "the window is released after the answer";
}

TEST_F(Prompt, BlockStoresTheShownChoicesAndTheApplicationIsKnownAfterwards) {
    TxoCApplication* app = App("/usr/bin/blocked");
    Ask(app, false, [](TfrmAppQueryDlg* d) {
        d->CheckBox5->click(); // "Advanced"
        EXPECT_TRUE(d->Panel1->isVisible());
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
    app->Perms = TPerms{4, 1, 0};
    app->AskUser = false; // the traffic view clears it before asking
    app->LimDL = true;
    app->LimUL = false;
    app->DLLimit = 20480;
    app->ULLimit = 3000;
    Ask(app, true, [app](TfrmAppQueryDlg* d) {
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
        d->chkDL->click();
        EXPECT_TRUE(app->LimDL);
        EXPECT_TRUE(d->udDL->isEnabled());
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
        d->Inform = [&told](const QString& text) { told.push_back(text); };
        EXPECT_FALSE(d->close());
        EXPECT_TRUE(d->isVisible());
        d->Button2->click();
        EXPECT_FALSE(d->isVisible()) << "after an answer it closes";
    });
    ASSERT_EQ(told.size(), 1u);
    EXPECT_EQ(told[0], "Please select application permissions.");
    EXPECT_FALSE(app->AskUser);
}

TEST_F(Prompt, SecondRequestForTheSameApplicationWaitsWithoutASecondWindow) {
    TxoCApplication* app = App("/usr/bin/twice");
    TxoCApplication* other = App("/usr/bin/other");
    bool secondReturned = false, otherAsked = false;
    int ticks = 0;
    QTimer clock;
    QObject::connect(&clock, &QTimer::timeout, [&ticks] { ++ticks; });
    clock.start(20);
    Whenever([&] {
        if (!VisibleWindow<TfrmAppQueryDlg>())
            return false;
        // Another socket of the same application asks again, from inside the first wait.
        QTimer::singleShot(0, [&] {
            AskApplicationPermissions(app, false);
            secondReturned = true;
        });
        // And an unknown application of its own gets its own window.
        QTimer::singleShot(50, [&] {
            otherAsked = true;
            AskApplicationPermissions(other, false);
        });
        Whenever([&] {
            if (!otherAsked || Windows<TfrmAppQueryDlg>().size() < 2)
                return false;
            EXPECT_EQ(PendingApps.size(), 2u);
            EXPECT_FALSE(secondReturned);
            const int before = ticks;
            Whenever([&, before] {
                if (ticks < before + 3)
                    return false; // timers keep running during the waits
                for (TfrmAppQueryDlg* d : Windows<TfrmAppQueryDlg>())
                    if (d->isVisible())
                        d->Button1->click();
                return true;
            });
            return true;
        });
        return true;
    });
    AskApplicationPermissions(app, false);
    EXPECT_FALSE(app->AskUser);
    EXPECT_FALSE(other->AskUser);
    EXPECT_TRUE(secondReturned);
    EXPECT_TRUE(PendingApps.empty());
    FlushReleased();
    EXPECT_TRUE(Windows<TfrmAppQueryDlg>().empty());
}

TEST_F(Prompt, ViewCommandOnAnOpenPromptIsNoAnswer) {
    TxoCApplication* app = App("/usr/bin/undecided");
    bool viewAsking = false, viewReturned = false;
    Whenever([&] {
        if (!VisibleWindow<TfrmAppQueryDlg>())
            return false;
        QTimer::singleShot(0, [&] {
            app->AskUser = false; // what the traffic view's command does first
            viewAsking = true;
            AskApplicationPermissions(app, true);
            viewReturned = true;
        });
        Whenever([&] {
            TfrmAppQueryDlg* d = VisibleWindow<TfrmAppQueryDlg>();
            if (!d || !viewAsking)
                return false;
            EXPECT_TRUE(app->AskUser) << "still undecided";
            EXPECT_EQ(Windows<TfrmAppQueryDlg>().size(), 1u);
            d->Button2->click();
            return true;
        });
        return true;
    });
    AskApplicationPermissions(app, false);
    EXPECT_TRUE(viewReturned);
    EXPECT_FALSE(app->AskUser);
    EXPECT_EQ(app->Perms.Zones, 7) << "decided by the button, not by the view's command";
    EXPECT_EQ(app->Perms.Allowed, 0);
}

TEST_F(Prompt, ClosingForGoodEndsTheWaitAndLeavesTheApplicationUndecided) {
    TxoCApplication* app = App("/usr/bin/leftover");
    Whenever([] {
        if (!VisibleWindow<TfrmAppQueryDlg>())
            return false;
        EndPermissionWaits();
        return true;
    });
    AskApplicationPermissions(app, false);
    EXPECT_TRUE(app->AskUser);
    EXPECT_TRUE(PendingApps.empty());
    EXPECT_FALSE(app->IsZoneAllowed(ZoneInternet)) << "undecided and never answered: refused";
}

} // namespace
} // namespace vq::test
