#include "model/PersistentNode.h"

#include <algorithm>
#include <charconv>
#include <cstdint>

#include "model/NetConBase.h"
#include "model/System.h"
#include "platform/Registry.h"
#include "platform/SettingTypes.h"
#include "shell/ErrorLog.h"
#include "shell/Settings.h"

namespace vq {
namespace record {
namespace {

// A value of another type reads as empty text, which the text parsers turn into their default.
const std::string& TextOf(const RegValue& stored) {
    static const std::string none;
    return stored.Type == RegType::Text ? stored.Bytes : none;
}

RecordValue Text(const char* name, std::string text) {
    return RecordValue{name, RegType::Text, std::move(text), 0};
}

RecordValue Integer(const char* name, int32_t number) {
    return RecordValue{name, RegType::Integer, {}, number};
}

} // namespace

bool Same(const RecordValue& a, const RecordValue& b) {
    return a.Type == b.Type && a.Bytes == b.Bytes && a.Number == b.Number;
}

int64_t TextInt64(const RegValue& stored, int64_t def) {
    const std::string& text = TextOf(stored);
    const char* first = text.data();
    const char* last = text.data() + text.size();
    // std::from_chars takes no leading plus, so it is skipped: "+5" gives 5, while "+" alone and
    // "+-5" keep theirs and end as def.
    if (first != last && *first == '+' && last - first > 1 && first[1] != '-')
        ++first;
    int64_t value = 0;
    const auto [end, ec] = std::from_chars(first, last, value);
    // The whole text must be one number that fits: "12 kB" leaves characters unread and gives def,
    // and so does an overflow.
    if (first == last || ec != std::errc() || end != last)
        return def;
    return value;
}

// The lambdas of this and the following makers hold a reference to the member, so a TxoRecordField
// must not outlive its node. Text that can not be read leaves value at def.
TxoRecordField TextBool(const char* name, bool& field, bool def) {
    TxoRecordField f;
    f.Name = name;
    f.Encode = [name, &field] { return Text(name, BoolToText(field)); };
    f.Parse = [name, def](const RegValue& stored) {
        bool value = def;
        try {
            if (!TextOf(stored).empty())
                value = TextToBool(TextOf(stored));
        } catch (const std::exception&) {
        }
        return Text(name, BoolToText(value));
    };
    // Comparing with BoolToText(true) is enough because Parse writes its result with the same
    // function.
    f.Apply = [&field](const RecordValue& value) { field = value.Bytes == BoolToText(true); };
    return f;
}

TxoRecordField TextInt32(const char* name, int32_t& field, int32_t def) {
    TxoRecordField f;
    f.Name = name;
    f.Encode = [name, &field] { return Text(name, std::to_string(field)); };
    f.Parse = [name, def](const RegValue& stored) {
        int32_t value = def;
        try {
            if (!TextOf(stored).empty())
                value = TextToInt(TextOf(stored));
        } catch (const std::exception&) {
        }
        return Text(name, std::to_string(value));
    };
    // Parse hands over the output of std::to_string, which is read back in full; leftover
    // characters would give def.
    f.Apply = [&field, def](const RecordValue& value) {
        const char* last = value.Bytes.data() + value.Bytes.size();
        if (std::from_chars(value.Bytes.data(), last, field).ptr != last)
            field = def;
    };
    return f;
}

TxoRecordField TextLimit(const char* name, int32_t& field, int32_t def, const std::string& key) {
    TxoRecordField f = TextInt32(name, field, def);
    f.Parse = [name, def, &key](const RegValue& stored) {
        const std::string& text = TextOf(stored);
        const int64_t value = TextInt64(stored, INT64_MIN);
        // Digits beyond 64 bits are a number too large, not a word.
        const bool digits = !text.empty() &&
                            text.find_first_not_of("+-0123456789") == std::string::npos &&
                            text.find_first_of("0123456789") != std::string::npos;
        if (value == INT64_MIN && !digits)
            return Text(name, std::to_string(def));
        // What a limit takes, and the reason when it does not, are the declaration's
        // (platform/SettingTypes), which vqreg writes by; every node's limits are the same.
        const SettingRule* rule = FindSettingRule(key, name);
        if (!rule)
            rule = FindSettingRule(kSystemKey, name);
        const std::string problem = SettingProblem(*rule, key, name, stored);
        if (problem.empty())
            return Text(name, std::to_string(value));
        LogError(problem + "; read as no limit");
        return Text(name, "0");
    };
    return f;
}

TxoRecordField Int32(const char* name, int32_t& field, int32_t def) {
    TxoRecordField f;
    f.Name = name;
    f.Encode = [name, &field] { return Integer(name, field); };
    f.Parse = [name, def](const RegValue& stored) {
        return Integer(name,
                       stored.Type == RegType::Integer ? static_cast<int32_t>(stored.Number) : def);
    };
    f.Apply = [&field](const RecordValue& value) { field = value.Number; };
    return f;
}

TxoRecordField IntBool(const char* name, bool& field, bool def) {
    TxoRecordField f;
    f.Name = name;
    f.Encode = [name, &field] { return Integer(name, field ? 1 : 0); };
    f.Parse = [name, def](const RegValue& stored) {
        const bool value = stored.Type == RegType::Integer ? stored.Number != 0 : def;
        // Reduced to 0 or 1 as Encode does it: a stored 7 becomes 1, equals the encoded true, and
        // Save has no reason to rewrite it.
        return Integer(name, value ? 1 : 0);
    };
    f.Apply = [&field](const RecordValue& value) { field = value.Number != 0; };
    return f;
}

} // namespace record

TxoCPersistentNode::TxoCPersistentNode(TxoNetNode* parent, TxoNetConBase* link)
    : TxoCPersistentNode(parent, link, TxoNodeKind::Persistent) {
    // Called here and not in the constructor below, which derived classes can use and which runs
    // before their own members exist.
    NodeConstructed();
}

TxoCPersistentNode::TxoCPersistentNode(TxoNetNode* parent, TxoNetConBase* link, TxoNodeKind kind)
    : TxoNetNode(parent, link, kind) {}

TxoCPersistentNode::~TxoCPersistentNode() {
    // Nothing is saved here; changes that should last need a Commit before the node is destroyed.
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
    // While this is set, WriteValue appends to the local record instead of writing. It has to be
    // reset on both ways out, since the pointer would otherwise outlive the record.
    collecting_ = &record;
    try {
        Save();
    } catch (...) {
        collecting_ = nullptr;
        throw;
    }
    collecting_ = nullptr;
    // Without a key there is nowhere to write, and a Save that found no difference leaves no
    // values to queue.
    if (!recordKey_.empty() && !record.Values.empty())
        Link->Records->Put(std::move(record));
}

// True means written or, while collecting, taken into the record; Save then remembers the value as
// stored although the queue has yet to receive it. False leaves that memory alone, so the next
// Save tries the value again.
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
        return false;
    }
}

