/*
 * Supplies the addresses for bandwidth tests from the settings, with a built-in default for each
 * index. ReadTestAddresses walks the indexes, reads each setting and keeps the value only if
 * IsValidTestAddress accepts it. That check splits the text with the same SplitTestAddress the
 * transfer socket uses, so both agree on where the host ends and the path begins.
 */
#include "services/TestAddresses.h"

#include <exception>

#include "shell/ErrorLog.h"
#include "shell/Settings.h"
#include "services/BwTesterSocket.h"

namespace vq {
namespace {

bool IsHostChar(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
           c == '.';
}

bool IsValidHost(const std::string& host) {
    const size_t colon = host.find(':');
    // With no colon, find returns npos and substr takes the whole host. A second colon falls into
    // the port part, where the digit check refuses it.
    const std::string name = host.substr(0, colon);
    if (name.empty())
        return false;
    for (const char c : name)
        if (!IsHostChar(c))
            return false;
    if (colon == std::string::npos)
        return true;
    const std::string port = host.substr(colon + 1);
    // Five digits at most keep std::stoi from overflowing; "99999" still parses and is refused by
    // the range check below.
    if (port.empty() || port.size() > 5)
        return false;
    for (const char c : port)
        if (c < '0' || c > '9')
            return false;
    const int number = std::stoi(port);
    return number > 0 && number <= 65535;
}

// What the log may show of a refused value: visible characters only.
std::string Printable(const std::string& text) {
    std::string out;
    // Cut to 200 characters so that a huge setting can not flood the log. Blanks, control
    // characters and bytes outside ASCII become "?".
    for (const char c : text.substr(0, 200))
        out += (c > ' ' && c < 127) ? c : '?';
    return out;
}

} // namespace

std::string TestAddressSettingName(int index) {
    return "BWTestAddress" + std::to_string(index + 1);
}

const std::vector<std::string>& DefaultTestAddresses() {
    // Public speed-test files and pages on port 80.
    static const std::vector<std::string> defaults = {
        "http://speedtest.tele2.net/10MB.zip",
        "http://proof.ovh.net/files/10Mb.dat",
        "http://ipv4.download.thinkbroadband.com/10MB.zip",
        "http://speedtest.ftp.otenet.gr/files/test10Mb.db",
        "http://speedtest.tele2.net/upload.php",
        "http://ash-speed.hetzner.com/100MB.bin",
    };
    return defaults;
}

bool IsValidTestAddress(const std::string& address) {
    std::string host;
    std::string path;
    if (!SplitTestAddress(address, host, path))
        return false;
    if (!IsValidHost(host))
        return false;
    for (const char c : path)
        if (c <= ' ' || c >= 127)
            return false;
    return true;
}

std::vector<std::string> ReadTestAddresses() {
    std::vector<std::string> addresses;
    for (int i = 0; i < kTestAddressCount; ++i) {
        const std::string name = TestAddressSettingName(i);
        std::string address;
        try {
            // The index also picks the default, so that list must hold at least kTestAddressCount
            // entries.
            address = ReadSetting("", name, DefaultTestAddresses()[static_cast<size_t>(i)]);
        } catch (const std::exception& e) {
            LogError("Bandwidth test address " + name + " unreadable: " + e.what());
            // One unreadable setting costs only its own address; the rest are still read.
            continue;
        }
        if (!IsValidTestAddress(address)) {
            LogError("Bandwidth test address " + name + " refused: \"" + Printable(address) +
                     "\" is not of the form http://host/path");
            continue;
        }
        addresses.push_back(address);
    }
    // May hold fewer than six addresses, or none, when settings were refused.
    return addresses;
}

} // namespace vq
