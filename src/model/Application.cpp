#include "model/Application.h"

#include <QTimer>

#include "model/Instance.h"
#include "model/NetConBase.h"
#include "platform/Registry.h"

namespace vq {

TxoCApplication::TxoCApplication(TxoNetNode* system, const std::string& path, TxoNetConBase* link)
    : TxoCPersistentNode(system, link, TxoNodeKind::Application), Path(path) {
    InstanceTimer = new QTimer();
    InstanceTimer->setInterval(1000);
    QObject::connect(InstanceTimer, &QTimer::timeout, [this] { PruneInstances(); });
    InstanceTimer->start();
    // Announced before the record is loaded, so a handler that reads Perms or Priority here sees
    // the defaults.
    NodeConstructed();
    if (!Path.empty())
        OpenKey(std::string(kApplicationsKey) + "\\" + KeyName(Path));
    Load();
}

TxoCApplication::~TxoCApplication() {
    // Commits while this class's members still exist: the Encode lambdas read Perms, AskUser and
    // Priority through this.
    Commit();
    delete InstanceTimer;
    InstanceTimer = nullptr;
}

// The constructor joins key levels with a backslash, so one inside a file name would otherwise add
// a level.
std::string TxoCApplication::KeyName(const std::string& path) {
    std::string name = path;
    for (char& c : name) {
        if (c == '\\')
            c = '/';
    }
    return name;
}

std::string TxoCApplication::FileName(const std::string& path) {
    const size_t slash = path.rfind('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

void TxoCApplication::AddFields(std::vector<TxoRecordField>& fields) {
    TxoCPersistentNode::AddFields(fields);
    TxoRecordField perms;
    perms.Name = "perms";
    perms.Failure = "Error while saving perms.";
    perms.EndsOnFailure = true;
    perms.Encode = [this] {
        // Undecided permissions are never written: whatever is stored stays.
        if (AskUser)
            return RecordValue{"perms", RegType::None, {}, 0};
        // The byte order is the stored format; Apply reads the same positions back.
        const char bytes[3] = {static_cast<char>(Perms.Zones), static_cast<char>(Perms.Allowed),
                               static_cast<char>(Perms.Incoming)};
        return RecordValue{"perms", RegType::Binary, std::string(bytes, 3), 0};
    };
    perms.Parse = [](const RegValue& stored) {
        if (stored.Type == RegType::Binary && stored.Bytes.size() == 3)
            return RecordValue{"perms", RegType::Binary, stored.Bytes, 0};
        return RecordValue{"perms", RegType::None, {}, 0};
    };
    perms.Apply = [this](const RecordValue& value) {
        // Parse reports a wrong type or length as None, which leaves the application undecided
        // with empty permissions. Bytes is indexed only for a Binary value, which Parse lets
        // through only with three bytes.
        AskUser = value.Type != RegType::Binary;
        const auto byte = [&](size_t i) { return static_cast<uint8_t>(value.Bytes[i]); };
        Perms = AskUser ? TPerms{} : TPerms{byte(0), byte(1), byte(2)};
    };
    fields.push_back(std::move(perms));

    TxoRecordField priority;
    priority.Name = "priority";
    priority.Failure = "Error while saving perms.";
    priority.Encode = [this] { return RecordValue{"priority", RegType::Integer, {}, Priority}; };
    priority.Parse = [](const RegValue& stored) {
        // Only the low byte counts: a stored 258 gives 2.
        const int32_t value = stored.Type == RegType::Integer
                                  ? static_cast<uint8_t>(static_cast<int32_t>(stored.Number))
                                  : 1;
        return RecordValue{"priority", RegType::Integer, {}, value};
    };
    priority.Apply = [this](const RecordValue& value) {
        Priority = static_cast<uint8_t>(value.Number);
    };
    fields.push_back(std::move(priority));
}

// The query may change Perms, so the bits are tested after it returns. With Zones 5 (binary 101),
// zones 0 and 2 pass and zone 1 fails; Allowed equal to 0 refuses them all. The range check comes
// before the shift.
bool TxoCApplication::IsZoneAllowed(int zone) {
    if (AskUser && Link)
        Link->ApplicationQuery(this);
    return zone >= 0 && zone <= 7 && (Perms.Zones >> zone & 1) != 0 && Perms.Allowed != 0;
}

TxoCInstance* TxoCApplication::FindInstance(int32_t pid) const {
    for (TxoNetNode* child : Children) {
        if (child->Kind == TxoNodeKind::Instance &&
            static_cast<TxoCInstance*>(child)->ProcessId == pid)
            return static_cast<TxoCInstance*>(child);
    }
    return nullptr;
}

int32_t TxoCApplication::Weight() const {
    int32_t weight = 0;
    for (const TxoNetNode* child : Children)
        weight += InstanceWeight(*static_cast<const TxoCInstance*>(child));
    return weight;
}

int32_t TxoCApplication::InstanceWeight(const TxoCInstance& instance) const {
    return 3 - (instance.RunPriority >= 0 ? instance.RunPriority : Priority);
}

void TxoCApplication::PruneInstances() {
    for (int i = ChildCount() - 1; i >= 0; --i) {
        if (i >= ChildCount())
            continue; // a removal handler freed more than one node
        TxoNetNode* child = Child(i);
        if (child->Kind == TxoNodeKind::Instance &&
            !static_cast<TxoCInstance*>(child)->KernelHeld &&
            static_cast<TxoCInstance*>(child)->ProcessEnded())
            delete child;
    }
}

} // namespace vq
