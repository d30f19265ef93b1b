#pragma once

// The computer's network adapters and their IPv4 addresses, read once at start-up. The
// start-up sequence turns every address into an exclusion entry of the provider link; the
// network settings page lists them.

#include <cstdint>
#include <string>
#include <vector>

struct ifaddrs;

namespace vq {

struct TxoIPAddress {
    uint32_t Address = 0; // network byte order
    uint32_t Mask = 0;    // network byte order
    std::string IPText;   // dotted decimal
    std::string MaskText;
};

struct TxoAdapter {
    std::string Description; // interface name and kind, e.g. "eth0 (Ethernet)"
    std::string AdapterName; // interface name
    std::vector<TxoIPAddress> Addresses;
};

// One adapter per network interface, in the system's order; loopback interfaces are left
// out, as this computer's own traffic has its own zone.
class TxoAdapterList {
public:
    // Enumerates the adapters with getifaddrs; an enumeration failure gives an empty list.
    TxoAdapterList();
    // Builds the list from an interface chain (tests pass a chain of their own).
    explicit TxoAdapterList(const ifaddrs* chain);

    int AdapterCount() const { return static_cast<int>(Adapters.size()); }
    std::vector<TxoAdapter> Adapters;

private:
    void Fill(const ifaddrs* chain);
};

} // namespace vq
