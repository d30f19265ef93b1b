#include "services/WhoisThread.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

#include <QMetaObject>
#include <QObject>

#include "services/WhoisClient.h"
#include "shell/ErrorLog.h"
#include "shell/Settings.h"

namespace vq {
namespace {

constexpr const char* kSection = "whois";

int ReadTimeout(const char* name, int def) {
    try {
        // Outside its declared range (platform/SettingTypes.h): the default.
        return StoredSettingAccepted(kSection, name) ? ReadSetting(kSection, name, def) : def;
    } catch (const std::exception&) {
        return def;
    }
}

std::string ReadHost(const char* name, const char* def) {
    try {
        return ReadSetting(kSection, name, def);
    } catch (const std::exception&) {
        return def;
    }
}

} // namespace

TWhoisSettings ReadWhoisSettings() {
    TWhoisSettings settings;
    settings.Servers = {
        {ReadHost("ARIN", "whois.arin.net"), "addresses have been further assigned"},
        {ReadHost("RIPE", "whois.ripe.net"), "not be in the RIPE database"},
        {ReadHost("APNIC", "whois.apnic.net"), "range is not allocated to APNIC"},
        {ReadHost("AfriNIC", "whois.afrinic.net"), "not be in the RIPE database"},
    };
    settings.ConnectTimeoutMs = ReadTimeout("ConnectTimeout", settings.ConnectTimeoutMs);
    settings.ReadTimeoutMs = ReadTimeout("ReadTimeout", settings.ReadTimeoutMs);
    return settings;
}

// An empty line between two line ends is kept, but a final line end opens no further line:
// "a\r\n\r\nb\n" gives "a", "" and "b".
std::vector<std::string> SplitReplyLines(const std::string& reply) {
    std::vector<std::string> lines;
    std::string line;
    bool open = false; // a line has begun that no line end has closed yet
    for (size_t i = 0; i < reply.size(); ++i) {
        const char c = reply[i];
        if (c == '\r' || c == '\n') {
            lines.push_back(line);
            line.clear();
            open = false;
            if (c == '\r' && i + 1 < reply.size() && reply[i + 1] == '\n')
                ++i;
            continue;
        }
        // Set even for a character that is dropped, so a last line made only of control characters
        // still counts as an empty line.
        open = true;
        if (static_cast<unsigned char>(c) >= 0x20 || c == '\t')
            line += c;
    }
    if (open)
        lines.push_back(line);
    return lines;
}

std::vector<std::string> WhoisLookup(TxoWhoisClient& client,
                                     const std::vector<TWhoisServer>& servers,
                                     const std::string& query, const std::function<bool()>& stopped,
                                     std::vector<std::string>* problems) {
    std::vector<std::string> lines;
    for (const TWhoisServer& server : servers) {
        try {
            std::string reply = client.Query(server.Host, query);
            const bool referred = reply.find(server.Marker) != std::string::npos;
            std::replace(reply.begin(), reply.end(), ':', '=');
            lines = SplitReplyLines(reply);
            lines.insert(lines.begin(), server.Host);
            if (!referred)
                break;
        } catch (const std::exception& e) {
            lines = {"Error"};
            if (stopped && stopped())
                break;
            LogError(std::string("whois: ") + e.what());
            if (problems)
                problems->push_back(e.what());
        }
    }
    return lines;
}

struct TWhoisThread::State {
    std::mutex Lock;
    std::condition_variable Wake;
    std::atomic<bool> Stop{false};
    bool Finished = false;
    bool Running = false;    // LookupRunning
    bool Delivering = false; // a result waits for the receiver's thread
    std::string Query;
    std::vector<std::string> Lines;
    std::vector<std::string> Problems;     // of the lookup being delivered
    std::vector<std::string> LastProblems; // of the one delivered last
    TxoWhoisClient Client;
    std::vector<TWhoisServer> Servers;
    QObject* Receiver = nullptr;
    ResultEvent OnResult;
    std::thread Worker;

