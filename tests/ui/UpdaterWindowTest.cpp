// The updater window over a real updater and the update server of the tests: showing it
// checks, it stays with the status when nothing is found and closes once an update was
// handled, and closing it during a download asks first.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <chrono>
#include <functional>
#include <memory>

#include <QApplication>
#include <QElapsedTimer>
#include <QLabel>
#include <QPointer>
#include <QProgressBar>
#include <QPushButton>

#include "TestEnv.h"
#include "UpdateTestServer.h"
#include "services/Updater.h"
#include "shell/Settings.h"
#include "startup/Startup.h"
#include "ui/TfrmUpdater.h"

namespace vq::test {
namespace {

using namespace std::chrono_literals;

// Asks the condition once more after the loop, so a condition that comes true during the last
// slice of events still counts. Tests also use it the other way round, expecting false, to show
// that something does not happen within a time.
bool RunUntil(const std::function<bool()>& done, std::chrono::milliseconds timeout) {
    QElapsedTimer timer;
    timer.start();
    while (!done() && timer.elapsed() < timeout.count())
        QApplication::processEvents(QEventLoop::AllEvents, 20);
    return done();
}

class UpdaterWindowTest : public ::testing::Test {
protected:
    // The settings are written before the updater is created, and the public key belongs to the
    // publisher that signs the offers in Signed. Confirm answers yes without a dialog, and
    // messages are collected for the tests to compare.
    void SetUp() override {
        ASSERT_TRUE(server.Start());
        marker = env.Root() + "/marker";
        WriteSetting("general", kUpdateServerSetting, server.CheckAddress());
        WriteSetting("general", kWebSiteSetting, "https://site.example");
        WriteSetting("general", kPublisherKeySetting, publisher.PublicKey());
        updater = std::make_unique<TxoUpdater>();
        updater->Confirm = [](const std::string&) { return true; };
        updater->ShowMessage = [this](MessageKind, const std::string& text) {
            messages.push_back(text);
        };
        // A plain pointer: the fixture keeps ownership, so TearDown has to clear it before it
        // destroys the updater.
        Core().Updater = updater.get();
    }
    // The order matters. The window goes first, while the updater still exists; the shared pointer
    // is cleared before its target is destroyed; and the update threads get up to 10 seconds to
    // end before the server and the temporary folder go with the fixture. Deleting a null
    // Instance, when the window has already closed, does nothing.
    void TearDown() override {
        delete TfrmUpdater::Instance();
        Core().Updater = nullptr;
        updater.reset();
        EXPECT_TRUE(TxoUpdateThread::WaitForAll(10s));
    }

    // The signature covers exactly the bytes offered, so any filler has to be added to the program
    // before this call.
    UpdateOffer Signed(const std::string& program) {
        UpdateOffer offer;
        offer.file = program;
        offer.signature = publisher.Sign(program);
        return offer;
    }
    std::string Part() const { return TxoUpdater::UpdateFolder() + "update.run.part"; }

