#pragma once

#include <string>

namespace vq {

// The text of a problem report: the program's version, the distribution and kernel, the
// desktop and whether a tray runs, the provider module's registration, the error log and
// the newest entries of the event log as the events window shows them. Only this user's
// own files are read; no traffic, no settings, no other address than the events' hosts.
std::string BuildProblemReport();

// Writes the text as a new file "problem-report-<date>-<time>.txt" in the data folder,
// readable by this user alone, and returns its path. Raises std::runtime_error.
std::string WriteProblemReport(const std::string& text);

// How many of the newest events the report lists.
inline constexpr int kReportedEvents = 20;

} // namespace vq
