/*
 * Wraps one IPv4 TCP descriptor in blocking calls that turn failures of the system calls into
 * TxoSocketError. The constructor creates the descriptor, Connect resolves and links it, and Send
 * and Receive then report each transfer's size to the virtual Sent and Received hooks on the
 * calling thread. Close and Interrupt share closeLock_, so a second thread can wake a blocked call
 * while the owner keeps the descriptor.
 */
#include "services/BlockingSocket.h"

#include <cerrno>
#include <cstring>

#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

namespace vq {
namespace {

std::string ErrorText(int code, const std::string& detail) {
    return "Socket Error:" + std::to_string(code) + " " + detail;
}

// Resolver failures have their own codes; report them beside errno's without clashing.
int ResolverCode(int rc) {
    if (rc == EAI_SYSTEM)
        return errno;
    // The resolver's codes are negative in glibc, so subtracting lifts them above errno's range:
    // EAI_NONAME, -2, becomes 11002.
    return 11000 - rc;
}

} // namespace

TxoSocketError::TxoSocketError(int code, const std::string& detail)
    : std::runtime_error(ErrorText(code, detail)), code_(code) {}

TxoBlockingSocket::TxoBlockingSocket() {
    Socket = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (Socket < 0) {
        const int code = errno;
        Socket = -1;
        throw TxoSocketError(code);
    }
}

TxoBlockingSocket::~TxoBlockingSocket() {
    if (Socket >= 0)
        Close();
}

void TxoBlockingSocket::Connect(const std::string& host, int port) {
    addrinfo hints{};
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* found = nullptr;
    const int rc = ::getaddrinfo(host.c_str(), nullptr, &hints, &found);
    if (rc != 0 || found == nullptr)
        throw TxoSocketError(rc != 0 ? ResolverCode(rc) : EHOSTUNREACH);
    sockaddr_in address{};
    // Copied out so the list can be freed before connect, which may block or fail. The AF_INET
    // hint guarantees that the entry is a sockaddr_in.
    std::memcpy(&address, found->ai_addr, sizeof address);
    ::freeaddrinfo(found);
    address.sin_port = htons(static_cast<uint16_t>(port));
    if (::connect(Socket, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0)
        throw TxoSocketError(errno);
    HostName = host;
    Connected = true;
}

void TxoBlockingSocket::Send(const std::string& text) {
    // MSG_NOSIGNAL: a peer that has gone must give an error, not end the program.
    const ssize_t sent = ::send(Socket, text.data(), text.size(), MSG_NOSIGNAL);
    if (sent < 0)
        throw TxoSocketError(errno);
    Sent(static_cast<int>(sent));
}

void TxoBlockingSocket::Receive() {
    char buffer[1024];
    for (;;) {
        const ssize_t got = ::recv(Socket, buffer, sizeof buffer, 0);
        if (got < 0)
            throw TxoSocketError(errno);
        // The closing zero is reported too, before the return, so an override also runs at the end
        // of the stream.
        Received(static_cast<int>(got));
        if (got == 0)
            return;
    }
}

void TxoBlockingSocket::Close() {
    std::lock_guard<std::mutex> guard(closeLock_);
    if (Socket >= 0)
        ::close(Socket);
    // Makes a second Close, including the destructor's, do nothing.
    Socket = -1;
}

void TxoBlockingSocket::Interrupt() {
    std::lock_guard<std::mutex> guard(closeLock_);
    if (Socket >= 0)
        ::shutdown(Socket, SHUT_RDWR);
}

void TxoBlockingSocket::Received(int) {}
void TxoBlockingSocket::Sent(int) {}

} // namespace vq
