#include "ui/TfrmTC.h"

#include <algorithm>
#include <cmath>
#include <cxxabi.h>
#include <exception>
#include <typeinfo>

#include <QAction>
#include <QEvent>
#include <QGridLayout>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QLabel>
#include <QLocale>
#include <QMenu>
#include <QPainter>
#include <QLineEdit>
#include <QRadioButton>
#include <QShortcut>
#include <QStyle>
#include <QStyleOptionFrame>
#include <QVBoxLayout>

#include "model/Application.h"
#include "model/Instance.h"
#include "model/NetNode.h"
#include "model/NetTracer.h"
#include "model/Socket.h"
#include "model/System.h"
#include "provider/NetCon.h"
#include "shell/ErrorLog.h"
#include "shell/Format.h"
#include "shell/Settings.h"
#include "ui/ElidingHeader.h"
#include "ui/NodeCaption.h"
#include "ui/NodeGraph.h"
#include "ui/TframeLimit.h"
#include "ui/TframePriority.h"
#include "ui/TfrmTCImages.h"
#include "ui/TfrmTCTree.h"
#include "ui/TxoIconList.h"
#include "ui/TxoTraceGraph.h"

using vq::RowData;
using vq::TfrmTCModel;
using vq::TxoCApplication;
using vq::TxoCSocket;
using vq::TxoNetNode;
using vq::TxoNodeKind;

namespace {

constexpr const char* kGeneral = "general";
// Visibility is stored here under the header text of each column, so changing a header in kColumns
// loses the choice stored for it.
constexpr const char* kColumnsKey = "general\\cols";

struct ColumnDesign {
    const char* Header;
    int Width;
    bool Shown;
    bool Resizable;
};

// Indexed by the model's column number, so the order has to match the col constants. The widths
// serve until FitColumns measures the font; the empty first header also keeps the name column out
// of the "Columns" menu.
const ColumnDesign kColumns[TfrmTCModel::kColumnCount] = {
    {"", 130, true, true},
    {"Priority", 70, false, true},
    {"Upload Rate(kBps)", 95, true, true},
    {"Max UL(kBps)", 100, true, false},
    {"Download Rate(kBps)", 95, true, true},
    {"Max DL(kBps)", 100, true, false},
    {"Uploaded", 65, true, true},
    {"Downloaded", 65, true, true},
    {"Allowed", 50, true, true},
    {"Allocated BW", 50, false, true},
};

// Indexed by an application's Priority; CellPaint checks the range before it reads from here.
const char* const kPriorityTexts[3] = {"High", "Normal", "Low"};

QString Q(const std::string& text) {
    return QString::fromStdString(text);
}

// Text drawn with its top left corner at (x, y), as the cell and overlay layouts give it.
void TextOut(QPainter& painter, int x, int y, const QString& text) {
    // drawText takes the baseline, so the ascent is added: with an ascent of 11, text asked for at
    // y = 3 has its baseline at 14.
    painter.drawText(x, y + painter.fontMetrics().ascent(), text);
}

// Failures of a menu command end in the error log, never in front of the user.
void LogUnhandled(const std::exception& e) {
    int status = 0;
    // The demangled name comes from malloc and has to go back through free, which accepts null. If
    // demangling fails, the raw type name is logged.
    char* name = abi::__cxa_demangle(typeid(e).name(), nullptr, nullptr, &status);
    std::string text = status == 0 && name ? name : typeid(e).name();
    std::free(name);
    // Keeps the part after the last "::", so std::runtime_error is logged as runtime_error.
    const auto colon = text.rfind("::");
    if (colon != std::string::npos)
        text = text.substr(colon + 2);
    vq::LogError("unhandled exception " + text);
}

// Two decimal digits and the locale's grouping, for the summary's byte totals.
QString FormatNumber2(double value) {
    // Infinity and NaN are shown as 0.
    if (!std::isfinite(value))
        return "0";
    return QLocale().toString(value, 'f', 2);
}

// Accepts null, so SelectedNode can be passed unchecked. A true result is what permits the casts
// to TxoCApplication in this class.
bool IsApplication(const TxoNetNode* node) {
    return node && node->Kind == TxoNodeKind::Application;
}

} // namespace

TfrmTC::TfrmTC(vq::TxoNetCon& link, TfrmTCHooks hooks, QWidget* parent)
    : QWidget(parent), Hooks(std::move(hooks)), link_(&link) {
    BuildComponents();
    FormCreate();
}

TfrmTC::~TfrmTC() {
    FormDestroy();
}

