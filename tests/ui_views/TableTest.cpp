// The traffic view as a table: sorting within each level on a header click, the filter,
// columns that fit the font, the summary that follows its node, rate bars that tell the
// truth, the mark of an undecided application and the hint of a first start.

#include <gtest/gtest.h>

#include <QHeaderView>
#include <QScrollBar>
#include <QLabel>
#include <QLineEdit>

#include "ViewFixture.h"
#include "model/NetTracer.h"
#include "model/System.h"
#include "ui/TframeLimit.h"
#include "ui/TfrmTCImages.h"
#include "ui/TfrmTCTree.h"

namespace vq::test {
namespace {

// The captions of a row's sub-rows in row order, hidden ones left out.
QStringList Shown(TfrmTC& view, RowData* row) {
    QStringList names;
    const QModelIndex parent = view.vstModel->IndexOf(row);
    for (size_t i = 0; i < row->Rows.size(); ++i)
        if (!view.vst->isRowHidden(static_cast<int>(i), parent))
            names << view.vstGetText(row->Rows[i].get(), TfrmTC::colCaption);
    return names;
}

TEST_F(ViewTest, HeaderClickSortsEveryLevelAndTheIndicatorShows) {
    MakeView();
    TxoCApplication* b = App("/usr/bin/bravo");
    TxoCApplication* a = App("/usr/bin/alpha");
    TxoCApplication* c = App("/usr/bin/charlie");
    for (TxoCApplication* app : {b, a, c})
        Instance(app);
    b->Tracer->DLRate = 300;
    a->Tracer->DLRate = 100;
    c->Tracer->DLRate = 200;
    TxoCInstance* instance = static_cast<TxoCInstance*>(a->Child(0));
    TxoCSocket* s2 = Socket(instance, 2);
    TxoCSocket* s1 = Socket(instance, 1);
    s2->Tracer->ULRate = 10;
    s1->Tracer->ULRate = 20;
    EXPECT_EQ(Shown(*view, SystemRow()), (QStringList{"bravo", "alpha", "charlie"}))
        << "the order of arrival before any click";

    QHeaderView* header = view->vst->header();
    EXPECT_TRUE(header->isSortIndicatorShown());
    header->setSortIndicator(TfrmTC::colCaption, Qt::AscendingOrder); // what a click does
    EXPECT_EQ(Shown(*view, SystemRow()), (QStringList{"alpha", "bravo", "charlie"}));
    header->setSortIndicator(TfrmTC::colDLRate, Qt::DescendingOrder);
    EXPECT_EQ(Shown(*view, SystemRow()), (QStringList{"bravo", "charlie", "alpha"}));
    EXPECT_EQ(header->sortIndicatorSection(), TfrmTC::colDLRate);

    // Within a level: the sockets of alpha's instance by their own upload rate.
    header->setSortIndicator(TfrmTC::colULRate, Qt::DescendingOrder);
    EXPECT_EQ(SubNodes(Row(instance)), (std::vector<TxoNetNode*>{s1, s2}));
    header->setSortIndicator(TfrmTC::colULRate, Qt::AscendingOrder);
    EXPECT_EQ(SubNodes(Row(instance)), (std::vector<TxoNetNode*>{s2, s1}));

    // The selection stays with its node; a row that comes later is sorted in.
    view->vst->setCurrentIndex(view->vstModel->IndexOf(Row(c)));
    header->setSortIndicator(TfrmTC::colCaption, Qt::DescendingOrder);
    EXPECT_EQ(view->SelectedNode, c);
    EXPECT_EQ(TfrmTCModel::RowOf(view->vst->currentIndex()), Row(c));
    Instance(App("/usr/bin/delta"));
    EXPECT_EQ(Shown(*view, SystemRow()), (QStringList{"delta", "charlie", "bravo", "alpha"}));

    // Live values re-sort with each sample of the system.
    header->setSortIndicator(TfrmTC::colDLRate, Qt::DescendingOrder);
    a->Tracer->DLRate = 900;
    view->NodeTraced(link->System.get());
    EXPECT_EQ(Shown(*view, SystemRow()).front(), "alpha");
}

TEST_F(ViewTest, FilterNarrowsApplicationsByNameOrPath) {
    MakeView();
    for (const char* path : {"/usr/bin/curl", "/opt/tools/wget", "/usr/lib/firefox/firefox"})
        Instance(App(path));
    view->SetFilter("CURL");
    EXPECT_EQ(Shown(*view, SystemRow()), QStringList{"curl"}) << "by name, any case";
    view->SetFilter("/opt/");
    EXPECT_EQ(Shown(*view, SystemRow()), QStringList{"wget"}) << "by path";
    EXPECT_EQ(view->edtFilter->text(), "/opt/");
    // A newcomer is filtered as it arrives; sorting keeps what is hidden hidden.
    Instance(App("/opt/tools/aria2c"));
    Instance(App("/usr/bin/ssh"));
    view->vst->header()->setSortIndicator(TfrmTC::colCaption, Qt::AscendingOrder);
    EXPECT_EQ(Shown(*view, SystemRow()), (QStringList{"aria2c", "wget"}));
    view->SetFilter("nothing matches");
    EXPECT_TRUE(Shown(*view, SystemRow()).isEmpty());
    EXPECT_FALSE(view->vst->isRowHidden(0, QModelIndex())) << "the system row always stays";
    view->SetFilter("");
    EXPECT_EQ(Shown(*view, SystemRow()).size(), 5);
}

TEST_F(ViewTest, ColumnsFitTheFontAndHeadersTellTheirWholeText) {
    MakeView();
    Instance(App("/usr/bin/curl"));
    view->resize(785, 371);
    view->show();
    Settle();
    QHeaderView* header = view->vst->header();
    // Too narrow for every column: the names keep a readable width and the table scrolls
    // sideways, rather than every name cut to a letter and "…".
    const int readable = QFontMetrics(view->vst->font()).horizontalAdvance("System with a name");
    EXPECT_GE(header->sectionSize(TfrmTC::colCaption), readable);
    EXPECT_GT(view->vst->horizontalScrollBar()->maximum(), 0);
    // Wide enough: the name column takes what the others leave.
    view->resize(1600, 371);
    Settle();
    EXPECT_EQ(header->sectionResizeMode(TfrmTC::colCaption), QHeaderView::Stretch);
    EXPECT_EQ(view->vst->horizontalScrollBar()->maximum(), 0);
    EXPECT_GT(header->sectionSize(TfrmTC::colCaption), readable + 200);
    view->resize(785, 371);
    Settle();
    EXPECT_EQ(header->textElideMode(), Qt::ElideRight);
    EXPECT_EQ(view->vstModel->headerData(TfrmTC::colDLRate, Qt::Horizontal, Qt::ToolTipRole),
              "Download Rate(kBps)");

    const int narrow = header->sectionSize(TfrmTC::colUploaded);
    QFont big = view->font();
    big.setPointSizeF(big.pointSizeF() * 1.6);
    view->setFont(big);
    Settle();
    EXPECT_GT(header->sectionSize(TfrmTC::colUploaded), narrow) << "wider for a larger font";
    const QFontMetrics fm(view->vst->font());
    EXPECT_GE(header->sectionSize(TfrmTC::colUploaded), fm.horizontalAdvance("9,999.9 MB"));
    EXPECT_GE(header->sectionSize(TfrmTC::colDLLimit), view->DLEditor->sizeHint().width())
        << "the limit editor fits its column";
    EXPECT_GE(view->vst->sizeHintForRow(0), fm.height()) << "rows grow with the font";
}

TEST_F(ViewTest, SummaryFollowsTheSelectedNodeLive) {
    MakeView();
    TxoCApplication* app = App("/usr/bin/live");
    TxoCSocket* socket = Socket(Instance(app), 5);
    view->vst->setCurrentIndex(view->vstModel->IndexOf(Row(app)));
    ASSERT_EQ(view->SelectedNode, app);
    EXPECT_EQ(view->lblDownloadsValue->text(), "0.00 kB");
    socket->AddTraffic(TxoTraffic{1, 2048});
    app->Tracer->Tick(); // the application's sample: its totals reach the summary
    EXPECT_EQ(view->lblDownloadsValue->text(), "2.00 kB");
    EXPECT_EQ(view->lblTotalValue->text(), "2.00 kB");
}

TEST_F(ViewTest, RateBarsAreEmptyAtZeroAndScaledToTheLineOrAFadingPeak) {
    MakeView();
    TxoCApplication* app = App("/usr/bin/bars");
    Instance(app);
    TxoCSystem& system = *link->System;
    auto fraction = [&](int column) { return view->CellPaint(Row(app), column).Fraction; };

    // Nothing moves: empty, also when the system's own peak is tiny.
    system.Tracer->ULRate = 20;
    view->NodeTraced(&system);
    app->Tracer->ULRate = 20; // shown as 0.0 kB/s
    EXPECT_EQ(fraction(TfrmTC::colULRate), 0.0);
    app->Tracer->ULRate = 0;
    EXPECT_EQ(fraction(TfrmTC::colULRate), 0.0);

    // Against the recent peak of the computer, which fades when the burst is over.
    system.Tracer->DLRate = 8.8 * 1024 * 1024;
    view->NodeTraced(&system);
    app->Tracer->DLRate = 480 * 1024;
    const double afterBurst = fraction(TfrmTC::colDLRate);
    EXPECT_LT(afterBurst, 0.1);
    system.Tracer->DLRate = 480 * 1024;
    for (int i = 0; i < 60; ++i)
        view->NodeTraced(&system);
    EXPECT_NEAR(fraction(TfrmTC::colDLRate), 1.0, 0.01) << "the burst no longer sets the scale";

    // Against the line's bandwidth once it is known.
    system.BandwidthKnown = true;
    system.Bandwidth.DL = 960 * 1024;
    EXPECT_DOUBLE_EQ(fraction(TfrmTC::colDLRate), 0.5);
}

TEST_F(ViewTest, UndecidedApplicationHasItsOwnMark) {
    MakeView();
    TxoCApplication* app = App("/usr/bin/asking");
    Instance(app);
    ASSERT_TRUE(app->AskUser);
    EXPECT_EQ(view->vstGetImageIndex(Row(app), TfrmTC::colAllowed), TcImagePending);
    app->AskUser = false;
    app->Perms = TPerms{7, 0, 1};
    EXPECT_EQ(view->vstGetImageIndex(Row(app), TfrmTC::colAllowed), TcImageDenied);
    app->Perms.Allowed = 1;
    EXPECT_EQ(view->vstGetImageIndex(Row(app), TfrmTC::colAllowed), TcImageAllowed);
    // Undecided but given the default permissions: shown as what it may do.
    app->AskUser = true;
    EXPECT_EQ(view->vstGetImageIndex(Row(app), TfrmTC::colAllowed), TcImageAllowed);
}

TEST_F(ViewTest, FirstStartHintsHowProgramsComeUnderControl) {
    MakeView();
    EXPECT_EQ(view->vst->EmptyHint(), TfrmTC::kEmptyHint);
    EXPECT_TRUE(view->vst->EmptyHint().contains("vqrun"));
    TxoCApplication* app = App("/usr/bin/first");
    Instance(app);
    EXPECT_TRUE(view->vst->EmptyHint().isEmpty());
    delete app;
    EXPECT_FALSE(view->vst->EmptyHint().isEmpty()) << "no program managed any more";
}

} // namespace
} // namespace vq::test