    // Members are destroyed in reverse order, so the environment declared first outlives the
    // server and everything else here.
    TempEnv env;
    UpdateTestServer server;
    TestPublisher publisher;
    std::unique_ptr<TxoUpdater> updater;
    std::string marker;
    std::vector<std::string> messages;
};

TEST_F(UpdaterWindowTest, NothingFoundLeavesTheWindowOpenWithTheStatus) {
    TfrmUpdater* made = TfrmUpdater::Create(); // at start-up: hidden, no check yet
    EXPECT_FALSE(made->isVisible());
    EXPECT_FALSE(updater->IsBusy());
    EXPECT_EQ(made->windowTitle(), "Updater");
    EXPECT_EQ(made->Button1->text(), "Close");
    EXPECT_TRUE(made->Button2->isHidden());

    // Show reuses the hidden window from start-up instead of making a second one, and it is Show
    // that starts the check.
    QPointer<TfrmUpdater> window = TfrmUpdater::Show();
    EXPECT_EQ(window.data(), made);
    EXPECT_TRUE(updater->IsBusy());
    EXPECT_TRUE(updater->Manual);
    ASSERT_TRUE(RunUntil([&] { return !updater->IsBusy(); }, 30s));
    // Keeps events running for another 300 ms, so that a close already on its way would be
    // noticed.
    EXPECT_FALSE(RunUntil([&] { return window.isNull(); }, 300ms));
    EXPECT_TRUE(window->isVisible());
    EXPECT_EQ(window->Label1->text(),
              "No major update found, check https://site.example for minor updates.");

    window->Button1->click();
    ASSERT_TRUE(RunUntil([&] { return window.isNull(); }, 5s)); // closing destroys it
    EXPECT_EQ(TfrmUpdater::Instance(), nullptr);
    // "Check for updates" makes it again.
    EXPECT_NE(TfrmUpdater::Show(), nullptr);
    EXPECT_TRUE(updater->IsBusy());
    ASSERT_TRUE(RunUntil([&] { return !updater->IsBusy(); }, 30s));
    // One request for each Show; the hidden Create added none.
    EXPECT_EQ(server.RequestsFor("/check"), 2u);
}

TEST_F(UpdaterWindowTest, AHandledUpdateClosesTheWindow) {
    server.Offer(Signed(MarkerProgram(marker)));
    QPointer<TfrmUpdater> window = TfrmUpdater::Show();
    ASSERT_TRUE(RunUntil([&] { return window.isNull(); }, 30s));
    EXPECT_FALSE(updater->IsBusy());
    // The window may be gone before the started program has written its marker, so the file gets a
    // wait of its own.
    EXPECT_TRUE(RunUntil([&] { return FileExists(marker); }, 10s));
    EXPECT_EQ(messages, std::vector<std::string>{TxoUpdater::kDownloadedText});
}

TEST_F(UpdaterWindowTest, ClosingDuringADownloadAsksAndYesDeletesThePartialFile) {
    UpdateOffer offer = Signed(MarkerProgram(marker) + std::string(20000, '#'));
    // At 200 bytes per second the 20000 filler bytes alone need 100 seconds, so the download is
    // still running at every step below.
    offer.fileReply.bytesPerSecond = 200;
    server.Offer(offer);
    QPointer<TfrmUpdater> window = TfrmUpdater::Show();
    std::vector<QString> asked;
    bool yes = false;
    // Captures the answer by reference, so setting it to true later changes the reply without
    // replacing the handler.
    window->Confirm = [&](const QString& text) {
        asked.push_back(text);
        return yes;
    };
    // Waits for a partial file with content, so there is really something to interrupt and to
    // delete.
    ASSERT_TRUE(RunUntil(
        [&] {
            struct stat st {};
            return stat(Part().c_str(), &st) == 0 && st.st_size > 0;
        },
        20s));
    EXPECT_EQ(window->ProgressBar1->value(), updater->DownloadPercent);
    EXPECT_EQ(window->Label1->text(), "Downloading update");

    window->Button1->click(); // "No": the download goes on
    EXPECT_EQ(asked, std::vector<QString>{TfrmUpdater::kInterruptText});
    // Gives a wrongly posted close the chance to run before the window is checked.
    QApplication::processEvents();
    ASSERT_FALSE(window.isNull());
    EXPECT_TRUE(updater->IsBusy());

    yes = true;
    window->Button1->click();
    EXPECT_EQ(asked.size(), 2u);
    // Waits for both the window and the updater, because the files may be checked only after the
    // download has wound down.
    ASSERT_TRUE(RunUntil([&] { return window.isNull() && !updater->IsBusy(); }, 10s));
    EXPECT_FALSE(FileExists(Part()));
    EXPECT_FALSE(FileExists(TxoUpdater::UpdateFolder() + "update.run"));
    EXPECT_FALSE(FileExists(marker));
    EXPECT_TRUE(messages.empty());
}

// A server that drips keeps neither the check nor the download past its deadline; the
// window stays open and says what happened, and the next check clears it.
TEST_F(UpdaterWindowTest, AFailedCheckOrDownloadStaysOpenWithWhatHappened) {
    HttpReply drip;
    drip.failure = HttpReply::Failure::Drip;
    drip.streamBytes = 1 << 20;
    updater->Deadlines.Check = 1s;
    updater->Deadlines.FloorBytesPerSecond = 1000;
    updater->Deadlines.Slack = 1s;
    struct Case {
        const char* name;
        bool download;
        QString problem;
    } cases[] = {
        {"the check", false, "Failed to connect update server: the check did not end within 1 s"},
        {"the download", true, "Download failed: the download did not end within 1.5 s"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        UpdateOffer offer = Signed(std::string(500, '#'));
        offer.fileReply = drip;
        if (c.download)
            server.Offer(offer);
        else
            server.AnswerCheck(drip);
        QPointer<TfrmUpdater> window = TfrmUpdater::Show();
        EXPECT_TRUE(window->lblProblem->isHidden());
        ASSERT_TRUE(RunUntil([&] { return !updater->IsBusy(); }, 30s));
        ASSERT_FALSE(RunUntil([&] { return window.isNull(); }, 300ms));
        EXPECT_TRUE(window->lblProblem->isVisible());
        EXPECT_EQ(window->lblProblem->text(), c.problem);
        EXPECT_FALSE(FileExists(Part()));
        window->close();
        ASSERT_TRUE(RunUntil([&] { return window.isNull(); }, 5s));
    }
    server.OfferNothing();
    QPointer<TfrmUpdater> window = TfrmUpdater::Show();
    ASSERT_TRUE(RunUntil([&] { return !updater->IsBusy(); }, 30s));
    EXPECT_TRUE(window->lblProblem->isHidden());
    EXPECT_TRUE(messages.empty());
}

TEST_F(UpdaterWindowTest, TheHiddenCheckButtonOnlyDisablesItself) {
    TfrmUpdater* window = TfrmUpdater::Create();
    // Calls the handler directly, since the button is hidden. The updater staying idle shows that
    // this handler starts no check.
    window->Button2Click();
    EXPECT_FALSE(window->Button2->isEnabled());
    EXPECT_FALSE(updater->IsBusy());
}

} // namespace
} // namespace vq::test
