#pragma once

// The packets of the endpoint, as bytes: the framing check of what a peer sends, the
// checks of its records, and packets built for it.

#include <cstddef>
#include <cstdint>
#include <vector>

#include "wire/KpathProtocol.h"

namespace vq::kpath {

// A packet from a controller whose length is exactly a Header and Header.Count records of
// its type's size, no longer than kMaxPacket, of a type that controllers send. `header` is
// filled when true.
bool CheckFraming(const uint8_t* data, size_t length, kp::Header& header);

// A text field that ends with a zero inside its size.
bool Terminated(const char* text, size_t size);
// An IPv4 or IPv6 endpoint (Family 4 or 6).
bool ValidEndpoint(const kp::Endpoint& e);
// The records of a framed packet: text fields terminated, paths absolute, endpoints,
// zones and prefix lengths in range. False when any record is not.
bool CheckRecords(const kp::Header& header, const uint8_t* records);

// A packet of `count` records of `type` (RecordSize(type) bytes each).
std::vector<uint8_t> MakePacket(uint32_t type, const void* records, size_t count);
// As many records of one type as fit in a packet.
constexpr size_t MaxRecords(uint32_t type) {
    return (kp::kMaxPacket - sizeof(kp::Header)) / kp::RecordSize(type);
}

} // namespace vq::kpath
