#pragma once

#include <climits>
#include <cstdint>
#include <memory>
#include <vector>

#include "model/Traffic.h"

namespace vq {

class TxoNetConBase;
class TxoNetTracer;
class TxoCSocket;
class TxoTreeIndex;

// What a node is, readable without a cast (also while the node is being built or torn down).
enum class TxoNodeKind : uint8_t { Node, Socket, Instance, Persistent, Application, System };

// A node of the traffic tree: system -> applications -> instances -> sockets. Every node
// counts the bytes of its subtree, keeps a rate history, may carry limits and answers how
// many more bytes may pass. A node owns its children; only the user-interface thread
// touches the tree.
//
// Window sums are kept current incrementally: every ancestor of a socket holds the sum of
// its sockets' window bytes, and the root keeps the sockets whose counted packets leave the
// window next, so questions cost the depth of the tree (plus the applications, at the
// system) instead of a walk over every socket.
class TxoNetNode {
public:
    // Builds the node and appends it to parent's children; raises OnNodeAdded once the
    // most derived class's members exist (so handlers may cast by Kind).
    TxoNetNode(TxoNetNode* parent, TxoNetConBase* link);
    virtual ~TxoNetNode();
    TxoNetNode(const TxoNetNode&) = delete;
    TxoNetNode& operator=(const TxoNetNode&) = delete;

    // Fills allowance with the bytes that may still pass in the current window: this node's
    // limits, then the minimum with the parent's answer. child is the node that asks
    // (nullptr when the link asks a socket).
    virtual void GetAllowance(TxoNetNode* child, TxoAllowance& allowance);
    // This node's own part of the answer, without the parent's.
    virtual void OwnAllowance(TxoNetNode* child, TxoAllowance& allowance);
    // The rates (bytes per second) behind OwnAllowance, 16843009 where none applies.
    virtual void OwnRates(TxoAllowance& rates);
    // Brings ULWindowBytes and DLWindowBytes up to now.
    virtual void UpdateWindowBytes();
    virtual void SetWindow(int32_t ms);
    // The one way to set a limit: direction DirUpload or DirDownload, on or off, and the
    // rate in bytes per second (kept while the limit is off). To switch a limit without
    // changing its rate, pass Limit(direction).
    void SetLimit(uint8_t direction, bool enabled, int32_t bytesPerSecond);
    int32_t Limit(uint8_t direction) const { return direction == DirUpload ? ULLimit : DLLimit; }
    // The parent's answer; a node without parent allows every zone.
    virtual bool IsZoneAllowed(int zone);
    // Makes this node the child's parent.
    virtual void AdoptChild(TxoNetNode* child);
    // Counts the traffic in the tracer and passes the record to the parent.
    virtual void AddTraffic(const TxoTraffic& record);

    int ChildCount() const { return static_cast<int>(Children.size()); }
    TxoNetNode* Child(int index) const { return Children[static_cast<size_t>(index)]; }
    // Moves this node to the end of node's children (nothing when node is the parent).
    void SetParent(TxoNetNode* node);
    // The first socket with this id in depth-first order below this node (children in
    // order; sockets are not searched further); nullptr when there is none.
    TxoCSocket* FindSocket(int64_t id) const;

    const TxoNodeKind Kind;

    std::vector<TxoNetNode*> Children; // owned, in order of attachment
    TxoNetNode* Parent = nullptr;      // not owned
    int32_t Window = 1000;             // ms
    int32_t DLLimit = 10240;           // bytes per second
    int32_t ULLimit = 10240;
    bool LimDL = false;
    bool LimUL = false;
    int32_t ULWindowBytes = 0; // bytes sent within the last Window
    int32_t DLWindowBytes = 0;
    // Sockets below that wanted to move data lately, per upload, download, either, and the
    // sum of the rates their grants still hold (thousandths of bytes per second); counted
    // for grants at most every few milliseconds (GrantActiveAt), grants given since then
    // added as they are given.
    int32_t GrantActive[3] = {0, 0, 0};
    int64_t GrantCommitted[3] = {0, 0, 0};
    int64_t GrantActiveAt = INT64_MIN;
    void* TreeNode = nullptr;             // the traffic view's row; only the view writes it
    std::unique_ptr<TxoNetTracer> Tracer; // owned rate history
    TxoNetConBase* Link = nullptr;        // not owned

protected:
    TxoNetNode(TxoNetNode* parent, TxoNetConBase* link, TxoNodeKind kind);
    // Raises OnNodeAdded; each constructor calls it when it is the most derived one.
    void NodeConstructed();
    // The tree's root and its socket index (created on first use).
    TxoNetNode* Root();
    TxoTreeIndex& Index();
    // Adds a change of a socket's window bytes to every ancestor of from (inclusive).
    static void AddToWindowSums(TxoNetNode* from, uint32_t ul, uint32_t dl);

private:
    friend class TxoCSocket;
    friend class TxoTreeIndex;
    void CollectSockets(std::vector<TxoCSocket*>& out);
    std::unique_ptr<TxoTreeIndex> index_; // only while this node is a root
};

} // namespace vq
