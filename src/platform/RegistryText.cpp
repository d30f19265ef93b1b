/*
 * Turns registry keys into line-based text and back. Export walks the keys depth first and writes
 * each one as it is read. Import takes two steps: the whole text is first parsed into a list
 * without touching the registry, then the list is written, so malformed text changes nothing.
 * Quoting and unquoting, and encoding and decoding of key paths, are inverse pairs and have to
 * change together. Export and import both move the current key of the Registry object they are
 * given.
 */
#include "platform/RegistryText.h"

#include <charconv>
#include <cstdio>
#include <sstream>

namespace vq {
namespace {

// Takes an unsigned char because bytes from 0x80 up would be negative in a signed char and pass
// the "< 0x20" test; this way UTF-8 text stays unescaped.
bool IsControl(unsigned char c) {
    return c < 0x20 || c == 0x7F;
}

int HexDigit(char c) {
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}

// The high four bits pick the first digit and the low four the second: 0x1f gives "1f". The
// unsigned parameter keeps both indexes within 0 to 15.
std::string Hex2(unsigned char c) {
    static const char digits[] = "0123456789abcdef";
    return {digits[c >> 4], digits[c & 15]};
}

// Never returns, so callers go on after a check as if it had passed, and Unquote may end with this
// call instead of a return.
[[noreturn]] void Bad(int line, const std::string& what) {
    throw RegistryTextError("line " + std::to_string(line) + ": " + what);
}

// Reads a quoted text starting at text[pos] == '"'; leaves pos after the closing quote.
std::string Unquote(const std::string& text, size_t& pos, int line) {
    if (pos >= text.size() || text[pos] != '"')
        Bad(line, "expected '\"'");
    std::string out;
    for (++pos; pos < text.size(); ++pos) {
        const char c = text[pos];
        if (c == '"') {
            ++pos;
            return out;
        }
        if (c != '\\') {
            out += c;
            continue;
        }
        // A backslash as the last character leaves the loop and is reported as a missing closing
        // quote.
        if (++pos >= text.size())
            break;
        switch (text[pos]) {
        case '\\':
            out += '\\';
            break;
        case '"':
            out += '"';
            break;
        case 'n':
            out += '\n';
            break;
        case 'r':
            out += '\r';
            break;
        case 't':
            out += '\t';
            break;
        case 'x': {
            // pos stands on the "x" here; each digit's position is checked against the length
            // before it is read.
            const int hi = pos + 1 < text.size() ? HexDigit(text[pos + 1]) : -1;
            const int lo = pos + 2 < text.size() ? HexDigit(text[pos + 2]) : -1;
            if (hi < 0 || lo < 0)
                Bad(line, "\\x needs two hex digits");
            out += static_cast<char>(hi * 16 + lo);
            // Stops on the second digit, as the loop's own ++pos steps past it. "\x41" gives 4 *
            // 16 + 1 = 65, the letter "A".
            pos += 2;
            break;
        }
        default:
            Bad(line, std::string("unknown escape \\") + text[pos]);
        }
    }
    Bad(line, "missing closing '\"'");
}

// Undoes EncodeKeyPath: "%25" becomes "%" again. It runs before NormalizeKey, so a "\" written as
// "%5c" separates keys like a plain one.
std::string DecodeKeyPath(const std::string& encoded, int line) {
    std::string path;
    for (size_t i = 0; i < encoded.size(); ++i) {
        if (encoded[i] != '%') {
            path += encoded[i];
            continue;
        }
        const int hi = i + 1 < encoded.size() ? HexDigit(encoded[i + 1]) : -1;
        const int lo = i + 2 < encoded.size() ? HexDigit(encoded[i + 2]) : -1;
        if (hi < 0 || lo < 0)
            Bad(line, "% in a key path needs two hex digits");
        path += static_cast<char>(hi * 16 + lo);
        i += 2;
    }
    return path;
}

// Writes the key, its values, then its subkeys by recursion. The key must be absolute, since each
// call moves the current key and a relative path would resolve against the wrong one.
void ExportKey(Registry& reg, const std::string& key, std::ostringstream& out) {
    if (!reg.OpenKey(key, false))
        return; // deleted meanwhile by someone else
    out << '[' << EncodeKeyPath(key) << "]\n";
    // A value deleted between the listing and its read makes ReadValue raise, which ends the
    // export; a vanished key is merely skipped.
    for (const auto& name : reg.GetValueNames())
        out << FormatValueLine(ReadValue(reg, name)) << '\n';
    // The list of names is fetched once, before the first recursion moves the current key away.
    // The root already ends in "\", so joining it like other keys would double the separator.
    for (const auto& sub : reg.GetKeyNames())
        ExportKey(reg, key == "\\" ? "\\" + sub : key + "\\" + sub, out);
}

} // namespace

// The result holds no raw line break, which matters because ParseRegistryText splits its input
// into lines before it looks at quotes.
std::string QuoteRegistryText(const std::string& text) {
    std::string out = "\"";
    for (const char ch : text) {
        const auto c = static_cast<unsigned char>(ch);
        switch (ch) {
        case '\\':
            out += "\\\\";
            break;
        case '"':
            out += "\\\"";
            break;
        case '\n':
            out += "\\n";
            break;
        case '\r':
            out += "\\r";
            break;
        case '\t':
            out += "\\t";
            break;
        default:
            if (IsControl(c))
                out += "\\x" + Hex2(c);
            else
                out += ch;
        }
    }
    return out + "\"";
}

// "%" itself is escaped so that decoding is unambiguous. A "]" can stay, because the parser takes
// only the line's last character as the closing bracket.
std::string EncodeKeyPath(const std::string& path) {
    std::string out;
    for (const char ch : path) {
        const auto c = static_cast<unsigned char>(ch);
        if (ch == '%' || IsControl(c))
            out += "%" + Hex2(c);
        else
            out += ch;
    }
    return out;
}

std::string ToHex(const std::vector<uint8_t>& bytes) {
    std::string out;
    for (const uint8_t b : bytes)
        out += Hex2(b);
    return out;
}

// high holds the first digit of a byte, or -1 between bytes. "07 01" gives the bytes 7 and 1, "0
// 7" is refused, and empty text gives an empty list rather than none.
std::optional<std::vector<uint8_t>> FromHex(const std::string& hex) {
    std::vector<uint8_t> bytes;
    int high = -1;
    for (const char c : hex) {
        if (c == ' ' || c == ':' || c == ',' || c == '\t') {
            if (high >= 0)
                return std::nullopt; // a separator inside a byte
            continue;
        }
        const int digit = HexDigit(c);
        if (digit < 0)
            return std::nullopt;
        if (high < 0) {
            high = digit;
        } else {
            bytes.push_back(static_cast<uint8_t>(high * 16 + digit));
            high = -1;
        }
    }
    if (high >= 0)
        return std::nullopt; // odd number of digits
    return bytes;
}

// from_chars accepts no leading blank or "+", and reports 2147483648 as out of range. It stops
// quietly at the "x" of "12x", so the end position has to be compared too.
std::optional<int32_t> ParseInt32(const std::string& text) {
    int32_t value = 0;
    const char* last = text.data() + text.size();
    const auto [end, ec] = std::from_chars(text.data(), last, value);
    if (text.empty() || ec != std::errc() || end != last)
        return std::nullopt;
    return value;
}

std::string FormatValueLine(const RegistryTextValue& value) {
    std::string line = QuoteRegistryText(value.name) + "=";
    switch (value.type) {
    case RegType::Integer:
        return line + "int:" + std::to_string(value.number);
    case RegType::Binary:
        return line + "binary:" + ToHex(value.bytes);
    default:
        return line + "text:" + QuoteRegistryText(value.text);
    }
}

// The type is asked first because the typed reads raise on a mismatch. Only the field belonging to
// that type is filled; the others keep their defaults.
RegistryTextValue ReadValue(Registry& reg, const std::string& name) {
    RegistryTextValue value;
    value.name = name;
    value.type = reg.GetDataType(name);
    switch (value.type) {
    case RegType::Text:
        value.text = reg.ReadString(name);
        break;
    case RegType::Integer:
        value.number = reg.ReadInteger(name);
        break;
    case RegType::Binary:
        value.bytes = reg.ReadBinary(name);
        break;
    case RegType::None:
        throw RegistryError("value '" + name + "' in " + reg.CurrentKey() +
                            " is gone or of an unknown type");
    }
    return value;
}

// A key that does not exist gives the header line alone, not an error.
std::string ExportRegistry(Registry& reg, const std::string& key) {
    std::ostringstream out;
    out << kRegistryExportHeader << '\n';
    ExportKey(reg, NormalizeKey(key), out);
    return out.str();
}

std::vector<RegistryTextKey> ParseRegistryText(const std::string& text) {
    std::vector<RegistryTextKey> keys;
    std::istringstream in(text);
    std::string line;
    int number = 0;
    bool header = false;
    while (std::getline(in, line)) {
        ++number;
        // Accepts files with CR LF line ends: getline removes only the LF.
        if (!line.empty() && line.back() == '\r')
            line.pop_back();
        // Tested before blank lines and "#" lines are skipped, so not even a comment may precede
        // the header.
        if (!header) {
            if (line != kRegistryExportHeader)
                Bad(number, std::string("not a registry export (the first line must read \"") +
                                kRegistryExportHeader + "\")");
            header = true;
            continue;
        }
        if (line.empty() || line[0] == '#')
            continue;
        if (line[0] == '[') {
            // The shortest valid line is the root, "[\]", with three characters.
            if (line.back() != ']' || line.size() < 3)
                Bad(number, "a key line reads [\\KEY\\PATH]");
            const std::string path = DecodeKeyPath(line.substr(1, line.size() - 2), number);
            // Has to come before NormalizeKey, which supplies a leading "\" itself and would turn
            // a relative path into an absolute one.
            if (path.empty() || path[0] != '\\')
                Bad(number, "a key path starts with \\");
            // A key line that occurs twice gives two entries; import applies them in order, so the
            // later value of a name wins.
            keys.push_back({NormalizeKey(path), {}});
            continue;
        }
        if (line[0] != '"')
            Bad(number, "expected [KEY] or \"NAME\"=TYPE:DATA");
        // Guarantees that keys.back() below has an element to add to.
        if (keys.empty())
            Bad(number, "a value before the first [KEY]");
        size_t pos = 0;
        RegistryTextValue value;
        value.name = Unquote(line, pos, number);
        if (pos >= line.size() || line[pos] != '=')
            Bad(number, "expected '=' after the value name");
        const std::string rest = line.substr(pos + 1);
        // The first colon ends the type; later ones belong to the data, as in text:"a:b".
        const auto colon = rest.find(':');
        if (colon == std::string::npos)
            Bad(number, "expected TYPE:DATA after '='");
        const std::string type = rest.substr(0, colon);
        const std::string data = rest.substr(colon + 1);
        if (type == "text") {
            value.type = RegType::Text;
            size_t p = 0;
            value.text = Unquote(data, p, number);
            if (p != data.size())
                Bad(number, "text after the closing '\"'");
        } else if (type == "int") {
            value.type = RegType::Integer;
            const auto parsed = ParseInt32(data);
            if (!parsed)
                Bad(number, "'" + data + "' is not a 32-bit integer");
            value.number = *parsed;
        } else if (type == "binary") {
            value.type = RegType::Binary;
            auto bytes = FromHex(data);
            if (!bytes)
                Bad(number, "binary data is hex, two digits a byte");
            value.bytes = std::move(*bytes);
        } else {
            Bad(number, "unknown type '" + type + "' (text, int or binary)");
        }
        keys.back().values.push_back(std::move(value));
    }
    // Reached only when the input has no line at all, since any first line either is the header or
    // raises.
    if (!header)
        Bad(1, "empty input");
    return keys;
}

// Each write is its own transaction, so a failure midway leaves the earlier ones in place. Values
// the text does not mention are kept, and a key listed without values is still created.
int ImportRegistry(Registry& reg, const std::vector<RegistryTextKey>& keys) {
    int written = 0;
    for (const auto& key : keys) {
        // Makes this the current key, which the writes below go to.
        reg.OpenKey(key.path, true);
        for (const auto& value : key.values) {
            switch (value.type) {
            case RegType::Integer:
                reg.WriteInteger(value.name, value.number);
                break;
            case RegType::Binary:
                reg.WriteBinary(value.name, value.bytes.data(),
                                static_cast<int>(value.bytes.size()));
                break;
            default:
                reg.WriteString(value.name, value.text);
            }
            ++written;
        }
    }
    return written;
}

} // namespace vq
