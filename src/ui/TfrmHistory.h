#pragma once

#include <memory>
#include <string>

#include <QString>
#include <QWidget>

#include "ui/SessionFile.h"

class QAction;
class QBarCategoryAxis;
class QBarSet;
class QChartView;
class QMenu;
class QSplitter;
class QTimer;
class QTreeWidget;
class QTreeWidgetItem;
class QValueAxis;

namespace vq {
class TxoNetCon;
struct THistoryPeriod;
} // namespace vq

// The history of the runs: what the whole computer uploaded and downloaded in each run of
// the program, summed by day, week or month over the last 90 days, as a list and a bar
// chart. The run in progress counts as the file's last record. The run's own record is
// written at creation and kept up to date in place about once a minute and at the end, so
// a run that ends without warning loses at most the last minute.
class TfrmHistory : public QWidget {
    Q_OBJECT
public:
    explicit TfrmHistory(vq::TxoNetCon* link, QWidget* parent = nullptr);
    ~TfrmHistory() override;

    // Components.
    QTreeWidget* TreeView1;
    QTreeWidget* lv;
    QMenu* PopupMenu1;
    QAction* Copy1;
    QSplitter* Splitter1;
    QChartView* Chart1;
    QBarSet* Series1; // "Uploads"
    QBarSet* Series2; // "Downloads"
    QTimer* tmrSave;  // checks whether the run's record is due

    // Fields.
    std::string SessionFile;
    double SessionStart = 0;

    static constexpr int kDesignedChartHeight = 150;
    // The run's record is rewritten once this much time has passed on the clock.
    static constexpr int64_t kSaveIntervalMs = 60000;
    static constexpr int kSaveCheckMs = 1000;

    void ShowPeriods(int kind);
    // Writes the run's record: appended the first time, then rewritten in place.
    bool AppendSession();
    vq::TSessionRecord CurrentSession() const;
    void TreeView1Change(QTreeWidgetItem* node);
    void Copy1Click();
    // Rewrites the run's record once the interval has passed on the clock.
    void tmrSaveTimer();
    // The text "Copy" puts on the clipboard.
    QString CopyText() const;
    // The link goes away at shut-down, before the windows: write the record while its
    // counters exist, then keep their last values.
    void ReleaseLink();
    // The chart height that is stored at destruction.
    int ChartHeight() const { return chartHeight_; }

protected:
    void showEvent(QShowEvent* event) override;

private:
    void BuildComponents();
    void FormCreate();
    void FormDestroy() noexcept;
    void EmitPeriod(const vq::THistoryPeriod& period);
    void ReadCounters() const;

    vq::TxoNetCon* link_;
    vq::TxoSessionWriter writer_;
    int64_t lastSaveTick_ = 0;
    int chartHeight_ = kDesignedChartHeight;
    bool laidOut_ = false;       // the splitter has had its real size
    mutable int64_t lastUL_ = 0; // the run's counters as last read
    mutable int64_t lastDL_ = 0;
    QBarCategoryAxis* axisX_;
    QValueAxis* axisY_;
};
