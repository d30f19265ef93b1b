/*
 * Shows past traffic by day, week or month as a list and a bar chart, and records the traffic of
 * the current run. Choosing a tree node leads to ShowPeriods, which sums the session file's
 * records plus the live run and hands each resulting period to EmitPeriod. Separately, a timer has
 * the run's own record saved again and again, from counters read through the link. The last
 * counter values are kept in the window, so ReleaseLink must be called before the link goes away;
 * the final save on destruction then still has the right totals.
 */
#include "ui/TfrmHistory.h"

#include <algorithm>

#include <QApplication>
#include <QBarCategoryAxis>
#include <QBarSeries>
#include <QBarSet>
#include <QChart>
#include <QChartView>
#include <QClipboard>
#include <QCursor>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QLocale>
#include <QMenu>
#include <QSplitter>
#include <QStyle>
#include <QTimer>
#include <QToolTip>
#include <QTreeWidget>
#include <QValueAxis>

#include "model/NetTracer.h"
#include "model/System.h"
#include "platform/Clock.h"
#include "platform/Paths.h"
#include "provider/NetCon.h"
#include "shell/ErrorLog.h"
#include "shell/Format.h"
#include "shell/Settings.h"
#include "ui/BarChart.h"
#include "ui/HistoryPeriods.h"

namespace {

// Shared by the reading and the writing of "CH", so the chart height comes back on the next run.
const char* const kSettingsSection = "forms\\frmHistory";
constexpr int kMaxChartHeight = 4000;

QString ShortDate(double time) {
    return QLocale().toString(vq::DateTimeToQt(time).date(), QLocale::ShortFormat);
}

// Takes units of 1024 bytes, so 1536 becomes 1.5 before formatting.
QString Megabytes(int64_t kilobytes) {
    return QString::fromStdString(vq::FormatNumber(static_cast<double>(kilobytes) / 1024)) + " MB";
}

// A height outside 0 to 4000, such as -1 or 4001, or a setting that fails to read gives the
// designed height, so a bad entry can not stop the window from opening.
int ReadChartHeight() {
    try {
        const int height =
            vq::ReadSetting(kSettingsSection, "CH", TfrmHistory::kDesignedChartHeight);
        if (height >= 0 && height <= kMaxChartHeight)
            return height;
    } catch (const std::exception&) {
    }
    return TfrmHistory::kDesignedChartHeight;
}

} // namespace

TfrmHistory::TfrmHistory(vq::TxoNetCon* link, QWidget* parent)
    : QWidget(parent), link_(link), writer_(vq::DataFolder() + "sessions.dat") {
    // The widgets must exist before FormCreate, which expands the tree, sizes the chart and starts
    // the timer.
    BuildComponents();
    FormCreate();
}

TfrmHistory::~TfrmHistory() {
    FormDestroy();
}

