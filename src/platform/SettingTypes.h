#pragma once

// What vqreg knows of the values the program reads, so that a write the program would
// silently ignore is refused with a reason instead.

#include <optional>
#include <string>

#include "platform/Registry.h"

namespace vq {

// The type the program reads the value `name` of `key` as (key normalised, as
// NormalizeKey gives it); none for values it does not read.
std::optional<RegType> ExpectedType(const std::string& key, const std::string& name);

// Why the program would not take `text` as the text value `name` of `key` for what it
// means (a limit, "ULLimit" or "DLLimit" of an application or of the system, is a whole
// number of bytes per second from 1 to 2147483647); empty when it would, or when the
// program does not read that value.
std::string TextProblem(const std::string& key, const std::string& name, const std::string& text);

// For an application's key (\SOFTWARE\Vaquor\Applications\<path>), the path; else empty.
std::string ApplicationPathOf(const std::string& key);
// The key of the application at path.
std::string ApplicationKey(const std::string& path);

// The type's word on vqreg's command line (text, int, binary).
const char* TypeWord(RegType type);

} // namespace vq
