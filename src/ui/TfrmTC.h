#pragma once

#include <functional>
#include <memory>
#include <string>

#include <QList>
#include <QWidget>

#include "ui/TfrmTCModel.h"

class QAction;
class QGroupBox;
class QLineEdit;
class QLabel;
class QMenu;
class QPainter;
class QRadioButton;
class TframeLimit;
class TframePriority;
class TfrmTCCells;
class TfrmTCTree;
class TxoImageList;
class TxoImageListManager;
class TxoTraceGraph;

namespace vq {
class TxoCApplication;
class TxoCSocket;
class TxoNetCon;
class TxoNetNode;
} // namespace vq

// A floating graph window as the traffic view keeps it. The window adds itself to the view's
// FloatingWindows when it is made (AddFloatingWindow) and removes itself when it is destroyed
// (RemoveFloatingWindow); the view releases every one whose node goes away, and destroys the
// rest when it is destroyed itself.
class TxoFloatingWindow {
public:
    virtual ~TxoFloatingWindow() = default;
    virtual vq::TxoNetNode* FloatingNode() const = 0;
    virtual QWidget* FloatingWidget() = 0;
};

// What the traffic view calls in other windows. Each may be unset: then nothing is called,
// and the menu commands that need one are disabled.
struct TfrmTCHooks {
    // The tray menu: an application's row was added, or its node removed. fileName is the
    // file-name part of the application's path, taken while the node was whole (on removal the
    // node may only be used as an identity).
    std::function<void(vq::TxoCApplication* application)> AddApplicationItem;
    std::function<void(vq::TxoCApplication* application, const std::string& fileName)>
        RemoveApplicationItem;
    // The statistics window: an application's row was added (it ignores one it lists).
    std::function<void(vq::TxoCApplication* application)> AddAppItem;
    // The permission prompt, opened even where default permissions would apply.
    std::function<void(vq::TxoCApplication* application, bool forced)> AskApplicationPermissions;
    // The whois window: looks the address up and shows itself modally.
    std::function<void(const std::string& address)> ShowWhois;
    // Creates a floating graph window owned by the view for this node (maybe null), shows it.
    std::function<void(class TfrmTC* view, vq::TxoNetNode* node)> OpenFloatingControl;
};

// The live traffic view: one row per node of the traffic tree (the system, its applications,
// their running instances and their sockets) with rates, limits, totals and permissions, a
// summary and rate graph of the selected node, and in-place limit and priority editors over
// the focused row. It follows the tree only through the link's node events and reads node
// fields only while painting; rows are added, deleted and repainted one at a time.
class TfrmTC : public QWidget {
    Q_OBJECT
public:
    enum Column {
        colCaption = 0,
        colPriority,
        colULRate,
        colULLimit,
        colDLRate,
        colDLLimit,
        colUploaded,
        colDownloaded,
        colAllowed,
        colAllocated
    };

    // Attaches to the link's node events, shows the system and the stored applications
    // (the link's LoadApplications) and restores the settings of the view.
    explicit TfrmTC(vq::TxoNetCon& link, TfrmTCHooks hooks = {}, QWidget* parent = nullptr);
    ~TfrmTC() override;

    TfrmTCHooks Hooks;

    // Components.
    QLineEdit* edtFilter; // narrows the rows by an application's name or path (Ctrl+F)
    TfrmTCTree* vst;
    vq::TfrmTCModel* vstModel;
    TfrmTCCells* vstCells;
    QGroupBox* gbSummary;
    QLabel* lblDownloads;
    QLabel* lblUploads;
    QLabel* lblTotal;
    QLabel* lblDownloadsValue;
    QLabel* lblUploadsValue;
    QLabel* lblTotalValue;
    QLabel* imgAppIcon;
    QLabel* lblCaption;
    TxoTraceGraph* xoTraceGraph1;
    QRadioButton* RadioButton1; // "Realtime"
    QRadioButton* RadioButton2; // "Overall"
    QMenu* popApps;
    QAction* mnuWhois;
    QAction* mnuBlock;
    QAction* Resetcounter1;
    QAction* FloatingControl1;
    QMenu* mnuColumns;

    // Fields.
    vq::TxoNetNode* SelectedNode = nullptr;
    bool ShowInactive = false;
    QList<TxoFloatingWindow*> FloatingWindows;
    TframeLimit* ULEditor = nullptr;
    TframeLimit* DLEditor = nullptr;
    TframePriority* PriorityEditor = nullptr;
    std::unique_ptr<TxoImageList> imgLstApps;
    std::unique_ptr<TxoImageListManager> AppIcons;

