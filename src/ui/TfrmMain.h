#pragma once

#include <functional>
#include <string>

#include <QAction>
#include <QIcon>
#include <QString>
#include <QSystemTrayIcon>

#include "ui/TxoForm.h"

class QLabel;
class QMenu;
class QPainter;
class QProgressBar;
class QStatusBar;
class QTabWidget;
class QTimer;
class TfrmTC;
class TxoOwnerDrawMenu;

namespace vq {
class TxoCApplication;
class TxoCSystem;
class TxoNetCon;
} // namespace vq

// A tray menu item that stands for one application.
class TNetAppMenuItem : public QAction {
    Q_OBJECT
public:
    using QAction::QAction;
    vq::TxoCApplication* Node = nullptr;
};

// The windows that other parts of the program bring. While one is unset, the command
// that opens it is disabled.
struct TfrmMainHooks {
    std::function<void()> ShowEvents;        // "Events", and a click on a balloon
    std::function<void()> ShowOptions;       // "Options"
    std::function<void()> ShowUpdater;       // "Check for updates"
    std::function<void()> ShowAbout;         // "About"
    std::function<void()> RebuildStatistics; // after "Clear History"
    std::function<void(vq::TxoCApplication* application, bool forced)> AskApplicationPermissions;
    // How many permission prompts are open now (none when unset).
    std::function<int()> PendingPrompts;
};

// The main window: the pages the views dock into, the main menu, the status line with
// the available bandwidth, and the tray icon with its menu of active applications.
// Closing it only hides it to the tray; the program ends through "Exit" or a request of
// a second copy.
class TfrmMain : public TxoForm {
    Q_OBJECT
public:
    explicit TfrmMain(vq::TxoNetCon* link, QWidget* parent = nullptr);
    ~TfrmMain() override;

    // Components.
    QStatusBar* StatusBar1;
    QLabel* StatusPanel; // the status bar's one panel
    QLabel* lblPending;  // how many programs wait for a permission answer; hidden at none
    QTabWidget* pgMain;
    QProgressBar* ProgressBar1;
    QSystemTrayIcon* JvTrayIcon1;
    TxoOwnerDrawMenu* popTray;
    QTimer* Timer1;
    QAction* Exit1;
    QAction* HideInactive1;
    QAction* Events1;
    QAction* ResetSessionCounters1;
    QAction* ClearHistory1;
    QAction* Options1;
    QAction* TestBandwidth1;
    QAction* Contents1;
    QAction* SendReport1;
    QAction* CheckUpdates1;
    QAction* About1;
    QAction* trayHeader;
    QAction* trayHelp;
    QAction* trayShowHide;
    QAction* trayExit;

    bool ReallyClose = false;
    TfrmMainHooks Hooks;
    // The traffic view once docked ("Hide inactive applications" acts on it).
    TfrmTC* TrafficView = nullptr;
    // Asks a Yes/No question; true for Yes. Shows a message box unless replaced.
    std::function<bool(const QString& text)> Confirm;

    // Brings the commands up to date with the hooks and the docked views.
    void UpdateCommands();
    // The link goes away at shut-down, before the windows: stop reading the model.
    void ReleaseLink() { link_ = nullptr; }

    // Messages of a second copy.
    void ActivateInstance(); // 2024
    void ShutdownInstance(); // 2025

    // The tray menu's application items, kept by the traffic view.
    void AddApplicationItem(vq::TxoCApplication* application);
    void RemoveApplicationItem(const std::string& fileName);
    TNetAppMenuItem* FindApplicationItem(const QString& fileName) const;
    void PresetClick(QAction* preset);
    // The text a limit-info item shows ("UL Limit: 1.0"); empty when its application is gone.
    QString LimitInfoText(QAction* item) const;
    // The tray icon's tool tip: the program, the computer's rates and the waiting prompts.
    QString TrayToolTip() const;
    // "1 program waits for permission", "2 programs wait for permission"; empty for none.
    static QString PendingText(int count);

    // The balloon of the tray icon (the event logger's notices).
    void ShowBalloon(const QString& title, const QString& text, int ms);
    // The permission question of the link.
    void AskApplicationPermissions(vq::TxoCApplication* application);

    // Handlers.
    void Timer1Timer();
    void Exit1Click();
    void HideInactive1Click();
    void ResetSessionCounters1Click();
    void ClearHistory1Click();
    void TestBandwidth1Click();
    void Contents1Click();
    void SendReport1Click();
    void ShowHideClick();
    void JvTrayIcon1MouseDown(QSystemTrayIcon::ActivationReason reason);
    void popTrayPopup();

    // The tray picture index now shown (4 idle, 5 upload, 6 download, 7 both).
    int TrayIconIndex() const { return trayIconIndex_; }
    // Whether the window counts as shown for the tray's "Hide"/"Show".
    bool IsShowing() const;

Q_SIGNALS:
    // The window closed for good: the program ends.
    void ClosedForGood();

protected:
    void closeEvent(QCloseEvent* event) override;
    void showEvent(QShowEvent* event) override;

private:
    void BuildMenus();
    void BuildTray();
    void BuildStatusBar();
    void AddPresetMenu(QAction* parentItem, TxoOwnerDrawMenu* menu);
    TxoOwnerDrawMenu* NewTrayMenu(QWidget* parent);
    void popTrayDrawItem(QPainter& canvas, QAction* item, const QRect& rect, bool selected);
    void LimitInfoDrawItem(QPainter& canvas, QAction* item, const QRect& rect);
    vq::TxoCApplication* ApplicationOfItem(QAction* appItem) const;
    vq::TxoCSystem* System() const;
    void PlaceProgressBar();

    vq::TxoNetCon* link_;
    int trayIconIndex_ = -1;
    QIcon trayIcons_[4];
};

namespace vq {

// The main window while it exists (the owner of modal windows).
TfrmMain* MainForm();

} // namespace vq
