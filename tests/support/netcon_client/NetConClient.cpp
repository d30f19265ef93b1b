/*
 * Speaks the client side of the netcon protocol over one Unix sequenced-packet socket, held in
 * fd_, where -1 means not connected. Most message methods take the same path: fill a zeroed
 * record, put it into a numbered block file with WriteBlock, then let Send pass the block's number
 * and wait for the reply. The file must be written first, because the request carries only the
 * number. Connect has to succeed before anything can be sent. Replies are paired with requests by
 * order alone, so one left unread is taken by the next ReadReply.
 */
#include "NetConClient.h"

#include <arpa/inet.h>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <thread>
#include <unistd.h>

namespace vq::test {

NetConClient::NetConClient(std::string runtimeFolder) : folder_(std::move(runtimeFolder)) {}

NetConClient::~NetConClient() {
    Close();
}

// Any failure of connect is retried every 20 ms, not just a missing socket file. The deadline is
// checked after an attempt, so a timeout of 0 still tries once.
bool NetConClient::Connect(int timeoutMs) {
    Close();
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    const std::string path = folder_ + "/netcon";
    // The array must also hold the terminating zero, so a path as long as the array is refused:
    // with Linux's 108 bytes, 107 characters still fit.
    if (path.size() >= sizeof addr.sun_path)
        return false;
    std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    for (;;) {
        fd_ = socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
        if (fd_ < 0)
            return false;
        if (connect(fd_, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) == 0)
            return true;
        // Each attempt gets a new socket, since the state of one whose connect failed is not
        // portable. Close also puts fd_ back to -1, so giving up leaves the client not connected.
        Close();
        if (std::chrono::steady_clock::now() >= deadline)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
}

void NetConClient::Close() {
    if (fd_ >= 0)
        close(fd_);
    // Forgetting the number makes a second Close harmless; otherwise it could close an unrelated
    // descriptor that was given the same number.
    fd_ = -1;
}

bool NetConClient::SendRaw(const void* data, size_t size) {
    if (fd_ < 0)
        return false;
    // MSG_NOSIGNAL turns a send to a closed peer into a plain false instead of a SIGPIPE that
    // would end the test process. One call makes one packet, so size is also the message's
    // boundary.
    return send(fd_, data, size, MSG_NOSIGNAL) == static_cast<ssize_t>(size);
}

// A timeout, a closed connection and a reply shorter than four bytes all give nothing and are not
// told apart. A longer packet is cut to its first four bytes and accepted.
std::optional<int32_t> NetConClient::ReadReply(int timeoutMs) {
    if (fd_ < 0)
        return std::nullopt;
    pollfd p{fd_, POLLIN, 0};
    int r;
    // A signal restarts the wait with the full timeout.
    do
        r = poll(&p, 1, timeoutMs);
    while (r < 0 && errno == EINTR);
    if (r <= 0)
        return std::nullopt;
    int32_t result = 0;
    const ssize_t n = recv(fd_, &result, sizeof result, 0);
    if (n != static_cast<ssize_t>(sizeof result))
        return std::nullopt;
    return result;
}

// True at once when this side has no connection. A waiting reply also ends the poll; it is then
// consumed and the result is false, so read the expected replies before calling this.
bool NetConClient::WaitClosed(int timeoutMs) {
    if (fd_ < 0)
        return true;
    pollfd p{fd_, POLLIN, 0};
    if (poll(&p, 1, timeoutMs) <= 0)
        return false;
    char c;
    return recv(fd_, &c, 1, MSG_DONTWAIT) == 0;
}

std::optional<int32_t> NetConClient::Send(uint32_t message, int32_t wParam, int32_t lParam,
                                          int timeoutMs) {
    const proto::Request request{message, wParam, lParam};
    if (!SendRaw(&request, sizeof request))
        return std::nullopt;
    return ReadReply(timeoutMs);
}

std::string NetConClient::BlockPath(int32_t number) const {
    return folder_ + "/" + proto::kBlockPrefix + std::to_string(number);
}

// The file is never shortened: writing 40 bytes into a block of 4096 leaves the other 4056 as they
// were. O_NOFOLLOW makes the open fail when the block's name is a symbolic link.
bool NetConClient::WriteBlock(int32_t number, const void* data, size_t size) {
    const std::string path = BlockPath(number);
    const int fd = open(path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0)
        return false;
    struct stat st {};
    bool ok = fstat(fd, &st) == 0;
    if (ok && static_cast<size_t>(st.st_size) < size)
        ok = ftruncate(fd, static_cast<off_t>(size)) == 0;
    ok = ok && pwrite(fd, data, size, 0) == static_cast<ssize_t>(size);
    close(fd);
    return ok;
}

// A read error ends the loop like the end of the file, keeping what was read so far. The result
// can be longer than the record last written, so callers test for at least the record's size.
std::vector<uint8_t> NetConClient::ReadBlockFile(int32_t number) const {
    std::vector<uint8_t> bytes;
    const int fd = open(BlockPath(number).c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return bytes;
    uint8_t buf[4096];
    ssize_t n;
    while ((n = read(fd, buf, sizeof buf)) > 0)
        bytes.insert(bytes.end(), buf, buf + n);
    close(fd);
    return bytes;
}

std::optional<int32_t> NetConClient::SocketOpened(int32_t block, uint8_t state, int32_t socketId,
                                                  int32_t processId, const std::string& exePath) {
    proto::TSocketOpenedRecord r{};
    r.State = state;
    r.SocketId = socketId;
    r.ProcessId = processId;
    // Longer paths are cut to the field. The record was zeroed, so a shorter path is followed by
    // zeros, while one that fills the field has no terminating zero.
    std::memcpy(r.ExePath, exePath.data(), std::min(exePath.size(), sizeof r.ExePath));
    if (!WriteBlock(block, &r, sizeof r))
        return std::nullopt;
    return Send(proto::UM_SOCKET_OPENED, block, 0);
}

std::optional<int32_t> NetConClient::SocketConnected(int32_t block, int32_t socketId,
                                                     const proto::SockAddrIn& address) {
    proto::TConnectionRecord r{};
    r.SocketId = socketId;
    r.Address = address;
    if (!WriteBlock(block, &r, sizeof r))
        return std::nullopt;
    return Send(proto::UM_SOCKET_CONNECTED, block, 0);
}

std::optional<int32_t> NetConClient::PermissionQuery(int32_t block, int32_t socketId,
                                                     const proto::SockAddrIn& address,
                                                     uint8_t state) {
    proto::TConnectionRecord r{};
    r.SocketId = socketId;
    r.Address = address;
    r.State = state;
    if (!WriteBlock(block, &r, sizeof r))
        return std::nullopt;
    return Send(proto::UM_PERMISSION_QUERY, block, 0);
}

std::optional<int32_t> NetConClient::AllowanceQuery(int32_t socketId, int32_t block,
                                                    proto::TAllowanceRecord* record) {
    // Here the socket id goes first and the block second, and no record is written beforehand: the
    // block only brings the answer back. The caller's record stays untouched unless the reply
    // equals the block number and the file is long enough.
    const auto reply = Send(proto::UM_ALLOWANCE_QUERY, socketId, block);
    if (reply && *reply == block && record) {
        const std::vector<uint8_t> bytes = ReadBlockFile(block);
        if (bytes.size() >= sizeof *record)
            std::memcpy(record, bytes.data(), sizeof *record);
    }
    return reply;
}

std::optional<int32_t> NetConClient::GrantExchange(int32_t block, int32_t socketId, uint32_t sent,
                                                   uint32_t received, uint8_t wants,
                                                   proto::TGrantRecord* grant) {
    proto::TGrantRequest r{};
    r.SocketId = socketId;
    r.Sent = sent;
    r.Received = received;
    r.Wants = wants;
    if (!WriteBlock(block, &r, sizeof r))
        return std::nullopt;
    const auto reply = Send(proto::UM_GRANT_EXCHANGE, block, 0);
    // The same block carries the request out and the grant back, so it may be read only after the
    // reply. Any other reply leaves the caller's grant unchanged.
    if (reply && *reply == block && grant) {
        const std::vector<uint8_t> bytes = ReadBlockFile(block);
        if (bytes.size() >= sizeof *grant)
            std::memcpy(grant, bytes.data(), sizeof *grant);
    }
    return reply;
}

std::optional<int32_t> NetConClient::Traffic(int32_t block, int32_t socketId, uint8_t direction,
                                             uint32_t bytes) {
    proto::TTrafficRecord r{};
    r.SocketId = socketId;
    r.Direction = direction;
    r.Bytes = bytes;
    if (!WriteBlock(block, &r, sizeof r))
        return std::nullopt;
    return Send(proto::UM_TRAFFIC_REPORT, block, 0);
}

std::optional<int32_t> NetConClient::SocketClosed(int32_t block, int32_t socketId) {
    const proto::TSocketIdRecord r{socketId};
    if (!WriteBlock(block, &r, sizeof r))
        return std::nullopt;
    return Send(proto::UM_SOCKET_CLOSED, block, 0);
}

std::optional<int32_t> NetConClient::SocketState(int32_t socketId, uint8_t state) {
    // No block is involved: the state itself travels as the second parameter.
    return Send(proto::UM_SOCKET_STATE, socketId, state);
}

proto::SockAddrIn Ipv4(uint8_t a, uint8_t b, uint8_t c, uint8_t d, uint16_t port) {
    proto::SockAddrIn s{};
    s.family = AF_INET;
    // Port and address are both kept in network order: 443 (0x01BB) is stored as the bytes 01 BB,
    // and the address bytes are copied with a first.
    s.port = htons(port);
    const uint8_t bytes[4] = {a, b, c, d};
    std::memcpy(&s.address, bytes, 4);
    return s;
}

int32_t SocketIdOf(int32_t slot, int32_t pid) {
    // Slots must stay within 0 to 1023, or their bits run into the pid. Pid 1000 with slot 3 gives
    // 1024000 + 3 = 1024003. The shift is done unsigned because pids from 2097152 up reach the
    // sign bit and give negative ids.
    return static_cast<int32_t>(static_cast<uint32_t>(pid) << 10 | static_cast<uint32_t>(slot));
}

int32_t OwnSocketId(int32_t slot) {
    return SocketIdOf(slot, getpid());
}

} // namespace vq::test