void TfrmHistory::BuildComponents() {
    setObjectName("frmHistory");
    setWindowTitle("History");

    TreeView1 = new QTreeWidget(this);
    TreeView1->setObjectName("TreeView1");
    TreeView1->setHeaderHidden(true);
    TreeView1->setFixedWidth(145);
    TreeView1->setIndentation(19);
    TreeView1->setEditTriggers(QAbstractItemView::NoEditTriggers);
    // Image 1, and image 2 while selected: a closed and an open folder.
    QIcon folder(style()->standardIcon(QStyle::SP_DirClosedIcon).pixmap(16, 16));
    folder.addPixmap(style()->standardIcon(QStyle::SP_DirOpenIcon).pixmap(16, 16), QIcon::Selected);
    auto* root = new QTreeWidgetItem(TreeView1, QStringList("History"));
    root->setIcon(0, folder);
    // The order matters: TreeView1Change derives the period kind from a node's position under the
    // root.
    for (const char* caption : {"Monthly", "Weekly", "Daily"})
        (new QTreeWidgetItem(root, QStringList(caption)))->setIcon(0, folder);
    connect(TreeView1, &QTreeWidget::currentItemChanged, this,
            [this](QTreeWidgetItem* node) { TreeView1Change(node); });

    // Created without a parent, like the chart below; Splitter1 becomes the owner of both when
    // they are added to it.
    lv = new QTreeWidget;
    lv->setObjectName("lv");
    lv->setRootIsDecorated(false);
    lv->setUniformRowHeights(true);
    lv->setSelectionBehavior(QAbstractItemView::SelectRows);
    lv->setEditTriggers(QAbstractItemView::NoEditTriggers);
    lv->setContextMenuPolicy(Qt::CustomContextMenu);
    lv->setHeaderLabels({"Start Time", "End Time", "Uploaded", "Downloaded"});
    const int widths[] = {120, 120, 90, 90};
    for (int i = 0; i < 4; ++i)
        lv->setColumnWidth(i, widths[i]);
    for (int i = 2; i < 4; ++i)
        lv->headerItem()->setTextAlignment(i, Qt::AlignRight | Qt::AlignVCenter);

    PopupMenu1 = new QMenu(this);
    PopupMenu1->setObjectName("PopupMenu1");
    Copy1 = PopupMenu1->addAction("Copy");
    Copy1->setObjectName("Copy1");
    connect(Copy1, &QAction::triggered, this, &TfrmHistory::Copy1Click);
    connect(lv, &QWidget::customContextMenuRequested, this,
            [this](const QPoint& at) { PopupMenu1->popup(lv->viewport()->mapToGlobal(at)); });

    Chart1 = vq::NewBarChartView(nullptr);
    Chart1->setObjectName("Chart1");
    Series1 = new QBarSet("Uploads");
    Series1->setColor(vq::kUploadColor);
    Series1->setBorderColor(vq::kUploadColor.darker(150));
    Series2 = new QBarSet("Downloads");
    Series2->setColor(vq::kDownloadColor);
    Series2->setBorderColor(vq::kDownloadColor.darker(150));
    auto* series = new QBarSeries;
    series->append(Series1);
    series->append(Series2);
    series->setLabelsVisible(false);
    QChart* chart = Chart1->chart();
    // The chart takes ownership of the series, which already owns its two bar sets, and later of
    // both axes.
    chart->addSeries(series);
    axisX_ = new QBarCategoryAxis;
    axisY_ = new QValueAxis;
    axisY_->setLabelFormat("%.1f");
    // Gives an empty chart a valid scale.
    axisY_->setRange(0, 1);
    vq::StyleAxis(axisX_);
    vq::StyleAxis(axisY_);
    // A date for each of up to 90 days: upright, so they stay readable side by side.
    axisX_->setLabelsAngle(-90);
    axisX_->setTruncateLabels(false);
    chart->addAxis(axisX_, Qt::AlignBottom);
    chart->addAxis(axisY_, Qt::AlignLeft);
    // An axis can be attached only once both it and the series belong to the chart, so these calls
    // stay last.
    series->attachAxis(axisX_);
    series->attachAxis(axisY_);
    // The bar's index also finds its date, because EmitPeriod adds one value to each set and one
    // category per period.
    connect(series, &QBarSeries::hovered, this, [this](bool on, int index, QBarSet* set) {
        if (on)
            QToolTip::showText(QCursor::pos(), axisX_->at(index) + ": " + set->label() + " " +
                                                   vq::ChartValueText(set->at(index)));
    });

    Splitter1 = new QSplitter(Qt::Vertical);
    Splitter1->setObjectName("Splitter1");
    Splitter1->setChildrenCollapsible(false);
    Splitter1->addWidget(lv);
    Splitter1->addWidget(Chart1);
    // Extra height goes to the list while the chart keeps its own.
    Splitter1->setStretchFactor(0, 1);
    Splitter1->setStretchFactor(1, 0);

    auto* layout = new QHBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(3);
    layout->addWidget(TreeView1);
    layout->addWidget(Splitter1, 1);

    tmrSave = new QTimer(this);
    tmrSave->setObjectName("tmrSave");
    tmrSave->setInterval(kSaveCheckMs);
    connect(tmrSave, &QTimer::timeout, this, &TfrmHistory::tmrSaveTimer);
}

