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

// For an application's key (\SOFTWARE\Vaquor\Applications\<path>), the path; else empty.
std::string ApplicationPathOf(const std::string& key);
// The key of the application at path.
std::string ApplicationKey(const std::string& path);

// The type's word on vqreg's command line (text, int, binary).
const char* TypeWord(RegType type);

} // namespace vq
