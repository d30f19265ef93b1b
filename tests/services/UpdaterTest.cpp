// The update check against a real update server on 127.0.0.1: the exchange, the questions,
// the download with its checks, the start of the update program, interrupting, the timer
// and the settings that outlive the run.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "TestEnv.h"
#include "TesterFixture.h"
#include "UpdateTestServer.h"
#include "model/BandwidthTesterApi.h"
#include "model/NetConBase.h"
#include "model/System.h"
#include "platform/Paths.h"
#include "services/UpdateExchange.h"
#include "services/UpdateSignature.h"
#include "services/Updater.h"
#include "shell/ErrorLog.h"
#include "shell/Programs.h"
#include "shell/Settings.h"
#include "shell/Version.h"

namespace vq::test {
namespace {

// Runs the updater through complete checks against a local update server, with a publisher key
// pair made for the test. The fixture writes server address, web site and key into the settings,
// creates the updater on first use and records every question, message, status and percentage. A
// check works in a worker thread that reports back through the event loop, so a test must keep
// that loop running until the updater is no longer busy. Offers are signed first and then altered,
// which separates refusals before the download from those after it. The program being offered
// writes a marker file, and that file shows whether it was started.
const char* const kSite = "https://site.example";

// Collects what the updater tells the user in vectors and counters. They are not cleared between
// checks, so a test that runs several resets those it compares.
class UpdaterTest : public TesterTestBase {
protected:
    // Server and key must exist before the settings are written, because both values go into them.
    void SetUp() override {
        ASSERT_TRUE(server.Start());
        ASSERT_FALSE(publisher.PublicKey().empty()) << "the publisher's tool made no key";
        marker = env.Root() + "/marker";
        WriteSetting("general", kUpdateServerSetting, server.CheckAddress());
        WriteSetting("general", kWebSiteSetting, kSite);
        WriteSetting("general", kPublisherKeySetting, publisher.PublicKey());
    }
    // Destroying the updater first releases workers still waiting for it; only then can the wait
    // for them succeed.
    void TearDown() override {
        updater.reset();
        SetUrlOpener(nullptr);
        EXPECT_TRUE(TxoUpdateThread::WaitForAll(10s)) << "update workers left running";
        TesterTestBase::TearDown();
    }

    // Creates the updater on the first call, so a test can change settings or the clock
    // beforehand. After updater.reset() the next call builds a new one from the stored settings,
    // which stands for a new run of the program.
    TxoUpdater& Updater() {
        if (!updater) {
            updater = std::make_unique<TxoUpdater>();
            // Reads answer when the question is asked, so a test can change its reply between two
            // checks.
            updater->Confirm = [this](const std::string& text) {
                questions.push_back(text);
                return answer;
            };
            updater->ShowMessage = [this](MessageKind kind, const std::string& text) {
                messages.push_back({kind, text});
            };
            updater->ShowWindow = [this] { ++windowsShown; };
            // Each report adds one entry to both vectors, so the text and the percentage come from
            // the same moment.
            updater->OnStatus = [this](TxoUpdater* u) {
                statuses.push_back(u->StatusText);
                percents.push_back(u->DownloadPercent);
            };
            updater->OnDownloadStarting = [this](TxoUpdater*) { ++downloadsStarting; };
            updater->OnDone = [this](TxoUpdater*) { ++done; };
        }
        return *updater;
    }

    // Runs one check to its end.
    void Check(bool manual) {
        // Expects exactly one OnDone, which is why a test running a second check sets done back to
        // 0 first. The loop has to be run here, since the worker's reports are delivered on this
        // thread.
        Updater().StartCheck(manual);
        ASSERT_TRUE(Updater().IsBusy());
        ASSERT_TRUE(RunUntil([&] { return !Updater().IsBusy(); }, 30s)) << "the check never ended";
        EXPECT_EQ(done, 1);
    }

