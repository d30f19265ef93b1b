#pragma once

#include <mutex>
#include <stdexcept>
#include <string>

namespace vq {

// Raised by the blocking sockets: "Socket Error:" + the system's error code in decimal
// + a blank + an optional detail text.
class TxoSocketError : public std::runtime_error {
public:
    TxoSocketError(int code, const std::string& detail = std::string());
    int Code() const { return code_; }

private:
    int code_;
};

// One blocking IPv4 TCP connection. Every receive and send is followed by Received or
// Sent with the number of bytes moved, so a subclass can count them.
class TxoBlockingSocket {
public:
    TxoBlockingSocket(); // raises TxoSocketError when no socket can be created
    virtual ~TxoBlockingSocket();
    TxoBlockingSocket(const TxoBlockingSocket&) = delete;
    TxoBlockingSocket& operator=(const TxoBlockingSocket&) = delete;

    // Resolves the host (its first IPv4 address) and connects to it.
    void Connect(const std::string& host, int port);
    // One send call with the whole text; a shorter send is not an error.
    void Send(const std::string& text);
    // Receives into a 1024-byte buffer until the peer closes; the bytes are not kept.
    void Receive();
    void Close();
    // From another thread: wakes a receive or send blocked on this socket, which then
    // ends or fails. Does nothing once the socket is closed.
    void Interrupt();

    // -1 when closed (0 is a valid descriptor here).
    int Socket = -1;
    bool Connected = false;
    std::string HostName;

protected:
    virtual void Received(int count);
    virtual void Sent(int count);

private:
    // Close and Interrupt run on different threads; the lock keeps Interrupt from
    // reaching a descriptor number that has already been handed out again.
    std::mutex closeLock_;
};

} // namespace vq
