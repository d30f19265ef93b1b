#include "FakeController.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <stdexcept>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

namespace vq::test {

// A steady clock, so a change of the system time can not disturb the one-second window or a held
// reply.
int64_t MonoMs() {
    using namespace std::chrono;
    return duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count();
}

std::vector<Seen> Only(const std::vector<Seen>& all, uint32_t message) {
    std::vector<Seen> out;
    for (const auto& s : all)
        if (s.message == message)
            out.push_back(s);
    return out;
}

uint64_t Counted(const std::vector<Seen>& all, uint8_t direction) {
    uint64_t n = 0;
    for (const auto& s : Only(all, proto::UM_TRAFFIC_REPORT))
        if (s.As<proto::TTrafficRecord>().Direction == direction)
            n += s.As<proto::TTrafficRecord>().Bytes;
    for (const auto& s : Only(all, proto::UM_GRANT_EXCHANGE))
        n += direction == proto::DirUpload ? s.As<proto::TGrantRequest>().Sent
                                           : s.As<proto::TGrantRequest>().Received;
    return n;
}

FakeController::FakeController(std::string runtime) : runtime_(std::move(runtime)) {
    listener_ = socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::string path = runtime_ + "/netcon";
    std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", path.c_str());
    // bind fails if the path already exists, so a socket file left by an earlier run has to go
    // first.
    unlink(path.c_str());
    if (bind(listener_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
        ::listen(listener_, 64) != 0 || pipe2(wake_, O_CLOEXEC) != 0)
        throw std::runtime_error("fake controller: cannot listen on " + path);
    // Started last, when the socket is already listening: a client may connect as soon as the
    // constructor returns, and the kernel queues it until Run accepts.
    thread_ = std::thread([this] { Run(); });
}

FakeController::~FakeController() {
    Stop();
    if (thread_.joinable())
        thread_.join();
    // Closed only after the join, because Run polls the read end and Stop writes to the other;
    // this also lets Stop be called before the destructor calls it again.
    close(wake_[0]);
    close(wake_[1]);
}

void FakeController::Stop() {
    if (wake_[1] >= 0) {
        char c = 0;
        (void)!write(wake_[1], &c, 1);
    }
    // A hook runs on the server thread and may call Stop; a thread can not join itself, so the
    // join is then left to a later call.
    if (thread_.joinable() && std::this_thread::get_id() != thread_.get_id())
        thread_.join();
    unlink((runtime_ + "/netcon").c_str());
}

void FakeController::LimitDownload(int32_t bps) {
    std::lock_guard<std::mutex> g(lock_);
    // Index 1 is download and 0 is upload, matching the direction numbers compared in Allowance. A
    // value of 0 means no limit, and a change counts from the next allowance query.
    limit_[1] = bps;
}

void FakeController::LimitUpload(int32_t bps) {
    std::lock_guard<std::mutex> g(lock_);
    limit_[0] = bps;
}

std::vector<Seen> FakeController::Messages() const {
    std::lock_guard<std::mutex> g(lock_);
    return seen_;
}

bool FakeController::WaitFor(const std::function<bool(const std::vector<Seen>&)>& pred,
                             int timeoutMs) {
    std::unique_lock<std::mutex> g(lock_);
    // pred runs with lock_ held, so it must use the list it is given: calling Messages from it
    // would lock the same mutex twice. The result is false if pred still fails when the time is
    // up.
    return changed_.wait_for(g, std::chrono::milliseconds(timeoutMs), [&] { return pred(seen_); });
}

std::vector<uint8_t> FakeController::ReadBlock(int32_t number, size_t size) const {
    // Zeroed first, so a missing or short block yields zeros and the record still has its full
    // size.
    std::vector<uint8_t> data(size, 0);
    std::string path = runtime_ + "/zelk" + std::to_string(number);
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd >= 0) {
        (void)!pread(fd, data.data(), size, 0);
        close(fd);
    }
    return data;
}

bool FakeController::WriteBlock(int32_t number, const void* data, size_t size) const {
    std::string path = runtime_ + "/zelk" + std::to_string(number);
    // No O_CREAT: the block must already exist, and a missing one makes the answer fail instead of
    // creating a file.
    int fd = open(path.c_str(), O_WRONLY | O_CLOEXEC);
    if (fd < 0)
        return false;
    bool ok = pwrite(fd, data, size, 0) == static_cast<ssize_t>(size);
    close(fd);
    return ok;
}

// Offers what is left of the limit over the last second. With a download limit of 1000 and reports
// of 300 bytes 200 ms ago and 900 bytes 500 ms ago, Download becomes 1000 - 1200 = -200; a report
// exactly 1000 ms old no longer counts. Returns the block number once the record is written there,
// or 0 when there is no limit, the hook declines or the write fails.
int32_t FakeController::Allowance(int32_t id, int32_t block, std::vector<uint8_t>& written) {
    proto::TAllowanceRecord rec;
    // A direction without a limit keeps this fill: if only download is limited, Upload reads
    // 0x01010101, which is 16843009.
    std::memset(&rec, 0x01, sizeof rec);
    bool answer = false;
    {
        std::lock_guard<std::mutex> g(lock_);
        int64_t now = MonoMs();
        for (int d = 0; d < 2; ++d) {
            if (!limit_[d])
                continue;
            int64_t used = 0;
            for (const auto& t : traffic_)
                if (t.direction == d && t.atMs > now - 1000)
                    used += t.bytes;
            (d == 0 ? rec.Upload : rec.Download) = static_cast<int32_t>(limit_[d] - used);
            answer = true;
        }
    }
    // The hook sees the record with the limits already filled in, and its result replaces the
    // answer decided above. It is called without lock_, so it may use Messages or change the
    // limits.
    if (allowance)
        answer = allowance(id, rec);
    if (!answer || !WriteBlock(block, &rec, sizeof rec))
        return 0;
    written.assign(reinterpret_cast<uint8_t*>(&rec), reinterpret_cast<uint8_t*>(&rec) + sizeof rec);
    return block;
}

void FakeController::Run() {
    struct Conn {
        int fd;
        int index;
        int32_t pid;
        int32_t reply;
        int64_t replyAt; // a reply held back until then; 0 when none is held
        int replies;
    };
    std::vector<Conn> conns;
    int next = 0;
    for (;;) {
        int64_t now = MonoMs();
        int timeout = -1;
        for (auto& c : conns) {
            if (c.replyAt && c.replyAt <= now) {
                (void)!send(c.fd, &c.reply, sizeof c.reply, MSG_NOSIGNAL);
                c.replyAt = 0;
            }
            if (c.replyAt) {
                int left = static_cast<int>(c.replyAt - now);
                timeout = timeout < 0 || left < timeout ? left : timeout;
            }
        }
        std::vector<pollfd> fds{{wake_[0], POLLIN, 0}, {listener_, POLLIN, 0}};
        // A connection whose request waits for its answer is not read meanwhile.
        for (const auto& c : conns)
            fds.push_back({c.fd, static_cast<short>(c.replyAt ? 0 : POLLIN), 0});
        if (poll(fds.data(), fds.size(), timeout) < 0 && errno != EINTR)
            break;
        if (fds[0].revents)
            break;
        if (fds[1].revents & POLLIN) {
            int c = accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
            if (c >= 0) {
                ucred cred{};
                socklen_t len = sizeof cred;
                getsockopt(c, SOL_SOCKET, SO_PEERCRED, &cred, &len);
                if (noRoom) {
                    close(c);
                    ++turnedAway;
                    continue;
                }
                conns.push_back({c, next++, cred.pid, 0, 0, 0});
            }
        }
        for (size_t i = 2; i < fds.size(); ++i) {
            if (!(fds[i].revents & (POLLIN | POLLHUP | POLLERR)))
                continue;
            Conn& c = conns[i - 2];
            proto::Request req{};
            ssize_t n = recv(c.fd, &req, sizeof req, 0);
            if (n <= 0) {
                close(c.fd);
                c.fd = -1;
                continue;
            }
            Seen s;
            s.message = req.message;
            s.wParam = req.wParam;
            s.lParam = req.lParam;
            s.connection = c.index;
            s.peerPid = c.pid;
            s.atMs = MonoMs();
            switch (req.message) {
            case proto::UM_SOCKET_OPENED:
                s.record = ReadBlock(req.wParam, sizeof(proto::TSocketOpenedRecord));
                break;
            case proto::UM_SOCKET_CONNECTED:
                s.record = ReadBlock(req.wParam, sizeof(proto::TConnectionRecord));
                break;
            case proto::UM_PERMISSION_QUERY:
                s.record = ReadBlock(req.wParam, sizeof(proto::TConnectionRecord));
                if (verdict)
                    s.reply = verdict(s.As<proto::TConnectionRecord>());
                break;
            case proto::UM_TRAFFIC_REPORT: {
                if (reportDelayMs > 0)
                    std::this_thread::sleep_for(std::chrono::milliseconds(reportDelayMs.load()));
                s.record = ReadBlock(req.wParam, sizeof(proto::TTrafficRecord));
                auto t = s.As<proto::TTrafficRecord>();
                std::lock_guard<std::mutex> g(lock_);
                traffic_.push_back({s.atMs, t.Direction, t.Bytes});
                break;
            }
            case proto::UM_SOCKET_CLOSED:
                s.record = ReadBlock(req.wParam, sizeof(proto::TSocketIdRecord));
                break;
            case proto::UM_SOCKET_COOKIE:
                s.record = ReadBlock(req.wParam, sizeof(proto::TSocketCookie));
                break;
            case proto::UM_RUN_LIMITS:
                s.record = ReadBlock(req.wParam, sizeof(proto::TRunLimits));
                break;
            case proto::UM_ALLOWANCE_QUERY:
                s.reply = Allowance(req.wParam, req.lParam, s.record);
                break;
            case proto::UM_HELLO:
                s.reply = grant ? helloVersion.load() : 0;
                break;
            case proto::UM_GRANT_EXCHANGE: {
                if (!grant)
                    break;
                s.record = ReadBlock(req.wParam, sizeof(proto::TGrantRequest));
                auto q = s.As<proto::TGrantRequest>();
                {
                    std::lock_guard<std::mutex> g(lock_);
                    traffic_.push_back({s.atMs, proto::DirUpload, q.Sent});
                    traffic_.push_back({s.atMs, proto::DirDownload, q.Received});
                }
                proto::TGrantRecord rec{proto::kAllowanceNoLimit, proto::kAllowanceNoLimit,
                                        proto::kAllowanceNoLimit, 100};
                grant(rec);
                if (WriteBlock(req.wParam, &rec, sizeof rec))
                    s.reply = req.wParam;
                break;
            }
            default:
                break;
            }
            {
                std::lock_guard<std::mutex> g(lock_);
                seen_.push_back(s);
            }
            changed_.notify_all();
            if (silent)
                continue;
            if (req.message == proto::UM_PERMISSION_QUERY && verdictDelayMs > 0) {
                c.reply = s.reply;
                c.replyAt = MonoMs() + verdictDelayMs;
                continue;
            }
            (void)!send(c.fd, &s.reply, sizeof s.reply, MSG_NOSIGNAL);
            int waiting = 0; // a request already sent is served first, as the endpoint does
            if (closeAfter > 0 && ++c.replies >= closeAfter &&
                ioctl(c.fd, FIONREAD, &waiting) == 0 && waiting == 0) {
                close(c.fd);
                c.fd = -1;
            }
        }
        conns.erase(
            std::remove_if(conns.begin(), conns.end(), [](const Conn& c) { return c.fd < 0; }),
            conns.end());
    }
    for (const auto& c : conns)
        close(c.fd);
    close(listener_);
    listener_ = -1;
    changed_.notify_all();
}

} // namespace vq::test
