#include "model/TreeIndex.h"

#include "model/Arith.h"
#include "model/NetNode.h"
#include "model/Packages.h"
#include "model/Socket.h"

namespace vq {

void TxoTreeIndex::AddSocket(TxoCSocket* socket) {
    // For a new id the map creates a null head, which becomes the end of the chain. The newest
    // socket goes in front, so FirstWithId finds it first.
    TxoCSocket*& head = byId_[socket->socketId_];
    socket->nextSameId_ = head;
    head = socket;
}

// The id must still be the one AddSocket saw, or the chain is not found.
void TxoTreeIndex::RemoveSocket(TxoCSocket* socket) {
    Unschedule(socket);
    auto it = byId_.find(socket->socketId_);
    if (it == byId_.end())
        return;
    if (it->second == socket) {
        if (socket->nextSameId_)
            it->second = socket->nextSameId_;
        else
            byId_.erase(it);
    } else {
        for (TxoCSocket* s = it->second; s->nextSameId_; s = s->nextSameId_) {
            if (s->nextSameId_ == socket) {
                s->nextSameId_ = socket->nextSameId_;
                break;
            }
        }
    }
    socket->nextSameId_ = nullptr;
}

TxoCSocket* TxoTreeIndex::FirstWithId(int64_t id) const {
    auto it = byId_.find(id);
    return it == byId_.end() ? nullptr : it->second;
}

void TxoTreeIndex::Recount(TxoCSocket* socket, double now, std::vector<TxoCSocket*>* deferred) {
    int32_t ul = 0;
    int32_t dl = 0;
    socket->Packets.GetBytes(ul, dl, now);
    // Unsigned subtraction lets a shrinking window wrap instead of overflowing: from 100 to 40
    // bytes gives 4294967236, which is -60 modulo 2^32.
    const uint32_t dUL = static_cast<uint32_t>(ul) - static_cast<uint32_t>(socket->ULWindowBytes);
    const uint32_t dDL = static_cast<uint32_t>(dl) - static_cast<uint32_t>(socket->DLWindowBytes);
    if (dUL != 0 || dDL != 0)
        TxoNetNode::AddToWindowSums(socket, dUL, dDL);

    // The next moment a count can come out differently: the oldest counted packet leaves
    // the window, or, with nothing counted, a packet stamped ahead of now comes into reach
    // (only after the clock was set back).
    const TxoPackages& p = socket->Packets;
    double key;
    if (p.CountedEntries() > 0)
        key = p.ValidUntil;
    else if (p.Count() > 0 && p.Entry(0).Time > now)
        key = TxoPackages::Expiry(p.Entry(0).Time, -p.Window);
    else {
        Unschedule(socket);
        return;
    }
    // A key already past would be taken from the heap again at once and keep Refresh looping, so
    // the socket waits in deferred with its key stored.
    if (key < now && deferred) {
        Unschedule(socket);
        socket->heapKey_ = key;
        deferred->push_back(socket);
        return;
    }
    Schedule(socket, key);
}

void TxoTreeIndex::Refresh(double now) {
    std::vector<TxoCSocket*> deferred;
    // The clock was set back (a change of the local time): cached sums would count packets
    // stamped ahead of now for as long as the clock went back, and could hold a limited
    // socket at a negative allowance that long. Every window is counted afresh instead.
    if (now < lastNow_) {
        for (auto& [id, head] : byId_) {
            for (TxoCSocket* s = head; s; s = s->nextSameId_) {
                s->Packets.ValidUntil = 0;
                Unschedule(s);
                Recount(s, now, &deferred);
            }
        }
    }
    lastNow_ = now;
    // This ends because Recount leaves each socket either outside the heap or with a key not
    // before now.
    while (!heap_.empty() && heap_.front()->heapKey_ < now) {
        TxoCSocket* socket = heap_.front();
        Unschedule(socket);
        Recount(socket, now, &deferred);
    }
    for (TxoCSocket* socket : deferred)
        Schedule(socket, socket->heapKey_);
}

void TxoTreeIndex::Schedule(TxoCSocket* socket, double key) {
    if (socket->heapPos_ < 0) {
        socket->heapKey_ = key;
        heap_.push_back(socket);
        socket->heapPos_ = static_cast<int>(heap_.size() - 1);
        SiftUp(heap_.size() - 1);
        return;
    }
    const double old = socket->heapKey_;
    socket->heapKey_ = key;
    // Only one direction can be out of order after a key change, so one sift is enough.
    if (key < old)
        SiftUp(static_cast<size_t>(socket->heapPos_));
    else
        SiftDown(static_cast<size_t>(socket->heapPos_));
}

void TxoTreeIndex::Unschedule(TxoCSocket* socket) {
    if (socket->heapPos_ < 0)
        return;
    const size_t pos = static_cast<size_t>(socket->heapPos_);
    TxoCSocket* last = heap_.back();
    heap_.pop_back();
    socket->heapPos_ = -1;
    if (last == socket)
        return;
    // The last element fills the hole. It may come from another branch and be smaller than its new
    // parent: removing 11 from 1, 10, 2, 11, 12, 3 puts 3 below 10. Hence both sifts, the second
    // from wherever the first left it.
    Place(pos, last);
    SiftUp(pos);
    SiftDown(static_cast<size_t>(last->heapPos_));
}

void TxoTreeIndex::Place(size_t pos, TxoCSocket* socket) {
    heap_[pos] = socket;
    socket->heapPos_ = static_cast<int>(pos);
}

// Moves parents down into the hole and writes the socket once at the end; Place keeps every
// heapPos_ in step.
void TxoTreeIndex::SiftUp(size_t pos) {
    TxoCSocket* s = heap_[pos];
    while (pos > 0) {
        const size_t parent = (pos - 1) / 2;
        if (!(s->heapKey_ < heap_[parent]->heapKey_))
            break;
        Place(pos, heap_[parent]);
        pos = parent;
    }
    Place(pos, s);
}

void TxoTreeIndex::SiftDown(size_t pos) {
    TxoCSocket* s = heap_[pos];
    const size_t n = heap_.size();
    for (;;) {
        size_t child = 2 * pos + 1;
        if (child >= n)
            break;
        // The smaller child has to rise, or it would end up below its larger sibling.
        if (child + 1 < n && heap_[child + 1]->heapKey_ < heap_[child]->heapKey_)
            ++child;
        if (!(heap_[child]->heapKey_ < s->heapKey_))
            break;
        Place(pos, heap_[child]);
        pos = child;
    }
    Place(pos, s);
}

} // namespace vq
