#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

class QObject;

namespace vq {

class TxoWhoisClient;

// A whois service: its address ("host[:port]") and the text that, found in its reply, says
// the address is registered elsewhere and the next service must be asked.
struct TWhoisServer {
    std::string Host;
    std::string Marker;
};

// What a lookup needs from the settings (section "whois"): the four services in the order
// they are asked (values "ARIN", "RIPE", "APNIC", "AfriNIC", each "host[:port]") and the
// client's time-outs in milliseconds ("ConnectTimeout", "ReadTimeout"). A missing, empty or
// unusable value gives its default.
struct TWhoisSettings {
    std::vector<TWhoisServer> Servers;
    int ConnectTimeoutMs = 10000;
    int ReadTimeoutMs = 20000;
};
TWhoisSettings ReadWhoisSettings();

// Asks the servers in order for the query and returns the lines of the final answer, the
// server's address first, with every ":" of the reply turned into "=". A server whose reply
// holds its marker hands on to the next one, so at most one exchange per server is made; a
// failed exchange gives the single line "Error" and the next server is asked, unless
// `stopped` says the lookup is over. Each failure, unless the lookup was stopped, goes to
// the error log and to `problems` as the client's text.
std::vector<std::string> WhoisLookup(TxoWhoisClient& client,
                                     const std::vector<TWhoisServer>& servers,
                                     const std::string& query,
                                     const std::function<bool()>& stopped = {},
                                     std::vector<std::string>* problems = nullptr);

// The lines of a reply as a text list splits them (CR, LF or CR LF end a line); control
// characters other than tabs are dropped, so a binary reply shows as harmless text.
std::vector<std::string> SplitReplyLines(const std::string& reply);

// The worker of one whois window. It idles until Lookup gives it an address, runs the
// lookup on its own thread and hands the result lines to OnResult on the receiver's
// thread (the user-interface thread), with the "%" comment lines taken out. Destroying it
// stops it: a running exchange is aborted and the destructor waits at most one second;
// a worker still stuck (in a name look-up) then ends on its own and delivers nothing.
class TWhoisThread {
public:
    using ResultEvent = std::function<void(const std::vector<std::string>& lines)>;

    // `receiver` lives on the thread that gets the results and outlives this object.
    TWhoisThread(QObject* receiver, ResultEvent onResult, TWhoisSettings settings);
    ~TWhoisThread();
    TWhoisThread(const TWhoisThread&) = delete;
    TWhoisThread& operator=(const TWhoisThread&) = delete;

    // Starts a lookup unless one is running; false when one is.
    bool Lookup(const std::string& query);
    // From the start of a lookup until its result has been handed over.
    bool LookupRunning() const;
    // Why servers of the last delivered lookup failed, in the order asked; read it in
    // OnResult.
    std::vector<std::string> Problems() const;

    struct State;

private:
    std::shared_ptr<State> state_;
};

} // namespace vq
