#include "ui/SessionFile.h"

#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace vq {

TxoSessionReader::TxoSessionReader(const std::string& path) {
    struct stat info {};
    exists_ = ::stat(path.c_str(), &info) == 0;
    if (exists_ && S_ISREG(info.st_mode))
        file_ = std::fopen(path.c_str(), "rbe");
}

TxoSessionReader::~TxoSessionReader() {
    if (file_)
        std::fclose(file_);
}

bool TxoSessionReader::Next(TSessionRecord& record) {
    if (!file_)
        return false;
    // fread of one whole record fails on a shorter tail: the tail is dropped.
    return std::fread(&record, sizeof record, 1, file_) == 1;
}

bool TxoSessionWriter::Write(const TSessionRecord& record) noexcept {
    const int fd = ::open(path_.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0)
        return false;
    bool written = false;
    struct stat info {};
    if (::fstat(fd, &info) == 0 && S_ISREG(info.st_mode)) {
        const auto size = static_cast<int64_t>(info.st_size);
        // The first write goes after the last whole record, over a cut-off tail. A file that
        // no longer reaches our record (removed or cut short meanwhile) gets it appended again.
        if (offset_ < 0 || size < offset_ + static_cast<int64_t>(sizeof record))
            offset_ = size - size % static_cast<int64_t>(sizeof record);
        ssize_t n;
        do
            n = ::pwrite(fd, &record, sizeof record, offset_);
        while (n < 0 && errno == EINTR);
        // A power cut right after must not take the record with it.
        written = n == static_cast<ssize_t>(sizeof record) && ::fdatasync(fd) == 0;
    }
    ::close(fd);
    return written;
}

} // namespace vq
