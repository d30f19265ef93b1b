#pragma once

#include <string>

namespace vq {

// The program's version as "major.minor.patch.build", e.g. "1.0.0.1". Safe on any thread.
std::string GetVersionText();

} // namespace vq