void TfrmTC::BuildComponents() {
    setObjectName("frmTC");
    setWindowTitle("Traffic Control");

    edtFilter = new QLineEdit(this);
    edtFilter->setObjectName("edtFilter");
    edtFilter->setPlaceholderText("Filter by name or path (Ctrl+F)");
    edtFilter->setClearButtonEnabled(true);
    connect(edtFilter, &QLineEdit::textChanged, this,
            [this](const QString& text) { SetFilter(text); });
    auto* find = new QShortcut(QKeySequence::Find, this);
    find->setContext(Qt::WidgetWithChildrenShortcut);
    connect(find, &QShortcut::activated, this, [this] {
        edtFilter->setFocus();
        edtFilter->selectAll();
    });

    vst = new TfrmTCTree(this);
    vst->setObjectName("vst");
    vst->setHeader(new ElidingHeader(Qt::Horizontal, vst));
    vstModel = new TfrmTCModel(this);
    for (const auto& column : kColumns)
        vstModel->Headers << column.Header;
    vstModel->OnGetText = [this](RowData* row, int column) { return vstGetText(row, column); };
    vstModel->OnGetImageIndex = [this](RowData* row, int column) {
        return vstGetImageIndex(row, column);
    };
    vstModel->OnGetHint = [this](RowData* row, int column) { return vstGetHint(row, column); };
    vstModel->OnGetImage = [this](int index) { return imgLstApps->Icon(index); };
    vstModel->OnSortKey = [this](RowData* row, int column) { return SortKey(row, column); };
    vst->setModel(vstModel);
    vstCells = new TfrmTCCells(vst);
    vstCells->OnAfterCellPaint = [this](QPainter& painter, const QModelIndex& index,
                                        const QRect& cell) {
        vstAfterCellPaint(painter, index, cell);
    };
    vst->setItemDelegate(vstCells);
    vst->setUniformRowHeights(true);
    vst->setSelectionBehavior(QAbstractItemView::SelectRows);
    vst->setSelectionMode(QAbstractItemView::SingleSelection);
    vst->setEditTriggers(QAbstractItemView::NoEditTriggers);
    vst->setAllColumnsShowFocus(true);
    vst->setIconSize(QSize(16, 16));
    vst->setContextMenuPolicy(Qt::CustomContextMenu);
    QHeaderView* header = vst->header();
    header->setStretchLastSection(false);
    header->setSectionsMovable(true);
    header->setFirstSectionMovable(false);
    for (int i = 0; i < TfrmTCModel::kColumnCount; ++i) {
        header->resizeSection(i, kColumns[i].Width);
        header->setSectionResizeMode(i, kColumns[i].Resizable ? QHeaderView::Interactive
                                                              : QHeaderView::Fixed);
        vst->setColumnHidden(i, !kColumns[i].Shown);
    }
    // The name takes what the other columns leave; a header cut short ends in "…".
    header->setSectionResizeMode(colCaption, QHeaderView::Stretch);
    header->setTextElideMode(Qt::ElideRight);
    header->setMinimumSectionSize(24);
    // Every column sorts on a click on its header; rows keep their order of arrival until then.
    header->setSortIndicator(-1, Qt::AscendingOrder);
    vst->setSortingEnabled(true);
    header->setSortIndicatorShown(true);
    vst->SetBackground(vq::TcBackgroundPicture());
    vst->OnResize = [this] { FitCaption(); };
    vst->OnAfterPaint = [this] { vstAfterPaint(); };

    gbSummary = new QGroupBox("Stats Summary", this);
    gbSummary->setObjectName("gbSummary");
    imgAppIcon = new QLabel(gbSummary);
    imgAppIcon->setFixedSize(32, 32);
    lblCaption = new QLabel(gbSummary);
    QFont bold = lblCaption->font();
    bold.setBold(true);
    lblCaption->setFont(bold);
    lblDownloads = new QLabel("Downloads", gbSummary);
    lblUploads = new QLabel("Uploads", gbSummary);
    lblTotal = new QLabel("Total", gbSummary);
    lblDownloadsValue = new QLabel(gbSummary);
    lblUploadsValue = new QLabel(gbSummary);
    lblTotalValue = new QLabel(gbSummary);
    for (QLabel* value : {lblDownloadsValue, lblUploadsValue, lblTotalValue}) {
        value->setAlignment(Qt::AlignRight | Qt::AlignVCenter);
        value->setMinimumWidth(110);
    }
    RadioButton1 = new QRadioButton("Realtime", gbSummary);
    RadioButton2 = new QRadioButton("Overall", gbSummary);
    RadioButton1->setChecked(true);
    xoTraceGraph1 = new TxoTraceGraph(gbSummary);
    xoTraceGraph1->setObjectName("xoTraceGraph1");
    xoTraceGraph1->SetPSR(25);
    xoTraceGraph1->SetDrawInterval(15);
    xoTraceGraph1->UseGradient = true;
    xoTraceGraph1->UseGrid = true;
    xoTraceGraph1->Unit = "kB/s";
    xoTraceGraph1->setMinimumSize(160, 90);
    xoTraceGraph1->installEventFilter(this);

    auto* captionRow = new QHBoxLayout;
    captionRow->addWidget(imgAppIcon);
    captionRow->addWidget(lblCaption, 1);
    auto* values = new QGridLayout;
    values->addWidget(lblDownloads, 0, 0);
    values->addWidget(lblDownloadsValue, 0, 1);
    values->addWidget(lblUploads, 1, 0);
    values->addWidget(lblUploadsValue, 1, 1);
    values->addWidget(lblTotal, 2, 0);
    values->addWidget(lblTotalValue, 2, 1);
    auto* kinds = new QHBoxLayout;
    kinds->addWidget(RadioButton1);
    kinds->addWidget(RadioButton2);
    kinds->addStretch(1);
    auto* left = new QVBoxLayout;
    left->addLayout(captionRow);
    left->addLayout(values);
    left->addStretch(1);
    left->addLayout(kinds);
    auto* summary = new QHBoxLayout(gbSummary);
    summary->addLayout(left);
    summary->addWidget(xoTraceGraph1, 1);
    gbSummary->setFixedHeight(150);

    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(4, 4, 4, 4);
    layout->addWidget(edtFilter);
    layout->addWidget(vst, 1);
    layout->addWidget(gbSummary);

    popApps = new QMenu(this);
    popApps->setObjectName("popApps");
    mnuWhois = popApps->addAction("Whois Info");
    popApps->addSeparator();
    mnuBlock = popApps->addAction("Permissions");
    popApps->addSeparator();
    Resetcounter1 = popApps->addAction("Reset counter");
    popApps->addSeparator();
    FloatingControl1 = popApps->addAction("Floating Control");
    popApps->addSeparator();
    mnuColumns = popApps->addMenu("Columns");
    connect(mnuWhois, &QAction::triggered, this, [this] { mnuWhoisClick(); });
    connect(mnuBlock, &QAction::triggered, this, [this] { mnuBlockClick(); });
    connect(Resetcounter1, &QAction::triggered, this, [this] { Resetcounter1Click(); });
    connect(FloatingControl1, &QAction::triggered, this, [this] { FloatingControl1Click(); });
    connect(mnuColumns, &QMenu::triggered, this, [this](QAction* item) { mnuColumnsClick(item); });
    connect(vst, &QWidget::customContextMenuRequested, this, [this](const QPoint& pos) {
        popAppsPopup();
        popApps->popup(vst->viewport()->mapToGlobal(pos));
    });
    connect(RadioButton1, &QRadioButton::clicked, this, [this] { RadioButton1Click(); });
    connect(RadioButton2, &QRadioButton::clicked, this, [this] { RadioButton2Click(); });
    connect(vst->selectionModel(), &QItemSelectionModel::currentChanged, this,
            [this](const QModelIndex& current) { vstFocusChanging(current); });
    connect(vst, &QTreeView::collapsed, this,
            [this](const QModelIndex& index) { vstCollapsed(index); });
}

