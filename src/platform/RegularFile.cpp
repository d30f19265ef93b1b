#include "platform/RegularFile.h"

#include <cerrno>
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
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        close(fd);
        errno = ENOTSUP;
        return -1;
    }
    return fd;
}

bool RegularOrMissing(const std::string& path) {
    struct stat st {};
    if (stat(path.c_str(), &st) != 0)
        return errno == ENOENT;
    if (S_ISREG(st.st_mode))
        return true;
    errno = ENOTSUP;
    return false;
}

std::string OpenErrorText(int error) {
    return error == ENOTSUP ? "not a regular file" : std::strerror(error);
}

} // namespace vq
