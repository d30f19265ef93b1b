#include "platform/RegularFile.h"

#include "platform/Paths.h"

#include <cerrno>
#include <cstdio>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace vq {

int OpenRegularFile(const std::string& path, int flags, mode_t mode) {
    // O_NONBLOCK: opening a FIFO for reading would wait for a writer. It means nothing for
    // a regular file, so the descriptor is used as it is.
    const int fd = open(path.c_str(), flags | O_NONBLOCK | O_CLOEXEC | O_NOCTTY, mode);
    if (fd < 0)
        return -1;
    struct stat st {};
    // Checks the opened descriptor, not the name, which could lead to another file by now. errno
    // is set after close, which may change it.
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        close(fd);
        errno = ENOTSUP;
        return -1;
    }
    return fd;
}

bool RegularOrMissing(const std::string& path) {
    struct stat st {};
    // Any other stat failure, such as EACCES, gives false with stat's errno.
    if (stat(path.c_str(), &st) != 0)
        return errno == ENOENT;
    if (S_ISREG(st.st_mode))
        return true;
    errno = ENOTSUP;
    return false;
}

std::string OpenErrorText(int error) {
    if (error == ENOTSUP)
        return "not a regular file";
    if (error == ELOOP) // opened without following links
        return "a symbolic link";
    return std::strerror(error);
}

int ReadWholeFile(const std::string& path, std::string& text) {
    text.clear();
    const int fd = OpenRegularFile(path, O_RDONLY);
    if (fd < 0)
        return errno;
    return ReadToEnd(fd, UINT64_MAX, text);
}

int ReadToEnd(int fd, uint64_t maxSize, std::string& text) {
    text.clear();
    char buf[8192];
    int result = 0;
    while (true) {
        const ssize_t n = read(fd, buf, sizeof buf);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0) {
            result = errno;
            break;
        }
        if (n == 0)
            break;
        text.append(buf, static_cast<size_t>(n));
        if (text.size() > maxSize) { // grown since it was opened
            result = EFBIG;
            break;
        }
    }
    close(fd);
    if (result != 0)
        text.clear();
    return result;
}

int WriteFileAtomic(const std::string& path, const std::string& text, mode_t mode) {
    const auto slash = path.rfind('/');
    if (slash != std::string::npos && slash > 0 && !MakeFolders(path.substr(0, slash)))
        return errno ? errno : EIO;
    struct stat st {};
    const bool existed = stat(path.c_str(), &st) == 0;
    if (existed)
        mode = st.st_mode & 07777;
    std::string temp = path + ".XXXXXX";
    const int fd = mkstemp(temp.data());
    if (fd < 0)
        return errno;
    int err = 0;
    size_t done = 0;
    while (done < text.size() && err == 0) {
        const ssize_t n = write(fd, text.data() + done, text.size() - done);
        if (n < 0 && errno != EINTR)
            err = errno;
        else if (n > 0)
            done += static_cast<size_t>(n);
    }
    // The file keeps its owner where we may give it (root rewriting a list of the machine's);
    // before the mode, which a change of owner may clear set-id bits of.
    if (err == 0 && existed && (st.st_uid != geteuid() || st.st_gid != getegid()))
        (void)!fchown(fd, st.st_uid, st.st_gid);
    if (err == 0 && fchmod(fd, mode) != 0)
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

} // namespace vq
