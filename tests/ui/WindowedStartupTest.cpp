// The windowed program as a whole: started on the offscreen platform, asked by a second
// start to come forward, and ended by "uninstall"; its windows save their placement.
#include <cstdlib>
#include <string>

#include <QFileInfo>
#include <QProcess>
#include <QThread>

#include <gtest/gtest.h>

#include "TestEnv.h"
#include "platform/Clock.h"
#include "platform/Paths.h"
#include "platform/Registry.h"
#include "shell/ErrorLog.h"
#include "shell/Settings.h"

namespace {

class WindowedStartupTest : public ::testing::Test {
protected:
    void SetUp() override {
        const char* dir = std::getenv("VAQUOR_BIN_DIR");
        ASSERT_NE(dir, nullptr);
        vaquor = QString(dir) + "/vaquor";
        ASSERT_TRUE(QFileInfo(vaquor).isExecutable());
        environment = QProcessEnvironment::systemEnvironment();
        environment.insert("QT_QPA_PLATFORM", "offscreen");
        environment.insert("VAQUOR_CATALOG", QString::fromStdString(env.Root() + "/catalog"));
        environment.insert("VAQUOR_PRELOAD_LIST", QString::fromStdString(env.Root() + "/preload"));
        // Installed first, so the start finds the provider in place and asks nothing.
        ASSERT_EQ(Run({"install"}), 0);
        vq::WriteSetting("general", "no-splash", true);
    }

    int Run(const QStringList& args) {
        QProcess p;
        p.setProcessEnvironment(environment);
        p.start(vaquor, args);
        if (!p.waitForFinished(60000)) {
            p.kill();
            p.waitForFinished();
            return -1;
        }
        return p.exitStatus() == QProcess::NormalExit ? p.exitCode() : -2;
    }

    bool WaitForEndpoint() {
        const QString socket = QString::fromStdString(env.Runtime() + "/tfrmMain");
        for (int i = 0; i < 600; ++i) {
            if (QFileInfo::exists(socket))
                return true;
            QThread::msleep(100);
        }
        return false;
    }

    vq::test::TempEnv env;
    QString vaquor;
    QProcessEnvironment environment;
};

TEST_F(WindowedStartupTest, RunsActivatesAndEndsOnUninstall) {
    vq::WriteSetting("general", "startminimized", true);
    QProcess first;
    first.setProcessEnvironment(environment);
    first.setProcessChannelMode(QProcess::ForwardedChannels);
    first.start(vaquor, {});
    ASSERT_TRUE(first.waitForStarted(30000));
    ASSERT_TRUE(WaitForEndpoint());

    EXPECT_EQ(Run({}), 0); // a second start only brings the first one forward
    EXPECT_EQ(first.state(), QProcess::Running);

    EXPECT_EQ(Run({"uninstall"}), 0);
    ASSERT_TRUE(first.waitForFinished(60000));
    EXPECT_EQ(first.exitStatus(), QProcess::NormalExit);
    EXPECT_EQ(first.exitCode(), 0);

    // The main window wrote its placement when it was destroyed, and nothing went wrong.
    EXPECT_EQ(vq::ReadSetting("forms\\frmMain", "Left", 0), 304);
    EXPECT_EQ(vq::ReadSetting("forms\\frmMain", "Width", 0), 785);
    // The history page kept the run's record and its chart height.
    EXPECT_EQ(vq::test::ReadFile(vq::DataFolder() + "sessions.dat").size(), 32u);
    EXPECT_EQ(vq::ReadSetting("forms\\frmHistory", "CH", 0), 150);
    // The updater kept its first check, two days from the start, and its switch.
    EXPECT_NEAR(vq::TextToFloat(vq::ReadSetting("general", "uncheck", "")), vq::Clock::Now() + 2,
                0.01);
    EXPECT_EQ(vq::ReadSetting("general", "auto_update", ""), "True");
    const std::string log = vq::test::ReadFile(vq::ErrorLogPath());
    EXPECT_EQ(log.find("unhandled exception"), std::string::npos) << log;
}

} // namespace
