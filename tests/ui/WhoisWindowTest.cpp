// The whois window against whois servers on 127.0.0.1.
#include <gtest/gtest.h>

#include <QApplication>
#include <QClipboard>
#include <QElapsedTimer>
#include <QLabel>
#include <QPointer>
#include <QTreeWidget>

#include "TestEnv.h"
#include "WhoisTestServer.h"
#include "shell/Settings.h"
#include "ui/TfrmWhois.h"

namespace vq::test {
namespace {

using Mode = WhoisTestServer::Mode;

class WhoisWindowTest : public ::testing::Test {
protected:
    // The four services in order; the rest of the table points at a server that refuses.
    void UseServers(const std::vector<std::string>& hosts) {
        // The position in the list picks the service: the first host becomes ARIN, the second
        // RIPE. Services without a host get the refusing address, so no test reaches a real whois
        // server.
        const char* names[4] = {"ARIN", "RIPE", "APNIC", "AfriNIC"};
        for (size_t i = 0; i < 4; ++i)
            WriteSetting("whois", names[i], i < hosts.size() ? hosts[i] : refused_);
        WriteSetting("whois", "ConnectTimeout", 2000);
        // Kept short so that servers which never finish use up little of the 8000 ms that
        // WaitUntilDone allows.
        WriteSetting("whois", "ReadTimeout", 400);
    }
    // Processes events while it polls, because the window needs the event loop to take in the
    // result. Returns false if the lookup is still running when the time is up.
    static bool WaitUntilDone(TfrmWhois& window, int ms = 8000) {
        QElapsedTimer clock;
        clock.start();
        while (window.LookupRunning() && clock.elapsed() < ms)
            QApplication::processEvents(QEventLoop::AllEvents, 20);
        return !window.LookupRunning();
    }
    // Reads the rows from top to bottom as pairs of name and value, so comparing them also checks
    // their order.
    static std::vector<std::pair<QString, QString>> Rows(const TfrmWhois& window) {
        std::vector<std::pair<QString, QString>> rows;
        for (int i = 0; i < window.lv->topLevelItemCount(); ++i)
            rows.emplace_back(window.lv->topLevelItem(i)->text(0),
                              window.lv->topLevelItem(i)->text(1));
        return rows;
    }

    TempEnv env;
    // The short-lived server supplies a local address that was just in use. The address is copied
    // out before the server is destroyed at the end of the lambda.
    std::string refused_ = [] {
        WhoisTestServer gone(Mode::Close);
        return gone.Address(); // nobody listens there once it is stopped
    }();
};

using Rows_t = std::vector<std::pair<QString, QString>>;

// An address registered in Europe: ARIN sends the lookup on, RIPE answers; the table lists
// RIPE's fields last first, the "%" comments left out.
TEST_F(WhoisWindowTest, AnEuropeanAddressShowsTheSecondServersFieldsLastFirst) {
    WhoisTestServer arin(Mode::Answer, "NetRange: 193.0.0.0\n# These addresses have been further "
                                       "assigned to users in the RIPE NCC region.\n");
    WhoisTestServer ripe(Mode::Answer, "% This is the RIPE Database query service.\n"
                                       "inetnum:        193.0.0.0 - 193.0.7.255\n"
                                       "netname:        RIPE-NCC\n"
                                       "changed:        2004-01-01T12:00:00Z\n");
    UseServers({arin.Address(), ripe.Address()});
    TfrmWhois window;
    EXPECT_EQ(window.windowTitle(), "Whois Information");
    window.StartLookup("193.0.0.1");
    // The address is shown at once, before any events are processed and so before an answer can
    // arrive.
    EXPECT_EQ(window.Label2->text(), "193.0.0.1");
    ASSERT_TRUE(WaitUntilDone(window));
    // Colons inside a value come out as equals signs, so 12:00:00 reads 12=00=00. Only the first
    // separator splits name from value; the later ones stay in the value.
    EXPECT_EQ(Rows(window), (Rows_t{{"changed", "2004-01-01T12=00=00Z"},
                                    {"netname", "RIPE-NCC"},
                                    {"inetnum", "193.0.0.0 - 193.0.7.255"}}));
    EXPECT_TRUE(window.lblStatus->text().isEmpty());
}

TEST_F(WhoisWindowTest, EmptyAnswersAndFailuresLeaveTheTableEmptyWithAMessage) {
    WhoisTestServer comments(Mode::Answer, "% only\n\n% comments\r\n");
    UseServers({comments.Address()});
    {
        TfrmWhois window;
        window.StartLookup("10.1.2.3");
        ASSERT_TRUE(WaitUntilDone(window));
        EXPECT_EQ(window.lv->topLevelItemCount(), 0);
        EXPECT_EQ(window.lblStatus->text(), "The answer holds no fields.");
    }
    WhoisTestServer silent(Mode::Silent), drip(Mode::Drip, std::string(100, 'x'));
    UseServers({silent.Address(), drip.Address()}); // the last two refuse
    TfrmWhois window;
    QElapsedTimer clock;
    clock.start();
    window.StartLookup("10.1.2.3");
    ASSERT_TRUE(WaitUntilDone(window));
    EXPECT_LT(clock.elapsed(), 8000);
    EXPECT_EQ(window.lv->topLevelItemCount(), 0);
    // What became of each of the four, in the order asked.
    const QStringList said = window.lblStatus->text().split('\n');
    ASSERT_EQ(said.size(), 5) << window.lblStatus->text().toStdString();
    EXPECT_EQ(said[0], "No whois server gave an answer.");
    EXPECT_EQ(said[1],
              QString::fromStdString("no whole answer from " + silent.Address() + " within 0.4 s"));
    EXPECT_EQ(said[2],
              QString::fromStdString("no whole answer from " + drip.Address() + " within 0.4 s"));
    EXPECT_TRUE(said[3].startsWith("can not connect to 127.0.0.1: ")) << said[3].toStdString();
}

TEST_F(WhoisWindowTest, ClosingDuringALookupDoesNotWaitForTheServer) {
    WhoisTestServer silent(Mode::Silent);
    UseServers({silent.Address()});
    // Has to come after UseServers, which sets the timeout to 400. With 60000, a destructor that
    // waited for the read to time out would far exceed the 1500 ms allowed below.
    WriteSetting("whois", "ReadTimeout", 60000);
    QPointer<TfrmWhois> window = new TfrmWhois;
    window->StartLookup("10.9.9.9");
    EXPECT_TRUE(window->LookupRunning());
    QElapsedTimer clock;
    clock.start();
    delete window.data();
    EXPECT_LT(clock.elapsed(), 1500);
}

TEST_F(WhoisWindowTest, TheTableIsReadFromTheResultTextAndCopiedRowByRow) {
    TfrmWhois window;
    // Lines without an equals sign give no row, and spaces around name and value are trimmed. The
    // rows come out last first, so a=1 stands above b = 2.
    window.ShowResult("whois.example\r\nb = 2 \r\nno equals here\r\n  a=1\r\n");
    EXPECT_EQ(Rows(window), (Rows_t{{"a", "1"}, {"b", "2"}}));
    window.Copy1Click();
    // Each row is copied as name, colon, space and value, and ends with a lone carriage return,
    // the last row included.
    EXPECT_EQ(QApplication::clipboard()->text(), "a: 1\rb: 2\r");
    // A text without fields also clears the rows of the result before it.
    window.ShowResult("Error\r\n");
    EXPECT_EQ(window.lv->topLevelItemCount(), 0);
}

} // namespace
} // namespace vq::test
