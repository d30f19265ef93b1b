#pragma once

#include <atomic>
#include <cstdint>
#include <string>

#include "services/BlockingSocket.h"

namespace vq {

class TxoBWTestThread;

// Host and path of a test address "http://host/path": the host runs from the eighth
// character to the next "/", the path is the rest. False when the text has not that form.
// The host may end in ":port" (a test server off port 80); it travels as is in the
// Host header.
bool SplitTestAddress(const std::string& address, std::string& host, std::string& path);

// One test transfer: a GET whose answer is read and thrown away, or a POST of random
// letters sent one byte per call. Download bytes count as they are received. Upload bytes
// count as the peer acknowledges them, not as the kernel takes them: the send buffer
// takes the whole body at once, and counting it then would measure this computer, not
// the line. The upload ends once every byte is acknowledged.
class TxoBwTesterSocket : public TxoBlockingSocket {
public:
    TxoBwTesterSocket(const std::string& address, uint8_t mode);

    void DownloadTest();
    void UploadTest(int size);

    // The request texts, exactly as they go on the wire.
    static std::string GetRequest(const std::string& host, const std::string& path);
    static std::string PostHeaders(const std::string& host, const std::string& path, int size);

    std::string Host;
    std::string Path;
    TxoBWTestThread* Thread = nullptr;
    std::atomic<bool> Abort{false};
    uint8_t Mode;

protected:
    void Received(int count) override;
    void Sent(int count) override;

private:
    void ConnectToHost();
    // Reports to the tester; then, if Abort is set, closes the socket, which makes the
    // transfer's next call fail.
    void Count(int count);
    // Reports what the peer acknowledged since the last report.
    void CountDelivered();
    // Bytes handed to the kernel that the peer has not acknowledged yet.
    int64_t Unacknowledged() const;
    // Waits, reporting as it goes, until the peer has acknowledged every byte; raises the
    // socket error when the connection fails first or the transfer is aborted.
    void WaitDelivered();

    int64_t handedOver_ = 0; // upload: bytes that send calls took
    int64_t delivered_ = 0;  // upload: bytes reported as acknowledged
};

} // namespace vq
