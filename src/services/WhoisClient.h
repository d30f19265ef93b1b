#pragma once

#include <atomic>
#include <cstddef>
#include <stdexcept>
#include <string>

namespace vq {

// Raised when a whois exchange fails: no connection, a time-out, a reply over the size cap,
// a read error or an abort. The text says which, for the error log.
class TxoWhoisError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// A whois server given as "host[:port]", port 43 when none is given.
struct TWhoisAddress {
    std::string Host;
    int Port = 43;
};
// Splits "host[:port]". Raises TxoWhoisError for an empty host or a port that is not a
// number from 1 to 65535.
TWhoisAddress ParseWhoisAddress(const std::string& text);

// One whois exchange (RFC 3912): a TCP connection, the query line ended by CR LF, then
// everything the server sends until it closes the connection. Blocking, for a worker thread;
// every wait is bounded by the time-outs, the reply by MaxReply, and Abort from another
// thread ends a running exchange within a tenth of a second.
class TxoWhoisClient {
public:
    int ConnectTimeoutMs = 10000; // to reach the server
    int ReadTimeoutMs = 20000;    // for the whole reply, counted from the query
    size_t MaxReply = 512 * 1024; // a longer reply is refused, not cut

    // Raises TxoWhoisError. The query is sent without any control character in it, so an
    // address text can never add a second line to the exchange.
    std::string Query(const std::string& server, const std::string& query);
    // Makes a running or the next exchange fail. Any thread.
    void Abort() { aborted_ = true; }
    bool Aborted() const { return aborted_; }

private:
    std::atomic<bool> aborted_{false};
};

} // namespace vq
