/*
 * Turns numbers and date-times into text in the user's locale. A date-time is a double whose whole
 * part counts days from day zero and whose fraction is the time of day. FormatDateTime splits it
 * through DateTimeToQt, then prints date and time separately because the time pattern is edited
 * first.
 */
#include "shell/Format.h"

#include <cmath>

#include <QLocale>

namespace vq {
namespace {

constexpr qint64 kMsPerDay = 86400000;
const QDate kDayZero(1899, 12, 30);

// The locale's long time format without the time zone, which the log does not show.
QString TimeFormatWithoutZone(const QLocale& locale) {
    const QString format = locale.timeFormat(QLocale::LongFormat);
    QString result;
    bool quoted = false;
    for (const QChar c : format) {
        if (c == u'\'')
            quoted = !quoted;
        // A t inside quotes is literal text and stays; outside them "h:mm:ss t" becomes "h:mm:ss"
        // once trimmed.
        if (!quoted && c == u't')
            continue;
        result += c;
    }
    return result.trimmed();
}

} // namespace

std::string FormatNumber(double value) noexcept {
    try {
        if (!std::isfinite(value))
            return "0";
        return QLocale().toString(value, 'f', 1).toStdString();
    } catch (...) {
        return "0";
    }
}

QDateTime DateTimeToQt(double days) {
    // Rounding down keeps the fraction from going negative before day zero: -1.25 gives day -2 and
    // 0.75, so 28 December 1899 18:00.
    const double whole = std::floor(days);
    qint64 ms = std::llround((days - whole) * static_cast<double>(kMsPerDay));
    qint64 day = static_cast<qint64>(whole);
    // Rounding can reach a full day, which QTime can not hold: 0.9999999999 gives 86400000 ms and
    // becomes midnight of the next day.
    if (ms >= kMsPerDay) {
        ms -= kMsPerDay;
        ++day;
    }
    return QDateTime(kDayZero.addDays(day), QTime::fromMSecsSinceStartOfDay(static_cast<int>(ms)));
}

double QtToDateTime(const QDateTime& dateTime) {
    const double day = static_cast<double>(kDayZero.daysTo(dateTime.date()));
    return day + dateTime.time().msecsSinceStartOfDay() / static_cast<double>(kMsPerDay);
}

std::string FormatDateTime(double days) {
    const QLocale locale;
    const QDateTime dt = DateTimeToQt(days);
    return (locale.toString(dt.date(), QLocale::ShortFormat) + u' ' +
            locale.toString(dt.time(), TimeFormatWithoutZone(locale)))
        .toStdString();
}

} // namespace vq
