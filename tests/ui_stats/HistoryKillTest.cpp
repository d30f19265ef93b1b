// A run that is killed without warning keeps its record, as of the last rewrite: the test
// starts this program as a run of the history window (VQ_HISTORY_RUN), lets a minute pass
// on its clock, and ends it with SIGKILL.
#include <csignal>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>

#include <QApplication>
#include <QProcess>
#include <QProcessEnvironment>
#include <QTimer>

#include <gtest/gtest.h>

#include "TestEnv.h"
#include "model/NetTracer.h"
#include "model/System.h"
#include "platform/Clock.h"
#include "platform/Paths.h"
#include "provider/NetCon.h"
#include "ui/SessionFile.h"
#include "ui/TfrmHistory.h"

namespace vq::test {
namespace {

constexpr int64_t MB = 1048576;
const double kStart = EncodeDateTime(2026, 3, 10, 12);

std::string SessionsBytes() {
    return ReadFile(DataFolder() + "sessions.dat");
}

} // namespace

// The killed run: its data folder comes from the environment the test gives it.
int RunHistoryUntilKilled(const char*) {
    InitPaths();
    Clock::SetManual(0, kStart);
    TxoNetCon link(RuntimeFolder());
    link.System->Tracer->SessionUL = 3 * MB;
    TfrmHistory history(&link);
    // A minute and a second pass on the clock while the run moves more data.
    Clock::Advance(61000);
    link.System->Tracer->SessionUL = 5 * MB;
    link.System->Tracer->SessionDL = 2 * MB;
    QTimer poll;
    QObject::connect(&poll, &QTimer::timeout, [&] {
        TSessionRecord record;
        const std::string bytes = SessionsBytes();
        if (bytes.size() != sizeof record)
            return;
        std::memcpy(&record, bytes.data(), sizeof record);
        if (record.Uploaded == 5 * 1024) {
            poll.stop();
            std::printf("saved\n");
            std::fflush(stdout);
        }
    });
    poll.start(20);
    return QApplication::exec(); // until killed
}

namespace {

TEST(HistoryKillTest, SigkillAfterAMinuteLeavesTheRunsRecord) {
    TempEnv env;
    QProcess run;
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.insert("VQ_HISTORY_RUN", "1");
    run.setProcessEnvironment(environment);
    run.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    run.start(QCoreApplication::applicationFilePath(), {});
    ASSERT_TRUE(run.waitForStarted(30000));
    QByteArray said;
    while (!said.contains("saved\n") && run.state() == QProcess::Running)
        if (run.waitForReadyRead(60000))
            said += run.readAllStandardOutput();
        else
            break;
    ASSERT_TRUE(said.contains("saved\n")) << said.toStdString();
    ::kill(static_cast<pid_t>(run.processId()), SIGKILL);
    ASSERT_TRUE(run.waitForFinished(30000));
    EXPECT_EQ(run.exitStatus(), QProcess::CrashExit);

    const std::string bytes = SessionsBytes();
    ASSERT_EQ(bytes.size(), sizeof(TSessionRecord)); // rewritten in place, not appended
    TSessionRecord record;
    std::memcpy(&record, bytes.data(), sizeof record);
    EXPECT_EQ(record.Start, kStart);
    EXPECT_DOUBLE_EQ(record.End, kStart + 61000.0 / 86400000);
    EXPECT_EQ(record.Uploaded, 5 * 1024);
    EXPECT_EQ(record.Downloaded, 2 * 1024);
}

} // namespace
} // namespace vq::test
