#include "startup/HeadlessFrontend.h"

#include "model/Application.h"
#include "provider/NetCon.h"
#include "shell/ErrorLog.h"
#include "startup/Startup.h"
#include "startup/StartupSettings.h"

#include <QCoreApplication>

#include <algorithm>
#include <cstdio>

namespace vq {

THeadlessFrontend::THeadlessFrontend() = default;
THeadlessFrontend::~THeadlessFrontend() = default;

void THeadlessFrontend::InitApplication(int& argc, char** argv) {
    app_ = std::make_unique<QCoreApplication>(argc, argv);
}

void THeadlessFrontend::ShowMessage(MessageKind kind, const std::string& text) {
    // The texts break their lines with CR; the log keeps one entry per line.
    std::string oneLine = text;
    std::replace(oneLine.begin(), oneLine.end(), '\r', ' ');
    LogError(oneLine);
    std::string shown = text;
    std::replace(shown.begin(), shown.end(), '\r', '\n');
    const char* label = kind == MessageKind::Warning       ? "warning"
                        : kind == MessageKind::Information ? "information"
                                                           : "error";
    std::fprintf(stderr, "vaquor: %s: %s\n", label, shown.c_str());
}

void THeadlessFrontend::CreateWindows() {
    // Without the traffic view, the stored applications are loaded here, as that view
    // does when it is created.
    if (TxoNetCon* link = Core().NetCon)
        link->LoadApplications();
}

void THeadlessFrontend::RouteApplicationQuery(TxoNetCon& link) {
    link.OnApplicationQuery = &THeadlessFrontend::AnswerApplicationQuery;
}

void THeadlessFrontend::AnswerApplicationQuery(TxoCApplication* application) {
    if (!application)
        return;
    application->AnswersForTheRun = GiveDefaultPermissions(*application);
    if (application->AnswersForTheRun)
        return;
    // Nobody can be asked: refuse for now. The application stays undecided, so nothing is
    // stored and a later run with windows asks the user.
    application->Perms = TPerms{};
}

void THeadlessFrontend::Run() {
    if (!closing_)
        QCoreApplication::exec();
}

void THeadlessFrontend::Shutdown() {
    closing_ = true;
    QCoreApplication::exit(0);
}

} // namespace vq