void TfrmTC::FormCreate() {
    // The editors are children of the viewport and so share the coordinates of the cells;
    // vstAfterPaint places and shows them.
    ULEditor = new TframeLimit(vst->viewport(), 0);
    ULEditor->setObjectName("UL");
    DLEditor = new TframeLimit(vst->viewport(), 1);
    DLEditor->setObjectName("DL");
    PriorityEditor = new TframePriority(vst->viewport());
    PriorityEditor->setObjectName("PriorityEditor");
    ULEditor->hide();
    DLEditor->hide();
    PriorityEditor->hide();

    // The designed pictures come first; application icons are appended on first use.
    imgLstApps = std::make_unique<TxoImageList>(16);
    // Rows store the TcImage constants as image indexes, so these pictures go in by the order of
    // the constants, before any application icon.
    for (int i = vq::TcImageSystem; i <= vq::TcImagePending; ++i)
        imgLstApps->Add(vq::TcDesignedImage(i));
    AppIcons = std::make_unique<TxoImageListManager>(imgLstApps.get(), vq::IconList());

    // Set before LoadApplications, so that a node reported during loading gets its row.
    link_->OnNodeAdded = [this](TxoNetNode* node) { NodeAdded(node); };
    link_->OnNodeRemoved = [this](TxoNetNode* node) { NodeRemoved(node); };
    link_->OnNodeTraced = [this](TxoNetNode* node) { NodeTraced(node); };

    vq::TxoCSystem* system = link_->System.get();
    // The system's row has to come first, because NodeAdded gives no row to a node whose parent
    // has none.
    NodeAdded(system);
    // Drops the selection that adding the system's row has just made; it is set again below, once
    // the applications are loaded.
    SelectNode(nullptr);
    link_->LoadApplications();

    xoTraceGraph1->SetColumnCount(2);
    // Column 0 is upload and column 1 download, the same numbering as the two limit editors and
    // BarPeak.
    xoTraceGraph1->Columns[0].Name = "Upload";
    xoTraceGraph1->Columns[1].Name = "Download";
    xoTraceGraph1->OnReadValue = [this](int32_t row, int32_t column, long double& value,
                                        long double& time) {
        xoTraceGraph1ReadValue(row, column, value, time);
    };
    xoTraceGraph1->OnCustomDraw = [this](TxoTraceGraph* sender, QPainter& canvas) {
        xoTraceGraph1CustomDraw(sender, canvas);
    };
    if (RowData* row = TfrmTCModel::RowOf(system))
        vst->expand(vstModel->IndexOf(row));

    bool showInactive = false;
    // If the setting can not be read, inactive applications stay hidden and the window opens all
    // the same.
    try {
        showInactive = vq::ReadSetting(kGeneral, "ShowInactive", false);
    } catch (const std::exception& e) {
        LogUnhandled(e);
    }
    SetShowInactive(showInactive);

    SelectNode(system);
    // Visibility comes before the widths, since FitCaption leaves hidden columns out when it works
    // out the room for the name.
    LoadColumns();
    FitColumns();
    UpdateEmptyHint();
}

void TfrmTC::FormDestroy() {
    destroying_ = true;
    // The child widgets outlive this object's own members for a moment (they are torn down
    // by the base class); they must not call back into it meanwhile.
    vstModel->OnGetText = nullptr;
    vstModel->OnGetImageIndex = nullptr;
    vstModel->OnGetHint = nullptr;
    vstModel->OnGetImage = nullptr;
    vstCells->OnAfterCellPaint = nullptr;
    vst->OnAfterPaint = nullptr;
    xoTraceGraph1->OnReadValue = nullptr;
    xoTraceGraph1->OnCustomDraw = nullptr;
    xoTraceGraph1->removeEventFilter(this);
    disconnect(vst->selectionModel(), nullptr, this, nullptr);
    const QList<TxoFloatingWindow*> windows = FloatingWindows;
    FloatingWindows.clear();
    for (TxoFloatingWindow* window : windows)
        delete window->FloatingWidget();
    ULEditor->Unbind();
    DLEditor->Unbind();
    PriorityEditor->Unbind();
    if (link_) {
        link_->OnNodeAdded = nullptr;
        link_->OnNodeRemoved = nullptr;
        link_->OnNodeTraced = nullptr;
    }
    try {
        vq::WriteSetting(kGeneral, "ShowInactive", ShowInactive);
    } catch (const std::exception& e) {
        LogUnhandled(e);
    }
    AppIcons.reset();
}

void TfrmTC::LoadColumns() {
    for (int i = 0; i < TfrmTCModel::kColumnCount; ++i) {
        bool visible = kColumns[i].Shown;
        // Each column has its own try: one value that can not be read falls back to the design and
        // the rest still load.
        try {
            visible = vq::ReadSetting(kColumnsKey, ColumnText(i).toStdString(), visible);
        } catch (const std::exception& e) {
            LogUnhandled(e);
        }
        SetColumnVisible(i, visible);
    }
}

void TfrmTC::SetColumnVisible(int index, bool visible) {
    if (index < 0 || index >= TfrmTCModel::kColumnCount)
        return;
    vst->setColumnHidden(index, !visible);
    // Showing or hiding a column changes the room left for the name.
    FitCaption();
    vst->viewport()->update();
}

bool TfrmTC::ColumnVisible(int index) const {
    return !vst->isColumnHidden(index);
}

QString TfrmTC::ColumnText(int index) const {
    return index >= 0 && index < vstModel->Headers.size() ? vstModel->Headers[index] : QString();
}

void TfrmTC::FocusRow(RowData* row) {
    const QModelIndex index = vstModel->IndexOf(row);
    // Selects the whole row in place of the old selection. A change of the current row then leads
    // to SelectNode through vstFocusChanging.
    if (index.isValid())
        vst->selectionModel()->setCurrentIndex(index, QItemSelectionModel::ClearAndSelect |
                                                          QItemSelectionModel::Rows);
}

// --- following the tree -------------------------------------------------------------------

