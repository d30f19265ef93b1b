#include "shell/ErrorLog.h"

#include "platform/Clock.h"
#include "platform/Paths.h"
#include "shell/Format.h"

#include <cstdio>
#include <deque>
#include <fstream>
#include <mutex>
#include <sstream>

#include <unistd.h>

namespace vq {
namespace {

constexpr size_t kKeptLines = 100;

std::deque<std::string> LoadLines(const std::string& path) {
    std::deque<std::string> lines;
    std::ifstream in(path, std::ios::binary);
    std::string line;
    while (std::getline(in, line)) {
        if (!line.empty() && line.back() == '\r')
            line.pop_back();
        lines.push_back(std::move(line));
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
        std::deque<std::string> lines = LoadLines(path);
        while (lines.size() > kKeptLines)
            lines.pop_back();
        lines.push_front(FormatDateTime(Clock::Now()) + " - vq: Error: " + OneLine(message));

        std::ostringstream text;
        for (const auto& line : lines)
            text << line << "\r\n";
        // Replace the file whole, so a crash midway leaves the old log, not half of it.
        const std::string temp = path + ".tmp" + std::to_string(getpid());
        {
            std::ofstream out(temp, std::ios::binary | std::ios::trunc);
            out << text.str();
            out.flush();
            if (!out) {
                out.close();
                std::remove(temp.c_str());
                return;
            }
        }
        if (std::rename(temp.c_str(), path.c_str()) != 0)
            std::remove(temp.c_str());
    } catch (...) {
        // The entry is lost; the log never disturbs its caller.
    }
}

} // namespace vq
