#include "services/UpdateThread.h"

#include "platform/DataFile.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <mutex>
#include <thread>

#include "model/Arith.h"
#include "platform/Paths.h"
#include "services/UpdateLine.h"
#include "services/UpdateSignature.h"
#include "services/WorkerCount.h"
#include "shell/ErrorLog.h"
#include "shell/Version.h"

namespace vq {
namespace {

using std::chrono::milliseconds;

constexpr milliseconds kConnectTimeout{30000};
// The longest wait inside a transfer, so that Disconnect is seen soon.
constexpr int kSliceMs = 100;

std::string Seconds(milliseconds time) {
    const long long ms = time.count();
    if (ms % 1000 == 0)
        return std::to_string(ms / 1000) + " s";
    return std::to_string(ms / 1000) + "." + std::to_string(ms % 1000 / 100) + " s";
}

// Never destroyed: a worker may still end while the program exits.
TxoWorkerCount& running() {
    static auto* count = new TxoWorkerCount;
    return *count;
}

struct Sink {
    TxoUpdateThread* thread;
    std::string* text = nullptr; // a reply kept in memory, up to `limit`
    size_t limit = 0;
    int fd = -1; // the update file, up to the thread's ExpectedSize
    int64_t written = 0;
    bool oversize = false; // more came than `limit` or ExpectedSize
};

size_t WriteData(char* data, size_t size, size_t count, void* user) {
    auto* sink = static_cast<Sink*>(user);
    const size_t n = size * count;
    if (sink->text) {
        if (sink->text->size() + n > sink->limit) {
            sink->oversize = true;
            return 0;
        }
        sink->text->append(data, n);
        return n;
    }
    if (sink->written + static_cast<int64_t>(n) > sink->thread->ExpectedSize) {
        sink->oversize = true;
        return 0;
    }
    size_t done = 0;
    while (done < n) {
        const ssize_t w = write(sink->fd, data + done, n - done);
        if (w < 0 && errno == EINTR)
            continue;
        if (w <= 0)
            return 0;
        done += static_cast<size_t>(w);
    }
    sink->written += static_cast<int64_t>(n);
    return n;
}

int TransferInfo(void* user, curl_off_t, curl_off_t dlnow, curl_off_t, curl_off_t) {
    auto* thread = static_cast<TxoUpdateThread*>(user);
    if (thread->Terminated.load())
        return 1;
    thread->ReceiveProgress(static_cast<int64_t>(dlnow));
    // Looked at again because ReceiveProgress may have waited for the updater, which can call
    // Disconnect in the meantime. A result other than 0 makes curl abort the transfer.
    return thread->Terminated.load() ? 1 : 0;
}

} // namespace

milliseconds TxoUpdateDeadlines::Download(int64_t size) const {
    const int64_t rate = FloorBytesPerSecond > 0 ? FloorBytesPerSecond : 1;
    return milliseconds(size / rate * 1000 + size % rate * 1000 / rate) + Slack;
}

TxoUpdateThread::TxoUpdateThread(std::shared_ptr<TxoUpdateLine> target, Receiver receiver,
                                 TxoUpdateSettings settings)
    : Target(std::move(target)), receiver_(std::move(receiver)), settings_(std::move(settings)) {
    curl_global_init(CURL_GLOBAL_DEFAULT);
    Http = curl_easy_init();
    Multi = curl_multi_init();
    if (!Multi && Http) {
        curl_easy_cleanup(Http);
        Http = nullptr;
    }
}

TxoUpdateThread::~TxoUpdateThread() {
    if (Http)
        curl_easy_cleanup(Http);
    if (Multi)
        curl_multi_cleanup(Multi);
    running().Ended();
}

void TxoUpdateThread::Start() {
    // Counted before the thread exists, so a WaitForAll right after Start already sees this
    // worker. The destructor takes it off again.
    running().Started();
    std::thread([this] {
        try {
            Execute();
        } catch (const std::exception& e) {
            LogError(std::string("update check: ") + e.what());
        }
        delete this;
    }).detach();
}

void TxoUpdateThread::Disconnect() {
    Terminated.store(true);
    if (Multi)
        curl_multi_wakeup(Multi);
}

int TxoUpdateThread::RunningCount() {
    return running().Count();
}

bool TxoUpdateThread::WaitForAll(std::chrono::milliseconds timeout) {
    return running().WaitForNone(timeout);
}

// Blocks until the receiver has run on the updater's thread, so the fields need no lock of their
// own. A closed line gives 0, which reads as "no" to UM_UPDATE_FOUND.
int TxoUpdateThread::Send(int message) {
    return Target->Send([this, message] { return receiver_(message, this); });
}

void TxoUpdateThread::Report(const std::string& status) {
    StatusText = status;
    Send(UM_UPDATE_STATUS);
}

void TxoUpdateThread::ReceiveProgress(int64_t received) {
    // Curl calls back often without new data; equal counts are dropped so that the updater is not
    // woken for nothing. The signature's transfer is silent too, as reportProgress_ is set only
    // inside Download.
    if (!Downloading || !reportProgress_ || received == Received)
        return;
    Received = received;
    DownloadPercent = ExpectedSize > 0
                          ? RoundToInt32(static_cast<long double>(Received) / ExpectedSize * 100)
                          : 0;
    Send(UM_UPDATE_STATUS);
}

void TxoUpdateThread::Prepare(const std::string& address, milliseconds deadline) {
    curl_easy_reset(Http);
    // 0 would mean no deadline at all to libcurl.
    deadline = std::max(deadline, milliseconds(1));
    deadline_ = deadline;
    error_[0] = '\0';
    curl_easy_setopt(Http, CURLOPT_ERRORBUFFER, error_);
    curl_easy_setopt(Http, CURLOPT_URL, address.c_str());
    curl_easy_setopt(Http, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(Http, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(Http, CURLOPT_FOLLOWLOCATION, 0L);
    curl_easy_setopt(Http, CURLOPT_FAILONERROR, 1L);
    // The whole transfer ends by its deadline whatever the server sends; one that sends
    // nothing for the stall time fails sooner.
    const TxoUpdateDeadlines& limits = settings_.Deadlines;
    curl_easy_setopt(Http, CURLOPT_TIMEOUT_MS, static_cast<long>(deadline.count()));
    curl_easy_setopt(Http, CURLOPT_CONNECTTIMEOUT_MS,
                     static_cast<long>(std::min(kConnectTimeout, deadline).count()));
    curl_easy_setopt(Http, CURLOPT_LOW_SPEED_LIMIT, 1L);
    curl_easy_setopt(Http, CURLOPT_LOW_SPEED_TIME,
                     std::max(1L, static_cast<long>(limits.Stall.count() / 1000)));
    // Loopback addresses are this computer's own: no proxy stands between.
    curl_easy_setopt(Http, CURLOPT_NOPROXY, "127.0.0.0/8,::1");
    const std::string agent = "Vaquor/" + GetVersionText();
    curl_easy_setopt(Http, CURLOPT_USERAGENT, agent.c_str());
    curl_easy_setopt(Http, CURLOPT_NOPROGRESS, 0L);
    curl_easy_setopt(Http, CURLOPT_XFERINFOFUNCTION, &TransferInfo);
    curl_easy_setopt(Http, CURLOPT_XFERINFODATA, this);
    curl_easy_setopt(Http, CURLOPT_WRITEFUNCTION, &WriteData);
}

CURLcode TxoUpdateThread::Perform() {
    if (curl_multi_add_handle(Multi, Http) != CURLM_OK)
        return CURLE_FAILED_INIT;
    CURLcode result = CURLE_OK;
    for (bool done = false; !done;) {
        if (Terminated.load()) {
            result = CURLE_ABORTED_BY_CALLBACK;
            break;
        }
        int running = 0;
        if (curl_multi_perform(Multi, &running) != CURLM_OK) {
            result = CURLE_FAILED_INIT;
            break;
        }
        int queued = 0;
        while (CURLMsg* message = curl_multi_info_read(Multi, &queued)) {
            if (message->msg == CURLMSG_DONE && message->easy_handle == Http) {
                result = message->data.result;
                done = true;
            }
        }
        // Waits for the server, the next timer of the transfer, Disconnect or the slice.
        if (!done && curl_multi_poll(Multi, nullptr, 0, kSliceMs, nullptr) != CURLM_OK) {
            result = CURLE_FAILED_INIT;
            break;
        }
    }
    curl_multi_remove_handle(Multi, Http);
    return result;
}

std::string TxoUpdateThread::Failure(CURLcode code, const std::string& what) const {
    const std::string detail = error_[0] ? std::string(error_) : curl_easy_strerror(code);
    // The transfer's own deadline, as against the connect time-out and the stall guard.
    if (code == CURLE_OPERATION_TIMEDOUT && detail.rfind("Operation timed out", 0) == 0)
        return what + " did not end within " + Seconds(deadline_);
    return what + " failed: " + detail;
}

bool TxoUpdateThread::Post(const std::string& address, const std::string& body,
                           std::string& reply) {
    if (!Http || Terminated.load())
        return false;
    if (!IsFetchableAddress(address)) {
        Problem = "the update server address \"" + address + "\" is refused";
        return false;
    }
    Prepare(address, settings_.Deadlines.Check);
    Sink sink{this, &reply, kMaxUpdateReply};
    curl_easy_setopt(Http, CURLOPT_WRITEDATA, &sink);
    curl_easy_setopt(Http, CURLOPT_POSTFIELDSIZE, static_cast<long>(body.size()));
    curl_easy_setopt(Http, CURLOPT_COPYPOSTFIELDS, body.c_str());
    curl_slist* headers =
        curl_slist_append(nullptr, "Content-Type: application/x-www-form-urlencoded");
    curl_easy_setopt(Http, CURLOPT_HTTPHEADER, headers);
    const CURLcode result = Perform();
    curl_easy_setopt(Http, CURLOPT_HTTPHEADER, nullptr);
    curl_slist_free_all(headers);
    if (result != CURLE_OK && !Terminated.load())
        Problem = sink.oversize ? "the reply of the update server is larger than " +
                                      std::to_string(kMaxUpdateReply / 1024) + " kB"
                                : Failure(result, "the check");
    return result == CURLE_OK;
}

bool TxoUpdateThread::Fetch(const std::string& address, size_t limit, std::string& data) {
    if (!Http || !IsFetchableAddress(address) || Terminated.load())
        return false;
    Prepare(address, settings_.Deadlines.Check);
    Sink sink{this, &data, limit};
    curl_easy_setopt(Http, CURLOPT_WRITEDATA, &sink);
    return Perform() == CURLE_OK;
}

bool TxoUpdateThread::Download(const std::string& address, int fd, bool& oversize) {
    oversize = false;
    if (!Http || !IsFetchableAddress(address) || Terminated.load())
        return false;
    Prepare(address, settings_.Deadlines.Download(ExpectedSize));
    Sink sink{this};
    sink.fd = fd;
    curl_easy_setopt(Http, CURLOPT_WRITEDATA, &sink);
    reportProgress_ = true;
    const CURLcode result = Perform();
    reportProgress_ = false;
    oversize = sink.oversize;
    if (result != CURLE_OK && !oversize && !Terminated.load())
        Problem = Failure(result, "the download");
    return result == CURLE_OK;
}

void TxoUpdateThread::Execute() {
    ErrorCode = 0;
    const TxoNameValues request = UpdateRequestFields();
    Report("Connecting to Calderix update server");
    TxoNameValues lines;
    std::string reply;
    if (Post(settings_.ServerAddress, FormBody(request), reply)) {
        lines = ParseReplyLines(reply);
    } else {
        Report("Failed to connect update server");
        ErrorCode = 1;
        lines = request;
        if (!Problem.empty())
            LogError("update check: " + Problem);
    }
    if (ReplyValue(lines, "update") != "1") {
        Report("No major update found, check " + settings_.SiteAddress + " for minor updates.");
        NothingFound = true;
    } else {
        Report("Update found");
        Forced = ReplyValue(lines, "forced") == "1";
        OpenInBrowser = ReplyValue(lines, "udupdate") == "1";
        BrowserURL = ReplyValue(lines, "udurl");
        if (Send(UM_UPDATE_FOUND) == 1)
            DownloadUpdate(lines);
    }
    Send(UM_UPDATE_FINISHED);
}

namespace {

// The update folder of the data folder, made when missing; whatever stood against the rule
// under its name (a link to elsewhere) is set aside and said in the log.
bool FolderReady(const std::string& folder) {
    std::string note;
    const bool made = MakeDataFolder(folder, note);
    if (!note.empty())
        LogError("update: " + note);
    return made;
}

} // namespace

void TxoUpdateThread::DownloadUpdate(const TxoNameValues& lines) {
    Downloading = true;
    Report("Downloading update");
    const std::string folder = settings_.UpdateFolder;
    const std::string part = folder + PartName();
    const std::string address = ReplyValue(lines, "url");
    const std::optional<int64_t> size = ParseUpdateSize(ReplyValue(lines, "size"));
    int fd = -1;
    if (!size) {
        Problem = "the size \"" + ReplyValue(lines, "size") + "\" is refused";
    } else if (!IsFetchableAddress(address)) {
        Problem = "the address \"" + address + "\" is refused";
    } else if (FolderReady(folder)) {
        // The earlier update program is replaced; until this one is verified there is none.
        unlink((folder + ProgramName()).c_str());
        unlink(part.c_str());
        fd = open(part.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
    }
    if (size && fd < 0 && IsFetchableAddress(address))
        Problem = "can not write " + part;
    if (!size || fd < 0) {
        ErrorCode = 2;
        LogError("update: " + Problem);
        return;
    }
    ExpectedSize = *size;
    bool oversize = false;
    // Without a key nothing could pass the check: the download is refused at once.
    if (settings_.PublisherKey.empty()) {
        VerifyProblem = "no publisher key configured";
    } else if (!Download(address, fd, oversize) && !oversize) {
        ErrorCode = 2;
    } else if (oversize) {
        VerifyProblem = "the download is larger than its size";
    }
    if (close(fd) != 0 && ErrorCode == 0 && VerifyProblem.empty()) {
        ErrorCode = 2;
        Problem = "can not write " + part;
    }
    if (ErrorCode == 2 && !Problem.empty())
        LogError("update: " + Problem);
    Downloaded = ErrorCode == 0;
    if (Downloaded && VerifyProblem.empty()) {
        Verified = VerifyAndPlace(address, part);
        // Interrupted while fetching the signature: a failed download, not a bad file.
        if (!Verified && Terminated.load()) {
            ErrorCode = 2;
            Downloaded = false;
        }
    }
    if (!Verified)
        unlink(part.c_str());
    if (Downloaded && !settings_.PublisherKey.empty())
        Report("Update downloaded");
}

bool TxoUpdateThread::VerifyAndPlace(const std::string& address, const std::string& part) {
    struct stat st {};
    // WriteData stops only what is too long. A body that ends early, say 900 of 1000 bytes, is
    // caught here before the signature is asked for.
    if (stat(part.c_str(), &st) != 0 || st.st_size != ExpectedSize) {
        VerifyProblem = "the file's length is not its size";
        return false;
    }
    std::string signature;
    if (!Fetch(address + ".sig", 1024, signature)) {
        VerifyProblem = "the signature can not be fetched";
        return false;
    }
    if (!VerifyUpdateSignature(part, signature, settings_.PublisherKey, VerifyProblem))
        return false;
    const std::string program = settings_.UpdateFolder + ProgramName();
    // The mode is set before the rename, so the program's name appears only on a file that is
    // verified and can be run. Both names lie in the same folder, where rename replaces in one
    // step.
    if (chmod(part.c_str(), 0700) != 0 || rename(part.c_str(), program.c_str()) != 0) {
        VerifyProblem = "the update file can not be put in place";
        return false;
    }
    return true;
}

} // namespace vq
