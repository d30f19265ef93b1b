#include "ui/AskPermissions.h"

#include <algorithm>

#include <QPointer>
#include <QTimer>

#include "model/Application.h"
#include "model/NetConBase.h"
#include "startup/StartupSettings.h"
#include "ui/AskPermissionsTestHook.h"
#include "ui/TfrmAppQueryDlg.h"

namespace vq {

std::vector<TxoCApplication*> PendingApps;
std::function<void()> OnPendingChanged;

namespace {

bool closing = false;

struct Prompt {
    TxoCApplication* Application = nullptr;
    QPointer<TfrmAppQueryDlg> Dialog;
    std::vector<std::function<void()>> Waiters;
};

std::vector<Prompt>& Prompts() {
    static std::vector<Prompt> prompts;
    return prompts;
}

void PendingChanged() {
    if (OnPendingChanged)
        OnPendingChanged();
}

// The prompt of the application is over: its window goes, then its waiters run (they may
// ask again, so nothing of the list is held while they do).
void Release(TxoCApplication* application) {
    auto& prompts = Prompts();
    auto at = std::find_if(prompts.begin(), prompts.end(),
                           [&](const Prompt& p) { return p.Application == application; });
    if (at == prompts.end())
        return;
    Prompt prompt = std::move(*at);
    prompts.erase(at);
    std::erase(PendingApps, application);
    if (prompt.Dialog) {
        prompt.Dialog->OnAnswered = nullptr;
        prompt.Dialog->hide();
        prompt.Dialog->deleteLater();
    }
    PendingChanged();
    for (auto& waiter : prompt.Waiters)
        if (waiter)
            waiter();
}

// An application can also be decided elsewhere (another writer of its stored record); its
// prompt then ends as if answered.
void WatchDecisions() {
    static QPointer<QTimer> watch;
    if (watch)
        return;
    watch = new QTimer;
    watch->setInterval(100);
    QObject::connect(watch, &QTimer::timeout, [] {
        std::vector<TxoCApplication*> decided;
        for (const Prompt& p : Prompts())
            if (!p.Application->AskUser)
                decided.push_back(p.Application);
        for (TxoCApplication* application : decided)
            Release(application);
        if (Prompts().empty()) {
            watch->stop();
            watch->deleteLater();
        }
    });
    watch->start();
}

} // namespace

void AskApplicationPermissions(TxoCApplication* application, bool forced,
                               std::function<void()> decided, const TQueryCause* cause) {
    if (!application || closing) {
        if (decided)
            decided(); // closing for good: nobody will answer any more
        return;
    }
    if (ApplyDefaultPermissions && !forced) {
        // Stays undecided: it gets the defaults again at each check and is never stored.
        application->Perms = DefaultPermissions;
        if (decided)
            decided();
        return;
    }
    auto& prompts = Prompts();
    auto open = std::find_if(prompts.begin(), prompts.end(),
                             [&](const Prompt& p) { return p.Application == application; });
    if (open != prompts.end()) {
        // The view's command clears the flag before asking; with the prompt already open
        // that would count as an answer nobody gave.
        if (forced)
            application->AskUser = true;
        if (cause && open->Dialog)
            open->Dialog->ShowCause(*cause);
        open->Waiters.push_back(std::move(decided));
        return;
    }
    auto* dialog = new TfrmAppQueryDlg;
    dialog->LoadApplication(application);
    if (cause)
        dialog->ShowCause(*cause);
    dialog->OnAnswered = [application] {
        // After the click's own handling: the window must not go inside its own slot.
        QTimer::singleShot(0, [application] { Release(application); });
    };
    Prompt prompt;
    prompt.Application = application;
    prompt.Dialog = dialog;
    prompt.Waiters.push_back(std::move(decided));
    prompts.push_back(std::move(prompt));
    PendingApps.push_back(application);
    WatchPromptForTest(dialog);
    dialog->show();
    WatchDecisions();
    PendingChanged();
}

void EndPermissionWaits() {
    closing = true;
    while (!Prompts().empty())
        Release(Prompts().front().Application);
}

void ResumePermissionWaits() {
    closing = false;
}

} // namespace vq
