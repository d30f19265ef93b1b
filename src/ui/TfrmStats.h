#pragma once

#include <QString>
#include <QWidget>

class QBarSet;
class QBarCategoryAxis;
class QChartView;
class QGroupBox;
class QLabel;
class QTimer;
class QTreeWidget;
class QTreeWidgetItem;
class QValueAxis;

namespace vq {
class TxoCApplication;
class TxoNetCon;
} // namespace vq

// The statistics of the run and of all time: the system's totals, every known application
// with its total upload and download, and the same totals as horizontal bars. It only reads
// the model. Applications are added as the traffic view reports them (AddAppItem) and all
// at once by Rebuild; a refresh every 500 ms brings the texts and bars up to date, touching
// only what changed.
class TfrmStats : public QWidget {
    Q_OBJECT
public:
    // The list's columns.
    enum Column { colApplication = 0, colUploaded, colDownloaded, colCount };

    explicit TfrmStats(vq::TxoNetCon* link, QWidget* parent = nullptr);
    ~TfrmStats() override;

    // Components.
    QGroupBox* gbSession;
    QLabel* lblSessionDL;
    QLabel* lblSessionUL;
    QLabel* lblSessionTotal;
    QGroupBox* gbOverall;
    QLabel* lblOverallDL;
    QLabel* lblOverallUL;
    QLabel* lblOverallTotal;
    QTreeWidget* lvApps;
    QChartView* Chart1;
    QBarSet* Series1; // uploads
    QBarSet* Series2; // downloads
    QTimer* tmrRefresh;

    // ±1 "Application", ±2 "Total Uploaded", ±3 "Total Downloaded"; negative descending,
    // 0 unsorted.
    int SortKey = -2;

    void AddAppItem(vq::TxoCApplication* application);
    void Rebuild();
    void lvAppsColumnClick(int column);
    // Below 0 when a goes before b under SortKey, 0 when they compare equal.
    int lvAppsCompare(const QTreeWidgetItem* a, const QTreeWidgetItem* b) const;
    void tmrRefreshTimer();
    // The link goes away at shut-down, before the windows: stop reading the model.
    void ReleaseLink();

    // The application an item stands for.
    static vq::TxoCApplication* ItemApplication(const QTreeWidgetItem* item);

private:
    void BuildComponents();
    QGroupBox* NewTotalsGroup(const QString& title, QLabel** down, QLabel** up, QLabel** total);
    void FormCreate();
    void SortItems();
    void SetBar(QBarSet* set, int index, double value);

    vq::TxoNetCon* link_;
    QBarCategoryAxis* axisY_;
    QValueAxis* axisX_;
};
