#include "shell/Version.h"

#include <cstdio>

namespace vq {

std::string GetVersionText() {
    // "+ 0" keeps a part that the build left empty a valid 0.
    char text[64];
    std::snprintf(text, sizeof text, "%d.%d.%d.%d", (VAQUOR_VERSION_MAJOR + 0),
                  (VAQUOR_VERSION_MINOR + 0), (VAQUOR_VERSION_PATCH + 0),
                  (VAQUOR_VERSION_TWEAK + 0));
    return text;
}

} // namespace vq
