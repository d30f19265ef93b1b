#pragma once

#include <functional>

#include <QString>
#include <QUrl>

namespace vq {

// The help pages ship with the program: help/ beside the executable in the build tree,
// share/vaquor/help/ in an installed tree. The folder with a trailing '/', or empty when
// neither holds the contents page.
QString HelpFolder();

// The address of a help topic: the contents page for an empty topic, else the page that
// holds the topic's anchor ("Firewall", "Settings"). Empty without help pages.
QUrl HelpTopicUrl(const QString& anchor = {});

// Opens a help topic in the desktop's browser; false when there are no help pages.
bool ShowHelpTopic(const QString& anchor = {});

// Who opens the pages: the desktop's browser unless replaced (tests record instead). An
// empty function restores the browser.
void SetHelpOpener(std::function<void(const QUrl& url)> opener);

} // namespace vq