void TfrmTC::NodeAdded(TxoNetNode* node) {
    // A node with TreeNode set already has its row, so a repeated report does nothing.
    if (!node || node->TreeNode)
        return;
    // An application without instances stays out of the tree unless inactive ones are shown; its
    // first instance brings it in just below.
    if (IsApplication(node) && node->ChildCount() == 0 && !ShowInactive)
        return;
    TxoNetNode* parent = node->Parent;
    // The application's row is made before the instance's. With inactive ones hidden, the
    // application must already count this instance as a child, or the test above turns it away.
    if (node->Kind == TxoNodeKind::Instance && parent && !parent->TreeNode)
        NodeAdded(parent);
    RowData* parentRow = TfrmTCModel::RowOf(parent);
    // A node whose parent shows no row gets none either (it is never put at the top level).
    if (parent && !parentRow)
        return;

    RowData* row = vstModel->AddRow(parentRow, node);
    switch (node->Kind) {
    case TxoNodeKind::System:
        row->ImageIndex = vq::TcImageSystem;
        FocusRow(row);
        // Called directly as well, because FocusRow leads to a selection only if the current row
        // changes.
        SelectNode(node);
        break;
    case TxoNodeKind::Socket:
        row->ImageIndex = vq::TcImageSocket;
        break;
    case TxoNodeKind::Application: {
        auto* application = static_cast<TxoCApplication*>(node);
        row->ImageIndex = AppIcons->ImageIndex(Q(application->Path));
        // Kept in the row because the filter matches it and NodeRemoved passes it to the removal
        // hook.
        row->FileName = vq::NodeCaption(application);
        if (Hooks.AddApplicationItem)
            Hooks.AddApplicationItem(application);
        vst->expand(vstModel->IndexOf(parentRow));
        if (Hooks.AddAppItem)
            Hooks.AddAppItem(application);
        break;
    }
    case TxoNodeKind::Instance:
        // An instance shows the picture of its application.
        row->ImageIndex = parentRow ? parentRow->ImageIndex : -1;
        vst->expand(vstModel->IndexOf(parentRow));
        break;
    default:
        break;
    }
    // A negative column means no sort is in force and rows stay in order of arrival; otherwise the
    // new row has to be sorted in.
    if (vstModel->SortColumn() >= 0)
        vstModel->Resort();
    // Tests just the new row against the filter; the others keep their state.
    if (node->Kind == TxoNodeKind::Application)
        ApplyFilter(row);
    UpdateEmptyHint();
}

void TfrmTC::NodeRemoved(TxoNetNode* node) {
    // SetShowInactive also calls this to hide an application that lives on, so NodeAdded has to be
    // able to bring back whatever is dropped here.
    if (!node)
        return;
    // This leaves the summary texts standing, but the graph and the menu no longer reach the node.
    if (node == SelectedNode)
        SelectNode(nullptr);
    std::string fileName;
    if (RowData* row = TfrmTCModel::RowOf(node)) {
        // Copied now, because the row is gone after DeleteRow and the removal hook still needs the
        // name.
        fileName = row->FileName;
        // The focus must not wander to a neighbour: that would select it and replace the
        // summary that stays after the node is gone.
        for (RowData* r = TfrmTCModel::RowOf(vst->currentIndex()); r; r = r->ParentRow) {
            if (r == row) {
                // The walk up through the parents also catches a focused socket or instance below
                // the removed application. Clearing the model hides the limit editors through
                // vstFocusChanging.
                vst->selectionModel()->clear();
                break;
            }
        }
        vstModel->DeleteRow(row);
    }
    // The editors keep their own pointer to the node, apart from SelectedNode, so each is checked
    // by itself.
    if (ULEditor->BoundNode == node)
        ULEditor->Unbind();
    if (DLEditor->BoundNode == node)
        DLEditor->Unbind();
    // The priority editor writes to its application when it is bound again; it must not
    // keep one that is going away.
    if (PriorityEditor->BoundApplication &&
        static_cast<TxoNetNode*>(PriorityEditor->BoundApplication) == node) {
        PriorityEditor->Unbind();
        PriorityEditor->hide();
    }
    // With this cleared, NodeAdded accepts the node again when inactive applications are shown.
    node->TreeNode = nullptr;
    if (node->Kind == TxoNodeKind::System)
        link_ = nullptr; // the link is tearing its tree down; nothing more will come
    // The name is empty if the application had no row; it was then not announced through
    // AddApplicationItem, so no removal is reported either.
    if (IsApplication(node) && !fileName.empty() && Hooks.RemoveApplicationItem)
        Hooks.RemoveApplicationItem(static_cast<TxoCApplication*>(node), fileName);
    ReleaseFloatingWindowsOf(node);
    if (node->Kind == TxoNodeKind::Application)
        UpdateEmptyHint();
}

void TfrmTC::NodeTraced(TxoNetNode* node) {
    if (link_ && node == link_->System.get() && node->Tracer) {
        // The bars' scale without a known line: the computer's rate, and past peaks fading.
        const long double rates[2] = {node->Tracer->ULRate, node->Tracer->DLRate};
        // The peak jumps to a higher rate at once and otherwise shrinks by the factor with each
        // sample, so the scale does not leap when traffic pauses.
        for (int d = 0; d < 2; ++d)
            BarPeak[d] = std::max(rates[d], BarPeak[d] * kBarPeakFade);
        // Rates and totals change with every sample: a sorted view follows them.
        if (vstModel->SortColumn() > colCaption)
            vstModel->Resort();
    }
    // A sample changes only the numbers, so the caption and the icon are not set again.
    if (node == SelectedNode)
        RefreshTotals();
    if (RowData* row = TfrmTCModel::RowOf(node))
        vstModel->RepaintRow(row);
}

long double TfrmTC::BarScale(int direction) const {
    if (link_ && link_->System) {
        const vq::TxoCSystem& system = *link_->System;
        // The line speed is the scale only if it is known, positive and different from the UL
        // value of a fresh TBandwidth, which is the comparison for both directions.
        const int32_t line = direction == 0 ? system.Bandwidth.UL : system.Bandwidth.DL;
        if (system.BandwidthKnown && line > 0 && line != vq::TBandwidth{}.UL)
            return line;
    }
    // The lower bound takes over while the peak is small, so a trickle on an idle computer does
    // not fill the bar.
    return std::max(BarPeak[direction], kLeastBarScale);
}

// --- selection and summary -----------------------------------------------------------------

void TfrmTC::SelectNode(TxoNetNode* node) {
    SelectedNode = node;
    RefreshSummary();
    // With null the editors keep their binding; NodeRemoved unbinds them from a node that goes
    // away.
    if (node) {
        ULEditor->BindNode(node);
        DLEditor->BindNode(node);
    }
}