    // Shows or hides the rows of applications without running instances; persisted as
    // "ShowInactive" under "general" when the view is destroyed.
    void SetShowInactive(bool value);
    void SetColumnVisible(int index, bool visible);
    bool ColumnVisible(int index) const;
    QString ColumnText(int index) const;
    // Shows only the applications whose file name or path holds the text (any case); the
    // system row always stays. Empty shows every row.
    void SetFilter(const QString& text);
    // The value a row sorts by in a column.
    QVariant SortKey(const vq::RowData* row, int column) const;
    // Gives every column but the name the width its contents need at the current font; the
    // name column takes the rest.
    void FitColumns();
    // The name column takes what the others leave, but never less than a readable width:
    // in a narrow window the table scrolls sideways instead of cutting every name to "…".
    void FitCaption();
    // The text shown in the empty tree while no program is managed yet.
    static const char* const kEmptyHint;
    // The node whose details the summary and the graph show (nullptr: none).
    void SelectNode(vq::TxoNetNode* node);

    void AddFloatingWindow(TxoFloatingWindow* window);
    void RemoveFloatingWindow(TxoFloatingWindow* window);

    // The node events of the link (public so the owner's tests and start-up can drive them).
    void NodeAdded(vq::TxoNetNode* node);
    void NodeRemoved(vq::TxoNetNode* node);
    void NodeTraced(vq::TxoNetNode* node);

    // Cell contents as the tree asks for them.
    QString vstGetText(vq::RowData* row, int column);
    int vstGetImageIndex(vq::RowData* row, int column);
    // The caption's tool tip of a socket row names the path that manages the socket.
    QString vstGetHint(vq::RowData* row, int column);
    static QString SocketPathText(const vq::TxoCSocket& socket);
    void vstAfterCellPaint(QPainter& painter, const QModelIndex& index, const QRect& cell);
    // What vstAfterCellPaint draws over a cell: nothing, "Excluded", a level bar of a rate
    // against the system's peak, a limit box or a priority box; the text and its colour.
    struct PaintedCell {
        enum Kinds { None, Excluded, LevelBar, Limit, Priority } Kind = None;
        QString Text;
        bool Inactive = false; // drawn in the inactive-caption-text colour
        double Fraction = 0;   // level bars; above 1 draws a full bar
    };
    PaintedCell CellPaint(const vq::RowData* row, int column) const;
    // What a full rate bar stands for, bytes per second (0 upload, 1 download): the line's
    // bandwidth when it is known, else the computer's recent peak (BarPeak), at least
    // kLeastBarScale.
    long double BarScale(int direction) const;
    // The computer's peak rates as the bars see them: raised by each sample of the system,
    // fading by kBarPeakFade per sample otherwise.
    long double BarPeak[2] = {0, 0};
    static constexpr long double kBarPeakFade = 0.9L;
    static constexpr long double kLeastBarScale = 10240;       // 10 kB/s
    static constexpr long double kLeastBarRate = 0.05L * 1024; // shown as 0.0 below it
    void vstAfterPaint();

    // Context menu and commands.
    void popAppsPopup();
    void mnuWhoisClick();
    void mnuBlockClick();
    void Resetcounter1Click();
    void FloatingControl1Click();
    void mnuColumnsClick(QAction* item);
    void RadioButton1Click();
    void RadioButton2Click();

    // Graph data and overlay.
    void xoTraceGraph1ReadValue(int32_t row, int32_t column, long double& value, long double& time);
    void xoTraceGraph1CustomDraw(TxoTraceGraph* sender, QPainter& canvas);

protected:
    void showEvent(QShowEvent* event) override;
    bool eventFilter(QObject* watched, QEvent* event) override;
    void changeEvent(QEvent* event) override;

private:
    void BuildComponents();
    void FormCreate();
    void FormDestroy();
    void vstFocusChanging(const QModelIndex& current);
    void vstCollapsed(const QModelIndex& index);
    void RefreshSummary();
    // The summary's three totals, live while the node is selected.
    void RefreshTotals();
    void LoadColumns();
    void ApplyFilter(const vq::RowData* only = nullptr);
    void UpdateEmptyHint();
    void FocusRow(vq::RowData* row);
    void ReleaseFloatingWindowsOf(vq::TxoNetNode* node);
    QColor InactiveTextColor() const;

    vq::TxoNetCon* link_; // nullptr once the link has torn its tree down
    bool destroying_ = false;
    bool shownOnce_ = false;
};