void TfrmHistory::FormCreate() {
    TreeView1->expandAll();
    // Must name the same file as writer_, since ShowPeriods applies the writer's offset to what it
    // reads from here.
    SessionFile = vq::DataFolder() + "sessions.dat";
    setAutoFillBackground(false);
    SessionStart = vq::Clock::Now();
    chartHeight_ = ReadChartHeight();
    Chart1->setMinimumHeight(40);
    // The run's record goes in at once, so a run that never ends cleanly still leaves one.
    vq::MakeFolders(vq::DataFolder());
    AppendSession();
    // Saves are timed by the tick counter, not by the date and time stored in the records.
    lastSaveTick_ = vq::Clock::TickMs();
    tmrSave->start();
}

// Divides the height once, on the first show that has room; with no room yet, the next show tries
// again.
void TfrmHistory::showEvent(QShowEvent* event) {
    QWidget::showEvent(event);
    if (laidOut_)
        return;
    // The stored height is applied once the splitter knows how much room it has.
    const QList<int> sizes = Splitter1->sizes();
    const int total = sizes.value(0) + sizes.value(1);
    if (total <= 0)
        return;
    laidOut_ = true;
    // Leaves the list at least 40 pixels where possible: of 400 in total a stored 150 is used as
    // it is, of 120 the chart gets only 80.
    const int chart = std::min(chartHeight_, std::max(0, total - 40));
    Splitter1->setSizes({total - chart, chart});
}

// Runs from the destructor, so a failing setting is caught and logged rather than thrown. The
// timer stops first so that no periodic save follows the final one.
void TfrmHistory::FormDestroy() noexcept {
    tmrSave->stop();
    // Without a layout the splitter's sizes mean nothing, so the height read at the start is kept.
    if (laidOut_)
        chartHeight_ = Splitter1->sizes().value(1, chartHeight_);
    if (!AppendSession())
        vq::LogError("Can not write " + SessionFile);
    // Asks whether the chart itself was hidden, not whether it is on screen: a chart whose window
    // was merely hidden still has its height stored.
    if (!Chart1->isHidden()) {
        try {
            vq::WriteSetting(kSettingsSection, "CH", chartHeight_);
        } catch (const std::exception&) {
            vq::LogError("Can not write registry");
        }
    }
}

// Takes the final totals while the link can still be read, then drops it. Later saves reuse those
// totals with a newer end time.
void TfrmHistory::ReleaseLink() {
    ReadCounters();
    link_ = nullptr;
    AppendSession();
}

void TfrmHistory::tmrSaveTimer() {
    const int64_t now = vq::Clock::TickMs();
    // Checked every second and due a second early, so no gap grows past the interval.
    if (now - lastSaveTick_ < kSaveIntervalMs - kSaveCheckMs)
        return;
    // Moved on even if the save fails; the next one carries the full totals again, so nothing
    // needs catching up.
    lastSaveTick_ = now;
    AppendSession();
}

// Refreshes the remembered totals, or leaves them as they were when a part of the path to the
// tracer is null. Const, so that CurrentSession can call it.
void TfrmHistory::ReadCounters() const {
    if (link_ && link_->System && link_->System->Tracer) {
        lastUL_ = link_->System->Tracer->SessionUL;
        lastDL_ = link_->System->Tracer->SessionDL;
    }
}

// Describes the run from its start until now. Totals are divided by 1024 here and again for
// display: 3145728 becomes 3072 in the record and 3 MB in the list.
vq::TSessionRecord TfrmHistory::CurrentSession() const {
    ReadCounters();
    vq::TSessionRecord record;
    record.Start = SessionStart;
    record.End = vq::Clock::Now();
    record.Uploaded = lastUL_ / 1024;
    record.Downloaded = lastDL_ / 1024;
    return record;
}

