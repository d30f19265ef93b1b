/*
 * Runs the main window and the tray icon as one front end over the traffic model. The constructor
 * builds the status bar, the menus and the tray, then starts a timer that polls the model and
 * refreshes the status line, the tray picture and the tool tip. The model is reached through
 * System(), which gives null once the link is released, so handlers check it first. Other windows
 * open through Hooks, and UpdateCommands enables their commands to match. Tray items are tied to
 * applications by file name, and a click on a preset finds its application by climbing the parents
 * of the action. ReallyClose decides in closeEvent whether a close hides the window or ends it.
 */
#include "ui/TfrmMain.h"

#include <QApplication>
#include <QCloseEvent>
#include <QLabel>
#include <QMenuBar>
#include <QMessageBox>
#include <QPainter>
#include <QProgressBar>
#include <QStatusBar>
#include <QTabWidget>
#include <QTimer>

#include "model/Application.h"
#include "model/NetTracer.h"
#include "model/System.h"
#include "platform/Paths.h"
#include "provider/NetCon.h"
#include "shell/Format.h"
#include "startup/HeadlessFrontend.h"
#include "shell/Programs.h"
#include "ui/Help.h"
#include "ui/TfrmTC.h"
#include "ui/TxoIconList.h"
#include "ui/TxoOwnerDrawMenu.h"
#include "ui/UiImages.h"

namespace {

// Set by the constructor and cleared by the destructor. It is null outside that span, and a
// question box then has no parent window.
TfrmMain* gMainForm = nullptr;

const char* const kExitQuestion = "Shutting down VQ will make your connection unmanaged and "
                                  "unprotected\r\nDo you want to continue?";
const char* const kClearHistoryQuestion = "Are you sure you want to clear all history data?";

// Tags of the tray items.
constexpr int kApplicationTag = 3;
// Whole kB/s. Each number serves both as caption and as tag, and PresetClick multiplies it by
// 1024. Keep 0 out of this list, because that tag means "Unlimited".
const int kPresetTags[] = {2, 5, 10, 16, 32, 40, 80, 100, 150, 200};

bool AskYesNo(const QString& text) {
    QString shown = text;
    // The pair must be replaced before the lone "\r". In the reverse order "\r\n" would turn into
    // two line breaks.
    shown.replace("\r\n", "\n").replace('\r', '\n');
    // Whatever ends the box other than Yes, such as the Escape key, counts as No.
    return QMessageBox::question(vq::MainForm(), QApplication::applicationName(), shown,
                                 QMessageBox::Yes | QMessageBox::No) == QMessageBox::Yes;
}

// A negative image index gives an item without an icon. The menu owns the returned action.
QAction* AddItem(QMenu* menu, const QString& caption, int image) {
    QAction* a = menu->addAction(caption);
    if (image >= 0)
        a->setIcon(vq::ImageList1(image));
    return a;
}

} // namespace

namespace vq {

TfrmMain* MainForm() {
    return gMainForm;
}

} // namespace vq

TfrmMain::TfrmMain(vq::TxoNetCon* link, QWidget* parent)
    : TxoForm("frmMain", QRect(304, 199, 785, 371), parent), link_(link) {
    // Set before the rest is built, so code that asks for MainForm() during construction already
    // gets this window, though its component pointers are not filled in yet.
    gMainForm = this;
    setWindowTitle("vaquor");
    setWindowIcon(vq::ProgramIcon());
    Confirm = AskYesNo;
    // Slots 0 to 3 hold the images 4 to 7. The slot number equals the two activity bits that
    // Timer1Timer reads. BuildTray uses slot 0, so this loop has to run before it.
    for (int i = 0; i < 4; ++i)
        trayIcons_[i] = vq::ImageList1(4 + i);

    pgMain = new QTabWidget(this);
    pgMain->setObjectName("pgMain");
    pgMain->setDocumentMode(true);
    pgMain->setUsesScrollButtons(false); // tabs take more lines rather than scroll
    setCentralWidget(pgMain);

    BuildStatusBar();
    BuildMenus();
    BuildTray();

    Timer1 = new QTimer(this);
    Timer1->setInterval(100);
    connect(Timer1, &QTimer::timeout, this, &TfrmMain::Timer1Timer);
    Timer1->start();
    // Needs the actions made by the builders above. The hooks are still empty here, so their
    // commands start disabled until a later call finds them set.
    UpdateCommands();
}

