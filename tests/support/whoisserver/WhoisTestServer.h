#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace vq::test {

// A whois server on 127.0.0.1 and a free port. Each connection reads one query line and
// then does what the mode says. Stop (or the destructor) ends every connection and thread
// within a fraction of a second, whatever the clients do.
class WhoisTestServer {
public:
    enum class Mode {
        Answer,  // send the answer, close
        Silent,  // read the query, never answer, hold the connection
        Endless, // send generated text lines until the client goes
        Close,   // close at once after the query, without a byte
        Drip,    // send the answer one byte every DripEveryMs, then close
    };

    WhoisTestServer(Mode mode = Mode::Answer, std::string answer = {});
    ~WhoisTestServer();
    WhoisTestServer(const WhoisTestServer&) = delete;
    WhoisTestServer& operator=(const WhoisTestServer&) = delete;

    // "127.0.0.1:<port>": a whois server setting.
    std::string Address() const;
    // The query lines received so far, without their line ends.
    std::vector<std::string> Queries() const;
    // Bytes sent in Endless and Drip mode.
    uint64_t BytesSent() const { return sent_; }
    int DripEveryMs = 500;
    void Stop();

private:
    void Accept();
    void Serve(int fd);

    Mode mode_;
    std::string answer_;
    int listen_ = -1;
    uint16_t port_ = 0;
    std::atomic<bool> stop_{false};
    std::atomic<uint64_t> sent_{0};
    mutable std::mutex lock_;
    std::vector<std::string> queries_;
    std::vector<int> connections_;
    std::vector<std::thread> threads_;
    std::thread acceptor_;
};

} // namespace vq::test
