/*
 * Shows session and overall byte totals, a sortable list of applications and a bar chart of the
 * same totals per application. Rebuild empties list and chart and passes each application of the
 * system to AddAppItem, which adds a row, one bar in each series and an axis label together. Each
 * row remembers the index of its bars, so sorting moves rows and leaves the chart alone. A timer
 * rereads the model through link_ and updates the rows whose texts have changed. Rows hold bare
 * pointers to applications, so ReleaseLink has to stop this reading before the model goes away.
 */
#include "ui/TfrmStats.h"

#include <algorithm>
#include <vector>

#include <QBarCategoryAxis>
#include <QBarSet>
#include <QChart>
#include <QChartView>
#include <QCursor>
#include <QFileInfo>
#include <QFrame>
#include <QGridLayout>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QHorizontalBarSeries>
#include <QLabel>
#include <QLocale>
#include <QTimer>
#include <QToolTip>
#include <QTreeWidget>
#include <QVBoxLayout>
#include <QValueAxis>

#include "model/Application.h"
#include "model/NetTracer.h"
#include "model/System.h"
#include "provider/NetCon.h"
#include "shell/Format.h"
#include "ui/BarChart.h"
#include "ui/TxoIconList.h"

namespace {

// Bytes in a binary megabyte, 1024 * 1024: 1572864 bytes count as 1.5 MB.
constexpr double kMegabyte = 1048576;

// A list item: the application it stands for and the index of its bars in both series.
class TStatsItem : public QTreeWidgetItem {
public:
    // UserType marks the item as one of this class; ItemApplication and the refresh test it before
    // they cast.
    TStatsItem(vq::TxoCApplication* application, int point)
        : QTreeWidgetItem(UserType), Application(application), Point(point) {}
    vq::TxoCApplication* const Application;
    // Stays valid for the life of the item, because bars are only appended, and are cleared
    // together with all the items.
    const int Point;
};

// The refresh compares this text with the one in the cell, so a change too small to alter the
// formatted number leaves the row as it is.
QString CellText(int64_t bytes) {
    return QString::fromStdString(vq::FormatNumber(static_cast<double>(bytes) / kMegabyte)) + " MB";
}

// The group values: grouped thousands and two decimals.
QString GroupText(int64_t bytes) {
    return QLocale().toString(static_cast<double>(bytes) / kMegabyte, 'f', 2) + " MB";
}

// Gives -1, 0 or 1 from comparisons alone; a difference of two 64-bit totals would not fit the int
// result.
template <class T> int Compare(const T& a, const T& b) {
    return a < b ? -1 : (b < a ? 1 : 0);
}

} // namespace

TfrmStats::TfrmStats(vq::TxoNetCon* link, QWidget* parent) : QWidget(parent), link_(link) {
    // FormCreate fills the list and the chart and starts the timer, so all components have to
    // exist before it.
    BuildComponents();
    FormCreate();
}

TfrmStats::~TfrmStats() {
    tmrRefresh->stop();
}

// Creates the three value labels and hands them out through the pointers. They belong to the
// group, which itself gets a parent only when BuildComponents puts it in a layout.
QGroupBox* TfrmStats::NewTotalsGroup(const QString& title, QLabel** down, QLabel** up,
                                     QLabel** total) {
    auto* group = new QGroupBox(title);
    auto* grid = new QGridLayout(group);
    grid->setVerticalSpacing(2);
    auto value = [group] {
        auto* label = new QLabel("0.00 MB", group);
        label->setAlignment(Qt::AlignRight | Qt::AlignVCenter);
        return label;
    };
    *down = value();
    *up = value();
    *total = value();
    grid->addWidget(new QLabel("Downloaded", group), 0, 0);
    grid->addWidget(*down, 0, 2);
    grid->addWidget(new QLabel("+", group), 1, 1);
    grid->addWidget(new QLabel("Uploaded", group), 1, 0);
    grid->addWidget(*up, 1, 2);
    auto* rule = new QFrame(group);
    rule->setFrameShape(QFrame::HLine);
    rule->setFrameShadow(QFrame::Plain);
    rule->setFixedHeight(1);
    grid->addWidget(rule, 2, 0, 1, 3);
    grid->addWidget(new QLabel("Total", group), 3, 0);
    grid->addWidget(*total, 3, 2);
    grid->setColumnStretch(2, 1);
    return group;
}

