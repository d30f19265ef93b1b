#pragma once

// Where the controller and the provider module meet: $VAQUOR_RUNTIME_DIR, else
// $XDG_RUNTIME_DIR/vaquor, else /tmp/vaquor-<uid>. Header-only and allocation-free,
// because the provider module computes it inside other programs too.

#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <unistd.h>

namespace vq {

// Writes the runtime folder (no trailing slash) into buf; false when it does not fit.
inline bool RuntimeFolderPath(char* buf, size_t size) {
    int n;
    if (const char* dir = secure_getenv("VAQUOR_RUNTIME_DIR"); dir && *dir)
        n = std::snprintf(buf, size, "%s", dir);
    else if (const char* xdg = secure_getenv("XDG_RUNTIME_DIR"); xdg && *xdg)
        n = std::snprintf(buf, size, "%s/vaquor", xdg);
    else
        n = std::snprintf(buf, size, "/tmp/vaquor-%u", static_cast<unsigned>(getuid()));
    return n > 0 && static_cast<size_t>(n) < size;
}

} // namespace vq
