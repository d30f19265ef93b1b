// The windowed front end of the start-up: a QApplication, message boxes, the main window
// with the traffic, statistics and history views docked into its pages, and the tray.

#include <memory>
#include <string>

#include <QDesktopServices>
#include <QMessageBox>
#include <QPointer>
#include <QSystemTrayIcon>
#include <QTabWidget>
#include <QUrl>

#include "provider/NetCon.h"
#include "services/EventLogger.h"
#include "services/Updater.h"
#include "startup/Frontend.h"
#include "startup/HeadlessFrontend.h"
#include "shell/Programs.h"
#include "startup/Startup.h"
#include "ui/AskPermissions.h"
#include "ui/AskPermissionsTestHook.h"
#include "ui/TfrmAbout.h"
#include "ui/TfrmEvents.h"
#include "ui/TfrmFloatingControl.h"
#include "ui/TfrmHistory.h"
#include "ui/TfrmMain.h"
#include "ui/TfrmSplash.h"
#include "ui/TfrmSettings.h"
#include "ui/TfrmStats.h"
#include "ui/TfrmTC.h"
#include "ui/TfrmUpdater.h"
#include "ui/TfrmWhois.h"
#include "ui/TxoApplication.h"
#include "ui/TxoIconList.h"
#include "ui/TxoTraceGraph.h"
#include "ui/UiHelpers.h"
#include "ui/UiImages.h"

namespace vq {
namespace {

class TWindowedFrontend : public TxoFrontend {
public:
    ~TWindowedFrontend() override { DestroyWindows(); }

    void InitApplication(int& argc, char** argv) override {
        app_ = std::make_unique<TxoApplication>(argc, argv);
        QApplication::setApplicationName("Vaquor");
        QApplication::setQuitOnLastWindowClosed(false); // the tray keeps the program
        QApplication::setWindowIcon(ProgramIcon());
        SetUrlOpener([](const std::string& address) {
            QDesktopServices::openUrl(QUrl(QString::fromStdString(address)));
        });
        // The desktop session ends: close for good, so every record is saved.
        QObject::connect(app_.get(), &QGuiApplication::commitDataRequest, app_.get(),
                         [this](QSessionManager&) { Shutdown(); });
    }

    void ShowSplash() override {
        try {
            TfrmSplash::ShowAndWaitForFadeIn();
        } catch (const std::exception&) {
            // Start without it.
        }
    }

    void ShowMessage(MessageKind kind, const std::string& text) override {
        QString shown = QString::fromStdString(text);
        shown.replace("\r\n", "\n").replace('\r', '\n');
        const QMessageBox::Icon icon = kind == MessageKind::Warning       ? QMessageBox::Warning
                                       : kind == MessageKind::Information ? QMessageBox::Information
                                                                          : QMessageBox::Critical;
        QMessageBox box(icon, "Vaquor", shown, QMessageBox::Ok, MainForm());
        WatchMessageBoxForTest(&box);
        box.exec();
    }

    void CreateIconCache() override {
        icons_ = std::make_unique<TxoIconList>();
        SetIconList(icons_.get());
    }

    void ReleaseIconCache() override {
        SetIconList(nullptr);
        icons_.reset();
    }

    void CreateWindows() override {
        main_ = new TfrmMain(Core().NetCon);
        QObject::connect(main_.data(), &TfrmMain::ClosedForGood, main_.data(), [] {
            EndPermissionWaits(); // an open prompt must not hold the loop
            QCoreApplication::exit(0);
        });
        // The permission prompt, the events window and the event logger's balloons (refused
        // connections, announced with the tray icon's balloon; its text ends lines with CR LF).
        main_->Hooks.AskApplicationPermissions = [](TxoCApplication* app, bool forced) {
            AskApplicationPermissions(app, forced);
        };
        main_->Hooks.ShowEvents = [] { TfrmEvents::Show(); };
        main_->Hooks.PendingPrompts = [] { return static_cast<int>(PendingApps.size()); };
        main_->Hooks.ShowAbout = [] { ShowModalForm<TfrmAbout>(); };
        TfrmEvents::ShowWhois = [](const std::string& address) {
            TfrmWhois::ShowFor(TfrmEvents::Instance(), address);
        };
        main_->Hooks.ShowOptions = [] { ShowModalForm<TfrmSettings>(); };
        if (TxoEventLogger* logger = Core().EventLogger) {
            logger->OnBalloon = [this](const std::string& title, const std::string& text, int ms) {
                if (main_)
                    main_->ShowBalloon(QString::fromStdString(title),
                                       QString::fromStdString(text).replace("\r\n", "\n"), ms);
            };
        }
        main_->UpdateCommands();
        if (TxoNetCon* link = Core().NetCon) {
            TfrmTCHooks hooks;
            hooks.AddApplicationItem = [this](TxoCApplication* app) {
                if (main_)
                    main_->AddApplicationItem(app);
            };
            hooks.RemoveApplicationItem = [this](TxoCApplication*, const std::string& name) {
                if (main_)
                    main_->RemoveApplicationItem(name);
            };
            // Applications the view adds before the statistics exist come with its Rebuild.
            hooks.AddAppItem = [this](TxoCApplication* app) {
                if (stats_)
                    stats_->AddAppItem(app);
            };
            hooks.AskApplicationPermissions = [](TxoCApplication* app, bool forced) {
                AskApplicationPermissions(app, forced);
            };
            hooks.ShowWhois = [](const std::string& address) {
                TfrmWhois::ShowFor(MainForm(), address);
            };
            hooks.OpenFloatingControl = [](TfrmTC* view, TxoNetNode* node) {
                TfrmFloatingControl::Open(view, node);
            };
            tc_ = new TfrmTC(*link, hooks);
        }
        stats_ = new TfrmStats(Core().NetCon);
        history_ = new TfrmHistory(Core().NetCon);
        main_->Hooks.RebuildStatistics = [this] {
            if (stats_)
                stats_->Rebuild();
        };
        CreateUpdaterWindow();
        main_->UpdateCommands();
    }

