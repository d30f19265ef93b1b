#include "ui/AskPermissions.h"

#include <algorithm>

#include <QCoreApplication>
#include <QPointer>
#include <QThread>

#include "model/Application.h"
#include "startup/StartupSettings.h"
#include "ui/AskPermissionsTestHook.h"
#include "ui/TfrmAppQueryDlg.h"

namespace vq {

std::vector<TxoCApplication*> PendingApps;

namespace {

bool closing = false;

bool IsPending(TxoCApplication* application) {
    return std::find(PendingApps.begin(), PendingApps.end(), application) != PendingApps.end();
}

// Runs until the application is decided. Waits nest on the one thread: a wait that began
// later returns first.
void WaitForAnswer(TxoCApplication* application) {
    while (application->AskUser && !closing) {
        QCoreApplication::processEvents(QEventLoop::AllEvents);
        if (application->AskUser && !closing)
            QThread::msleep(5);
    }
}

} // namespace

void AskApplicationPermissions(TxoCApplication* application, bool forced) {
    if (!application || closing)
        return; // closing for good: nobody will answer any more
    if (ApplyDefaultPermissions && !forced) {
        // Stays undecided: it gets the defaults again at each check and is never stored.
        application->Perms = DefaultPermissions;
        return;
    }
    if (IsPending(application)) {
        // The view's command clears the flag before asking; with the prompt already open
        // that would count as an answer nobody gave.
        if (forced)
            application->AskUser = true;
        WaitForAnswer(application);
        return;
    }
    QPointer<TfrmAppQueryDlg> dialog = new TfrmAppQueryDlg;
    struct Release {
        QPointer<TfrmAppQueryDlg>& dialog;
        TxoCApplication* application;
        ~Release() {
            if (dialog) {
                dialog->hide();
                dialog->deleteLater();
            }
            auto at = std::find(PendingApps.begin(), PendingApps.end(), application);
            if (at != PendingApps.end())
                PendingApps.erase(at);
        }
    } release{dialog, application};
    dialog->LoadApplication(application);
    PendingApps.push_back(application);
    WatchPromptForTest(dialog);
    dialog->show();
    WaitForAnswer(application);
}

void EndPermissionWaits() {
    closing = true;
}

void ResumePermissionWaits() {
    closing = false;
}

} // namespace vq
