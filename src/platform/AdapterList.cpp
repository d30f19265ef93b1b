/*
 * Builds the adapter list from a getifaddrs chain, which names an interface once for each of its
 * addresses. Fill merges those entries by interface name, derives a description from the best
 * entry seen and collects the IPv4 addresses with their masks.
 */
#include "platform/AdapterList.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <linux/if_packet.h>
#include <net/if.h>
#include <net/if_arp.h>
#include <netinet/in.h>

namespace vq {
namespace {

constexpr size_t kMaxDescription = 131;
constexpr size_t kMaxName = 259;

// The point-to-point flag wins over the hardware type, which only a link-layer (AF_PACKET) entry
// carries; an address entry without that flag gets the general name.
std::string KindOf(const ifaddrs* ifa) {
    if (ifa->ifa_flags & IFF_POINTOPOINT)
        return "Point-to-point";
    if (ifa->ifa_addr && ifa->ifa_addr->sa_family == AF_PACKET) {
        const auto* ll = reinterpret_cast<const sockaddr_ll*>(ifa->ifa_addr);
        switch (ll->sll_hatype) {
        case ARPHRD_ETHER:
            return "Ethernet";
        case ARPHRD_IEEE80211:
            return "Wireless";
        case ARPHRD_NONE:
            return "Tunnel";
        default:
            break;
        }
    }
    return "Network adapter";
}

std::string Dotted(uint32_t networkOrder) {
    char text[INET_ADDRSTRLEN] = {};
    in_addr a{};
    a.s_addr = networkOrder;
    inet_ntop(AF_INET, &a, text, sizeof text);
    return text;
}

} // namespace

TxoAdapterList::TxoAdapterList() {
    ifaddrs* chain = nullptr;
    if (getifaddrs(&chain) != 0)
        return;
    Fill(chain);
    // The chain can go now, since Fill has copied everything it keeps.
    freeifaddrs(chain);
}

TxoAdapterList::TxoAdapterList(const ifaddrs* chain) {
    Fill(chain);
}

void TxoAdapterList::Fill(const ifaddrs* chain) {
    for (const ifaddrs* ifa = chain; ifa; ifa = ifa->ifa_next) {
        if (!ifa->ifa_name || (ifa->ifa_flags & IFF_LOOPBACK))
            continue;
        const std::string name = std::string(ifa->ifa_name).substr(0, kMaxName);
        TxoAdapter* adapter = nullptr;
        for (TxoAdapter& a : Adapters)
            if (a.AdapterName == name)
                adapter = &a;
        if (!adapter) {
            // Description starts as the bare name, which marks it as not yet set. The pointer is
            // taken after push_back, as growing the vector moves its elements.
            Adapters.push_back(TxoAdapter{name, name, {}});
            adapter = &Adapters.back();
        }
        // The interface's link-layer entry tells its kind better than an address entry.
        if (adapter->Description == name ||
            (ifa->ifa_addr && ifa->ifa_addr->sa_family == AF_PACKET))
            adapter->Description = (name + " (" + KindOf(ifa) + ")").substr(0, kMaxDescription);
        // An interface without IPv4 stays in the list with no addresses. ifa_addr can be null.
        if (!ifa->ifa_addr || ifa->ifa_addr->sa_family != AF_INET)
            continue;
        TxoIPAddress address;
        address.Address = reinterpret_cast<const sockaddr_in*>(ifa->ifa_addr)->sin_addr.s_addr;
        if (ifa->ifa_netmask)
            address.Mask = reinterpret_cast<const sockaddr_in*>(ifa->ifa_netmask)->sin_addr.s_addr;
        // Without a netmask the mask stays 0 and its text reads 0.0.0.0.
        address.IPText = Dotted(address.Address);
        address.MaskText = Dotted(address.Mask);
        adapter->Addresses.push_back(address);
    }
}

} // namespace vq
