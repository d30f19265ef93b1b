#include "model/PersistentNode.h"

#include <charconv>
#include <cstdint>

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
    try {
        auto reg = std::make_unique<vq::Registry>();
        if (reg->OpenKey(key, true))
            Registry = std::move(reg);
    } catch (const std::exception&) {
        LogError("Can not write registry");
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
    try {
        if (!Registry)
            throw RegistryError("no registry key");
        Registry->WriteString(name, value);
        return true;
    } catch (const std::exception&) {
        LogError("Error while writing registry.");
        writeFailed_ = true;
        return false;
    }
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
    Save();
    // A failed write is tried again at the next save.
    if (!writeFailed_)
        savedImage_ = image;
    return true;
}

} // namespace vq
