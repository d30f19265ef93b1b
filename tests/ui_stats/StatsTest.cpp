/*
 * Checks the overall statistics window, which lists applications with their total upload and
 * download, draws a bar for each in two sets, and shows session and overall sums in labels. The
 * fixture creates the link, a test puts applications with chosen totals on its system, and the
 * window built afterwards lists them. From then on the tests drive it by calling its slots
 * directly: a refresh, a column click or an added application. Two orders exist side by side: the
 * list is sorted, while the bars stay in the order in which the applications arrived.
 */
#include "ui/TfrmStats.h"

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include <QAbstractItemModel>
#include <QBarSet>
#include <QLabel>
#include <QLocale>
#include <QTimer>
#include <QTreeWidget>

#include <gtest/gtest.h>

#include "TestEnv.h"
#include "model/Application.h"
#include "model/NetTracer.h"
#include "model/System.h"
#include "platform/Paths.h"
#include "provider/NetCon.h"
#include "ui/TfrmMain.h"

namespace {

constexpr int64_t MB = 1048576;

class StatsTest : public ::testing::Test {
protected:
    // The US English locale fixes the number texts, such as the comma in 1,024.00 MB. system is
    // borrowed from the link and is valid only as long as the link is.
    void SetUp() override {
        QLocale::setDefault(QLocale(QLocale::English, QLocale::UnitedStates));
        link = std::make_unique<vq::TxoNetCon>(vq::RuntimeFolder());
        system = link->System.get();
    }
    // The window was given a bare pointer to the link, so it goes first. Where a test has already
    // dropped the link, the second reset does nothing.
    void TearDown() override {
        stats.reset();
        link.reset();
    }
    // Totals are in bytes. An application created before MakeStats is listed by the new window
    // without further calls; one created later is handed to AddAppItem. The list shows the last
    // part of the path, so /opt/x/wget appears as wget.
    vq::TxoCApplication* App(const std::string& path, int64_t up, int64_t down) {
        auto* app = new vq::TxoCApplication(system, path, link.get());
        app->TotalUL = up;
        app->TotalDL = down;
        return app;
    }
    TfrmStats& MakeStats() {
        stats = std::make_unique<TfrmStats>(link.get());
        return *stats;
    }
    // The list's captions, top to bottom.
    std::vector<std::string> Order() const {
        std::vector<std::string> names;
        for (int i = 0; i < stats->lvApps->topLevelItemCount(); ++i)
            names.push_back(stats->lvApps->topLevelItem(i)->text(0).toStdString());
        return names;
    }
    // The bar of an application in a series, found through its list item.
    double Bar(QBarSet* set, const std::string& name) const {
        // Goes from the caption to the list item, from there to its application, and then to the
        // application's position in apps, which is the bar's index. With curl created first and
        // wget sorted above it, curl is row 1 but bar 0. A caption that is not listed gives -1,
        // which no bar here has.
        for (int i = 0; i < stats->lvApps->topLevelItemCount(); ++i) {
            QTreeWidgetItem* item = stats->lvApps->topLevelItem(i);
            if (item->text(0).toStdString() == name)
                return set->at(static_cast<int>(
                    std::find_if(apps.begin(), apps.end(),
                                 [&](auto* a) { return a == TfrmStats::ItemApplication(item); }) -
                    apps.begin()));
        }
        return -1;
    }