TfrmMain::~TfrmMain() {
    // The test keeps the pointer intact if another window has registered itself since.
    if (gMainForm == this)
        gMainForm = nullptr;
    // The tray menus are not children of the window; free them with it.
    delete popTray;
}

void TfrmMain::BuildStatusBar() {
    StatusBar1 = new QStatusBar(this);
    StatusBar1->setObjectName("StatusBar1");
    StatusBar1->setSizeGripEnabled(false);
    StatusPanel = new QLabel("System Bandwidth", StatusBar1);
    StatusPanel->setMinimumWidth(150);
    StatusBar1->addWidget(StatusPanel, 1);
    lblPending = new QLabel(StatusBar1);
    lblPending->setObjectName("lblPending");
    QFont bold = lblPending->font();
    bold.setBold(true);
    lblPending->setFont(bold);
    lblPending->hide();
    StatusBar1->addPermanentWidget(lblPending);
    setStatusBar(StatusBar1);
    // A child of the status bar that is not added to its layout, so PlaceProgressBar has to
    // position it by hand.
    ProgressBar1 = new QProgressBar(StatusBar1);
    ProgressBar1->setObjectName("ProgressBar1");
    ProgressBar1->setRange(0, 100);
    ProgressBar1->setTextVisible(false);
    ProgressBar1->hide();
}

// Text 200 pixels wide puts the bar at 220. Text 100 pixels wide would give 120, so the minimum of
// 160 applies.
void TfrmMain::PlaceProgressBar() {
    // Right of the panel's text, which is short while a test runs.
    const int left =
        std::max(160, StatusPanel->fontMetrics().horizontalAdvance(StatusPanel->text()) + 20);
    // A status bar 22 pixels high gives 15. The floor of 8 keeps the bar visible when the status
    // bar is very low.
    const int height = std::max(StatusBar1->height() - 7, 8);
    ProgressBar1->setGeometry(left, 3, 150, height);
}

// The handlers for hooks look the hook up at the moment of the click, so a hook may be set or
// replaced after the menus are built.
void TfrmMain::BuildMenus() {
    QMenuBar* bar = menuBar();
    bar->setObjectName("MainMenu1");
    QMenu* file = bar->addMenu("&File");
    Exit1 = AddItem(file, "Exit", 9);
    connect(Exit1, &QAction::triggered, this, &TfrmMain::Exit1Click);

    QMenu* view = bar->addMenu("&View");
    // Qt flips the check mark of a checkable action before it emits triggered. HideInactive1Click
    // therefore sets the mark again from the view's real state.
    HideInactive1 = AddItem(view, "Hide inactive applications", -1);
    HideInactive1->setCheckable(true);
    connect(HideInactive1, &QAction::triggered, this, &TfrmMain::HideInactive1Click);
    view->addSeparator();
    Events1 = AddItem(view, "Events", 14);
    connect(Events1, &QAction::triggered, this, [this] {
        if (Hooks.ShowEvents)
            Hooks.ShowEvents();
    });

    QMenu* tools = bar->addMenu("&Tools");
    ResetSessionCounters1 = AddItem(tools, "Reset session counters", 15);
    connect(ResetSessionCounters1, &QAction::triggered, this,
            &TfrmMain::ResetSessionCounters1Click);
    ClearHistory1 = AddItem(tools, "Clear History", 15);
    connect(ClearHistory1, &QAction::triggered, this, &TfrmMain::ClearHistory1Click);
    tools->addSeparator();
    Options1 = AddItem(tools, "Options", 12);
    connect(Options1, &QAction::triggered, this, [this] {
        if (Hooks.ShowOptions)
            Hooks.ShowOptions();
    });
    TestBandwidth1 = AddItem(tools, "Test Bandwidth", -1);
    TestBandwidth1->setVisible(false);
    connect(TestBandwidth1, &QAction::triggered, this, &TfrmMain::TestBandwidth1Click);

    QMenu* help = bar->addMenu("&Help");
    Contents1 = AddItem(help, "Contents", 8);
    connect(Contents1, &QAction::triggered, this, &TfrmMain::Contents1Click);
    help->addSeparator();
    SendReport1 = AddItem(help, "Send a problem report", -1);
    connect(SendReport1, &QAction::triggered, this, &TfrmMain::SendReport1Click);
    CheckUpdates1 = AddItem(help, "Check for updates", 16);
    connect(CheckUpdates1, &QAction::triggered, this, [this] {
        if (Hooks.ShowUpdater)
            Hooks.ShowUpdater();
    });
    help->addSeparator();
    About1 = AddItem(help, "About", 10);
    connect(About1, &QAction::triggered, this, [this] {
        if (Hooks.ShowAbout)
            Hooks.ShowAbout();
    });
}

