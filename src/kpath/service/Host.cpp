#include "kpath/service/Host.h"

#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <sstream>
#include <sys/stat.h>
#include <unistd.h>

namespace vq::kpath {
namespace {

// A small /proc file in one read; empty when unreadable.
std::string ReadSmall(const std::string& path) {
    const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return {};
    char buf[4096];
    std::string text;
    for (;;) {
        const ssize_t n = read(fd, buf, sizeof buf);
        if (n <= 0 || text.size() > 65536)
            break;
        text.append(buf, static_cast<size_t>(n));
    }
    close(fd);
    return text;
}

} // namespace

bool ParseStat(const std::string& text, int32_t& parent, uint64_t& startTime) {
    const size_t close = text.rfind(')');
    if (close == std::string::npos)
        return false;
    // Field 3 (state) follows the name; field 4 is the parent, field 22 the start time.
    std::istringstream in(text.substr(close + 1));
    std::string field;
    for (int number = 3; in >> field; ++number) {
        char* end = nullptr;
        if (number == 4) {
            const long value = std::strtol(field.c_str(), &end, 10);
            if (*end != '\0' || value < 0 || value > INT32_MAX)
                return false;
            parent = static_cast<int32_t>(value);
        } else if (number == 22) {
            const unsigned long long value = std::strtoull(field.c_str(), &end, 10);
            if (*end != '\0' || field[0] == '-')
                return false;
            startTime = value;
            return true;
        }
    }
    return false;
}

ProcessDetails ProcHost::Process(int32_t pid) {
    ProcessDetails d;
    if (pid <= 0)
        return d;
    const std::string dir = "/proc/" + std::to_string(pid);
    if (!ParseStat(ReadSmall(dir + "/stat"), d.Parent, d.StartTime))
        return d;
    std::istringstream status(ReadSmall(dir + "/status"));
    std::string line;
    bool haveUid = false;
    while (std::getline(status, line)) {
        unsigned long uid = 0;
        if (std::sscanf(line.c_str(), "Uid: %lu", &uid) == 1) {
            d.Uid = static_cast<uint32_t>(uid);
            haveUid = true;
            break;
        }
    }
    if (!haveUid)
        return d;
    d.Exists = true;
    char exe[4096];
    const ssize_t n = readlink((dir + "/exe").c_str(), exe, sizeof exe - 1);
    if (n > 0) {
        d.Path.assign(exe, static_cast<size_t>(n));
        static const std::string deleted = " (deleted)";
        if (d.Path.size() > deleted.size() &&
            d.Path.compare(d.Path.size() - deleted.size(), deleted.size(), deleted) == 0)
            d.Path.resize(d.Path.size() - deleted.size());
        if (d.Path[0] != '/')
            d.Path.clear(); // not a file of this mount namespace's tree
    }
    // The file itself, through the process's own link: right even when the path names
    // another file by now.
    struct stat st {};
    if (stat((dir + "/exe").c_str(), &st) == 0)
        d.Program = FileId{static_cast<uint64_t>(st.st_dev), static_cast<uint64_t>(st.st_ino)};
    // A pid that ended and was used again meanwhile: the links read may be the next
    // process's, so none of it is kept.
    int32_t parent = 0;
    uint64_t again = 0;
    if (!ParseStat(ReadSmall(dir + "/stat"), parent, again) || again != d.StartTime)
        return ProcessDetails{};
    return d;
}

bool ProcHost::FileOf(const std::string& path, FileId& id) {
    struct stat st {};
    if (path.empty() || path[0] != '/' || stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode))
        return false;
    id = FileId{static_cast<uint64_t>(st.st_dev), static_cast<uint64_t>(st.st_ino)};
    return true;
}

} // namespace vq::kpath
