#pragma once

// The contract between the controller and the provider module: message numbers, the
// packet on the netcon endpoint and the records passed through the blocks. Both sides
// include this header and nothing else of each other. Integers are little-endian.

#include <cstddef>
#include <cstdint>

namespace vq::proto {

// Messages (the netcon endpoint's request numbers).
enum : uint32_t {
    WM_QUERYENDSESSION = 17,
    WM_ENDSESSION = 22,
    UM_SOCKET_CONNECTED = 1029,
    UM_SOCKET_OPENED = 1032,
    UM_ALLOWANCE_QUERY = 1035,
    UM_SOCKET_CLOSED = 1036,
    UM_TRAFFIC_REPORT = 1037,
    UM_PERMISSION_QUERY = 1038,
    UM_SOCKET_STATE = 1040,
    // Not a described message: the module sends it on a fresh connection to learn whether
    // the controller still serves while a request of its waits for the user. Any
    // controller answers it, one that does not know it with 0.
    UM_PROBE = 1100,
    // Not described either: grants. A module that knows them says so once per connection
    // (1101, wParam its grant version); a controller that knows them answers its own
    // version, an older one 0, and the module then keeps to the described messages. With
    // grants a socket exchanges (1102) its traffic since the last exchange for a budget of
    // bytes that holds for a while, and moves data without asking per call.
    UM_HELLO = 1101,
    UM_GRANT_EXCHANGE = 1102,
    // Not described: limits and a priority that vqrun gave the process for this run only.
    UM_RUN_LIMITS = 1103,
    // Not described: the kernel's cookie of a socket the module manages (TSocketCookie), so
    // that the kernel path leaves that socket to the module. Sent only to a controller that
    // answered UM_HELLO with kGrantVersionCookie or later.
    UM_SOCKET_COOKIE = 1104,
    // Control endpoint of a running copy.
    UM_ACTIVATE_INSTANCE = 2024,
    UM_SHUTDOWN_INSTANCE = 2025,
};

// Socket states (one byte).
enum : uint8_t { StateNew = 0, StateOutgoing = 1, StateIncoming = 2, StateListening = 3 };

// Directions of a traffic report.
enum : uint8_t { DirUpload = 0, DirDownload = 1 };

// Allowance fill patterns: no limit at any level, and a socket excluded from control.
constexpr int32_t kAllowanceNoLimit = 16843009;    // 0x01010101
constexpr int32_t kAllowanceExcluded = 2139062143; // 0x7F7F7F7F

// Block files are named by this prefix and the signed decimal block number.
constexpr const char* kBlockPrefix = "zelk";
// A block created by the controller is this long; views cover whole pages.
constexpr size_t kCreatedBlockSize = 255;
constexpr size_t kExePathSize = 1024;

// One request packet on the netcon endpoint; the reply is one int32.
struct Request {
    uint32_t message;
    int32_t wParam;
    int32_t lParam;
};
static_assert(sizeof(Request) == 12);

// An IPv4 socket address as the records carry it (sockaddr_in layout).
struct SockAddrIn {
    uint16_t family;  // AF_INET = 2
    uint16_t port;    // network order
    uint32_t address; // network order
    uint8_t zero[8];
};
static_assert(sizeof(SockAddrIn) == 16);

// 1032: a socket was created.
struct TSocketOpenedRecord {
    uint32_t State; // only the low byte counts
    int32_t SocketId;
    int32_t ProcessId;
    char ExePath[kExePathSize];
};
static_assert(sizeof(TSocketOpenedRecord) == 1036);
static_assert(offsetof(TSocketOpenedRecord, SocketId) == 4);
static_assert(offsetof(TSocketOpenedRecord, ProcessId) == 8);
static_assert(offsetof(TSocketOpenedRecord, ExePath) == 12);

// 1029 and 1038: a connection's address; State only for 1038.
struct TConnectionRecord {
    int32_t SocketId;
    uint32_t Reserved;
    SockAddrIn Address;
    uint8_t State;
    uint8_t Reserved2[3];
};
static_assert(sizeof(TConnectionRecord) == 28);
static_assert(offsetof(TConnectionRecord, Address) == 8);
static_assert(offsetof(TConnectionRecord, State) == 24);

// 1037: bytes moved by one send or receive.
struct TTrafficRecord {
    int32_t SocketId;
    uint8_t Direction;
    uint8_t Reserved[3];
    uint32_t Bytes;
};
static_assert(sizeof(TTrafficRecord) == 12);
static_assert(offsetof(TTrafficRecord, Direction) == 4);
static_assert(offsetof(TTrafficRecord, Bytes) == 8);

// 1036: a socket was closed.
struct TSocketIdRecord {
    int32_t SocketId;
};
static_assert(sizeof(TSocketIdRecord) == 4);

// 1035: written by the controller; bytes the socket may still move in the window.
struct TAllowanceRecord {
    int32_t Upload;
    int32_t Download;
    int32_t Combined;
    int32_t Fill;
};
static_assert(sizeof(TAllowanceRecord) == 16);
static_assert(offsetof(TAllowanceRecord, Download) == 4);
static_assert(offsetof(TAllowanceRecord, Combined) == 8);

// The grant version that this build speaks (UM_HELLO). Version 2 adds refused grants,
// version 3 the sockets' cookies (UM_SOCKET_COOKIE), version 4 the answer that the kernel
// path manages the process (kHelloKernelManaged).
constexpr int32_t kGrantVersion = 4;
// The first version in which a grant may refuse its socket (kGrantRefused).
constexpr int32_t kGrantVersionRefusal = 2;
// The first version whose controller takes UM_SOCKET_COOKIE.
constexpr int32_t kGrantVersionCookie = 3;
// The first version to which a controller may answer kHelloKernelManaged.
constexpr int32_t kGrantVersionAside = 4;
// UM_HELLO's answer is the controller's version in its low 16 bits; flags sit above it.
// Providers before version 4 take any answer at or above their own version for their own,
// so a flag there reads as their version to them.
constexpr int32_t kHelloVersionMask = 0xFFFF;
// The kernel path's service manages every socket of this process: the module steps aside
// for the whole process (plain calls, no registration, no reports) and only sends
// UM_RUN_LIMITS. Answered only to providers of version 4 or later.
constexpr int32_t kHelloKernelManaged = 1 << 16;
// ValidMs of a grant that refuses its socket for good: the application may no longer use
// the connection. Sent only to providers of version 2 or later.
constexpr int32_t kGrantRefused = -1;

// 1102, written by the module: what the socket moved since its last exchange, and the
// directions it wants to move now (bit 0 upload, bit 1 download).
struct TGrantRequest {
    int32_t SocketId;
    uint32_t Sent;
    uint32_t Received;
    uint8_t Wants;
    uint8_t Reserved[3];
};
static_assert(sizeof(TGrantRequest) == 16);
static_assert(offsetof(TGrantRequest, Wants) == 12);

// 1102, written by the controller over the request: bytes the socket may move until
// ValidMs have passed (kAllowanceNoLimit / kAllowanceExcluded as in TAllowanceRecord).
struct TGrantRecord {
    int32_t Upload;
    int32_t Download;
    int32_t Combined;
    int32_t ValidMs;
};
static_assert(sizeof(TGrantRecord) == 16);
static_assert(offsetof(TGrantRecord, ValidMs) == 12);

// 1103, written by the module: the process's limits for this run (bytes per second, 0 none)
// and its priority (0 high, 1 normal, 2 low, -1 the application's).
struct TRunLimits {
    int32_t ProcessId;
    int32_t Download;
    int32_t Upload;
    int32_t Priority;
};
static_assert(sizeof(TRunLimits) == 16);

// 1104, written by the module: the kernel's cookie (SO_COOKIE) of one of its sockets.
struct TSocketCookie {
    int32_t SocketId;
    uint32_t Reserved;
    uint64_t Cookie;
};
static_assert(sizeof(TSocketCookie) == 16);
static_assert(offsetof(TSocketCookie, Cookie) == 8);

// How vqrun hands the limits to the module: "download,upload,priority" in decimal, bytes
// per second (0 none) and -1..2.
constexpr const char* kRunLimitsVariable = "VAQUOR_RUN_LIMITS";

} // namespace vq::proto