// Gives every tray menu and submenu the same painter. The callback holds this window, so the menus
// must not outlive it. Submenus descend from popTray, which the destructor deletes.
TxoOwnerDrawMenu* TfrmMain::NewTrayMenu(QWidget* parent) {
    auto* menu = new TxoOwnerDrawMenu(parent);
    menu->OnDrawItem = [this](QPainter& p, QAction* a, const QRect& r, bool selected) {
        popTrayDrawItem(p, a, r, selected);
    };
    return menu;
}

void TfrmMain::BuildTray() {
    popTray = NewTrayMenu(nullptr);
    popTray->setObjectName("popTray");
    // Has to stay the first action: AddApplicationItem inserts right behind it, and
    // popTrayDrawItem paints it at fixed heights from the top of the menu.
    trayHeader = popTray->addAction("vaquor app");
    trayHeader->setObjectName("header");
    trayHeader->setEnabled(false); // a title, no command
    popTray->addSeparator();
    trayHelp = AddItem(popTray, "Help", 8);
    connect(trayHelp, &QAction::triggered, this, &TfrmMain::Contents1Click);
    popTray->addSeparator();
    trayShowHide = popTray->addAction("Hide");
    connect(trayShowHide, &QAction::triggered, this, &TfrmMain::ShowHideClick);
    trayExit = AddItem(popTray, "Exit", 9);
    connect(trayExit, &QAction::triggered, this, &TfrmMain::Exit1Click);
    connect(popTray, &QMenu::aboutToShow, this, &TfrmMain::popTrayPopup);

    JvTrayIcon1 = new QSystemTrayIcon(trayIcons_[0], this);
    JvTrayIcon1->setObjectName("JvTrayIcon1");
    JvTrayIcon1->setToolTip("vaquor");
    JvTrayIcon1->setContextMenu(popTray);
    // Matches the picture given to the icon above, so the first idle tick does not set it again.
    trayIconIndex_ = 4;
    connect(JvTrayIcon1, &QSystemTrayIcon::activated, this, &TfrmMain::JvTrayIcon1MouseDown);
    connect(JvTrayIcon1, &QSystemTrayIcon::messageClicked, this, [this] {
        if (Hooks.ShowEvents)
            Hooks.ShowEvents();
    });
    JvTrayIcon1->show();
}

// Runs at construction and whenever the window is shown. Call it as well after changing a hook or
// TrafficView while the window is already open, or the commands keep their old state.
void TfrmMain::UpdateCommands() {
    Events1->setEnabled(bool(Hooks.ShowEvents));
    Options1->setEnabled(bool(Hooks.ShowOptions));
    CheckUpdates1->setEnabled(bool(Hooks.ShowUpdater));
    About1->setEnabled(bool(Hooks.ShowAbout));
    HideInactive1->setEnabled(TrafficView != nullptr);
    // The menu says "Hide" while the view stores "Show", hence the negation.
    if (TrafficView)
        HideInactive1->setChecked(!TrafficView->ShowInactive);
    const bool help = !vq::HelpFolder().isEmpty();
    Contents1->setEnabled(help);
    trayHelp->setEnabled(help);
}