void TfrmStats::BuildComponents() {
    setObjectName("frmStats");
    setWindowTitle("Overall Statistics");

    gbSession = NewTotalsGroup("Current Session", &lblSessionDL, &lblSessionUL, &lblSessionTotal);
    gbSession->setObjectName("gbSession");
    gbOverall = NewTotalsGroup("Overall", &lblOverallDL, &lblOverallUL, &lblOverallTotal);
    gbOverall->setObjectName("gbOverall");

    lvApps = new QTreeWidget;
    lvApps->setObjectName("lvApps");
    lvApps->setRootIsDecorated(false);
    lvApps->setUniformRowHeights(true);
    lvApps->setSelectionBehavior(QAbstractItemView::SelectRows);
    lvApps->setEditTriggers(QAbstractItemView::NoEditTriggers);
    lvApps->setIconSize(QSize(16, 16));
    lvApps->setHeaderLabels({"Application", "Total Uploaded", "Total Downloaded"});
    const int widths[] = {125, 110, 110};
    for (int i = 0; i < colCount; ++i)
        lvApps->setColumnWidth(i, widths[i]);
    for (int i = colUploaded; i < colCount; ++i)
        lvApps->headerItem()->setTextAlignment(i, Qt::AlignRight | Qt::AlignVCenter);
    lvApps->header()->setSectionsClickable(true);
    lvApps->header()->setSortIndicatorShown(true);
    // The tree's own sorting stays off: the header reports the click and shows the arrow, and
    // SortItems does the ordering.
    connect(lvApps->header(), &QHeaderView::sectionClicked, this, &TfrmStats::lvAppsColumnClick);

    Chart1 = vq::NewBarChartView(nullptr);
    Chart1->setObjectName("Chart1");
    Series1 = new QBarSet("Uploaded");
    Series1->setColor(vq::kUploadColor);
    Series1->setBorderColor(vq::kUploadColor.darker(150));
    Series2 = new QBarSet("Downloaded");
    Series2->setColor(vq::kDownloadColor);
    Series2->setBorderColor(vq::kDownloadColor.darker(150));
    auto* series = new QHorizontalBarSeries;
    // An index must mean the same application in both sets, so they are always appended to and
    // cleared in pairs.
    series->append(Series1);
    series->append(Series2);
    series->setLabelsVisible(false);
    QChart* chart = Chart1->chart();
    chart->addSeries(series);
    axisY_ = new QBarCategoryAxis;
    axisX_ = new QValueAxis;
    axisX_->setLabelFormat("%.1f");
    // A span for the empty chart. AddAppItem and SetBar only widen it; Rebuild brings it back to
    // this.
    axisX_->setRange(0, 1);
    vq::StyleAxis(axisY_);
    vq::StyleAxis(axisX_);
    axisY_->setGridLinePen(QPen(Qt::black, 1, Qt::DashDotDotLine));
    axisY_->setGridLineVisible(true);
    chart->addAxis(axisY_, Qt::AlignLeft);
    chart->addAxis(axisX_, Qt::AlignBottom);
    series->attachAxis(axisY_);
    series->attachAxis(axisX_);
    // The index of a bar is also the index of its category. The zero-width spaces that AddAppItem
    // uses to tell equal names apart are taken out of the tooltip.
    connect(series, &QHorizontalBarSeries::hovered, this, [this](bool on, int index, QBarSet* set) {
        if (on)
            QToolTip::showText(QCursor::pos(), axisY_->at(index).remove(QChar(0x200B)) + ": " +
                                                   set->label() + " " +
                                                   vq::ChartValueText(set->at(index)));
    });

    auto* left = new QVBoxLayout;
    auto* groups = new QHBoxLayout;
    groups->addWidget(gbSession);
    groups->addWidget(gbOverall);
    left->addLayout(groups);
    left->addWidget(lvApps, 1);
    auto* layout = new QHBoxLayout(this);
    layout->setContentsMargins(3, 3, 3, 3);
    layout->addLayout(left, 0);
    layout->addWidget(Chart1, 1);

    tmrRefresh = new QTimer(this);
    tmrRefresh->setObjectName("tmrRefresh");
    tmrRefresh->setInterval(500);
    connect(tmrRefresh, &QTimer::timeout, this, &TfrmStats::tmrRefreshTimer);
}