void TxoCPersistentNode::AddTraffic(const TxoTraffic& record) {
    TxoNetNode::AddTraffic(record);
    // Unlike the tracer, which takes every direction but 0 as download, the totals count only 0
    // and 1.
    if (record.Direction == 0)
        TotalUL += record.Bytes;
    else if (record.Direction == 1)
        TotalDL += record.Bytes;
}

void TxoCPersistentNode::AddFields(std::vector<TxoRecordField>& fields) {
    fields.push_back(record::TextBool("LimUL", LimUL, false));
    fields.push_back(record::TextBool("LimDL", LimDL, false));
    fields.push_back(record::TextLimit("ULLimit", ULLimit, 10240, recordKey_));
    fields.push_back(record::TextLimit("DLLimit", DLLimit, 10240, recordKey_));
}

std::vector<TxoRecordField> TxoCPersistentNode::Fields() {
    std::vector<TxoRecordField> fields;
    AddFields(fields);
    return fields;
}

// False means that reading failed, true with empty values that nothing is stored. Callers depend
// on the difference: after a failure Load bars saving and Reload changes nothing.
bool TxoCPersistentNode::ReadStored(std::map<std::string, RegValue>& values) {
    if (!Registry && !recordKey_.empty()) {
        // With a record queue a new node's key is made by the queue; read it once it is there.
        try {
            auto reg = std::make_unique<vq::Registry>();
            reg->SetBusyTimeout(TxoRecordQueue::kReadBusyMs);
            if (reg->OpenKey(recordKey_, false))
                Registry = std::move(reg);
        } catch (const std::exception&) {
            return false;
        }
    }
    if (!Registry)
        return true; // nothing stored
    try {
        values = Registry->ReadValues();
        return true;
    } catch (const std::exception&) {
        return false;
    }
}

namespace {

// A stored kB count; a count whose product in bytes would not fit in 64 bits is as
// unreadable as a word.
int64_t KiloBytes(const RegValue& stored) {
    const int64_t kb = record::TextInt64(stored, 0);
    // The largest count that passes is 9007199254740991; one more, times 1024, would be 2^63 and
    // overflow.
    return kb > INT64_MAX / 1024 || kb < INT64_MIN / 1024 ? 0 : kb;
}

// The result refers into values or to the static, so it must not be used after the map is gone;
// the callers copy what they keep.
const RegValue& StoredOf(const std::map<std::string, RegValue>& values, const std::string& name) {
    static const RegValue missing;
    const auto found = values.find(name);
    return found == values.end() ? missing : found->second;
}

// Compares the stored form, not its meaning, so another spelling of the same number also counts as
// a change.
bool SameStored(const RegValue& a, const RegValue& b) {
    return a.Type == b.Type && a.Bytes == b.Bytes && a.Number == b.Number;
}

// A value as it is stored once written.
RegValue AsStored(const RecordValue& value) {
    return RegValue{value.Type, value.Bytes, value.Number};
}

} // namespace

