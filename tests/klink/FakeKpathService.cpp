#include "FakeKpathService.h"

#include <algorithm>
#include <arpa/inet.h>
#include <cerrno>
#include <fstream>
#include <poll.h>
#include <sstream>
#include <stdexcept>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

namespace vq::test {

FakeKpathService::FakeKpathService(std::string path) : path_(std::move(path)) {
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    if (path_.size() >= sizeof address.sun_path)
        throw std::runtime_error("endpoint path too long");
    std::memcpy(address.sun_path, path_.c_str(), path_.size() + 1);
    unlink(path_.c_str());
    listenFd_ = socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
    if (listenFd_ < 0 ||
        bind(listenFd_, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 ||
        listen(listenFd_, 8) != 0)
        throw std::runtime_error("can not listen at " + path_);
}

FakeKpathService::~FakeKpathService() {
    Stop();
}

bool FakeKpathService::Accept(int timeoutMs) {
    Hangup();
    if (listenFd_ < 0)
        return false;
    pollfd p{listenFd_, POLLIN, 0};
    if (poll(&p, 1, timeoutMs) != 1)
        return false;
    fd_ = accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd_ < 0)
        return false;
    ucred cred{};
    socklen_t len = sizeof cred;
    if (getsockopt(fd_, SOL_SOCKET, SO_PEERCRED, &cred, &len) == 0)
        peerPid_ = cred.pid;
    return true;
}

void FakeKpathService::Hangup() {
    if (fd_ >= 0)
        close(fd_);
    fd_ = -1;
}

void FakeKpathService::Stop() {
    Hangup();
    if (listenFd_ >= 0) {
        close(listenFd_);
        unlink(path_.c_str());
    }
    listenFd_ = -1;
}

std::optional<FakeKpathService::Packet> FakeKpathService::Receive(int timeoutMs) {
    if (fd_ < 0)
        return std::nullopt;
    pollfd p{fd_, POLLIN, 0};
    if (poll(&p, 1, timeoutMs) != 1)
        return std::nullopt;
    std::vector<unsigned char> buffer(kp::kMaxPacket + 1);
    const ssize_t n = recv(fd_, buffer.data(), buffer.size(), 0);
    if (n < static_cast<ssize_t>(sizeof(kp::Header)))
        return std::nullopt;
    kp::Header header;
    std::memcpy(&header, buffer.data(), sizeof header);
    Packet packet;
    packet.Type = header.Type;
    packet.Count = header.Count;
    packet.Records.assign(buffer.begin() + sizeof header, buffer.begin() + n);
    if (packet.Records.size() != header.Count * kp::RecordSize(header.Type))
        throw std::runtime_error("the controller sent a packet of a wrong length");
    return packet;
}

std::optional<FakeKpathService::Packet> FakeKpathService::Expect(uint32_t type, int timeoutMs) {
    for (int waited = 0; waited < timeoutMs; waited += 50) {
        std::optional<Packet> packet = Receive(50);
        if (packet && packet->Type == type)
            return packet;
        if (packet)
            Seen.push_back(std::move(*packet));
    }
    return std::nullopt;
}

bool FakeKpathService::Quiet(uint32_t type, int timeoutMs) {
    return !Expect(type, timeoutMs);
}

bool FakeKpathService::Welcome(uint32_t uid, uint32_t flags) {
    const std::optional<Packet> hello = Expect(kp::KP_HELLO);
    if (!hello || hello->Count != 1 || hello->Record<kp::Hello>(0).Version != kp::kVersion)
        return false;
    return Send(kp::KP_WELCOME, kp::Welcome{kp::kVersion, flags, uid, 0});
}

bool FakeKpathService::Send(uint32_t type, const void* records, size_t recordSize, uint32_t count) {
    std::vector<unsigned char> packet(sizeof(kp::Header) + recordSize * count);
    const kp::Header header{type, count};
    std::memcpy(packet.data(), &header, sizeof header);
    if (count > 0)
        std::memcpy(packet.data() + sizeof header, records, recordSize * count);
    return SendRaw(packet.data(), packet.size());
}

bool FakeKpathService::SendRaw(const void* data, size_t size) {
    return fd_ >= 0 && send(fd_, data, size, MSG_NOSIGNAL) == static_cast<ssize_t>(size);
}

uint64_t StartTimeOf(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string line;
    std::getline(in, line);
    std::istringstream rest(line.substr(line.rfind(')') + 1));
    std::string field;
    for (int i = 3; i <= 22; ++i)
        rest >> field;
    return std::stoull(field);
}

kp::Process ProcessRecord(pid_t pid, const std::string& path) {
    kp::Process p{};
    p.ProcessId = pid;
    p.Uid = getuid();
    p.ParentId = getppid();
    p.StartTime = StartTimeOf(pid);
    std::memcpy(p.Path, path.c_str(), std::min(path.size(), sizeof p.Path - 1));
    return p;
}

kp::Cgroup CgroupRecord(const std::string& path) {
    kp::Cgroup c{};
    std::memcpy(c.Path, path.data(), std::min(path.size(), sizeof c.Path));
    return c;
}

kp::Endpoint Ipv4Endpoint(const char* dotted, uint16_t port) {
    kp::Endpoint e{};
    e.Family = 4;
    e.Port = port;
    inet_pton(AF_INET, dotted, e.Address);
    return e;
}

kp::Endpoint Ipv6Endpoint(const char* text, uint16_t port) {
    kp::Endpoint e{};
    e.Family = 6;
    e.Port = port;
    inet_pton(AF_INET6, text, e.Address);
    return e;
}

kp::Socket SocketRecord(uint64_t cookie, pid_t pid, uint8_t state, const kp::Endpoint& remote,
                        uint8_t zone) {
    kp::Socket s{};
    s.Cookie = cookie;
    s.ProcessId = pid;
    s.Uid = getuid();
    s.State = state;
    s.Protocol = 6;
    s.Zone = zone;
    s.Local = Ipv4Endpoint("127.0.0.1", 40000);
    s.Remote = remote;
    return s;
}

} // namespace vq::test