void TfrmTC::RefreshSummary() {
    // Without a node or a tracer the summary keeps its last contents.
    if (!SelectedNode || !SelectedNode->Tracer)
        return;
    RefreshTotals();
    lblCaption->setText(Q(vq::NodeCaption(SelectedNode)));

    // Cleared first, so that an application without an icon does not show the one selected before
    // it.
    imgAppIcon->clear();
    const RowData* row = TfrmTCModel::RowOf(SelectedNode);
    const bool show = row && row->ImageIndex >= 0 && IsApplication(SelectedNode);
    imgAppIcon->setVisible(show);
    if (show) {
        if (TxoIconList* icons = vq::IconList()) {
            const int index =
                icons->SystemIconIndex(Q(static_cast<TxoCApplication*>(SelectedNode)->Path));
            if (index >= 0)
                imgAppIcon->setPixmap(icons->LargeList->Pixmap(index));
        }
    }
}

void TfrmTC::RefreshTotals() {
    if (!SelectedNode || !SelectedNode->Tracer)
        return;
    // The totals are those of the session, not of all time: 1536 bytes come out as 1.5 kB.
    const auto& tracer = *SelectedNode->Tracer;
    lblDownloadsValue->setText(
        QString("%1 kB").arg(FormatNumber2(static_cast<double>(tracer.SessionDL) / 1024.0)));
    lblUploadsValue->setText(
        QString("%1 kB").arg(FormatNumber2(static_cast<double>(tracer.SessionUL) / 1024.0)));
    lblTotalValue->setText(QString("%1 kB").arg(FormatNumber2(
        (static_cast<double>(tracer.SessionDL) + static_cast<double>(tracer.SessionUL)) / 1024.0)));
}

void TfrmTC::vstFocusChanging(const QModelIndex& current) {
    const RowData* row = TfrmTCModel::RowOf(current);
    // When the focus is lost, SelectedNode is kept, so the summary goes on showing the last node.
    if (!row) {
        ULEditor->hide();
        DLEditor->hide();
        return;
    }
    SelectNode(row->Node);
}

void TfrmTC::vstCollapsed(const QModelIndex& index) {
    // The collapsed row takes the focus, so the editors, which follow the focused row, are not
    // tied to a child that is no longer visible.
    FocusRow(TfrmTCModel::RowOf(index));
}

void TfrmTC::showEvent(QShowEvent* event) {
    QWidget::showEvent(event);
    // Only the first time: a docked view is shown again whenever its page comes to the
    // front, and the user's selection must survive that.
    if (shownOnce_)
        return;
    shownOnce_ = true;
    if (link_)
        if (RowData* row = TfrmTCModel::RowOf(link_->System.get()))
            FocusRow(row);
    vst->setFocus();
}

void TfrmTC::SetShowInactive(bool value) {
    if (value != ShowInactive && link_ && link_->System) {
        // Set before the loop, because NodeAdded reads it when it decides about an application
        // without instances.
        ShowInactive = value;
        vq::TxoCSystem* system = link_->System.get();
        for (int i = 0; i < system->ChildCount(); ++i) {
            TxoNetNode* node = system->Child(i);
            if (!IsApplication(node) || node->ChildCount() != 0)
                continue;
            // Only the row and what hangs on it go; the application stays a child of the system
            // and can be shown again.
            if (!value)
                NodeRemoved(node);
            else if (!node->TreeNode)
                NodeAdded(node);
        }
    }
    if (!vstModel->TopRows().empty())
        vst->expand(vstModel->IndexOf(vstModel->TopRows().front().get()));
}

// --- sorting, filter, sizes --------------------------------------------------------------------

const char* const TfrmTC::kEmptyHint =
    "No program is under Vaquor's control yet.\n\n"
    "Start one with vqrun, for example:\n"
    "    vqrun curl -O https://example.org/file.iso\n\n"
    "Once Vaquor is installed, the programs of every new login come under its control "
    "(log out and in again after installing).";

void TfrmTC::UpdateEmptyHint() {
    bool managed = false;
    // Counts rows and not nodes: applications hidden as inactive do not keep the hint away.
    for (const auto& top : vstModel->TopRows())
        managed = managed || !top->Rows.empty();
    vst->SetEmptyHint(managed ? QString() : QString(kEmptyHint));
}

QVariant TfrmTC::SortKey(const RowData* row, int column) const {
    TxoNetNode* node = row ? row->Node : nullptr;
    // Numeric columns give doubles, so that they sort by value and not by their formatted text; a
    // node without data counts as 0.
    if (!node || !node->Tracer)
        return 0.0;
    const auto& tracer = *node->Tracer;
    switch (column) {
    case colCaption:
        return Q(vq::NodeCaption(node));
    case colPriority:
        // Rows without a priority get -1 and so come before "High", which is 0, in ascending
        // order.
        return IsApplication(node)
                   ? static_cast<double>(static_cast<TxoCApplication*>(node)->Priority)
                   : -1.0;
    case colULRate:
        return static_cast<double>(tracer.ULRate);
    case colDLRate:
        return static_cast<double>(tracer.DLRate);
    case colULLimit:
    case colDLLimit: {
        // No limit counts as the largest.
        const bool on = column == colULLimit ? node->LimUL : node->LimDL;
        const int32_t limit = column == colULLimit ? node->ULLimit : node->DLLimit;
        // 1e300 is above anything an int32_t limit can hold, so unlimited rows come last in
        // ascending order.
        return on ? static_cast<double>(limit) : 1e300;
    }
    case colUploaded:
        return static_cast<double>(tracer.SessionUL);
    case colDownloaded:
        return static_cast<double>(tracer.SessionDL);
    case colAllowed:
        // Sorts by the picture shown: none, denied, pending, allowed. vstGetImageIndex is not
        // const but only reads the row, hence the casts.
        switch (
            const_cast<TfrmTC*>(this)->vstGetImageIndex(const_cast<RowData*>(row), colAllowed)) {
        case vq::TcImageDenied:
            return 0.0;
        case vq::TcImagePending:
            return 1.0;
        case vq::TcImageAllowed:
            return 2.0;
        default:
            return -1.0;
        }
    case colAllocated:
        if (IsApplication(node)) {
            const auto* application = static_cast<TxoCApplication*>(node);
            // The cell shows two shares and the column sorts by their sum.
            return static_cast<double>(application->ULShare) + application->DLShare;
        }
        return -1.0;
    default:
        return 0.0;
    }
}

