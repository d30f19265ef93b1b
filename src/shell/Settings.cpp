#include "shell/Settings.h"

#include "platform/Registry.h"
#include "platform/SettingTypes.h"

namespace vq {
namespace {

// The section "general" gives "\SOFTWARE\Vaquor\general".
std::string SectionKey(const std::string& section) {
    return section.empty() ? std::string(kSettingsRoot)
                           : std::string(kSettingsRoot) + "\\" + section;
}

// Reads the raw text of a setting; empty when the key or value is missing.
std::string ReadText(const std::string& section, const std::string& name, bool createKey) {
    Registry reg;
    if (!reg.OpenKey(SectionKey(section), createKey))
        return {};
    return reg.ReadString(name);
}

} // namespace

std::string ReadSetting(const std::string& section, const std::string& name, const std::string& def,
                        bool createKey) {
    std::string text = ReadText(section, name, createKey);
    return text.empty() ? def : text;
}

// Without this overload a literal default would pick the bool one, since a pointer converts to
// bool ahead of std::string. A null default counts as empty.
std::string ReadSetting(const std::string& section, const std::string& name, const char* def,
                        bool createKey) {
    return ReadSetting(section, name, std::string(def ? def : ""), createKey);
}

bool ReadSetting(const std::string& section, const std::string& name, bool def, bool createKey) {
    const std::string text = ReadText(section, name, createKey);
    return text.empty() ? def : TextToBool(text);
}

int ReadSetting(const std::string& section, const std::string& name, int def, bool createKey) {
    const std::string text = ReadText(section, name, createKey);
    // Only empty text gives the default; text that is no integer raises ConversionError.
    return text.empty() ? def : TextToInt(text);
}

double ReadSetting(const std::string& section, const std::string& name, double def,
                   bool createKey) {
    const std::string text = ReadText(section, name, createKey);
    return text.empty() ? def : TextToFloat(text);
}

bool StoredSettingAccepted(const std::string& section, const std::string& name) {
    Registry reg;
    const std::string key = NormalizeKey(SectionKey(section));
    if (!reg.OpenKey(key, false))
        return true;
    const auto values = reg.ReadValues();
    const auto found = values.find(name);
    return found == values.end() || SettingProblem(key, name, found->second).empty();
}

void WriteSetting(const std::string& section, const std::string& name, const std::string& value) {
    Registry reg;
    reg.OpenKey(SectionKey(section), true);
    reg.WriteString(name, value);
}

// Keeps literals away from the bool overload, as in ReadSetting; null is written as empty text,
// which reads back as the default.
void WriteSetting(const std::string& section, const std::string& name, const char* value) {
    WriteSetting(section, name, std::string(value ? value : ""));
}

void WriteSetting(const std::string& section, const std::string& name, bool value) {
    WriteSetting(section, name, BoolToText(value));
}

void WriteSetting(const std::string& section, const std::string& name, int value) {
    WriteSetting(section, name, std::to_string(value));
}

void WriteSetting(const std::string& section, const std::string& name, double value) {
    WriteSetting(section, name, FloatToText(value));
}

} // namespace vq
