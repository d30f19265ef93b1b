#include "platform/DesktopEntries.h"

#include "platform/Spawn.h"

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

namespace vq {
namespace {

namespace fs = std::filesystem;

std::string Env(const char* name) {
    const char* v = std::getenv(name);
    return v ? v : "";
}

std::vector<std::string> Split(const std::string& text, char sep) {
    std::vector<std::string> parts;
    std::stringstream in(text);
    std::string part;
    while (std::getline(in, part, sep))
        if (!part.empty())
            parts.push_back(part);
    return parts;
}

std::string Lower(std::string text) {
    std::transform(text.begin(), text.end(), text.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return text;
}

// $XDG_DATA_HOME, then $XDG_DATA_DIRS, with their defaults.
std::vector<std::string> DataRoots() {
    std::vector<std::string> roots;
    const std::string home = Env("XDG_DATA_HOME");
    roots.push_back(!home.empty() ? home : Env("HOME") + "/.local/share");
    std::string dirs = Env("XDG_DATA_DIRS");
    if (dirs.empty())
        dirs = "/usr/local/share:/usr/share";
    for (const auto& d : Split(dirs, ':'))
        roots.push_back(d);
    return roots;
}

// The program an Exec line starts: its first word, past an "env" with its assignments.
std::string ExecProgram(const std::string& exec) {
    const std::vector<std::string> words = SplitWords(exec, true);
    size_t i = 0;
    if (i < words.size() && fs::path(words[i]).filename() == "env") {
        ++i;
        while (i < words.size() && (words[i].find('=') != std::string::npos || words[i][0] == '-'))
            ++i;
    }
    return i < words.size() ? words[i] : std::string();
}

// A program name as the system would find it: a path made canonical, or a bare name looked
// up in PATH. Empty when it names nothing.
std::string Resolve(const std::string& program) {
    if (program.empty())
        return {};
    std::error_code ec;
    if (program.find('/') != std::string::npos) {
        auto p = fs::canonical(program, ec);
        return ec ? program : p.string();
    }
    for (const auto& dir : Split(Env("PATH"), ':')) {
        const fs::path candidate = fs::path(dir) / program;
        if (fs::is_regular_file(candidate, ec)) {
            auto p = fs::canonical(candidate, ec);
            return ec ? candidate.string() : p.string();
        }
    }
    return {};
}

bool IsFile(const fs::path& path) {
    std::error_code ec;
    return fs::is_regular_file(path, ec);
}

} // namespace

TDesktopEntries::TDesktopEntries() {
    std::map<std::string, bool> seen; // desktop ids already read
    for (const auto& root : DataRoots()) {
        std::error_code ec;
        const fs::path folder = fs::path(root) / "applications";
        if (!fs::is_directory(folder, ec))
            continue;
        std::vector<fs::path> files;
        // A folder we may not read is passed over, not the end of the search.
        for (fs::recursive_directory_iterator
                 it(folder, fs::directory_options::skip_permission_denied, ec),
             end;
             !ec && it != end; it.increment(ec)) {
            std::error_code entryError; // one odd entry ends nothing
            if (it->path().extension() == ".desktop" && it->is_regular_file(entryError))
                files.push_back(it->path());
        }
        std::sort(files.begin(), files.end()); // the same answer on every run
        for (const auto& file : files) {
            std::string id = fs::relative(file, folder, ec).string();
            std::replace(id.begin(), id.end(), '/', '-');
            if (!seen.emplace(id, true).second)
                continue;
            Read(file.string(), id.substr(0, id.size() - 8)); // without ".desktop"
        }
    }
}

void TDesktopEntries::Read(const std::string& file, const std::string& id) {
    std::ifstream in(file);
    std::string line, exec, tryExec;
    Entry entry;
    entry.id = Lower(id);
    bool inEntry = false, hidden = false;
    while (std::getline(in, line)) {
        if (!line.empty() && line.back() == '\r')
            line.pop_back();
        if (!line.empty() && line[0] == '[') {
            inEntry = line == "[Desktop Entry]";
            continue;
        }
        if (!inEntry)
            continue;
        const auto eq = line.find('=');
        if (eq == std::string::npos)
            continue;
        std::string key = line.substr(0, eq), value = line.substr(eq + 1);
        while (!key.empty() && key.back() == ' ')
            key.pop_back();
        while (!value.empty() && value.front() == ' ')
            value.erase(0, 1);
        if (key == "Exec")
            exec = value;
        else if (key == "TryExec")
            tryExec = value;
        else if (key == "Icon")
            entry.icon = value;
        else if (key == "StartupWMClass")
            entry.wmClass = Lower(value);
        else if (key == "Hidden")
            hidden = value == "true";
    }
    if (hidden || entry.icon.empty())
        return;
    for (const auto& program : {Resolve(ExecProgram(exec)), Resolve(tryExec)})
        if (!program.empty())
            entry.programs.push_back(program);
    const size_t index = entries_.size();
    for (const auto& program : entry.programs)
        byProgram_.emplace(program, index); // the first entry counts
    entries_.push_back(std::move(entry));
}

std::string TDesktopEntries::IconName(const std::string& executable) const {
    if (executable.empty())
        return {};
    std::error_code ec;
    const auto canonical = fs::canonical(executable, ec);
    for (const auto& key : {executable, ec ? executable : canonical.string()}) {
        auto it = byProgram_.find(key);
        if (it != byProgram_.end())
            return entries_[it->second].icon;
    }
    // No entry starts it: one that names it. The link's name counts as well as the file's
    // (python3 for /usr/bin/python3.11 is no match, but a link named in PATH is).
    std::vector<std::string> names{Lower(fs::path(executable).filename().string())};
    if (!ec)
        names.push_back(Lower(canonical.filename().string()));
    for (const auto& name : names)
        for (const Entry& e : entries_)
            if (!e.wmClass.empty() && e.wmClass == name)
                return e.icon;
    for (const auto& name : names) {
        for (const Entry& e : entries_) {
            const auto dot = e.id.rfind('.');
            if (e.id == name || (dot != std::string::npos && e.id.substr(dot + 1) == name))
                return e.icon;
        }
    }
    return {};
}

std::vector<std::string> IconFiles(const std::string& icon) {
    std::vector<std::string> files;
    if (icon.empty())
        return files;
    if (icon[0] == '/') {
        if (IsFile(icon))
            files.push_back(icon);
        return files;
    }
    if (icon.find('/') != std::string::npos || icon == "." || icon == "..")
        return files; // a name never reaches outside the icon folders
    static const char* const kExtensions[] = {".png", ".svg", ".xpm"};
    std::string name = icon;
    for (const char* ext : kExtensions) {
        const std::string e = ext;
        if (name.size() > e.size() && name.compare(name.size() - e.size(), e.size(), e) == 0)
            name.resize(name.size() - e.size()); // "Icon=foo.png", which some entries write
    }
    const std::vector<std::string> roots = DataRoots();
    std::vector<std::pair<int, std::string>> sized; // size (scalable counts largest), file
    for (const auto& root : roots) {
        std::error_code ec;
        const fs::path theme = fs::path(root) / "icons" / "hicolor";
        if (!fs::is_directory(theme, ec))
            continue;
        for (fs::directory_iterator it(theme, ec), end; !ec && it != end; it.increment(ec)) {
            const std::string folder = it->path().filename().string();
            const int size = folder == "scalable" ? 1 << 20 : std::atoi(folder.c_str());
            if (size <= 0)
                continue;
            for (const char* ext : kExtensions) {
                const fs::path file = it->path() / "apps" / (name + ext);
                if (IsFile(file))
                    sized.emplace_back(size, file.string());
            }
        }
    }
    std::stable_sort(sized.begin(), sized.end(),
                     [](const auto& a, const auto& b) { return a.first > b.first; });
    for (const auto& [size, file] : sized)
        files.push_back(file);
    for (const auto& root : roots) {
        for (const std::string& candidate : {icon, name + ".png", name + ".svg", name + ".xpm"}) {
            const fs::path file = fs::path(root) / "pixmaps" / candidate;
            if (IsFile(file) && std::find(files.begin(), files.end(), file.string()) == files.end())
                files.push_back(file.string());
        }
    }
    return files;
}

} // namespace vq
