#include "Fakes.h"

#include <sys/eventfd.h>
#include <unistd.h>

namespace vq::kpath::test {

FakeKernel::FakeKernel() : eventFd_(eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC)) {}
FakeKernel::~FakeKernel() {
    close(eventFd_);
}

bool FakeKernel::Serve(uint32_t uid, uint32_t owner) {
    std::lock_guard lock(mutex_);
    served_[uid] = owner;
    return true;
}
bool FakeKernel::Unserve(uint32_t uid) {
    std::lock_guard lock(mutex_);
    served_.erase(uid);
    return true;
}
bool FakeKernel::SetPermissions(uint32_t owner, FileId program, const Permissions& p) {
    std::lock_guard lock(mutex_);
    permissions_[{owner, program.Device, program.Inode}] = p;
    return true;
}
bool FakeKernel::Forget(uint32_t owner, FileId program) {
    std::lock_guard lock(mutex_);
    permissions_.erase({owner, program.Device, program.Inode});
    return true;
}
bool FakeKernel::SetNetworks(uint32_t owner, const std::vector<ZoneNetwork>& networks) {
    std::lock_guard lock(mutex_);
    networks_[owner] = networks;
    return true;
}
bool FakeKernel::Release(uint64_t askId, bool allow) {
    std::lock_guard lock(mutex_);
    released_.emplace_back(askId, allow);
    return true;
}
bool FakeKernel::Skip(uint64_t cookie) {
    std::lock_guard lock(mutex_);
    skipped_.insert(cookie);
    return true;
}
int32_t FakeKernel::OwnerOf(uint64_t cookie) {
    std::lock_guard lock(mutex_);
    auto it = owners_.find(cookie);
    return it == owners_.end() ? 0 : it->second;
}

bool FakeKernel::SetRates(uint32_t owner, const std::vector<kp::Rate>& rates) {
    std::lock_guard lock(mutex_);
    for (const kp::Rate& r : rates) {
        if (r.Upload == kp::kNoRate && r.Download == kp::kNoRate && r.Group == 0)
            rates_.erase(r.Cookie);
        else
            rates_[r.Cookie] = {owner, r};
    }
    return true;
}
bool FakeKernel::SetGroups(uint32_t owner, const std::vector<kp::GroupRate>& groups) {
    std::lock_guard lock(mutex_);
    for (const kp::GroupRate& g : groups) {
        if (g.Download == kp::kNoRate && g.Upload == kp::kNoRate)
            groups_.erase({owner, g.Group});
        else
            groups_[{owner, g.Group}] = g.Download;
    }
    return true;
}
bool FakeKernel::ClearRates(uint32_t owner) {
    std::lock_guard lock(mutex_);
    std::erase_if(rates_, [owner](const auto& r) { return r.second.first == owner; });
    std::erase_if(groups_, [owner](const auto& g) { return g.first.first == owner; });
    return true;
}

void FakeKernel::TakeEvents(const Events& events) {
    uint64_t value = 0;
    [[maybe_unused]] ssize_t n = read(eventFd_, &value, sizeof value);
    std::deque<std::function<void(const Events&)>> taken;
    {
        std::lock_guard lock(mutex_);
        taken.swap(pending_);
    }
    for (auto& f : taken)
        f(events);
}

void FakeKernel::ReadCounts(std::vector<kp::Count>& counts) {
    std::lock_guard lock(mutex_);
    counts.insert(counts.end(), counts_.begin(), counts_.end());
}

void FakeKernel::Queue(std::function<void(const Events&)> f) {
    {
        std::lock_guard lock(mutex_);
        pending_.push_back(std::move(f));
    }
    const uint64_t one = 1;
    [[maybe_unused]] ssize_t n = write(eventFd_, &one, sizeof one);
}