    vq::test::TempEnv env;
    std::unique_ptr<vq::TxoNetCon> link;
    vq::TxoCSystem* system = nullptr;
    std::unique_ptr<TfrmStats> stats;
    std::vector<vq::TxoCApplication*> apps; // in the order they reached the list
};

TEST_F(StatsTest, ListsEachApplicationOnceWithTotalsIconsAndBars) {
    // A braced list is evaluated left to right, so curl is created before wget and gets the first
    // bar.
    apps = {App("/usr/bin/curl", 3 * MB, MB / 2), App("/opt/x/wget", 5 * MB, 0)};
    TfrmStats& form = MakeStats();
    EXPECT_EQ(form.windowTitle(), "Overall Statistics");
    form.AddAppItem(apps[0]); // the traffic view reports one the list has
    form.AddAppItem(apps[1]);
    ASSERT_EQ(form.lvApps->topLevelItemCount(), 2);
    // The list starts out sorted by upload, largest first: 5 MB before 3 MB.
    EXPECT_EQ(Order(), (std::vector<std::string>{"wget", "curl"}));
    const QTreeWidgetItem* curl = form.lvApps->topLevelItem(1);
    EXPECT_EQ(curl->text(1), "3.0 MB");
    EXPECT_EQ(curl->text(2), "0.5 MB");
    EXPECT_EQ(form.Series1->count(), 2);
    EXPECT_EQ(form.Series2->count(), 2);
    EXPECT_DOUBLE_EQ(Bar(form.Series1, "curl"), 3.0);
    EXPECT_DOUBLE_EQ(Bar(form.Series2, "curl"), 0.5);
    EXPECT_DOUBLE_EQ(Bar(form.Series1, "wget"), 5.0);

    // One that arrives later is sorted in.
    apps.push_back(App("/bin/ssh", 4 * MB, 9 * MB));
    // With 4 MB of upload ssh lands between wget and curl in the list, while its bar goes to the
    // end, index 2. It is already in apps, where Bar looks it up.
    form.AddAppItem(apps[2]);
    EXPECT_EQ(Order(), (std::vector<std::string>{"wget", "ssh", "curl"}));
    EXPECT_DOUBLE_EQ(Bar(form.Series2, "ssh"), 9.0);
}

// Each row: the column clicked (-1 none), then the key and the order that follow.
TEST_F(StatsTest, SortingFollowsTheColumnClicks) {
    apps = {App("/a/beta", 2 * MB, 30 * MB), App("/a/alpha", 3 * MB, 10 * MB),
            App("/a/gamma", 1 * MB, 20 * MB)};
    TfrmStats& form = MakeStats();
    // The size of the key is the column plus one, and a negative key means descending. A click on
    // the current column flips the sign, and a click on another one starts ascending: from -2,
    // column 1 gives 2, then column 2 gives 3 and, clicked again, -3.
    const struct {
        int click;
        int key;
        std::vector<std::string> order;
    } steps[] = {
        {-1, -2, {"alpha", "beta", "gamma"}}, // at start: largest upload first
        {1, 2, {"gamma", "beta", "alpha"}},   // "Total Uploaded" again: reversed
        {2, 3, {"alpha", "gamma", "beta"}},   // "Total Downloaded": smallest first
        {2, -3, {"beta", "gamma", "alpha"}},  // and reversed
        {0, 1, {"alpha", "beta", "gamma"}},   // "Application": by name
        {0, -1, {"gamma", "beta", "alpha"}},
    };
    // The steps share one window, so each result depends on the clicks before it. The key is
    // checked beside the order because alpha, beta, gamma is both the order by name and the order
    // by falling upload.
    for (const auto& step : steps) {
        if (step.click >= 0)
            form.lvAppsColumnClick(step.click);
        EXPECT_EQ(form.SortKey, step.key) << "after a click on " << step.click;
        EXPECT_EQ(Order(), step.order) << "after a click on " << step.click;
    }

    // Totals that grow do not re-sort by themselves; the next added item does.
    form.lvAppsColumnClick(1); // key 2: uploads ascending
    EXPECT_EQ(Order(), (std::vector<std::string>{"gamma", "beta", "alpha"}));
    apps[2]->TotalUL = 9 * MB;
    form.tmrRefreshTimer();
    EXPECT_EQ(Order(), (std::vector<std::string>{"gamma", "beta", "alpha"}));
    apps.push_back(App("/a/delta", 0, 0));
    // Adding sorts the whole list, not just the new item: delta has 0 MB, beta 2, alpha 3, and
    // gamma moves to the end with its new 9.
    form.AddAppItem(apps[3]);
    EXPECT_EQ(Order(), (std::vector<std::string>{"delta", "beta", "alpha", "gamma"}));

    // Keys out of range compare equal.
    const QTreeWidgetItem* a = form.lvApps->topLevelItem(0);
    const QTreeWidgetItem* b = form.lvApps->topLevelItem(1);
    // Valid keys are 1 to 3 and their negatives, one pair for each of the three columns.
    for (int key : {0, 4, -4}) {
        form.SortKey = key;
        EXPECT_EQ(form.lvAppsCompare(a, b), 0) << key;
    }
}

TEST_F(StatsTest, RefreshTouchesOnlyWhatChanged) {
    apps = {App("/usr/bin/curl", 3 * MB, MB), App("/usr/bin/wget", MB, 2 * MB)};
    // 1536 * 1024 bytes are 1.5 MB and 1024 * 1024 * 1024 are 1,024 MB, so the session total is
    // 1,025.50. Labels show two decimals, the list one.
    system->Tracer->SessionDL = 1536 * 1024;
    system->Tracer->SessionUL = 1024 * 1024 * 1024;
    system->TotalDL = 5 * MB;
    system->TotalUL = 7 * MB;
    TfrmStats& form = MakeStats();
    // Runs before the signals are connected, so that the counts below start from a window that is
    // up to date.
    form.tmrRefreshTimer();
    EXPECT_EQ(form.lblSessionDL->text(), "1.50 MB");
    EXPECT_EQ(form.lblSessionUL->text(), "1,024.00 MB");
    EXPECT_EQ(form.lblSessionTotal->text(), "1,025.50 MB");
    EXPECT_EQ(form.lblOverallDL->text(), "5.00 MB");
    EXPECT_EQ(form.lblOverallUL->text(), "7.00 MB");
    EXPECT_EQ(form.lblOverallTotal->text(), "12.00 MB");

    // What the list and the chart are told, from here on.
    int listChanges = 0, listMoves = 0;
    std::vector<int> ups, downs;
    QObject::connect(form.lvApps->model(), &QAbstractItemModel::dataChanged,
                     [&] { ++listChanges; });
    QObject::connect(form.lvApps->model(), &QAbstractItemModel::layoutChanged,
                     [&] { ++listMoves; });
    QObject::connect(form.lvApps->model(), &QAbstractItemModel::rowsMoved, [&] { ++listMoves; });
    QObject::connect(form.Series1, &QBarSet::valueChanged, [&](int i) { ups.push_back(i); });
    QObject::connect(form.Series2, &QBarSet::valueChanged, [&](int i) { downs.push_back(i); });

    // A few bytes more do not change the texts: nothing is touched.
    apps[0]->TotalUL += 100;
    // 100 bytes are about 0.0001 MB, so the cell still reads 3.0 MB. The bars are left alone too,
    // although the exact value has changed.
    form.tmrRefreshTimer();
    form.tmrRefreshTimer();
    EXPECT_EQ(listChanges, 0);
    EXPECT_EQ(listMoves, 0);
    EXPECT_TRUE(ups.empty());
    EXPECT_TRUE(downs.empty());

    // wget's download grows: its cell and its two bars follow, nothing else.
    apps[1]->TotalDL = 4 * MB + MB / 2;
    // Both bars of an application are set together: Series1 also reports index 1, though wget's
    // upload stays at 1.0. Only the download cell changes in the list, so the model reports one
    // change.
    form.tmrRefreshTimer();
    EXPECT_EQ(listChanges, 1);
    EXPECT_EQ(listMoves, 0);
    EXPECT_EQ(ups, std::vector<int>{1}); // wget's point
    EXPECT_EQ(downs, std::vector<int>{1});
    EXPECT_DOUBLE_EQ(form.Series2->at(1), 4.5);
    EXPECT_DOUBLE_EQ(form.Series1->at(1), 1.0);
    EXPECT_DOUBLE_EQ(form.Series2->at(0), 1.0);
    EXPECT_EQ(Order(), (std::vector<std::string>{"curl", "wget"}));
    EXPECT_EQ(form.lvApps->topLevelItem(1)->text(2), "4.5 MB");
}

TEST_F(StatsTest, ClearHistoryRebuildsWithZeroTotals) {
    apps = {App("/usr/bin/curl", 3 * MB, MB), App("/usr/bin/wget", MB, 2 * MB)};
    system->TotalUL = 4 * MB;
    system->TotalDL = 3 * MB;
    system->Tracer->SessionUL = 2 * MB;
    TfrmStats& form = MakeStats();
    // Local to the test, so it and the hook that refers to form are gone before TearDown destroys
    // the statistics window and the link.
    TfrmMain main(link.get());
    // Answers the confirmation with yes, so the command runs through without a user.
    main.Confirm = [](const QString&) { return true; };
    main.Hooks.RebuildStatistics = [&form] { form.Rebuild(); };
    main.ClearHistory1->trigger();
    form.tmrRefreshTimer();

    // Two items, not four: the rebuild replaces the old entries and keeps the applications, now
    // with zero totals.
    ASSERT_EQ(form.lvApps->topLevelItemCount(), 2);
    for (int i = 0; i < 2; ++i) {
        EXPECT_EQ(form.lvApps->topLevelItem(i)->text(1), "0.0 MB");
        EXPECT_EQ(form.lvApps->topLevelItem(i)->text(2), "0.0 MB");
    }
    ASSERT_EQ(form.Series1->count(), 2);
    ASSERT_EQ(form.Series2->count(), 2);
    for (int i = 0; i < 2; ++i) {
        EXPECT_EQ(form.Series1->at(i), 0.0);
        EXPECT_EQ(form.Series2->at(i), 0.0);
    }
    EXPECT_EQ(form.lblOverallUL->text(), "0.00 MB");
    EXPECT_EQ(form.lblOverallDL->text(), "0.00 MB");
    EXPECT_EQ(form.lblOverallTotal->text(), "0.00 MB");
    EXPECT_EQ(form.lblSessionUL->text(), "2.00 MB"); // the run's own counters stay
}

// ReleaseLink must come before the link is destroyed. After it, a refresh and a column click have
// to manage without the link, and the list keeps the last texts it showed.
TEST_F(StatsTest, ReleasedLinkIsNotRead) {
    apps = {App("/usr/bin/curl", 3 * MB, MB)};
    TfrmStats& form = MakeStats();
    form.ReleaseLink();
    link.reset();
    form.tmrRefreshTimer();
    form.lvAppsColumnClick(2);
    // The slot was called by hand above; the timer itself must no longer run.
    EXPECT_FALSE(form.tmrRefresh->isActive());
    EXPECT_EQ(form.lvApps->topLevelItem(0)->text(1), "3.0 MB");
}

} // namespace
