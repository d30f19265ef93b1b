#include "ui/SessionFile.h"

#include "platform/DataFile.h"
#include "shell/ErrorLog.h"

#include <cerrno>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

namespace vq {

TxoSessionReader::TxoSessionReader(const std::string& path) {
    struct stat info {};
    exists_ = ::lstat(path.c_str(), &info) == 0;
    const int fd = exists_ ? OpenDataFileToRead(path, kMaxSessionBytes) : -1;
    if (fd >= 0 && !(file_ = fdopen(fd, "rb")))
        ::close(fd);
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
    std::string note;
    const int fd = OpenDataFileToWrite(path_, kMaxSessionBytes, note);
    if (!note.empty())
        LogError(note);
    if (fd < 0)
        return false;
    bool written = false;
    struct stat info {};
    if (::flock(fd, LOCK_EX | LOCK_NB) == 0 && ::fstat(fd, &info) == 0) {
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
