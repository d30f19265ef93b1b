#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "model/NetNode.h"

namespace vq {

class Registry;

// A node whose limits and all-time totals live in the registry: applications and the system.
// The record is written when the node is destroyed and, whenever it changed, by the system's
// periodic save, so a crash loses at most the last minute.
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

    // Saves when the record as it would be written differs from the last one loaded or saved.
    // Returns whether it saved.
    bool SaveIfChanged();

    std::unique_ptr<vq::Registry> Registry; // open on the node's key; nullptr when unavailable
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
    // Every write of Save goes through these; false after a logged failure.
    bool WriteText(const std::string& name, const std::string& value);

private:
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
