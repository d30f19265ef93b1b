#include "shell/ErrorLog.h"

#include "platform/Clock.h"
#include "platform/DataFile.h"
#include "platform/Paths.h"
#include "platform/RegularFile.h"
#include "shell/Format.h"

#include <cerrno>
#include <cstdio>
#include <deque>
#include <fcntl.h>
#include <mutex>

#include <unistd.h>

namespace vq {
namespace {

constexpr size_t kKeptLines = 100;
// An entry is cut to this many bytes: the log stays small whatever a message holds.
constexpr size_t kLineBytes = 4096;
// The most a log of this program can hold (its lines and their line ends); anything larger
// did not come from here and is set aside unread.
constexpr uint64_t kMaxBytes = (kKeptLines + 1) * (kLineBytes + 2);

std::string Cut(std::string line) {
    if (line.size() > kLineBytes)
        line.resize(kLineBytes);
    return line;
}

// The log's lines, newest first, at most kKeptLines of at most kLineBytes. A file that can
// not be read as the log (a link, a FIFO, a folder, an oversized file) reads as empty and
// is set aside by the write that follows; `error` says why when it was there but refused.
std::deque<std::string> LoadLines(const std::string& path, int& error) {
    std::deque<std::string> lines;
    std::string text;
    error = ReadDataFile(path, kMaxBytes, text);
    if (error == ENOENT)
        error = 0;
    for (size_t start = 0; start < text.size() && lines.size() < kKeptLines;) {
        size_t end = text.find('\n', start);
        if (end == std::string::npos)
            end = text.size();
        std::string line = text.substr(start, end - start);
        if (!line.empty() && line.back() == '\r')
            line.pop_back();
        lines.push_back(Cut(std::move(line)));
        start = end + 1;
    }
    return lines;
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
        const std::string stamp = FormatDateTime(Clock::Now()) + " - vq: Error: ";
        const std::string entry = Cut(stamp + OneLine(message));
        int refused = 0;
        std::deque<std::string> lines = LoadLines(path, refused);
        if (refused != 0 && refused != ELOOP && refused != ENOTSUP && refused != EFBIG) {
            // A log of ours that we may not read (its access, the disk): left as it is, and
            // the entry said where someone may still read it.
            std::fprintf(stderr, "vaquor: error log %s: %s; lost entry: %s\n", path.c_str(),
                         OpenErrorText(refused).c_str(), entry.c_str());
            return;
        }
        lines.push_front(entry);

        std::string text;
        auto render = [&] {
            text.clear();
            for (size_t i = 0; i < lines.size() && i <= kKeptLines; ++i)
                text += lines[i] + "\r\n";
        };
        render();
        // Replaced whole, so a crash midway leaves the old log, not half of it.
        std::string note;
        const int error = WriteDataFile(path, text, kMaxBytes, note);
        if (error != 0) {
            std::fprintf(stderr, "vaquor: can not write the error log %s: %s; lost entry: %s\n",
                         path.c_str(), OpenErrorText(error).c_str(), entry.c_str());
            return;
        }
        if (note.empty() && refused != 0)
            note = path + " could not be read (" + OpenErrorText(refused) + "): started anew";
        if (!note.empty()) {
            // What was wrong with the log goes into the new one, after the entry.
            lines.insert(lines.begin() + 1, Cut(stamp + OneLine(note)));
            render();
            std::string again;
            WriteDataFile(path, text, kMaxBytes, again);
        }
    } catch (...) {
        // The entry is lost; the log never disturbs its caller.
    }
}

} // namespace vq
