#include "platform/SettingTypes.h"

#include "platform/SettingText.h"

#include <charconv>
#include <climits>
#include <cstring>

namespace vq {

namespace {

constexpr const char* kRoot = "\\SOFTWARE\\Vaquor";
constexpr const char* kApplications = "\\SOFTWARE\\Vaquor\\Applications\\";

using F = SettingForm;

// The largest whole-kB total whose bytes still fit a 64-bit count.
constexpr int64_t kLargestTotal = INT64_MAX / 1024;

// The keys of the persistent nodes' records.
constexpr const char* kPersistent = "System|Applications\\*";

// Every value the program reads under its root, first match wins.
constexpr SettingRule kRules[] = {
    // The record of every persistent node: the system's and each application's.
    {kPersistent, "LimUL", F::TextBool, "the switch of the upload limit"},
    {kPersistent, "LimDL", F::TextBool, "the switch of the download limit"},
    {kPersistent, "ULLimit", F::TextInt, "the upload limit in bytes per second", 1, INT32_MAX},
    {kPersistent, "DLLimit", F::TextInt, "the download limit in bytes per second", 1, INT32_MAX},
    {kPersistent, "tUL", F::TextInt, "the uploaded total in kB", 0, kLargestTotal},
    {kPersistent, "tDL", F::TextInt, "the downloaded total in kB", 0, kLargestTotal},
    // An application's own.
    {"Applications\\*", "perms", F::Binary, "the permission record (zones, allowed, incoming)", 3},
    {"Applications\\*", "priority", F::Integer, "the priority (0 high, 1 normal, 2 low)", 0, 2},
    // The whole computer's.
    {"System", "BW", F::Binary, "the available upload, download and total bandwidth", 12},
    {"System", "LBC", F::Binary, "the time of the last bandwidth test", 8},
    {"System", "AutoDetect", F::Integer, "the switch of the bandwidth detection", 0, 1},
    {"System", "BTIN", F::Integer, "the minutes between bandwidth tests", 0, INT32_MAX},
    {"System", "ICBN", F::Integer, "the switch of the known bandwidth", 0, 1},
    {"System", "MABR", F::Integer, "the prioritization level in percent", 0, 100},
    {"System", "PIOEN", F::Integer, "the switch of prioritization", 0, 1},
    // The settings store's, all of them text.
    {"", "version", F::Text, "the installed version"},
    {"", "BWTestAddress*", F::Text, "a bandwidth test address"},
    {"general", "path", F::Text, "the program folder"},
    {"general", "no-splash", F::TextBool, "a switch"},
    {"general", "startminimized", F::TextBool, "a switch"},
    {"general", "ShowInactive", F::TextBool, "a switch"},
    {"general", "advanced", F::TextBool, "a switch"},
    {"general", "auto_update", F::TextBool, "a switch"},
    {"general", "uncheck", F::TextFloat, "the time of the next update check"},
    {"general", "update_server", F::Text, "the update server"},
    {"general", "website", F::Text, "the web site"},
    {"general", "update_key", F::Text, "the publisher's key"},
    {"general\\cols", "*", F::TextBool, "a column's switch"},
    {"general\\warnings", "*", F::TextBool, "a warning's switch"},
    {"network", "loopback_exclude", F::TextBool, "a switch"},
    {"network", "*&*", F::TextBool, "an address's exclusion switch"},
    {"Security", "Defact", F::TextInt, "the action for unknown programs (0 ask, 1 allow)", 0, 1},
    {"Security", "DefPerms", F::Binary, "the default permission record", 3},
    {"appearance", "mg_scheme", F::Text, "the colour scheme's name"},
    {"forms\\*", "Left", F::TextInt, "a window's position", INT32_MIN, INT32_MAX},
    {"forms\\*", "Top", F::TextInt, "a window's position", INT32_MIN, INT32_MAX},
    {"forms\\*", "Width", F::TextInt, "a window's size", INT32_MIN, INT32_MAX},
    {"forms\\*", "Height", F::TextInt, "a window's size", INT32_MIN, INT32_MAX},
    {"forms\\*", "CH", F::TextInt, "a chart's height", INT32_MIN, INT32_MAX},
    {"forms\\*", "BCubuk", F::TextBool, "a switch"},
    {"whois", "ARIN", F::Text, "a whois server"},
    {"whois", "RIPE", F::Text, "a whois server"},
    {"whois", "APNIC", F::Text, "a whois server"},
    {"whois", "AfriNIC", F::Text, "a whois server"},
    {"whois", "ConnectTimeout", F::TextInt, "a whois timeout in ms", 100, 600000},
    {"whois", "ReadTimeout", F::TextInt, "a whois timeout in ms", 100, 600000},
};

// '*' matches any run of characters, or none. Without recursion: a name may be long.
bool Matches(const char* pattern, const std::string& text) {
    size_t p = 0, t = 0;
    size_t star = std::string::npos, resume = 0;
    const size_t plen = std::strlen(pattern);
    while (t < text.size()) {
        if (p < plen && pattern[p] == '*') {
            star = p++;
            resume = t;
        } else if (p < plen && pattern[p] == text[t]) {
            ++p;
            ++t;
        } else if (star != std::string::npos) {
            p = star + 1;
            t = ++resume;
        } else {
            return false;
        }
    }
    while (p < plen && pattern[p] == '*')
        ++p;
    return p == plen;
}

// A key pattern's "*" (at its end) stands for one key name, never a backslash; "|"
// separates alternatives.
bool KeyMatches(const char* pattern, const std::string& key) {
    for (const char* alternative = pattern;; ++alternative) {
        const char* end = std::strchr(alternative, '|');
        const std::string one(alternative, end ? end : alternative + std::strlen(alternative));
        const size_t star = one.find('*');
        if (star == std::string::npos
                ? key == one
                : key.size() > star && key.compare(0, star, one, 0, star) == 0 &&
                      key.find('\\', star) == std::string::npos)
            return true;
        if (!end)
            return false;
        alternative = end;
    }
}

// compare shortens the range to the length of s, so a text shorter than the prefix is simply
// unequal.
bool StartsWith(const std::string& s, const char* prefix) {
    return s.compare(0, std::strlen(prefix), prefix) == 0;
}

// The key below the root ("" the root itself); none for a key outside it.
std::optional<std::string> BelowRoot(const std::string& key) {
    const size_t n = std::strlen(kRoot);
    if (key == kRoot)
        return std::string();
    if (key.size() > n + 1 && StartsWith(key, kRoot) && key[n] == '\\')
        return key.substr(n + 1);
    return std::nullopt;
}

RegType TypeOf(SettingForm form) {
    switch (form) {
    case F::Integer:
        return RegType::Integer;
    case F::Binary:
        return RegType::Binary;
    default:
        return RegType::Text;
    }
}

// A decimal whole number as the program's readers take it (a leading "+" allowed).
std::optional<int64_t> WholeNumber(const std::string& text) {
    const char* first = text.data();
    const char* last = first + text.size();
    if (first != last && *first == '+' && last - first > 1 && first[1] != '-')
        ++first;
    int64_t value = 0;
    const auto [end, ec] = std::from_chars(first, last, value);
    if (first == last || ec != std::errc() || end != last)
        return std::nullopt;
    return value;
}

// Text for a message: control characters as \xHH, a long one cut.
std::string Escaped(const std::string& text, size_t longest) {
    static const char digits[] = "0123456789abcdef";
    std::string out;
    for (const char ch : text.substr(0, longest)) {
        const auto c = static_cast<unsigned char>(ch);
        if (c < 0x20 || c == 0x7F)
            out += std::string("\\x") + digits[c >> 4] + digits[c & 15];
        else
            out += ch;
    }
    return text.size() > longest ? out + "..." : out;
}

// A value for a message, in quotes.
std::string Shown(const std::string& text) {
    return "'" + Escaped(text, 40) + "'";
}

} // namespace

const SettingRule* FindSettingRule(const std::string& key, const std::string& name) {
    const auto below = BelowRoot(key);
    if (!below)
        return nullptr;
    for (const SettingRule& rule : kRules)
        if (KeyMatches(rule.Key, *below) && Matches(rule.Name, name))
            return &rule;
    return nullptr;
}

std::optional<RegType> ExpectedType(const std::string& key, const std::string& name) {
    const SettingRule* rule = FindSettingRule(key, name);
    if (!rule)
        return std::nullopt;
    return TypeOf(rule->Form);
}

std::string SettingProblem(const std::string& key, const std::string& name, const RegValue& value) {
    const SettingRule* rule = FindSettingRule(key, name);
    return rule ? SettingProblem(*rule, key, name, value) : std::string();
}

std::string SettingProblem(const SettingRule& declared, const std::string& key,
                           const std::string& name, const RegValue& value) {
    const SettingRule* rule = &declared;
    const std::string what = "'" + Escaped(name, 200) + "' in " + Escaped(key, 200);
    const RegType type = TypeOf(rule->Form);
    if (value.Type != type)
        return what + " is read as " + TypeWord(type) + ", not " + TypeWord(value.Type);
    const std::string is = what + " is " + rule->Meaning + ": ";
    const auto range = [&] {
        return "a whole number from " + std::to_string(rule->Min) + " to " +
               std::to_string(rule->Max);
    };
    switch (rule->Form) {
    case F::Text:
        return {};
    case F::TextBool:
        try {
            TextToBool(value.Bytes);
            return {};
        } catch (const ConversionError&) {
            return is + "True or False, not " + Shown(value.Bytes);
        }
    case F::TextFloat:
        try {
            TextToFloat(value.Bytes);
            return {};
        } catch (const ConversionError&) {
            return is + "a number, not " + Shown(value.Bytes);
        }
    case F::TextInt:
        if (const auto n = WholeNumber(value.Bytes); n && *n >= rule->Min && *n <= rule->Max)
            return {};
        return is + range() + ", not " + Shown(value.Bytes);
    case F::Integer:
        if (value.Number >= rule->Min && value.Number <= rule->Max)
            return {};
        return is + range() + ", not " + std::to_string(value.Number);
    case F::Binary:
        if (value.Bytes.size() == static_cast<size_t>(rule->Min))
            return {};
        return is + "exactly " + std::to_string(rule->Min) + " bytes (" +
               std::to_string(rule->Min * 2) + " hex digits), not " +
               std::to_string(value.Bytes.size()) + (value.Bytes.size() == 1 ? " byte" : " bytes");
    }
    return {};
}

// Gives "/usr/bin/app" for the key of that name directly below Applications. A further "\" means a
// deeper key and gives "", as does any key outside; slashes of a file path do not count as
// separators.
std::string ApplicationPathOf(const std::string& key) {
    if (!StartsWith(key, kApplications))
        return {};
    std::string rest = key.substr(std::strlen(kApplications));
    return rest.find('\\') == std::string::npos ? rest : std::string();
}

// The inverse of ApplicationPathOf for any non-empty path without "\".
std::string ApplicationKey(const std::string& path) {
    return kApplications + path;
}

// The first three words are those of the export format's TYPE field; "none" is not a type
// ParseRegistryText accepts.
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
