#pragma once

#include <optional>
#include <string>

namespace vq {

// The desktop's autostart entry of the program: $XDG_CONFIG_HOME/autostart/vaquor.desktop
// (default ~/.config/autostart). Its Exec line holds the executable's full path.
std::string AutostartEntryPath();

// Writes the entry for `executable`, replacing any earlier one; raises std::runtime_error
// when it can not (or when the path can not be written in an Exec line at all).
void WriteAutostartEntry(const std::string& executable);
// Removes the entry; true when there was one, false when it was missing. Raises
// std::runtime_error on failure.
bool RemoveAutostartEntry();
// The program named by the entry's Exec line; none when there is no readable entry.
std::optional<std::string> ReadAutostartEntry();

// One argument quoted for an Exec line, and the reverse of a whole Exec value (its
// first argument). Exposed for tests.
std::string QuoteExecArgument(const std::string& argument);
std::optional<std::string> FirstExecArgument(const std::string& execValue);

} // namespace vq
