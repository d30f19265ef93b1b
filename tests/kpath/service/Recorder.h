#pragma once

// An Outbox that keeps what the Router sends, by peer and type.

#include "kpath/service/Router.h"

#include <cstring>
#include <set>
#include <vector>

namespace vq::kpath::test {

class Recorder : public Outbox {
public:
    struct Packet {
        PeerId Peer;
        uint32_t Type;
        std::vector<uint8_t> Records;
        size_t Count;
    };

    void Send(PeerId peer, uint32_t type, const void* records, size_t count) override {
        const auto* bytes = static_cast<const uint8_t*>(records);
        packets.push_back({peer, type, {bytes, bytes + count * kp::RecordSize(type)}, count});
    }
    void Close(PeerId peer) override { closed.insert(peer); }

    // The records of one type sent to one peer, in order.
    template <typename T> std::vector<T> Of(PeerId peer, uint32_t type) const {
        std::vector<T> out;
        for (const Packet& p : packets) {
            if (p.Peer != peer || p.Type != type)
                continue;
            for (size_t i = 0; i < p.Count; ++i) {
                T r;
                std::memcpy(&r, p.Records.data() + i * sizeof(T), sizeof r);
                out.push_back(r);
            }
        }
        return out;
    }
    // The types sent to one peer, in order.
    std::vector<uint32_t> Types(PeerId peer) const {
        std::vector<uint32_t> out;
        for (const Packet& p : packets)
            if (p.Peer == peer)
                out.push_back(p.Type);
        return out;
    }
    void Clear() { packets.clear(); }

    std::vector<Packet> packets;
    std::set<PeerId> closed;
};

} // namespace vq::kpath::test
