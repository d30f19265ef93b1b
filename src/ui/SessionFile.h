#pragma once

#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>
#include <utility>

// The session history file "sessions.dat": a plain sequence of 32-byte records, oldest first,
// no header. The file is written as the memory image of its records, so the host must be
// little-endian like the file.

namespace vq {

struct TSessionRecord {
    double Start = 0;       // date-time at which the run's history window was created
    double End = 0;         // date-time at which the record was written
    int64_t Uploaded = 0;   // in units of 1024 bytes
    int64_t Downloaded = 0; // in units of 1024 bytes
};
static_assert(sizeof(TSessionRecord) == 32);
static_assert(offsetof(TSessionRecord, Start) == 0);
static_assert(offsetof(TSessionRecord, End) == 8);
static_assert(offsetof(TSessionRecord, Uploaded) == 16);
static_assert(offsetof(TSessionRecord, Downloaded) == 24);
static_assert(sizeof(double) == 8);
static_assert(std::endian::native == std::endian::little);

// The most the file may hold (half a million runs); a larger one is no history of ours and
// is set aside by the next write.
constexpr uint64_t kMaxSessionBytes = 16u << 20;

// Reads the records in file order. A link, anything that is no regular file, or a file
// larger than kMaxSessionBytes is not read. A trailing piece shorter than a record (a write that
// was cut off) is not a record and is never returned.
class TxoSessionReader {
public:
    explicit TxoSessionReader(const std::string& path);
    ~TxoSessionReader();
    TxoSessionReader(const TxoSessionReader&) = delete;
    TxoSessionReader& operator=(const TxoSessionReader&) = delete;

    bool Exists() const { return exists_; }
    // The file exists and could be opened for reading.
    bool IsOpen() const { return file_ != nullptr; }
    // The next whole record; false at the end.
    bool Next(TSessionRecord& record);

private:
    std::FILE* file_ = nullptr;
    bool exists_ = false;
};

// Keeps the record of the run in progress in the file: the first Write appends it (over a
// cut-off tail, if any), later ones rewrite it in place, so a run that ends without warning
// leaves its record as of the last write. The file is a data file (platform/DataFile.h),
// written under a lock: what breaks the rule is set aside, said in the error log.
class TxoSessionWriter {
public:
    explicit TxoSessionWriter(std::string path) : path_(std::move(path)) {}

    // True when the record is on disk.
    bool Write(const TSessionRecord& record) noexcept;
    // The byte offset of the run's record in the file, or -1 before it was first written.
    int64_t Offset() const { return offset_; }

private:
    std::string path_;
    int64_t offset_ = -1;
};

} // namespace vq
