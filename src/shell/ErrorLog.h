#pragma once

#include <string>

namespace vq {

// Puts one line at the top of the error log "vqlg.dat" in the data folder, keeping at
// most 101 lines of at most 4 kB each (longer entries are cut). The log is a data file
// (platform/DataFile.h): a link, FIFO or folder under its name, or a file larger than such a
// log can be, is replaced or set aside and said in the new log. Never raises: when the file
// may not be read (its access) or can not be written, the entry goes to standard error.
void LogError(const std::string& message) noexcept;

// Full path of the error log.
std::string ErrorLogPath();

} // namespace vq
