#pragma once

// Whether the kernel path manages a process: the service watches, permits and limits every
// process in or below one cgroup (it names it in KP_CGROUP), and a module in such a process
// steps aside so that nothing is managed twice.

#include <cstdint>
#include <string>
#include <string_view>

namespace vq {

class TxoKernelLink;

// The path that a KP_CGROUP record carries, when it is one this controller can trust to
// compare with: absolute, no "." or ".." parts, no empty parts, no control characters, and
// terminated within `size` bytes. Empty otherwise. "/" stays "/"; a trailing "/" goes.
std::string CgroupRoot(const char* record, size_t size);

// The cgroup v2 path of a process ("0::" line of /proc/<pid>/cgroup); empty when it can not
// be read (ended, or no cgroup v2 line).
std::string CgroupOf(int32_t pid);
// The real user id of a process; false when it can not be read.
bool ProcessUid(int32_t pid, uint32_t& uid);

// Whether `cgroup` is `root` or below it (both as CgroupRoot gives them).
bool CgroupWithin(std::string_view cgroup, std::string_view root);

// The kernel path manages `pid` for this controller: the link is welcomed and named its
// cgroup, the service serves this controller's own user, the process is that user's and
// lives in or below the service's cgroup. A process that moves to another cgroup later
// stays as it was told: the answer holds for the process it was asked for, at that time.
bool KernelPathManages(const TxoKernelLink& link, int32_t pid);

} // namespace vq
