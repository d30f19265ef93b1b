// The bandwidth tester: choice of addresses, failure counting, the time rules, sampling
// and the outlier rule, detaching transfers, against local HTTP servers.
#include <gtest/gtest.h>

#include <cmath>
#include <memory>
#include <set>
#include <stdexcept>
#include <thread>

#include "TesterFixture.h"
#include "services/BWTester.h"
#include "services/BwTesterSocket.h"

namespace vq {
namespace {

using namespace std::chrono_literals;
using test::HttpReply;
using test::HttpTestServer;

class BWTester : public test::TesterTestBase {};

TEST_F(BWTester, StartsThreeTransfersToDifferentAddressesAndUsesEveryAddress) {
    HttpTestServer server;
    ASSERT_TRUE(server.Start());
    TxoBWTester tester(test::ServerAddresses(server, 6));
    std::set<std::string> used;
    for (int round = 0; round < 30; ++round) {
        tester.Start(1, {}, 10000);
        EXPECT_EQ(tester.StartedCount(), 3);
        ASSERT_TRUE(server.WaitForRequests(3u * (round + 1), 30s)) << "round " << round;
        const auto requests = server.Requests();
        std::set<std::string> thisRound;
        for (size_t i = requests.size() - 3; i < requests.size(); ++i)
            thisRound.insert(requests[i].target);
        EXPECT_EQ(thisRound.size(), 3u) << "round " << round;
        used.insert(thisRound.begin(), thisRound.end());
    }
    // Each address misses one start with chance 1/2: all six show up in 30 starts
    // unless the choice is not random (chance of a miss 6 / 2^30).
    EXPECT_EQ(used.size(), 6u);
    EXPECT_EQ(server.RequestCount(), 90u);
}

TEST_F(BWTester, FewerAddressesThanThreeStartOneTransferEach) {
    HttpTestServer server;
    ASSERT_TRUE(server.Start());
    TxoBWTester tester(test::ServerAddresses(server, 6));
    tester.Start(1, {server.Url("/only")}, 10000);
    EXPECT_EQ(tester.StartedCount(), 1);
    ASSERT_TRUE(server.WaitForRequests(1, 30s));
    ASSERT_TRUE(TxoBWTestThread::WaitForAll(30s));
    EXPECT_EQ(server.RequestCount(), 1u);
    EXPECT_EQ(server.Requests()[0].target, "/only");
}

TEST_F(BWTester, FailsOnceMoreThanHalfTheTransfersFailed) {
    HttpTestServer good;
    HttpTestServer refusing;
    ASSERT_TRUE(good.Start());
    ASSERT_TRUE(refusing.Start(HttpTestServer::Behaviour::Refuse));
    struct Case {
        int working;
        int refused;
        bool failed;
    };
    // More than the integer half of the transfers must fail.
    const Case cases[] = {{3, 0, false}, {2, 1, false}, {1, 2, true},  {0, 3, true}, {2, 0, false},
                          {1, 1, false}, {0, 2, true},  {1, 0, false}, {0, 1, true}};
    for (const Case& c : cases) {
        std::vector<std::string> list = test::ServerAddresses(good, c.working, "/w");
        for (const std::string& a : test::ServerAddresses(refusing, c.refused, "/r"))
            list.push_back(a);
        TxoBWTester tester(list);
        tester.Start(1, {}, 10000);
        ASSERT_TRUE(TxoBWTestThread::WaitForAll(30s));
        EXPECT_EQ(tester.Failed(), c.failed)
            << c.working << " working, " << c.refused << " refused";
        EXPECT_TRUE(tester.Busy()); // the test still runs to its end
    }
}

TEST_F(BWTester, AOneAddressTestThatFailsEndsFailedWithOneResult) {
    HttpTestServer refusing;
    ASSERT_TRUE(refusing.Start(HttpTestServer::Behaviour::Refuse));
    ManualClock();
    TxoBWTester tester({refusing.Url("/x")});
    int results = 0;
    tester.OnResult = [&] { ++results; };
    tester.Start(1, {}, 10000);
    ASSERT_TRUE(TxoBWTestThread::WaitForAll(30s));
    EXPECT_TRUE(tester.Failed());
    Clock::Advance(10001);
    tester.Tick();
    EXPECT_EQ(results, 1);
    EXPECT_FALSE(tester.Busy());
    EXPECT_TRUE(tester.Failed());
    EXPECT_EQ(tester.Rate(), 0);
}

TEST_F(BWTester, NoByteInTheFirstHalfFailsAtTheNextTickAndEndsAfterTheLimit) {
    // The server never takes the connection: no byte moves, and no transfer fails.
    HttpTestServer server;
    ASSERT_TRUE(server.Start(HttpTestServer::Behaviour::NoAnswer));
    ManualClock();
    TxoBWTester tester({server.Url("/silent")});
    int results = 0;
    tester.OnResult = [&] { ++results; };
    tester.Start(1, {}, 10000);
    std::this_thread::sleep_for(200ms); // the transfer is on its way

    for (int second = 1; second <= 5; ++second) {
        Clock::Advance(1000);
        tester.Tick();
        EXPECT_FALSE(tester.Failed()) << second << " s";
    }
    Clock::Advance(1000); // 6000 ms: past the half without a byte
    tester.Tick();
    EXPECT_TRUE(tester.Failed());
    EXPECT_TRUE(tester.Busy());
    for (int second = 7; second <= 10; ++second) {
        Clock::Advance(1000);
        tester.Tick();
        EXPECT_TRUE(tester.Busy()) << second << " s";
    }
    EXPECT_EQ(results, 0);
    Clock::Advance(1000); // 11000 ms: the first tick after the limit
    tester.Tick();
    EXPECT_EQ(results, 1);
    EXPECT_FALSE(tester.Busy());
    EXPECT_TRUE(tester.Failed());
    Clock::Advance(1000);
    tester.Tick();
    EXPECT_EQ(results, 1);
    // The waiting transfer was let go and has ended, though the server never answered.
    EXPECT_TRUE(TxoBWTestThread::WaitForAll(30s));
}

// A transfer that ends before the test's time ends the test at the next second, measured
// over the time it ran: its bytes, and the part of the other programs' bytes that fell
// within that time. A last piece shorter than half a second joins the sample before it.
TEST_F(BWTester, TransfersThatEndEarlyAreMeasuredOverTheTimeTheyRan) {
    HttpTestServer server;
    ASSERT_TRUE(server.Start());
    HttpReply held;
    held.streamBytes = 20000;
    held.waitForRelease = true; // the head now, the body when the test says
    server.SetDefaultReply(held);
    ManualClock();
    const std::string address = server.Url("/s");
    TxoBWTester tester({address});
    int results = 0;
    tester.OnResult = [&] { ++results; };

    tester.AddBytes(7777); // outside a test: dropped by the start
    tester.Start(1, {}, 10000);
    ASSERT_TRUE(server.WaitForRequests(1, 30s));
    std::this_thread::sleep_for(200ms); // the head reaches the tester
    Clock::Advance(1000);
    tester.Tick(); // a sample of the request and the head
    EXPECT_EQ(tester.Progress(), 10);
    Clock::Advance(200);
    tester.AddBytes(5000);
    server.Release();
    ASSERT_TRUE(TxoBWTestThread::WaitForAll(30s)); // the body came and the transfer ended
    Clock::Advance(800);
    tester.Tick();
    EXPECT_EQ(results, 1) << "the test ends with its transfer, not at its limit";
    EXPECT_FALSE(tester.Busy());
    ASSERT_FALSE(tester.Failed());

    std::string host;
    std::string path;
    ASSERT_TRUE(SplitTestAddress(address, host, path));
    const size_t own = TxoBwTesterSocket::GetRequest(host, path).size() +
                       HttpTestServer::ResponseHead(held).size() + 20000;
    // 200 of the last 1000 ms were the transfer's: a fifth of the 5000 reported bytes.
    EXPECT_EQ(tester.Rate(), std::nearbyint((own + 1000) / 1.2));
}

// Whatever a server does, a test that moved too little to measure fails, and ends no later
// than its time: it never yields a bandwidth of 0.
TEST_F(BWTester, ATestThatMovedTooLittleFails) {
    struct Case {
        const char* what;
        int mode;
        HttpReply reply;
    };
    HttpReply closes; // the head, no body, closed
    closes.body = "";
    HttpReply drips;
    drips.streamBytes = 100;
    drips.bytesPerSecond = 1;
    HttpReply lies; // a megabyte promised, nothing sent, the connection held
    lies.contentLength = 1 << 20;
    lies.body = "";
    lies.waitForRelease = true;
    HttpReply refusesUpload; // closes a POST before reading any of it
    refusesUpload.failure = HttpReply::Failure::CloseEarly;
    refusesUpload.closeAfter = 0;
    const Case cases[] = {
        {"closes at once", 1, closes},
        {"drips a byte a second", 1, drips},
        {"lies in Content-Length and holds", 1, lies},
        {"closes an upload at once", 0, refusesUpload},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        HttpTestServer server;
        server.SetReceiveBuffer(4096);
        ASSERT_TRUE(server.Start());
        server.SetDefaultReply(c.reply);
        TxoBWTester tester(test::ServerAddresses(server, 3));
        int results = 0;
        tester.OnResult = [&] { ++results; };
        tester.Start(c.mode, {}, 2500);
        ASSERT_TRUE(test::RunUntil([&] { return results > 0; }, 60s));
        EXPECT_EQ(results, 1);
        EXPECT_TRUE(tester.Failed());
        EXPECT_EQ(tester.Rate(), 0);
        EXPECT_GE(server.RequestCount(), 1u);
    }
}

// Fast lines: transfers that end after a second and a half of a ten-second test give the
// rate they ran at, not that rate thinned over ten seconds (nor, after the outlier rule, 0).
TEST_F(BWTester, AFastLineWhoseTransfersEndEarlyGivesItsRealRate) {
    HttpTestServer server;
    ASSERT_TRUE(server.Start());
    HttpReply paced;
    paced.streamBytes = 150000;
    paced.bytesPerSecond = 100000;
    server.SetDefaultReply(paced);
    HttpReply lying = paced; // promises two bytes, sends the same
    lying.contentLength = 2;
    server.SetReply("/a3", lying);
    TxoBWTester tester(test::ServerAddresses(server, 3));
    int results = 0;
    tester.OnResult = [&] { ++results; };
    tester.Start(1, {}, 10000);
    QElapsedTimer elapsed;
    elapsed.start();
    ASSERT_TRUE(test::RunUntil([&] { return results > 0; }, 60s));
    ASSERT_FALSE(tester.Failed());
    EXPECT_LT(elapsed.elapsed(), 8000) << "the test waited for its limit";
    // Three transfers at 100000 bytes per second each.
    EXPECT_GT(tester.Rate(), 0.7 * 300000);
    EXPECT_LT(tester.Rate(), 1.3 * 300000);
    EXPECT_EQ(server.BodyBytesSent(), 3u * 150000);
}

// Upload bytes count as the server takes them, not as the local send buffer does: an
// upload to a server that reads at a set pace is measured at that pace, and one to a fast
// server over the short time it ran.
TEST_F(BWTester, AnUploadIsMeasuredAtThePaceTheServerTakesIt) {
    struct Case {
        const char* what;
        uint64_t pace; // per transfer; 0: as fast as it comes
    };
    for (const Case& c : {Case{"paced", 25000}, Case{"fast", 0}}) {
        SCOPED_TRACE(c.what);
        HttpTestServer server;
        server.SetReceiveBuffer(4096);
        ASSERT_TRUE(server.Start());
        HttpReply reader;
        reader.bytesPerSecond = c.pace;
        server.SetDefaultReply(reader);
        TxoBWTester tester(test::ServerAddresses(server, 3));
        int results = 0;
        tester.OnResult = [&] { ++results; };
        QElapsedTimer elapsed;
        elapsed.start();
        tester.Start(0, {}, 10000);
        ASSERT_TRUE(test::RunUntil([&] { return results > 0; }, 60s));
        const double seconds = elapsed.elapsed() / 1000.0;
        ASSERT_FALSE(tester.Failed());
        ASSERT_TRUE(server.WaitForIdle(30s));
        EXPECT_EQ(server.BodyBytesReceived(), 3u * 50000);
        EXPECT_LT(seconds, 8) << "the test waited for its limit";
        if (c.pace > 0) {
            EXPECT_GT(tester.Rate(), 0.7 * 3 * c.pace);
            EXPECT_LT(tester.Rate(), 1.4 * 3 * c.pace);
        } else {
            // Measured over the time the transfers ran, which was shorter than the test.
            EXPECT_GT(tester.Rate(), 0.5 * 3 * 50000 / seconds);
        }
    }
}

TEST_F(BWTester, ComputeRateDropsTheOutliers) {
    struct Case {
        std::vector<int32_t> samples; // newest first
        long double rate;
    };
    const Case cases[] = {
        // Mean 280, two rounds: 1000 goes, then the newest of the equally far 100s.
        {{100, 100, 100, 100, 1000}, 100},
        {{500}, 500},                          // one sample is its own mean: nothing goes
        {{300, 300, 300}, 300},                // samples at the mean are never picked
        {{10, 30}, 30},                        // equally far: the newest goes
        {{0, 0, 0, 0, 0, 0, 0, 0, 0, 90}, 0},  // three rounds for ten samples
        {{100, 200, 300, 400, 500, 600}, 350}, // two rounds: 600 (newest of the two), 100
    };
    for (const Case& c : cases)
        EXPECT_EQ(TxoBWTester::ComputeRate(c.samples), c.rate)
            << ::testing::PrintToString(c.samples);
    EXPECT_THROW(TxoBWTester::ComputeRate({}), std::domain_error);
}

TEST_F(BWTester, MeasuresAPacedDownloadOnItsOwnTimer) {
    HttpTestServer server;
    ASSERT_TRUE(server.Start());
    HttpReply paced;
    paced.streamBytes = 100 << 20;
    paced.bytesPerSecond = 100000;
    server.SetDefaultReply(paced);
    TxoBWTester tester(test::ServerAddresses(server, 3));
    int results = 0;
    std::thread::id resultThread;
    tester.OnResult = [&] {
        ++results;
        resultThread = std::this_thread::get_id();
    };
    tester.Start(1, {}, 3000);
    EXPECT_EQ(tester.Mode(), 1);
    ASSERT_TRUE(test::RunUntil([&] { return results > 0; }, 60s));
    EXPECT_EQ(results, 1);
    EXPECT_EQ(resultThread, std::this_thread::get_id());
    EXPECT_FALSE(tester.Busy());
    ASSERT_FALSE(tester.Failed());
    // Three transfers at 100000 bytes per second each; generous bounds for a busy machine.
    EXPECT_GT(tester.Rate(), 60000);
    EXPECT_LT(tester.Rate(), 450000);
    EXPECT_GT(tester.Progress(), 0);
    EXPECT_LE(tester.Progress(), 100);
}

TEST_F(BWTester, AnUploadTestPostsFiftyThousandBytes) {
    HttpTestServer server;
    ASSERT_TRUE(server.Start());
    TxoBWTester tester({server.Url("/upload.php")});
    tester.Start(0, {}, 10000);
    EXPECT_EQ(tester.Mode(), 0);
    ASSERT_TRUE(TxoBWTestThread::WaitForAll(30s));
    ASSERT_TRUE(server.WaitForIdle(30s));
    const auto requests = server.Requests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].method, "POST");
    EXPECT_EQ(requests[0].Header("Content-Length"), "50000");
    EXPECT_EQ(requests[0].body.size(), 50000u);
    EXPECT_FALSE(tester.Failed());
}

