#include "ui/HistoryPeriods.h"

#include <cmath>

#include <QDateTime>

#include "shell/Format.h"

namespace vq {
namespace {

// Days that a corrupt record's Start may lie past now before the record is ignored: a
// clock set back by a little still shows its runs, a wild value never spins out periods.
constexpr double kFutureSlackDays = 1;

int64_t SaturatingAdd(int64_t a, int64_t b) {
    int64_t sum;
    return __builtin_add_overflow(a, b, &sum) ? INT64_MAX : sum;
}

} // namespace

double AdvancePeriod(double time, int kind) {
    switch (kind) {
    case pkDaily:
        return time + 1;
    case pkWeekly:
        return time + 7;
    default: {
        // QDate::addMonths moves to the month's last day when it lacks the day.
        const QDateTime at = DateTimeToQt(time);
        return QtToDateTime(QDateTime(at.date().addMonths(1), at.time()));
    }
    }
}

void TxoPeriodSums::Add(const TSessionRecord& record) {
    if (!std::isfinite(record.Start) || now_ - record.Start > kHistoryDays ||
        record.Start > now_ + kFutureSlackDays || record.Uploaded < 0 || record.Downloaded < 0)
        return;
    if (!started_) {
        started_ = true;
        current_.Start = std::floor(record.Start);
        current_.End = AdvancePeriod(current_.Start, kind_);
    }
    while (current_.End < record.Start) {
        done_.push_back(current_);
        const double start = AdvancePeriod(current_.Start, kind_);
        current_ = THistoryPeriod{start, AdvancePeriod(start, kind_), 0, 0};
    }
    current_.Uploaded = SaturatingAdd(current_.Uploaded, record.Uploaded);
    current_.Downloaded = SaturatingAdd(current_.Downloaded, record.Downloaded);
}

std::vector<THistoryPeriod> TxoPeriodSums::Finish() const {
    std::vector<THistoryPeriod> periods = done_;
    if (started_)
        periods.push_back(current_);
    return periods;
}

} // namespace vq
