#pragma once

// The conversions of the settings' stored text, shared by the settings store, the records
// of the traffic model and vqreg's checks of what the program accepts.

#include <exception>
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

// The conversions of stored text, shared with every caller that reads raw setting text.
// Each raises ConversionError when the text does not convert.
bool TextToBool(const std::string& text);    // "True"/"False" any case, or a number
int TextToInt(const std::string& text);      // decimal
double TextToFloat(const std::string& text); // general number, user's decimal separator
std::string BoolToText(bool value);          // "True" / "False"
std::string FloatToText(double value);       // up to 15 significant digits

} // namespace vq
