/*
 * Works out, from the running executable's path and the environment, where the program, its data
 * and its shipped files lie, and keeps the answers in one static struct. InitPaths fills that
 * struct; each getter goes through Ready, which runs InitPaths if nothing has yet, and returns a
 * value or a reference into the struct, so a later InitPaths changes what callers hold by
 * reference. MakeFolders and RuntimeFolder stand apart: they touch the disk and use none of these
 * paths.
 */
#include "platform/Paths.h"

#include "platform/InstallLayout.h"
#include "platform/RuntimePath.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <limits.h>
#include <pwd.h>
#include <stdexcept>
#include <sys/stat.h>
#include <unistd.h>

namespace vq {
namespace {

struct ProgramPaths {
    bool set = false;
    bool installed = false;
    std::string executable, program, home, data, provider, shared;
};

ProgramPaths& Paths() {
    static ProgramPaths paths;
    return paths;
}

std::string WithSlash(std::string path) {
    if (path.empty() || path.back() != '/')
        path += '/';
    return path;
}

std::string UserHome() {
    if (const char* home = std::getenv("HOME"); home && *home)
        return home;
    if (const passwd* pw = getpwuid(getuid()))
        return pw->pw_dir;
    return "/tmp";
}

const ProgramPaths& Ready() {
    if (!Paths().set)
        InitPaths();
    return Paths();
}

} // namespace

void InitPaths() {
    ProgramPaths& p = Paths();
    char buf[PATH_MAX + 1];
    const ssize_t n = readlink("/proc/self/exe", buf, PATH_MAX);
    // readlink writes no terminating zero, so the text is cut by the length it returns. On failure
    // the executable is empty and the program folder falls back to "./".
    p.executable = n > 0 ? std::string(buf, static_cast<size_t>(n)) : std::string();
    const auto slash = p.executable.rfind('/');
    p.program = slash == std::string::npos ? std::string("./") : p.executable.substr(0, slash + 1);

    if (const char* home = std::getenv("VAQUOR_HOME"); home && *home)
        p.home = WithSlash(home);
    else if (const char* xdg = std::getenv("XDG_DATA_HOME"); xdg && *xdg)
        p.home = WithSlash(std::string(xdg) + "/vaquor");
    else
        p.home = WithSlash(UserHome() + "/.local/share/vaquor");
    p.data = p.home + "data/";
    const std::string prefix = InstalledPrefix(p.program);
    p.installed = !prefix.empty();
    p.provider = p.installed ? prefix + VAQUOR_MODULE_DIR + "/" + kModuleFileName
                             : p.program + kModuleFileName;
    p.shared = p.installed ? prefix + VAQUOR_SHARE_DIR + "/" : p.program;
    p.set = true;
}

const std::string& ProgramFolder() {
    return Ready().program;
}
const std::string& HomeFolder() {
    return Ready().home;
}
const std::string& DataFolder() {
    return Ready().data;
}
const std::string& ProviderPath() {
    return Ready().provider;
}
const std::string& ExecutablePath() {
    return Ready().executable;
}
bool InstalledTree() {
    return Ready().installed;
}
const std::string& SharedFolder() {
    return Ready().shared;
}

// Grows the path one slash at a time: "/a/b" makes "/a", then "/a/b". EEXIST does not stop the
// walk, though it may stand for a plain file, so the stat at the end decides.
bool MakeFolders(const std::string& path) {
    if (path.empty())
        return false;
    std::string part;
    size_t pos = 0;
    while (pos != std::string::npos) {
        pos = path.find('/', pos + 1);
        part = path.substr(0, pos);
        if (part.empty())
            continue;
        if (mkdir(part.c_str(), 0700) != 0 && errno != EEXIST)
            return false;
    }
    struct stat st {};
    return stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

std::string RuntimeFolder() {
    char buf[PATH_MAX];
    if (!RuntimeFolderPath(buf, sizeof buf))
        throw std::runtime_error("runtime folder path too long");
    const std::string dir = buf;
    if (!MakeFolders(dir))
        throw std::runtime_error("can not create runtime folder " + dir + ": " +
                                 std::strerror(errno));
    struct stat st {};
    // lstat does not follow a link, so a link under this name is refused even when it leads to a
    // folder. The owner is checked before chmod narrows a folder found with wider rights, 0755 to
    // 0700 for example.
    if (lstat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode))
        throw std::runtime_error("runtime folder " + dir + " is not a folder");
    if (st.st_uid != getuid())
        throw std::runtime_error("runtime folder " + dir + " belongs to another user");
    if ((st.st_mode & 077) != 0 && chmod(dir.c_str(), 0700) != 0)
        throw std::runtime_error("runtime folder " + dir + " is open to other users");
    return dir;
}

} // namespace vq
