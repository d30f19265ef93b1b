// The system node's measurement cycle with the real tester against a local server:
// download then upload, quantised results, failures, the link's Testing flag, and the
// limits that hold meanwhile.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <thread>

#include <unistd.h>

#include "NetConClient.h"
#include "TestEnv.h"
#include "TesterFixture.h"
#include "model/Application.h"
#include "model/NetConBase.h"
#include "model/System.h"
#include "platform/Paths.h"
#include "provider/NetCon.h"
#include "services/BWTester.h"
#include "services/BwTesterSocket.h"
#include "services/InstallBandwidthTester.h"
#include "services/TestAddresses.h"
#include "shell/Settings.h"

namespace vq {
namespace {

using namespace std::chrono_literals;
using test::HttpReply;
using test::HttpTestServer;

// Drives whole bandwidth tests on a clock moved by hand, so every expected rate can be worked out
// from the bytes sent. The fixture points the test addresses at a local server and installs the
// real tester. A tick of the system node starts a test, the transfers run in their own threads,
// and FinishTest moves the clock so that the tester's next ticks close the sample and deliver the
// result. One case uses a refusing server, and another replaces the tester with a recorder to see
// what the node forwards. The factory must be set before a TxoCSystem is constructed, because the
// constructor makes its tester.
constexpr int64_t kMinute = 60000;
// Body length of each download, large enough that request and response heads are a small part of
// the count.
constexpr uint64_t kBody = 100000;

class SystemCycle : public test::TesterTestBase {
protected:
    void SetUp() override {
        HttpReply download;
        download.streamBytes = kBody;
        // The first bytes move at once, the rest when the test lets them (FinishTest), so
        // that the transfers run for a set time of the manual clock.
        download.waitForRelease = true;
        server.SetDefaultReply(download);
        // An upload's body waits in the buffers as well, not in the server's.
        server.SetReceiveBuffer(4096);
        ASSERT_TRUE(server.Start());
        ASSERT_TRUE(refusing.Start(HttpTestServer::Behaviour::Refuse));
        SetAddresses(server);
        InstallBandwidthTester();
        ManualClock();
    }
    void TearDown() override {
        SetBandwidthTesterFactory(nullptr);
        TesterTestBase::TearDown();
    }

    // The six test addresses "/a1" ... "/a6" of a server, as the settings hold them.
    static void SetAddresses(const HttpTestServer& on) {
        // Setting names are indexed from 0 and paths from 1, so index 0 gets "/a1" and index 5
        // gets "/a6".
        for (int i = 0; i < kTestAddressCount; ++i)
            WriteSetting("", TestAddressSettingName(i), on.Url("/a" + std::to_string(i + 1)));
    }

    // The cast is to a reference, so a node holding some other tester throws std::bad_cast here
    // and does not hand back a null pointer.
    static TxoBWTester& TesterOf(TxoCSystem& system) {
        return dynamic_cast<TxoBWTester&>(*system.Tester);
    }

    // Lets the three transfers of the running test finish one second after their first
    // bytes; the next tick ends the test with one sample over that second: the result
    // is exactly the bytes moved.
    void FinishTest(TxoBWTester& tester) {
        requests_ += 3;
        ASSERT_TRUE(server.WaitForRequests(requests_, 30s));
        std::this_thread::sleep_for(200ms); // the first bytes reach the tester
        Clock::Advance(1000);
        server.Release();
        ASSERT_TRUE(TxoBWTestThread::WaitForAll(30s));
        server.Hold();
        tester.Tick();
    }

    // What one transfer to "/a1" moves (every address has a path of that length).
    int64_t DownloadBytes() const {
        HttpReply reply;
        reply.streamBytes = kBody;
        return static_cast<int64_t>(TxoBwTesterSocket::GetRequest(server.HostPort(), "/a1").size() +
                                    HttpTestServer::ResponseHead(reply).size() + kBody);
    }
    // Counts headers plus the 50000 body bytes. The server's answer is left out of the sum.
    int64_t UploadBytes() const {
        return static_cast<int64_t>(
            TxoBwTesterSocket::PostHeaders(server.HostPort(), "/a1", 50000).size() + 50000);
    }