    // Signs exactly the bytes that will be served. A test that wants a bad offer changes the
    // result afterwards.
    UpdateOffer Signed(const std::string& program) {
        UpdateOffer offer;
        offer.file = program;
        offer.signature = publisher.Sign(program);
        return offer;
    }

    std::string Program() const { return TxoUpdater::UpdateFolder() + "update.run"; }
    // The download is written under this name; the name without ".part" is meant for a file that
    // has passed its checks.
    std::string Part() const { return TxoUpdater::UpdateFolder() + "update.run.part"; }
    // The program runs as a process of its own, so its marker may appear some time after the check
    // has ended.
    bool Started() {
        return RunUntil([&] { return FileExists(marker); }, 10s);
    }
    bool Said(const std::string& text) const {
        for (const auto& m : messages)
            if (m.second == text)
                return true;
        return false;
    }
    // The message shown when verification fails, with the web site taken from the settings; the
    // separator is a bare carriage return.
    std::string Corrupted() const {
        return std::string(TxoUpdater::kCorruptedText) + "\rplease visit " + kSite;
    }

    TempEnv env;
    UpdateTestServer server;
    TestPublisher publisher;
    std::unique_ptr<TxoUpdater> updater;
    std::string marker;
    bool answer = true;
    std::vector<std::string> questions;
    std::vector<std::pair<MessageKind, std::string>> messages;
    std::vector<std::string> statuses;
    std::vector<int> percents;
    int windowsShown = 0;
    int downloadsStarting = 0;
    int done = 0;
};

TEST(UpdateExchangeTest, RequestRepliesAndAddresses) {
    EXPECT_EQ(FormBody(UpdateRequestFields()), "version=" + GetVersionText() + "&product=1");
    // Encoding works on UTF-8 bytes: "é" becomes %C3%A9, and a space becomes %20, not a plus sign.
    EXPECT_EQ(FormBody({{"a", "x y&z=1/é"}}), "a=x%20y%26z%3D1%2F%C3%A9");

    // Mixes all three line endings and adds a last line without "=". Names are found regardless of
    // case, and a value runs from the first "=" to the line's end, so "a=b" stays within the URL.
    const TxoNameValues lines = ParseReplyLines("UPDATE=1\r\nurl=https://h/u?a=b\rsize=12\n\nx");
    EXPECT_EQ(ReplyValue(lines, "update"), "1");
    EXPECT_EQ(ReplyValue(lines, "URL"), "https://h/u?a=b");
    EXPECT_EQ(ReplyValue(lines, "size"), "12");
    EXPECT_EQ(ReplyValue(lines, "forced"), "");
    EXPECT_EQ(ReplyValue(ParseReplyLines("update= 1"), "update"), " 1"); // values exactly

    // The limit is 512 * 1024 * 1024 = 536870912 and is itself allowed; one more is refused.
    // Signs, spaces, hexadecimal and trailing letters are refused too.
    for (const char* ok : {"0", "12", "536870912"})
        EXPECT_TRUE(ParseUpdateSize(ok)) << ok;
    for (const char* bad : {"", "-1", "+5", "12a", " 12", "0x10", "536870913", "99999999999"})
        EXPECT_FALSE(ParseUpdateSize(bad)) << bad;

    for (const char* ok : {"https://update.example/x", "http://127.0.0.1:8080/u",
                           "http://127.1.2.3/u", "http://[::1]:9/u", "https://127.0.0.1/u"})
        EXPECT_TRUE(IsFetchableAddress(ok)) << ok;
    for (const char* bad : {"http://update.example/x", "http://localhost/u", "ftp://127.0.0.1/u",
                            "file:///etc/passwd", "https://user:pw@update.example/", "update.run",
                            "", "http://128.0.0.1/u"})
        EXPECT_FALSE(IsFetchableAddress(bad)) << bad;
}

// Starts from one combination that passes, so that each failure below can be traced to the single
// thing changed.
TEST(UpdateSignatureTest, OnlyThePublishersSignatureOverTheWholeFilePasses) {
    TempEnv env;
    TestPublisher publisher, other;
    const std::string file = env.Root() + "/f";
    const std::string content = "#!/bin/sh\nexit 0\n";
    WriteFile(file, content);
    const std::string signature = publisher.Sign(content);
    ASSERT_EQ(signature.size(), kUpdateSignatureSize);
    std::string reason;
    EXPECT_TRUE(VerifyUpdateSignature(file, signature, publisher.PublicKey(), reason)) << reason;

    // Every case names its own file content, so the grown and the empty file are tested with a
    // signature and key that are otherwise right.
    struct Case {
        const char* name;
        std::string signature, key, content;
    } cases[] = {
        {"no key", signature, "", content},
        {"another key", signature, other.PublicKey(), content},
        {"a key that is no base64", signature, "not a key at all!!", content},
        {"a key of 31 bytes", signature, "AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA==", content},
        {"a short signature", signature.substr(0, 63), publisher.PublicKey(), content},
        {"another file's signature", publisher.Sign("other"), publisher.PublicKey(), content},
        {"a file grown by a byte", signature, publisher.PublicKey(), content + "x"},
        {"an empty file", signature, publisher.PublicKey(), ""},
    };
    for (const Case& c : cases) {
        WriteFile(file, c.content);
        // Cleared each time, so the check below shows that this case gave a reason and not an
        // earlier one.
        reason.clear();
        EXPECT_FALSE(VerifyUpdateSignature(file, c.signature, c.key, reason)) << c.name;
        EXPECT_FALSE(reason.empty()) << c.name;
    }
    // Signature and key are valid here; only the file is absent, and that must give false as well.
    EXPECT_FALSE(
        VerifyUpdateSignature(env.Root() + "/missing", signature, publisher.PublicKey(), reason));
}

// Finding nothing leaves a status text only: no question and no message. The request is checked as
// well, since the server decides from its version field.
TEST_F(UpdaterTest, NoUpdateInAManualCheckLeavesTheStatus) {
    Check(true);
    EXPECT_TRUE(Updater().NothingFound);
    EXPECT_EQ(Updater().StatusText,
              std::string("No major update found, check ") + kSite + " for minor updates.");
    EXPECT_EQ(statuses.front(), "Connecting to Calderix update server");
    EXPECT_TRUE(questions.empty());
    EXPECT_TRUE(messages.empty());

    ASSERT_EQ(server.RequestsFor("/check"), 1u);
    const HttpRequest request = server.Http().Requests().front();
    EXPECT_EQ(request.method, "POST");
    EXPECT_EQ(request.Header("Content-Type"), "application/x-www-form-urlencoded");
    EXPECT_EQ(request.body, "version=" + GetVersionText() + "&product=1");
}

// A check whose request fails reports so and then finds nothing.
TEST_F(UpdaterTest, FailedRequestsEndAsNothingFound) {
    // The body offers an update on purpose. If the status code were ignored, the updater would ask
    // its question and the test would fail.
    HttpReply missing;
    missing.status = 404;
    missing.reason = "Not Found";
    missing.body = "update=1\r\n";
    HttpReply huge;
    // The ten bytes of the first line push the body past kMaxUpdateReply, again with a valid offer
    // at its start.
    huge.body = "update=1\r\n" + std::string(kMaxUpdateReply, 'x');
    HttpTestServer refusing;
    ASSERT_TRUE(refusing.Start(HttpTestServer::Behaviour::Refuse));
    struct Case {
        const char* name;
        std::string address;
        std::optional<HttpReply> reply;
    } cases[] = {
        {"refused connection", refusing.Url("/check"), std::nullopt},
        {"status 404", server.CheckAddress(), missing},
        {"reply over 64 kB", server.CheckAddress(), huge},
        {"plain http to another host", "http://update.invalid/check", std::nullopt},
        {"no address", "", std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        WriteSetting("general", kUpdateServerSetting, c.address);
        // Cases without a reply leave the previous answer in place, which does no harm because
        // their addresses never lead to this server.
        if (c.reply)
            server.AnswerCheck(*c.reply);
        statuses.clear();
        done = 0;
        Check(true);
        EXPECT_TRUE(Updater().NothingFound);
        // The failure is reported once and then replaced as the last status by the usual "nothing
        // found" text.
        EXPECT_EQ(std::count(statuses.begin(), statuses.end(), "Failed to connect update server"),
                  1);
        EXPECT_EQ(statuses.back().rfind("No major update found, check ", 0), 0u);
        EXPECT_TRUE(questions.empty());
    }
}

TEST_F(UpdaterTest, AnAcceptedUpdateIsDownloadedVerifiedAndStarted) {
    // The padding makes the file larger than 300000 bytes, so that it does not fit into one small
    // read.
    server.Offer(Signed(MarkerProgram(marker) + std::string(300000, '#') + "\n"));
    Check(true);
    EXPECT_EQ(questions, std::vector<std::string>{TxoUpdater::kQuestionText});
    EXPECT_EQ(downloadsStarting, 1);
    EXPECT_EQ(windowsShown, 0); // a manual check has its window already
    ASSERT_TRUE(Started());
    // Shows that the program ran and was given "/S".
    EXPECT_EQ(ReadFile(marker), "/S\n");
    EXPECT_FALSE(Updater().NothingFound);
    EXPECT_EQ(messages.size(), 1u);
    EXPECT_TRUE(Said(TxoUpdater::kDownloadedText));
    EXPECT_EQ(statuses.back(), "Update downloaded");
    EXPECT_EQ(percents.back(), 100);
    struct stat st {};
    ASSERT_EQ(stat(Program().c_str(), &st), 0);
    // The mask removes the file type bits. 0700 lets the owner alone read, write and run the
    // program.
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    EXPECT_FALSE(FileExists(Part()));
}

// An update folder that is a link to a folder elsewhere is set aside (said in the log) and
// the update is downloaded into a folder of the data folder's own.
TEST_F(UpdaterTest, AnUpdateFolderThatIsALinkIsSetAside) {
    const std::string elsewhere = env.Root() + "/elsewhere";
    ASSERT_TRUE(MakeFolders(elsewhere));
    ASSERT_TRUE(MakeFolders(env.Home()));
    std::string folder = TxoUpdater::UpdateFolder();
    folder.pop_back(); // the name, without its final "/"
    ASSERT_EQ(symlink(elsewhere.c_str(), folder.c_str()), 0);
    server.Offer(Signed(MarkerProgram(marker) + "\n"));
    Check(true);
    ASSERT_TRUE(Started());
    struct stat st {};
    ASSERT_EQ(lstat(folder.c_str(), &st), 0);
    EXPECT_TRUE(S_ISDIR(st.st_mode));
    EXPECT_TRUE(FileExists(Program()));
    EXPECT_TRUE(std::filesystem::is_empty(elsewhere));
    const std::string log = ReadFile(ErrorLogPath());
    EXPECT_NE(log.find(folder + " is a symbolic link: set aside as " + folder + ".bad"),
              std::string::npos)
        << log;
}

// Counts requests for the program file, which tells "declined" and "opened in the browser" apart
// from a real download.
TEST_F(UpdaterTest, TheQuestionDecides) {
    UpdateOffer offer = Signed(MarkerProgram(marker));
    server.Offer(offer);
    answer = false;
    Check(true);
    EXPECT_EQ(questions.size(), 1u);
    EXPECT_EQ(server.RequestsFor("/update.run"), 0u);

    // The browser path: "Yes" opens the page and downloads nothing.
    std::vector<std::string> opened;
    SetUrlOpener([&](const std::string& address) { opened.push_back(address); });
    offer.browser = true;
    offer.browserUrl = "https://site.example/download";
    server.Offer(offer);
    answer = true;
    done = 0;
    Check(true);
    // The count covers both checks: one question answered "No" and one answered "Yes".
    EXPECT_EQ(questions.size(), 2u);
    EXPECT_EQ(opened, std::vector<std::string>{"https://site.example/download"});
    EXPECT_EQ(server.RequestsFor("/update.run"), 0u);
    EXPECT_EQ(downloadsStarting, 0);
    EXPECT_FALSE(FileExists(marker));
    EXPECT_TRUE(messages.empty());
}

TEST_F(UpdaterTest, AForcedUpdateFoundByTheTimerIsInstalledWithoutAWord) {
    ManualClock();
    UpdateOffer offer = Signed(MarkerProgram(marker));
    offer.forced = true;
    server.Offer(offer);
    // Times are counted in days, so 1.0 / 86400 is one second. The 2000 ms advance below takes the
    // clock past it.
    Updater().NextCheck = Clock::Now() + 1.0 / 86400;
    Updater().CheckTimerTimer();
    EXPECT_FALSE(Updater().IsBusy()); // not yet due
    Clock::Advance(2000);
    Updater().CheckTimerTimer();
    ASSERT_TRUE(Updater().IsBusy());
    EXPECT_FALSE(Updater().Manual);
    // The timeout runs on real time, so it still works although the clock is manual.
    ASSERT_TRUE(RunUntil([&] { return !Updater().IsBusy(); }, 30s));
    ASSERT_TRUE(Started());
    EXPECT_TRUE(questions.empty());
    EXPECT_TRUE(messages.empty());
    EXPECT_EQ(windowsShown, 0);
    // The clock has not moved since the check began, so the next one is due exactly three days
    // from now.
    EXPECT_DOUBLE_EQ(Updater().NextCheck, Clock::Now() + 3);
}

// An automatic check has no window of its own; it is brought up after the "Yes", where the manual
// check above showed none.
TEST_F(UpdaterTest, AnAutomaticCheckShowsTheWindowOnceTheUserAgrees) {
    server.Offer(Signed(MarkerProgram(marker)));
    Check(false); // not forced: asked like a manual check
    EXPECT_EQ(questions.size(), 1u);
    EXPECT_EQ(windowsShown, 1);
    EXPECT_TRUE(Started());
    EXPECT_TRUE(Said(TxoUpdater::kDownloadedText));
}

// Whatever is wrong with the offer, nothing unverified is started and no file is left.
TEST_F(UpdaterTest, RefusedDownloadsStartNothing) {
    // More than 5000 bytes, so cutting the transfer off after 1000 leaves a file that is certainly
    // incomplete.
    const std::string program = MarkerProgram(marker) + std::string(5000, '#') + "\n";
    struct Case {
        const char* name;
        std::function<void(UpdateOffer&)> change;
        bool corrupted; // the verification's message; otherwise a silent download failure
        // Kept apart from corrupted because a missing key gives the same message without the file
        // ever being requested. A malformed or oversized length and a forbidden address are also
        // refused before the download, but silently.
        bool fetched;   // the file was asked for
    } cases[] = {
        {"wrong signature", [&](UpdateOffer& o) { o.signature = publisher.Sign("other"); }, true,
         true},
        {"missing signature", [](UpdateOffer& o) { o.signature.clear(); }, true, true},
        {"size larger than the file",
         [&](UpdateOffer& o) { o.size = std::to_string(program.size() + 1); }, true, true},
        {"size smaller than the file",
         [&](UpdateOffer& o) { o.size = std::to_string(program.size() - 1); }, true, true},
        {"size 0", [](UpdateOffer& o) { o.size = "0"; }, true, true},
        {"size not decimal", [](UpdateOffer& o) { o.size = "5e3"; }, false, false},
        {"size over 512 MB", [](UpdateOffer& o) { o.size = "536870913"; }, false, false},
        {"plain http to another host",
         [](UpdateOffer& o) { o.url = "http://update.invalid/update.run"; }, false, false},
        {"truncated",
         [](UpdateOffer& o) {
             o.fileReply.failure = HttpReply::Failure::CloseEarly;
             o.fileReply.closeAfter = 1000;
         },
         false, true},
        {"status 500",
         [](UpdateOffer& o) {
             o.fileReply.status = 500;
             o.fileReply.reason = "Internal Server Error";
         },
         false, true},
        {"no key configured",
         [](UpdateOffer&) { WriteSetting("general", kPublisherKeySetting, ""); }, true, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A fresh offer for each case, so the previous case's change does not carry over.
        UpdateOffer offer = Signed(program);
        c.change(offer);
        server.Offer(offer);
        // The server's count keeps growing across the cases, so only the difference tells whether
        // this one fetched the file.
        const size_t before = server.RequestsFor("/update.run");
        messages.clear();
        percents.clear();
        done = 0;
        Check(true);
        EXPECT_EQ(server.RequestsFor("/update.run") > before, c.fetched);
        if (c.corrupted)
            EXPECT_EQ(messages, (decltype(messages){{MessageKind::Error, Corrupted()}}));
        else
            EXPECT_TRUE(messages.empty());
        EXPECT_FALSE(FileExists(Program()));
        EXPECT_FALSE(FileExists(Part()));
        EXPECT_FALSE(Updater().NothingFound);
        // Puts back the key that the last case removes, whichever position that case has in the
        // table.
        WriteSetting("general", kPublisherKeySetting, publisher.PublicKey());
    }
    // Nothing can be waited for when no start is expected, so a program started by mistake gets
    // half a second to show its marker.
    EXPECT_FALSE(RunUntil([&] { return FileExists(marker); }, 500ms));
}

// With a size of 0 there is no total to work out a percentage from, so every report stays at 0.
// The download then fails verification because the file is longer than announced.
TEST_F(UpdaterTest, SizeZeroReportsNoProgress) {
    UpdateOffer offer = Signed(MarkerProgram(marker));
    offer.size = "0";
    server.Offer(offer);
    Check(true);
    for (int percent : percents)
        EXPECT_EQ(percent, 0);
    EXPECT_TRUE(Said(Corrupted()));
}

TEST_F(UpdaterTest, InterruptingAStalledDownloadDeletesThePartialFile) {
    UpdateOffer offer = Signed(MarkerProgram(marker) + std::string(20000, '#'));
    // 20000 bytes at 200 per second would take about 100 seconds, so the download is certainly
    // still running when it is stopped.
    offer.fileReply.bytesPerSecond = 200;
    server.Offer(offer);
    Updater().StartCheck(true);
    // Waits for bytes on disk and not just for the file, so that there is a partial download to
    // delete.
    ASSERT_TRUE(RunUntil(
        [&] {
            struct stat st {};
            return stat(Part().c_str(), &st) == 0 && st.st_size > 0;
        },
        20s));
    Updater().StopCheck();
    // Five seconds is far less than the transfer still needs, so this passes only if the worker
    // really breaks off.
    ASSERT_TRUE(RunUntil([&] { return !Updater().IsBusy(); }, 5s));
    EXPECT_FALSE(FileExists(Part()));
    EXPECT_FALSE(FileExists(Program()));
    EXPECT_TRUE(messages.empty());
    EXPECT_FALSE(Updater().NothingFound); // the window closes
}

// A server that keeps sending, one byte every half second, never trips the stall guard;
// the check and the download still end by their deadlines, and say so in the updater's
// text for the window and in the log. Nothing is left or started.
TEST_F(UpdaterTest, DrippingServersEndTheCheckAndTheDownloadByTheirDeadlines) {
    HttpReply drip;
    drip.failure = HttpReply::Failure::Drip;
    drip.streamBytes = 1 << 20;
    struct Case {
        const char* name;
        bool download; // the file drips, not the check's reply
        std::chrono::milliseconds deadline;
        std::string problem;
    } cases[] = {
        {"the check", false, 2s,
         "Failed to connect update server: the check did not end within 2 s"},
        // 1500 bytes at 1000 B/s plus a second.
        {"the download", true, 2500ms, "Download failed: the download did not end within 2.5 s"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Updater().Deadlines.Check = 2s;
        Updater().Deadlines.FloorBytesPerSecond = 1000;
        Updater().Deadlines.Slack = 1s;
        UpdateOffer offer =
            Signed(MarkerProgram(marker) + std::string(1500 - MarkerProgram(marker).size(), '#'));
        offer.fileReply = drip;
        if (c.download)
            server.Offer(offer);
        else
            server.AnswerCheck(drip);
        statuses.clear();
        done = 0;
        const auto start = std::chrono::steady_clock::now();
        Check(true);
        const auto took = std::chrono::steady_clock::now() - start;
        EXPECT_GE(took, c.deadline);
        EXPECT_EQ(Updater().Problem, c.problem);
        EXPECT_EQ(Updater().NothingFound, !c.download);
        EXPECT_EQ(std::count(statuses.begin(), statuses.end(), "Failed to connect update server"),
                  c.download ? 0 : 1);
        const std::string log = ReadFile(ErrorLogPath());
        EXPECT_NE(log.find(c.problem.substr(c.problem.find(": ") + 2)), std::string::npos) << log;
        EXPECT_FALSE(FileExists(Part()));
        EXPECT_FALSE(FileExists(Program()));
        EXPECT_TRUE(messages.empty());
    }
    EXPECT_FALSE(FileExists(marker));
}

// The download's deadline grows with its size: the time at the floor rate plus the slack.
TEST(UpdateDeadlinesTest, TheDownloadHasItsSizeAtTheFloorRatePlusTheSlack) {
    TxoUpdateDeadlines deadlines;
    EXPECT_EQ(deadlines.Check, 60s);
    EXPECT_EQ(deadlines.Download(0), 60s);
    EXPECT_EQ(deadlines.Download(10 * 1024 * 30), 90s);
    // The largest update at 10 kB/s: about 14.6 hours.
    EXPECT_EQ(deadlines.Download(kMaxUpdateSize), std::chrono::milliseconds(52428800 + 60000));
    deadlines.FloorBytesPerSecond = 1000;
    deadlines.Slack = 1s;
    EXPECT_EQ(deadlines.Download(1500), 2500ms);
}

// The program ends while its worker waits for the user-interface thread, which no longer
// answers: the worker must still end.
TEST_F(UpdaterTest, AWorkerNeverWaitsForAnUpdaterThatIsGone) {
    Updater().StartCheck(true);
    // Its first status report now waits for this thread, which processes no events.
    std::this_thread::sleep_for(300ms);
    EXPECT_EQ(TxoUpdateThread::RunningCount(), 1);
    // Destroys the updater while its worker is still waiting for an answer from this thread.
    updater.reset();
    EXPECT_TRUE(TxoUpdateThread::WaitForAll(10s));
    // The first status report comes before the request, so a worker released at that point must
    // end without contacting the server.
    EXPECT_EQ(server.RequestsFor("/check"), 0u);
}

// The system node's own 100 ms tick runs meanwhile: no test starts while a check runs.
TEST_F(UpdaterTest, ABusyUpdaterHoldsBackTheBandwidthTest) {
    // Claims never to be busy, so a running test cannot be the reason why the node holds back;
    // only the updater can.
    struct CountingTester : IBandwidthTester {
        CountingTester(std::vector<bool>& starts, TxoUpdater& updater)
            : starts(starts), updater(updater) {}
        void Start(int, const std::vector<std::string>&, int) override {
            starts.push_back(updater.IsBusy());
        }
        bool Busy() const override { return false; }
        int Mode() const override { return 1; }
        bool Failed() const override { return false; }
        double Rate() const override { return 0; }
        int Progress() const override { return 0; }
        void AddBytes(int64_t) override {}
        std::vector<bool>& starts; // whether the updater was busy at each start
        TxoUpdater& updater;
    };
    std::vector<bool> starts;
    // Calling Updater() here creates the updater if there is none, so the tester's reference is
    // bound to an existing object.
    SetBandwidthTesterFactory([&] { return std::make_unique<CountingTester>(starts, Updater()); });
    TxoNetConBase link;
    {
        // Lives in an inner block so that the node and its tester are gone before the factory is
        // cleared and before the vector they write to is destroyed.
        TxoCSystem system(nullptr, &link);
        system.AutoDetect = true;
        system.PrioritizationEnabled = true;
        // One day back, long past the interval, so a test is due from the first tick on.
        system.LastBandwidthCheck = Clock::Now() - 1;
        HttpReply slow;
        slow.body = "update=0\r\n";
        slow.bytesPerSecond = 5; // two seconds for the reply
        server.AnswerCheck(slow);
        Updater().StartCheck(true);
        // A direct tick with everything due: the busy updater is the one thing holding the test
        // back.
        system.Tick();
        EXPECT_TRUE(starts.empty());
        ASSERT_TRUE(RunUntil([&] { return !Updater().IsBusy(); }, 20s));
        // No Tick call here: the node's own timer has to start the test once the event loop runs.
        ASSERT_TRUE(RunUntil([&] { return !starts.empty(); }, 5s));
        // Each entry says whether the updater was busy at that start, so no entry may be true.
        EXPECT_EQ(std::count(starts.begin(), starts.end(), true), 0);
    }
    SetBandwidthTesterFactory(nullptr);
}

TEST_F(UpdaterTest, CheckTimesAndTheSwitchOutliveTheRun) {
    ManualClock();
    const double start = Clock::Now();
    Updater(); // no "uncheck" yet: the first check is due in two days
    EXPECT_DOUBLE_EQ(Updater().NextCheck, start + 2);
    EXPECT_TRUE(Updater().AutoUpdate);
    // Stops one second short of the two days. The 2000 ms added below take the clock one second
    // past the due time.
    Clock::Advance(2 * 86400000LL - 1000);
    Updater().CheckTimerTimer();
    EXPECT_FALSE(Updater().IsBusy());
    Clock::Advance(2000);
    // The check is now due, so only the switch can prevent it; turning it on again starts the
    // check without moving the clock.
    Updater().AutoUpdate = false;
    Updater().CheckTimerTimer();
    EXPECT_FALSE(Updater().IsBusy());
    Updater().AutoUpdate = true;
    Updater().CheckTimerTimer();
    ASSERT_TRUE(Updater().IsBusy());
    ASSERT_TRUE(RunUntil([&] { return !Updater().IsBusy(); }, 30s));
    const double finished = Clock::Now();
    Updater().AutoUpdate = false;
    // Ends the first run. The settings read next must already hold the due time and the switch.
    updater.reset();
    // The comparison allows only the last few bits of a double to differ, so the stored text must
    // keep nearly full precision.
    EXPECT_DOUBLE_EQ(TextToFloat(ReadSetting("general", "uncheck", "")), finished + 3);
    EXPECT_EQ(ReadSetting("general", "auto_update", ""), "False");

    Updater(); // the next run takes both up again
    EXPECT_DOUBLE_EQ(Updater().NextCheck, finished + 3);
    EXPECT_FALSE(Updater().AutoUpdate);
    // Ended before the settings are overwritten, so that the next Updater() reads the bad values
    // and not its own earlier state.
    updater.reset();

    // Stored values that are no number or Boolean give the defaults.
    WriteSetting("general", "uncheck", "soon");
    WriteSetting("general", "auto_update", "maybe");
    // Falls back to two days from now, as in a first run, and not to the three days that follow a
    // finished check.
    EXPECT_DOUBLE_EQ(Updater().NextCheck, Clock::Now() + 2);
    EXPECT_TRUE(Updater().AutoUpdate);
}

} // namespace
} // namespace vq::test
