#pragma once

#include <cstdint>
#include <vector>

#include "ui/SessionFile.h"

namespace vq {

// Period kinds of the history: a day, a week, a calendar month.
enum THistoryPeriodKind { pkDaily = 0, pkWeekly = 1, pkMonthly = 2 };

// Only records that started within this many days before now are shown.
inline constexpr double kHistoryDays = 90;

struct THistoryPeriod {
    double Start = 0; // midnight
    double End = 0;   // Start advanced by one step
    int64_t Uploaded = 0;
    int64_t Downloaded = 0;
};

// One step of the kind: a day, seven days, or a calendar month on the same day of the month
// (the last day of a month that lacks it). The time of day is kept.
double AdvancePeriod(double time, int kind);

// Sums session records into consecutive periods. The first record within the window fixes
// the alignment (its midnight); a record belongs to the period its Start falls into, a Start
// exactly at a period's end to that period, and every period in between is emitted, empty
// ones with zero sums. Records that go back in time are added to the current period.
class TxoPeriodSums {
public:
    TxoPeriodSums(int kind, double now) : kind_(kind), now_(now) {}

    void Add(const TSessionRecord& record);
    // The periods so far, the current one last (nothing when no record was added).
    std::vector<THistoryPeriod> Finish() const;

private:
    int kind_;
    double now_;
    bool started_ = false;
    THistoryPeriod current_;
    std::vector<THistoryPeriod> done_;
};

} // namespace vq
