#pragma once

// uMMFMan: the cache of shared-memory blocks. A block is a file <folder>/<prefix><n> in the
// private runtime folder; recently opened blocks stay open so that every message after the
// first one for a block reuses its descriptor. Records are copied with pread and pwrite,
// never through a mapping: the peer owns the file and may shrink it at any moment, which
// would turn a copy through a mapping into SIGBUS.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <sys/types.h>
#include <unordered_map>
#include <vector>

namespace vq {

// One cached block.
struct TMMFEntry {
    int32_t Number = 0;
    int Mapping = -1; // the open block file
    std::string Path; // where the block was opened, to notice a replaced file
    dev_t Device = 0; // identity of the file that was mapped
    ino_t Inode = 0;
    bool Created = false; // this cache created the file (it was missing)
    // The connection for which the file was last found intact (0 none): its further
    // copies for that connection go without a look at the file.
    uint64_t TrustedFor = 0;
};

class TxoMMFMan {
public:
    TxoMMFMan();
    ~TxoMMFMan();
    TxoMMFMan(const TxoMMFMan&) = delete;
    TxoMMFMan& operator=(const TxoMMFMan&) = delete;

    std::mutex Lock;     // guards the list
    int32_t Limit = 200; // most entries kept; 0 or less means no limit
    bool CreateMissing = true;
    std::string Prefix; // set by the owner right after construction
    std::string Folder; // where the block files live (no trailing slash); set with Prefix

    // No copy is longer than this: every record fits in the first page.
    static constexpr size_t kMaxCopySize = 64 * 1024;

    int Count();
    // The entry at a position (0 = most recently opened); for inspection.
    const TMMFEntry* Entry(int index);

    int IndexOf(int32_t number);
    // Opens the block and puts it first; nullptr when it can not be opened.
    TMMFEntry* Open(int32_t number);
    void Remove(int index);
    // The entry of a block, opening it when it is not cached; nullptr on failure.
    const TMMFEntry* Find(int32_t number);
    // Copy `size` bytes out of / into a block, at its start. A block shorter than the
    // record but covering it in whole pages reads as zeros past its end. A fault (the file
    // is gone, replaced, shrunk below the record's pages, or can not be written) re-opens
    // the block once when `retry` is set; false when that fails too.
    //
    // Each copy first looks at the file (one fstat), unless `connection` names the
    // connection the block was last found intact for: a block belongs to one provider
    // thread, which keeps its file for as long as it keeps its connection, so a file
    // replaced under the block's name comes with a new connection (a thread id used
    // again). A read that comes up short is looked at in either case.
    bool Read(int32_t number, void* dest, bool retry, size_t size, uint64_t connection = 0);
    bool Write(int32_t number, const void* src, bool retry, size_t size, uint64_t connection = 0);
    // Removes every entry, most recent first.
    void Clear();

    // "<prefix><n>": signed decimal, without leading zeros.
    static std::string BlockName(const std::string& prefix, int32_t number);

private:
    TMMFEntry* FindEntry(int32_t number);
    // Exactly one of out (read) and in (write) is given; the other side is the block.
    bool Copy(int32_t number, void* out, const void* in, bool retry, size_t size,
              uint64_t connection);

    std::vector<std::unique_ptr<TMMFEntry>> entries_; // most recently opened first
    // The same entries by number: every message looks its block up, among as many blocks
    // as there are provider threads.
    std::unordered_map<int32_t, TMMFEntry*> byNumber_;
};

} // namespace vq
