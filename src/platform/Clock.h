#pragma once

#include <cstdint>

namespace vq {

// The program's one source of time. Real by default; tests switch it to a manual
// clock and set both readings to exact instants.
class Clock {
public:
    // Monotonic milliseconds since an arbitrary start.
    static int64_t TickMs();
    // Local date-time as days since 30 December 1899, the fraction the time of day.
    static double Now();

    // Manual mode: the clock reads exactly what was set until UseReal().
    static void SetManual(int64_t tickMs, double now);
    // Moves both manual readings forward (a day has 86400000 ms).
    static void Advance(int64_t ms);
    static void UseReal();
    static bool IsManual();
};

// Days since 30 December 1899 of a local calendar date and time of day.
double EncodeDateTime(int year, int month, int day, int hour = 0, int minute = 0, int second = 0,
                      int msec = 0);

} // namespace vq
