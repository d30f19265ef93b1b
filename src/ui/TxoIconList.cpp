#include "ui/TxoIconList.h"

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include <QApplication>
#include <QFileInfo>
#include <QStyle>

namespace fs = std::filesystem;

namespace {

TxoIconList* gIconList = nullptr;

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

// The program an Exec line starts: its first word, past an "env" with its assignments.
std::string ExecProgram(const std::string& exec) {
    std::vector<std::string> words;
    std::string word;
    bool quoted = false, inWord = false;
    for (size_t i = 0; i < exec.size(); ++i) {
        const char c = exec[i];
        if (c == '"') {
            quoted = !quoted;
            inWord = true;
        } else if (c == '\\' && quoted && i + 1 < exec.size()) {
            word += exec[++i];
        } else if ((c == ' ' || c == '\t') && !quoted) {
            if (inWord)
                words.push_back(word);
            word.clear();
            inWord = false;
        } else {
            word += c;
            inWord = true;
        }
    }
    if (inWord)
        words.push_back(word);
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

} // namespace

int TxoImageList::Add(const QIcon& icon) {
    icons_.push_back(icon);
    return Count() - 1;
}

QIcon TxoImageList::Icon(int index) const {
    if (index < 0 || index >= Count())
        return {};
    return icons_[static_cast<size_t>(index)];
}

QPixmap TxoImageList::Pixmap(int index, bool disabled) const {
    return Icon(index).pixmap(size_, size_, disabled ? QIcon::Disabled : QIcon::Normal);
}

TxoDesktopEntries::TxoDesktopEntries() {
    std::vector<std::string> roots;
    const std::string home = Env("XDG_DATA_HOME");
    roots.push_back(!home.empty() ? home : Env("HOME") + "/.local/share");
    std::string dirs = Env("XDG_DATA_DIRS");
    if (dirs.empty())
        dirs = "/usr/local/share:/usr/share";
    for (const auto& d : Split(dirs, ':'))
        roots.push_back(d);
    for (const auto& root : roots) {
        std::error_code ec;
        const fs::path folder = fs::path(root) / "applications";
        if (!fs::is_directory(folder, ec))
            continue;
        for (fs::recursive_directory_iterator it(folder, ec), end; !ec && it != end;
             it.increment(ec)) {
            if (it->path().extension() == ".desktop" && it->is_regular_file(ec))
                ReadEntry(it->path().string());
        }
    }
}

void TxoDesktopEntries::ReadEntry(const std::string& file) {
    std::ifstream in(file);
    std::string line, exec, tryExec, icon;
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
        auto eq = line.find('=');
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
            icon = value;
        else if (key == "Hidden")
            hidden = value == "true";
    }
    if (hidden || icon.empty())
        return;
    for (const auto& program : {Resolve(ExecProgram(exec)), Resolve(tryExec)})
        if (!program.empty())
            icons_.emplace(program, QString::fromStdString(icon)); // the first entry counts
}

QString TxoDesktopEntries::IconName(const QString& executable) const {
    const std::string path = executable.toStdString();
    std::error_code ec;
    const auto canonical = fs::canonical(path, ec);
    for (const auto& key : {path, ec ? path : canonical.string()}) {
        auto it = icons_.find(key);
        if (it != icons_.end())
            return it->second;
    }
    return {};
}

TxoIconList::TxoIconList()
    : LargeList(new TxoImageList(32)), SmallList(new TxoImageList(16)), large_(LargeList),
      small_(SmallList) {}

TxoIconList::~TxoIconList() = default;

QIcon TxoIconList::ShellIcon(const QString& path, QString& key) const {
    const QString name = entries_.IconName(path);
    if (!name.isEmpty()) {
        const bool file = QFileInfo(name).isAbsolute();
        const QIcon icon =
            file ? (QFileInfo(name).isFile() ? QIcon(name) : QIcon()) : QIcon::fromTheme(name);
        if (!icon.isNull()) {
            key = name;
            return icon;
        }
    }
    key = "application-x-executable";
    QIcon generic = QIcon::fromTheme(key);
    if (generic.isNull() && qobject_cast<QApplication*>(QCoreApplication::instance()))
        generic = QApplication::style()->standardIcon(QStyle::SP_FileIcon);
    return generic;
}

int TxoIconList::SystemIconIndex(const QString& path) {
    auto cached = Indexes.find(path);
    if (cached != Indexes.end() && !cached->second.isEmpty())
        return cached->second.toInt();
    // Like the shell, a path that names no file has no icon.
    const QFileInfo info(path);
    if (path.isEmpty() || !info.exists() || info.isDir())
        return -1;
    QString key;
    const QIcon icon = ShellIcon(path, key);
    auto known = pictureIndex_.find(key);
    int index;
    if (known != pictureIndex_.end()) {
        index = known->second;
    } else {
        index = SmallList->Add(icon);
        LargeList->Add(icon);
        pictureIndex_.emplace(key, index);
    }
    Indexes[path] = QString::number(index);
    return index;
}

TxoImageListManager::TxoImageListManager(TxoImageList* target, TxoIconList* icons)
    : Target(target), Icons(icons) {}

int TxoImageListManager::ImageIndex(const QString& path) {
    auto cached = Indexes.find(path);
    if (cached != Indexes.end() && !cached->second.isEmpty())
        return cached->second.toInt();
    if (!Icons || !Target)
        return -1;
    const int i = Icons->SystemIconIndex(path);
    if (i < 0)
        return -1;
    const int index = Target->Add(Icons->SmallList->Icon(i));
    Indexes[path] = QString::number(index);
    return index;
}

namespace vq {

TxoIconList* IconList() {
    return gIconList;
}

void SetIconList(TxoIconList* list) {
    gIconList = list;
}

} // namespace vq
