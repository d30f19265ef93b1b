// The whois client and the lookup over the four services, against whois servers that the
// tests run on 127.0.0.1.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <thread>

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QObject>

#include "TestEnv.h"
#include "WhoisTestServer.h"
#include "services/WhoisClient.h"
#include "services/WhoisThread.h"
#include "shell/ErrorLog.h"
#include "shell/Settings.h"

namespace vq {
namespace {

using test::WhoisTestServer;
using Mode = WhoisTestServer::Mode;
using Lines = std::vector<std::string>;

// A reply holding a server's marker sends the lookup on to the next server. kRipeMarker also
// serves as the marker of the fourth service, both in Servers below and in the default settings.
const char* const kArinMarker = "addresses have been further assigned";
const char* const kRipeMarker = "not be in the RIPE database";
const char* const kApnicMarker = "range is not allocated to APNIC";

// Pairs hosts[i] with markers[i], so it takes at most four hosts, in the order of the four
// services. A test that passes fewer gets a shorter chain: with two hosts, the second is the last
// one that can be asked.
std::vector<TWhoisServer> Servers(const std::vector<std::string>& hosts) {
    const char* markers[4] = {kArinMarker, kRipeMarker, kApnicMarker, kRipeMarker};
    std::vector<TWhoisServer> servers;
    for (size_t i = 0; i < hosts.size(); ++i)
        servers.push_back({hosts[i], markers[i]});
    return servers;
}

// A client with short time-outs, so failures show quickly.
void Quick(TxoWhoisClient& client) {
    client.ConnectTimeoutMs = 2000;
    // Short enough for a silent server to fail fast; the 300 ms lower limit in the silent server
    // test relies on this value being larger.
    client.ReadTimeoutMs = 400;
}

long long Ms(const QElapsedTimer& t) {
    return t.elapsed();
}

TEST(WhoisAddress, HostAndPort) {
    const struct {
        const char* text;
        const char* host;
        int port;
    } good[] = {{"whois.arin.net", "whois.arin.net", 43},
                {"127.0.0.1:4343", "127.0.0.1", 4343},
                {"::1", "::1", 43},
                {"h:65535", "h", 65535}};
    // Without a port the whois port 43 applies. "::1" has more than one colon and is taken whole
    // as a host, not as a host with port 1. 65535 is the highest port accepted.
    for (const auto& c : good) {
        const TWhoisAddress a = ParseWhoisAddress(c.text);
        EXPECT_EQ(a.Host, c.host) << c.text;
        EXPECT_EQ(a.Port, c.port) << c.text;
    }
    // Refused are an empty host, an empty port, port 0, 65536 as the first value past the range, a
    // digit followed by a letter, and a number with too many digits.
    for (const char* bad : {"", ":43", "host:", "host:0", "host:65536", "host:4x", "host:123456"})
        EXPECT_THROW(ParseWhoisAddress(bad), TxoWhoisError) << bad;
}

TEST(WhoisReply, LinesSplitLikeATextListAndLoseControlCharacters) {
    // CR LF counts as one break, while a lone LF or a lone CR is a break of its own.
    EXPECT_EQ(SplitReplyLines("a\r\nb\nc\rd"), (Lines{"a", "b", "c", "d"}));
    // The blank line in the middle stays as an empty entry, but the final CR LF adds none.
    EXPECT_EQ(SplitReplyLines("a\r\n\r\nb\r\n"), (Lines{"a", "", "b"}));
    // The length 8 is given because the text holds a NUL, at which a plain C string would end.
    // NUL, 0x01 and 0x1b vanish and the tab stays.
    EXPECT_EQ(SplitReplyLines(std::string("x\0y\x01z\tw\x1b", 8)), (Lines{"xyz\tw"}));
    EXPECT_TRUE(SplitReplyLines("").empty());
}

TEST(WhoisLookup, APlainAnswerIsFinalWithColonsTurnedIntoEquals) {
    WhoisTestServer arin(Mode::Answer, "% comment: here\r\nNetRange:  1.0.0.0 - 1.255.255.255\r\n"
                                       "changed: 2004-01-01T12:00:00Z\r\n");
    WhoisTestServer ripe(Mode::Answer, "never asked\r\n");
    TxoWhoisClient client;
    Quick(client);
    const Lines lines = WhoisLookup(client, Servers({arin.Address(), ripe.Address()}), "1.2.3.4");
    // The address of the server that answered heads the result unchanged. In the reply every colon
    // is replaced, also inside values: 12:00:00Z becomes 12=00=00Z.
    EXPECT_EQ(lines, (Lines{arin.Address(), "% comment= here", "NetRange=  1.0.0.0 - 1.255.255.255",
                            "changed= 2004-01-01T12=00=00Z"}));
    EXPECT_EQ(arin.Queries(), (Lines{"1.2.3.4"}));
    // The first reply held no marker, so the lookup ended there and the second server got no
    // question.
    EXPECT_TRUE(ripe.Queries().empty());
}

TEST(WhoisLookup, AMarkerHandsOnToTheNextServer) {
    WhoisTestServer arin(Mode::Answer, std::string("These ") + kArinMarker + " to RIPE\r\n");
    WhoisTestServer ripe(Mode::Answer, "inetnum: 193.0.0.0\r\nnetname: EXAMPLE\r\n");
    WhoisTestServer apnic(Mode::Answer, "never asked\r\n");
    TxoWhoisClient client;
    Quick(client);
    const Lines lines = WhoisLookup(
        client, Servers({arin.Address(), ripe.Address(), apnic.Address()}), "193.0.0.1");
    // Only the last reply is returned: neither the text nor the address of the server that
    // referred onwards is in the result.
    EXPECT_EQ(lines, (Lines{ripe.Address(), "inetnum= 193.0.0.0", "netname= EXAMPLE"}));
    EXPECT_EQ(arin.Queries().size(), 1u);
    EXPECT_EQ(ripe.Queries(), (Lines{"193.0.0.1"}));
    EXPECT_TRUE(apnic.Queries().empty());
}

// Every service sends the lookup on, all four are the same server: the lookup ends after
// one question to each, with the last answer.
TEST(WhoisLookup, AReferralLoopEndsAfterTheFourthServer) {
    // The reply holds all three marker texts, so it matches whichever of the four places in the
    // chain the server is asked in.
    WhoisTestServer loop(Mode::Answer, std::string(kArinMarker) + "\n" + kRipeMarker + "\n" +
                                           kApnicMarker + "\nnetname: LOOP\n");
    const std::string a = loop.Address();
    TxoWhoisClient client;
    Quick(client);
    QElapsedTimer clock;
    clock.start();
    const Lines lines = WhoisLookup(client, Servers({a, a, a, a}), "10.0.0.1");
    EXPECT_LT(Ms(clock), 5000);
    EXPECT_EQ(loop.Queries().size(), 4u);
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines.front(), a);
    // Although the fourth reply holds a marker too, its text is delivered and not turned into an
    // error, because no server is left to ask.
    EXPECT_EQ(lines.back(), "netname= LOOP");
}

TEST(WhoisLookup, ASilentServerTimesOutAndTheNextIsAsked) {
    WhoisTestServer silent(Mode::Silent);
    WhoisTestServer ripe(Mode::Answer, "netname: AFTER-SILENCE\n");
    TxoWhoisClient client;
    Quick(client);
    QElapsedTimer clock;
    clock.start();
    const Lines lines = WhoisLookup(client, Servers({silent.Address(), ripe.Address()}), "1.1.1.1");
    // The lower limit proves that the client really waited for the silent server. It lies under
    // the 400 ms read time-out to leave room for timer tolerance.
    EXPECT_GE(Ms(clock), 300);
    EXPECT_LT(Ms(clock), 5000);
    // A time-out counts like a referral: the chain goes on, and nothing of the failed server shows
    // in the result.
    EXPECT_EQ(lines, (Lines{ripe.Address(), "netname= AFTER-SILENCE"}));
}

// A server that keeps sending, one byte every half second, is given no more than the read
// time-out for its whole answer; the failure is said and logged, and the next is asked.
TEST(WhoisLookup, ADrippingServerEndsByTheReadTimeOutAndSaysWhy) {
    test::TempEnv env;
    WhoisTestServer drip(Mode::Drip, std::string(1000, 'x') + "\n");
    WhoisTestServer ripe(Mode::Answer, "netname: AFTER-DRIP\n");
    TxoWhoisClient client;
    client.ConnectTimeoutMs = 2000;
    client.ReadTimeoutMs = 1500;
    QElapsedTimer clock;
    clock.start();
    Lines problems;
    const Lines lines =
        WhoisLookup(client, Servers({drip.Address(), ripe.Address()}), "1.1.1.1", {}, &problems);
    EXPECT_GE(Ms(clock), 1500);
    EXPECT_LT(Ms(clock), 10000);
    EXPECT_GE(drip.BytesSent(), 2u); // it was sending all along
    EXPECT_EQ(lines, (Lines{ripe.Address(), "netname= AFTER-DRIP"}));
    const std::string said = "no whole answer from " + drip.Address() + " within 1.5 s";
    EXPECT_EQ(problems, Lines{said});
    EXPECT_NE(test::ReadFile(ErrorLogPath()).find("whois: " + said), std::string::npos);
}

TEST(WhoisLookup, FailuresOfEveryKindEndInError) {
    WhoisTestServer silent(Mode::Silent);
    WhoisTestServer endless(Mode::Endless);
    WhoisTestServer closed(Mode::Close, "");
    // A port that nobody listens on: the closed server's, once it is stopped.
    std::string refused;
    {
        WhoisTestServer gone(Mode::Close);
        refused = gone.Address();
    }
    TxoWhoisClient client;
    Quick(client);
    client.MaxReply = 64 * 1024;
    QElapsedTimer clock;
    clock.start();
    for (const std::string& host : {silent.Address(), endless.Address(), refused}) {
        Lines problems;
        const Lines lines = WhoisLookup(client, Servers({host}), "1.1.1.1", {}, &problems);
        EXPECT_EQ(lines, (Lines{"Error"})) << host;
        ASSERT_EQ(problems.size(), 1u) << host;
        EXPECT_NE(problems[0].find(host.substr(0, host.find(':'))), std::string::npos)
            << problems[0];
    }
    EXPECT_LT(Ms(clock), 8000);
    // The huge reply is refused once it passes the cap, not read on for the whole time-out.
    EXPECT_LT(endless.BytesSent(), 8u * 1024 * 1024);
    // A server that closes without a word gave an empty, final answer.
    EXPECT_EQ(WhoisLookup(client, Servers({closed.Address()}), "1.1.1.1"),
              (Lines{closed.Address()}));
}

TEST(WhoisClient, TheQueryIsOneLineWhateverTheAddressHolds) {
    WhoisTestServer server(Mode::Answer, "ok\n");
    TxoWhoisClient client;
    Quick(client);
    // CR, LF and 0x07 are taken out of the query, so "help" is joined to the address instead of
    // going out as a second line. Query returns the reply as it came, unsplit and with its line
    // end; WhoisLookup does the reshaping.
    EXPECT_EQ(client.Query(server.Address(), "1.2.3.4\r\nhelp\x07"), "ok\n");
    EXPECT_EQ(server.Queries(), (Lines{"1.2.3.4help"}));
}

TEST(WhoisClient, AbortEndsARunningExchangeAtOnce) {
    WhoisTestServer silent(Mode::Silent);
    TxoWhoisClient client;
    // A minute is far beyond the 3 s limit below, so only Abort can end the exchange in time.
    client.ReadTimeoutMs = 60000;
    // Abort has to work from another thread, as Query blocks the calling one. The 200 ms give
    // Query time to connect and start waiting for the reply.
    std::thread aborter([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        client.Abort();
    });
    QElapsedTimer clock;
    clock.start();
    EXPECT_THROW(client.Query(silent.Address(), "1.1.1.1"), TxoWhoisError);
    // The join must come before the thread object goes out of scope, since destroying a joinable
    // std::thread terminates the program.
    aborter.join();
    EXPECT_LT(Ms(clock), 3000);
}

// The settings give the servers and the time-outs; unusable values give the defaults.
TEST(WhoisSettings, HostsAndTimeOutsComeFromTheSettings) {
    test::TempEnv env;
    TWhoisSettings defaults = ReadWhoisSettings();
    ASSERT_EQ(defaults.Servers.size(), 4u);
    EXPECT_EQ(defaults.Servers[0].Host, "whois.arin.net");
    EXPECT_EQ(defaults.Servers[3].Marker, kRipeMarker);
    WriteSetting("whois", "RIPE", "127.0.0.1:4343");
    WriteSetting("whois", "ReadTimeout", 750);
    WriteSetting("whois", "ConnectTimeout", "soon");
    const TWhoisSettings s = ReadWhoisSettings();
    EXPECT_EQ(s.Servers[1].Host, "127.0.0.1:4343");
    EXPECT_EQ(s.Servers[1].Marker, kRipeMarker);
    EXPECT_EQ(s.ReadTimeoutMs, 750);
    EXPECT_EQ(s.ConnectTimeoutMs, defaults.ConnectTimeoutMs);
    // Outside the declared 100..600000 ms: the default, as vqreg would have refused it.
    WriteSetting("whois", "ReadTimeout", 50);
    EXPECT_EQ(ReadWhoisSettings().ReadTimeoutMs, defaults.ReadTimeoutMs);
}

// The worker hands its result to the receiver's thread, without the "%" comment lines.
class WhoisThreadTest : public ::testing::Test {
protected:
    TWhoisSettings Settings(const std::vector<std::string>& hosts) {
        TWhoisSettings s;
        s.Servers = Servers(hosts);
        s.ConnectTimeoutMs = 2000;
        s.ReadTimeoutMs = 400;
        return s;
    }
    // Runs the event loop until a result came or the time is up.
    bool WaitForResult(int ms) {
        QElapsedTimer clock;
        clock.start();
        // The callback runs in this thread from within processEvents, so without this loop no
        // result would ever arrive. It also means that the flag and the result need no lock.
        while (!delivered && clock.elapsed() < ms)
            QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
        return delivered;
    }
    // As a fixture member it outlives the worker objects, which are local to the test bodies.
    QObject receiver;
    bool delivered = false;
    Lines result;
};

TEST_F(WhoisThreadTest, DeliversTheResultWithoutCommentLines) {
    WhoisTestServer arin(Mode::Answer, "% note\nNetName: X\n%another\nOrgName: Y\n");
    TWhoisThread thread(
        &receiver,
        [this](const Lines& lines) {
            delivered = true;
            result = lines;
        },
        Settings({arin.Address()}));
    EXPECT_FALSE(thread.LookupRunning());
    ASSERT_TRUE(thread.Lookup("1.2.3.4"));
    EXPECT_TRUE(thread.LookupRunning());
    EXPECT_FALSE(thread.Lookup("5.6.7.8")); // one at a time
    ASSERT_TRUE(WaitForResult(5000));
    EXPECT_EQ(result, (Lines{arin.Address(), "NetName= X", "OrgName= Y"}));
    EXPECT_FALSE(thread.LookupRunning());
    // The lookup refused above was dropped, not queued: its address never reached the server.
    EXPECT_EQ(arin.Queries(), (Lines{"1.2.3.4"}));

    // Without this reset WaitForResult would return at once on the flag of the first lookup.
    delivered = false;
    ASSERT_TRUE(thread.Lookup("5.6.7.8")); // the worker serves the next lookup too
    ASSERT_TRUE(WaitForResult(5000));
    EXPECT_EQ(arin.Queries().back(), "5.6.7.8");
}

TEST_F(WhoisThreadTest, DestroyedDuringALookupItStopsWithinASecondAndDeliversNothing) {
    WhoisTestServer silent(Mode::Silent);
    TWhoisSettings s = Settings({silent.Address()});
    // Rules out the read time-out as the reason for a quick stop.
    s.ReadTimeoutMs = 60000;
    auto thread = std::make_unique<TWhoisThread>(
        &receiver, [this](const Lines&) { delivered = true; }, s);
    ASSERT_TRUE(thread->Lookup("1.2.3.4"));
    // Waits up to 100 times 10 ms until the server has received the query, so that the destruction
    // falls into a running exchange and not before its start.
    for (int i = 0; i < 100 && silent.Queries().empty(); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    QElapsedTimer clock;
    clock.start();
    thread.reset();
    EXPECT_LT(Ms(clock), 1500);
    // Running the event loop for another 300 ms gives a result that was already posted the chance
    // to arrive, which would set the flag.
    EXPECT_FALSE(WaitForResult(300));
}

} // namespace
} // namespace vq
