#pragma once

// A small stand-in for the controller: listens on <runtime>/netcon, answers each request
// as the test configures it and records every message with the record read from its
// block at the moment it arrived.

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstring>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "wire/ProviderProtocol.h"

namespace vq::test {

struct Seen {
    uint32_t message = 0;
    int32_t wParam = 0;
    int32_t lParam = 0;
    int connection = 0; // which accepted connection it came on (0, 1, ...)
    int32_t peerPid = 0;
    int32_t reply = 0;
    int64_t atMs = 0;
    std::vector<uint8_t> record; // the block's bytes (record size), or the written allowance

    template <typename R> R As() const {
        R r{};
        std::memcpy(&r, record.data(), std::min(sizeof r, record.size()));
        return r;
    }
};

class FakeController {
public:
    explicit FakeController(std::string runtime);
    ~FakeController();
    FakeController(const FakeController&) = delete;
    FakeController& operator=(const FakeController&) = delete;

    // 1038: reply (0 go ahead, 1 refuse). Default: 0.
    std::function<int32_t(const proto::TConnectionRecord&)> verdict;
    // 1035: fills the record and returns true, or returns false for the reply 0.
    // Default: no answer (reply 0).
    std::function<bool(int32_t socketId, proto::TAllowanceRecord&)> allowance;
    // Set: the controller speaks grants (1101 answers the version) and answers each 1102 with
    // the grant this fills (the request's traffic is counted like reports). Unset: it is a
    // controller that knows only the described messages.
    std::function<void(proto::TGrantRecord&)> grant;
    // The version a controller that speaks grants answers to 1101.
    std::atomic<int32_t> helloVersion{proto::kGrantVersion};

    // After this many replies on a connection, the connection is closed once no request
    // waits on it (a controller that makes room for others); 0 never.
    std::atomic<int> closeAfter{0};
    // No room: every new connection is closed before anything is read, and counted.
    std::atomic<bool> noRoom{false};
    std::atomic<int> turnedAway{0};
    // Silent: requests are read and recorded but never answered (a hung controller).
    std::atomic<bool> silent{false};
    // The answer to 1038 comes this late, while other connections are served meanwhile
    // (the user thinking about a prompt).
    std::atomic<int> verdictDelayMs{0};

    // A report's block is read this late (a controller busy with others).
    std::atomic<int> reportDelayMs{0};

    // A download limit in bytes per second over a sliding second, from the reported bytes.
    void LimitDownload(int32_t bytesPerSecond);
    void LimitUpload(int32_t bytesPerSecond);

    // Closes every connection and the listener: the controller is gone.
    void Stop();

    std::vector<Seen> Messages() const;
    // Waits until pred holds for the messages seen so far; false after timeoutMs.
    bool WaitFor(const std::function<bool(const std::vector<Seen>&)>& pred, int timeoutMs = 20000);

private:
    void Run();
    std::vector<uint8_t> ReadBlock(int32_t number, size_t size) const;
    bool WriteBlock(int32_t number, const void* data, size_t size) const;
    int32_t Allowance(int32_t id, int32_t block, std::vector<uint8_t>& written);

    std::string runtime_;
    int listener_ = -1;
    int wake_[2] = {-1, -1};
    std::thread thread_;
    mutable std::mutex lock_;
    std::condition_variable changed_;
    std::vector<Seen> seen_;
    struct Traffic {
        int64_t atMs;
        uint8_t direction;
        uint32_t bytes;
    };
    std::vector<Traffic> traffic_;
    int32_t limit_[2] = {0, 0};
};

int64_t MonoMs();

// The messages of one kind, in order.
std::vector<Seen> Only(const std::vector<Seen>& all, uint32_t message);
// What the module told the controller that the program moved in one direction, in the
// grant exchanges and in reports (the rest of a grant goes in a report at the close).
uint64_t Counted(const std::vector<Seen>& all, uint8_t direction);

} // namespace vq::test
