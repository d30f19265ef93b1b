#include "services/Logger.h"

#include "platform/DataFile.h"
#include "shell/ErrorLog.h"

#include <cerrno>
#include <cstring>
#include <stdexcept>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

namespace vq {
namespace {

constexpr int64_t kHeaderSize = 4;

[[noreturn]] void Fail(const std::string& what, const std::string& fileName) {
    throw std::runtime_error(what + " " + fileName + ": " + std::strerror(errno));
}

// Repeats a pread or pwrite until all of `size` has moved; false at an error or the end of
// the file.
template <typename Byte, typename Call>
bool Whole(Call call, int fd, Byte* bytes, size_t size, int64_t offset) {
    while (size > 0) {
        const ssize_t n = call(fd, bytes, size, offset);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        bytes += n;
        size -= static_cast<size_t>(n);
        offset += n;
    }
    return true;
}

bool WriteAll(int fd, const void* data, size_t size, int64_t offset) {
    return Whole(pwrite, fd, static_cast<const uint8_t*>(data), size, offset);
}

bool ReadAll(int fd, void* data, size_t size, int64_t offset) {
    return Whole(pread, fd, static_cast<uint8_t*>(data), size, offset);
}

// Until the ring is full the oldest record is in slot 0; afterwards Head must name a slot.
// Anything else came from a damaged or foreign file.
bool HeadIsValid(int32_t head, int32_t count, int32_t capacity) {
    return head >= 0 && head < capacity && (count == capacity || head == 0);
}

uint64_t MostBytes(int32_t recordSize, int32_t capacity) {
    return kHeaderSize + static_cast<uint64_t>(recordSize) * static_cast<uint64_t>(capacity);
}

int32_t HeadOf(const uint8_t (&header)[kHeaderSize]) {
    return static_cast<int32_t>(header[0] | header[1] << 8 | header[2] << 16 |
                                static_cast<uint32_t>(header[3]) << 24);
}

} // namespace

TxoLogger::TxoLogger(const std::string& fileName, int32_t recordSize, int32_t capacity)
    : FileName(fileName), Capacity(capacity > 0 ? capacity : 1),
      RecordSize(recordSize > 0 ? recordSize : 1) {
    // A ring of this size is never larger than this; a larger file is no ring of ours.
    std::string note;
    fd_ = OpenDataFileToWrite(fileName, MostBytes(RecordSize, Capacity), note);
    if (fd_ < 0)
        Fail("can not open", fileName);
    if (!note.empty())
        LogError(note);
    // Not shared with other processes: a second writer would break the ring.
    if (flock(fd_, LOCK_EX | LOCK_NB) != 0) {
        const int error = errno;
        close(fd_);
        errno = error;
        Fail("can not lock", fileName);
    }
    try {
        const int64_t size = FileSize();
        uint8_t header[kHeaderSize] = {};
        if (size < kHeaderSize || !ReadAll(fd_, header, sizeof header, 0)) {
            // New, or torn before its header was whole: start the ring afresh.
            head_ = 0;
            WriteHeader();
            return;
        }
        head_ = HeadOf(header);
        if (!HeadIsValid(head_, RecordCount(), Capacity)) {
            head_ = 0;
            WriteHeader();
        }
    } catch (...) {
        close(fd_);
        throw;
    }
}

TxoLogger::~TxoLogger() {
    if (fd_ >= 0)
        close(fd_);
}

int64_t TxoLogger::FileSize() const {
    struct stat info {};
    if (fstat(fd_, &info) != 0)
        return 0;
    return info.st_size;
}

void TxoLogger::WriteHeader() {
    const auto head = static_cast<uint32_t>(head_);
    const uint8_t header[kHeaderSize] = {
        static_cast<uint8_t>(head), static_cast<uint8_t>(head >> 8),
        static_cast<uint8_t>(head >> 16), static_cast<uint8_t>(head >> 24)};
    if (!WriteAll(fd_, header, sizeof header, 0))
        Fail("can not write", FileName);
}

int32_t TxoLogger::RecordCount() const {
    const int64_t size = FileSize();
    if (size < kHeaderSize)
        return 0;
    const int64_t count = (size - kHeaderSize) / RecordSize;
    // A file longer than the ring (not one this class wrote) is used as a full ring.
    return static_cast<int32_t>(count < Capacity ? count : Capacity);
}

void TxoLogger::Append(const void* record) {
    const int32_t count = RecordCount();
    if (count == Capacity) {
        if (!WriteAll(fd_, record, static_cast<size_t>(RecordSize),
                      kHeaderSize + static_cast<int64_t>(head_) * RecordSize))
            Fail("can not write", FileName);
        head_ = (head_ + 1) % Capacity;
        WriteHeader();
        return;
    }
    // After the last whole record, not at the end of the file: a partial record left by a
    // torn write is overwritten rather than shifting every later record.
    if (!WriteAll(fd_, record, static_cast<size_t>(RecordSize),
                  kHeaderSize + static_cast<int64_t>(count) * RecordSize))
        Fail("can not write", FileName);
}

bool TxoLogger::ReadRecord(int32_t index, void* buffer) const {
    if (index < 0 || !buffer)
        return false;
    const int64_t slot = (static_cast<int64_t>(index) + head_) % Capacity;
    return ReadAll(fd_, buffer, static_cast<size_t>(RecordSize), kHeaderSize + slot * RecordSize);
}

std::vector<std::string> ReadLogRecords(const std::string& fileName, int32_t recordSize,
                                        int32_t capacity) {
    std::vector<std::string> records;
    if (recordSize <= 0 || capacity <= 0)
        return records;
    const int fd = OpenDataFileToRead(fileName, MostBytes(recordSize, capacity));
    if (fd < 0)
        return records;
    struct stat info {};
    uint8_t header[kHeaderSize] = {};
    if (fstat(fd, &info) == 0 && info.st_size >= kHeaderSize &&
        ReadAll(fd, header, sizeof header, 0)) {
        const int64_t whole = (info.st_size - kHeaderSize) / recordSize;
        const auto count = static_cast<int32_t>(whole < capacity ? whole : capacity);
        int32_t head = HeadOf(header);
        if (!HeadIsValid(head, count, capacity))
            head = 0;
        std::string record(static_cast<size_t>(recordSize), '\0');
        for (int32_t i = 0; i < count; ++i) {
            const int64_t slot = (static_cast<int64_t>(i) + head) % capacity;
            if (ReadAll(fd, record.data(), record.size(), kHeaderSize + slot * recordSize))
                records.push_back(record);
        }
    }
    close(fd);
    return records;
}

} // namespace vq
