#pragma once

#include <string>

#include "platform/SettingText.h"

namespace vq {

// The program's settings live under "\SOFTWARE\Vaquor" in the registry, every value as
// text. A section names a key below the root ("general", "general\warnings"; empty =
// the root itself). Reads give the default for a missing or empty value and raise
// RegistryError for a value that is not text; writes create the key and raise
// RegistryError on failure. Each call opens and closes its own key.
inline const char* kSettingsRoot = "\\SOFTWARE\\Vaquor";

std::string ReadSetting(const std::string& section, const std::string& name, const std::string& def,
                        bool createKey = false);
std::string ReadSetting(const std::string& section, const std::string& name, const char* def,
                        bool createKey = false);
bool ReadSetting(const std::string& section, const std::string& name, bool def,
                 bool createKey = false);
int ReadSetting(const std::string& section, const std::string& name, int def,
                bool createKey = false);
double ReadSetting(const std::string& section, const std::string& name, double def,
                   bool createKey = false);

// Whether the stored value of a setting is one its declaration (platform/SettingTypes.h)
// takes; a missing value, and one nobody declares, is. Raises RegistryError when the key can
// not be read.
bool StoredSettingAccepted(const std::string& section, const std::string& name);

void WriteSetting(const std::string& section, const std::string& name, const std::string& value);
void WriteSetting(const std::string& section, const std::string& name, const char* value);
void WriteSetting(const std::string& section, const std::string& name, bool value);
void WriteSetting(const std::string& section, const std::string& name, int value);
void WriteSetting(const std::string& section, const std::string& name, double value);

} // namespace vq
