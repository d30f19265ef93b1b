#include "tools/Reporter.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <vector>

#include <arpa/inet.h>
#include <fcntl.h>
#include <sys/utsname.h>
#include <unistd.h>

#include "platform/Catalog.h"
#include "platform/Clock.h"
#include "platform/Paths.h"
#include "platform/DataFile.h"
#include "platform/RegularFile.h"
#include "platform/WindowLookup.h"
#include "provider/LSPInstall.h"
#include "services/EventLogger.h"
#include "services/Logger.h"
#include "shell/ErrorLog.h"
#include "shell/Format.h"
#include "shell/Version.h"

namespace vq {
namespace {

constexpr size_t kMaxErrorLog = 64 * 1024;

// The text of an open file, at most `limit` bytes; empty when it was not opened (fd < 0).
std::string ReadText(int fd, size_t limit) {
    if (fd < 0)
        return {};
    std::string text;
    char buffer[4096];
    ssize_t n = 0;
    while (text.size() < limit && (n = ::read(fd, buffer, sizeof buffer)) > 0)
        text.append(buffer, static_cast<size_t>(n));
    ::close(fd);
    if (text.size() > limit)
        text.resize(limit);
    return text;
}

// A variable that is set but empty reads the same as one that is absent.
std::string Env(const char* name) {
    const char* value = std::getenv(name);
    return value && *value ? value : "(not set)";
}

std::string Distribution() {
    std::istringstream lines(ReadText(OpenRegularFile("/etc/os-release", O_RDONLY, 0), 16 * 1024));
    std::string line;
    while (std::getline(lines, line)) {
        if (line.rfind("PRETTY_NAME=", 0) != 0)
            continue;
        std::string value = line.substr(12);
        if (value.size() >= 2 && (value.front() == '"' || value.front() == '\''))
            value = value.substr(1, value.size() - 2);
        return value;
    }
    return "unknown";
}

std::string Kernel() {
    utsname u{};
    if (::uname(&u) != 0)
        return "unknown";
    return std::string(u.sysname) + " " + u.release + " " + u.version + " " + u.machine;
}

std::string Tray() {
    // Three answers are possible: an empty optional means the question could not be asked, which
    // differs from a tray that is absent.
    const std::optional<bool> present = SystemTrayPresent();
    if (!present)
        return "unknown (no X11 display)";
    return *present ? "present" : "absent";
}

std::string EventLine(const TxoEventRecord& r) {
    // Ports are held in network byte order: the bytes 1F 90 print as 8080. A local port of 0
    // prints as "n/a".
    const uint16_t localPort = ntohs(r.Local.port);
    return FormatDateTime(r.Time) + "  " + r.ApplicationName() + "  " +
           AddressText(r.Remote.address) + "  " +
           (r.Direction == EventIncoming ? "Incoming" : "Outgoing") + "  local port " +
           (localPort == 0 ? std::string("n/a") : std::to_string(localPort)) + "  remote port " +
           std::to_string(ntohs(r.Remote.port)) + "  " +
           (r.Action == EventBlocked ? "Blocked" : "Allowed");
}

void Section(std::ostringstream& out, const char* title) {
    out << "\n== " << title << " ==\n";
}

} // namespace

std::string BuildProblemReport() {
    std::ostringstream out;
    out << "Vaquor problem report\n";
    out << "Written: " << FormatDateTime(Clock::Now()) << "\n";
    out << "Version: " << GetVersionText() << "\n";

    Section(out, "System");
    out << "Distribution: " << Distribution() << "\n";
    out << "Kernel: " << Kernel() << "\n";

    Section(out, "Desktop");
    out << "Desktop: " << Env("XDG_CURRENT_DESKTOP") << "\n";
    out << "Session type: " << Env("XDG_SESSION_TYPE") << "\n";
    out << "X11 display: " << (std::getenv("DISPLAY") ? "yes" : "no") << "\n";
    out << "Wayland display: " << (std::getenv("WAYLAND_DISPLAY") ? "yes" : "no") << "\n";
    out << "System tray: " << Tray() << "\n";

    Section(out, "Provider module");
    const CatalogLocation where = CatalogLocation::Default();
    out << "Module: " << ProviderPath()
        << (::access(ProviderPath().c_str(), R_OK) == 0 ? "" : " (missing)") << "\n";
    out << "Catalog: " << where.Catalog << "\n";
    std::string problem;
    try {
        problem = ProviderProblem(where);
    } catch (const std::exception& e) {
        problem = std::string("can not be checked: ") + e.what();
    }
    out << "Registered: " << (problem.empty() ? "yes" : "no") << "\n";
    if (!problem.empty())
        out << "Problem: " << problem << "\n";

    Section(out, "Error log");
    // A data file: nothing is read through a link (the report would carry another file).
    const std::string errors =
        ReadText(OpenDataFileToRead(ErrorLogPath(), UINT64_MAX), kMaxErrorLog);
    out << (errors.empty() ? "(empty)\n" : errors);
    if (!errors.empty() && errors.back() != '\n')
        out << "\n";

    const std::vector<std::string> records = ReadLogRecords(
        HomeFolder() + "events.log", sizeof(TxoEventRecord), TxoEventLogger::kCapacity);
    Section(out, "Events (newest first)");
    if (records.empty())
        out << "(none)\n";
    int shown = 0;
    for (auto it = records.rbegin(); it != records.rend() && shown < kReportedEvents; ++it) {
        TxoEventRecord record;
        std::memcpy(&record, it->data(), sizeof record);
        out << EventLine(record) << "\n";
        ++shown;
    }
    return out.str();
}

std::string WriteProblemReport(const std::string& text) {
    const std::string folder = HomeFolder();
    if (!MakeFolders(folder))
        throw std::runtime_error("can not make the folder " + folder);
    const std::time_t now = std::time(nullptr);
    std::tm local{};
    localtime_r(&now, &local);
    char stamp[32];
    std::strftime(stamp, sizeof stamp, "%Y%m%d-%H%M%S", &local);
    // The stamp is exact to the second, so reports of the same second get a suffix: none for the
    // first, then "-1" up to "-99".
    for (int n = 0; n < 100; ++n) {
        const std::string path = folder + "problem-report-" + stamp +
                                 (n == 0 ? std::string() : "-" + std::to_string(n)) + ".txt";
        // O_EXCL makes an existing name fail with EEXIST instead of being overwritten, and the
        // loop then tries the next suffix. Any other error ends the attempt at once.
        const int fd =
            ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
        if (fd < 0 && errno == EEXIST)
            continue;
        if (fd < 0)
            throw std::runtime_error("can not write " + path + ": " + std::strerror(errno));
        size_t done = 0;
        // One write may take only part of the text. If 4096 of 10000 bytes go out, the next call
        // starts at offset 4096 with 5904 left.
        while (done < text.size()) {
            const ssize_t w = ::write(fd, text.data() + done, text.size() - done);
            if (w < 0 && errno == EINTR)
                continue;
            if (w <= 0) {
                // Saved because close and unlink can change errno before the message is built. The
                // unlink keeps a partly written report from staying behind.
                const int error = errno;
                ::close(fd);
                ::unlink(path.c_str());
                throw std::runtime_error("can not write " + path + ": " + std::strerror(error));
            }
            done += static_cast<size_t>(w);
        }
        // Some file systems report a failed write only at close, so the path is returned only
        // after close succeeds.
        if (::close(fd) != 0)
            throw std::runtime_error("can not write " + path + ": " + std::strerror(errno));
        return path;
    }
    throw std::runtime_error("too many problem reports in " + folder + " this second");
}

} // namespace vq
