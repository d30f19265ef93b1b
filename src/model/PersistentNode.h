#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "model/NetNode.h"
#include "model/RecordQueue.h"

namespace vq {

class Registry;

// A node whose limits and all-time totals live in the registry: applications and the system.
// The record is written when the node is destroyed and, whenever it changed, by the system's
// periodic save, so a crash loses at most the last minute. With the link's record queue the
// node only reads the registry itself; its writes go through the queue.
class TxoCPersistentNode : public TxoNetNode {
public:
    TxoCPersistentNode(TxoNetNode* parent, TxoNetConBase* link);
    ~TxoCPersistentNode() override;

    // The base behaviour, then direction 0 adds to TotalUL and 1 to TotalDL.
    void AddTraffic(const proto::TTrafficRecord& record) override;
    // "tDL", "tUL", "LimUL", "LimDL", "ULLimit", "DLLimit"; defaults for what is unreadable.
    virtual void Load();
    // "tUL", "tDL", "LimUL", "LimDL", "ULLimit", "DLLimit" as text; a failed value is
    // logged and the next one still written.
    virtual void Save();
    // Save, as one record handed to the link's record queue when there is one.
    void Commit();

    // Saves when the record as it would be written differs from the last one loaded or saved.
    // Returns whether it saved.
    bool SaveIfChanged();

    // Open on the node's key; nullptr when unavailable (or, with a record queue, not stored
    // yet: the queue creates the key).
    std::unique_ptr<vq::Registry> Registry;
    int64_t TotalDL = 0;
    int64_t TotalUL = 0;

protected:
    TxoCPersistentNode(TxoNetNode* parent, TxoNetConBase* link, TxoNodeKind kind);
    // Opens (creating) the node's key; on failure the node runs without a record.
    void OpenKey(const std::string& key);
    // The values as Save writes them, to tell whether anything changed.
    virtual std::string RecordImage() const;
    // Call at the end of Load and after a Save that wrote everything.
    void MarkSaved() { savedImage_ = RecordImage(); }
    // Every write of Save goes through these; false after a failure, which is logged with
    // `failure` (or, collected for the queue, reported by the queue).
    bool WriteText(const std::string& name, const std::string& value);
    bool WriteValue(RecordValue value, const char* failure);

private:
    std::string recordKey_;
    TxoRecord* collecting_ = nullptr; // Commit's record while Save runs
    std::string savedImage_;
    bool writeFailed_ = false;
    friend class TxoCApplication;
    friend class TxoCSystem;
};

// Registry text helpers shared by the persistent records.
namespace record {
// Reads a text value: def when missing, empty, of another type or not convertible.
int64_t ReadInt64(vq::Registry* reg, const std::string& name, int64_t def);
int32_t ReadInt32Text(vq::Registry* reg, const std::string& name, int32_t def);
bool ReadBoolText(vq::Registry* reg, const std::string& name, bool def);
} // namespace record

} // namespace vq
