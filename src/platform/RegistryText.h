#pragma once

#include "platform/Registry.h"

#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace vq {

// The registry's plain text form, written by `vqreg export` and read by `vqreg import`:
//
//   Vaquor registry export 1
//   [\SOFTWARE\Vaquor\Security]
//   "Defact"=text:"1"
//   "DefPerms"=binary:070101
//   "count"=int:-5
//
// The first line names the format and its version. A key line holds the full key path in
// brackets; "%", control characters and DEL in it are written as %XX. A value line holds
// the quoted name, its type and its data; in quotes, \\ \" \n \r \t and \xHH stand for
// a backslash, a quote, the control characters and any byte. Binary data is hex, two
// digits a byte. Blank lines and lines starting with "#" are skipped.

inline const char* kRegistryExportHeader = "Vaquor registry export 1";

// Raised for text that is not in this form; the message names the line.
class RegistryTextError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

struct RegistryTextValue {
    std::string name;
    RegType type = RegType::Text;
    std::string text;           // Text
    int32_t number = 0;         // Integer
    std::vector<uint8_t> bytes; // Binary
};

struct RegistryTextKey {
    std::string path;
    std::vector<RegistryTextValue> values;
};

std::string QuoteRegistryText(const std::string& text);
std::string EncodeKeyPath(const std::string& path);
std::string ToHex(const std::vector<uint8_t>& bytes);
// Hex digits, two a byte; blanks, ":" and "," between bytes are allowed. None when not hex.
std::optional<std::vector<uint8_t>> FromHex(const std::string& hex);
// A decimal 32-bit integer; none when the text is not one.
std::optional<int32_t> ParseInt32(const std::string& text);

// One value's line, e.g. "\"Defact\"=int:1".
std::string FormatValueLine(const RegistryTextValue& value);
// Reads one value of the registry's current key into the text form.
RegistryTextValue ReadValue(Registry& reg, const std::string& name);

// The key and every key below it, in order of creation, in the text form (with header).
std::string ExportRegistry(Registry& reg, const std::string& key);
// Parses a whole export; raises RegistryTextError before anything is written.
std::vector<RegistryTextKey> ParseRegistryText(const std::string& text);
// Creates the keys and writes the values; returns the number of values written.
int ImportRegistry(Registry& reg, const std::vector<RegistryTextKey>& keys);

} // namespace vq
