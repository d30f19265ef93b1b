#pragma once

// What the program accepts in each of its own registry values: one declaration per setting
// (key, value name, form, accepted range). vqreg refuses a write the program would not
// accept with the declaration's reason; the settings pages and loaders read a stored value
// that the declaration refuses as its default. Values outside the program's own keys are
// declared by nobody and stay free.

#include <cstdint>
#include <optional>
#include <string>

#include "platform/Registry.h"

namespace vq {

// How the program reads a value.
enum class SettingForm {
    Text,      // any text
    TextBool,  // "True" or "False" in any letter case, or a number (0 false, else true)
    TextInt,   // a decimal whole number from Min to Max
    TextFloat, // a decimal number, point or the user's separator
    Integer,   // a 32-bit integer value from Min to Max
    Binary,    // exactly Min bytes
};

struct SettingRule {
    // Key below \SOFTWARE\Vaquor ("" the root itself); a "*" at its end stands for any one
    // key name ("Applications\*" is every application's record); "|" separates keys.
    const char* Key;
    // The value's name; "*" in it stands for any run of characters.
    const char* Name;
    SettingForm Form;
    // What the value is, for messages ("an upload limit in bytes per second").
    const char* Meaning;
    int64_t Min = 0;
    int64_t Max = 0;
};

// The declaration of value `name` of `key` (key normalised, as NormalizeKey gives it);
// nullptr for values the program does not read.
const SettingRule* FindSettingRule(const std::string& key, const std::string& name);

// The type the program reads the value as; none for values it does not read.
std::optional<RegType> ExpectedType(const std::string& key, const std::string& name);

// Why the program would not take `value` as value `name` of `key`, as one sentence naming
// the value, its key and what the declaration accepts (a value of another type included);
// empty when it would take it or does not read the value.
std::string SettingProblem(const std::string& key, const std::string& name, const RegValue& value);
// The same by the declaration `rule`, for a reader that knows which one applies.
std::string SettingProblem(const SettingRule& rule, const std::string& key, const std::string& name,
                           const RegValue& value);

// For an application's key (\SOFTWARE\Vaquor\Applications\<path>), the path; else empty.
std::string ApplicationPathOf(const std::string& key);
// The key of the application at path.
std::string ApplicationKey(const std::string& path);

// The type's word on vqreg's command line (text, int, binary).
const char* TypeWord(RegType type);

} // namespace vq
