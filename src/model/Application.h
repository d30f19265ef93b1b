#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "model/PersistentNode.h"

class QTimer;

namespace vq {

class TxoCInstance;

// Registry key of the applications' records.
inline constexpr const char* kApplicationsKey = "\\SOFTWARE\\Vaquor\\Applications";

// Permission record: zone bits (bit 0 Local, 1 loopback, 2 Internet), Allowed, Incoming.
struct TPerms {
    uint8_t Zones = 0;
    uint8_t Allowed = 0;
    uint8_t Incoming = 0;
};
static_assert(sizeof(TPerms) == 3);

// One executable, identified by its full path (exact, case-sensitive), below the system.
class TxoCApplication : public TxoCPersistentNode {
public:
    // Attaches to system, opens (creating) the application's key and loads its record.
    TxoCApplication(TxoNetNode* system, const std::string& path, TxoNetConBase* link);
    ~TxoCApplication() override;

    // Undecided permissions raise OnApplicationQuery first; then zone bit and Allowed.
    bool IsZoneAllowed(int zone) override;

    TxoCInstance* FindInstance(int32_t pid) const;
    // The sum of InstanceWeight over the running instances.
    int32_t Weight() const;
    // 3 - priority: the instance's own (set for its run) when it has one, else the
    // application's.
    int32_t InstanceWeight(const TxoCInstance& instance) const;
    // Frees, last to first, the instances whose process has ended.
    void PruneInstances();

    // Key name of a path: every "\" becomes "/".
    static std::string KeyName(const std::string& path);
    // The file-name part of a path (after the last "/").
    static std::string FileName(const std::string& path);

    uint8_t Priority = 1; // 0 High, 1 Normal, 2 Low
    int32_t ULShare = 0;  // bytes per second, from the last allocation
    int32_t DLShare = 0;
    TPerms Perms;
    bool AskUser = true;
    // Undecided, but every question of this run gets the same answer (the configured default
    // permissions, without anyone to ask): the kernel path may decide its connections alone
    // instead of holding each one to ask.
    bool AnswersForTheRun = false;
    QTimer* InstanceTimer = nullptr; // owned; 1000 ms, runs PruneInstances
    const std::string Path;

protected:
    // The common values, then "perms" (3 bytes, else undecided; written only when decided)
    // and "priority" (an integer, its low byte; 1 when unreadable).
    void AddFields(std::vector<TxoRecordField>& fields) override;
};

} // namespace vq
