/*
 * Starts programs and hands web addresses to an opener. A started program is either waited for or
 * passed to ReapInBackground, so that it does not stay a zombie. OpenURL checks the address first,
 * then uses the installed opener or, when that is empty, xdg-open.
 */
#include "shell/Programs.h"

#include "platform/Spawn.h"

#include <mutex>

#include <QUrl>

namespace vq {
namespace {

void OpenWithXdgOpen(const std::string& address) {
    const pid_t pid = SpawnProgram("xdg-open", {address}, true);
    if (pid > 0)
        ReapInBackground(pid);
}

std::mutex openerMutex;
// Callers hold openerMutex while they use the reference.
UrlOpener& Opener() {
    static UrlOpener opener;
    return opener;
}

} // namespace

int RunProgram(const std::string& path, bool wait, const std::string& parameters, int) {
    const pid_t pid = SpawnProgram(path, SplitWords(parameters));
    // The error number comes back negated, so -2 is reported as "Error Code 2".
    if (pid <= 0)
        throw RunProgramError("Failed to excecute program " + path + ". Error Code " +
                              std::to_string(-pid));
    if (!wait) {
        ReapInBackground(pid);
        return 0;
    }
    return WaitProgram(pid);
}

bool IsWebAddress(const std::string& address) {
    const QUrl url(QString::fromStdString(address), QUrl::StrictMode);
    const QString scheme = url.scheme().toLower();
    return url.isValid() && (scheme == u"http" || scheme == u"https") && !url.host().isEmpty();
}

void OpenURL(const std::string& address) {
    if (!IsWebAddress(address))
        return;
    UrlOpener opener;
    {
        std::lock_guard lock(openerMutex);
        // The copy is called after the lock is released, so an opener that itself calls
        // SetUrlOpener does not deadlock.
        opener = Opener();
    }
    try {
        if (opener)
            opener(address);
        else
            OpenWithXdgOpen(address);
    } catch (...) {
        // Opening a page is a courtesy; its failure is not the caller's.
    }
}

void SetUrlOpener(UrlOpener opener) {
    std::lock_guard lock(openerMutex);
    Opener() = std::move(opener);
}

} // namespace vq
