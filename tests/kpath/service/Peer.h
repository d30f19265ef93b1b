#pragma once

// A controller's end of the service's endpoint for tests: connected as this process's user,
// or as another user (a child process takes that user, connects, and hands the connection
// back, so the kernel names that user for it), sending packets and reading them with a
// time limit.

#include "wire/KpathProtocol.h"

#include <cstdint>
#include <optional>
#include <string>
#include <sys/types.h>
#include <vector>

namespace vq::kpath::test {

struct Received {
    uint32_t Type = 0;
    std::vector<uint8_t> Records;
    uint32_t Count = 0;
    template <typename T> T At(size_t i) const;
};

class Peer {
public:
    // -1 as uid: this process's own user.
    Peer(const std::string& endpoint, int uid = -1);
    ~Peer();
    Peer(Peer&& other) noexcept : fd_(other.fd_) { other.fd_ = -1; }
    Peer(const Peer&) = delete;
    Peer& operator=(const Peer&) = delete;

    bool Connected() const { return fd_ >= 0; }
    int Fd() const { return fd_; }
    bool SendBytes(const std::vector<uint8_t>& bytes, bool wait = true);
    template <typename T> bool Send(uint32_t type, const T* records, uint32_t count) {
        return SendBytes(Packet(type, records, count * sizeof(T), count));
    }
    template <typename T> bool Send(uint32_t type, const T& record) {
        return Send(type, &record, 1);
    }
    static std::vector<uint8_t> Packet(uint32_t type, const void* records, size_t bytes,
                                       uint32_t count);

    // Hello, and the Welcome it brings (and the service's cgroup right after it, kept for
    // Cgroup); nullopt when either did not come.
    std::optional<kp::Welcome> Hello();
    const std::string& Cgroup() const { return cgroup_; }
    // The next packet within `ms`; nullopt on time-out or when the service closed.
    std::optional<Received> Next(int ms = 5000);
    // The next packet of `type`, skipping others.
    std::optional<Received> Expect(uint32_t type, int ms = 5000);
    // Whether the service closes the connection within `ms` (packets before are read).
    bool ClosedWithin(int ms = 5000);

private:
    int fd_ = -1;
    std::string cgroup_;
};

template <typename T> T Received::At(size_t i) const {
    T r{};
    if ((i + 1) * sizeof(T) <= Records.size())
        __builtin_memcpy(&r, Records.data() + i * sizeof(T), sizeof r);
    return r;
}

} // namespace vq::kpath::test
