#include "model/NetNode.h"

#include <algorithm>

#include "model/Arith.h"
#include "model/NetConBase.h"
#include "model/NetTracer.h"
#include "model/Socket.h"
#include "model/TreeIndex.h"
#include "platform/Clock.h"

namespace vq {
namespace {

// Child indexes from the root down to node: depth-first order is their lexicographic order.
std::vector<size_t> PathOf(const TxoNetNode* node) {
    // The second child of the root's first child has the path {0, 1}, which sorts before {1}.
    std::vector<size_t> path;
    for (const TxoNetNode* n = node; n->Parent; n = n->Parent) {
        const auto& siblings = n->Parent->Children;
        path.push_back(
            static_cast<size_t>(std::find(siblings.begin(), siblings.end(), n) - siblings.begin()));
    }
    std::reverse(path.begin(), path.end());
    return path;
}

} // namespace

TxoNetNode::TxoNetNode(TxoNetNode* parent, TxoNetConBase* link)
    : TxoNetNode(parent, link, TxoNodeKind::Node) {
    NodeConstructed();
}

TxoNetNode::TxoNetNode(TxoNetNode* parent, TxoNetConBase* link, TxoNodeKind kind) : Kind(kind) {
    // A new node has no subtree and no window bytes, so attaching it needs none of the
    // bookkeeping that moving a node does.
    if (parent) {
        Parent = parent;
        parent->Children.push_back(this);
    }
    Link = link;
    Tracer = std::make_unique<TxoNetTracer>(this);
    // With the base AdoptChild this ends in SetParent, which returns at once because Parent is
    // already set.
    if (parent)
        parent->AdoptChild(this);
}

// Kept out of the protected constructor so that a subclass can call it from its own constructor
// body, when its members exist.
void TxoNetNode::NodeConstructed() {
    if (Link)
        Link->NodeAdded(this);
}

TxoNetNode::~TxoNetNode() {
    // Each child removes itself from Children in its own destructor, which ends the loop. This
    // node is still attached, so the children's window bytes are also taken off the ancestors.
    while (!Children.empty())
        delete Children.back();
    if (Parent) {
        // Negation in unsigned arithmetic turns the wrapping add into a subtraction: with 300
        // bytes here, a parent sum of 1000 becomes 700.
        AddToWindowSums(Parent, 0u - static_cast<uint32_t>(ULWindowBytes),
                        0u - static_cast<uint32_t>(DLWindowBytes));
        auto& siblings = Parent->Children;
        // A parent deletes its children from the back, so the reverse search finds this node at
        // once. A reverse iterator's base lies one element further on, hence the std::next before
        // erasing.
        auto it = std::find(siblings.rbegin(), siblings.rend(), this);
        if (it != siblings.rend())
            siblings.erase(std::next(it).base());
        Parent = nullptr;
    }
    Tracer.reset();
    if (Link)
        Link->NodeRemoved(this);
}

TxoNetNode* TxoNetNode::Root() {
    TxoNetNode* n = this;
    while (n->Parent)
        n = n->Parent;
    return n;
}

// Created on first use and kept at the root, so every node of a tree reaches the same index.
TxoTreeIndex& TxoNetNode::Index() {
    TxoNetNode* root = Root();
    if (!root->index_)
        root->index_ = std::make_unique<TxoTreeIndex>();
    return *root->index_;
}

void TxoNetNode::AddToWindowSums(TxoNetNode* from, uint32_t ul, uint32_t dl) {
    for (TxoNetNode* n = from; n; n = n->Parent) {
        n->ULWindowBytes = WrapAdd(n->ULWindowBytes, ul);
        n->DLWindowBytes = WrapAdd(n->DLWindowBytes, dl);
    }
}

void TxoNetNode::CollectSockets(std::vector<TxoCSocket*>& out) {
    if (Kind == TxoNodeKind::Socket)
        out.push_back(static_cast<TxoCSocket*>(this));
    for (TxoNetNode* child : Children)
        child->CollectSockets(out);
}

void TxoNetNode::UpdateWindowBytes() {
    // The sums are kept current; only what left the window since the last question is due.
    TxoNetNode* root = Root();
    if (root->index_)
        root->index_->Refresh(Clock::Now());
}

// Each word ends as the smallest along the way to the root: 5000 here and 2000 at the parent give
// 2000. The parent is told which child asks, so an override can answer by child.
void TxoNetNode::GetAllowance(TxoNetNode* child, TxoAllowance& allowance) {
    OwnAllowance(child, allowance);
    if (Parent) {
        TxoAllowance parent{};
        Parent->GetAllowance(this, parent);
        allowance.Combined = std::min(parent.Combined, allowance.Combined);
        allowance.Upload = std::min(parent.Upload, allowance.Upload);
        allowance.Download = std::min(parent.Download, allowance.Download);
    }
}

void TxoNetNode::OwnAllowance(TxoNetNode* /*child*/, TxoAllowance& allowance) {
    UpdateWindowBytes();
    allowance = FilledAllowance(kAllowanceNoLimit);
    // With a limit of 10000, a window of 1000 ms and 4000 bytes moved, 6000 remain; with 12000
    // moved the result is -2000, so callers must accept negative values. A limit of 0 means no
    // limit even when enabled.
    const long double seconds = static_cast<long double>(Window) / 1000;
    if (LimUL && ULLimit != 0)
        allowance.Upload = RoundToInt32(ULLimit * seconds - ULWindowBytes);
    if (LimDL && DLLimit != 0)
        allowance.Download = RoundToInt32(DLLimit * seconds - DLWindowBytes);
}

// Uses the same conditions as OwnAllowance, so a direction counts as limited in both or in
// neither; GrantFor skips a word that is unlimited in either.
void TxoNetNode::OwnRates(TxoAllowance& rates) {
    rates = FilledAllowance(kAllowanceNoLimit);
    if (LimUL && ULLimit != 0)
        rates.Upload = ULLimit;
    if (LimDL && DLLimit != 0)
        rates.Download = DLLimit;
}

void TxoNetNode::SetWindow(int32_t ms) {
    Window = ms;
}

void TxoNetNode::SetLimit(uint8_t direction, bool enabled, int32_t bytesPerSecond) {
    if (direction == DirUpload) {
        ULLimit = bytesPerSecond;
        LimUL = enabled;
    } else {
        DLLimit = bytesPerSecond;
        LimDL = enabled;
    }
}

// Climbs until a class with its own rule answers, as an application does; a root without one
// allows every zone.
bool TxoNetNode::IsZoneAllowed(int zone) {
    return Parent ? Parent->IsZoneAllowed(zone) : true;
}

void TxoNetNode::AdoptChild(TxoNetNode* child) {
    child->SetParent(this);
}

void TxoNetNode::AddTraffic(const TxoTraffic& record) {
    Tracer->Add(record);
    if (Parent)
        Parent->AddTraffic(record);
}

void TxoNetNode::SetParent(TxoNetNode* node) {
    if (node == Parent)
        return;
    // A node cannot move below itself: the tree would become a cycle.
    for (const TxoNetNode* a = node; a; a = a->Parent) {
        if (a == this)
            return;
    }
    // Moving a subtree takes its sockets to the new root's index and its window bytes from
    // the old ancestors to the new ones.
    std::vector<TxoCSocket*> sockets;
    CollectSockets(sockets);
    std::vector<std::pair<TxoCSocket*, bool>> moved;
    TxoNetNode* oldRoot = Root();
    for (TxoCSocket* s : sockets) {
        s->Tracer->Wake(); // a parked history counts the old tree's sweeps
        const bool scheduled = s->heapPos_ >= 0;
        if (oldRoot->index_)
            oldRoot->index_->RemoveSocket(s);
        moved.emplace_back(s, scheduled);
    }
    if (Parent) {
        AddToWindowSums(Parent, 0u - static_cast<uint32_t>(ULWindowBytes),
                        0u - static_cast<uint32_t>(DLWindowBytes));
        auto& siblings = Parent->Children;
        auto it = std::find(siblings.begin(), siblings.end(), this);
        if (it != siblings.end())
            siblings.erase(it);
    }
    Parent = node;
    if (node) {
        node->Children.push_back(this);
        AddToWindowSums(node, static_cast<uint32_t>(ULWindowBytes),
                        static_cast<uint32_t>(DLWindowBytes));
        index_.reset();
    }
    if (moved.empty())
        return;
    TxoTreeIndex& index = Index();
    for (auto& [s, scheduled] : moved) {
        index.AddSocket(s);
        if (scheduled)
            index.Recount(s, Clock::Now());
    }
}

TxoCSocket* TxoNetNode::FindSocket(int64_t id) const {
    const TxoNetNode* root = this;
    while (root->Parent)
        root = root->Parent;
    if (!root->index_)
        return nullptr;
    TxoCSocket* best = nullptr;
    for (TxoCSocket* s = root->index_->FirstWithId(id); s; s = s->nextSameId_) {
        // Below this node, and not below another socket (sockets are not searched).
        bool below = false;
        for (const TxoNetNode* a = s->Parent; a; a = a->Parent) {
            if (a == this) {
                below = true;
                break;
            }
            if (a->Kind == TxoNodeKind::Socket)
                break;
        }
        if (!below)
            continue;
        if (!best || PathOf(s) < PathOf(best))
            best = s;
    }
    return best;
}

} // namespace vq
