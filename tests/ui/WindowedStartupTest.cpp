// The windowed program as a whole: started on the offscreen platform, asked by a second
// start to come forward, and ended by "uninstall"; its windows save their placement. Its
// first start, a repair of the provider's registration, and SIGTERM during an update check.
#include <sys/stat.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>

#include <QElapsedTimer>
#include <QFileInfo>
#include <QProcess>
#include <QThread>

#include <gtest/gtest.h>

#include "HttpTestServer.h"
#include "NetConClient.h"
#include "TestEnv.h"
#include "platform/Catalog.h"
#include "platform/Clock.h"
#include "platform/Paths.h"
#include "platform/Registry.h"
#include "provider/LSPInstall.h"
#include "services/Updater.h"
#include "shell/ErrorLog.h"
#include "shell/Settings.h"
#include "wire/ProviderProtocol.h"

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
        where.Catalog = env.Root() + "/catalog";
        where.PreloadList = env.Root() + "/preload";
        environment.insert("VAQUOR_CATALOG", QString::fromStdString(where.Catalog));
        environment.insert("VAQUOR_PRELOAD_LIST", QString::fromStdString(where.PreloadList));
        // The message boxes say here that they are open, and take OK from here.
        answers = env.Root() + "/answers";
        ASSERT_EQ(mkdir(answers.c_str(), 0700), 0);
        environment.insert("VAQUOR_TEST_PROMPT_DIR", QString::fromStdString(answers));
    }

    // Registers the provider, so that a start finds it in place and asks nothing.
    void Install() {
        ASSERT_EQ(Run({"install"}), 0);
        vq::WriteSetting("general", "no-splash", true);
    }

    void Start(QProcess& p) {
        p.setProcessEnvironment(environment);
        p.start(vaquor, {});
        ASSERT_TRUE(p.waitForStarted(30000));
    }

    // The n-th message box of the run; its text once it is open, else nothing.
    std::string Box(int n) const {
        return vq::test::ReadFile(answers + "/message-" + std::to_string(n) + ".shown");
    }
    bool WaitForBox(int n) const {
        for (int i = 0; i < 600 && Box(n).empty(); ++i)
            QThread::msleep(100);
        return !Box(n).empty();
    }
    void PressOk(int n) const {
        vq::test::WriteFile(answers + "/message-" + std::to_string(n) + ".answer", "ok");
    }
    // The link answers a provider's request.
    bool LinkAnswers() const {
        vq::test::NetConClient client(env.Runtime());
        return client.Connect(60000) && client.Send(vq::proto::WM_QUERYENDSESSION, 0, 0) == 1;
    }
    bool ControlServed() const { return QFileInfo::exists(ControlPath()); }
    QString ControlPath() const { return QString::fromStdString(env.Runtime() + "/tfrmMain"); }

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
        for (int i = 0; i < 600; ++i) {
            if (ControlServed())
                return true;
            QThread::msleep(100);
        }
        return false;
    }

    vq::test::TempEnv env;
    vq::CatalogLocation where;
    std::string answers;
    QString vaquor;
    QProcessEnvironment environment;
};

