#pragma once

// A stand-in for the kernel path's root service: it listens on an endpoint of the test's
// own, speaks the service's side of the wire to the one controller that connects and lets
// the test send whatever it likes (reports, questions, broken packets). Blocking calls with
// bounded waits, on the test's thread.

#include "wire/KpathProtocol.h"

#include <cstdint>
#include <cstring>
#include <optional>
#include <string>
#include <sys/types.h>
#include <vector>

namespace vq::test {

class FakeKpathService {
public:
    struct Packet {
        uint32_t Type = 0;
        uint32_t Count = 0;
        std::vector<unsigned char> Records;
        template <typename R> R Record(size_t i) const {
            R r;
            std::memcpy(&r, Records.data() + i * sizeof r, sizeof r);
            return r;
        }
    };

    explicit FakeKpathService(std::string path);
    ~FakeKpathService();
    FakeKpathService(const FakeKpathService&) = delete;
    FakeKpathService& operator=(const FakeKpathService&) = delete;

    const std::string& Path() const { return path_; }
    // Takes the next connection (the last one is closed first); false when none came.
    bool Accept(int timeoutMs = 10000);
    // The pid of the connected controller (SO_PEERCRED).
    pid_t PeerPid() const { return peerPid_; }
    // Closes the connection, or the listener too (the service ends).
    void Hangup();
    void Stop();

    // The next packet; nothing when none came in time or the peer closed.
    std::optional<Packet> Receive(int timeoutMs = 5000);
    // Packets until one of `type` comes; the others are kept in Seen.
    std::optional<Packet> Expect(uint32_t type, int timeoutMs = 5000);
    // Whether a packet of `type` arrives within the time (the others kept in Seen).
    bool Quiet(uint32_t type, int timeoutMs);
    // Takes the Hello and answers with a Welcome for uid.
    bool Welcome(uint32_t uid, uint32_t flags = 0);

    bool Send(uint32_t type, const void* records, size_t recordSize, uint32_t count);
    template <typename R> bool Send(uint32_t type, const R& record) {
        return Send(type, &record, sizeof record, 1);
    }
    bool SendRaw(const void* data, size_t size);

    std::vector<Packet> Seen;

private:
    std::string path_;
    int listenFd_ = -1;
    int fd_ = -1;
    pid_t peerPid_ = 0;
};

// Records as the service builds them. The start time is the process's own (from /proc).
uint64_t StartTimeOf(pid_t pid);
kp::Process ProcessRecord(pid_t pid, const std::string& path);
// KP_CGROUP as the service sends it right after Welcome: the path, zero-filled (cut to
// fit with no final zero when longer, as a service that lies would send it).
kp::Cgroup CgroupRecord(const std::string& path);
kp::Endpoint Ipv4Endpoint(const char* dotted, uint16_t port);
kp::Endpoint Ipv6Endpoint(const char* text, uint16_t port);
kp::Socket SocketRecord(uint64_t cookie, pid_t pid, uint8_t state, const kp::Endpoint& remote,
                        uint8_t zone = kp::ZoneInternet);

} // namespace vq::test
