#pragma once

#include <cstdint>
#include <string>

#include "model/NetNode.h"
#include "model/ProcessProbe.h"

namespace vq {

class TxoCSocket;

// One running process of an application, below the application.
class TxoCInstance : public TxoNetNode {
public:
    TxoCInstance(TxoNetNode* application, TxoNetConBase* link);

    // Records the process, its main window (for the caption) and what identifies the
    // running program, so that a reused process id is not taken for this process.
    void SetProcessId(int32_t pid);
    // The same with what identifies the process already read (one read of /proc per
    // registration).
    void SetProcessId(int32_t pid, const ProcessIdentity& identity);
    // The first direct child socket with this id.
    TxoCSocket* SocketById(int64_t id) const;
    // The main window's title (refreshed at most every 2000 ms), or the process id.
    std::string Caption();
    // The process has ended, or its id now runs another program.
    bool ProcessEnded() const;

    uint32_t TitleTick = 0;
    std::string Title;
    int32_t ProcessId = 0;
    uint64_t MainWindow = 0; // none: 0
    // Set for one run (vqrun -p): 0 High, 1 Normal, 2 Low; -1 the application's priority.
    int8_t RunPriority = -1;

    // What the process was when SetProcessId ran (empty/0 when unreadable).
    std::string ProcessExe;
    uint64_t ProcessStartTime = 0;
    // The kernel path reports this process: it ends when that path says so (or goes), not
    // when the process is found gone, so that the totals reported after its exit still count.
    bool KernelHeld = false;
};

} // namespace vq
