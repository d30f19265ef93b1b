#include "model/ProcessProbe.h"

#include <cerrno>
#include <csignal>
#include <unistd.h>

#include "platform/WindowLookup.h"

#include <fstream>
#include <sstream>

namespace vq {
namespace {

std::function<uint64_t(int32_t)>& MainWindowLookup() {
    static std::function<uint64_t(int32_t)> lookup;
    return lookup;
}

std::function<std::string(uint64_t)>& WindowTextLookup() {
    static std::function<std::string(uint64_t)> lookup;
    return lookup;
}

// Field 22 of /proc/<pid>/stat; the command name (field 2) may hold blanks and
// parentheses, so counting starts after its last ")".
bool ReadStartTime(int32_t pid, uint64_t& startTime) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string line;
    if (!in || !std::getline(in, line))
        return false;
    // The last parenthesis counts: in "12 (a) b) S 1" the name is "a) b", and the rest starts with
    // field 3, "S".
    const size_t close = line.rfind(')');
    if (close == std::string::npos)
        return false;
    std::istringstream rest(line.substr(close + 1));
    std::string field;
    // After ")" come fields 3, 4, ...; the start time is the 20th of them.
    for (int i = 3; i <= 22; ++i) {
        if (!(rest >> field))
            return false;
    }
    try {
        // stoull throws for text that is no number or does not fit; both end as false, with
        // startTime untouched.
        startTime = std::stoull(field);
    } catch (...) {
        return false;
    }
    return true;
}

std::string ReadExe(int32_t pid, bool& deleted) {
    const std::string link = "/proc/" + std::to_string(pid) + "/exe";
    char buf[4096];
    const ssize_t n = readlink(link.c_str(), buf, sizeof buf);
    if (n <= 0 || static_cast<size_t>(n) >= sizeof buf)
        return {};
    std::string exe(buf, static_cast<size_t>(n));
    // An executable replaced on disk (an upgrade) keeps running: same program.
    const std::string suffix = " (deleted)";
    deleted = exe.size() > suffix.size() && exe.ends_with(suffix);
    if (deleted)
        exe.resize(exe.size() - suffix.size());
    return exe;
}

} // namespace

ProcessIdentity ReadProcessIdentity(int32_t pid) {
    ProcessIdentity id;
    if (pid <= 0)
        return id;
    id.Exists = ReadStartTime(pid, id.StartTime);
    if (id.Exists)
        id.Exe = ReadExe(pid, id.ExeDeleted);
    return id;
}

ProcessIdentity ReadProcessExe(int32_t pid) {
    ProcessIdentity id;
    if (pid > 0)
        id.Exe = ReadExe(pid, id.ExeDeleted);
    return id;
}

void CompleteIdentity(int32_t pid, ProcessIdentity& identity) {
    identity.Exists = pid > 0 && ReadStartTime(pid, identity.StartTime);
}

bool ProcessExists(int32_t pid) {
    // Signal 0 only tests; EPERM means that the process exists but belongs to someone else. Ids of
    // 0 and below would address process groups.
    return pid > 0 && (kill(pid, 0) == 0 || errno == EPERM);
}

std::string ReadCommandLine(int32_t pid) {
    constexpr size_t kMost = 2000;
    if (pid <= 0)
        return {};
    std::ifstream file("/proc/" + std::to_string(pid) + "/cmdline", std::ios::binary);
    // One byte more than the limit is requested, so reading 2001 bytes shows that the line is
    // longer.
    std::string raw(kMost + 1, '\0');
    file.read(raw.data(), static_cast<std::streamsize>(raw.size()));
    raw.resize(static_cast<size_t>(file.gcount()));
    const bool cut = raw.size() > kMost;
    if (cut)
        raw.resize(kMost);
    // Arguments end in a zero byte; the trailing ones go first, or they would turn into blanks
    // below.
    while (!raw.empty() && raw.back() == '\0')
        raw.pop_back();
    for (char& c : raw) {
        if (c == '\0' || c == '\n' || c == '\t')
            c = ' ';
        else if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F)
            c = '?';
    }
    return cut ? raw + "..." : raw;
}

void SetWindowLookup(std::function<uint64_t(int32_t)> mainWindow,
                     std::function<std::string(uint64_t)> windowText) {
    MainWindowLookup() = std::move(mainWindow);
    WindowTextLookup() = std::move(windowText);
}

uint64_t FindMainWindow(int32_t pid) {
    return MainWindowLookup() ? MainWindowLookup()(pid) : FindProcessMainWindow(pid);
}

std::string MainWindowText(uint64_t window) {
    if (window == 0)
        return {};
    if (WindowTextLookup())
        return WindowTextLookup()(window);
    return GetWindowTitle(static_cast<WindowHandle>(window));
}

} // namespace vq
