#pragma once

#include <string>

namespace vq {

// Puts one line at the top of the error log "vqlg.dat" in the data folder, keeping at
// most 101 lines. Never raises: when the file cannot be read or written (or is no regular
// file, which is left alone), the entry goes to standard error instead.
void LogError(const std::string& message) noexcept;

// Full path of the error log.
std::string ErrorLogPath();

} // namespace vq
