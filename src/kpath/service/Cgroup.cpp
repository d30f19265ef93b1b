#include "kpath/service/Cgroup.h"

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <sstream>
#include <sys/stat.h>
#include <vector>

namespace vq::kpath {
namespace {

// mountinfo writes blanks, tabs, line breaks and backslashes in paths as \ooo.
std::string Unescape(const std::string& field) {
    std::string out;
    for (size_t i = 0; i < field.size(); ++i) {
        if (field[i] == '\\' && i + 3 < field.size() && field[i + 1] >= '0' &&
            field[i + 1] <= '3' && field[i + 2] >= '0' && field[i + 2] <= '7' &&
            field[i + 3] >= '0' && field[i + 3] <= '7') {
            out += static_cast<char>((field[i + 1] - '0') * 64 + (field[i + 2] - '0') * 8 +
                                     (field[i + 3] - '0'));
            i += 3;
        } else {
            out += field[i];
        }
    }
    return out;
}

} // namespace

std::string FindCgroup2(const std::string& mountinfo) {
    std::istringstream lines(mountinfo);
    std::string line;
    std::string found;
    while (std::getline(lines, line)) {
        // id parent major:minor root mount-point options [optional fields] - type source ...
        std::istringstream in(line);
        std::vector<std::string> fields;
        for (std::string f; in >> f;)
            fields.push_back(f);
        size_t dash = 6;
        while (dash < fields.size() && fields[dash] != "-")
            ++dash;
        if (fields.size() < 5 || dash + 1 >= fields.size() || fields[dash + 1] != "cgroup2")
            continue;
        const std::string mountPoint = Unescape(fields[4]);
        if (fields[3] == "/")
            return mountPoint;
        if (found.empty())
            found = mountPoint;
    }
    return found;
}

std::string AttachPoint(const std::string& hierarchy, const std::string& requested,
                        std::string& error) {
    const std::string& wanted = requested.empty() ? hierarchy : requested;
    char real[PATH_MAX];
    char base[PATH_MAX];
    if (!realpath(wanted.c_str(), real)) {
        error = "no cgroup " + wanted + ": " + std::strerror(errno);
        return {};
    }
    if (!realpath(hierarchy.c_str(), base)) {
        error = "no cgroup v2 hierarchy at " + hierarchy + ": " + std::strerror(errno);
        return {};
    }
    struct stat st {};
    if (stat(real, &st) != 0 || !S_ISDIR(st.st_mode)) {
        error = wanted + " is no cgroup folder";
        return {};
    }
    const std::string path = real;
    const std::string root = base;
    if (path != root && path.compare(0, root.size() + 1, root + "/") != 0) {
        error = wanted + " is outside the cgroup v2 hierarchy at " + root;
        return {};
    }
    return path;
}

std::string CgroupName(const std::string& hierarchy, const std::string& attached) {
    char base[PATH_MAX];
    const std::string root = realpath(hierarchy.c_str(), base) ? std::string(base) : hierarchy;
    if (attached.size() > root.size() && attached.compare(0, root.size() + 1, root + "/") == 0)
        return attached.substr(root.size());
    return "/";
}

} // namespace vq::kpath