void TxoCPersistentNode::Load() {
    std::map<std::string, RegValue> values;
    // A record that could not be read is never written over: the node runs on defaults
    // until a later Reload reads it.
    readFailed_ = !ReadStored(values);
    auto total = [&](const char* name, int64_t& value, StoredTotal& stored) {
        stored.Stored = StoredOf(values, name);
        stored.KiloBytes = KiloBytes(stored.Stored);
        value = stored.KiloBytes * 1024;
    };
    total("tDL", TotalDL, storedDL_);
    total("tUL", TotalUL, storedUL_);
    seen_.clear();
    for (TxoRecordField& field : Fields()) {
        const RegValue& stored = StoredOf(values, field.Name);
        RecordValue value = field.Parse(stored);
        field.Apply(value);
        // Both forms are kept: Reload compares the store with the raw one, Save compares the
        // member with the parsed one. A missing value is remembered as its default, so an
        // untouched default is not written.
        seen_[field.Name] = Seen{stored, std::move(value)};
    }
}

bool TxoCPersistentNode::Reload() {
    // While the queue holds a record for this key, the store may be behind the node, and reading
    // it would bring old values back.
    if (recordKey_.empty() || (Link && Link->Records && Link->Records->Holds(recordKey_)))
        return false;
    std::map<std::string, RegValue> values;
    if (!ReadStored(values))
        return false;
    // A record read for the first time now: what the node counted meanwhile adds to it.
    const bool firstRead = readFailed_;
    // Cleared so that Save and SaveIfChanged work again; the totals below still need the former
    // state, hence the copy.
    readFailed_ = false;
    bool changed = false;
    // Someone else set a total (vqreg "tDL 0"): it goes on from there. What the node
    // counted before is dropped, the new value replaces it; the change is noticed within a
    // second, so what the node counts from now on is what came after it.
    auto total = [&](const char* name, int64_t& value, StoredTotal& stored) {
        const RegValue& now = StoredOf(values, name);
        if (SameStored(now, stored.Stored))
            return;
        const int64_t kb = KiloBytes(now);
        // With 3000 bytes counted, a stored "10" gives 10240 on a normal reload but 13240 on the
        // first read. The stored count is then noted as 10, so the 12 kB now held are saved next
        // time.
        value = kb * 1024 + (firstRead ? value : 0);
        stored = StoredTotal{now, kb};
        changed = true;
    };
    total("tDL", TotalDL, storedDL_);
    total("tUL", TotalUL, storedUL_);
    for (TxoRecordField& field : Fields()) {
        const RegValue& now = StoredOf(values, field.Name);
        Seen& last = seen_[field.Name];
        if (SameStored(now, last.Stored))
            continue; // the node's own value, changed or not, stays
        // When both sides have changed, the store wins and the node's unsaved value is lost.
        RecordValue value = field.Parse(now);
        field.Apply(value);
        last = Seen{now, std::move(value)};
        changed = true;
    }
    return changed;
}

void TxoCPersistentNode::SaveTotal(const char* name, int64_t total, StoredTotal& stored) {
    // Whole kilobytes limit the writes: with 10 stored, a total of 10300 writes nothing, and the
    // next write comes at 11264. The bytes beyond the last full kilobyte are not stored.
    const int64_t kb = total / 1024;
    if (kb == stored.KiloBytes)
        return;
    RecordValue value{name, RegType::Text, std::to_string(kb), 0};
    // Taken before value is moved into WriteValue, and remembered only if that succeeds.
    const RegValue written = AsStored(value);
    if (WriteValue(std::move(value), "Error while writing registry."))
        stored = StoredTotal{written, kb};
}

void TxoCPersistentNode::Save() {
    if (readFailed_)
        return;
    SaveTotal("tUL", TotalUL, storedUL_);
    SaveTotal("tDL", TotalDL, storedDL_);
    for (TxoRecordField& field : Fields()) {
        RecordValue value = field.Encode();
        Seen& last = seen_[field.Name];
        // Type None: nothing to write (undecided permissions leave the stored ones alone).
        if (value.Type == RegType::None || record::Same(value, last.Value))
            continue;
        Seen written{AsStored(value), value};
        // After a failure the old memory stays, so the value still differs at the next Save.
        // EndsOnFailure also leaves the fields behind it for that Save.
        if (WriteValue(std::move(value), field.Failure))
            last = std::move(written);
        else if (field.EndsOnFailure)
            break;
    }
}

bool TxoCPersistentNode::SaveIfChanged() {
    if (readFailed_)
        return false;
    // Applies the same tests as Save, so Commit runs only when there is something to write.
    bool changed = TotalUL / 1024 != storedUL_.KiloBytes || TotalDL / 1024 != storedDL_.KiloBytes;
    for (TxoRecordField& field : Fields()) {
        const RecordValue value = field.Encode();
        changed = changed ||
                  (value.Type != RegType::None && !record::Same(value, seen_[field.Name].Value));
    }
    if (changed)
        Commit();
    // True says that Commit ran, not that each value was written; WriteValue only logs a failure.
    return changed;
}

} // namespace vq
