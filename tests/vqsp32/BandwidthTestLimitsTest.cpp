// The limits that hold while the real headless controller measures the available bandwidth:
// curl under vqrun keeps vqrun's limit, an application limit set with vqreg and the whole
// computer's limit, for as long as the measurement runs; and a controller stopped in the
// middle of a measurement ends normally.

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <unistd.h>

#include "ControllerFixture.h"
#include "HttpTestServer.h"

namespace vq::test {
namespace {

using namespace std::chrono_literals;

constexpr int kLimit = 50 * 1024; // bytes per second: "vqrun -d 50k"
constexpr size_t kSize = 3 * kLimit;
const std::string kRoot = "\\SOFTWARE\\Vaquor";
const std::string kSystem = "\\SOFTWARE\\Vaquor\\System";

double SecondsSince(std::chrono::steady_clock::time_point start) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

class BandwidthTestLimits : public ControllerFixture {
protected:
    void SetUp() override {
        ControllerFixture::SetUp();
        if (HasFatalFailure())
            return;
        Reg({"add", kRoot + "\\Security", "Defact", "--type", "text", "--data", "1"});
        Reg({"add", kRoot + "\\Security", "DefPerms", "--type", "binary", "--data", "070101"});
        Reg({"add", kRoot + "\\network", "loopback_exclude", "--type", "text", "--data", "False"});
        // The measurement's transfers go to a server that takes them and never answers: each
        // test runs its ten seconds, fails, and the next starts at once, four in a row.
        HttpReply silent;
        silent.failure = HttpReply::Failure::Stall;
        tests.SetDefaultReply(silent);
        ASSERT_TRUE(tests.Start());
        for (int i = 1; i <= 6; ++i)
            Reg({"add", kRoot, "BWTestAddress" + std::to_string(i), "--type", "text", "--data",
                 tests.Url("/t" + std::to_string(i))});
        Reg({"add", kSystem, "AutoDetect", "--type", "int", "--data", "1"});
        Reg({"add", kSystem, "PIOEN", "--type", "int", "--data", "1"});
        // What the programs fetch and send, on a server of its own.
        HttpReply file;
        file.streamBytes = kSize;
        data.SetDefaultReply(file);
        ASSERT_TRUE(data.Start());
    }

    // curl's seconds for the file, with these options for vqrun; the transfer must succeed.
    double Download(const std::vector<std::string>& vqrunOptions = {}) {
        std::vector<std::string> argv{BinDir() + "/vqrun"};
        argv.insert(argv.end(), vqrunOptions.begin(), vqrunOptions.end());
        argv.insert(argv.end(),
                    {curl, "-sS", "-o", "/dev/null", "-w", "%{size_download}", data.Url("/file")});
        auto r = RunProgram(argv, env, 120);
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(r.out, std::to_string(kSize));
        return r.seconds;
    }

    HttpTestServer tests;
    HttpTestServer data;
};

TEST_F(BandwidthTestLimits, LimitsHoldWhileTheBandwidthIsMeasured) {
    ControllerFixture::StartController({"--headless"});
    ASSERT_TRUE(tests.WaitForRequests(3, 30s)) << "no bandwidth test started";
    const auto measuring = std::chrono::steady_clock::now();
    const double expected = static_cast<double>(kSize) / kLimit;

    const double run = Download({"-d", "50k"});
    EXPECT_GE(run, 0.8 * expected) << "vqrun's limit: " << run << " s";

    Reg({"add", AppKey(curl), "LimDL", "--type", "text", "--data", "True"});
    Reg({"add", AppKey(curl), "DLLimit", "--type", "text", "--data", std::to_string(kLimit)});
    usleep(1500 * 1000); // the settings watcher looks once a second
    const double application = Download();
    EXPECT_GE(application, 0.8 * expected) << "the application's limit: " << application << " s";

    Reg({"add", AppKey(curl), "LimDL", "--type", "text", "--data", "False"});
    Reg({"add", kSystem, "LimDL", "--type", "text", "--data", "True"});
    Reg({"add", kSystem, "DLLimit", "--type", "text", "--data", std::to_string(kLimit)});
    usleep(1500 * 1000);
    const double computer = Download();
    EXPECT_GE(computer, 0.8 * expected) << "the whole computer's limit: " << computer << " s";

    // All of it while the measurement ran: four failing tests back to back last 40 s, and
    // their transfers are still open.
    EXPECT_LT(SecondsSince(measuring), 38);
    EXPECT_GT(tests.OpenConnections(), 0);

    // Stopped in the middle of a test, the controller lets go of its transfers and ends
    // normally (StopController expects exit status 0).
    StopController();
    EXPECT_TRUE(tests.WaitForIdle(30s)) << "the test's connections stayed open";
}

// A fast line: the measurement's transfers end after a fraction of their ten seconds. Both
// directions get a real bandwidth, and with it (prioritisation on) the next run's programs
// send and receive; a stored upload bandwidth of 0 left every send waiting for ever.
TEST_F(BandwidthTestLimits, AFastLineIsMeasuredBothWaysAndProgramsGoOn) {
    HttpReply fast;
    fast.streamBytes = 300000;
    fast.bytesPerSecond = 200000;
    tests.SetDefaultReply(fast);
    ControllerFixture::StartController({"--headless"});
    ASSERT_TRUE(tests.WaitForRequests(6, 60s)) << "a download test, then an upload test";
    ASSERT_TRUE(tests.WaitForIdle(30s));
    usleep(2500 * 1000); // the next ticks end the upload test
    StopController();    // the measured bandwidth is stored

    const std::string bw = Query(kSystem, "BW");
    ASSERT_EQ(bw.size(), 25u) << bw; // 12 bytes as hex and a line end
    auto word = [&](int i) {
        uint32_t v = 0;
        for (int b = 3; b >= 0; --b)
            v = v << 8 |
                static_cast<uint32_t>(std::stoul(bw.substr(8 * i + 2 * b, 2), nullptr, 16));
        return static_cast<int32_t>(v);
    };
    EXPECT_GT(word(0), 0) << "upload";
    EXPECT_NE(word(0), 2139062143) << "the upload was measured";
    EXPECT_GT(word(1), 0) << "download";
    EXPECT_NE(word(1), 2139062143) << "the download was measured";
    EXPECT_EQ(Query(kSystem, "ICBN"), "1\n");

    // The next run divides that bandwidth by priority; programs move data both ways.
    ControllerFixture::StartController({"--headless"});
    MakeFile("upload", kSize);
    auto up =
        RunProgram({BinDir() + "/vqrun", curl, "-sS", "-o", "/dev/null", "--max-time", "20", "-H",
                    "Expect:", "--data-binary", "@" + files + "/upload", data.Url("/sink")},
                   env, 60);
    EXPECT_EQ(up.status, 0) << "the upload did not go: " << up.err;
    ASSERT_TRUE(data.WaitForIdle(30s));
    EXPECT_EQ(data.BodyBytesReceived(), kSize);
    Download();
    EXPECT_EQ(tests.RequestCount(), 6u) << "no new test within the interval";
}

} // namespace
} // namespace vq::test
