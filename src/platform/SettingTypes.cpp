#include "platform/SettingTypes.h"

#include <cstring>

#include "platform/RegistryText.h"

namespace vq {

namespace {

constexpr const char* kRoot = "\\SOFTWARE\\Vaquor\\";
constexpr const char* kApplications = "\\SOFTWARE\\Vaquor\\Applications\\";
constexpr const char* kSystem = "\\SOFTWARE\\Vaquor\\System";

struct Known {
    const char* name;
    RegType type;
};

// The values of an application's record.
constexpr Known kApplicationValues[] = {
    {"perms", RegType::Binary}, {"priority", RegType::Integer}, {"LimDL", RegType::Text},
    {"LimUL", RegType::Text},   {"DLLimit", RegType::Text},     {"ULLimit", RegType::Text},
    {"tDL", RegType::Text},     {"tUL", RegType::Text},
};

// The system node's values besides those every persistent node has.
constexpr Known kSystemValues[] = {
    {"BW", RegType::Binary},     {"LBC", RegType::Binary},   {"AutoDetect", RegType::Integer},
    {"BTIN", RegType::Integer},  {"ICBN", RegType::Integer}, {"MABR", RegType::Integer},
    {"PIOEN", RegType::Integer}, {"LimDL", RegType::Text},   {"LimUL", RegType::Text},
    {"DLLimit", RegType::Text},  {"ULLimit", RegType::Text}, {"tDL", RegType::Text},
    {"tUL", RegType::Text},
};

// Settings of the sections, which the settings store reads as text (the default
// permissions are the one binary record among them).
constexpr struct {
    const char* section;
    Known value;
} kSectionValues[] = {
    {"Security", {"Defact", RegType::Text}},          {"Security", {"DefPerms", RegType::Binary}},
    {"network", {"loopback_exclude", RegType::Text}}, {"general", {"advanced", RegType::Text}},
    {"general", {"ShowInactive", RegType::Text}},     {"appearance", {"mg_scheme", RegType::Text}},
    {"general", {"auto_update", RegType::Text}},      {"general", {"uncheck", RegType::Text}},
    {"general", {"update_server", RegType::Text}},    {"general", {"website", RegType::Text}},
    {"general", {"update_key", RegType::Text}},
};

template <size_t N> std::optional<RegType> Find(const Known (&table)[N], const std::string& name) {
    for (const auto& k : table)
        if (name == k.name)
            return k.type;
    return std::nullopt;
}

bool StartsWith(const std::string& s, const char* prefix) {
    return s.compare(0, std::strlen(prefix), prefix) == 0;
}

} // namespace

std::string ApplicationPathOf(const std::string& key) {
    if (!StartsWith(key, kApplications))
        return {};
    std::string rest = key.substr(std::strlen(kApplications));
    return rest.find('\\') == std::string::npos ? rest : std::string();
}

std::string ApplicationKey(const std::string& path) {
    return kApplications + path;
}

std::optional<RegType> ExpectedType(const std::string& key, const std::string& name) {
    if (!ApplicationPathOf(key).empty())
        return Find(kApplicationValues, name);
    if (key == kSystem)
        return Find(kSystemValues, name);
    if (!StartsWith(key, kRoot))
        return std::nullopt;
    const std::string section = key.substr(std::strlen(kRoot));
    for (const auto& k : kSectionValues)
        if (section == k.section && name == k.value.name)
            return k.value.type;
    return std::nullopt;
}

std::string TextProblem(const std::string& key, const std::string& name, const std::string& text) {
    if (name != "ULLimit" && name != "DLLimit")
        return {};
    if (ApplicationPathOf(key).empty() && key != kSystem)
        return {};
    // As the program reads it: decimal, a leading "+" allowed.
    const std::string digits =
        text.size() > 1 && text[0] == '+' && text[1] != '-' ? text.substr(1) : text;
    const auto value = ParseInt32(digits);
    if (value && *value >= 1)
        return {};
    return "'" + name + "' in " + key +
           " is a limit in bytes per second, a whole number from 1 to " + "2147483647, not '" +
           text + "'";
}

const char* TypeWord(RegType type) {
    switch (type) {
    case RegType::Text:
        return "text";
    case RegType::Integer:
        return "int";
    case RegType::Binary:
        return "binary";
    default:
        return "none";
    }
}

} // namespace vq