// Null without a link and after ReleaseLink. Fetch it anew in each handler rather than keeping the
// pointer.
vq::TxoCSystem* TfrmMain::System() const {
    return link_ ? link_->System.get() : nullptr;
}

bool TfrmMain::IsShowing() const {
    // Qt still calls a minimised window visible, so both tests are needed. With the first alone,
    // the tray would offer "Hide" for a window that is only on the task bar.
    return isVisible() && !isMinimized();
}

// ---- Status line and tray picture -----------------------------------------------------

void TfrmMain::Timer1Timer() {
    vq::TxoCSystem* system = System();
    if (!system)
        return;
    // The two low bits select one of four pictures. Flags of 2 give index 6, which is
    // trayIcons_[2].
    const int index = 4 + (system->ActivityFlags & 3);
    // The timer ticks every 100 ms, so the icon is touched only when the index changes.
    if (index != trayIconIndex_) {
        trayIconIndex_ = index;
        JvTrayIcon1->setIcon(trayIcons_[index - 4]);
    }
    const bool testing = system->IsTesting();
    ProgressBar1->setVisible(testing);
    if (testing) {
        StatusPanel->setText("Detecting available bandwidth...");
        // A progress of 40 shows as 20 in mode 1 and as 70 otherwise.
        const int progress = system->Tester->Progress();
        // The download test fills the first half of the bar, the upload test the second.
        ProgressBar1->setValue(system->Tester->Mode() == 1 ? progress / 2 : progress / 2 + 50);
        // Must follow setText, since the position is measured from the panel's current text.
        PlaceProgressBar();
    } else if (!system->PrioritizationEnabled) {
        // Without prioritization the panel stays blank, even if a bandwidth is known.
        StatusPanel->setText(QString());
    } else if (system->BandwidthKnown) {
        // Dividing by 1024.0 keeps the fraction: 1536 reaches FormatNumber as 1.5.
        const QString ul = QString::fromStdString(vq::FormatNumber(system->Bandwidth.UL / 1024.0));
        const QString dl = QString::fromStdString(vq::FormatNumber(system->Bandwidth.DL / 1024.0));
        StatusPanel->setText(QString("Available UL: %1 kBps / Available DL: %2 kBps").arg(ul, dl));
    } else {
        StatusPanel->setText("Unknown available bandwidth");
    }
    // An unset hook counts as no prompts.
    const QString pending = PendingText(Hooks.PendingPrompts ? Hooks.PendingPrompts() : 0);
    // The label starts empty and hidden, so a count of zero changes nothing at first. Text and
    // visibility always change together here.
    if (lblPending->text() != pending) {
        lblPending->setText(pending);
        lblPending->setVisible(!pending.isEmpty());
    }
    const QString tip = TrayToolTip();
    if (JvTrayIcon1->toolTip() != tip)
        JvTrayIcon1->setToolTip(tip);
}

QString TfrmMain::PendingText(int count) {
    if (count <= 0)
        return {};
    return count == 1 ? QString("1 program waits for permission")
                      : QString("%1 programs wait for permission").arg(count);
}

// Without a model or tracer the two rate lines are left out, but the name and the waiting prompts
// still appear.
QString TfrmMain::TrayToolTip() const {
    QString tip = "vaquor";
    if (const vq::TxoCSystem* system = System(); system && system->Tracer) {
        const auto rate = [](long double bytes) {
            return QString::fromStdString(vq::FormatNumber(static_cast<double>(bytes / 1024)));
        };
        tip += QString("\nUpload: %1 kB/s\nDownload: %2 kB/s")
                   .arg(rate(system->Tracer->ULRate), rate(system->Tracer->DLRate));
    }
    const QString pending = PendingText(Hooks.PendingPrompts ? Hooks.PendingPrompts() : 0);
    if (!pending.isEmpty())
        tip += "\n" + pending;
    return tip;
}