TEST_F(WindowedStartupTest, RunsActivatesAndEndsOnUninstall) {
    ASSERT_NO_FATAL_FAILURE(Install());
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

// A new user's first start, splash and all, in a fresh data folder with no catalog: the
// module is registered, programs are managed at once, and no box speaks of a repair.
TEST_F(WindowedStartupTest, AFirstStartRegistersTheModuleWithoutABox) {
    QProcess run;
    run.setProcessChannelMode(QProcess::MergedChannels);
    ASSERT_NO_FATAL_FAILURE(Start(run));
    EXPECT_TRUE(LinkAnswers());
    ASSERT_TRUE(WaitForEndpoint()); // served last: the start is over
    EXPECT_TRUE(vq::IsProviderInstalled(where));
    EXPECT_EQ(Box(1), "");
    run.terminate();
    ASSERT_TRUE(run.waitForFinished(60000));
    EXPECT_EQ(run.exitCode(), 0);
    const std::string output = run.readAll().toStdString();
    EXPECT_NE(
        output.find("the provider module of this build tree is registered in " + where.PreloadList),
        std::string::npos)
        << output;
    EXPECT_EQ(output.find("VQ will now fix"), std::string::npos) << output;
    EXPECT_FALSE(QFileInfo::exists(QString::fromStdString(vq::ErrorLogPath())))
        << vq::test::ReadFile(vq::ErrorLogPath());
}

// The preload line of a registered module is gone: the repair's two boxes say so, one
// after the other, while the link already answers the programs.
TEST_F(WindowedStartupTest, ARealRepairShowsItsTextsWhileTheLinkAnswers) {
    ASSERT_NO_FATAL_FAILURE(Install());
    vq::test::WriteFile(where.PreloadList, "");
    ASSERT_FALSE(vq::IsProviderInstalled(where));
    QProcess run;
    ASSERT_NO_FATAL_FAILURE(Start(run));
    ASSERT_TRUE(WaitForBox(1));
    EXPECT_NE(Box(1).find("VQ will now fix network settings"), std::string::npos) << Box(1);
    EXPECT_TRUE(LinkAnswers());
    EXPECT_FALSE(ControlServed()); // the box holds the start
    PressOk(1);
    ASSERT_TRUE(WaitForBox(2));
    EXPECT_NE(Box(2).find("Setttings are now restored"), std::string::npos) << Box(2);
    EXPECT_NE(Box(2).find("System\nrestart recommended."), std::string::npos) << Box(2);
    EXPECT_TRUE(LinkAnswers());
    PressOk(2);
    ASSERT_TRUE(WaitForEndpoint());
    EXPECT_TRUE(vq::IsProviderInstalled(where));
    EXPECT_EQ(Box(3), "");
    run.terminate();
    ASSERT_TRUE(run.waitForFinished(60000));
    EXPECT_EQ(run.exitCode(), 0);
}

// SIGTERM while a repair's box waits for OK ends the run as it would from the loop.
TEST_F(WindowedStartupTest, SigtermEndsTheRunWhileABoxIsOpen) {
    ASSERT_NO_FATAL_FAILURE(Install());
    vq::test::WriteFile(where.PreloadList, "");
    QProcess run;
    ASSERT_NO_FATAL_FAILURE(Start(run));
    ASSERT_TRUE(WaitForBox(1));
    QElapsedTimer clock;
    clock.start();
    run.terminate();
    EXPECT_TRUE(run.waitForFinished(5000));
    std::printf("SIGTERM with a box open: ended after %lld ms\n",
                static_cast<long long>(clock.elapsed()));
    EXPECT_EQ(run.exitStatus(), QProcess::NormalExit);
    EXPECT_EQ(run.exitCode(), 0);
    // The repair itself was done; its second box never waited.
    EXPECT_TRUE(vq::IsProviderInstalled(where));
}

// An automatic update check against a server that sends one byte every half second:
// SIGTERM ends the windowed run at once all the same.
TEST_F(WindowedStartupTest, SigtermEndsTheRunDuringADrippingUpdateCheck) {
    ASSERT_NO_FATAL_FAILURE(Install());
    vq::test::HttpTestServer server;
    ASSERT_TRUE(server.Start());
    vq::test::HttpReply drip;
    drip.failure = vq::test::HttpReply::Failure::Drip;
    drip.streamBytes = 1 << 20;
    server.SetReply("/check", drip);
    vq::WriteSetting("general", vq::kUpdateServerSetting, server.Url("/check"));
    vq::WriteSetting("general", "uncheck", vq::Clock::Now() - 1);
    QProcess run;
    ASSERT_NO_FATAL_FAILURE(Start(run));
    ASSERT_TRUE(WaitForEndpoint());
    ASSERT_TRUE(server.WaitForRequests(1, std::chrono::seconds(60)));
    QThread::msleep(1000);
    ASSERT_EQ(server.OpenConnections(), 1);
    QElapsedTimer clock;
    clock.start();
    run.terminate();
    EXPECT_TRUE(run.waitForFinished(5000));
    std::printf("SIGTERM during a dripping update check (windowed): ended after %lld ms\n",
                static_cast<long long>(clock.elapsed()));
    EXPECT_EQ(run.exitStatus(), QProcess::NormalExit);
    EXPECT_EQ(run.exitCode(), 0);
}

} // namespace
