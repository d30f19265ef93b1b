#include "platform/SettingText.h"

#include <algorithm>
#include <cctype>
#include <charconv>

#include <QLocale>

namespace vq {
namespace {

// The user's decimal separator (one character in every locale we meet).
char DecimalSeparator() {
    const QString point = QLocale().decimalPoint();
    return point.size() == 1 && point.at(0).unicode() < 0x80
               ? static_cast<char>(point.at(0).unicode())
               : '.';
}

std::string Lower(std::string text) {
    std::transform(text.begin(), text.end(), text.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return text;
}

} // namespace

bool TextToBool(const std::string& text) {
    const std::string lower = Lower(text);
    if (lower == "true")
        return true;
    if (lower == "false")
        return false;
    try {
        return TextToFloat(text) != 0.0;
    } catch (const ConversionError&) {
        throw ConversionError("'" + text + "' is not a valid Boolean value");
    }
}

int TextToInt(const std::string& text) {
    const char* first = text.data();
    const char* last = text.data() + text.size();
    if (first != last && *first == '+' && last - first > 1 && first[1] != '-')
        ++first;
    int value = 0;
    const auto [end, ec] = std::from_chars(first, last, value);
    if (first == last || ec != std::errc() || end != last)
        throw ConversionError("'" + text + "' is not a valid integer value");
    return value;
}

double TextToFloat(const std::string& text) {
    // The user's separator, or a point: a value stays readable when the locale changes.
    std::string plain = text;
    std::replace(plain.begin(), plain.end(), DecimalSeparator(), '.');
    const char* first = plain.data();
    const char* last = plain.data() + plain.size();
    if (first != last && *first == '+' && last - first > 1 && first[1] != '-')
        ++first;
    double value = 0;
    const auto [end, ec] = std::from_chars(first, last, value);
    if (first == last || ec != std::errc() || end != last)
        throw ConversionError("'" + text + "' is not a valid floating point value");
    return value;
}

std::string BoolToText(bool value) {
    return value ? "True" : "False";
}

std::string FloatToText(double value) {
    char buf[64];
    const auto [end, ec] =
        std::to_chars(buf, buf + sizeof buf, value, std::chars_format::general, 15);
    std::string text = ec == std::errc() ? std::string(buf, end) : std::string("0");
    // Exponent as "E-5", not "e-05".
    if (const auto e = text.find('e'); e != std::string::npos) {
        std::string mantissa = text.substr(0, e);
        std::string exponent = text.substr(e + 1);
        std::string sign;
        if (!exponent.empty() && (exponent[0] == '+' || exponent[0] == '-')) {
            if (exponent[0] == '-')
                sign = "-";
            exponent.erase(0, 1);
        }
        exponent.erase(0, std::min(exponent.find_first_not_of('0'), exponent.size() - 1));
        text = mantissa + "E" + sign + exponent;
    }
    std::replace(text.begin(), text.end(), '.', DecimalSeparator());
    return text;
}

} // namespace vq
