#include "model/Socket.h"

#include <arpa/inet.h>

#include "model/Application.h"
#include "model/NetConBase.h"
#include "model/NetTracer.h"
#include "model/TreeIndex.h"
#include "platform/Clock.h"

namespace vq {

TxoCSocket::TxoCSocket(TxoNetNode* instance, TxoNetConBase* link)
    : TxoNetNode(instance, link, TxoNodeKind::Socket) {
    Packets.Window = Window;
    Index().AddSocket(this);
    NodeConstructed();
}

TxoCSocket::~TxoCSocket() {
    TxoNetNode* root = Root();
    if (root->index_)
        root->index_->RemoveSocket(this);
    // Unsigned subtraction from 0 gives the negative modulo 2^32, so adding it takes this socket's
    // bytes out: a sum of 4000 with 1500 of them removed becomes 2500.
    AddToWindowSums(this, 0u - static_cast<uint32_t>(ULWindowBytes),
                    0u - static_cast<uint32_t>(DLWindowBytes));
}

void TxoCSocket::SetSocketId(int64_t id) {
    if (id == socketId_)
        return;
    TxoTreeIndex& index = Index();
    const bool scheduled = heapPos_ >= 0;
    index.RemoveSocket(this);
    socketId_ = id;
    index.AddSocket(this);
    if (scheduled)
        index.Recount(this, Clock::Now());
}

void TxoCSocket::UpdateWindowBytes() {
    TxoNetNode::UpdateWindowBytes();
}

void TxoCSocket::GetAllowance(TxoNetNode* child, TxoAllowance& allowance) {
    if (Excluded) {
        allowance = FilledAllowance(kAllowanceExcluded);
        return;
    }
    TxoNetNode::GetAllowance(child, allowance);
}

void TxoCSocket::SetWindow(int32_t ms) {
    TxoNetNode::SetWindow(ms);
    Packets.SetWindow(ms);
    // A longer window can take back packets that had already left the shorter one.
    Index().Recount(this, Clock::Now());
}

void TxoCSocket::AddTraffic(const TxoTraffic& record) {
    if (Excluded)
        return;
    // One clock reading serves the refresh, the packet and the recount, so all three agree on the
    // moment.
    const double now = Clock::Now();
    TxoTreeIndex& index = Index();
    index.Refresh(now);
    Packets.Add(record.Direction, static_cast<int32_t>(record.Bytes), now);
    index.Recount(this, now);
    TxoNetNode::AddTraffic(record);
}

void TxoCSocket::SetAddress(const TxoEndpoint& address) {
    RemoteAddress = address;
    char text[INET_ADDRSTRLEN] = {};
    in_addr a{};
    // The address is used as it is, in network byte order, which is what inet_ntop expects.
    a.s_addr = address.Address;
    inet_ntop(AF_INET, &a, text, sizeof text);
    AddressText = text;
    if (Link) {
        Zone = Link->ZoneOf(address.Address);
        Excluded = Link->IsExcluded(address.Address);
    } else {
        const TxoNetConBase rules;
        Zone = rules.ZoneOf(address.Address);
        Excluded = rules.IsExcluded(address.Address);
    }
    if (Excluded)
        Tracer->Reset();
}

bool TxoCSocket::PermissionWithdrawn() const {
    if ((State != SocketOutgoing && State != SocketIncoming) || AddressText.empty())
        return false; // no connection yet, or its address not reported
    const TxoNetNode* instance = Parent;
    const TxoNetNode* node = instance ? instance->Parent : nullptr;
    if (!node || node->Kind != TxoNodeKind::Application)
        return false;
    const auto* app = static_cast<const TxoCApplication*>(node);
    if (app->AskUser)
        return false; // undecided: asked at its next connection, not cut off meanwhile
    // The zone is worked out again from the current rules, not taken from Zone, which dates from
    // the connection report.
    const uint8_t zone =
        Link ? Link->ZoneOf(RemoteAddress.Address) : TxoNetConBase().ZoneOf(RemoteAddress.Address);
    // Zones holds one bit per zone: with the value 5 (binary 101), zones 0 and 2 are open and zone
    // 1 is refused.
    return app->Perms.Allowed == 0 || (app->Perms.Zones >> zone & 1) == 0;
}

bool TxoCSocket::IsConnectionAllowed(const TxoEndpoint& address) {
    TxoNetNode* instance = Parent;
    TxoNetNode* node = instance ? instance->Parent : nullptr;
    if (!node || node->Kind != TxoNodeKind::Application)
        return false;
    auto* app = static_cast<TxoCApplication*>(node);
    if (app->Perms.Allowed == 0)
        return false;
    const uint8_t zone =
        Link ? Link->ZoneOf(address.Address) : TxoNetConBase().ZoneOf(address.Address);
    // The question may wait for the user while other messages are served; one of them may
    // close this socket, so it is looked up again before it is touched.
    const int64_t id = socketId_;
    const bool zoneAllowed = IsZoneAllowed(zone);
    if (app->FindSocket(id) != this)
        return false;
    if (!zoneAllowed)
        return false;
    if (State == SocketListening && app->Perms.Incoming == 0)
        return false;
    return true;
}

} // namespace vq