// ---- Commands -------------------------------------------------------------------------

void TfrmMain::Exit1Click() {
    // With no Confirm function the answer is taken as No, so the program keeps running.
    if (!Confirm || !Confirm(kExitQuestion))
        return;
    // Has to be set before close(), which calls closeEvent at once. Otherwise the window would
    // only hide.
    ReallyClose = true;
    close();
}

void TfrmMain::HideInactive1Click() {
    if (!TrafficView)
        return;
    TrafficView->SetShowInactive(!TrafficView->ShowInactive);
    // Read back from the view, which holds the true state, rather than relying on the mark Qt has
    // just flipped.
    HideInactive1->setChecked(!TrafficView->ShowInactive);
}

void TfrmMain::ResetSessionCounters1Click() {
    vq::TxoCSystem* system = System();
    if (!system)
        return;
    // Only session counters are reset here. TotalUL and TotalDL stay as they are, unlike in
    // ClearHistory1Click.
    system->Tracer->SessionUL = 0;
    system->Tracer->SessionDL = 0;
    // The activity flags compare the session totals with those of the last tick; start
    // them from zero too, or the tray would show no traffic until the old totals are passed.
    system->LastULTotal = 0;
    system->LastDLTotal = 0;
    for (int i = 0; i < system->ChildCount(); ++i) {
        // Children for which Application(i) gives null are passed over.
        if (vq::TxoCApplication* app = system->Application(i)) {
            app->Tracer->SessionUL = 0;
            app->Tracer->SessionDL = 0;
        }
    }
}

void TfrmMain::ClearHistory1Click() {
    vq::TxoCSystem* system = System();
    // The model is checked first, so the user is not asked about a deletion that could not happen.
    if (!system || !Confirm || !Confirm(kClearHistoryQuestion))
        return;
    system->TotalDL = 0;
    system->TotalUL = 0;
    for (int i = 0; i < system->ChildCount(); ++i) {
        if (vq::TxoCApplication* app = system->Application(i)) {
            app->Tracer->SessionUL = 0;
            app->Tracer->SessionDL = 0;
            app->TotalDL = 0;
            app->TotalUL = 0;
        }
    }
    // Called after the totals are zeroed, so that a rebuild from the model finds the cleared
    // values.
    if (Hooks.RebuildStatistics)
        Hooks.RebuildStatistics();
}

void TfrmMain::TestBandwidth1Click() {
    if (vq::TxoCSystem* system = System())
        system->StartBandwidthTest();
}

void TfrmMain::Contents1Click() {
    vq::ShowHelpTopic();
}

void TfrmMain::SendReport1Click() {
    // A failure to start raises; the application's handler logs it. "--show": the report's
    // path is shown, since nobody reads the output of a program started from a menu.
    vq::RunProgram(vq::ProgramFolder() + "vaquor-reporter", false, "--show", 5);
}

void TfrmMain::ShowHideClick() {
    if (IsShowing()) {
        hide();
    } else {
        showNormal();
        raise();
        activateWindow();
    }
}

void TfrmMain::JvTrayIcon1MouseDown(QSystemTrayIcon::ActivationReason reason) {
    // Only a plain click toggles the window. Other kinds of activation go straight to the code
    // below.
    if (reason == QSystemTrayIcon::Trigger) {
        if (IsShowing()) {
            hide();
        } else {
            showNormal();
        }
    }
    // False after the hide() above, so a window just hidden is not raised again.
    if (isVisible()) {
        raise();
        activateWindow();
    }
}

void TfrmMain::ActivateInstance() {
    // Brings back a hidden window as well as a minimised one, which raise() alone would not do.
    showNormal();
    raise();
    activateWindow();
    setFocus();
}

// Ends the program without the question that Exit1Click asks.
void TfrmMain::ShutdownInstance() {
    ReallyClose = true;
    close();
}

