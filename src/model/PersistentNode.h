#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "model/NetNode.h"
#include "model/RecordQueue.h"

namespace vq {

class Registry;

// One value of a node's record besides the totals, each step in the form the value is
// written in: the field as it is written (type None: not written), a stored value as the
// field would take it (missing, of another type or unreadable: the default), and such a
// form put back into the field.
struct TxoRecordField {
    std::string Name;
    const char* Failure = "Error while writing registry."; // logged when writing it fails
    bool EndsOnFailure = false; // a failed write leaves the values after it unwritten
    std::function<RecordValue()> Encode;
    std::function<RecordValue(const RegValue& stored)> Parse;
    std::function<void(const RecordValue& value)> Apply;
};

// A node whose limits and all-time totals live in the registry: applications and the system.
//
// Other writers (vqreg, an import, another copy) may change the record while the node runs.
// The node therefore remembers, for each value, the form it last read or wrote: it writes
// back only the values that it changed itself since, and Reload takes up the values that
// someone else changed since (the last writer of each value wins). A total that someone
// else set (a reset) continues from the value set, plus what the node counts after it.
//
// Records are written when the node is destroyed and, whenever they changed, by the
// system's periodic save, so a crash loses at most the last minute. With the link's record
// queue the node only reads the registry itself; its writes go through the queue.
class TxoCPersistentNode : public TxoNetNode {
public:
    TxoCPersistentNode(TxoNetNode* parent, TxoNetConBase* link);
    ~TxoCPersistentNode() override;

    // The base behaviour, then direction 0 adds to TotalUL and 1 to TotalDL.
    void AddTraffic(const TxoTraffic& record) override;
    // Every value from the registry ("tDL", "tUL", then the fields); defaults for what is
    // missing or unreadable.
    void Load();
    // The values that differ from what was last read or written ("tUL" and "tDL" in whole
    // kB as text, then the fields in their order); a failed value is logged and the next
    // one still written.
    void Save();
    // Save, as one record handed to the link's record queue when there is one.
    void Commit();
    // Saves when a value differs from the one last read or written. Returns whether it saved.
    bool SaveIfChanged();
    // Takes up the values that another writer stored since the node last read or wrote
    // them; the node's own changes to other values stay. Returns whether a value changed.
    // Does nothing while the node's own record waits in the queue (the stored one is older
    // than the node's values then).
    bool Reload();

    // Open on the node's key; nullptr when unavailable (or, with a record queue, not stored
    // yet: the queue creates the key).
    std::unique_ptr<vq::Registry> Registry;
    int64_t TotalDL = 0;
    int64_t TotalUL = 0;

protected:
    TxoCPersistentNode(TxoNetNode* parent, TxoNetConBase* link, TxoNodeKind kind);
    // Opens (creating) the node's key; on failure the node runs without a record.
    void OpenKey(const std::string& key);
    // The record's values besides the totals, in the order they are saved.
    virtual void AddFields(std::vector<TxoRecordField>& fields);
    // Every write goes through this; false after a failure, which is logged with `failure`
    // (or, collected for the queue, reported by the queue).
    bool WriteValue(RecordValue value, const char* failure);

private:
    // A value as the node last read or wrote it: exactly as stored (any write of another
    // writer differs from it, even one of the same meaning: "0" over a missing total is a
    // reset), and as the node took it.
    struct Seen {
        RegValue Stored;
        RecordValue Value;
    };
    // A total as last read or written: as stored, and its whole kB.
    struct StoredTotal {
        RegValue Stored;
        int64_t KiloBytes = 0;
    };
    std::vector<TxoRecordField> Fields();
    // The stored values of the node's key; false when they could not be read.
    bool ReadStored(std::map<std::string, RegValue>& values);
    void SaveTotal(const char* name, int64_t total, StoredTotal& stored);

    std::string recordKey_;
    TxoRecord* collecting_ = nullptr;  // Commit's record while Save runs
    std::map<std::string, Seen> seen_; // each field's value as last read or written
    StoredTotal storedDL_, storedUL_;
    bool readFailed_ = false; // the record could not be read: nothing is written over it
    friend class TxoCApplication;
    friend class TxoCSystem;
};

// The forms of stored values shared by the persistent records.
namespace record {
// Whether two values are stored alike (the name aside).
bool Same(const RecordValue& a, const RecordValue& b);
// A "True"/"False" text (read in any case, or as a number; def when unreadable).
TxoRecordField TextBool(const char* name, bool& field, bool def);
// A decimal text of a 32-bit number.
TxoRecordField TextInt32(const char* name, int32_t& field, int32_t def);
// A decimal text of a limit in bytes per second. A number that is no rate of 1 to
// 2147483647 bytes per second (0, negative, too large) reads as 0, no limit, and is logged
// naming `key`, once for each time it is read from the store (a reload reads only what
// changed); other unreadable texts give def.
TxoRecordField TextLimit(const char* name, int32_t& field, int32_t def, const std::string& key);
// A 32-bit integer value.
TxoRecordField Int32(const char* name, int32_t& field, int32_t def);
// A 32-bit integer value, 0 or 1 (any other number reads as 1).
TxoRecordField IntBool(const char* name, bool& field, bool def);
// A stored text as a 64-bit number: def when missing, empty, of another type or not
// convertible.
int64_t TextInt64(const RegValue& stored, int64_t def);
} // namespace record

} // namespace vq