    void RouteApplicationQuery(TxoNetCon& link) override {
        link.OnApplicationQuery = [this](TxoCApplication* app) {
            if (main_)
                main_->AskApplicationPermissions(app);
            else
                THeadlessFrontend::AnswerApplicationQuery(app);
        };
        // The link holds the asking program's reply until its own prompt is answered, so
        // prompts never wait for one another.
        link.OnApplicationQueryLater = [this](TxoCApplication* app, const TQueryCause& cause,
                                              std::function<void()> decided) {
            if (main_) {
                AskApplicationPermissions(app, false, std::move(decided), &cause);
                return;
            }
            THeadlessFrontend::AnswerApplicationQuery(app);
            decided();
        };
    }

    // The traffic view, the statistics and the history become pages 0, 1 and 2.
    void DockViews() override {
        if (!main_ || !tc_)
            return;
        int image = 0;
        for (QWidget* view :
             {static_cast<QWidget*>(tc_.data()), static_cast<QWidget*>(stats_.data()),
              static_cast<QWidget*>(history_.data())}) {
            // The page control shows the current page and hides the others by itself.
            if (view)
                main_->pgMain->addTab(view, ImageList1(image), view->windowTitle());
            ++image;
        }
        main_->TrafficView = tc_;
        main_->UpdateCommands();
    }

    void StartMinimized() override { startMinimized_ = true; }

    void LoadColors(const std::string& file) override {
        if (tc_ && tc_->xoTraceGraph1)
            tc_->xoTraceGraph1->LoadColors(QString::fromStdString(file));
    }

    void Run() override {
        if (closing_ || !main_) {
            ReleaseLinks();
            return;
        }
        // Starting in the tray needs a tray to come back from; without one the window shows.
        if (!startMinimized_ || !QSystemTrayIcon::isSystemTrayAvailable())
            main_->show();
        QApplication::exec();
        ReleaseLinks();
    }

    void Activate() override {
        if (main_)
            main_->ActivateInstance();
    }

    void Shutdown() override {
        if (closing_)
            return;
        closing_ = true;
        EndPermissionWaits();
        if (main_)
            main_->ShutdownInstance();
        QCoreApplication::exit(0);
    }

    void DestroyWindows() override {
        if (TxoEventLogger* logger = Core().EventLogger)
            logger->OnBalloon = nullptr;
        delete TfrmEvents::Instance();
        delete TfrmUpdater::Instance();
        TfrmEvents::ShowWhois = nullptr;
        delete main_.data(); // with the docked views; the history writes the run's record
        delete tc_.data();
        delete stats_.data();
        delete history_.data();
    }

private:
    // The updater window exists from the start; "Check for updates" makes it again once it
    // has closed. The updater asks its questions and shows its window through here.
    void CreateUpdaterWindow() {
        TxoUpdater* updater = Core().Updater;
        if (!updater)
            return;
        TfrmUpdater::Create();
        main_->Hooks.ShowUpdater = [] { TfrmUpdater::Show(); };
        updater->ShowWindow = [] { TfrmUpdater::Show(); };
        updater->Confirm = [](const std::string& text) {
            return QMessageBox::question(MainForm(), QApplication::applicationName(),
                                         QString::fromStdString(text),
                                         QMessageBox::Yes | QMessageBox::No) == QMessageBox::Yes;
        };
    }

    // The link is released next, before the windows: they must not read it any more. The
    // history takes the run's counters with it while they still exist.
    void ReleaseLinks() {
        if (main_)
            main_->ReleaseLink();
        if (stats_)
            stats_->ReleaseLink();
        if (history_)
            history_->ReleaseLink();
    }

    std::unique_ptr<TxoApplication> app_;
    std::unique_ptr<TxoIconList> icons_;
    QPointer<TfrmMain> main_;
    QPointer<TfrmTC> tc_;
    QPointer<TfrmStats> stats_;
    QPointer<TfrmHistory> history_;
    bool closing_ = false;
    bool startMinimized_ = false;
};

} // namespace

std::unique_ptr<TxoFrontend> CreateWindowedFrontend() {
    return std::make_unique<TWindowedFrontend>();
}

} // namespace vq
