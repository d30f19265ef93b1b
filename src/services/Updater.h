#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include <QObject>
#include <QTimer>

#include "services/UpdateThread.h"
#include "shell/MessageKind.h"

namespace vq {

class TxoUpdateLine;
class TxoUpdateWindow;

// Settings of the updater beside "auto_update" and "uncheck", all in section "general".
// The publisher's key has no default: until one is configured every update is refused.
inline const char* kUpdateServerSetting = "update_server";
inline const char* kWebSiteSetting = "website";
inline const char* kPublisherKeySetting = "update_key";
inline const char* kDefaultUpdateServer = "https://update.vaquor.org/check";
inline const char* kDefaultWebSite = "https://vaquor.org";

// The product's web site address, from the settings.
std::string WebSiteAddress();

// The update checker: starts a check every three days (and on the user's demand), answers
// its worker's messages on the user-interface thread, asks the user, and starts the
// verified update program.
class TxoUpdater {
public:
    static constexpr int kCheckIntervalMs = 1000;
    static constexpr double kCheckEveryDays = 3;
    static constexpr double kFirstCheckAfterDays = 2;

    static constexpr const char* kQuestionText =
        "New version is available, do you want to download and install?";
    static constexpr const char* kDownloadedText =
        "Update downloaded, VQ will be closed to apply update.";
    static constexpr const char* kCorruptedText = "Corrupted update file received";
    static constexpr const char* kCheckFailedText = "Failed to connect update server";
    static constexpr const char* kDownloadFailedText = "Download failed";

    // Reads "uncheck" and "auto_update", makes the message window and starts the timer.
    TxoUpdater();
    // Writes "uncheck" and "auto_update", stops a running check and waits a moment for it.
    ~TxoUpdater();
    TxoUpdater(const TxoUpdater&) = delete;
    TxoUpdater& operator=(const TxoUpdater&) = delete;

    bool IsBusy() const { return Thread != nullptr; }
    void StartCheck(bool manual);
    void StopCheck();
    // The timer's work: starts an automatic check when one is due.
    void CheckTimerTimer();
    // Where a verified update program is put and started from.
    static std::string UpdateFolder();

    // The answer to one of the worker's messages, on the user-interface thread.
    int MessageWindowProc(int message, TxoUpdateThread* thread);

    TxoUpdateThread* Thread = nullptr; // not owned: the worker deletes itself
    std::function<void(TxoUpdater*)> OnDone;
    std::function<void(TxoUpdater*)> OnStatus;
    std::function<void(TxoUpdater*)> OnDownloadStarting;
    bool NothingFound = false;
    // What went wrong in the last finished check ("Failed to connect update server: ..."
    // or "Download failed: ..."); empty when nothing did or it was interrupted.
    std::string Problem;
    bool AutoUpdate = true;
    double NextCheck = 0;
    bool Manual = false;
    std::string StatusText;
    int32_t DownloadPercent = 0;
    std::unique_ptr<TxoUpdateWindow> MessageWindow;
    QTimer CheckTimer;
    // How long each check may take; tests shorten them.
    TxoUpdateDeadlines Deadlines;

    // What the updater needs of the user interface. Unset: questions are answered "No",
    // messages go to the error log, and no window is shown.
    std::function<bool(const std::string& text)> Confirm;
    std::function<void(MessageKind kind, const std::string& text)> ShowMessage;
    // Creates the updater window if none exists and shows it.
    std::function<void()> ShowWindow;

private:
    int UpdateFound(TxoUpdateThread* thread);
    void Finished(TxoUpdateThread* thread);
    void Tell(MessageKind kind, const std::string& text);

    std::shared_ptr<TxoUpdateLine> line_;
};

} // namespace vq
