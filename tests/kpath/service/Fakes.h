#pragma once

// A Kernel that records what the service sets and hands out the events a test pushes, and
// a Host whose processes and files a test names. Both may be used from the service's
// thread and the test's at once.

#include "kpath/Kernel.h"
#include "kpath/service/Host.h"

#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <tuple>
#include <vector>

namespace vq::kpath::test {

using FileKey = std::tuple<uint32_t, uint64_t, uint64_t>; // owner, device, inode

class FakeKernel : public Kernel {
public:
    FakeKernel();
    ~FakeKernel() override;

    bool Serve(uint32_t uid, uint32_t owner) override;
    bool Unserve(uint32_t uid) override;
    bool SetPermissions(uint32_t owner, FileId program, const Permissions& p) override;
    bool Forget(uint32_t owner, FileId program) override;
    bool SetNetworks(uint32_t owner, const std::vector<ZoneNetwork>& networks) override;
    bool Release(uint64_t askId, bool allow) override;
    bool Skip(uint64_t cookie) override;
    int32_t OwnerOf(uint64_t cookie) override;
    bool SetRates(uint32_t owner, const std::vector<kp::Rate>& rates) override;
    bool SetGroups(uint32_t owner, const std::vector<kp::GroupRate>& groups) override;
    bool ClearRates(uint32_t owner) override;
    int EventFd() const override { return eventFd_; }
    void TakeEvents(const Events& events) override;
    void ReadCounts(std::vector<kp::Count>& counts) override;

    // Events the next TakeEvents hands out (and the event descriptor becomes readable).
    void Push(const ExecEvent& e);
    void Push(const ExitEvent& e);
    void Push(const SocketEvent& e);
    void Push(const ClosedEvent& e);
    void Push(const AskEvent& e);
    void Push(const RefusedEvent& e);
    // What ReadCounts gives from now on.
    void SetCounts(std::vector<kp::Count> counts);
    void SetOwner(uint64_t cookie, int32_t pid);

    // What was set, copied under the lock.
    std::map<uint32_t, uint32_t> Served();
    std::optional<Permissions> PermissionsOf(uint32_t owner, FileId file);
    size_t PermissionCount();
    std::vector<std::pair<uint64_t, bool>> Released();
    std::optional<bool> ReleasedAs(uint64_t askId);
    std::set<uint64_t> Skipped();
    std::vector<ZoneNetwork> NetworksOf(uint32_t owner);
    // The rates in force (a record of kNoRate both ways and no group ends one), by cookie,
    // with the owner that set them; the groups by owner and group.
    std::map<uint64_t, std::pair<uint32_t, kp::Rate>> Rates();
    std::map<std::pair<uint32_t, uint64_t>, uint32_t> Groups();

private:
    void Queue(std::function<void(const Events&)> f);

    mutable std::mutex mutex_;
    int eventFd_ = -1;
    std::deque<std::function<void(const Events&)>> pending_;
    std::map<uint32_t, uint32_t> served_;
    std::map<FileKey, Permissions> permissions_;
    std::map<uint32_t, std::vector<ZoneNetwork>> networks_;
    std::vector<std::pair<uint64_t, bool>> released_;
    std::set<uint64_t> skipped_;
    std::map<uint64_t, int32_t> owners_;
    std::map<uint64_t, std::pair<uint32_t, kp::Rate>> rates_;
    std::map<std::pair<uint32_t, uint64_t>, uint32_t> groups_;
    std::vector<kp::Count> counts_;
};

class FakeHost : public Host {
public:
    ProcessDetails Process(int32_t pid) override;
    bool FileOf(const std::string& path, FileId& id) override;

    // A process running `path`, whose file is the one the path names now.
    void Run(int32_t pid, uint32_t uid, const std::string& path, uint64_t startTime = 1000);
    void End(int32_t pid);
    // The path names another file from now on (an upgrade); returns it.
    FileId Replace(const std::string& path);
    FileId File(const std::string& path); // made when new

private:
    std::mutex mutex_;
    std::map<int32_t, ProcessDetails> processes_;
    std::map<std::string, FileId> files_;
    uint64_t nextInode_ = 100;
};

} // namespace vq::kpath::test