void TfrmStats::FormCreate() {
    Rebuild();
    tmrRefresh->start();
    // Refreshes once by hand, so that the group totals do not stand at 0.00 MB until the first
    // tick 500 ms later.
    tmrRefreshTimer();
}

void TfrmStats::ReleaseLink() {
    // With link_ null, AddAppItem and the refresh return at once and lvAppsCompare no longer reads
    // the applications behind the rows. The rows keep their last texts.
    tmrRefresh->stop();
    link_ = nullptr;
}

vq::TxoCApplication* TfrmStats::ItemApplication(const QTreeWidgetItem* item) {
    return item && item->type() == QTreeWidgetItem::UserType
               ? static_cast<const TStatsItem*>(item)->Application
               : nullptr;
}

void TfrmStats::AddAppItem(vq::TxoCApplication* application) {
    if (!application || !link_)
        return;
    // The same application can arrive from Rebuild and from the traffic view; the second arrival
    // is ignored.
    for (int i = 0; i < lvApps->topLevelItemCount(); ++i)
        if (ItemApplication(lvApps->topLevelItem(i)) == application)
            return;
    // The count before the append is the index the new bars will get: with three bars present,
    // Point is 3.
    auto* item = new TStatsItem(application, Series1->count());
    const QString path = QString::fromStdString(application->Path);
    const QString caption = QFileInfo(path).fileName();
    item->setText(colApplication, caption);
    item->setText(colUploaded, CellText(application->TotalUL));
    item->setText(colDownloaded, CellText(application->TotalDL));
    item->setTextAlignment(colUploaded, Qt::AlignRight | Qt::AlignVCenter);
    item->setTextAlignment(colDownloaded, Qt::AlignRight | Qt::AlignVCenter);
    if (TxoIconList* icons = vq::IconList())
        item->setIcon(colApplication, icons->SmallList->Icon(icons->SystemIconIndex(path)));

    Series1->append(static_cast<double>(application->TotalUL) / kMegabyte);
    Series2->append(static_cast<double>(application->TotalDL) / kMegabyte);
    // Two applications may share a file name; the axis needs distinct labels.
    QString label = caption;
    // Adds zero-width spaces until the label is unique, so it still looks the same. A third "curl"
    // ends up with two of them.
    while (axisY_->categories().contains(label))
        label += QChar(0x200B);
    axisY_->append(label);
    // Leaves a tenth of headroom above the longer bar: 20 MB widens a range of 0 to 1 to 0 to 22.
    axisX_->setRange(0, std::max({axisX_->max(), Series1->at(item->Point) * 1.1,
                                  Series2->at(item->Point) * 1.1}));

    // The row is added at the end and SortItems moves it into place; the bars stay in the order of
    // arrival.
    lvApps->addTopLevelItem(item);
    SortItems();
}

void TfrmStats::Rebuild() {
    // Each AddAppItem may reorder the whole list, so painting waits until all rows are in.
    lvApps->setUpdatesEnabled(false);
    lvApps->clear();
    // Both series must be empty before the rows come back, because AddAppItem takes the bar index
    // from Series1->count().
    Series1->remove(0, Series1->count());
    Series2->remove(0, Series2->count());
    axisY_->clear();
    axisX_->setRange(0, 1);
    if (link_ && link_->System) {
        vq::TxoCSystem* system = link_->System.get();
        for (int i = 0; i < system->ChildCount(); ++i)
            AddAppItem(system->Application(i));
    }
    lvApps->setUpdatesEnabled(true);
}

void TfrmStats::lvAppsColumnClick(int column) {
    // Keys count from 1 so that each has a sign to flip. At SortKey -2 a click on column 1 gives n
    // = 2 and turns the key to 2, ascending; a click on column 0 gives 1.
    const int n = column + 1;
    SortKey = n == std::abs(SortKey) ? -SortKey : n;
    SortItems();
}

int TfrmStats::lvAppsCompare(const QTreeWidgetItem* a, const QTreeWidgetItem* b) const {
    const int key = std::abs(SortKey);
    if (key == 0 || key > colCount)
        return 0;
    int result = 0;
    if (key == 1) {
        result = QString::localeAwareCompare(a->text(colApplication), b->text(colApplication));
        // localeAwareCompare promises only the sign of its result, so it is reduced to -1, 0 or 1.
        result = Compare(result, 0);
    } else {
        const vq::TxoCApplication* x = ItemApplication(a);
        const vq::TxoCApplication* y = ItemApplication(b);
        if (!x || !y || !link_)
            return 0;
        // Compares the byte counts and not the cell texts, so rows that read alike can still
        // differ in order.
        result = key == 2 ? Compare(x->TotalUL, y->TotalUL) : Compare(x->TotalDL, y->TotalDL);
    }
    // Equal rows stay at 0 in both directions, and the stable sort then keeps their present order.
    return SortKey < 0 ? -result : result;
}

