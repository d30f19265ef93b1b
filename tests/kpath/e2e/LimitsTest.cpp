// The kernel path holding limits and priorities for programs that the module cannot reach
// (static C, static Go, another user's), measured from outside them: a server that counts
// the bytes each download's TCP acknowledged (RateMeter). Each rate is taken after the
// first second, when the policer's start is over; the 3% goals live in the bench
// (bench/kpath/ShapingBench.cpp). On loopback a policed download moves in 64 kB segments
// and its sender backs off from the drops now and then, so a few seconds' rate wanders by
// up to a tenth and more from run to run, mostly below the rate: these check that a limit
// holds (at most 15% over) and that the download is not held far below it (at least 70%),
// a split within 10 points, which no run without the kernel path's limits comes near.

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "KpathFixture.h"
#include "RateMeter.h"

namespace vq::test {
namespace {

using namespace std::chrono_literals;

constexpr int kNobody = 65534;
const std::string kSystem = "\\SOFTWARE\\Vaquor\\System";

double Now() {
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

void SleepUntil(double at) {
    std::this_thread::sleep_for(std::chrono::duration<double>(std::max(0.0, at - Now())));
}

class KernelPathLimits : public KpathFixture {
protected:
    void SetUp() override {
        KpathFixture::SetUp();
        if (HasFatalFailure() || IsSkipped())
            return;
        ASSERT_TRUE(source.Start(RateMeter::Mode::Source, true)) << "no port for the server";
    }

    std::string SourceUrl() const {
        return "http://127.0.0.1:" + std::to_string(source.Port()) + "/";
    }

    // busybox wget (static C) reading the endless source.
    std::vector<std::string> Wget(const std::string& exe) const {
        return {exe, "wget", "-q", "-O", "/dev/null", SourceUrl()};
    }

    // Runs a download in the cgroup for `seconds`, then ends it; what it moved.
    std::shared_ptr<const Timeline> Download(const std::vector<std::string>& argv, double seconds,
                                             int uid = -1) {
        source.Reset();
        pid_t pid = sandbox.Start(argv, uid);
        EXPECT_GT(pid, 0);
        if (pid > 0)
            sandbox.Wait(pid, std::chrono::milliseconds(static_cast<long>(seconds * 1000)));
        std::this_thread::sleep_for(100ms); // the server's last samples
        auto t = source.Last();
        EXPECT_TRUE(t && t->First() > 0) << "nothing was downloaded";
        return t;
    }

    // Waits for the n-th connection's first byte (counting from 1); its time, or 0.
    double FirstByteOf(size_t n) {
        for (int i = 0; i < 1000; ++i) {
            auto all = source.Connections();
            if (all.size() >= n && all[n - 1]->First() > 0)
                return all[n - 1]->First();
            std::this_thread::sleep_for(10ms);
        }
        return 0;
    }

    // A line of `bytesPerSecond` downwards, known, with prioritisation on at `mabr` percent,
    // and the whole computer limited to it.
    void FullLine(uint32_t bytesPerSecond, int mabr) {
        auto hex = [](uint32_t v) { // little-endian, as the record stores it
            char b[9];
            std::snprintf(b, sizeof b, "%02x%02x%02x%02x", v & 0xFF, v >> 8 & 0xFF, v >> 16 & 0xFF,
                          v >> 24);
            return std::string(b);
        };
        Reg({"add", kSystem, "BW", "--type", "binary", "--data",
             hex(bytesPerSecond * 4) + hex(bytesPerSecond) + hex(bytesPerSecond * 8)});
        Reg({"add", kSystem, "ICBN", "--type", "int", "--data", "1"});
        Reg({"add", kSystem, "PIOEN", "--type", "int", "--data", "1"});
        Reg({"add", kSystem, "MABR", "--type", "int", "--data", std::to_string(mabr)});
        Reg({"add", kSystem, "AutoDetect", "--type", "int", "--data", "0"});
        Reg({"add", kSystem, "LimDL", "--type", "text", "--data", "True"});
        Reg({"add", kSystem, "DLLimit", "--type", "text", "--data",
             std::to_string(bytesPerSecond)});
    }

    RateMeter source;
};

// Programs the module never sees are held to their application's limit: static busybox
// (C, its own system calls) and a static Go client.
TEST_F(KernelPathLimits, StaticProgramsAreHeldToTheirApplicationsLimit) {
    constexpr double kLimit = 400 * 1024;
    struct Case {
        const char* name;
        std::string exe;
        std::vector<std::string> argv;
    };
    std::vector<Case> cases = {{"static busybox wget", Real("/bin/busybox"), {}}};
#ifdef VQ_GO_CLIENT
    cases.push_back({"static Go client", VQ_GO_CLIENT, {VQ_GO_CLIENT, SourceUrl()}});
#endif
    cases[0].argv = Wget(cases[0].exe);
    for (const Case& c : cases)
        LimitDownload(c.exe, static_cast<long>(kLimit));
    ASSERT_NO_FATAL_FAILURE(StartServed());
    for (const Case& c : cases) {
        auto t = Download(c.argv, 5);
        ASSERT_TRUE(t) << c.name;
        EXPECT_LE(t->Rate(4.5, 1) / kLimit, 1.15) << c.name << ": the limit does not hold";
        EXPECT_GE(t->Rate(4.5, 1) / kLimit, 0.7) << c.name << ": held far below its limit";
    }
}

// A limit lowered while a download runs holds from a second after the change on: the
// download moves no more than the new limit, and goes on moving. (After the drop the sender
// backs off from the policer's drops for a while: the new rate is reached from below; the
// bench's "limit lowered with vqreg" row measures how closely.)
TEST_F(KernelPathLimits, ALimitLoweredDuringATransferHoldsWithinASecond) {
    constexpr double kBefore = 800 * 1024, kAfter = 200 * 1024;
    const std::string bb = Real("/bin/busybox");
    LimitDownload(bb, static_cast<long>(kBefore));
    ASSERT_NO_FATAL_FAILURE(StartServed());
    source.Reset();
    pid_t pid = sandbox.Start(Wget(bb));
    ASSERT_GT(pid, 0);
    const double first = FirstByteOf(1);
    ASSERT_GT(first, 0) << "the download did not start";
    SleepUntil(first + 3);
    Reg({"add", AppKey(bb), "DLLimit", "--type", "text", "--data",
         std::to_string(static_cast<long>(kAfter))});
    const double changed = Now();
    SleepUntil(changed + 3.2);
    kill(pid, SIGKILL);
    sandbox.Wait(pid, 10s);
    auto t = source.Last();
    ASSERT_TRUE(t);
    const double before = static_cast<double>(t->Between(first + 1, first + 3)) / 2 / kBefore;
    const double after = static_cast<double>(t->Between(changed + 1, changed + 3)) / 2 / kAfter;
    std::printf("[ figures  ] %.3f of the first limit, %.3f of the lowered one\n", before, after);
    // Loopback's 64 kB segments are a sixth of two seconds at 200 kB/s; unlowered, the
    // second figure would be 4.
    EXPECT_LE(before, 1.3) << "the first limit does not hold";
    EXPECT_GE(before, 0.6) << "the download stalled under the first limit";
    EXPECT_LE(after, 2.0) << "the lowered limit does not hold";
    EXPECT_GE(after, 0.5) << "the download stalled under the lowered limit";
}

// Two programs on a full line with prioritisation on (MABR 80), one High and one Low: the
// allocation reserves 80% of the line by their weights 3 and 1 and splits the rest evenly,
// 70/30.
TEST_F(KernelPathLimits, HighAndLowSplitAFullLineAsTheAllocationPrescribes) {
    constexpr uint32_t kLine = 600 * 1024;
    FullLine(kLine, 80);
    const std::string apps = root.Path() + "/apps";
    ASSERT_EQ(mkdir(apps.c_str(), 0755), 0);
    const std::string high = apps + "/busybox-high", low = apps + "/busybox-low";
    for (const std::string& copy : {high, low}) {
        std::filesystem::copy_file(Real("/bin/busybox"), copy);
        ASSERT_EQ(chmod(copy.c_str(), 0755), 0);
        Reg({"add", AppKey(copy), "perms", "--type", "binary", "--data", "070101"});
    }
    Reg({"add", AppKey(high), "priority", "--type", "int", "--data", "0"});
    Reg({"add", AppKey(low), "priority", "--type", "int", "--data", "2"});
    ASSERT_NO_FATAL_FAILURE(StartServed());
    source.Reset();
    pid_t h = sandbox.Start(Wget(high));
    ASSERT_GT(FirstByteOf(1), 0) << "the High download did not start";
    pid_t l = sandbox.Start(Wget(low));
    const double both = FirstByteOf(2);
    ASSERT_GT(both, 0) << "the Low download did not start";
    SleepUntil(both + 7.2);
    kill(h, SIGKILL);
    kill(l, SIGKILL);
    sandbox.Wait(h, 10s);
    sandbox.Wait(l, 10s);
    auto all = source.Connections();
    ASSERT_EQ(all.size(), 2u);
    // From the third second on, once the shares have followed the rates.
    const double fromHigh = static_cast<double>(all[0]->Between(both + 3, both + 7));
    const double fromLow = static_cast<double>(all[1]->Between(both + 3, both + 7));
    ASSERT_GT(fromHigh + fromLow, 0);
    EXPECT_NEAR(fromHigh / (fromHigh + fromLow), 0.70, 0.10)
        << fromHigh << " bytes High against " << fromLow << " Low";
    EXPECT_NEAR((fromHigh + fromLow) / 4 / kLine, 1, 0.15) << "the line, full and no more";
}

// A process of a user without a controller of its own (a system service, as apt's
// downloads run) is root's controller's, and held to the whole computer's limit.
TEST_F(KernelPathLimits, AnotherUsersProgramIsHeldToTheWholeComputersLimit) {
    constexpr double kLimit = 300 * 1024;
    AllowUnknown();
    Reg({"add", kSystem, "LimDL", "--type", "text", "--data", "True"});
    Reg({"add", kSystem, "DLLimit", "--type", "text", "--data",
         std::to_string(static_cast<long>(kLimit))});
    ASSERT_NO_FATAL_FAILURE(StartServed());
    auto t = Download({"/usr/bin/curl", "-sS", "--noproxy", "*", "-o", "/dev/null", SourceUrl()}, 5,
                      kNobody);
    ASSERT_TRUE(t);
    EXPECT_LE(t->Rate(4.5, 1) / kLimit, 1.15) << "the limit does not hold";
    EXPECT_GE(t->Rate(4.5, 1) / kLimit, 0.7) << "held far below the limit";
}

} // namespace
} // namespace vq::test
