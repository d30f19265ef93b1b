#include "services/BWTester.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <stdexcept>

#include "platform/Clock.h"
#include "services/BWTestThread.h"
#include "services/TestAddresses.h"

namespace vq {

TxoBWTester::TxoBWTester() : TxoBWTester(ReadTestAddresses()) {}

TxoBWTester::TxoBWTester(std::vector<std::string> addresses)
    : lock_(std::make_shared<std::mutex>()), addresses_(std::move(addresses)),
      random_(std::random_device{}()) {
    timer_.setInterval(kTickMs);
    QObject::connect(&timer_, &QTimer::timeout, &timer_, [this] { Tick(); });
}

TxoBWTester::~TxoBWTester() {
    // Transfers hold a plain pointer to this object, so they must be detached before it goes away.
    AbortAll();
    timer_.stop();
}

void TxoBWTester::Start(int mode, const std::vector<std::string>& addresses, int limitMs) {
    progress_ = 0;
    std::vector<std::string> pool = addresses.empty() ? addresses_ : addresses;
    const size_t transfers = std::min<size_t>(pool.size(), kMaxTransfers);
    {
        // One hold for the whole start: a transfer that fails at once must find every
        // transfer of this test counted, and none of the previous test's still attached.
        std::lock_guard<std::mutex> guard(*lock_);
        busy_ = true;
        started_ = false;
        startedCount_ = 0;
        failedCount_ = 0;
        failed_ = false;
        AbortAllLocked();
        socketBytes_ = 0;
        ownBytes_ = 0;
        ended_ = false;
        startTime_ = Clock::TickMs();
        sampleStart_ = startTime_;
        for (size_t i = 0; i < transfers; ++i) {
            std::uniform_int_distribution<size_t> pick(0, pool.size() - 1);
            const size_t chosen = pick(random_);
            threads_.push_back(
                new TxoBWTestThread(this, lock_, static_cast<uint8_t>(mode), pool[chosen]));
            ++startedCount_;
            pool.erase(pool.begin() + static_cast<std::ptrdiff_t>(chosen));
        }
    }
    reportedBytes_ = 0;
    // A test restarted while running must not average the samples of the one it replaced.
    samples_.clear();
    mode_ = mode;
    timer_.start();
    limit_ = limitMs;
    rate_ = 0;
}

void TxoBWTester::AddBytes(int64_t count) {
    reportedBytes_ += count;
}

void TxoBWTester::AddSocketBytes(TxoBWTestThread* thread, int count) {
    if (!busy_)
        return;
    if (!started_ && count > 0) {
        sampleStart_ = Clock::TickMs();
        startTime_ = sampleStart_;
        started_ = true;
    }
    if (std::find(threads_.begin(), threads_.end(), thread) != threads_.end()) {
        socketBytes_ += count;
        ownBytes_ += count;
    }
}

void TxoBWTester::ThreadDone(TxoBWTestThread* thread) {
    if (thread->Failed)
        ++failedCount_;
    if (startedCount_ / 2 < failedCount_)
        failed_ = true;
    threads_.erase(std::remove(threads_.begin(), threads_.end(), thread), threads_.end());
    if (threads_.empty() && busy_ && !ended_) {
        ended_ = true;
        endTime_ = Clock::TickMs();
    }
}

void TxoBWTester::AbortAll() {
    std::lock_guard<std::mutex> guard(*lock_);
    AbortAllLocked();
}

// Caller holds lock_. The list is cleared without deleting anything, since each transfer deletes
// itself; being detached, it won't call ThreadDone.
void TxoBWTester::AbortAllLocked() {
    for (auto it = threads_.rbegin(); it != threads_.rend(); ++it)
        (*it)->AbortThread();
    threads_.clear();
}

void TxoBWTester::Tick() {
    if (!busy_)
        return;
    const int64_t now = Clock::TickMs();
    bool started = false;
    bool ended = false;
    int64_t sinceStart = 0;
    int64_t bytes = 0;
    int64_t sinceSample = 0;
    int64_t sinceTick = 0;
    {
        std::lock_guard<std::mutex> guard(*lock_);
        started = started_;
        sinceStart = now - startTime_;
        if (!started && sinceStart > limit_ / 2)
            failed_ = true;
        if (started && sinceStart <= limit_) {
            // Once every transfer has ended, the last sample ends with them: the time after
            // it holds no traffic of the test and would only thin the result.
            ended = ended_;
            const int64_t until = ended ? std::max(endTime_, sampleStart_) : now;
            sinceSample = until - sampleStart_;
            sinceTick = now - sampleStart_;
            // No time has passed since the sample began: keep counting into the next one
            // rather than divide by zero.
            if (sinceSample > 0 || ended) {
                bytes = socketBytes_;
                socketBytes_ = 0;
                sampleStart_ = until;
            }
        }
    }
    if (sinceStart > limit_) {
        Finish();
        return;
    }
    if (!started)
        return;
    progress_ =
        limit_ > 0
            ? static_cast<int>(std::nearbyint(static_cast<long double>(sinceStart) / limit_ * 100))
            : 100;
    if (!ended) {
        if (sinceSample <= 0)
            return;
        AddSample(bytes + reportedBytes_, sinceSample);
        reportedBytes_ = 0;
        return;
    }
    // The other programs' bytes came in over the whole time since the last sample; only
    // the part of them that fell within the transfers' time counts.
    if (sinceTick > 0)
        bytes += static_cast<int64_t>(static_cast<long double>(reportedBytes_) * sinceSample /
                                      sinceTick);
    reportedBytes_ = 0;
    AddLastSample(bytes, sinceSample);
    Finish();
}

void TxoBWTester::AddSample(int64_t bytes, int64_t ms) {
    newestBytes_ = bytes;
    newestMs_ = ms;
    const long double rate = std::nearbyint(bytes / (static_cast<long double>(ms) / 1000));
    samples_.insert(samples_.begin(),
                    static_cast<int32_t>(std::min<long double>(
                        rate, static_cast<long double>(std::numeric_limits<int32_t>::max()))));
}

void TxoBWTester::AddLastSample(int64_t bytes, int64_t ms) {
    if (!samples_.empty() && ms < kTickMs / 2) {
        samples_.erase(samples_.begin());
        AddSample(newestBytes_ + bytes, newestMs_ + ms);
    } else if (ms > 0) {
        AddSample(bytes, ms);
    }
}

void TxoBWTester::Finish() {
    bool failed = false;
    {
        std::lock_guard<std::mutex> guard(*lock_);
        failed_ = failed_ || !started_ || ownBytes_ < kMinTestBytes;
        failed = failed_;
        busy_ = false;
    }
    timer_.stop();
    AbortAll();
    if (!failed) {
        try {
            rate_ = ComputeRate(samples_);
        } catch (const std::domain_error&) {
            rate_ = 0;
        }
        // Nothing measurable (no sample, or the samples that stay after the outliers are
        // zeros): a failure, never an available bandwidth of 0.
        if (rate_ < 1) {
            rate_ = 0;
            std::lock_guard<std::mutex> guard(*lock_);
            failed_ = true;
        }
    }
    samples_.clear();
    if (OnResult)
        OnResult();
}

bool TxoBWTester::Failed() const {
    std::lock_guard<std::mutex> guard(*lock_);
    return failed_;
}

int TxoBWTester::StartedCount() const {
    std::lock_guard<std::mutex> guard(*lock_);
    return startedCount_;
}

// Averages the samples after dropping those farthest from the mean, one per round, in size / 5 + 1
// rounds. The mean is not recomputed between rounds. For 10 10 10 10 60 it is 20, with two rounds:
// 60 goes first, then one 10, and the result is 10.
long double TxoBWTester::ComputeRate(std::vector<int32_t> samples) {
    if (samples.empty())
        throw std::domain_error("no samples");
    long double sum = 0;
    for (const int32_t s : samples)
        sum += s;
    const long double mean = sum / samples.size();
    const size_t rounds = samples.size() / 5 + 1;
    for (size_t round = 0; round < rounds; ++round) {
        long double farthest = 0;
        auto pick = samples.end();
        for (auto it = samples.begin(); it != samples.end(); ++it) {
            const long double distance = std::fabs(*it - mean);
            // Strictly greater, so a tie drops the earlier element, and samples equal to the mean
            // are never dropped: a single sample survives as the result.
            if (distance > farthest) {
                farthest = distance;
                pick = it;
            }
        }
        if (pick != samples.end())
            samples.erase(pick);
    }
    if (samples.empty())
        throw std::domain_error("no samples left");
    sum = 0;
    for (const int32_t s : samples)
        sum += s;
    return sum / samples.size();
}

} // namespace vq
