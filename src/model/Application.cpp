#include "model/Application.h"

#include <QTimer>

#include "model/Instance.h"
#include "model/NetConBase.h"
#include "platform/Registry.h"
#include "shell/ErrorLog.h"

namespace vq {

TxoCApplication::TxoCApplication(TxoNetNode* system, const std::string& path, TxoNetConBase* link)
    : TxoCPersistentNode(system, link, TxoNodeKind::Application), Path(path) {
    InstanceTimer = new QTimer();
    InstanceTimer->setInterval(1000);
    QObject::connect(InstanceTimer, &QTimer::timeout, [this] { PruneInstances(); });
    InstanceTimer->start();
    NodeConstructed();
    if (!Path.empty())
        OpenKey(std::string(kApplicationsKey) + "\\" + KeyName(Path));
    Load();
}

TxoCApplication::~TxoCApplication() {
    Commit();
    delete InstanceTimer;
    InstanceTimer = nullptr;
}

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

void TxoCApplication::Load() {
    TxoCPersistentNode::Load();
    uint8_t buf[3] = {};
    int read = 0;
    try {
        read = Registry ? Registry->ReadBinaryData("perms", buf, sizeof buf) : 0;
    } catch (const std::exception&) {
        read = -1; // another type, or longer than a permission record
    }
    AskUser = read != 3;
    Perms = AskUser ? TPerms{} : TPerms{buf[0], buf[1], buf[2]};
    try {
        if (!Registry)
            throw RegistryError("no registry key");
        Priority = static_cast<uint8_t>(Registry->ReadInteger("priority"));
    } catch (const std::exception&) {
        Priority = 1;
    }
    MarkSaved();
}

void TxoCApplication::Save() {
    TxoCPersistentNode::Save();
    // Undecided permissions leave whatever is stored untouched.
    if (!AskUser) {
        const char perms[3] = {static_cast<char>(Perms.Zones), static_cast<char>(Perms.Allowed),
                               static_cast<char>(Perms.Incoming)};
        if (!WriteValue(RecordValue{"perms", RegType::Binary, std::string(perms, 3), 0},
                        "Error while saving perms."))
            return;
    }
    WriteValue(RecordValue{"priority", RegType::Integer, {}, Priority},
               "Error while saving perms.");
}

std::string TxoCApplication::RecordImage() const {
    std::string image = TxoCPersistentNode::RecordImage();
    if (!AskUser)
        image += " perms " + std::to_string(Perms.Zones) + ' ' + std::to_string(Perms.Allowed) +
                 ' ' + std::to_string(Perms.Incoming);
    return image + " priority " + std::to_string(Priority);
}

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
    for (const TxoNetNode* child : Children) {
        const auto* instance = static_cast<const TxoCInstance*>(child);
        weight += 3 - (instance->RunPriority >= 0 ? instance->RunPriority : Priority);
    }
    return weight;
}

void TxoCApplication::PruneInstances() {
    for (int i = ChildCount() - 1; i >= 0; --i) {
        if (i >= ChildCount())
            continue; // a removal handler freed more than one node
        TxoNetNode* child = Child(i);
        if (child->Kind == TxoNodeKind::Instance &&
            static_cast<TxoCInstance*>(child)->ProcessEnded())
            delete child;
    }
}

} // namespace vq