    // On the receiver's thread.
    void Deliver() {
        std::vector<std::string> lines;
        {
            std::lock_guard<std::mutex> guard(Lock);
            if (Stop)
                return; // the window is going; nothing of it may be touched
            lines = std::move(Lines);
            Lines.clear();
            LastProblems = std::move(Problems);
            Problems.clear();
            Running = false;
            Delivering = false;
        }
        Wake.notify_all();
        lines.erase(std::remove_if(lines.begin(), lines.end(),
                                   [](const std::string& l) { return !l.empty() && l[0] == '%'; }),
                    lines.end());
        try {
            if (OnResult)
                OnResult(lines);
        } catch (...) {
            // Showing the result is allowed to fail; the window stays usable.
        }
    }

    static void Run(const std::shared_ptr<State>& self) {
        std::unique_lock<std::mutex> lock(self->Lock);
        for (;;) {
            self->Wake.wait(lock, [&] { return self->Stop || !self->Query.empty(); });
            if (self->Stop)
                break;
            const std::string query = self->Query;
            lock.unlock();
            std::vector<std::string> problems;
            std::vector<std::string> lines = WhoisLookup(
                self->Client, self->Servers, query, [&] { return self->Stop.load(); }, &problems);
            lock.lock();
            self->Problems = std::move(problems);
            self->Query.clear();
            if (self->Stop)
                break;
            self->Lines = std::move(lines);
            self->Delivering = true;
            // Posted while the lock is held: the owner sets Stop under the same lock before
            // its receiver goes, so a receiver that gets this call is still alive.
            QMetaObject::invokeMethod(
                self->Receiver, [self] { self->Deliver(); }, Qt::QueuedConnection);
            self->Wake.wait(lock, [&] { return self->Stop || !self->Delivering; });
            if (self->Stop)
                break;
        }
        self->Finished = true;
        self->Wake.notify_all();
    }
};

TWhoisThread::TWhoisThread(QObject* receiver, ResultEvent onResult, TWhoisSettings settings)
    : state_(std::make_shared<State>()) {
    state_->Receiver = receiver;
    state_->OnResult = std::move(onResult);
    state_->Servers = std::move(settings.Servers);
    state_->Client.ConnectTimeoutMs = settings.ConnectTimeoutMs;
    state_->Client.ReadTimeoutMs = settings.ReadTimeoutMs;
    // The worker gets its own reference to the state and nothing of this object, which may be gone
    // before the worker ends.
    std::shared_ptr<State> state = state_;
    state_->Worker = std::thread([state] { State::Run(state); });
}

TWhoisThread::~TWhoisThread() {
    std::unique_lock<std::mutex> lock(state_->Lock);
    // Stop is set before the abort, so that a worker whose exchange fails finds it set and asks no
    // other server.
    state_->Stop = true;
    state_->Client.Abort();
    state_->Wake.notify_all();
    // The wait releases the lock, which the worker needs to set Finished. If the second passes
    // first, the thread is detached, because joining it could hold up the caller for as long as a
    // name look-up lasts.
    const bool ended = state_->Wake.wait_for(lock, std::chrono::milliseconds(1000),
                                             [&] { return state_->Finished; });
    lock.unlock();
    if (ended)
        state_->Worker.join();
    else
        state_->Worker.detach(); // it holds its own reference to the state
}

bool TWhoisThread::Lookup(const std::string& query) {
    {
        std::lock_guard<std::mutex> guard(state_->Lock);
        // Tested and set under one lock, so two callers can not both start a lookup.
        if (state_->Running || state_->Stop)
            return false;
        state_->Running = true;
        // An empty query would leave the worker idle and the lookup running for good.
        state_->Query = query.empty() ? std::string(" ") : query;
    }
    state_->Wake.notify_all();
    return true;
}

std::vector<std::string> TWhoisThread::Problems() const {
    std::lock_guard<std::mutex> guard(state_->Lock);
    return state_->LastProblems;
}

bool TWhoisThread::LookupRunning() const {
    std::lock_guard<std::mutex> guard(state_->Lock);
    return state_->Running;
}

} // namespace vq
