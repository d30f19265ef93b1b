#include "services/BwTesterSocket.h"

#include <cerrno>
#include <random>
#include <stdexcept>
#include <thread>

#include <linux/sockios.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/ioctl.h>
#include <sys/socket.h>

#include "services/BWTestThread.h"

namespace vq {
namespace {

constexpr int kHttpPort = 80;
// How often the end of an upload looks whether the peer has acknowledged everything.
constexpr auto kDeliveredPoll = std::chrono::milliseconds(5);
const std::string kScheme = "http://";

} // namespace

bool SplitTestAddress(const std::string& address, std::string& host, std::string& path) {
    if (address.compare(0, kScheme.size(), kScheme) != 0)
        return false;
    const size_t slash = address.find('/', kScheme.size());
    if (slash == std::string::npos || slash == kScheme.size())
        return false;
    host = address.substr(kScheme.size(), slash - kScheme.size());
    path = address.substr(slash);
    return true;
}

TxoBwTesterSocket::TxoBwTesterSocket(const std::string& address, uint8_t mode) : Mode(mode) {
    // The result is not checked here: a refused address leaves Host and Path empty, which
    // ConnectToHost turns into an error.
    SplitTestAddress(address, Host, Path);
    // Closing must not wait for unsent data: an aborted transfer lets go at once.
    linger off{};
    off.l_onoff = 0;
    ::setsockopt(Socket, SOL_SOCKET, SO_LINGER, &off, sizeof off);
}

namespace {

// The header lines both requests carry, in their order on the wire.
std::string SharedHeaders(const std::string& host) {
    return "Cache-Control: no-cache\r\n"
           "Pragma: no-cache\r\n"
           "User-Agent: Mozilla/4.0 (Windows XP 5.1) Java/1.5.0_04\r\n"
           "Host: " +
           host +
           "\r\n"
           "Accept: text/html, image/gif, image/jpeg, *; q=.2, */*; q=.2\r\n"
           "Connection: close\r\n";
}

} // namespace

std::string TxoBwTesterSocket::GetRequest(const std::string& host, const std::string& path) {
    return "GET " + path + " HTTP/1.1\r\n" + SharedHeaders(host) + "\r\n";
}

std::string TxoBwTesterSocket::PostHeaders(const std::string& host, const std::string& path,
                                           int size) {
    return "POST " + path + " HTTP/1.1\r\nContent-Type: audio/basic\r\n" + SharedHeaders(host) +
           "Content-Length: " + std::to_string(size) + "\r\n\r\n";
}

void TxoBwTesterSocket::ConnectToHost() {
    if (Host.empty() || Path.empty())
        throw TxoSocketError(EINVAL, "bad test address");
    // A host written "name:port" reaches a server off the usual port.
    std::string name = Host;
    int port = kHttpPort;
    const size_t colon = Host.rfind(':');
    if (colon != std::string::npos) {
        name = Host.substr(0, colon);
        try {
            size_t used = 0;
            port = std::stoi(Host.substr(colon + 1), &used);
            // std::stoi stops at the first non-digit, so "80x" yields 80 with used at 2 of 3
            // characters and is refused. The throw lands in the handler below, giving every bad
            // port the same error.
            if (used != Host.size() - colon - 1 || port <= 0 || port > 65535)
                throw std::out_of_range("port");
        } catch (const std::exception&) {
            throw TxoSocketError(EINVAL, "bad test address");
        }
    }
    Connect(name, port);
}

void TxoBwTesterSocket::DownloadTest() {
    ConnectToHost();
    Send(GetRequest(Host, Path));
    Receive();
}

void TxoBwTesterSocket::UploadTest(int size) {
    ConnectToHost();
    Send(PostHeaders(Host, Path, size));
    std::minstd_rand random(std::random_device{}());
    std::uniform_int_distribution<int> letter('a', 't');
    for (int i = 0; i < size; ++i)
        Send(std::string(1, static_cast<char>(letter(random))));
    WaitDelivered();
}

void TxoBwTesterSocket::Received(int count) {
    Count(count);
}

void TxoBwTesterSocket::Sent(int count) {
    if (Mode != 0) {
        Count(count);
        return;
    }
    handedOver_ += count;
    CountDelivered();
    if (Abort.load())
        Close();
}

void TxoBwTesterSocket::Count(int count) {
    // Reported before the abort check, so bytes already moved still count. The request's own bytes
    // pass through here as well.
    if (Thread != nullptr)
        Thread->ReportBytes(count);
    // Closing makes the transfer's next call fail, which ends it.
    if (Abort.load())
        Close();
}

int64_t TxoBwTesterSocket::Unacknowledged() const {
    // Sent but not acknowledged; after a reset the kernel keeps this figure, so a failed
    // connection never reads as delivered.
    int queued = 0;
    if (::ioctl(Socket, SIOCOUTQ, &queued) != 0)
        throw TxoSocketError(errno);
    return queued;
}

void TxoBwTesterSocket::CountDelivered() {
    const int64_t delivered = handedOver_ - Unacknowledged();
    if (delivered <= delivered_)
        return;
    const int64_t fresh = delivered - delivered_;
    delivered_ = delivered;
    if (Thread != nullptr)
        Thread->ReportBytes(static_cast<int>(fresh));
}

void TxoBwTesterSocket::WaitDelivered() {
    for (;;) {
        CountDelivered();
        if (delivered_ >= handedOver_)
            return;
        // Aborted transfers let go at once; the tester ends every transfer at its limit,
        // so this wait is bounded by the test's time.
        if (Abort.load()) {
            Close();
            throw TxoSocketError(ECONNABORTED);
        }
        int error = 0;
        socklen_t size = sizeof error;
        if (::getsockopt(Socket, SOL_SOCKET, SO_ERROR, &error, &size) != 0)
            throw TxoSocketError(errno);
        if (error != 0)
            throw TxoSocketError(error);
        tcp_info info{};
        size = sizeof info;
        if (::getsockopt(Socket, IPPROTO_TCP, TCP_INFO, &info, &size) == 0 &&
            info.tcpi_state == TCP_CLOSE)
            throw TxoSocketError(ECONNRESET);
        std::this_thread::sleep_for(kDeliveredPoll);
    }
}

} // namespace vq