void TfrmTC::SetFilter(const QString& text) {
    // Typing arrives here with the box already equal to the text and goes straight on to the
    // filter. A call with another text fills the box first, so both agree.
    if (edtFilter->text() != text) {
        edtFilter->setText(text); // comes back here through textChanged
        return;
    }
    ApplyFilter();
}

void TfrmTC::ApplyFilter(const RowData* only) {
    // Trimmed, so a box holding nothing but blanks hides no row.
    const QString wanted = edtFilter->text().trimmed();
    for (const auto& top : vstModel->TopRows()) {
        const QModelIndex parent = vstModel->IndexOf(top.get());
        // Only the rows directly below a top row are tested; instances and sockets disappear with
        // their application.
        for (size_t i = 0; i < top->Rows.size(); ++i) {
            const RowData* row = top->Rows[i].get();
            if (only && row != only)
                continue;
            // An empty filter shows every row. Otherwise an application needs a match in its path
            // or its name, whatever the case: "CURL" finds /usr/bin/curl. A row of another kind is
            // hidden.
            bool shown = wanted.isEmpty();
            if (!shown && IsApplication(row->Node)) {
                const auto* application = static_cast<TxoCApplication*>(row->Node);
                shown = QString::fromStdString(application->Path)
                            .contains(wanted, Qt::CaseInsensitive) ||
                        QString::fromStdString(row->FileName).contains(wanted, Qt::CaseInsensitive);
            }
            vst->setRowHidden(static_cast<int>(i), parent, !shown);
        }
    }
}

void TfrmTC::FitColumns() {
    const QFontMetrics fm(font()); // the tree's, which may not have followed yet
    // Every width below is a sample text measured in the current font plus this padding, so the
    // columns grow with the font.
    const int pad = fm.horizontalAdvance("  ") + 12;
    const auto text = [&](const char* sample) {
        return fm.horizontalAdvance(QString(sample)) + pad;
    };
    // The cell has to hold both the painted text and the editor that lies over it, so the wider
    // one decides.
    const int limitBox =
        std::max(text("99,999.9 kB/s") + 8, ULEditor ? ULEditor->sizeHint().width() + 8 : 0);
    const int widths[TfrmTCModel::kColumnCount] = {
        0,
        text("Normal") + 24,
        text("9,999.9") + 40, // the rate and a short bar
        limitBox,
        text("9,999.9") + 40,
        limitBox,
        text("9,999.9 MB"),
        text("9,999.9 MB"),
        std::max(text("Allowed"), 16 + pad),
        text("999.9/999.9"),
    };
    QHeaderView* header = vst->header();
    // Starts at 1 because the width of the name column is left to FitCaption.
    for (int i = 1; i < TfrmTCModel::kColumnCount; ++i)
        header->resizeSection(i, widths[i]);
    header->setMinimumSectionSize(std::min(48, fm.horizontalAdvance("Wi") + pad));
    FitCaption();
}

void TfrmTC::FitCaption() {
    QHeaderView* header = vst->header();
    const QFontMetrics fm(vst->font());
    const int readable = fm.horizontalAdvance(QString("System with a name")) + 40; // icon, indent
    int others = 0;
    // Hidden columns take no room and are left out of the sum.
    for (int i = 0; i < TfrmTCModel::kColumnCount; ++i)
        if (i != colCaption && !vst->isColumnHidden(i))
            others += header->sectionSize(i);
    // Say a readable name needs 170 pixels and the others take 480. A viewport of 700 leaves 220,
    // and the name stretches. One of 600 leaves 120, so the name is held at 170 and the columns
    // run past the edge.
    const bool roomy = vst->viewport()->width() - others >= readable;
    if (roomy) {
        header->setSectionResizeMode(colCaption, QHeaderView::Stretch);
    } else {
        header->setSectionResizeMode(colCaption, QHeaderView::Interactive);
        header->resizeSection(colCaption, readable);
    }
}

void TfrmTC::changeEvent(QEvent* event) {
    QWidget::changeEvent(event);
    // All widths come from font metrics, so they are measured again when the font or the style
    // changes.
    if (event->type() == QEvent::FontChange || event->type() == QEvent::StyleChange)
        FitColumns();
}

// --- cells -----------------------------------------------------------------------------------

QString TfrmTC::vstGetText(RowData* row, int column) {
    TxoNetNode* node = row ? row->Node : nullptr;
    if (!node || !node->Tracer)
        return {};
    const auto& tracer = *node->Tracer;
    // An excluded socket shows no rates but still shows its totals.
    const bool excluded =
        node->Kind == TxoNodeKind::Socket && static_cast<TxoCSocket*>(node)->Excluded;
    switch (column) {
    case colCaption:
        return Q(vq::NodeCaption(node));
    case colULRate:
        return excluded ? QString()
                        : Q(vq::FormatNumber(static_cast<double>(tracer.ULRate / 1024)));
    case colDLRate:
        return excluded ? QString()
                        : Q(vq::FormatNumber(static_cast<double>(tracer.DLRate / 1024)));
    case colUploaded:
        return Q(vq::FormatNumber(static_cast<double>(tracer.SessionUL) / 1048576.0)) + " MB";
    case colDownloaded:
        return Q(vq::FormatNumber(static_cast<double>(tracer.SessionDL) / 1048576.0)) + " MB";
    case colAllocated:
        if (IsApplication(node)) {
            const auto* application = static_cast<TxoCApplication*>(node);
            return Q(vq::FormatNumber(application->ULShare / 1024.0)) + "/" +
                   Q(vq::FormatNumber(application->DLShare / 1024.0));
        }
        return {};
    // Priority and limits are painted by vstAfterCellPaint and "Allowed" is a picture, so these
    // columns have no text.
    default:
        return {};
    }
}

QString TfrmTC::vstGetHint(RowData* row, int column) {
    TxoNetNode* node = row ? row->Node : nullptr;
    if (!node || node->Kind != TxoNodeKind::Socket || column != colCaption)
        return {};
    // Which path manages the socket: the module inside the program, or the kernel path.
    return vstGetText(row, column) + "\n" + SocketPathText(*static_cast<TxoCSocket*>(node));
}