void TfrmStats::SortItems() {
    if (SortKey != 0 && std::abs(SortKey) <= colCount)
        lvApps->header()->setSortIndicator(std::abs(SortKey) - 1,
                                           SortKey > 0 ? Qt::AscendingOrder : Qt::DescendingOrder);
    const int count = lvApps->topLevelItemCount();
    std::vector<QTreeWidgetItem*> items;
    items.reserve(count);
    for (int i = 0; i < count; ++i)
        items.push_back(lvApps->topLevelItem(i));
    // Sorts a copy of the pointers first, so the tree is taken apart only if the order really
    // changes.
    std::vector<QTreeWidgetItem*> sorted = items;
    std::stable_sort(sorted.begin(), sorted.end(),
                     [this](auto* a, auto* b) { return lvAppsCompare(a, b) < 0; });
    if (sorted == items)
        return;
    // Taking the items out drops the selection; it comes back with them.
    QTreeWidgetItem* current = lvApps->currentItem();
    const QList<QTreeWidgetItem*> selected = lvApps->selectedItems();
    // takeTopLevelItem gives up ownership without deleting, so the items live on in the vector
    // until they are added back.
    while (lvApps->topLevelItemCount() > 0)
        lvApps->takeTopLevelItem(0);
    for (QTreeWidgetItem* item : sorted)
        lvApps->addTopLevelItem(item);
    // NoUpdate moves the focus without selecting anything; the old selection is put back item by
    // item below.
    if (current)
        lvApps->setCurrentItem(current, 0, QItemSelectionModel::NoUpdate);
    for (QTreeWidgetItem* item : selected)
        item->setSelected(true);
}

void TfrmStats::SetBar(QBarSet* set, int index, double value) {
    // An index without a bar is skipped. The axis widens when the value plus a tenth exceeds its
    // maximum, and does not shrink here.
    if (index < set->count())
        set->replace(index, value);
    axisX_->setRange(0, std::max(axisX_->max(), value * 1.1));
}

// Updates texts and bars in place and does not sort, so rows stay put until a header click or a
// new application calls SortItems.
void TfrmStats::tmrRefreshTimer() {
    if (!link_ || !link_->System)
        return;
    vq::TxoCSystem* system = link_->System.get();
    const vq::TxoNetTracer* tracer = system->Tracer.get();
    // A system without a tracer shows 0 for the session, while the overall totals come from the
    // system itself.
    const int64_t sessionDL = tracer ? tracer->SessionDL : 0;
    const int64_t sessionUL = tracer ? tracer->SessionUL : 0;
    lblSessionDL->setText(GroupText(sessionDL));
    lblSessionUL->setText(GroupText(sessionUL));
    lblSessionTotal->setText(GroupText(sessionDL + sessionUL));
    lblOverallDL->setText(GroupText(system->TotalDL));
    lblOverallUL->setText(GroupText(system->TotalUL));
    lblOverallTotal->setText(GroupText(system->TotalDL + system->TotalUL));

    for (int i = 0; i < lvApps->topLevelItemCount(); ++i) {
        QTreeWidgetItem* row = lvApps->topLevelItem(i);
        if (row->type() != QTreeWidgetItem::UserType)
            continue;
        auto* item = static_cast<TStatsItem*>(row);
        const QString up = CellText(item->Application->TotalUL);
        const QString down = CellText(item->Application->TotalDL);
        // The texts serve as the mark of change: if both read as before, neither the cells nor the
        // bars are touched.
        if (up == item->text(colUploaded) && down == item->text(colDownloaded))
            continue;
        if (up != item->text(colUploaded))
            item->setText(colUploaded, up);
        if (down != item->text(colDownloaded))
            item->setText(colDownloaded, down);
        SetBar(Series1, item->Point, static_cast<double>(item->Application->TotalUL) / kMegabyte);
        SetBar(Series2, item->Point, static_cast<double>(item->Application->TotalDL) / kMegabyte);
    }
}
