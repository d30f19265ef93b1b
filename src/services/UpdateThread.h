#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "services/UpdateExchange.h"

#include <curl/curl.h>

namespace vq {

class TxoUpdateLine;

// Messages of the worker to the updater.
constexpr int UM_UPDATE_STATUS = 1025;   // new status text and progress
constexpr int UM_UPDATE_FOUND = 1026;    // may the update be downloaded? 1 = yes
constexpr int UM_UPDATE_FINISHED = 1027; // the check has ended

// How long the exchanges of a check may take, whatever the server does: the check's
// request and the signature each within Check, the update file within the time its size
// needs at FloorBytesPerSecond plus Slack. A server that sends nothing for Stall fails
// sooner. Tests shorten them.
struct TxoUpdateDeadlines {
    std::chrono::milliseconds Check{60000};
    int64_t FloorBytesPerSecond = 10 * 1024;
    std::chrono::milliseconds Slack{60000};
    std::chrono::milliseconds Stall{60000};

    std::chrono::milliseconds Download(int64_t size) const;
};

// What one check needs from the settings, read on the user-interface thread.
struct TxoUpdateSettings {
    std::string ServerAddress;
    std::string SiteAddress;
    std::string PublisherKey;
    std::string UpdateFolder; // with a trailing '/'
    TxoUpdateDeadlines Deadlines;
};

// The worker of one update check: asks the server, and when the updater agrees downloads
// the update file and its signature and verifies them. It reaches the updater only through
// its line; the updater reads its fields while it waits for an answer. It runs on its own
// thread from Start and deletes itself when it ends.
class TxoUpdateThread {
public:
    using Receiver = std::function<int(int message, TxoUpdateThread* thread)>;

    TxoUpdateThread(std::shared_ptr<TxoUpdateLine> target, Receiver receiver,
                    TxoUpdateSettings settings);
    TxoUpdateThread(const TxoUpdateThread&) = delete;
    TxoUpdateThread& operator=(const TxoUpdateThread&) = delete;

    void Start();
    // Drops the connection: the current request fails within a tenth of a second and the
    // worker ends through the failure paths. Safe from any thread while the worker exists.
    void Disconnect();

    // Workers still running, for an orderly end and for tests.
    static int RunningCount();
    static bool WaitForAll(std::chrono::milliseconds timeout);

    // The finished file and the one being written.
    static std::string ProgramName() { return "update.run"; }
    static std::string PartName() { return "update.run.part"; }

    std::shared_ptr<TxoUpdateLine> Target;
    std::string StatusText;
    int32_t DownloadPercent = 0;
    bool NothingFound = false;
    bool OpenInBrowser = false;
    std::string BrowserURL;
    bool Forced = false;
    bool Downloading = false;
    int64_t ExpectedSize = 0;
    int64_t Received = 0;
    int32_t ErrorCode = 0; // 0 none, 1 the request failed, 2 the download failed
    // The download phase ended without a transfer error; Verified says whether the file
    // passed the checks (and was put in place as ProgramName), VerifyProblem why not.
    bool Downloaded = false;
    bool Verified = false;
    std::string VerifyProblem;
    // What went wrong with the request (ErrorCode 1) or the download (ErrorCode 2), in
    // words for the window and the log; empty when nothing did or the check was stopped.
    std::string Problem;
    std::atomic<bool> Terminated{false};

    // The progress of a transfer; reports while the update file itself is received.
    void ReceiveProgress(int64_t received);

private:
    ~TxoUpdateThread();
    void Execute();
    void Report(const std::string& status);
    int Send(int message);
    bool Post(const std::string& address, const std::string& body, std::string& reply);
    bool Download(const std::string& address, int fd, bool& oversize);
    bool Fetch(const std::string& address, size_t limit, std::string& data);
    void Prepare(const std::string& address, std::chrono::milliseconds deadline);
    // Runs the prepared transfer to its end, its deadline or Disconnect.
    CURLcode Perform();
    // Why a transfer of `what` ("the update server", "the download") failed, in words.
    std::string Failure(CURLcode code, const std::string& what) const;
    void DownloadUpdate(const TxoNameValues& lines);
    bool VerifyAndPlace(const std::string& address, const std::string& part);

    CURL* Http = nullptr;
    CURLM* Multi = nullptr;
    Receiver receiver_;
    TxoUpdateSettings settings_;
    bool reportProgress_ = false;
    std::chrono::milliseconds deadline_{0}; // of the prepared transfer
    char error_[CURL_ERROR_SIZE] = {};
};

} // namespace vq
