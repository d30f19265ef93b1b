#include "platform/DataFile.h"

#include "platform/Paths.h"
#include "platform/RegularFile.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace vq {
namespace {

// O_NONBLOCK: a FIFO under the name must not hold an open up. It means nothing for a
// regular file.
constexpr int kOpenFlags = O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | O_NOCTTY;

// What is wrong with what stands under a name, for the log; empty when nothing is. A file
// with other names matters only to writers in place.
std::string Problem(const struct stat& st, uint64_t maxSize, bool inPlace) {
    if (S_ISLNK(st.st_mode))
        return "is a symbolic link";
    if (S_ISDIR(st.st_mode))
        return "is a folder";
    if (S_ISFIFO(st.st_mode))
        return "is a FIFO";
    if (!S_ISREG(st.st_mode))
        return "is no regular file";
    if (static_cast<uint64_t>(st.st_size) > maxSize)
        return "is larger than " + std::to_string(maxSize) + " bytes";
    if (inPlace && st.st_nlink > 1)
        return "has other names";
    return {};
}

// Moves what stands under the name to NAME.bad (replacing an earlier one); what can not be
// moved there is removed, except a folder. The note says which.
bool SetAside(const std::string& path, const std::string& problem, std::string& note) {
    const std::string bad = path + ".bad";
    if (std::rename(path.c_str(), bad.c_str()) == 0) {
        note = path + " " + problem + ": set aside as " + bad + " and started anew";
        return true;
    }
    const int error = errno;
    if (error != ENOENT && unlink(path.c_str()) != 0) {
        errno = error;
        return false;
    }
    note = path + " " + problem + ": removed and started anew";
    return true;
}

// What stands under the name as lstat sees it; false when nothing does.
bool Look(const std::string& path, struct stat& st) {
    return lstat(path.c_str(), &st) == 0;
}

bool WriteAll(int fd, const std::string& text) {
    size_t done = 0;
    while (done < text.size()) {
        const ssize_t n = write(fd, text.data() + done, text.size() - done);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0) {
            if (n == 0)
                errno = ENOSPC;
            return false;
        }
        done += static_cast<size_t>(n);
    }
    return true;
}

} // namespace

int OpenDataFileToRead(const std::string& path, uint64_t maxSize) {
    const int fd = open(path.c_str(), O_RDONLY | kOpenFlags);
    if (fd < 0)
        return -1;
    struct stat st {};
    if (fstat(fd, &st) != 0) {
        const int error = errno;
        close(fd);
        errno = error;
        return -1;
    }
    int error = 0;
    if (!S_ISREG(st.st_mode))
        error = ENOTSUP;
    else if (static_cast<uint64_t>(st.st_size) > maxSize)
        error = EFBIG;
    if (error != 0) {
        close(fd);
        errno = error;
        return -1;
    }
    return fd;
}

int OpenDataFileToWrite(const std::string& path, uint64_t maxSize, std::string& note) {
    note.clear();
    // Looked at before it is opened, so that a device or FIFO is never opened; checked
    // again on the descriptor, in case something else was put there meanwhile.
    for (int attempt = 0; attempt < 3; ++attempt) {
        struct stat st {};
        std::string problem = Look(path, st) ? Problem(st, maxSize, true) : std::string();
        if (problem.empty()) {
            const int fd = open(path.c_str(), O_RDWR | O_CREAT | kOpenFlags, 0600);
            if (fd < 0 && errno != ELOOP && errno != EISDIR && errno != ENXIO)
                return -1;
            if (fd >= 0) {
                if (fstat(fd, &st) == 0)
                    problem = Problem(st, maxSize, true);
                else
                    problem = "can not be examined";
                if (problem.empty()) {
                    if ((st.st_mode & 07777) != 0600)
                        fchmod(fd, 0600);
                    return fd;
                }
                close(fd);
            } else if (!Look(path, st) || (problem = Problem(st, maxSize, true)).empty()) {
                problem = "is no regular file";
            }
        }
        std::string said;
        if (!SetAside(path, problem, said))
            return -1;
        note += (note.empty() ? "" : "; ") + said;
    }
    errno = EAGAIN;
    return -1;
}

int ReadDataFile(const std::string& path, uint64_t maxSize, std::string& text) {
    text.clear();
    const int fd = OpenDataFileToRead(path, maxSize);
    if (fd < 0)
        return errno;
    return ReadToEnd(fd, maxSize, text);
}

int WriteDataFile(const std::string& path, const std::string& text, uint64_t maxSize,
                  std::string& note) {
    note.clear();
    const auto slash = path.rfind('/');
    if (slash != std::string::npos && slash > 0 && !MakeFolders(path.substr(0, slash)))
        return errno ? errno : EIO;
    // A link, FIFO or plain file is replaced by the rename without being opened; a folder
    // or device would stay, and an oversized file is kept aside for whoever wants to look.
    struct stat st {};
    if (Look(path, st) && !S_ISLNK(st.st_mode) && !S_ISFIFO(st.st_mode)) {
        const std::string problem = Problem(st, maxSize, false);
        if (!problem.empty() && !SetAside(path, problem, note))
            return errno;
    } else if (Look(path, st)) {
        note = path + " " + Problem(st, maxSize, false) + ": replaced by a file of its own";
    }
    std::string temp = path + ".XXXXXX";
    const int fd = mkstemp(temp.data()); // O_EXCL, mode 0600
    if (fd < 0)
        return errno;
    int err = 0;
    if (!WriteAll(fd, text))
        err = errno;
    if (err == 0 && fchmod(fd, 0600) != 0)
        err = errno;
    if (err == 0 && fsync(fd) != 0)
        err = errno;
    if (close(fd) != 0 && err == 0)
        err = errno;
    if (err == 0 && std::rename(temp.c_str(), path.c_str()) != 0)
        err = errno;
    if (err != 0)
        unlink(temp.c_str());
    return err;
}

bool MakeDataFolder(const std::string& path, std::string& note) {
    note.clear();
    std::string folder = path;
    while (folder.size() > 1 && folder.back() == '/')
        folder.pop_back();
    struct stat st {};
    if (Look(folder, st) && !S_ISDIR(st.st_mode)) {
        std::string problem = Problem(st, UINT64_MAX, false);
        if (problem.empty())
            problem = "is no folder";
        if (!SetAside(folder, problem, note))
            return false;
    }
    return MakeFolders(folder);
}

} // namespace vq
