#include "kpath/service/Zones.h"

#include <cstring>

namespace vq::kpath {
namespace {

// An IPv4 address mapped into IPv6 (::ffff:a.b.c.d) is that IPv4 address.
kp::Endpoint Unmapped(const kp::Endpoint& e) {
    static const uint8_t prefix[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
    if (e.Family != 6 || std::memcmp(e.Address, prefix, sizeof prefix) != 0)
        return e;
    kp::Endpoint v4 = e;
    v4.Family = 4;
    std::memset(v4.Address, 0, sizeof v4.Address);
    std::memcpy(v4.Address, e.Address + 12, 4);
    return v4;
}

bool Inside(const kp::Endpoint& a, const ZoneNetwork& n) {
    if (a.Family != n.Address.Family)
        return false;
    const unsigned bits = n.PrefixLength;
    const unsigned whole = bits / 8;
    if (whole > 16 || std::memcmp(a.Address, n.Address.Address, whole) != 0)
        return false;
    if (bits % 8 == 0)
        return true;
    const uint8_t mask = static_cast<uint8_t>(0xff << (8 - bits % 8));
    return (a.Address[whole] & mask) == (n.Address.Address[whole] & mask);
}

bool Loopback(const kp::Endpoint& a) {
    static const uint8_t one6[16] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
    static const uint8_t one4[4] = {127, 0, 0, 1};
    return a.Family == 4 ? std::memcmp(a.Address, one4, 4) == 0
                         : std::memcmp(a.Address, one6, 16) == 0;
}

} // namespace

ZoneOfAddress ZoneOf(const kp::Endpoint& remote, const std::vector<ZoneNetwork>& networks) {
    const kp::Endpoint a = Unmapped(remote);
    ZoneOfAddress z;
    if (a.Family != 4 && a.Family != 6)
        return z;
    for (const ZoneNetwork& n : networks) {
        if (Inside(a, n)) {
            z.Zone = Loopback(a) ? static_cast<uint8_t>(kp::ZoneLoopback) : n.Zone;
            z.Excluded = n.Excluded;
            return z;
        }
    }
    if (Loopback(a))
        z.Zone = kp::ZoneLoopback;
    else if (a.Family == 6 && (a.Address[0] == 0xfe && (a.Address[1] & 0xc0) == 0x80))
        z.Zone = kp::ZoneLocal; // fe80::/10
    else if (a.Family == 6 && (a.Address[0] & 0xfe) == 0xfc)
        z.Zone = kp::ZoneLocal; // fc00::/7
    return z;
}

} // namespace vq::kpath
