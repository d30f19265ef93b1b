#pragma once

#include <string>
#include <vector>

namespace vq {

// The bandwidth test addresses are the settings "BWTestAddress1" to "BWTestAddress6"
// under the program's key; a missing or empty one takes its built-in default.
inline constexpr int kTestAddressCount = 6;
std::string TestAddressSettingName(int index); // index 0..5
const std::vector<std::string>& DefaultTestAddresses();

// True for "http://host/path": a host of letters, digits, "-" and "." with an optional
// ":port", then a path of visible characters starting with "/". Nothing that could
// change the request (blanks, line ends, control characters) passes.
bool IsValidTestAddress(const std::string& address);

// The addresses to test with, read from the settings. One that is not a valid test
// address is left out, with a line in the error log.
std::vector<std::string> ReadTestAddresses();

} // namespace vq
