#include "shell/ColorSchemes.h"

#include "platform/Paths.h"
#include "platform/DataFile.h"
#include "shell/ErrorLog.h"

#include <algorithm>
#include <cctype>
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

// Does not follow links, so even a link that leads nowhere counts as existing and is left alone.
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
    // In the target's own folder, because a hard link can not cross file systems. The process
    // number keeps two running programs from writing to the same temporary file.
    const std::string temp = to + ".tmp" + std::to_string(getpid());
    const int fd = open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0)
        return "can not write " + temp + ": " + std::strerror(errno);
    int error = 0;
    // A write may take only part of the text. A count of zero is treated as a full disk, since
    // trying again might loop for ever.
    for (size_t done = 0; error == 0 && done < text.size();) {
        const ssize_t n = write(fd, text.data() + done, text.size() - done);
        if (n > 0)
            done += static_cast<size_t>(n);
        else if (n == 0)
            error = ENOSPC;
        else if (errno != EINTR)
            error = errno;
    }
    // Closing can report a write error that was held back until then; an earlier error is kept in
    // preference.
    if (close(fd) != 0 && error == 0)
        error = errno;
    // Unlike a rename, link fails when the name is taken, so an existing scheme is not replaced;
    // that case counts as success. Removing the temporary name afterwards leaves the linked file
    // in place.
    std::string problem;
    if (error != 0)
        problem = "can not write " + temp + ": " + std::strerror(error);
    else if (link(temp.c_str(), to.c_str()) != 0 && errno != EEXIST)
        problem = "can not write " + to + ": " + std::strerror(errno);
    unlink(temp.c_str());
    return problem;
}

// Both ends are given, so keys of different length never match, not even when one begins with the
// other. The casts are needed because std::tolower is undefined for negative values.
bool SameKey(const std::string& a, const std::string& b) {
    return std::equal(a.begin(), a.end(), b.begin(), b.end(), [](char x, char y) {
        return std::tolower(static_cast<unsigned char>(x)) ==
               std::tolower(static_cast<unsigned char>(y));
    });
}

// The key of a line, or none for a line without "=".
bool LineKey(const std::string& line, std::string& key) {
    // The first "=" divides the line, so "a=b=c" has the key "a" and the value "b=c". Blanks
    // before it belong to the key.
    const auto eq = line.find('=');
    if (eq == std::string::npos)
        return false;
    key = line.substr(0, eq);
    return true;
}

} // namespace

int TxoSchemeLines::Load(const std::string& path) {
    std::string text;
    if (const int error = ReadDataFile(path, kMaxBytes, text); error != 0)
        return error;
    std::vector<std::string> lines;
    for (size_t start = 0; start < text.size();) {
        size_t end = text.find('\n', start);
        if (end == std::string::npos)
            end = text.size();
        std::string line = text.substr(start, end - start);
        if (!line.empty() && line.back() == '\r')
            line.pop_back();
        lines.push_back(std::move(line));
        start = end + 1;
    }
    Lines = std::move(lines);
    return 0;
}

int TxoSchemeLines::Save(const std::string& path) const {
    // The schemes' folder is the data folder's own too: never written through a link.
    std::string note;
    const auto slash = path.rfind('/');
    const bool folder = slash == std::string::npos || MakeDataFolder(path.substr(0, slash), note);
    if (!note.empty())
        LogError("colour schemes: " + note);
    if (!folder)
        return errno ? errno : EIO;
    const int error = WriteDataFile(path, Text(), kMaxBytes, note);
    if (!note.empty())
        LogError("colour scheme: " + note);
    return error;
}

std::string TxoSchemeLines::Value(const std::string& key) const {
    std::string k;
    for (const std::string& line : Lines)
        if (LineKey(line, k) && SameKey(k, key))
            return line.substr(k.size() + 1);
    return {};
}

void TxoSchemeLines::SetValue(const std::string& key, const std::string& value) {
    std::string k;
    for (std::string& line : Lines) {
        if (LineKey(line, k) && SameKey(k, key)) {
            // Writes the key as the file spells it: setting "color" to 2 turns "Color=1" into
            // "Color=2".
            line = k + "=" + value;
            return;
        }
    }
    Lines.push_back(key + "=" + value);
}

std::string TxoSchemeLines::Text() const {
    std::string text;
    for (const std::string& line : Lines)
        text += line + "\r\n";
    return text;
}

bool IsSchemeName(const std::string& name) {
    // The length 2 is needed to make the NUL part of the set; without it the text would end at the
    // "/".
    return !name.empty() && name != "." && name != ".." &&
           name.find_first_of(std::string("/\0", 2)) == std::string::npos;
}

std::string SchemeFolder() {
    return HomeFolder() + "config/";
}

std::string ShippedSchemeFolder() {
    const std::string folder = SharedFolder() + "config/";
    return IsFolder(folder) ? folder : std::string();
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
        std::string note;
        const bool made = MakeDataFolder(target, note);
        if (!note.empty())
            LogError("colour schemes: " + note);
        if (!made) {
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
