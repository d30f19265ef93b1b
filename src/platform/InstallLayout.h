#pragma once

// Where the programs find what ships with them. In the build tree everything lies in one
// folder, build/bin/. In an installed tree the programs lie in <prefix>/bin/, the provider
// module in <prefix>/lib/<multiarch>/vaquor/ and the shared files in <prefix>/share/vaquor/;
// the build compiles in those two folders relative to the prefix. Header-only, because vqrun
// (which links nothing of ours) needs the same answer.

#include <string>
#include <sys/stat.h>

#ifndef VAQUOR_MODULE_DIR
#define VAQUOR_MODULE_DIR "lib/vaquor"
#endif
#ifndef VAQUOR_SHARE_DIR
#define VAQUOR_SHARE_DIR "share/vaquor"
#endif

namespace vq {

inline constexpr const char* kModuleFileName = "libvqsp32.so";

// The prefix of an installed tree whose programs lie in `programFolder` (with or without a
// trailing '/'), with a trailing '/'; empty when that folder is no "bin" folder or the tree
// holds no provider module where the installed layout puts it.
inline std::string InstalledPrefix(std::string programFolder) {
    while (!programFolder.empty() && programFolder.back() == '/')
        programFolder.pop_back();
    const auto slash = programFolder.rfind('/');
    if (slash == std::string::npos ||
        programFolder.compare(slash + 1, std::string::npos, "bin") != 0)
        return {};
    const std::string prefix = programFolder.substr(0, slash + 1);
    const std::string module = prefix + VAQUOR_MODULE_DIR + "/" + kModuleFileName;
    struct stat st {};
    if (stat(module.c_str(), &st) != 0 || !S_ISREG(st.st_mode))
        return {};
    return prefix;
}

} // namespace vq