void TfrmMain::closeEvent(QCloseEvent* event) {
    if (ReallyClose) {
        // The timer stops and the icon disappears before the signal goes out, so no tick reads the
        // model while receivers shut the program down.
        event->accept();
        Timer1->stop();
        JvTrayIcon1->hide();
        Q_EMIT ClosedForGood();
        return;
    }
    // Refusing the event keeps the window alive. It is then put out of sight by hand.
    event->ignore();
    // Without a tray there would be no way back to a hidden window: minimise instead.
    if (QSystemTrayIcon::isSystemTrayAvailable())
        hide();
    else
        showMinimized();
}

void TfrmMain::showEvent(QShowEvent* event) {
    TxoForm::showEvent(event);
    // Picks up hooks and views that were set after construction.
    UpdateCommands();
}

void TfrmMain::ShowBalloon(const QString& title, const QString& text, int ms) {
    JvTrayIcon1->showMessage(title, text, QSystemTrayIcon::Warning, ms);
}

void TfrmMain::AskApplicationPermissions(vq::TxoCApplication* application) {
    // The false is the hook's "forced" argument. Without a hook the headless front end answers, so
    // the query is not left open.
    if (Hooks.AskApplicationPermissions)
        Hooks.AskApplicationPermissions(application, false);
    else
        vq::THeadlessFrontend::AnswerApplicationQuery(application); // no prompt yet
}

// ---- Tray menu ------------------------------------------------------------------------

void TfrmMain::popTrayPopup() {
    // Set just before the menu opens, because the window may have been hidden or minimised by
    // other means since the last time.
    trayShowHide->setText(IsShowing() ? "Hide" : "Show");
}

// Adds an item with its limit lines and preset submenus. It does not look for an existing item, so
// calling it twice for one application gives two.
void TfrmMain::AddApplicationItem(vq::TxoCApplication* application) {
    if (!application)
        return;
    const QString name = QString::fromStdString(vq::TxoCApplication::FileName(application->Path));
    // The name is escaped so that an "&" in a file name is not taken as an accelerator. Code that
    // compares the item's text must strip it again.
    auto* item = new TNetAppMenuItem(EscapeAccelerators(name), popTray);
    item->Node = application;
    item->setData(kApplicationTag);
    if (TxoIconList* icons = vq::IconList()) {
        const int index = icons->SystemIconIndex(QString::fromStdString(application->Path));
        if (index >= 0)
            item->setIcon(icons->SmallList->Icon(index));
    }
    // Belongs to popTray and not to the item, since a QAction does not own its menu.
    // RemoveApplicationItem therefore frees it separately.
    auto* sub = NewTrayMenu(popTray);
    item->setMenu(sub);
    // The subitems hang below the item, the presets below their "ul"/"dl" item, so the
    // preset handler finds the application through its parents.
    auto addSub = [&](const QString& caption, const char* name) {
        // The parent is the item, not the submenu. LimitInfoText and PresetClick rely on this to
        // reach the application, and the action is freed with the item.
        auto* a = new QAction(caption, item);
        a->setObjectName(name);
        sub->addAction(a);
        return a;
    };
    // Disabled because these two lines only inform. Their captions are not drawn: the painter
    // shows LimitInfoText instead, so the limit is current at each repaint.
    addSub("Upload Limit", "uls")->setEnabled(false);
    addSub("Download Limit", "dls")->setEnabled(false);
    QAction* ul = addSub("Limit Upload", "ul");
    AddPresetMenu(ul, NewTrayMenu(sub));
    QAction* dl = addSub("Limit Download", "dl");
    AddPresetMenu(dl, NewTrayMenu(sub));

    const QList<QAction*> items = popTray->actions();
    // Goes directly below the header, so the newest application is on top. A null position appends
    // the item.
    popTray->insertAction(items.size() > 1 ? items[1] : nullptr, item);
}

void TfrmMain::AddPresetMenu(QAction* parentItem, TxoOwnerDrawMenu* menu) {
    parentItem->setMenu(menu);
    auto add = [&](const QString& caption, int tag) {
        // The parent must be the "ul" or "dl" item, because PresetClick reads the direction from
        // its name.
        auto* a = new QAction(caption, parentItem);
        a->setData(tag);
        menu->addAction(a);
        connect(a, &QAction::triggered, this, [this, a] { PresetClick(a); });
    };
    add("Unlimited", 0);
    for (int tag : kPresetTags)
        add(QString::number(tag) + " kB/s", tag);
}

