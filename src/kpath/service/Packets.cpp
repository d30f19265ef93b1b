#include "kpath/service/Packets.h"

#include <cstring>

namespace vq::kpath {
namespace {

bool FromController(uint32_t type) {
    return type == kp::KP_HELLO || type == kp::KP_POLICY || type == kp::KP_VERDICT ||
           type == kp::KP_SKIP || type == kp::KP_NETWORKS || type == kp::KP_RATES ||
           type == kp::KP_GROUPS;
}

} // namespace

bool CheckFraming(const uint8_t* data, size_t length, kp::Header& header) {
    if (length < sizeof header || length > kp::kMaxPacket)
        return false;
    std::memcpy(&header, data, sizeof header);
    if (!FromController(header.Type))
        return false;
    const size_t size = kp::RecordSize(header.Type);
    // Counted in 64 bits: Count × size can not wrap.
    return static_cast<uint64_t>(header.Count) * size == length - sizeof header;
}

bool Terminated(const char* text, size_t size) {
    return std::memchr(text, 0, size) != nullptr;
}

bool ValidEndpoint(const kp::Endpoint& e) {
    return e.Family == 4 || e.Family == 6;
}

bool CheckRecords(const kp::Header& header, const uint8_t* records) {
    const size_t size = kp::RecordSize(header.Type);
    for (uint32_t i = 0; i < header.Count; ++i) {
        const uint8_t* at = records + static_cast<size_t>(i) * size;
        switch (header.Type) {
        case kp::KP_POLICY: {
            kp::Policy p;
            std::memcpy(&p, at, sizeof p);
            if (!Terminated(p.Path, sizeof p.Path) || p.Path[0] != '/' || p.Decided > 1 ||
                p.Allowed > 1 || p.Incoming > 1 || (p.Zones & ~0x7u) != 0)
                return false;
            break;
        }
        case kp::KP_VERDICT: {
            kp::Verdict v;
            std::memcpy(&v, at, sizeof v);
            if (v.Allow > 1)
                return false;
            break;
        }
        case kp::KP_SKIP: {
            kp::Skip s;
            std::memcpy(&s, at, sizeof s);
            if (s.ProcessId <= 0)
                return false;
            break;
        }
        case kp::KP_NETWORKS: {
            kp::Network n;
            std::memcpy(&n, at, sizeof n);
            if (!ValidEndpoint(n.Address) || n.PrefixLength > (n.Address.Family == 4 ? 32 : 128) ||
                n.Zone > kp::ZoneInternet || n.Excluded > 1)
                return false;
            break;
        }
        default:
            break;
        }
    }
    return true;
}

std::vector<uint8_t> MakePacket(uint32_t type, const void* records, size_t count) {
    const kp::Header header{type, static_cast<uint32_t>(count)};
    const size_t body = kp::RecordSize(type) * count;
    std::vector<uint8_t> packet(sizeof header + body);
    std::memcpy(packet.data(), &header, sizeof header);
    if (body)
        std::memcpy(packet.data() + sizeof header, records, body);
    return packet;
}

} // namespace vq::kpath
