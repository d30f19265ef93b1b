#pragma once

// The Kernel behind the loaded BPF programs: the maps it writes, the ring buffer it reads,
// the iterators that seed processes, read counts and end refused connections. One thread
// uses it at a time (the service's loop).

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "kpath/Kernel.h"
#include "kpath/programs/kpath_records.h"

struct kpath;
struct kpath_destroy;
struct bpf_link;
struct ring_buffer;

namespace vq::kpath {

// The download policer's tolerance (see kpath.bpf.c): a bucket's depth and what it starts
// with, in milliseconds of its rate. The defaults are the tuned ones.
struct Policing {
    uint32_t DepthMs = 300; // at most 1000
    uint32_t StartMs = 50;
};

class BpfKernel final : public Kernel {
public:
    // nullptr with the reason in `error` when the programs cannot be loaded or attached.
    // `destroyRefused` false leaves refused held connections to their retransmit timeout
    // even where the kernel could destroy them (tests measure both); `policing` other than
    // the default is for the benchmarks.
    static std::unique_ptr<BpfKernel> Load(const std::string& cgroupPath, std::string& error,
                                           bool destroyRefused = true, Policing policing = {});
    ~BpfKernel() override;
    BpfKernel(const BpfKernel&) = delete;
    BpfKernel& operator=(const BpfKernel&) = delete;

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
    int EventFd() const override;
    void TakeEvents(const Events& events) override;
    void ReadCounts(std::vector<kp::Count>& counts) override;

    // Whether a refused held connection is destroyed at once (bpf_sock_destroy, Linux 6.5
    // and later in the loader's network namespace); else its next SYN retransmit ends it.
    bool DestroysRefused() const { return destroyLink_ != nullptr; }

private:
    BpfKernel() = default;
    bool Attach(const std::string& cgroupPath, bool destroyRefused, const Policing& policing,
                std::string& error);
    // Sockets look their rates up again at their next packet or ACK.
    void RatesChanged();
    bool Seed(const std::string& cgroupPath, std::string& error);
    void LoadDestroyer();
    static int OnEvent(void* self, void* data, size_t size);
    // name: the path an exec was given (exec reports only).
    void Dispatch(const kp_event& e, const std::string& name);

    struct NetKey {
        kp_net_key Key;
        bool operator<(const NetKey& o) const;
    };

    ::kpath* skel_ = nullptr;
    ::kpath_destroy* destroyer_ = nullptr;
    std::vector<bpf_link*> links_; // in the order attached
    bpf_link* countsLink_ = nullptr;
    bpf_link* destroyLink_ = nullptr;
    ring_buffer* ring_ = nullptr;
    int cgroupFd_ = -1;
    int wakeFd_ = -1;                                  // readable while seeded events wait
    std::vector<ExecEvent> seeded_;                    // processes found at load, handed over first
    std::map<uint32_t, std::vector<NetKey>> networks_; // per owner, as written to the trie
    const Events* taking_ = nullptr;
};

} // namespace vq::kpath
