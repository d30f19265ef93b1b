#pragma once

// What the service reads of the machine itself: a process's details from /proc and the
// file that a path names. Never what a process says about itself.

#include <cstdint>
#include <string>

#include "kpath/Kernel.h"

namespace vq::kpath {

struct ProcessDetails {
    bool Exists = false;
    uint32_t Uid = 0; // real user id
    int32_t Parent = 0;
    uint64_t StartTime = 0; // /proc/<pid>/stat field 22: tells a reused pid apart
    std::string Path;       // the executable (without the kernel's " (deleted)"); may be empty
    FileId Program;         // the executable the process runs now; 0/0 when unreadable
};

class Host {
public:
    virtual ~Host() = default;
    virtual ProcessDetails Process(int32_t pid) = 0;
    // The file that `path` names now (symbolic links followed); false when none.
    virtual bool FileOf(const std::string& path, FileId& id) = 0;
};

// The machine's /proc and file system.
class ProcHost : public Host {
public:
    ProcessDetails Process(int32_t pid) override;
    bool FileOf(const std::string& path, FileId& id) override;
};

// Parent (field 4) and start time (field 22) from a /proc/<pid>/stat text. The command
// name (field 2) may hold blanks and parentheses, so the fields are counted from its last
// ')'. False when the text is not one.
bool ParseStat(const std::string& text, int32_t& parent, uint64_t& startTime);

} // namespace vq::kpath
