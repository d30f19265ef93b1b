#pragma once

// Where the service attaches: the cgroup v2 hierarchy as /proc/self/mountinfo names it, and
// a folder inside it.

#include <string>

namespace vq::kpath {

// The mount point of the cgroup v2 hierarchy in a mountinfo text (pure v2 at
// /sys/fs/cgroup, the hybrid layout's /sys/fs/cgroup/unified, or wherever it is); empty
// when none is mounted. A mount of the hierarchy's root wins over one of a sub-folder.
std::string FindCgroup2(const std::string& mountinfo);

// The folder to attach to: the hierarchy itself when `requested` is empty, else the real
// path of `requested`, which must be a folder inside the hierarchy (symbolic links
// resolved before the check). Empty, with the reason in `error`, otherwise.
std::string AttachPoint(const std::string& hierarchy, const std::string& requested,
                        std::string& error);

// The attach point as /proc/<pid>/cgroup's "0::" line names it: its path below the
// hierarchy, "/" for the hierarchy itself (both as AttachPoint and FindCgroup2 give them).
std::string CgroupName(const std::string& hierarchy, const std::string& attached);

} // namespace vq::kpath
