#include "platform/Clock.h"

#include <atomic>
#include <chrono>
#include <ctime>

namespace vq {
namespace {

std::atomic<bool> manual{false};
std::atomic<int64_t> manualTick{0};
std::atomic<double> manualNow{0.0};

constexpr double kMsPerDay = 86400000.0;

// Days from 1899-12-30 to 1970-01-01.
constexpr double kUnixEpochDays = 25569.0;

} // namespace

int64_t Clock::TickMs() {
    if (manual.load())
        return manualTick.load();
    using namespace std::chrono;
    return duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count();
}

double Clock::Now() {
    if (manual.load())
        return manualNow.load();
    timespec ts{};
    clock_gettime(CLOCK_REALTIME, &ts);
    // The zone's offset at that second. It is asked once per second: the link reads the
    // clock several times for every provider message, and the zone's rules cost far more
    // than the rest.
    thread_local time_t offsetSecond = -1;
    thread_local long offset = 0;
    if (ts.tv_sec != offsetSecond) {
        std::tm local{};
        localtime_r(&ts.tv_sec, &local);
        offset = local.tm_gmtoff;
        offsetSecond = ts.tv_sec;
    }
    // Local wall time: shift UTC seconds by the zone's offset at that instant.
    const double localSeconds = static_cast<double>(ts.tv_sec + offset) + ts.tv_nsec / 1e9;
    return kUnixEpochDays + localSeconds / 86400.0;
}

void Clock::SetManual(int64_t tickMs, double now) {
    manualTick.store(tickMs);
    manualNow.store(now);
    manual.store(true);
}

void Clock::Advance(int64_t ms) {
    manualTick.fetch_add(ms);
    double now = manualNow.load();
    while (!manualNow.compare_exchange_weak(now, now + static_cast<double>(ms) / kMsPerDay)) {
    }
}

void Clock::UseReal() {
    manual.store(false);
}

bool Clock::IsManual() {
    return manual.load();
}

double EncodeDateTime(int year, int month, int day, int hour, int minute, int second, int msec) {
    // Days from civil, proleptic Gregorian (H. Hinnant's algorithm).
    year -= month <= 2;
    const int era = (year >= 0 ? year : year - 399) / 400;
    const unsigned yoe = static_cast<unsigned>(year - era * 400);
    const unsigned doy = (153 * static_cast<unsigned>(month + (month > 2 ? -3 : 9)) + 2) / 5 +
                         static_cast<unsigned>(day) - 1;
    const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    const double daysSinceUnix = era * 146097.0 + static_cast<double>(doe) - 719468.0;
    const double time = ((hour * 60.0 + minute) * 60.0 + second) * 1000.0 + msec;
    return kUnixEpochDays + daysSinceUnix + time / kMsPerDay;
}

} // namespace vq
