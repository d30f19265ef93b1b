#include "provider/KernelCgroup.h"

#include <cstring>
#include <unistd.h>

#include "platform/RegularFile.h"
#include "provider/KernelLink.h"

namespace vq {

namespace {

// The line of `text` that starts with `key`, without the key and the line's end.
std::string_view LineAfter(std::string_view text, std::string_view key) {
    for (size_t at = 0; at < text.size();) {
        size_t end = text.find('\n', at);
        if (end == std::string_view::npos)
            end = text.size();
        const std::string_view line = text.substr(at, end - at);
        if (line.substr(0, key.size()) == key)
            return line.substr(key.size());
        at = end + 1;
    }
    return {};
}

} // namespace

std::string CgroupRoot(const char* record, size_t size) {
    const size_t length = strnlen(record, size);
    if (length == 0 || length == size || record[0] != '/')
        return {};
    std::string_view path(record, length);
    for (const char c : path)
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F)
            return {};
    if (path.size() > 1 && path.back() == '/')
        path.remove_suffix(1);
    if (path == "/")
        return length == 1 ? "/" : std::string(); // "//" is no name of the root
    // Every part between the slashes is a name: an empty one, "." or ".." would let a
    // plain comparison of prefixes take a process elsewhere for one below the cgroup.
    for (size_t at = 1; at <= path.size();) {
        size_t end = path.find('/', at);
        if (end == std::string_view::npos)
            end = path.size();
        const std::string_view part = path.substr(at, end - at);
        if (part.empty() || part == "." || part == "..")
            return {};
        at = end + 1;
    }
    return std::string(path);
}

std::string CgroupOf(int32_t pid) {
    if (pid <= 0)
        return {};
    std::string text;
    if (ReadWholeFile("/proc/" + std::to_string(pid) + "/cgroup", text) != 0)
        return {};
    const std::string_view path = LineAfter(text, "0::");
    return path.empty() || path[0] != '/' ? std::string() : std::string(path);
}

bool ProcessUid(int32_t pid, uint32_t& uid) {
    if (pid <= 0)
        return false;
    std::string text;
    if (ReadWholeFile("/proc/" + std::to_string(pid) + "/status", text) != 0)
        return false;
    // "Uid:\treal\teffective\tsaved\tfs": the kernel path goes by the real one.
    std::string_view ids = LineAfter(text, "Uid:");
    while (!ids.empty() && (ids[0] == '\t' || ids[0] == ' '))
        ids.remove_prefix(1);
    uint64_t value = 0;
    size_t digits = 0;
    for (; digits < ids.size() && ids[digits] >= '0' && ids[digits] <= '9' && digits < 10; ++digits)
        value = value * 10 + static_cast<uint64_t>(ids[digits] - '0');
    if (digits == 0 || value > UINT32_MAX)
        return false;
    uid = static_cast<uint32_t>(value);
    return true;
}

bool CgroupWithin(std::string_view cgroup, std::string_view root) {
    if (root.empty() || cgroup.empty())
        return false;
    if (root == "/")
        return cgroup[0] == '/';
    return cgroup.substr(0, root.size()) == root &&
           (cgroup.size() == root.size() || cgroup[root.size()] == '/');
}

bool KernelPathManages(const TxoKernelLink& link, int32_t pid) {
    const std::string root = link.ManagedCgroup();
    if (root.empty() || !link.Connected() || link.ServedUid() != getuid())
        return false;
    uint32_t uid = 0;
    if (!ProcessUid(pid, uid) || uid != link.ServedUid())
        return false;
    return CgroupWithin(CgroupOf(pid), root);
}

} // namespace vq
