#include "services/UpdateThread.h"

#include "platform/DataFile.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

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

// A server that sends nothing for this long has stalled; the check then fails rather than
// keep the updater busy (and the bandwidth tests waiting) for good.
constexpr long kStallSeconds = 60;
constexpr long kConnectSeconds = 30;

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
    bool oversize = false;
};

size_t WriteData(char* data, size_t size, size_t count, void* user) {
    auto* sink = static_cast<Sink*>(user);
    const size_t n = size * count;
    if (sink->text) {
        if (sink->text->size() + n > sink->limit)
            return 0;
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
    return thread->Terminated.load() ? 1 : 0;
}

} // namespace

TxoUpdateThread::TxoUpdateThread(std::shared_ptr<TxoUpdateLine> target, Receiver receiver,
                                 TxoUpdateSettings settings)
    : Target(std::move(target)), receiver_(std::move(receiver)), settings_(std::move(settings)) {
    curl_global_init(CURL_GLOBAL_DEFAULT);
    Http = curl_easy_init();
}

TxoUpdateThread::~TxoUpdateThread() {
    if (Http)
        curl_easy_cleanup(Http);
    running().Ended();
}

void TxoUpdateThread::Start() {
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

int TxoUpdateThread::RunningCount() {
    return running().Count();
}

bool TxoUpdateThread::WaitForAll(std::chrono::milliseconds timeout) {
    return running().WaitForNone(timeout);
}

int TxoUpdateThread::Send(int message) {
    return Target->Send([this, message] { return receiver_(message, this); });
}

void TxoUpdateThread::Report(const std::string& status) {
    StatusText = status;
    Send(UM_UPDATE_STATUS);
}

void TxoUpdateThread::ReceiveProgress(int64_t received) {
    if (!Downloading || !reportProgress_ || received == Received)
        return;
    Received = received;
    DownloadPercent = ExpectedSize > 0
                          ? RoundToInt32(static_cast<long double>(Received) / ExpectedSize * 100)
                          : 0;
    Send(UM_UPDATE_STATUS);
}

void TxoUpdateThread::Prepare(const std::string& address) {
    curl_easy_reset(Http);
    curl_easy_setopt(Http, CURLOPT_URL, address.c_str());
    curl_easy_setopt(Http, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(Http, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(Http, CURLOPT_FOLLOWLOCATION, 0L);
    curl_easy_setopt(Http, CURLOPT_FAILONERROR, 1L);
    curl_easy_setopt(Http, CURLOPT_CONNECTTIMEOUT, kConnectSeconds);
    curl_easy_setopt(Http, CURLOPT_LOW_SPEED_LIMIT, 1L);
    curl_easy_setopt(Http, CURLOPT_LOW_SPEED_TIME, kStallSeconds);
    // Loopback addresses are this computer's own: no proxy stands between.
    curl_easy_setopt(Http, CURLOPT_NOPROXY, "127.0.0.0/8,::1");
    const std::string agent = "Vaquor/" + GetVersionText();
    curl_easy_setopt(Http, CURLOPT_USERAGENT, agent.c_str());
    curl_easy_setopt(Http, CURLOPT_NOPROGRESS, 0L);
    curl_easy_setopt(Http, CURLOPT_XFERINFOFUNCTION, &TransferInfo);
    curl_easy_setopt(Http, CURLOPT_XFERINFODATA, this);
    curl_easy_setopt(Http, CURLOPT_WRITEFUNCTION, &WriteData);
}

bool TxoUpdateThread::Post(const std::string& address, const std::string& body,
                           std::string& reply) {
    if (!Http || !IsFetchableAddress(address) || Terminated.load())
        return false;
    Prepare(address);
    Sink sink{this, &reply, kMaxUpdateReply};
    curl_easy_setopt(Http, CURLOPT_WRITEDATA, &sink);
    curl_easy_setopt(Http, CURLOPT_POSTFIELDSIZE, static_cast<long>(body.size()));
    curl_easy_setopt(Http, CURLOPT_COPYPOSTFIELDS, body.c_str());
    curl_slist* headers =
        curl_slist_append(nullptr, "Content-Type: application/x-www-form-urlencoded");
    curl_easy_setopt(Http, CURLOPT_HTTPHEADER, headers);
    const CURLcode result = curl_easy_perform(Http);
    curl_easy_setopt(Http, CURLOPT_HTTPHEADER, nullptr);
    curl_slist_free_all(headers);
    return result == CURLE_OK;
}

bool TxoUpdateThread::Fetch(const std::string& address, size_t limit, std::string& data) {
    if (!Http || !IsFetchableAddress(address) || Terminated.load())
        return false;
    Prepare(address);
    Sink sink{this, &data, limit};
    curl_easy_setopt(Http, CURLOPT_WRITEDATA, &sink);
    return curl_easy_perform(Http) == CURLE_OK;
}

bool TxoUpdateThread::Download(const std::string& address, int fd, bool& oversize) {
    oversize = false;
    if (!Http || !IsFetchableAddress(address) || Terminated.load())
        return false;
    Prepare(address);
    Sink sink{this};
    sink.fd = fd;
    curl_easy_setopt(Http, CURLOPT_WRITEDATA, &sink);
    reportProgress_ = true;
    const CURLcode result = curl_easy_perform(Http);
    reportProgress_ = false;
    oversize = sink.oversize;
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
        LogError("update: the size \"" + ReplyValue(lines, "size") + "\" is refused");
    } else if (!IsFetchableAddress(address)) {
        LogError("update: the address \"" + address + "\" is refused");
    } else if (FolderReady(folder)) {
        // The earlier update program is replaced; until this one is verified there is none.
        unlink((folder + ProgramName()).c_str());
        unlink(part.c_str());
        fd = open(part.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
    }
    if (size && fd < 0 && IsFetchableAddress(address))
        LogError("update: can not write " + part);
    if (!size || fd < 0) {
        ErrorCode = 2;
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
    if (close(fd) != 0 && ErrorCode == 0 && VerifyProblem.empty())
        ErrorCode = 2;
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
    if (chmod(part.c_str(), 0700) != 0 || rename(part.c_str(), program.c_str()) != 0) {
        VerifyProblem = "the update file can not be put in place";
        return false;
    }
    return true;
}

} // namespace vq
