#include "platform/Autostart.h"

#include "platform/Paths.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <stdexcept>

#include <unistd.h>

namespace vq {
namespace {

std::string ConfigHome() {
    // A relative XDG_CONFIG_HOME is ignored, as the base directory rules ask.
    if (const char* xdg = std::getenv("XDG_CONFIG_HOME"); xdg && *xdg && xdg[0] == '/')
        return xdg;
    const char* home = std::getenv("HOME");
    return std::string(home && *home ? home : "/tmp") + "/.config";
}

// Characters that make the desktop entry rules demand quoting of an Exec argument.
bool NeedsQuotes(const std::string& argument) {
    // Written bare, an empty argument would vanish from the line.
    if (argument.empty())
        return true;
    for (const char c : argument)
        if (std::strchr(" \t\"'\\><~|&;$*?#()`", c))
            return true;
    return false;
}

} // namespace

std::string AutostartEntryPath() {
    return ConfigHome() + "/autostart/vaquor.desktop";
}

// Quoting for the Exec line comes first, then the escapes of the entry file, so a backslash added
// by the first step is doubled by the second: /opt/a$b becomes "/opt/a\$b" and then "/opt/a\\$b".
std::string QuoteExecArgument(const std::string& argument) {
    for (const char c : argument)
        if (c == '\n' || c == '\r' || c == '\0')
            throw std::runtime_error("a path with a line break can not be started from an entry");
    std::string exec;
    if (!NeedsQuotes(argument)) {
        exec = argument;
    } else {
        // Inside quotes, `"`, "`", "$" and "\" are escaped with a backslash.
        exec = "\"";
        for (const char c : argument) {
            if (c == '"' || c == '`' || c == '$' || c == '\\')
                exec += '\\';
            exec += c;
        }
        exec += '"';
    }
    // Then the entry file's own rules: "%" starts a field code, "\" an escape.
    std::string value;
    for (const char c : exec) {
        if (c == '%')
            value += "%%";
        else if (c == '\\')
            value += "\\\\";
        else
            value += c;
    }
    return value;
}

std::optional<std::string> FirstExecArgument(const std::string& execValue) {
    // Undo the file's escapes first ("\\" -> "\", "\s" -> " ", ...).
    std::string exec;
    for (size_t i = 0; i < execValue.size(); ++i) {
        char c = execValue[i];
        // A lone backslash at the very end has nothing to escape and is kept.
        if (c == '\\' && i + 1 < execValue.size()) {
            const char n = execValue[++i];
            c = n == 's' ? ' ' : n == 'n' ? '\n' : n == 't' ? '\t' : n == 'r' ? '\r' : n;
        }
        exec += c;
    }
    std::string arg;
    size_t i = 0;
    while (i < exec.size() && (exec[i] == ' ' || exec[i] == '\t'))
        ++i;
    if (i < exec.size() && exec[i] == '"') {
        // A backslash takes the next character as it is, so an escaped quote does not end the
        // argument.
        for (++i; i < exec.size() && exec[i] != '"'; ++i) {
            if (exec[i] == '\\' && i + 1 < exec.size())
                ++i;
            arg += exec[i];
        }
        if (i >= exec.size())
            return std::nullopt; // no closing quote
    } else {
        // Whatever follows the first blank belongs to further arguments and is ignored.
        for (; i < exec.size() && exec[i] != ' ' && exec[i] != '\t'; ++i)
            arg += exec[i];
    }
    // "%%" stands for "%".
    std::string plain;
    // Only the doubled percent sign is folded; a field code such as %U stays as it stands.
    for (size_t j = 0; j < arg.size(); ++j) {
        plain += arg[j];
        if (arg[j] == '%' && j + 1 < arg.size() && arg[j + 1] == '%')
            ++j;
    }
    if (plain.empty())
        return std::nullopt;
    return plain;
}

void WriteAutostartEntry(const std::string& executable) {
    const std::string path = AutostartEntryPath();
    const std::string folder = path.substr(0, path.rfind('/'));
    if (!MakeFolders(folder))
        throw std::runtime_error("can not create " + folder + ": " + std::strerror(errno));
    // The text is complete before any file is opened, so a path that QuoteExecArgument refuses
    // leaves an earlier entry untouched.
    std::ostringstream entry;
    entry << "[Desktop Entry]\n"
          << "Type=Application\n"
          << "Name=Vaquor\n"
          << "Comment=Watches, limits and permits the network traffic of applications\n"
          << "Exec=" << QuoteExecArgument(executable) << "\n"
          << "Terminal=false\n"
          << "X-GNOME-Autostart-enabled=true\n";
    // Replace the entry whole: a desktop reading it never sees half a file.
    const std::string temp = path + ".tmp" + std::to_string(getpid());
    {
        std::ofstream out(temp, std::ios::binary | std::ios::trunc);
        out << entry.str();
        // Buffered data may fail only when flushed, so the state is tested after this.
        out.flush();
        if (!out) {
            std::remove(temp.c_str());
            throw std::runtime_error("can not write " + temp);
        }
    }
    if (std::rename(temp.c_str(), path.c_str()) != 0) {
        // Saved first, as remove may change errno.
        const int err = errno;
        std::remove(temp.c_str());
        throw std::runtime_error("can not write " + path + ": " + std::strerror(err));
    }
}

bool RemoveAutostartEntry() {
    const std::string path = AutostartEntryPath();
    if (unlink(path.c_str()) == 0)
        return true;
    if (errno != ENOENT)
        throw std::runtime_error("can not remove " + path + ": " + std::strerror(errno));
    return false;
}

std::optional<std::string> ReadAutostartEntry() {
    std::ifstream in(AutostartEntryPath(), std::ios::binary);
    if (!in)
        return std::nullopt;
    std::string line;
    bool inEntry = false;
    while (std::getline(in, line)) {
        if (!line.empty() && line.back() == '\r')
            line.pop_back();
        // Each group header switches the flag, so an Exec line under another group, such as a
        // desktop action, is not taken for the program's.
        if (!line.empty() && line.front() == '[')
            inEntry = line == "[Desktop Entry]";
        else if (inEntry && line.rfind("Exec=", 0) == 0)
            return FirstExecArgument(line.substr(5));
    }
    return std::nullopt;
}

} // namespace vq
