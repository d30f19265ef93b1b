#pragma once

// The zone of a remote endpoint by one controller's networks, as the model decides it:
// the computer's own loopback address is this computer, the first network that holds the
// address decides (its zone and whether it is excluded), IPv6 link-local and unique-local
// addresses are the local network, and everything else is the Internet.

#include <cstdint>
#include <vector>

#include "kpath/Kernel.h"

namespace vq::kpath {

struct ZoneOfAddress {
    uint8_t Zone = kp::ZoneInternet;
    bool Excluded = false;
};

ZoneOfAddress ZoneOf(const kp::Endpoint& remote, const std::vector<ZoneNetwork>& networks);

} // namespace vq::kpath
