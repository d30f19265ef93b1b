#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "model/Traffic.h"

namespace vq {

class TxoNetNode;
class TxoCApplication;
class TxoCSocket;
class TxoRecordQueue;

// Zone numbers of a remote address.
enum : uint8_t { ZoneLocal = 0, ZoneLoopback = 1, ZoneInternet = 2 };

// One network of an adapter: an address and mask (both network byte order) and whether
// traffic with addresses inside it is left outside control.
struct TExclusion {
    uint32_t Address = 0;
    uint32_t Mask = 0;
    bool Excluded = false;
};

// What made the link ask about an application: the process, and for a connection its
// remote address and state (1 connect, 2 incoming, 3 listen; 0 when only a socket was
// registered and no connection is known yet).
struct TQueryCause {
    int32_t ProcessId = 0;
    TxoEndpoint Address{};
    uint8_t State = 0;
    uint8_t Zone = 0; // of Address, by the link's rules at the time of the question
    // The remote address as text when Address can not hold it (IPv6), and the host name
    // the program looked up for it; both empty when not known.
    std::string AddressText;
    std::string Host;
};

// The model-facing half of the provider link: the events the tree raises, the exclusion
// table and the zone rules. The link object derives from it; the model knows only this.
class TxoNetConBase {
public:
    TxoNetConBase() = default;
    virtual ~TxoNetConBase() = default;
    TxoNetConBase(const TxoNetConBase&) = delete;
    TxoNetConBase& operator=(const TxoNetConBase&) = delete;

    // Events; an unset one is not called. All are raised on the user-interface thread.
    // A node is added when its class's members exist (a cast by Kind is safe) but before its
    // own later steps (an application has not loaded its record, a socket has no id yet);
    // read its details later.
    std::function<void(TxoNetNode* node)> OnNodeAdded;
    // Raised when the node's children and tracer are gone: use the node only as an identity
    // (Kind still reads right; the subclass's own fields are gone).
    std::function<void(TxoNetNode* node)> OnNodeRemoved;
    // A node's tracer closed a sample. The first one comes from inside the node's
    // construction, before OnNodeAdded: then use the node only as an identity (Kind is set).
    std::function<void(TxoNetNode* node)> OnNodeTraced;
    // The application's permissions are undecided; returns when they are (or defaults given).
    std::function<void(TxoCApplication* application)> OnApplicationQuery;
    // The same question without waiting: returns at once and calls `decided` (once, on this
    // thread) when the application is decided, or when nobody will answer any more. When it
    // is set, the link holds the provider's reply instead of waiting inside the call, so
    // one question never keeps another program waiting for a later answer.
    std::function<void(TxoCApplication* application, const TQueryCause& cause,
                       std::function<void()> decided)>
        OnApplicationQueryLater;
    // A connection was refused (kind 0: permission).
    std::function<void(TxoCSocket* socket, int kind, const TxoEndpoint& address)>
        OnConnectionBlocked;

    void NodeAdded(TxoNetNode* node) const;
    void NodeRemoved(TxoNetNode* node) const;
    void NodeTraced(TxoNetNode* node) const;
    void ApplicationQuery(TxoCApplication* application) const;
    void ConnectionBlocked(TxoCSocket* socket, int kind, const TxoEndpoint& address) const;

    // One entry per address of each adapter, in adapter order.
    std::vector<TExclusion> Exclusions;
    // Traffic with 127.0.0.1 is outside control when no entry decides otherwise.
    bool ExcludeLoopback = false;
    // A bandwidth test runs: the system divides no bandwidth by priority meanwhile (the
    // limits the user set still hold). Set and cleared by the system node.
    bool Testing = false;
    // Where the persistent nodes send their records; not owned. Unset, they write
    // themselves, on the calling thread.
    TxoRecordQueue* Records = nullptr;

    void AddExclusion(uint32_t address, uint32_t mask, bool excluded);
    void ClearExclusions();

    // Addresses in network byte order.
    uint8_t ZoneOf(uint32_t address) const;
    bool IsExcluded(uint32_t address) const;
    // "Local", "Loopback/this computer", "Internet/Distant"; empty for any other zone.
    static std::string ZoneName(int zone);
};

} // namespace vq