void FakeKernel::Push(const ExecEvent& e) {
    Queue([e](const Events& ev) { ev.Exec(e); });
}
void FakeKernel::Push(const ExitEvent& e) {
    Queue([e](const Events& ev) { ev.Exit(e); });
}
void FakeKernel::Push(const SocketEvent& e) {
    Queue([e](const Events& ev) { ev.Socket(e); });
}
void FakeKernel::Push(const ClosedEvent& e) {
    Queue([e](const Events& ev) { ev.Closed(e); });
}
void FakeKernel::Push(const AskEvent& e) {
    Queue([e](const Events& ev) { ev.Ask(e); });
}
void FakeKernel::Push(const RefusedEvent& e) {
    Queue([e](const Events& ev) { ev.Refused(e); });
}

void FakeKernel::SetCounts(std::vector<kp::Count> counts) {
    std::lock_guard lock(mutex_);
    counts_ = std::move(counts);
}
void FakeKernel::SetOwner(uint64_t cookie, int32_t pid) {
    std::lock_guard lock(mutex_);
    owners_[cookie] = pid;
}

std::map<uint32_t, uint32_t> FakeKernel::Served() {
    std::lock_guard lock(mutex_);
    return served_;
}
std::optional<Permissions> FakeKernel::PermissionsOf(uint32_t owner, FileId file) {
    std::lock_guard lock(mutex_);
    auto it = permissions_.find({owner, file.Device, file.Inode});
    if (it == permissions_.end())
        return std::nullopt;
    return it->second;
}
size_t FakeKernel::PermissionCount() {
    std::lock_guard lock(mutex_);
    return permissions_.size();
}
std::vector<std::pair<uint64_t, bool>> FakeKernel::Released() {
    std::lock_guard lock(mutex_);
    return released_;
}
std::optional<bool> FakeKernel::ReleasedAs(uint64_t askId) {
    std::lock_guard lock(mutex_);
    for (const auto& [id, allow] : released_)
        if (id == askId)
            return allow;
    return std::nullopt;
}
std::set<uint64_t> FakeKernel::Skipped() {
    std::lock_guard lock(mutex_);
    return skipped_;
}
std::vector<ZoneNetwork> FakeKernel::NetworksOf(uint32_t owner) {
    std::lock_guard lock(mutex_);
    return networks_[owner];
}

std::map<uint64_t, std::pair<uint32_t, kp::Rate>> FakeKernel::Rates() {
    std::lock_guard lock(mutex_);
    return rates_;
}
std::map<std::pair<uint32_t, uint64_t>, uint32_t> FakeKernel::Groups() {
    std::lock_guard lock(mutex_);
    return groups_;
}

ProcessDetails FakeHost::Process(int32_t pid) {
    std::lock_guard lock(mutex_);
    auto it = processes_.find(pid);
    return it == processes_.end() ? ProcessDetails{} : it->second;
}

bool FakeHost::FileOf(const std::string& path, FileId& id) {
    std::lock_guard lock(mutex_);
    auto it = files_.find(path);
    if (it == files_.end())
        return false;
    id = it->second;
    return true;
}

FileId FakeHost::File(const std::string& path) {
    std::lock_guard lock(mutex_);
    auto it = files_.find(path);
    if (it == files_.end())
        it = files_.emplace(path, FileId{8, nextInode_++}).first;
    return it->second;
}

FileId FakeHost::Replace(const std::string& path) {
    std::lock_guard lock(mutex_);
    files_[path] = FileId{8, nextInode_++};
    return files_[path];
}

void FakeHost::Run(int32_t pid, uint32_t uid, const std::string& path, uint64_t startTime) {
    const FileId file = File(path);
    std::lock_guard lock(mutex_);
    ProcessDetails d;
    d.Exists = true;
    d.Uid = uid;
    d.Parent = 1;
    d.StartTime = startTime;
    d.Path = path;
    d.Program = file;
    processes_[pid] = d;
}

void FakeHost::End(int32_t pid) {
    std::lock_guard lock(mutex_);
    processes_.erase(pid);
}

} // namespace vq::kpath::test
