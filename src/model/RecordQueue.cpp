/*
 * Collects registry records by key and writes them on one worker thread. Put merges a record into
 * pending_; Run swaps the whole map out, writes it without holding the mutex and merges failures
 * back for another round. The mutex guards the state shared between callers and the worker, wake_
 * tells the worker of new work, and written_ tells Flush that a round has ended. Finish sets a
 * deadline, joins the worker and counts what is left as lost.
 */
#include "model/RecordQueue.h"

#include "shell/ErrorLog.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <memory>

namespace vq {
namespace {

using SteadyClock = std::chrono::steady_clock;

// One attempt waits this long for another process's write inside SQLite; the worker then
// tries again after a pause, for as long as the run lasts.
constexpr int kWriteBusyMs = 1000;
constexpr int kFirstPauseMs = 100;
constexpr int kLongestPauseMs = 2000;
// Failures other than a busy database (a full disk, a broken file) are tried this often at
// the end of the run before the records count as lost.
constexpr int kFinalAttempts = 3;

std::atomic<int64_t> g_recordsLost{0};

// Values of `older` that `newer` does not have join it: the newer value of a name wins.
void MergeOlder(TxoRecord& newer, TxoRecord&& older) {
    for (RecordValue& value : older.Values) {
        const bool replaced =
            std::any_of(newer.Values.begin(), newer.Values.end(),
                        [&](const RecordValue& v) { return v.Name == value.Name; });
        if (!replaced)
            newer.Values.push_back(std::move(value));
    }
}

} // namespace

int64_t RecordsLost() {
    return g_recordsLost.load();
}

TxoRecordQueue::TxoRecordQueue(std::string databasePath) : path_(std::move(databasePath)) {
    // The thread starts in the constructor's body, when every member that Run uses has been
    // constructed.
    worker_ = std::thread([this] { Run(); });
}

TxoRecordQueue::~TxoRecordQueue() {
    Finish();
}

void TxoRecordQueue::Put(TxoRecord record) {
    {
        std::lock_guard lock(mutex_);
        auto [it, fresh] = pending_.try_emplace(record.Key);
        if (fresh) {
            it->second = std::move(record);
        } else {
            // The waiting record becomes the older one. With tUL=5 and tDL=7 waiting, a new record
            // holding only tUL=9 leaves tUL=9 and tDL=7 to be written.
            TxoRecord older = std::move(it->second);
            it->second = std::move(record);
            MergeOlder(it->second, std::move(older));
        }
    }
    wake_.notify_one();
}

size_t TxoRecordQueue::Pending() {
    std::lock_guard lock(mutex_);
    // A round being written counts as one, however many records it holds, so 0 means that nothing
    // is queued or in progress.
    return pending_.size() + (writing_ ? 1 : 0);
}

bool TxoRecordQueue::Holds(const std::string& key) {
    std::lock_guard lock(mutex_);
    // Run moves keys from pending_ to writingKeys_ and back under the same lock, so a key cannot
    // be missed between the two.
    return pending_.count(key) != 0 ||
           std::find(writingKeys_.begin(), writingKeys_.end(), key) != writingKeys_.end();
}

bool TxoRecordQueue::Flush(int timeoutMs) {
    std::unique_lock lock(mutex_);
    // Failed records are back in pending_ before the lock is released, so a round with failures
    // does not pass for a completed flush.
    return written_.wait_for(lock, std::chrono::milliseconds(timeoutMs),
                             [this] { return pending_.empty() && !writing_; });
}

bool TxoRecordQueue::Finish(int timeoutMs) {
    {
        std::lock_guard lock(mutex_);
        // A later call, such as the destructor's after an explicit Finish, must stop here, because
        // a thread can be joined only once.
        if (finished_)
            return pending_.empty();
        finished_ = true;
        stopping_ = true;
        // The deadline is set under the same lock as stopping_, so the worker cannot see one
        // without the other. The steady clock keeps it independent of changes to the system time.
        finishDeadline_ = std::chrono::duration_cast<std::chrono::milliseconds>(
                              SteadyClock::now().time_since_epoch())
                              .count() +
                          timeoutMs;
    }
    wake_.notify_all();
    worker_.join();
    // After the join the worker no longer takes records out, so whatever is still in pending_ was
    // not written.
    const size_t lost = pending_.size();
    if (lost == 0)
        return true;
    g_recordsLost += static_cast<int64_t>(lost);
    const std::string message = std::to_string(lost) +
                                " registry record(s) could not be saved to " + path_ + ": " +
                                lastError_;
    std::fprintf(stderr, "vaquor: %s\n", message.c_str());
    LogError(message);
    return false;
}

// Writes the values one after another and stops at the first failure. The caller then queues the
// whole record again, so values that were already written are written once more in the next round.
std::string TxoRecordQueue::WriteRecord(Registry& registry, const TxoRecord& record, bool& busy) {
    try {
        registry.OpenKey(record.Key, true);
        for (const RecordValue& v : record.Values) {
            switch (v.Type) {
            case RegType::Integer:
                registry.WriteInteger(v.Name, v.Number);
                break;
            case RegType::Binary:
                registry.WriteBinary(v.Name, v.Bytes.data(), static_cast<int>(v.Bytes.size()));
                break;
            default:
                registry.WriteString(v.Name, v.Bytes);
                break;
            }
        }
        return {};
    } catch (const RegistryError& e) {
        busy = e.Busy();
        return e.what();
    } catch (const std::exception& e) {
        return e.what();
    }
}

void TxoRecordQueue::Run() {
    std::unique_ptr<Registry> registry; // opened here, on first use
    int pauseMs = 0;                    // after a failed round
    int finalFailures = 0;
    bool reported = false; // the current spell of failures is in the error log
    std::unique_lock lock(mutex_);
    for (;;) {
        // After a failed round the wait has no condition: a Put or Finish ends the pause early,
        // otherwise it runs out and the round is repeated.
        if (pauseMs > 0)
            wake_.wait_for(lock, std::chrono::milliseconds(pauseMs));
        else
            wake_.wait(lock, [this] { return stopping_ || !pending_.empty(); });
        if (pending_.empty()) {
            if (stopping_)
                break;
            continue;
        }
        std::map<std::string, TxoRecord> batch;
        // The swap empties pending_ at once, so Put can go on queueing while the batch is written
        // without the lock.
        batch.swap(pending_);
        writing_ = true;
        writingKeys_.clear();
        for (const auto& entry : batch)
            writingKeys_.push_back(entry.first);
        lock.unlock();

        std::string error;
        bool busy = true;
        if (!registry) {
            try {
                // When opening fails, registry stays null: each record of this batch fails with
                // that error, and the next round tries to open again.
                registry = std::make_unique<Registry>(path_, RegistryLink::Own);
                registry->SetBusyTimeout(kWriteBusyMs);
            } catch (const RegistryError& e) {
                error = e.what();
                busy = e.Busy();
            } catch (const std::exception& e) {
                error = e.what();
                busy = false;
            }
        }
        std::map<std::string, TxoRecord> failed;
        for (auto& [key, record] : batch) {
            bool thisBusy = false;
            const std::string why = registry ? WriteRecord(*registry, record, thisBusy) : error;
            if (!why.empty()) {
                error = why;
                if (registry)
                    busy = busy && thisBusy; // the round counts as busy only when every failure was
                failed.emplace(key, std::move(record));
            }
        }
        // A busy database is waited out silently; anything else is worth one line per spell.
        const bool report = !failed.empty() && !busy && !reported;
        if (report)
            LogError("Error while writing registry.");

        lock.lock();
        writing_ = false;
        writingKeys_.clear();
        for (auto& [key, record] : failed) {
            // A record queued during the write is newer, so the failed one only adds the names
            // that it lacks.
            auto [it, fresh] = pending_.try_emplace(key);
            if (fresh)
                it->second = std::move(record);
            else
                MergeOlder(it->second, std::move(record));
        }
        written_.notify_all();
        if (failed.empty()) {
            pauseMs = 0;
            reported = false;
            continue;
        }
        reported = reported || report;
        lastError_ = error;
        // Repeated failures wait 100, 200, 400, 800, 1600 and then 2000 ms; a round without
        // failures resets the pause to 0.
        pauseMs = std::clamp(pauseMs * 2, kFirstPauseMs, kLongestPauseMs);
        if (stopping_) {
            const int64_t now = std::chrono::duration_cast<std::chrono::milliseconds>(
                                    SteadyClock::now().time_since_epoch())
                                    .count();
            // A busy database is retried until the deadline, while the third round with another
            // kind of failure ends the run sooner. Leaving here keeps the records in pending_,
            // where Finish counts them.
            if (now >= finishDeadline_ || (!busy && ++finalFailures >= kFinalAttempts))
                break;
        }
    }
    written_.notify_all();
}

} // namespace vq