QString TfrmTC::SocketPathText(const TxoCSocket& socket) {
    return socket.KernelPath ? QString("Managed by the kernel path")
                             : QString("Managed by the provider module");
}

int TfrmTC::vstGetImageIndex(RowData* row, int column) {
    if (!row)
        return -1;
    if (column == colCaption)
        return row->ImageIndex;
    if (column == colAllowed && IsApplication(row->Node)) {
        // An allowed application shows as allowed whatever AskUser says. If it is not allowed,
        // AskUser decides between pending and denied.
        const auto* application = static_cast<TxoCApplication*>(row->Node);
        // Undecided and not given the defaults: being (or about to be) asked, not blocked.
        if (application->AskUser && !application->Perms.Allowed)
            return vq::TcImagePending;
        return application->Perms.Allowed ? vq::TcImageAllowed : vq::TcImageDenied;
    }
    return -1;
}

QColor TfrmTC::InactiveTextColor() const {
    return palette().color(QPalette::Disabled, QPalette::WindowText);
}

// Decides what belongs in a cell without painting it; vstAfterCellPaint does the drawing. A cell
// with nothing extra comes back as it was constructed.
TfrmTC::PaintedCell TfrmTC::CellPaint(const RowData* row, int column) const {
    PaintedCell cell;
    TxoNetNode* node = row ? row->Node : nullptr;
    if (!node || !node->Tracer)
        return cell;
    // Tested ahead of the switch, so that in these two columns the word takes the place of the
    // usual contents.
    if (node->Kind == TxoNodeKind::Socket && static_cast<TxoCSocket*>(node)->Excluded &&
        (column == colPriority || column == colULLimit)) {
        cell.Kind = PaintedCell::Excluded;
        cell.Text = "Excluded";
        cell.Inactive = true;
        return cell;
    }
    switch (column) {
    case colULRate:
    case colDLRate: {
        // The fraction is rate over scale: 51200 against a scale of 102400 fills half the bar.
        const long double rate = column == colULRate ? node->Tracer->ULRate : node->Tracer->DLRate;
        cell.Kind = PaintedCell::LevelBar;
        // A rate that its text shows as 0.0 has an empty bar.
        cell.Fraction = rate >= kLeastBarRate
                            ? static_cast<double>(rate / BarScale(column == colULRate ? 0 : 1))
                            : 0.0;
        break;
    }
    case colULLimit:
    case colDLLimit: {
        // The flag decides, not the number: with LimUL off, a ULLimit of 51200 still reads
        // "Unlimited".
        const bool on = column == colULLimit ? node->LimUL : node->LimDL;
        const int32_t limit = column == colULLimit ? node->ULLimit : node->DLLimit;
        cell.Kind = PaintedCell::Limit;
        cell.Text = on ? Q(vq::FormatNumber(limit / 1024.0)) + " kB/s" : QString("Unlimited");
        cell.Inactive = !on;
        break;
    }
    case colPriority:
        if (IsApplication(node)) {
            const uint8_t priority = static_cast<TxoCApplication*>(node)->Priority;
            cell.Kind = PaintedCell::Priority;
            // A value beyond the three known ones gives an empty box instead of reading past the
            // table.
            cell.Text = priority < 3 ? QString(kPriorityTexts[priority]) : QString();
        }
        break;
    default:
        break;
    }
    return cell;
}

void TfrmTC::vstAfterCellPaint(QPainter& painter, const QModelIndex& index, const QRect& cell) {
    const PaintedCell what = CellPaint(TfrmTCModel::RowOf(index), index.column());
    if (what.Kind == PaintedCell::None)
        return;
    // Cell edges as (left, top, right, bottom) with exclusive right and bottom.
    const int right = cell.left() + cell.width();
    const int bottom = cell.top() + cell.height();
    painter.setPen(what.Inactive ? InactiveTextColor() : palette().color(QPalette::Text));

    switch (what.Kind) {
    case PaintedCell::Excluded:
        TextOut(painter, cell.left() + 3, cell.top() + 3, what.Text);
        break;
    case PaintedCell::LevelBar: {
        // 30 pixels in, past the rate text; further where the font makes the text wider.
        const QString rate = index.data(Qt::DisplayRole).toString();
        // A rate text 45 pixels wide moves the bar to 55; up to 20 pixels it stays at 30.
        const int offset = std::max(30, vst->fontMetrics().horizontalAdvance(rate) + 10);
        // A QRect made from two points includes the second one, hence the -1 on the exclusive
        // right and bottom edges.
        vq::DrawLevelBar(
            painter, QRect(QPoint(cell.left() + offset, cell.top()), QPoint(right - 1, bottom - 1)),
            QString(), what.Fraction);
        break;
    }
    case PaintedCell::Limit:
    case PaintedCell::Priority: {
        // A sunken edit box over the cell, like the editor that covers it on the focused row.
        const QRect box(QPoint(cell.left() + 5, cell.top()), QPoint(right - 1, bottom - 3));
        QStyleOptionFrame frame;
        frame.initFrom(vst);
        frame.rect = box;
        frame.lineWidth = 1;
        frame.state |= QStyle::State_Sunken;
        // initFrom copies the state of the whole tree; without this every box would look focused
        // or hovered along with it.
        frame.state &= ~(QStyle::State_HasFocus | QStyle::State_MouseOver | QStyle::State_Selected);
        vst->style()->drawPrimitive(QStyle::PE_PanelLineEdit, &frame, &painter, vst);
        const QPoint at = what.Kind == PaintedCell::Limit ? QPoint(3, 2) : QPoint(4, 4);
        TextOut(painter, box.left() + at.x(), box.top() + at.y(), what.Text);
        break;
    }
    default:
        break;
    }
}