// The header, separators and plain commands fail the cast and are skipped. With equal names the
// topmost item, which is the newest, is returned.
TNetAppMenuItem* TfrmMain::FindApplicationItem(const QString& fileName) const {
    for (QAction* a : popTray->actions()) {
        auto* item = qobject_cast<TNetAppMenuItem*>(a);
        if (item && StripAccelerators(item->text()) == fileName)
            return item;
    }
    return nullptr;
}

void TfrmMain::RemoveApplicationItem(const std::string& fileName) {
    const QString name = QString::fromStdString(fileName);
    const QList<QAction*> items = popTray->actions();
    // Runs from the bottom up. New items enter at the top, so of several with one name the oldest
    // goes first, and one call removes just one.
    for (auto it = items.rbegin(); it != items.rend(); ++it) {
        auto* item = qobject_cast<TNetAppMenuItem*>(*it);
        if (!item || StripAccelerators(item->text()) != name)
            continue;
        popTray->removeAction(item);
        // The menu may be open right now: free the item once the event has run.
        if (QMenu* sub = item->menu())
            sub->deleteLater();
        // Takes the limit lines and presets along, as they are its descendants.
        item->deleteLater();
        return;
    }
}

vq::TxoCApplication* TfrmMain::ApplicationOfItem(QAction* appItem) const {
    vq::TxoCSystem* system = System();
    if (!system || !appItem)
        return nullptr;
    // By file name, as the item shows it: of two with one name, the first in the system's list.
    return system->FindApplication(StripAccelerators(appItem->text()).toStdString(), true);
}

// Climbs from the preset to its "ul" or "dl" item and on to the application's item. "16 kB/s"
// under "ul" ends as an upload limit switched on at 16 * 1024 = 16384. A null preset, a broken
// chain or an application no longer found leaves the limits alone.
void TfrmMain::PresetClick(QAction* preset) {
    auto* kindItem = preset ? qobject_cast<QAction*>(preset->parent()) : nullptr;
    auto* appItem = kindItem ? qobject_cast<QAction*>(kindItem->parent()) : nullptr;
    vq::TxoCApplication* app = ApplicationOfItem(appItem);
    if (!app)
        return;
    // A preset's tag is whole kB; 0 ("Unlimited") switches the limit off and keeps its rate.
    const int tag = preset->data().toInt();
    const bool upload = kindItem->objectName() == "ul";
    if (!upload && kindItem->objectName() != "dl")
        return;
    const uint8_t direction = upload ? vq::DirUpload : vq::DirDownload;
    app->SetLimit(direction, tag != 0, tag != 0 ? tag * 1024 : app->Limit(direction));
}

// Expects a "uls" or "dls" item, whose direct parent is the application's item. A limit of 16384
// that is on gives "UL Limit: 16.0". One that is off gives "Unlimited", though its rate is still
// stored.
QString TfrmMain::LimitInfoText(QAction* item) const {
    auto* appItem = item ? qobject_cast<QAction*>(item->parent()) : nullptr;
    const vq::TxoCApplication* app = ApplicationOfItem(appItem);
    if (!app)
        return {};
    const bool upload = item->objectName() == "uls";
    const int32_t limit = upload ? app->ULLimit : app->DLLimit;
    const bool on = upload ? app->LimUL : app->LimDL;
    return QString(upload ? "UL Limit: " : "DL Limit: ") +
           (on ? QString::number(limit / 1024, 'f', 1) : QString("Unlimited"));
}