// A test cancelled by the tester's end (the program shutting down) lets go of its
// transfers, whether they wait for an answer or for an upload to be taken.
TEST_F(BWTester, TransfersLetGoOfADestroyedTesterAndEnd) {
    HttpReply stall;
    stall.failure = HttpReply::Failure::Stall;
    HttpReply neverReads;
    neverReads.waitForRelease = true;
    struct Case {
        const char* what;
        int mode;
        HttpReply reply;
    };
    for (const Case& c :
         {Case{"download stalled", 1, stall}, Case{"upload unread", 0, neverReads}}) {
        SCOPED_TRACE(c.what);
        HttpTestServer server;
        server.SetReceiveBuffer(4096);
        ASSERT_TRUE(server.Start());
        server.SetDefaultReply(c.reply);
        auto tester = std::make_unique<TxoBWTester>(test::ServerAddresses(server, 6));
        tester->Start(c.mode, {}, 10000);
        ASSERT_TRUE(server.WaitForRequests(3, 30s));
        std::this_thread::sleep_for(200ms); // an upload fills what the server takes
        EXPECT_EQ(TxoBWTestThread::RunningCount(), 3);
        tester.reset(); // detaches the three waiting transfers
        EXPECT_TRUE(TxoBWTestThread::WaitForAll(30s));
    }
}

TEST_F(BWTester, ARestartDetachesTheRunningTransfers) {
    HttpTestServer stalling;
    HttpTestServer good;
    ASSERT_TRUE(stalling.Start());
    ASSERT_TRUE(good.Start());
    HttpReply stall;
    stall.failure = HttpReply::Failure::Stall;
    stalling.SetDefaultReply(stall);
    TxoBWTester tester(std::vector<std::string>{});
    tester.Start(1, test::ServerAddresses(stalling, 3), 10000);
    ASSERT_TRUE(stalling.WaitForRequests(3, 30s));
    tester.Start(1, {good.Url("/g")}, 10000);
    EXPECT_EQ(tester.StartedCount(), 1);
    ASSERT_TRUE(TxoBWTestThread::WaitForAll(30s));
    // The three let go did not count: one transfer, none failed.
    EXPECT_FALSE(tester.Failed());
    EXPECT_TRUE(tester.Busy());
    EXPECT_EQ(good.RequestCount(), 1u);
}

} // namespace
} // namespace vq
