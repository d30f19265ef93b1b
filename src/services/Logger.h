#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace vq {

// A store of fixed-size records in a file that holds at most Capacity of them: a 4-byte
// header (little-endian Head, the slot of the oldest record once the file is full; 0 until
// then) followed by the record slots. Once full, each new record overwrites the oldest.
// Every write goes straight to the file, so it is current after each Append.
//
// A file damaged by a torn write or written by someone else is taken as far as it reads:
// one shorter than its header gets a fresh header, a header that names no slot of the ring
// counts as 0, and a partial record at the end is neither counted nor written after. The
// file is a data file (platform/DataFile.h): a link, anything that is no regular file, or a
// file longer than the ring under its name is set aside, said in the error log, and the
// ring started anew.
class TxoLogger {
public:
    // Opens (creating) the file for reading and writing, held exclusively by this process.
    // Raises std::runtime_error when it can not be opened, created or locked.
    TxoLogger(const std::string& fileName, int32_t recordSize, int32_t capacity);
    virtual ~TxoLogger();
    TxoLogger(const TxoLogger&) = delete;
    TxoLogger& operator=(const TxoLogger&) = delete;

    // Whole records in the file, at most Capacity.
    int32_t RecordCount() const;
    // Writes one record of RecordSize bytes. Raises std::runtime_error when the write fails.
    void Append(const void* record);
    // Reads the record with logical index `index` (0 = oldest); true when a whole record
    // was read.
    bool ReadRecord(int32_t index, void* buffer) const;

    const std::string FileName;
    const int32_t Capacity;
    const int32_t RecordSize;
    int32_t Head() const { return head_; }

private:
    int64_t FileSize() const;
    void WriteHeader();

    int fd_ = -1;
    int32_t head_ = 0;
};

// The records of a ring file, oldest first, read without taking it from the process that
// writes it and without changing it (for the problem report). Empty when it can not be read.
std::vector<std::string> ReadLogRecords(const std::string& fileName, int32_t recordSize,
                                        int32_t capacity);

} // namespace vq
