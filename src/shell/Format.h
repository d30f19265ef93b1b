#pragma once

#include <string>

#include <QDateTime>

namespace vq {

// A number as the windows show it: the user's thousands and decimal separators and
// exactly one decimal ("1,234.6"); "0" when the value can not be formatted. Never raises.
std::string FormatNumber(double value) noexcept;

// A local date-time (days since 30 December 1899) as a QDateTime, and back.
QDateTime DateTimeToQt(double days);
double QtToDateTime(const QDateTime& dateTime);

// The user's short date and long time of a local date-time, e.g. "14.12.2026 15:36:02".
std::string FormatDateTime(double days);

} // namespace vq
