#include "shell/ErrorLog.h"

#include "platform/Clock.h"
#include "platform/Paths.h"
#include "platform/RegularFile.h"
#include "shell/Format.h"

#include <cerrno>
#include <cstdio>
#include <deque>
#include <fcntl.h>
#include <mutex>
#include <sstream>

#include <unistd.h>

namespace vq {
namespace {

constexpr size_t kKeptLines = 100;

// The log's lines; false when the file exists but can not be read as the log (not a
// regular file, no access): it is then left alone.
bool LoadLines(const std::string& path, std::deque<std::string>& lines) {
    const int fd = OpenRegularFile(path, O_RDONLY);
    if (fd < 0)
        return errno == ENOENT;
    std::string text;
    char buf[8192];
    ssize_t n;
    while ((n = read(fd, buf, sizeof buf)) != 0) {
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0) {
            close(fd);
            return false;
        }
        text.append(buf, static_cast<size_t>(n));
    }
    close(fd);
    std::istringstream in(text);
    std::string line;
    while (std::getline(in, line)) {
        if (!line.empty() && line.back() == '\r')
            line.pop_back();
        lines.push_back(std::move(line));
    }
    return true;
}

// Creates the file anew with the text, readable by the user alone. Whatever a crash left
// under the name goes first, so that a FIFO there can not hold the write up.
bool WriteNewFile(const std::string& path, const std::string& text) {
    unlink(path.c_str());
    const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0)
        return false;
    size_t done = 0;
    while (done < text.size()) {
        const ssize_t n = write(fd, text.data() + done, text.size() - done);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            break;
        done += static_cast<size_t>(n);
    }
    return close(fd) == 0 && done == text.size();
}

// One entry is one line: line breaks inside a message would split it.
std::string OneLine(std::string text) {
    for (char& c : text)
        if (c == '\r' || c == '\n')
            c = ' ';
    return text;
}

} // namespace

std::string ErrorLogPath() {
    return HomeFolder() + "vqlg.dat";
}

void LogError(const std::string& message) noexcept {
    try {
        // Callers on worker threads must not mix their lines into one file write.
        static std::mutex mutex;
        std::lock_guard lock(mutex);
        const std::string path = ErrorLogPath();
        MakeFolders(HomeFolder());
        std::deque<std::string> lines;
        const std::string entry =
            FormatDateTime(Clock::Now()) + " - vq: Error: " + OneLine(message);
        if (!LoadLines(path, lines)) {
            // The log itself is the trouble: say so where someone may still read it.
            const int error = errno;
            std::fprintf(stderr, "vaquor: error log %s: %s; lost entry: %s\n", path.c_str(),
                         OpenErrorText(error).c_str(), entry.c_str());
            return;
        }
        while (lines.size() > kKeptLines)
            lines.pop_back();
        lines.push_front(entry);

        std::ostringstream text;
        for (const auto& line : lines)
            text << line << "\r\n";
        // Replace the file whole, so a crash midway leaves the old log, not half of it.
        const std::string temp = path + ".tmp" + std::to_string(getpid());
        if (!WriteNewFile(temp, text.str()) || std::rename(temp.c_str(), path.c_str()) != 0) {
            std::remove(temp.c_str());
            std::fprintf(stderr, "vaquor: can not write the error log %s; lost entry: %s\n",
                         path.c_str(), entry.c_str());
        }
    } catch (...) {
        // The entry is lost; the log never disturbs its caller.
    }
}

} // namespace vq
