#pragma once

// The BPF programs, loaded and attached to one cgroup v2, behind the service's Kernel.

#include <memory>
#include <string>

#include "kpath/Kernel.h"

namespace vq::kpath {

// Loads the programs and attaches them to the cgroup at `cgroupPath` (a folder of the
// cgroup v2 hierarchy). They stay attached while the returned object lives, and only while
// this process runs (nothing is pinned). nullptr, with the reason in `error`, when the
// kernel or the privileges do not allow it.
std::unique_ptr<Kernel> LoadPrograms(const std::string& cgroupPath, std::string& error);

} // namespace vq::kpath