void TfrmMain::LimitInfoDrawItem(QPainter& p, QAction* item, const QRect& r) {
    p.fillRect(QRect(20, r.top(), r.width() - 20, r.height()), Qt::white);
    const QString text = LimitInfoText(item);
    // The application is gone, so the line stays blank.
    if (text.isEmpty())
        return;
    QFont f("Arial");
    f.setPointSizeF(font().pointSizeF());
    f.setBold(true);
    p.setFont(f);
    p.setPen(item->objectName() == "uls" ? QColor(255, 0, 0) : QColor(0, 128, 0));
    p.drawText(QRect(40, r.top(), r.width() - 40, r.height()), Qt::AlignLeft | Qt::AlignVCenter,
               text);
}

// Paints one item of a tray menu. Vertical positions follow r, while horizontal ones count from 0,
// so r is taken to start at the menu's left edge. The header, limit lines and separators return
// early, and the rest get background, tick, icon, text and arrow in that order.
void TfrmMain::popTrayDrawItem(QPainter& p, QAction* item, const QRect& r, bool selected) {
    if (item == trayHeader) {
        p.fillRect(r, Qt::white);
        // The fixed positions here and below hold only because the header is the first item.
        p.drawPixmap(1, 1, vq::ImageList1(3).pixmap(16, 16));
        QFont f = font();
        f.setBold(true);
        p.setFont(f);
        p.setPen(QColor(100, 100, 100));
        p.drawText(QRect(40, 4, r.width() - 40, r.height() - 4), Qt::AlignLeft | Qt::AlignTop,
                   "vaquor");
        return;
    }
    if (item->objectName() == "uls" || item->objectName() == "dls") {
        LimitInfoDrawItem(p, item, r);
        return;
    }
    p.fillRect(QRect(0, r.top(), 4, r.height()), QColor(230, 230, 230));
    const QRect back(5, r.top(), r.width() - 5, r.height());
    if (selected) {
        p.fillRect(back, QColor(245, 245, 245));
        p.setPen(QPen(QColor(200, 200, 200), 1));
        p.setBrush(Qt::NoBrush);
        // A one-pixel outline reaches one pixel past the rectangle's width and height. Taking off
        // 2 there and 1 at the top left leaves an even margin of one pixel.
        p.drawRect(back.adjusted(1, 1, -2, -2));
    } else {
        p.fillRect(back, Qt::white);
    }
    // Keeps text clear of the arrow: in a menu 200 wide the text ends at 185 and the arrow spans
    // 190 to 194.
    const int textRight = r.width() - 15;
    if (item->isSeparator()) {
        p.setPen(QPen(QColor(210, 210, 210), 1, Qt::DotLine));
        const int y = r.top() + r.height() / 2;
        p.drawLine(30, y, textRight, y);
        return;
    }
    if (item->isChecked()) {
        p.setPen(QPen(Qt::black, 1));
        p.drawLine(30, r.top() + 7, 32, r.top() + 12);
        p.drawLine(32, r.top() + 12, 35, r.top() + 2);
    }
    QIcon icon = item->icon();
    if (!icon.isNull()) {
        const QIcon::Mode mode = item->isEnabled() ? QIcon::Normal : QIcon::Disabled;
        p.drawPixmap(8, r.top() + 3, icon.pixmap(16, 16, mode));
    }
    QFont f("Arial");
    f.setPointSizeF(font().pointSizeF());
    p.setFont(f);
    p.setPen(selected ? QColor(120, 120, 120) : (item->isEnabled() ? Qt::black : Qt::gray));
    // TextHideMnemonic draws an escaped "&&" as a single "&" and hides accelerator marks, so file
    // names appear as they are on disk.
    p.drawText(QRect(30, r.top() + 3, textRight - 30, r.height() - 3),
               Qt::AlignLeft | Qt::AlignVCenter | Qt::TextHideMnemonic, item->text());
    if (item->menu()) {
        // The submenu's arrow.
        const int y = r.top() + r.height() / 2;
        const int x = r.width() - 10;
        p.setPen(Qt::NoPen);
        p.setBrush(QColor(120, 120, 120));
        const QPoint arrow[3] = {QPoint(x, y - 4), QPoint(x + 4, y), QPoint(x, y + 4)};
        p.drawPolygon(arrow, 3);
    }
}
