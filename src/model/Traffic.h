#pragma once

// The model's words for what the link reports and answers: directions, an IPv4 endpoint,
// the bytes a socket moved, and an allowance. The link translates the wire records into
// these and back; nothing in the model knows the wire.

#include <cstdint>

namespace vq {

// Directions of traffic.
enum : uint8_t { DirUpload = 0, DirDownload = 1 };

// An IPv4 endpoint. Both numbers are in network byte order, as the sockets API gives them.
struct TxoEndpoint {
    uint32_t Address = 0;
    uint16_t Port = 0;
};

// Bytes that one socket moved in one direction (DirUpload, DirDownload; another value is
// counted as the link received it).
struct TxoTraffic {
    uint8_t Direction = DirUpload;
    uint32_t Bytes = 0;
};

// What an allowance holds where no limit applies at any level, and for a socket outside
// control. The provider module knows both patterns too.
constexpr int32_t kAllowanceNoLimit = 16843009;    // 0x01010101
constexpr int32_t kAllowanceExcluded = 2139062143; // 0x7F7F7F7F

// Bytes that may still pass in the current window (or, as rates, bytes per second), per
// direction and both together; Fill is the pattern a whole answer was filled with.
struct TxoAllowance {
    int32_t Upload = 0;
    int32_t Download = 0;
    int32_t Combined = 0;
    int32_t Fill = 0;
};

// An allowance with every word set to pattern (kAllowanceNoLimit, kAllowanceExcluded).
constexpr TxoAllowance FilledAllowance(int32_t pattern) {
    return TxoAllowance{pattern, pattern, pattern, pattern};
}

} // namespace vq