void TfrmTC::vstAfterPaint() {
    // Runs after each painting of the tree, so the editors follow scrolling, new column widths and
    // focus without code for each case.
    const QModelIndex focused = vst->currentIndex();
    if (!focused.isValid()) {
        ULEditor->hide();
        DLEditor->hide();
        PriorityEditor->hide();
        return;
    }
    // Placed before it is shown, so that it does not appear at its former cell first.
    ULEditor->PlaceEditor(vst->visualRect(focused.siblingAtColumn(colULLimit)));
    ULEditor->setVisible(ColumnVisible(colULLimit));
    DLEditor->PlaceEditor(vst->visualRect(focused.siblingAtColumn(colDLLimit)));
    DLEditor->setVisible(ColumnVisible(colDLLimit));

    const QRect cell = vst->visualRect(focused.siblingAtColumn(colPriority));
    PriorityEditor->PlaceEditor(cell.left(), cell.top(), cell.left() + cell.width(),
                                cell.top() + cell.height());
    // The priority editor belongs to applications alone, and this test also guards the cast below.
    const bool showPriority = IsApplication(SelectedNode) && ColumnVisible(colPriority);
    PriorityEditor->setVisible(showPriority);
    if (showPriority)
        PriorityEditor->BindApplication(static_cast<TxoCApplication*>(SelectedNode));
}

// --- context menu -----------------------------------------------------------------------------

void TfrmTC::popAppsPopup() {
    // Without a selection the kind is Node, which enables neither of the two entries below.
    const TxoNodeKind kind = SelectedNode ? SelectedNode->Kind : TxoNodeKind::Node;
    mnuWhois->setEnabled(SelectedNode && kind == TxoNodeKind::Socket && Hooks.ShowWhois);
    mnuBlock->setEnabled(SelectedNode && kind == TxoNodeKind::Application &&
                         Hooks.AskApplicationPermissions);
    FloatingControl1->setEnabled(static_cast<bool>(Hooks.OpenFloatingControl));

    // Built anew at each opening, so the check marks and the Priority entry follow the current
    // state; clear() deletes the old actions.
    mnuColumns->clear();
    const bool prioritization = link_ && link_->System && link_->System->PrioritizationEnabled;
    for (int i = 0; i < TfrmTCModel::kColumnCount; ++i) {
        const QString text = ColumnText(i);
        if (text.isEmpty() || (i == colPriority && !prioritization) || i == colAllocated)
            continue;
        QAction* item = mnuColumns->addAction(text);
        item->setCheckable(true);
        item->setChecked(ColumnVisible(i));
        // mnuColumnsClick reads the column number back from here.
        item->setData(i);
    }
}

void TfrmTC::mnuWhoisClick() {
    if (SelectedNode && SelectedNode->Kind == TxoNodeKind::Socket && Hooks.ShowWhois)
        Hooks.ShowWhois(static_cast<TxoCSocket*>(SelectedNode)->AddressText);
}

void TfrmTC::mnuBlockClick() {
    if (!IsApplication(SelectedNode) || !Hooks.AskApplicationPermissions)
        return;
    auto* application = static_cast<TxoCApplication*>(SelectedNode);
    // Cleared before the question is asked, so the application shows as allowed or denied and no
    // longer as pending.
    application->AskUser = false;
    Hooks.AskApplicationPermissions(application, true);
}

void TfrmTC::Resetcounter1Click() {
    if (!SelectedNode || !SelectedNode->Tracer)
        return;
    // Clears the session counts alone and repaints nothing; the summary follows with the node's
    // next sample.
    SelectedNode->Tracer->SessionUL = 0;
    SelectedNode->Tracer->SessionDL = 0;
}

void TfrmTC::FloatingControl1Click() {
    // SelectedNode may be null here, since the menu entry depends only on the hook.
    if (Hooks.OpenFloatingControl)
        Hooks.OpenFloatingControl(this, SelectedNode);
}

void TfrmTC::mnuColumnsClick(QAction* item) {
    if (!item)
        return;
    const int index = item->data().toInt();
    // Column 0 is refused along with bad indexes: the name can not be hidden, and an action
    // without data also reads as 0.
    if (index <= 0 || index >= TfrmTCModel::kColumnCount)
        return;
    const bool visible = !ColumnVisible(index);
    SetColumnVisible(index, visible);
    // The column has already changed on screen; a failed write only means that the choice is not
    // remembered.
    try {
        vq::WriteSetting(kColumnsKey, ColumnText(index).toStdString(), visible);
    } catch (const std::exception& e) {
        LogUnhandled(e);
    }
}

void TfrmTC::RadioButton1Click() {
    xoTraceGraph1->SetGraphKind(gkRealtime);
}

void TfrmTC::RadioButton2Click() {
    xoTraceGraph1->SetGraphKind(gkOverall);
}

bool TfrmTC::eventFilter(QObject* watched, QEvent* event) {
    if (watched == xoTraceGraph1 && event->type() == QEvent::MouseButtonDblClick) {
        FloatingControl1Click();
        // The double-click is used up here and does not reach the graph.
        return true;
    }
    return QWidget::eventFilter(watched, event);
}

// --- floating windows -------------------------------------------------------------------------

void TfrmTC::AddFloatingWindow(TxoFloatingWindow* window) {
    // Null, a window already listed and additions during destruction are ignored, so each window
    // stands in the list once.
    if (window && !destroying_ && !FloatingWindows.contains(window))
        FloatingWindows.append(window);
}

void TfrmTC::RemoveFloatingWindow(TxoFloatingWindow* window) {
    if (!destroying_)
        FloatingWindows.removeAll(window);
}

void TfrmTC::ReleaseFloatingWindowsOf(TxoNetNode* node) {
    // A window may sign off through RemoveFloatingWindow while it is deleted, so the loop runs
    // over a copy.
    const QList<TxoFloatingWindow*> windows = FloatingWindows;
    for (TxoFloatingWindow* window : windows) {
        if (window->FloatingNode() != node)
            continue;
        // Taken out before the delete, so the list does not hold a dangling pointer even for a
        // moment.
        FloatingWindows.removeAll(window);
        // At once: the window's graph must not read the node again.
        delete window->FloatingWidget();
    }
}

// --- graph ------------------------------------------------------------------------------------

void TfrmTC::xoTraceGraph1ReadValue(int32_t row, int32_t column, long double& value,
                                    long double& time) {
    // Reads SelectedNode at each call, so the graph follows the selection without being told.
    vq::ReadNodeSample(SelectedNode, row, column, value, time);
}

void TfrmTC::xoTraceGraph1CustomDraw(TxoTraceGraph* sender, QPainter& canvas) {
    vq::DrawNodeRates(sender, canvas, SelectedNode);
}
