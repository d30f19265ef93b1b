#pragma once

// The registry writes of the traffic model, taken off the thread that answers the provider.
// A write waits while another process holds the database (an import, vqreg) and fails on a
// full disk; either must never hold up an answer. Records are queued and written by a
// worker thread over a connection of its own, retried until they are written, and reported
// only when they are finally lost at the end of the run.

#include "platform/Registry.h"

#include <condition_variable>
#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace vq {

// One value of a record, as the registry stores it.
struct RecordValue {
    std::string Name;
    RegType Type = RegType::Text;
    std::string Bytes; // text or binary data
    int32_t Number = 0;
};

// The values to write under one key (created when missing).
struct TxoRecord {
    std::string Key;
    std::vector<RecordValue> Values;
};

class TxoRecordQueue {
public:
    // Writes into the database at `databasePath`; the worker starts at once.
    explicit TxoRecordQueue(std::string databasePath = Registry::DefaultDatabasePath());
    // Finish(), then the worker ends.
    ~TxoRecordQueue();
    TxoRecordQueue(const TxoRecordQueue&) = delete;
    TxoRecordQueue& operator=(const TxoRecordQueue&) = delete;

    // How long the model's own reads may wait for a writer: a record not cached yet is
    // read on the thread that answers the provider.
    static constexpr int kReadBusyMs = 200;
    // How long the end of the run waits for a database that another process holds.
    static constexpr int kFinishMs = 30000;

    // Queues a record; values of a key still waiting are replaced by newer ones of the
    // same name. Never waits for the database.
    void Put(TxoRecord record);
    // Waits until every queued record is written; false when the time ran out first.
    bool Flush(int timeoutMs);
    // Writes what is left (waiting up to timeoutMs for a busy database, giving up sooner
    // on any other failure) and stops the worker. Records that could not be written are
    // reported on standard error and in the error log, and counted in RecordsLost().
    // Returns whether everything was written.
    bool Finish(int timeoutMs = kFinishMs);

    // Records waiting to be written.
    size_t Pending();
    // Whether values of this key are queued or being written: until they are, the stored
    // record is older than the node's own values and must not be taken for another
    // writer's change.
    bool Holds(const std::string& key);

private:
    void Run();
    // Writes one record; the failure's text, empty when written.
    std::string WriteRecord(Registry& registry, const TxoRecord& record, bool& busy);

    std::string path_;
    std::mutex mutex_;
    std::condition_variable wake_;             // work for the worker
    std::condition_variable written_;          // the worker wrote (or gave up on) a round
    std::map<std::string, TxoRecord> pending_; // by key
    bool writing_ = false;                     // the worker holds records taken out of pending_
    std::vector<std::string> writingKeys_;     // their keys
    bool stopping_ = false;                    // Finish: one last round, then end
    int64_t finishDeadline_ = 0;
    std::string lastError_;
    bool finished_ = false;
    std::thread worker_;
};

// Records of this process that could not be written before their queue finished.
int64_t RecordsLost();

} // namespace vq
