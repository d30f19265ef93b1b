#include "shell/ColorSchemes.h"

#include "platform/Paths.h"
#include "shell/ErrorLog.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sys/stat.h>
#include <unistd.h>

namespace vq {
namespace {

namespace fs = std::filesystem;

constexpr const char* kExtension = ".ncs";
constexpr const char* kDefaultScheme = "default.ncs";

bool IsFolder(const std::string& path) {
    struct stat st {};
    return stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

bool Exists(const std::string& path) {
    struct stat st {};
    return lstat(path.c_str(), &st) == 0;
}

// Writes the copy under a temporary name and links it into place, so a reader never sees
// half a scheme and a scheme made meanwhile by someone else is kept. "" or the reason.
std::string CopyScheme(const std::string& from, const std::string& to) {
    std::ifstream in(from, std::ios::binary);
    const std::string text{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    if (!in.good() && !in.eof())
        return "can not read " + from;
    const std::string temp = to + ".tmp" + std::to_string(getpid());
    const int fd = open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0)
        return "can not write " + temp + ": " + std::strerror(errno);
    int error = 0;
    for (size_t done = 0; error == 0 && done < text.size();) {
        const ssize_t n = write(fd, text.data() + done, text.size() - done);
        if (n > 0)
            done += static_cast<size_t>(n);
        else if (n == 0)
            error = ENOSPC;
        else if (errno != EINTR)
            error = errno;
    }
    if (close(fd) != 0 && error == 0)
        error = errno;
    std::string problem;
    if (error != 0)
        problem = "can not write " + temp + ": " + std::strerror(error);
    else if (link(temp.c_str(), to.c_str()) != 0 && errno != EEXIST)
        problem = "can not write " + to + ": " + std::strerror(errno);
    unlink(temp.c_str());
    return problem;
}

} // namespace

std::string SchemeFolder() {
    return HomeFolder() + "config/";
}

std::string ShippedSchemeFolder() {
    const std::string program = ProgramFolder();
    for (const std::string& folder : {program + "config/", program + "../share/vaquor/config/"})
        if (IsFolder(folder))
            return folder;
    return {};
}

void InstallShippedSchemes(const std::string& shipped, const std::string& target) {
    if (shipped.empty() || !IsFolder(shipped))
        return;
    const bool firstRun = !Exists(target);
    std::error_code ec;
    for (fs::directory_iterator it(shipped, ec), end; !ec && it != end; it.increment(ec)) {
        const fs::path& from = it->path();
        const std::string name = from.filename().string();
        if (from.extension() != kExtension || !it->is_regular_file(ec))
            continue;
        if (!firstRun && name != kDefaultScheme)
            continue;
        const std::string to = (fs::path(target) / name).string();
        if (Exists(to))
            continue;
        if (!MakeFolders(target)) {
            LogError("colour schemes: can not create " + target);
            return;
        }
        if (const std::string problem = CopyScheme(from.string(), to); !problem.empty())
            LogError("colour scheme " + name + ": " + problem);
    }
}

void InstallShippedSchemes() {
    InstallShippedSchemes(ShippedSchemeFolder(), SchemeFolder());
}

} // namespace vq
