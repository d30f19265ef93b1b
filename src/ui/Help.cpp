/*
 * Finds the installed help pages, maps a topic to a page and anchor, and opens the result. An
 * empty folder gives an empty URL, which ShowHelpTopic reports as false.
 */
#include "ui/Help.h"

#include <QDesktopServices>
#include <QDir>
#include <QFileInfo>

#include "platform/Paths.h"

namespace vq {
namespace {

std::function<void(const QUrl&)>& Opener() {
    static std::function<void(const QUrl&)> opener;
    return opener;
}

// The page of each topic that the windows open by name.
QString TopicPage(const QString& anchor) {
    if (anchor == "Firewall")
        return "permissions.html";
    if (anchor == "Settings")
        return "settings.html";
    return "index.html";
}

} // namespace

QString HelpFolder() {
    const QString folder = QString::fromStdString(SharedFolder()) + "help/";
    // canonicalPath returns no trailing slash, so one is added for callers that append a file
    // name.
    if (QFileInfo(folder + "index.html").isFile())
        return QDir(folder).canonicalPath() + "/";
    return {};
}

QUrl HelpTopicUrl(const QString& anchor) {
    const QString folder = HelpFolder();
    if (folder.isEmpty())
        return {};
    QUrl url = QUrl::fromLocalFile(folder + TopicPage(anchor));
    // "Firewall" leads to permissions.html#Firewall; a topic TopicPage doesn't know opens
    // index.html with its own name as anchor.
    if (!anchor.isEmpty())
        url.setFragment(anchor);
    return url;
}

bool ShowHelpTopic(const QString& anchor) {
    const QUrl url = HelpTopicUrl(anchor);
    if (url.isEmpty())
        return false;
    // An empty function tests false, which is how the browser is restored.
    if (Opener())
        Opener()(url);
    else
        QDesktopServices::openUrl(url);
    return true;
}

void SetHelpOpener(std::function<void(const QUrl& url)> opener) {
    Opener() = std::move(opener);
}

} // namespace vq