// Despite the name, the run must keep a single record at writer_.Offset(): ShowPeriods leaves out
// just that one, and further copies would be counted twice.
bool TfrmHistory::AppendSession() {
    return writer_.Write(CurrentSession());
}

// Rebuilds the list and chart from nothing. The value axis is reset too, because EmitPeriod only
// ever raises its top.
void TfrmHistory::ShowPeriods(int kind) {
    lv->clear();
    Series1->remove(0, Series1->count());
    Series2->remove(0, Series2->count());
    axisX_->clear();
    axisY_->setRange(0, 1);

    vq::TxoSessionReader reader(SessionFile);
    // A file that exists but can not be opened leaves the view empty; a missing one is no
    // obstacle, and the current run is shown alone.
    if (reader.Exists() && !reader.IsOpen())
        return;
    lv->setUpdatesEnabled(false);
    vq::TxoPeriodSums sums(kind, vq::Clock::Now());
    vq::TSessionRecord record;
    // The run's own record in the file is stale; the run counts as it is now, last.
    const int64_t own = writer_.Offset();
    // The offset is a byte position, starting at 0 and growing by one record size per step, to be
    // comparable with the writer's.
    for (int64_t offset = 0; reader.Next(record); offset += sizeof record)
        if (offset != own)
            sums.Add(record);
    sums.Add(CurrentSession());
    for (const vq::THistoryPeriod& period : sums.Finish())
        EmitPeriod(period);
    lv->setUpdatesEnabled(true);
}

// Adds the row, both bars and the category together, which keeps their indexes equal.
void TfrmHistory::EmitPeriod(const vq::THistoryPeriod& period) {
    const QString start = ShortDate(period.Start);
    auto* item = new QTreeWidgetItem(lv);
    item->setText(0, start);
    item->setText(1, ShortDate(period.End));
    item->setText(2, Megabytes(period.Uploaded));
    item->setText(3, Megabytes(period.Downloaded));
    item->setTextAlignment(2, Qt::AlignRight | Qt::AlignVCenter);
    item->setTextAlignment(3, Qt::AlignRight | Qt::AlignVCenter);

    const double up = static_cast<double>(period.Uploaded) / 1024;
    const double down = static_cast<double>(period.Downloaded) / 1024;
    Series1->append(up);
    Series2->append(down);
    // Category labels must differ; a date shown twice (a clock set back) gets an invisible mark.
    QString label = start;
    // One mark is added per clash, so a third use of a date carries two. The axis needs unique
    // categories; a missing one would put later bars under the wrong dates.
    while (axisX_->categories().contains(label))
        label += QChar(0x200B);
    axisX_->append(label);
    // Leaves a tenth of headroom above the tallest bar: 50 MB raises the top to 55, and smaller
    // periods leave it there.
    axisY_->setRange(0, std::max({axisY_->max(), up * 1.1, down * 1.1}));
}

// Monthly, Weekly and Daily stand at positions 1, 2 and 3 and so give kinds 2, 1 and 0. The root
// node and a null node change nothing.
void TfrmHistory::TreeView1Change(QTreeWidgetItem* node) {
    if (!node || !node->parent())
        return;
    const int position = node->parent()->indexOfChild(node) + 1;
    ShowPeriods(3 - position);
}

// Puts a tab after each cell, the last one included, and ends lines with CR LF. The header line is
// there even when the list is empty.
QString TfrmHistory::CopyText() const {
    QString text;
    const QTreeWidgetItem* header = lv->headerItem();
    for (int i = 0; i < lv->columnCount(); ++i)
        text += header->text(i) + '\t';
    text += "\r\n";
    for (int row = 0; row < lv->topLevelItemCount(); ++row) {
        const QTreeWidgetItem* item = lv->topLevelItem(row);
        for (int i = 0; i < lv->columnCount(); ++i)
            text += item->text(i) + '\t';
        text += "\r\n";
    }
    return text;
}

void TfrmHistory::Copy1Click() {
    // Copies the whole list, whichever row is selected.
    QApplication::clipboard()->setText(CopyText());
}
