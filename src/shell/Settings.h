#pragma once

#include <string>

namespace vq {

// Raised when a stored text does not convert to the type the caller needs.
class ConversionError : public std::exception {
public:
    explicit ConversionError(std::string message) : message_(std::move(message)) {}
    const char* what() const noexcept override { return message_.c_str(); }

private:
    std::string message_;
};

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

void WriteSetting(const std::string& section, const std::string& name, const std::string& value);
void WriteSetting(const std::string& section, const std::string& name, const char* value);
void WriteSetting(const std::string& section, const std::string& name, bool value);
void WriteSetting(const std::string& section, const std::string& name, int value);
void WriteSetting(const std::string& section, const std::string& name, double value);

// The conversions of stored text, shared with every caller that reads raw setting text.
// Each raises ConversionError when the text does not convert.
bool TextToBool(const std::string& text);    // "True"/"False" any case, or a number
int TextToInt(const std::string& text);      // decimal
double TextToFloat(const std::string& text); // general number, user's decimal separator
std::string BoolToText(bool value);          // "True" / "False"
std::string FloatToText(double value);       // up to 15 significant digits

} // namespace vq
