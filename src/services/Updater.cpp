#include "services/Updater.h"

#include <unistd.h>

#include "model/BandwidthTesterApi.h"
#include "platform/Clock.h"
#include "platform/Paths.h"
#include "services/UpdateLine.h"
#include "shell/ErrorLog.h"
#include "shell/Programs.h"
#include "shell/Settings.h"

namespace vq {
namespace {

// How long the end of the program waits for an interrupted check to let go of its file.
constexpr auto kStopWait = std::chrono::seconds(3);

// A setting that can not be read counts as its default, so a damaged entry does not keep the
// updater from starting.
template <class T> T ReadOr(const char* name, T def) {
    try {
        return ReadSetting("general", name, def);
    } catch (const std::exception&) {
        return def;
    }
}

} // namespace

std::string WebSiteAddress() {
    return ReadOr<std::string>(kWebSiteSetting, kDefaultWebSite);
}

TxoUpdater::TxoUpdater() {
    NextCheck = ReadOr("uncheck", Clock::Now() + kFirstCheckAfterDays);
    AutoUpdate = ReadOr("auto_update", true);
    line_ = std::make_shared<TxoUpdateLine>();
    MessageWindow = std::make_unique<TxoUpdateWindow>(line_);
    SetUpdaterBusyHook([this] { return IsBusy(); });
    CheckTimer.setInterval(kCheckIntervalMs);
    // The window is the connection's context, so the connection ends with it.
    QObject::connect(&CheckTimer, &QTimer::timeout, MessageWindow.get(),
                     [this] { CheckTimerTimer(); });
    CheckTimer.start();
}

TxoUpdater::~TxoUpdater() {
    try {
        WriteSetting("general", "uncheck", NextCheck);
        WriteSetting("general", "auto_update", AutoUpdate);
    } catch (const std::exception&) {
        LogError("Can not write registry");
    }
    CheckTimer.stop();
    // The order matters. Until the line is closed the worker still needs an answer from this
    // thread before it can end, so Thread is valid for StopCheck. Close then frees a worker
    // waiting in Send, after which it may delete itself. Waiting for it before Close could block
    // both threads until the timeout.
    StopCheck();
    line_->Close();
    Thread = nullptr;
    SetUpdaterBusyHook(nullptr);
    MessageWindow.reset();
    // An interrupted transfer ends within about a second; its partial file goes with it.
    TxoUpdateThread::WaitForAll(kStopWait);
}

std::string TxoUpdater::UpdateFolder() {
    return HomeFolder() + "updates/";
}

void TxoUpdater::CheckTimerTimer() {
    if (Clock::Now() > NextCheck && AutoUpdate && !IsBusy())
        StartCheck(false);
}

void TxoUpdater::StartCheck(bool manual) {
    NothingFound = false;
    Problem.clear();
    Manual = manual;
    DownloadPercent = 0;
    StatusText.clear();
    TxoUpdateSettings settings;
    settings.ServerAddress = ReadOr<std::string>(kUpdateServerSetting, kDefaultUpdateServer);
    settings.SiteAddress = WebSiteAddress();
    settings.PublisherKey = ReadOr<std::string>(kPublisherKeySetting, "");
    settings.UpdateFolder = UpdateFolder();
    settings.Deadlines = Deadlines;
    Thread = new TxoUpdateThread(
        line_,
        [this](int message, TxoUpdateThread* thread) { return MessageWindowProc(message, thread); },
        std::move(settings));
    Thread->Start();
}

void TxoUpdater::StopCheck() {
    // Only asks the worker to stop. Thread stays set until the worker's last message arrives.
    if (Thread)
        Thread->Disconnect();
}

int TxoUpdater::MessageWindowProc(int message, TxoUpdateThread* thread) {
    switch (message) {
    case UM_UPDATE_STATUS:
        StatusText = thread->StatusText;
        DownloadPercent = thread->DownloadPercent;
        if (OnStatus)
            OnStatus(this);
        return 0;
    case UM_UPDATE_FOUND:
        return UpdateFound(thread);
    case UM_UPDATE_FINISHED:
        Finished(thread);
        return 0;
    default:
        return 0;
    }
}

int TxoUpdater::UpdateFound(TxoUpdateThread* thread) {
    // A forced update found by an automatic check goes ahead without a question, even when it is
    // marked for the browser. In other cases a missing Confirm handler counts as a refusal.
    if (!Manual && thread->Forced)
        return 1;
    if (!Confirm || !Confirm(kQuestionText))
        return 0;
    if (thread->OpenInBrowser) {
        OpenURL(thread->BrowserURL);
        // The browser takes over, so the worker is told not to download and ends with Downloaded
        // still false.
        return 0;
    }
    if (!Manual && ShowWindow)
        ShowWindow();
    if (OnDownloadStarting)
        OnDownloadStarting(this);
    return 1;
}

void TxoUpdater::Finished(TxoUpdateThread* thread) {
    if (thread->Downloaded) {
        const std::string program = UpdateFolder() + TxoUpdateThread::ProgramName();
        const std::string corrupted =
            std::string(kCorruptedText) + "\rplease visit " + WebSiteAddress();
        if (!thread->Verified) {
            unlink((UpdateFolder() + TxoUpdateThread::PartName()).c_str());
            LogError("update refused: " + thread->VerifyProblem);
            Tell(MessageKind::Error, corrupted);
        } else {
            if (Manual || !thread->Forced)
                Tell(MessageKind::Information, kDownloadedText);
            try {
                RunProgram(program, false, " /S", 0);
            } catch (const RunProgramError& e) {
                LogError(e.what());
                Tell(MessageKind::Error, corrupted);
            }
        }
    }
    NothingFound = thread->NothingFound;
    if (!thread->Problem.empty() && thread->ErrorCode != 0)
        Problem = std::string(thread->ErrorCode == 1 ? kCheckFailedText : kDownloadFailedText) +
                  ": " + thread->Problem;
    NextCheck = Clock::Now() + kCheckEveryDays;
    Thread = nullptr;
    if (OnDone)
        OnDone(this);
}

// Without a ShowMessage handler the text goes to the error log, whatever its kind.
void TxoUpdater::Tell(MessageKind kind, const std::string& text) {
    if (ShowMessage)
        ShowMessage(kind, text);
    else
        LogError(text);
}

} // namespace vq
