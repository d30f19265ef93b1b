#include "model/Instance.h"

#include "model/ProcessProbe.h"
#include "model/Socket.h"
#include "platform/Clock.h"

namespace vq {

TxoCInstance::TxoCInstance(TxoNetNode* application, TxoNetConBase* link)
    : TxoNetNode(application, link, TxoNodeKind::Instance) {
    NodeConstructed();
}

void TxoCInstance::SetProcessId(int32_t pid) {
    SetProcessId(pid, ReadProcessIdentity(pid));
}

void TxoCInstance::SetProcessId(int32_t pid, const ProcessIdentity& id) {
    ProcessId = pid;
    MainWindow = FindMainWindow(pid);
    ProcessExe = id.Exe;
    ProcessStartTime = id.StartTime;
}

TxoCSocket* TxoCInstance::SocketById(int64_t id) const {
    for (TxoNetNode* child : Children) {
        if (child->Kind == TxoNodeKind::Socket && static_cast<TxoCSocket*>(child)->SocketId() == id)
            return static_cast<TxoCSocket*>(child);
    }
    return nullptr;
}

std::string TxoCInstance::Caption() {
    const uint32_t now = static_cast<uint32_t>(Clock::TickMs());
    // The unsigned difference stays right when the 32-bit tick count wraps around.
    if (now - TitleTick > 2000) {
        TitleTick = now;
        Title = MainWindowText(MainWindow);
        // The cast keeps bytes above 127, as in UTF-8 titles, from looking negative and being
        // trimmed as blanks.
        while (!Title.empty() && static_cast<unsigned char>(Title.back()) <= ' ')
            Title.pop_back();
    }
    return Title.empty() ? std::to_string(ProcessId) : Title;
}

bool TxoCInstance::ProcessEnded() const {
    const ProcessIdentity now = ReadProcessIdentity(ProcessId);
    // A reused id shows up as a different start time.
    if (!now.Exists || now.StartTime != ProcessStartTime)
        return true;
    // An exec into another program keeps the id and start time but not the executable.
    return !ProcessExe.empty() && now.Exe != ProcessExe;
}

} // namespace vq