    test::TempEnv env;
    HttpTestServer server;
    HttpTestServer refusing;

private:
    size_t requests_ = 0;
};

// Writes records into block files and hands the messages to the link, as the endpoint would.
class Provider {
public:
    explicit Provider(TxoNetCon& link) : link_(link), blocks_(RuntimeFolder()) {}

    void OpenSocket(int32_t id, const char* exe) {
        proto::TSocketOpenedRecord record{};
        record.State = proto::StateOutgoing;
        record.SocketId = id;
        record.ProcessId = static_cast<int32_t>(::getpid());
        std::strncpy(record.ExePath, exe, sizeof record.ExePath - 1);
        ASSERT_TRUE(blocks_.WriteBlock(1, &record, sizeof record));
        link_.Dispatch({proto::UM_SOCKET_OPENED, 1, 0});
    }
    // The reply; the record written, if any, into `record`.
    int32_t Allowance(int32_t id, proto::TAllowanceRecord* record = nullptr) {
        const proto::TAllowanceRecord empty{};
        EXPECT_TRUE(blocks_.WriteBlock(2, &empty, sizeof empty));
        const int32_t reply = link_.Dispatch({proto::UM_ALLOWANCE_QUERY, id, 2});
        const std::vector<uint8_t> bytes = blocks_.ReadBlockFile(2);
        if (record && bytes.size() >= sizeof *record)
            std::memcpy(record, bytes.data(), sizeof *record);
        return reply;
    }
    void Traffic(int32_t id, uint8_t direction, uint32_t bytes) {
        proto::TTrafficRecord record{};
        record.SocketId = id;
        record.Direction = direction;
        record.Bytes = bytes;
        ASSERT_TRUE(blocks_.WriteBlock(3, &record, sizeof record));
        link_.Dispatch({proto::UM_TRAFFIC_REPORT, 3, 0});
    }

private:
    TxoNetCon& link_;
    test::NetConClient blocks_;
};

// While the tests run, the prioritised shares pause and the limits still hold: the
// application's limit (and the whole computer's) answer as they would without a test.
TEST_F(SystemCycle, MeasuresDownloadThenUploadAndKeepsTheLimitsMeanwhile) {
    TxoNetCon link(RuntimeFolder());
    TxoCSystem& system = *link.System;
    TxoBWTester& tester = TesterOf(system);
    system.AutoDetect = true;
    system.PrioritizationEnabled = true;
    Provider provider(link);
    provider.OpenSocket(77, "/bin/sh");
    TxoCApplication* app = system.FindApplication("/bin/sh");
    ASSERT_NE(app, nullptr);
    app->LimDL = true;
    app->DLLimit = 50000;
    system.LimUL = true;
    system.ULLimit = 1000 * 1024;
    proto::TAllowanceRecord r{};
    ASSERT_EQ(provider.Allowance(77), 2) << "the tree answers into the block";

    system.Tick();
    ASSERT_TRUE(system.IsTesting());
    EXPECT_EQ(tester.Mode(), 1);
    EXPECT_TRUE(link.Testing);
    EXPECT_FALSE(system.Prioritising());
    ASSERT_EQ(provider.Allowance(77, &r), 2);
    EXPECT_EQ(r.Download, 50000);
    EXPECT_EQ(r.Upload, 1000 * 1024);
    provider.Traffic(77, 1, 3000); // counts: the tested direction
    provider.Traffic(77, 0, 7000); // does not
    FinishTest(tester);

    const int64_t downloaded = 3 * DownloadBytes() + 3000;
    EXPECT_EQ(system.MeasuredDL, TxoCSystem::Quantize(downloaded));
    EXPECT_EQ(system.MeasuredDL % 4096, 0);
    EXPECT_GE(system.MeasuredDL, downloaded);
    EXPECT_LT(system.MeasuredDL, downloaded + 4096);
    EXPECT_EQ(system.Bandwidth.DL, system.MeasuredDL);
    // No upload measured yet in this run: the upload keeps what it had, never 0.
    EXPECT_EQ(system.Bandwidth.UL, TBandwidth{}.UL);
    EXPECT_EQ(system.Bandwidth.Total, 2147483647);
    EXPECT_TRUE(system.BandwidthKnown);
    EXPECT_EQ(system.LastBandwidthCheck, Clock::Now());
    EXPECT_EQ(system.FailCount, 0);

    // The download's result started the upload test; the limits still hold.
    ASSERT_TRUE(system.IsTesting());
    EXPECT_EQ(tester.Mode(), 0);
    EXPECT_TRUE(link.Testing);
    EXPECT_FALSE(system.Prioritising());
    ASSERT_EQ(provider.Allowance(77, &r), 2);
    EXPECT_EQ(r.Download, 47000);
    EXPECT_EQ(r.Upload, 1000 * 1024 - 7000);
    provider.Traffic(77, 1, 4444); // does not count now
    provider.Traffic(77, 0, 2000);
    FinishTest(tester);

    const int64_t uploaded = 3 * UploadBytes() + 2000;
    EXPECT_EQ(system.MeasuredUL, TxoCSystem::Quantize(uploaded));
    EXPECT_EQ(system.MeasuredUL % 4096, 0);
    EXPECT_GE(system.MeasuredUL, uploaded);
    EXPECT_EQ(system.Bandwidth.UL, system.MeasuredUL);
    EXPECT_EQ(system.Bandwidth.DL, system.MeasuredDL);
    EXPECT_TRUE(system.BandwidthKnown);
    EXPECT_FALSE(system.IsTesting());
    EXPECT_FALSE(link.Testing);
    EXPECT_TRUE(system.Prioritising()) << "the shares come back";
    EXPECT_EQ(provider.Allowance(77), 2);
    EXPECT_EQ(server.RequestCount(), 6u);

    // The next automatic test waits for the interval.
    Clock::Advance(60 * kMinute);
    system.Tick();
    EXPECT_FALSE(system.IsTesting());
    Clock::Advance(kMinute);
    system.Tick();
    EXPECT_TRUE(system.IsTesting());
    EXPECT_TRUE(link.Testing);
}

// A server that answers with a head and closes at once has moved too little to measure:
// the test ends with its transfers as a failed test, the known bandwidth stays, and the
// next tick tries again.
TEST_F(SystemCycle, ATestThatMovedTooLittleCountsAsAFailure) {
    HttpReply closes;
    closes.body = "";
    server.SetDefaultReply(closes);
    TxoNetConBase link;
    TxoCSystem system(nullptr, &link);
    TxoBWTester& tester = TesterOf(system);
    system.AutoDetect = system.PrioritizationEnabled = system.BandwidthKnown = true;
    system.Bandwidth = TBandwidth{40960, 81920, 2147483647};
    system.Tick();
    ASSERT_TRUE(system.IsTesting());
    ASSERT_TRUE(TxoBWTestThread::WaitForAll(30s));
    Clock::Advance(1000);
    tester.Tick();
    EXPECT_FALSE(system.IsTesting()) << "ended with its transfers";
    EXPECT_FALSE(link.Testing);
    EXPECT_EQ(system.FailCount, 1);
    EXPECT_EQ(system.MeasuredDL, 0);
    EXPECT_EQ(system.Bandwidth.DL, 81920);
    EXPECT_EQ(system.Bandwidth.UL, 40960);
    EXPECT_TRUE(system.Prioritising());
    system.Tick();
    EXPECT_TRUE(system.IsTesting());
    EXPECT_EQ(tester.Mode(), 1);
}

// Covers the retry rule: failures one to three leave the check time at 0, so the next tick tries
// again, while the fourth resets the count, drops the known bandwidth and stamps the time.
TEST_F(SystemCycle, FourFailuresInARowClearBandwidthKnown) {
    SetAddresses(refusing);
    TxoNetConBase link;
    TxoCSystem system(nullptr, &link);
    TxoBWTester& tester = TesterOf(system);
    system.AutoDetect = true;
    system.PrioritizationEnabled = true;
    system.BandwidthKnown = true;
    // A check time of 0 is what makes the first tick start a test without any waiting.
    ASSERT_EQ(system.LastBandwidthCheck, 0);

    for (int failure = 1; failure <= 4; ++failure) {
        system.Tick(); // retries at once while fewer than four failed
        ASSERT_TRUE(system.IsTesting()) << "failure " << failure;
        EXPECT_TRUE(link.Testing);
        ASSERT_TRUE(TxoBWTestThread::WaitForAll(30s));
        EXPECT_TRUE(tester.Failed());
        // One millisecond past the 10000 ms limit, so a single tick ends the failed test.
        Clock::Advance(10001);
        tester.Tick();
        EXPECT_FALSE(system.IsTesting());
        EXPECT_FALSE(link.Testing);
        if (failure < 4) {
            EXPECT_EQ(system.FailCount, failure);
            EXPECT_TRUE(system.BandwidthKnown);
            EXPECT_EQ(system.LastBandwidthCheck, 0);
        }
    }
    // The fourth failure sets the counter back to 0, so a later round again has four attempts.
    EXPECT_EQ(system.FailCount, 0);
    EXPECT_FALSE(system.BandwidthKnown);
    EXPECT_EQ(system.LastBandwidthCheck, Clock::Now());
    EXPECT_EQ(system.MeasuredDL, 0);

    // With the check time now stamped, failures no longer cause an immediate retry; only the
    // interval does.
    system.Tick();
    EXPECT_FALSE(system.IsTesting());
    Clock::Advance(61 * kMinute);
    system.Tick();
    EXPECT_TRUE(system.IsTesting());
}

// Records what the system node passes on.
class RecordingTester : public IBandwidthTester {
public:
    void Start(int mode, const std::vector<std::string>& addresses, int limitMs) override {
        busy = true;
        mode_ = mode;
        startedAddresses = addresses;
        limit = limitMs;
        ++starts;
    }
    bool Busy() const override { return busy; }
    int Mode() const override { return mode_; }
    bool Failed() const override { return false; }
    double Rate() const override { return 0; }
    int Progress() const override { return 0; }
    void AddBytes(int64_t count) override { added.push_back(count); }

