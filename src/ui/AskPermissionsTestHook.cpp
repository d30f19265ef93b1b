#include "ui/AskPermissionsTestHook.h"

#include <cstdlib>

#include <sys/stat.h>
#include <unistd.h>

#include <QDir>
#include <QFile>
#include <QMessageBox>
#include <QPushButton>
#include <QTimer>

#include "model/Application.h"
#include "ui/TfrmAppQueryDlg.h"

namespace vq {

QString TestAnswerFolder() {
    const char* folder = std::getenv("VAQUOR_TEST_PROMPT_DIR");
    if (!folder || !*folder)
        return {};
    struct stat info {};
    if (stat(folder, &info) != 0 || !S_ISDIR(info.st_mode) || info.st_uid != getuid() ||
        (info.st_mode & (S_IWGRP | S_IWOTH)) != 0)
        return {};
    return QString::fromLocal8Bit(folder);
}

void WatchPromptForTest(TfrmAppQueryDlg* dialog) {
    if (!dialog || !dialog->QueriedApp)
        return;
    const QString folder = TestAnswerFolder();
    if (folder.isEmpty())
        return;
    const QString name = QDir(folder).filePath(
        QString::fromStdString(TxoCApplication::FileName(dialog->QueriedApp->Path)));
    QFile asked(name + ".asked");
    if (asked.open(QIODevice::WriteOnly | QIODevice::Truncate))
        asked.write(QByteArray::fromStdString(dialog->QueriedApp->Path));
    auto* poll = new QTimer(dialog);
    QObject::connect(poll, &QTimer::timeout, dialog, [dialog, name] {
        QFile file(name + ".answer");
        if (!file.open(QIODevice::ReadOnly))
            return;
        const QByteArray answer = file.readAll().trimmed();
        file.close();
        if (answer == "allow" || answer == "block")
            file.remove();
        if (answer == "allow")
            dialog->Button1Click();
        else if (answer == "block")
            dialog->Button2Click();
    });
    poll->start(50);
}

} // namespace vq

namespace vq {

void WatchMessageBoxForTest(QMessageBox* box) {
    const QString folder = TestAnswerFolder();
    if (!box || folder.isEmpty())
        return;
    static int shown = 0;
    const QString name = QDir(folder).filePath(QString("message-%1").arg(++shown));
    // Written once the box runs its loop, so that a test that sees it knows it is open.
    QTimer::singleShot(0, box, [box, name] {
        QFile file(name + ".shown");
        if (file.open(QIODevice::WriteOnly | QIODevice::Truncate))
            file.write(box->text().toUtf8());
    });
    auto* poll = new QTimer(box);
    QObject::connect(poll, &QTimer::timeout, box, [box, name] {
        if (QFile::remove(name + ".answer"))
            box->button(QMessageBox::Ok)->click();
    });
    poll->start(50);
}

} // namespace vq
