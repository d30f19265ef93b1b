#include "model/PersistentNode.h"

#include <charconv>
#include <cstdint>

#include "model/NetConBase.h"
#include "platform/Registry.h"
#include "shell/ErrorLog.h"
#include "shell/Settings.h"

namespace vq {
namespace record {
namespace {

// The text of a value; empty when it is missing, of another type or unreadable.
std::string ReadText(vq::Registry* reg, const std::string& name) {
    if (!reg)
        return {};
    try {
        return reg->ReadString(name);
    } catch (const std::exception&) {
        return {};
    }
}

} // namespace

int64_t ReadInt64(vq::Registry* reg, const std::string& name, int64_t def) {
    const std::string text = ReadText(reg, name);
    const char* first = text.data();
    const char* last = text.data() + text.size();
    if (first != last && *first == '+' && last - first > 1 && first[1] != '-')
        ++first;
    int64_t value = 0;
    const auto [end, ec] = std::from_chars(first, last, value);
    if (first == last || ec != std::errc() || end != last)
        return def;
    return value;
}

int32_t ReadInt32Text(vq::Registry* reg, const std::string& name, int32_t def) {
    const std::string text = ReadText(reg, name);
    if (text.empty())
        return def;
    try {
        return TextToInt(text);
    } catch (const std::exception&) {
        return def;
    }
}

bool ReadBoolText(vq::Registry* reg, const std::string& name, bool def) {
    const std::string text = ReadText(reg, name);
    if (text.empty())
        return def;
    try {
        return TextToBool(text);
    } catch (const std::exception&) {
        return def;
    }
}

} // namespace record

TxoCPersistentNode::TxoCPersistentNode(TxoNetNode* parent, TxoNetConBase* link)
    : TxoCPersistentNode(parent, link, TxoNodeKind::Persistent) {
    NodeConstructed();
}

TxoCPersistentNode::TxoCPersistentNode(TxoNetNode* parent, TxoNetConBase* link, TxoNodeKind kind)
    : TxoNetNode(parent, link, kind) {}

TxoCPersistentNode::~TxoCPersistentNode() {
    if (Registry)
        Registry->CloseKey();
    Registry.reset();
}

void TxoCPersistentNode::OpenKey(const std::string& key) {
    recordKey_ = key;
    const bool queued = Link && Link->Records;
    try {
        auto reg = std::make_unique<vq::Registry>();
        // Read on the thread that answers the provider: a short wait for another
        // process's write at most, then the defaults.
        if (queued)
            reg->SetBusyTimeout(TxoRecordQueue::kReadBusyMs);
        if (reg->OpenKey(key, !queued))
            Registry = std::move(reg);
        else if (queued)
            Link->Records->Put(TxoRecord{key, {}}); // a new node is known from now on
    } catch (const std::exception&) {
        // The stored record could not be read (the node runs on defaults): writing the
        // defaults back would overwrite it, so with a queue nothing is written for it.
        recordKey_.clear();
        LogError("Can not write registry");
    }
}

void TxoCPersistentNode::Commit() {
    if (!Link || !Link->Records) {
        Save();
        return;
    }
    TxoRecord record{recordKey_, {}};
    collecting_ = &record;
    try {
        Save();
    } catch (...) {
        collecting_ = nullptr;
        throw;
    }
    collecting_ = nullptr;
    if (!recordKey_.empty())
        Link->Records->Put(std::move(record));
}

bool TxoCPersistentNode::WriteValue(RecordValue value, const char* failure) {
    if (collecting_) {
        collecting_->Values.push_back(std::move(value));
        return true;
    }
    try {
        if (!Registry)
            throw RegistryError("no registry key");
        switch (value.Type) {
        case RegType::Integer:
            Registry->WriteInteger(value.Name, value.Number);
            break;
        case RegType::Binary:
            Registry->WriteBinary(value.Name, value.Bytes.data(),
                                  static_cast<int>(value.Bytes.size()));
            break;
        default:
            Registry->WriteString(value.Name, value.Bytes);
            break;
        }
        return true;
    } catch (const std::exception&) {
        LogError(failure);
        writeFailed_ = true;
        return false;
    }
}

void TxoCPersistentNode::AddTraffic(const proto::TTrafficRecord& record) {
    TxoNetNode::AddTraffic(record);
    if (record.Direction == 0)
        TotalUL += record.Bytes;
    else if (record.Direction == 1)
        TotalDL += record.Bytes;
}

void TxoCPersistentNode::Load() {
    vq::Registry* reg = Registry.get();
    // Stored in whole kB; the products pass 2 GiB long before the counts do. A count whose
    // product would not fit in 64 bits is as unreadable as a word.
    auto kiloBytes = [reg](const char* name) {
        const int64_t kb = record::ReadInt64(reg, name, 0);
        return kb > INT64_MAX / 1024 || kb < INT64_MIN / 1024 ? 0 : kb * 1024;
    };
    TotalDL = kiloBytes("tDL");
    TotalUL = kiloBytes("tUL");
    LimUL = record::ReadBoolText(reg, "LimUL", false);
    LimDL = record::ReadBoolText(reg, "LimDL", false);
    ULLimit = record::ReadInt32Text(reg, "ULLimit", 10240);
    DLLimit = record::ReadInt32Text(reg, "DLLimit", 10240);
    if (Kind == TxoNodeKind::Persistent)
        MarkSaved();
}

bool TxoCPersistentNode::WriteText(const std::string& name, const std::string& value) {
    return WriteValue(RecordValue{name, RegType::Text, value, 0}, "Error while writing registry.");
}

void TxoCPersistentNode::Save() {
    WriteText("tUL", std::to_string(TotalUL / 1024));
    WriteText("tDL", std::to_string(TotalDL / 1024));
    WriteText("LimUL", BoolToText(LimUL));
    WriteText("LimDL", BoolToText(LimDL));
    WriteText("ULLimit", std::to_string(ULLimit));
    WriteText("DLLimit", std::to_string(DLLimit));
}

std::string TxoCPersistentNode::RecordImage() const {
    return std::to_string(TotalUL / 1024) + ' ' + std::to_string(TotalDL / 1024) + ' ' +
           BoolToText(LimUL) + ' ' + BoolToText(LimDL) + ' ' + std::to_string(ULLimit) + ' ' +
           std::to_string(DLLimit);
}

bool TxoCPersistentNode::SaveIfChanged() {
    const std::string image = RecordImage();
    if (image == savedImage_)
        return false;
    writeFailed_ = false;
    Commit();
    // A failed write is tried again at the next save (the queue retries its own).
    if (!writeFailed_)
        savedImage_ = image;
    return true;
}

} // namespace vq