    // Tests set busy and mode_ directly to put the node into a state without running a transfer.
    bool busy = false;
    int mode_ = 0;
    int starts = 0;
    int limit = 0;
    // Starts out non-empty so that an empty list can only come from a call to Start.
    std::vector<std::string> startedAddresses{"unset"};
    std::vector<int64_t> added;
};

TEST_F(SystemCycle, OnlyTrafficOfTheTestedDirectionDuringATestReachesTheTester) {
    RecordingTester* tester = nullptr;
    SetBandwidthTesterFactory([&] {
        auto made = std::make_unique<RecordingTester>();
        // The node owns the tester; this raw pointer is valid only while the system below exists.
        tester = made.get();
        return made;
    });
    TxoNetConBase link;
    TxoCSystem system(nullptr, &link);
    ASSERT_NE(tester, nullptr);
    auto traffic = [&](uint8_t direction, uint32_t bytes) {
        system.AddTraffic(TxoTraffic{direction, bytes});
    };

    traffic(0, 100);
    traffic(1, 200);
    EXPECT_TRUE(tester->added.empty()) << "no test runs";

    system.StartBandwidthTest();
    EXPECT_EQ(tester->starts, 1);
    EXPECT_EQ(tester->Mode(), 1);
    EXPECT_EQ(tester->limit, 10000);
    EXPECT_TRUE(tester->startedAddresses.empty()) << "the default list";
    EXPECT_TRUE(link.Testing);
    traffic(0, 300);
    traffic(1, 400);
    traffic(1, 500);
    EXPECT_EQ(tester->added, (std::vector<int64_t>{400, 500}));

    // Switches the recorder to upload in the middle of a test: the node has to ask for the mode on
    // each report, so 600 is dropped and 700 passes.
    tester->mode_ = 0;
    traffic(1, 600);
    traffic(0, 700);
    EXPECT_EQ(tester->added, (std::vector<int64_t>{400, 500, 700}));

    // Mode still matches direction 0, so only the busy flag can keep the 800 bytes out.
    tester->busy = false;
    traffic(0, 800);
    EXPECT_EQ(tester->added.size(), 3u);
}

} // namespace
} // namespace vq
