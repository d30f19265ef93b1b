// Settings that vqreg changes while the real controller runs: applied within a second,
// kept when the controller ends, beside what the controller itself counted.

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <sstream>
#include <unistd.h>
#include <utility>
#include <vector>

#include "ControllerFixture.h"

namespace vq::test {
namespace {

constexpr int kLimit = 100 * 1024; // bytes per second
const std::string kSystem = "\\SOFTWARE\\Vaquor\\System";

double SecondsSince(std::chrono::steady_clock::time_point start) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

class LiveSettings : public ControllerFixture {
protected:
    void SetUp() override {
        ControllerFixture::SetUp();
        if (HasFatalFailure())
            return;
        Reg({"add", "\\SOFTWARE\\Vaquor\\Security", "Defact", "--data", "1"});
        Reg({"add", "\\SOFTWARE\\Vaquor\\Security", "DefPerms", "--type", "binary", "--data",
             "070101"});
        Reg({"add", AppKey(curl), "perms", "--type", "binary", "--data", "070101"});
    }
    void CountLoopback(bool counted) {
        Reg({"add", "\\SOFTWARE\\Vaquor\\network", "loopback_exclude", "--data",
             counted ? "False" : "True"});
    }
    void Limit(const std::string& key, bool on, int bytesPerSecond = kLimit) {
        Reg({"add", key, "LimDL", "--data", on ? "True" : "False"});
        Reg({"add", key, "DLLimit", "--data", std::to_string(bytesPerSecond)});
    }
    // Seconds that curl takes for `name`; the transfer must succeed.
    double Download(const std::string& name, size_t size) {
        auto r = Curl({"-w", "%{size_download}", Url(name)});
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(r.out, std::to_string(size));
        return r.seconds;
    }
    void StartController() { ControllerFixture::StartController({"--headless"}); }
    // The watcher looks once a second.
    static void LetItApply() { usleep(1500 * 1000); }
};

// The user switches curl's limit off with vqreg in the middle of a download that would
// take half a minute at the limit: the rest comes at once, and the switch survives the
// controller's end, next to the bytes the controller counted for curl meanwhile.
TEST_F(LiveSettings, LimitSwitchedOffDuringATransferAppliesAndSurvivesTheEnd) {
    const size_t size = 30 * kLimit;
    MakeFile("big", size);
    CountLoopback(true);
    Limit(AppKey(curl), true);
    StartController();
    Program transfer(CurlArgv({"-w", "%{size_download}", Url("big")}), env);
    sleep(2);
    Reg({"add", AppKey(curl), "LimDL", "--data", "False"});
    const auto off = std::chrono::steady_clock::now();
    auto r = transfer.Wait(120);
    const double rest = SecondsSince(off);
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, std::to_string(size));
    // Limited, the rest would take 25 s or more; unlimited it takes a fraction of one.
    EXPECT_LT(rest, 2.0) << "the transfer went on limited for " << rest << " s";

    StopController(); // SIGTERM: the controller saves what it changed
    EXPECT_EQ(Query(AppKey(curl), "LimDL"), "False\n");
    EXPECT_EQ(Query(AppKey(curl), "DLLimit"), std::to_string(kLimit) + "\n");
    EXPECT_GE(std::atoll(Query(AppKey(curl), "tDL").c_str()),
              static_cast<long long>(size / 1024 - 1));
}

// A limit lowered and raised again with vqreg during one transfer: the rate follows each
// change within the watcher's second and one grant.
TEST_F(LiveSettings, LimitLoweredAndRaisedDuringATransferFollowsSoon) {
    const int high = 4 * kLimit, low = kLimit;
    MakeFile("long", 40 * static_cast<size_t>(kLimit));
    CountLoopback(true);
    Reg({"add", AppKey(python), "perms", "--type", "binary", "--data", "070101"});
    Limit(AppKey(python), true, high);
    StartController();
    Program reader({BinDir() + "/vqrun", python, "-c", kTimedReader, std::to_string(port), "long"},
                   env);
    sleep(2);
    Limit(AppKey(python), true, low);
    const auto lowered = std::chrono::steady_clock::now();
    sleep(3);
    Limit(AppKey(python), true, high);
    const auto raised = std::chrono::steady_clock::now();
    sleep(3);
    kill(reader.Pid(), SIGTERM);
    const Progress progress(reader.Wait(30).out);

    // The second after the change has taken effect (a second for the watcher, half a second
    // to spare): the old rate would move four times as much, or a quarter.
    const long long slow = progress.Between(lowered, 1.5, 2.5);
    const long long fast = progress.Between(raised, 1.5, 2.5);
    EXPECT_GT(progress.Between(lowered, -2, -1), low * 2) << "the transfer ran from the start";
    EXPECT_LE(slow, low * 5 / 4) << "still faster than the lowered limit";
    EXPECT_GE(slow, low / 2) << "the transfer went on at the lowered limit";
    EXPECT_GE(fast, high * 3 / 5) << "still held at the lowered limit";
    EXPECT_LE(fast, high * 5 / 4);
}

// The loopback exclusion and the whole computer's limit, each changed while the controller
// runs, decide the next transfer.
TEST_F(LiveSettings, ExclusionAndSystemLimitApplyLive) {
    const size_t size = 3 * kLimit;
    const double limited = static_cast<double>(size) / kLimit;
    MakeFile("three", size);
    Limit(kSystem, true);
    StartController();
    EXPECT_LT(Download("three", size), 0.5 * limited) << "loopback is excluded at first";

    CountLoopback(true);
    LetItApply();
    EXPECT_GE(Download("three", size), 0.8 * limited) << "counted now: the system limit holds";

    Reg({"add", kSystem, "LimDL", "--data", "False"});
    LetItApply();
    EXPECT_LT(Download("three", size), 0.5 * limited) << "the computer's limit is off";

    StopController();
    EXPECT_EQ(Query(kSystem, "LimDL"), "False\n");
}

// vqreg resets curl's total while the controller runs: the stored total goes on from 0
// with what curl moves afterwards, not from the controller's old count.
TEST_F(LiveSettings, TotalResetWhileRunningContinuesFromZero) {
    MakeFile("half", 512 * 1024);
    MakeFile("quarter", 256 * 1024);
    CountLoopback(true);
    StartController();
    Download("half", 512 * 1024);
    Reg({"add", AppKey(curl), "tDL", "--data", "0"});
    LetItApply();
    Download("quarter", 256 * 1024);
    StopController();
    const long long total = std::atoll(Query(AppKey(curl), "tDL").c_str());
    EXPECT_GE(total, 255);
    EXPECT_LT(total, 300) << "the reset was overwritten with the old count";
}

} // namespace
} // namespace vq::test
