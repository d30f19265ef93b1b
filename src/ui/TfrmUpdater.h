#pragma once

#include <functional>

#include <QString>
#include <QWidget>

class QLabel;
class QProgressBar;
class QPushButton;

namespace vq {
class TxoUpdater;
}

// The updater window: the status of the running check and the download's progress. One
// exists at most (it is made at start-up and again by "Check for updates" once closed);
// showing it starts a check unless one runs, and closing it destroys it, asking first
// whether a running check is to be interrupted. A check that failed leaves it open with
// what went wrong.
class TfrmUpdater : public QWidget {
    Q_OBJECT
public:
    static constexpr const char* kInterruptText =
        "Do you really want to interrupt current update process?";

    // Subscribes to the updater's status (it may be null: the window then shows nothing).
    explicit TfrmUpdater(vq::TxoUpdater* updater, QWidget* parent = nullptr);
    ~TfrmUpdater() override;

    // Makes the one updater window on the program's updater if none exists.
    static TfrmUpdater* Create();
    // Create, then show it.
    static TfrmUpdater* Show();
    // The updater window, or null.
    static TfrmUpdater* Instance();

    void Button2Click();

    // Components.
    QLabel* Label1;
    QLabel* lblProblem; // what went wrong in the last check; hidden when nothing did
    QProgressBar* ProgressBar1;
    QPushButton* Button1; // "Close"
    QPushButton* Button2; // hidden "Check for updates"

    // Asks a Yes/No warning question; true for Yes. A message box unless replaced.
    std::function<bool(const QString& text)> Confirm;

protected:
    void closeEvent(QCloseEvent* event) override;
    void showEvent(QShowEvent* event) override;

private:
    void PlaceOverMainWindow();

    vq::TxoUpdater* updater_;
};
