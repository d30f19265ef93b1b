// How the traffic view follows the tree: rows per event, the inactive applications, the
// selection and summary, the context menu, columns and counters.
#include <QAction>
#include <QLabel>
#include <QMenu>
#include <QRadioButton>

#include "ViewFixture.h"
#include "shell/Settings.h"
#include "ui/NodeCaption.h"
#include "ui/TframeLimit.h"
#include "ui/TframePriority.h"
#include "ui/TfrmTCTree.h"
#include "ui/TxoTraceGraph.h"

namespace vq::test {
namespace {

// Drives a live TfrmTC over a real TxoNetCon tree and checks that rows, selection, editors, menus
// and hooks follow changes to the tree. A test usually builds nodes through the fixture's App,
// Instance and Socket after MakeView, so the view learns of them as they appear, then reads the
// result back from the row model, the widgets or the recorded hook calls. Settings and stored
// applications have to be written before MakeView to take part in the view's creation. The fixture
// holds the link and the view separately, which lets a test destroy either one first.
TEST_F(ViewTest, SystemRowIsAddedFocusedAndSelectedAtCreation) {
    MakeView();
    ASSERT_EQ(view->vstModel->TopRows().size(), 1u);
    RowData* row = SystemRow();
    ASSERT_NE(row, nullptr);
    EXPECT_EQ(row->ImageIndex, 0);
    EXPECT_EQ(view->SelectedNode, link->System.get());
    EXPECT_EQ(TfrmTCModel::RowOf(view->vst->currentIndex()), row);
    EXPECT_EQ(view->ULEditor->BoundNode, link->System.get());
    EXPECT_EQ(view->DLEditor->BoundNode, link->System.get());
    EXPECT_EQ(view->windowTitle(), "Traffic Control");
}

// The application is made current before the first show, so finding the system selected afterwards
// proves that show moved the focus. The second show has to leave the same choice alone.
TEST_F(ViewTest, ShowingFocusesTheSystemOnlyTheFirstTime) {
    MakeView();
    TxoCApplication* app = App("/usr/bin/paged");
    Instance(app);
    view->vst->setCurrentIndex(view->vstModel->IndexOf(Row(app)));
    view->show();
    EXPECT_EQ(view->SelectedNode, link->System.get());
    view->vst->setCurrentIndex(view->vstModel->IndexOf(Row(app)));
    view->hide(); // its page goes to the back and comes to the front again
    view->show();
    EXPECT_EQ(view->SelectedNode, app);
}

TEST_F(ViewTest, InactiveApplicationGetsItsRowJustBeforeItsFirstInstance) {
    // Stored before MakeView, because applications in the registry are loaded when the view is
    // made. The application then exists in the tree with neither a row nor a tray call.
    StoreApplication("/usr/bin/stored-one");
    MakeView();
    TxoCApplication* app = link->System->FindApplication("/usr/bin/stored-one");
    ASSERT_NE(app, nullptr);
    EXPECT_EQ(Row(app), nullptr);
    EXPECT_TRUE(trayAdded.empty());

    TxoCApplication* other = App("/usr/bin/other");
    EXPECT_EQ(Row(other), nullptr); // a new application has no instance yet either
    TxoCInstance* otherInstance = Instance(other);

    std::vector<TxoNetNode*> added;
    // Connected after the other application already has its rows, so the list holds just the
    // insertions caused by the next Instance call. A top-level insertion has no parent row, hence
    // the fallback to TopRows.
    QObject::connect(view->vstModel, &QAbstractItemModel::rowsInserted,
                     [&](const QModelIndex& parent, int first, int) {
                         RowData* p = TfrmTCModel::RowOf(parent);
                         auto& rows = p ? p->Rows : view->vstModel->TopRows();
                         added.push_back(rows[static_cast<size_t>(first)]->Node);
                     });
    TxoCInstance* instance = Instance(app);
    ASSERT_EQ(added.size(), 2u);
    EXPECT_EQ(added[0], app);
    EXPECT_EQ(added[1], instance);
    // Row order follows the moment a row is added, not the age of the application: app was loaded
    // with the view, yet it comes after other, whose instance appeared first.
    EXPECT_EQ(SubNodes(SystemRow()), (std::vector<TxoNetNode*>{other, app}));
    EXPECT_EQ(SubNodes(Row(app)), (std::vector<TxoNetNode*>{instance}));
    EXPECT_EQ(trayAdded, (std::vector<TxoCApplication*>{other, app}));
    EXPECT_EQ(statsAdded, (std::vector<TxoCApplication*>{other, app}));
    EXPECT_TRUE(view->vst->isExpanded(view->vstModel->IndexOf(Row(app))));

    TxoCSocket* socket = Socket(instance, 77);
    ASSERT_NE(Row(socket), nullptr);
    EXPECT_EQ(Row(socket)->ParentRow, Row(instance));
    EXPECT_EQ(Row(socket)->ImageIndex, 3);
    // An instance row shows the same image as its application's row.
    EXPECT_EQ(Row(instance)->ImageIndex, Row(app)->ImageIndex);
    EXPECT_NE(Row(otherInstance), nullptr);
}

TEST_F(ViewTest, RowsAreNeverRebuiltWholesale) {
    MakeView();
    // Counts the two signals that would tell the tree widget to discard or re-sort everything.
    // Both have to stay at zero through 20 insertions, a sweep and a removal.
    int resets = 0, layouts = 0;
    std::vector<std::pair<QModelIndex, QModelIndex>> changed;
    QObject::connect(view->vstModel, &QAbstractItemModel::modelReset, [&] { ++resets; });
    QObject::connect(view->vstModel, &QAbstractItemModel::layoutChanged, [&] { ++layouts; });
    QObject::connect(view->vstModel, &QAbstractItemModel::dataChanged,
                     [&](const QModelIndex& first, const QModelIndex& last) {
                         changed.emplace_back(first, last);
                     });
    TxoCApplication* app = App("/usr/bin/churn");
    TxoCInstance* instance = Instance(app);
    for (int i = 0; i < 20; ++i)
        Socket(instance, 100 + i);
    // Drops the changes reported while the rows were being built, so the count below belongs to
    // the sweep alone.
    changed.clear();
    link->System->Tracer->Tick(); // one sweep: every node's tracer closes a sample
    // One signal per node: the system, the application, the instance and 20 sockets make 23.
    EXPECT_EQ(changed.size(), 1u + 1 + 1 + 20);
    for (const auto& [first, last] : changed) {
        // A signal may span several columns but just one row, so first and last have to agree on
        // row and parent.
        EXPECT_EQ(first.row(), last.row());
        EXPECT_EQ(first.parent(), last.parent());
    }
    // The sockets go with their instance. The application keeps its own row, now without sub-rows,
    // even though it has become inactive.
    delete instance;
    EXPECT_EQ(Row(app)->Rows.size(), 0u);
    EXPECT_EQ(resets, 0);
    EXPECT_EQ(layouts, 0);
}

TEST_F(ViewTest, ShowInactiveOffAndOnAddsEachApplicationOnce) {
    StoreApplication("/usr/bin/idle-a");
    StoreApplication("/usr/bin/idle-b");
    // Written ahead of MakeView, since the view takes its initial ShowInactive from the settings.
    WriteSetting("general", "ShowInactive", true);
    MakeView();
    EXPECT_TRUE(view->ShowInactive);
    TxoCApplication* a = link->System->FindApplication("/usr/bin/idle-a");
    TxoCApplication* b = link->System->FindApplication("/usr/bin/idle-b");
    TxoCApplication* busy = App("/usr/bin/busy");
    Instance(busy);
    ASSERT_NE(Row(a), nullptr);
    ASSERT_NE(Row(b), nullptr);
    // FakeFloating writes this flag through a pointer, true on construction and false from its
    // widget's destructor, so the variable has to outlive the window.
    bool floatingAlive = false;
    new FakeFloating(view.get(), a, &floatingAlive);
    bool otherFloatingAlive = false;
    new FakeFloating(view.get(), busy, &otherFloatingAlive);
    ASSERT_EQ(view->FloatingWindows.size(), 2);

    view->SetShowInactive(false);
    EXPECT_FALSE(view->ShowInactive);
    EXPECT_EQ(Row(a), nullptr);
    EXPECT_EQ(Row(b), nullptr);
    // Hiding inactive applications spares busy because it has an instance. Its floating window
    // survives too, while the window of a is destroyed along with the row.
    EXPECT_EQ(SubNodes(SystemRow()), (std::vector<TxoNetNode*>{busy}));
    EXPECT_EQ(trayRemoved, (std::vector<TxoCApplication*>{a, b}));
    EXPECT_EQ(trayRemovedNames, (std::vector<std::string>{"idle-a", "idle-b"}));
    EXPECT_FALSE(floatingAlive);
    EXPECT_TRUE(otherFloatingAlive);
    EXPECT_EQ(view->FloatingWindows.size(), 1);

    // The list of added items only grows, so the switch back on is measured as a difference: a and
    // b add two entries, and the repeated call adds none.
    const size_t statsBefore = statsAdded.size();
    view->SetShowInactive(true);
    view->SetShowInactive(true); // no change: nothing added twice
    // Rows that return are appended, so a and b now follow busy although they were loaded before
    // it.
    EXPECT_EQ(SubNodes(SystemRow()), (std::vector<TxoNetNode*>{busy, a, b}));
    EXPECT_EQ(statsAdded.size(), statsBefore + 2);
    EXPECT_EQ(std::count(statsAdded.begin(), statsAdded.end(), a), 2); // once per row added

    view.reset();
    // The fallback is false, so a missing entry cannot pass for a stored true.
    EXPECT_TRUE(ReadSetting("general", "ShowInactive", false));
}

TEST_F(ViewTest, RemovingTheSelectedNodeKeepsTheSummaryAndEmptiesTheGraph) {
    MakeView();
    TxoCApplication* app = App("/usr/bin/leaving");
    TxoCInstance* instance = Instance(app);
    TxoCSocket* socket = Socket(instance, 5);
    // Direction 1 is download. 3 * 1024 bytes divided by 1024 gives the 3.00 kB expected in the
    // summary, and upload stays at zero.
    socket->AddTraffic(TxoTraffic{1, 3 * 1024});
    // Closes a sample, which gives the graph an entry at index 0 to read.
    link->System->Tracer->Tick();

    view->vst->setCurrentIndex(view->vstModel->IndexOf(Row(socket)));
    ASSERT_EQ(view->SelectedNode, socket);
    EXPECT_EQ(view->lblDownloadsValue->text(), "3.00 kB");
    EXPECT_EQ(view->lblUploadsValue->text(), "0.00 kB");
    EXPECT_EQ(view->lblTotalValue->text(), "3.00 kB");
    const QString caption = view->lblCaption->text();
    EXPECT_EQ(caption, "new at local zone");
    long double value = 0, time = 0;
    // The first argument is the sample index, with 0 the newest, and the second picks upload (0)
    // or download (1).
    view->xoTraceGraph1ReadValue(0, 1, value, time);
    EXPECT_GT(time, 0);

    // Deleting the selected node has to clear each pointer to it, in SelectedNode and in both
    // limit editors, or they would dangle. The summary labels hold plain text and may keep their
    // last values.
    delete socket;
    EXPECT_EQ(view->SelectedNode, nullptr);
    EXPECT_EQ(view->lblDownloadsValue->text(), "3.00 kB");
    EXPECT_EQ(view->lblCaption->text(), caption);
    EXPECT_EQ(view->ULEditor->BoundNode, nullptr);
    EXPECT_EQ(view->DLEditor->BoundNode, nullptr);
    // The focus did not wander to a neighbour (which would select it).
    EXPECT_FALSE(view->vst->currentIndex().isValid());
    // Cleared so that values from the earlier read cannot linger if the callback leaves its
    // outputs untouched.
    value = time = 0;
    view->xoTraceGraph1ReadValue(0, 1, value, time);
    EXPECT_EQ(value, 0);
    EXPECT_EQ(time, 0);
}

TEST_F(ViewTest, RemovingABoundApplicationUnbindsThePriorityEditor) {
    MakeView();
    // The priority column starts hidden, and the priority editor is not shown over a hidden
    // column, so it is switched on before the editor is expected to bind.
    view->SetColumnVisible(TfrmTC::colPriority, true);
    view->resize(900, 500);
    view->show();
    TxoCApplication* app = App("/usr/bin/prio-bound");
    Instance(app);
    Settle();
    view->vst->setCurrentIndex(view->vstModel->IndexOf(Row(app)));
    // The editors are checked after a forced repaint, because repaint paints at once whereas
    // update would only queue the work.
    view->vst->viewport()->repaint();
    ASSERT_EQ(view->PriorityEditor->BoundApplication, app);
    view->SetShowInactive(true);
    view->SetShowInactive(false); // app still has an instance: keeps its row
    ASSERT_NE(Row(app), nullptr);
    // Removes the application's only instance. The row stays until inactive applications are
    // hidden, and the switch has to go on first because setting it to its current value changes
    // nothing.
    delete app->Child(0);
    view->SetShowInactive(true);
    view->SetShowInactive(false); // now inactive: row removed through the removal steps
    EXPECT_EQ(Row(app), nullptr);
    EXPECT_EQ(view->PriorityEditor->BoundApplication, nullptr);
}

TEST_F(ViewTest, EditorsLieOverTheFocusedRowByColumnVisibility) {
    MakeView();
    view->resize(900, 500);
    view->show();
    TxoCApplication* app = App("/usr/bin/placed");
    Instance(app);
    Settle();
    view->vst->setCurrentIndex(view->vstModel->IndexOf(Row(app)));
    view->vst->viewport()->repaint();

    const QRect ul = view->vst->visualRect(view->vstModel->IndexOf(Row(app), 3));
    EXPECT_TRUE(view->ULEditor->isVisible());
    // The editor sits 5 pixels right of the cell's left edge, so a cell at (200, 40) puts it at
    // (205, 40). visualRect answers in viewport coordinates, so this equality relies on the
    // editor's position being relative to the viewport.
    EXPECT_EQ(view->ULEditor->geometry().topLeft(), ul.topLeft() + QPoint(5, 0));
    EXPECT_TRUE(view->DLEditor->isVisible());
    EXPECT_FALSE(view->PriorityEditor->isVisible()); // its column is hidden at first
    EXPECT_EQ(view->ULEditor->BoundNode, app);

    view->SetColumnVisible(TfrmTC::colULLimit, false);
    view->SetColumnVisible(TfrmTC::colPriority, true);
    view->vst->viewport()->repaint();
    EXPECT_FALSE(view->ULEditor->isVisible());
    EXPECT_TRUE(view->PriorityEditor->isVisible());
    EXPECT_EQ(view->PriorityEditor->BoundApplication, app);

    // An instance row: no priority editor.
    view->vst->setCurrentIndex(view->vstModel->IndexOf(Row(app->Child(0))));
    view->vst->viewport()->repaint();
    EXPECT_FALSE(view->PriorityEditor->isVisible());
    EXPECT_TRUE(view->DLEditor->isVisible());

    // With no current row there is nothing for the editors to lie over, so they have to disappear
    // even though their columns are still visible.
    view->vst->selectionModel()->clearCurrentIndex();
    view->vst->viewport()->repaint();
    EXPECT_FALSE(view->DLEditor->isVisible());
}

TEST_F(ViewTest, ColumnsMenuFollowsPrioritisation) {
    MakeView();
    // Opens the menu preparation afresh on each call and returns the entries in order, with a star
    // after those that are checked. This lets one list comparison cover presence, order and
    // visibility.
    auto offered = [&] {
        view->popAppsPopup();
        QStringList texts;
        for (QAction* item : view->mnuColumns->actions())
            texts << item->text() + (item->isChecked() ? "*" : "");
        return texts;
    };
    link->System->PrioritizationEnabled = false;
    EXPECT_EQ(offered(), QStringList({"Upload Rate(kBps)*", "Max UL(kBps)*", "Download Rate(kBps)*",
                                      "Max DL(kBps)*", "Uploaded*", "Downloaded*", "Allowed*"}));
    link->System->PrioritizationEnabled = true;
    EXPECT_EQ(offered(), QStringList({"Priority", "Upload Rate(kBps)*", "Max UL(kBps)*",
                                      "Download Rate(kBps)*", "Max DL(kBps)*", "Uploaded*",
                                      "Downloaded*", "Allowed*"}));
    EXPECT_EQ(offered().size(), 8); // rebuilt, not appended to
}

TEST_F(ViewTest, ColumnChoicesArePersistedByHeaderText) {
    MakeView();
    link->System->PrioritizationEnabled = true;
    view->popAppsPopup();
    // Finds an entry by its visible text, or null when it is not offered. Looking it up at each
    // use avoids holding an action pointer across a rebuild of the menu.
    auto item = [&](const QString& text) -> QAction* {
        for (QAction* a : view->mnuColumns->actions())
            if (a->text() == text)
                return a;
        return nullptr;
    };
    ASSERT_NE(item("Uploaded"), nullptr);
    // A click toggles the column: Uploaded goes from shown to hidden, Priority from hidden to
    // shown.
    view->mnuColumnsClick(item("Uploaded"));
    view->mnuColumnsClick(item("Priority"));
    EXPECT_FALSE(view->ColumnVisible(TfrmTC::colUploaded));
    EXPECT_TRUE(view->ColumnVisible(TfrmTC::colPriority));
    // Each fallback is the opposite of the expected value, so the check fails if nothing was
    // stored.
    EXPECT_FALSE(ReadSetting("general\\cols", "Uploaded", true));
    EXPECT_TRUE(ReadSetting("general\\cols", "Priority", false));

    // The old view has to be gone before MakeView, which would otherwise construct the new one
    // while the old one still exists and destroy the old one afterwards.
    view.reset();
    MakeView();
    EXPECT_FALSE(view->ColumnVisible(TfrmTC::colUploaded));
    EXPECT_TRUE(view->ColumnVisible(TfrmTC::colPriority));
    EXPECT_TRUE(view->ColumnVisible(TfrmTC::colCaption));
    EXPECT_FALSE(view->ColumnVisible(TfrmTC::colAllocated)); // designed hidden, never offered
}

TEST_F(ViewTest, MenuCommandsAreEnabledByTheSelectedNode) {
    std::vector<std::string> whois;
    std::vector<std::pair<TxoCApplication*, bool>> asked;
    MakeView();
    TxoCApplication* app = App("/usr/bin/menus");
    TxoCSocket* socket = Socket(Instance(app), 9);
    socket->AddressText = "192.0.2.7";

    view->SelectNode(app);
    view->popAppsPopup();
    EXPECT_FALSE(view->mnuBlock->isEnabled()); // no prompt yet
    EXPECT_FALSE(view->mnuWhois->isEnabled());
    EXPECT_FALSE(view->FloatingControl1->isEnabled());
    EXPECT_TRUE(view->Resetcounter1->isEnabled());

    // The hooks are set after the view exists, and the menu's enabled states are worked out in
    // popAppsPopup, so it is called again before they are checked.
    view->Hooks.ShowWhois = [&](const std::string& address) { whois.push_back(address); };
    view->Hooks.AskApplicationPermissions = [&](TxoCApplication* a, bool forced) {
        // The flag is set to true just before the command is triggered, so seeing it false here
        // shows that the command clears it before asking.
        EXPECT_FALSE(a->AskUser);
        asked.emplace_back(a, forced);
    };
    view->popAppsPopup();
    EXPECT_TRUE(view->mnuBlock->isEnabled());
    EXPECT_FALSE(view->mnuWhois->isEnabled());
    app->AskUser = true;
    view->mnuBlock->trigger();
    ASSERT_EQ(asked.size(), 1u);
    EXPECT_EQ(asked[0], std::make_pair(app, true));

    view->SelectNode(socket);
    view->popAppsPopup();
    EXPECT_FALSE(view->mnuBlock->isEnabled());
    EXPECT_TRUE(view->mnuWhois->isEnabled());
    view->mnuWhois->trigger();
    EXPECT_EQ(whois, std::vector<std::string>{"192.0.2.7"});
}

TEST_F(ViewTest, ResetCounterOnTheSystemZeroesOnlyTheSystemTotals) {
    MakeView();
    TxoCApplication* app = App("/usr/bin/counted");
    TxoCSocket* socket = Socket(Instance(app), 3);
    // Traffic given to a socket is also counted by the nodes above it, which is why the
    // application and the system reach 5000 in each direction without being fed directly.
    for (uint8_t direction : {0, 1}) {
        socket->AddTraffic(TxoTraffic{direction, 5000});
    }
    view->SelectNode(link->System.get());
    view->Resetcounter1->trigger();
    EXPECT_EQ(link->System->Tracer->SessionUL, 0);
    EXPECT_EQ(link->System->Tracer->SessionDL, 0);
    EXPECT_EQ(app->Tracer->SessionUL, 5000);
    EXPECT_EQ(app->Tracer->SessionDL, 5000);
    EXPECT_EQ(socket->Tracer->SessionDL, 5000);
    EXPECT_EQ(link->System->TotalUL, 5000); // the all-time totals are not counters

    view->SelectNode(nullptr);
    view->Resetcounter1->trigger(); // nothing selected: nothing happens
    EXPECT_EQ(app->Tracer->SessionUL, 5000);
}

TEST_F(ViewTest, GraphReadsTheSelectedNodesSamplesAsRates) {
    MakeView();
    TxoCApplication* app = App("/usr/bin/graphed");
    view->SelectNode(app);
    auto& samples = app->Tracer->Samples;
    // Leaves just the two samples made below. Each is pushed to the front, so the one pushed last
    // is index 0 and the zero-length one ends up at index 1.
    samples.clear();
    const double start = 46000.5;
    // Sample times are counted in days, so one second is 1/86400.
    const double second = 1.0 / 86400;
    samples.push_front({0, 0, start + second, start + second}); // zero duration
    samples.push_front({2048, 4096, start, start + 2 * second});
    long double value = 0, time = 0;
    view->xoTraceGraph1ReadValue(0, 0, value, time);
    EXPECT_NEAR(static_cast<double>(value), 1.0, 1e-6); // 2048 bytes in 2 s = 1 kB/s
    // The time reported is the end of the sample, not its start.
    EXPECT_DOUBLE_EQ(static_cast<double>(time), start + 2 * second);
    view->xoTraceGraph1ReadValue(0, 1, value, time);
    // Download: 4096 bytes over 2 s is 2048 bytes per second, or 2 kB/s.
    EXPECT_NEAR(static_cast<double>(value), 2.0, 1e-6);
    value = time = 0;
    // This sample starts and ends at the same moment. Dividing by its duration would give 0/0,
    // which is not a number and would fail the comparison, so the rate has to read as 0.
    view->xoTraceGraph1ReadValue(1, 0, value, time);
    EXPECT_EQ(value, 0);
    value = time = 0;
    view->xoTraceGraph1ReadValue(2, 0, value, time); // past the data
    EXPECT_EQ(value, 0);
    EXPECT_EQ(time, 0);

    view->RadioButton2->click();
    EXPECT_EQ(view->xoTraceGraph1->GraphKind(), gkOverall);
    view->RadioButton1->click();
    EXPECT_EQ(view->xoTraceGraph1->GraphKind(), gkRealtime);
}

TEST_F(ViewTest, LinkReleasedBeforeTheViewLeavesNoRows) {
    MakeView();
    TxoCApplication* app = App("/usr/bin/shutdown");
    Socket(Instance(app), 1);
    view->SelectNode(app);
    // The view was built on a reference to this link. Its rows and selection have to be dropped
    // while the nodes are being destroyed, and its own destruction below has to manage without the
    // tree.
    link.reset(); // the shut-down order: the tree goes first, the windows afterwards
    EXPECT_TRUE(view->vstModel->TopRows().empty());
    EXPECT_EQ(view->SelectedNode, nullptr);
    // The application's tray item is removed during this teardown as well, exactly once.
    EXPECT_EQ(trayRemoved.size(), 1u);
    view.reset();
}

} // namespace
} // namespace vq::test
