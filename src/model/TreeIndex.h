#pragma once

#include <cstddef>
#include <cstdint>
#include <unordered_map>
#include <vector>

namespace vq {

class TxoCSocket;

// Held by the root of a tree: every socket of the tree by id, and the sockets whose counted
// packets change the window sums next, ordered by that moment (a binary heap whose
// positions live in the sockets). Refresh(now) recounts exactly the sockets whose cached
// window sums ran out, so every ancestor's sums equal a full recount at now.
class TxoTreeIndex {
public:
    void AddSocket(TxoCSocket* socket);
    void RemoveSocket(TxoCSocket* socket);
    TxoCSocket* FirstWithId(int64_t id) const;

    // Recounts the socket's window at now, hands the change to its ancestors and schedules
    // its next change. deferred collects sockets due again before now.
    void Recount(TxoCSocket* socket, double now, std::vector<TxoCSocket*>* deferred = nullptr);
    void Refresh(double now);

    size_t ScheduledCount() const { return heap_.size(); }

private:
    void Schedule(TxoCSocket* socket, double key);
    void Unschedule(TxoCSocket* socket);
    void SiftUp(size_t pos);
    void SiftDown(size_t pos);
    void Place(size_t pos, TxoCSocket* socket);

    std::unordered_map<int64_t, TxoCSocket*> byId_; // chains through nextSameId_
    std::vector<TxoCSocket*> heap_;
    double lastNow_ = 0;
};

} // namespace vq
