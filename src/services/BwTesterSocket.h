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
// letters sent one byte per call, so that every byte is counted as it moves.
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
    void Count(int count);
};

} // namespace vq
