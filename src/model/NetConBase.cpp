/*
 * Passes tree events to whichever handlers are set, and classifies remote addresses against the
 * adapter networks. ZoneOf and IsExcluded search the same table in order, so the first matching
 * entry decides.
 */
#include "model/NetConBase.h"

#include <arpa/inet.h>

namespace vq {

void TxoNetConBase::NodeAdded(TxoNetNode* node) const {
    if (OnNodeAdded)
        OnNodeAdded(node);
}

void TxoNetConBase::NodeRemoved(TxoNetNode* node) const {
    if (OnNodeRemoved)
        OnNodeRemoved(node);
}

void TxoNetConBase::NodeTraced(TxoNetNode* node) const {
    if (OnNodeTraced)
        OnNodeTraced(node);
}

void TxoNetConBase::ApplicationQuery(TxoCApplication* application) const {
    if (OnApplicationQuery)
        OnApplicationQuery(application);
}

void TxoNetConBase::ConnectionBlocked(TxoCSocket* socket, int kind,
                                      const TxoEndpoint& address) const {
    if (OnConnectionBlocked)
        OnConnectionBlocked(socket, kind, address);
}

void TxoNetConBase::AddExclusion(uint32_t address, uint32_t mask, bool excluded) {
    Exclusions.push_back(TExclusion{address, mask, excluded});
}

void TxoNetConBase::ClearExclusions() {
    Exclusions.clear();
}

uint8_t TxoNetConBase::ZoneOf(uint32_t address) const {
    // Only 127.0.0.1 itself is this computer; other 127.x addresses fall through.
    if (address == htonl(INADDR_LOOPBACK))
        return ZoneLoopback;
    // Both sides are masked in network byte order, so no conversion is needed. A zero mask matches
    // every address. The Excluded flag plays no part in the zone.
    for (const TExclusion& e : Exclusions) {
        if ((e.Address & e.Mask) == (address & e.Mask))
            return ZoneLocal;
    }
    return ZoneInternet;
}

// A matching entry settles the answer even when its flag is false; ExcludeLoopback counts only
// when no entry matches. That differs from ZoneOf, which tests loopback before the table.
bool TxoNetConBase::IsExcluded(uint32_t address) const {
    for (const TExclusion& e : Exclusions) {
        if ((e.Address & e.Mask) == (address & e.Mask))
            return e.Excluded;
    }
    return ExcludeLoopback && ZoneOf(address) == ZoneLoopback;
}

std::string TxoNetConBase::ZoneName(int zone) {
    switch (zone) {
    case ZoneLocal:
        return "Local";
    case ZoneLoopback:
        return "Loopback/this computer";
    case ZoneInternet:
        return "Internet/Distant";
    default:
        return {};
    }
}

} // namespace vq
