#pragma once

// The contract between the kernel path's root service (vaquor-kpathd) and the controllers
// that it serves: the packets on its endpoint and their records. The service and the
// controller's end of the link include this header and nothing else of each other.
// Integers are little-endian (the host's order; both ends run on one machine).
//
// The endpoint is AF_UNIX SOCK_SEQPACKET. A packet is a Header followed by `Count` records
// of the one size that its `Type` fixes; a packet of any other length is dropped (and a
// peer that keeps sending them is closed). A peer's user is the one the kernel names for
// the connection (SO_PEERCRED), never what the peer says.

#include <cstddef>
#include <cstdint>

namespace vq::kp {

// This build's version of the contract (Hello, Welcome). Version 2 adds the rates
// (KP_RATES, KP_GROUPS) and the service's cgroup (KP_CGROUP); a version 1 peer never gets them.
constexpr uint32_t kVersion = 2;
// The service's endpoint; the service and the controller take another with --endpoint /
// VAQUOR_KPATH_ENDPOINT (tests).
constexpr const char* kEndpoint = "/run/vaquor/kpath";
constexpr const char* kEndpointVariable = "VAQUOR_KPATH_ENDPOINT";
// No packet is longer (a Header and its records).
constexpr size_t kMaxPacket = 65536;
// Executable paths as the kernel names them (PATH_MAX, with the final zero).
constexpr size_t kPathSize = 4096;
// Host names that a program looked up, when the service can tell.
constexpr size_t kHostSize = 256;

enum : uint32_t {
    // Controller → service.
    KP_HELLO = 1,    // Hello: first packet; the service answers Welcome
    KP_POLICY = 2,   // Policy: a program's permissions for the peer's processes
    KP_VERDICT = 3,  // Verdict: the answer to an Ask
    KP_SKIP = 4,     // Skip: a socket the module manages; the kernel path leaves it alone
    KP_NETWORKS = 5, // Network: the peer's whole list of networks (replaces the last one)
    KP_RATES = 6,    // Rate: the rates the peer's allocation gives sockets (only changes)
    KP_GROUPS = 7,   // GroupRate: an application's whole rate, above its sockets' (only changes)
    // Service → controller.
    KP_WELCOME = 101, // Welcome
    KP_PROCESS = 102, // Process: a process of the peer's users, with its program
    KP_SOCKET = 103,  // Socket: a socket appeared or changed state
    KP_COUNTS = 104,  // Count: totals of sockets that moved data since the last Count
    KP_CLOSED = 105,  // Count: a socket is gone, with its final totals
    KP_ASK = 106,     // Ask: an unknown program's first connection is held
    KP_REFUSED = 107, // Refused: a connection the kernel refused by permission
    KP_GONE = 108,    // ProcessGone: a process ended
    KP_CGROUP = 109,  // Cgroup: the cgroup whose processes the service manages (after Welcome)
};

struct Header {
    uint32_t Type;
    uint32_t Count; // records that follow
};
static_assert(sizeof(Header) == 8);

// Zones, as the model numbers them: bit (1 << zone) in the zone masks below.
enum : uint8_t { ZoneLocal = 0, ZoneLoopback = 1, ZoneInternet = 2 };

// Socket states, as the module's records number them.
enum : uint8_t { StateNew = 0, StateOutgoing = 1, StateIncoming = 2, StateListening = 3 };

// An IPv4 or IPv6 endpoint. IPv4 travels as itself in the first four bytes of Address
// (network order), never mapped; Port in host order.
struct Endpoint {
    uint8_t Family; // 4 or 6; 0 none
    uint8_t Reserved;
    uint16_t Port;
    uint8_t Address[16];
};
static_assert(sizeof(Endpoint) == 20);

// KP_HELLO.
struct Hello {
    uint32_t Version;
    uint32_t Flags; // none yet: 0
};
static_assert(sizeof(Hello) == 8);

// KP_WELCOME: what the service serves this peer.
enum : uint32_t {
    kServesOwnerless = 1, // also the users without a controller of their own (peer is root)
};
struct Welcome {
    uint32_t Version;
    uint32_t Flags;
    uint32_t Uid; // the user the service took the peer for
    uint32_t Reserved;
};
static_assert(sizeof(Welcome) == 16);

// KP_POLICY: the permissions of one program (by its executable's path) for the processes
// that the peer serves. Decided 0 makes the program unknown again: its next connection is
// asked about. Group (as in Rate; 0 none) is the program's application: a new socket of it
// is held by that application's whole rates (GroupRate) from its first packet, before its
// own Rate comes.
struct Policy {
    uint8_t Decided;
    uint8_t Allowed;  // 0: every connection refused
    uint8_t Zones;    // zones it may connect to (bit 1 << zone)
    uint8_t Incoming; // it may accept connections
    uint32_t Group;
    char Path[kPathSize];
};
static_assert(sizeof(Policy) == 8 + kPathSize);

// KP_VERDICT: the answer to an Ask (by its id); Allow 0 refuses the held connection.
struct Verdict {
    uint64_t AskId;
    uint8_t Allow;
    uint8_t Reserved[7];
};
static_assert(sizeof(Verdict) == 16);

// KP_SKIP: the module manages this socket of this process (its SO_COOKIE). The service
// skips it only when the socket is that process's.
struct Skip {
    uint64_t Cookie;
    int32_t ProcessId;
    uint32_t Reserved;
};
static_assert(sizeof(Skip) == 16);

// KP_NETWORKS: one network of the peer's adapters. Zone is the zone of addresses inside it
// (ZoneLocal, or ZoneLoopback for the computer's own addresses); Excluded leaves traffic
// with it outside control (allowed, not counted). A packet with Count 0 clears the list.
struct Network {
    Endpoint Address; // Port unused
    uint8_t PrefixLength;
    uint8_t Zone;
    uint8_t Excluded;
    uint8_t Reserved;
};
static_assert(sizeof(Network) == 24);

// A rate in bytes per second; kNoRate: no limit applies.
constexpr uint32_t kNoRate = 0xFFFFFFFFu;

// KP_RATES: what the peer's allocation gives one socket of a process it serves (by the
// socket's cookie) each way, and the application (Group, the peer's own number; 0 none)
// whose whole rate also holds it. Upload is paced, download policed on arrival. A socket
// without a record moves freely; kNoRate both ways ends its limits. A record for a socket of
// a process the peer does not serve is ignored.
struct Rate {
    uint64_t Cookie;
    uint64_t Group;
    uint32_t Upload;
    uint32_t Download;
};
static_assert(sizeof(Rate) == 24);

// KP_GROUPS: an application's whole rates (Group as in Rate). Its download rate is policed
// above its sockets' own, so that the sum holds while sockets come and go between two rates;
// its upload rate paces a new socket of it (named by its program's Policy) until the socket's
// own Rate comes. kNoRate both ways ends it. Groups are the peer's: two peers' numbers never
// meet.
struct GroupRate {
    uint64_t Group;
    uint32_t Download;
    uint32_t Upload;
};
static_assert(sizeof(GroupRate) == 16);

// KP_CGROUP: the cgroup (its path in the cgroup v2 hierarchy, as /proc/<pid>/cgroup's "0::"
// line names it) below which the service sees, permits and limits every process: a module
// in such a process can step aside. "/" is every process of the machine.
struct Cgroup {
    char Path[kPathSize];
};
static_assert(sizeof(Cgroup) == kPathSize);

// KP_PROCESS: a process of the peer's users that has (or had) a socket, with the program
// the kernel ran for it (the executable at its last exec, resolved by the service).
struct Process {
    int32_t ProcessId;
    uint32_t Uid;
    int32_t ParentId;
    uint32_t Reserved;
    uint64_t StartTime; // /proc/<pid>/stat field 22: tells a reused pid apart
    char Path[kPathSize];
};
static_assert(sizeof(Process) == 24 + kPathSize);

// KP_GONE.
struct ProcessGone {
    int32_t ProcessId;
    uint32_t Reserved;
    uint64_t StartTime;
};
static_assert(sizeof(ProcessGone) == 16);

// KP_SOCKET: a TCP socket of a process the peer serves (the process came in a Process
// first). Sent when it appears and when its state or endpoints change.
struct Socket {
    uint64_t Cookie; // SO_COOKIE: unique while the machine runs
    int32_t ProcessId;
    uint32_t Uid;
    uint8_t State;    // StateOutgoing, StateIncoming, StateListening
    uint8_t Protocol; // 6 TCP
    uint8_t Zone;     // of Remote, by the peer's networks
    uint8_t Excluded; // outside control: not counted
    uint32_t Reserved;
    Endpoint Local;
    Endpoint Remote;
};
static_assert(sizeof(Socket) == 64);

// KP_COUNTS and KP_CLOSED: a socket's totals since it appeared (bytes the peer acknowledged
// and bytes received in order, as the TCP stack counts them).
struct Count {
    uint64_t Cookie;
    uint64_t Sent;
    uint64_t Received;
};
static_assert(sizeof(Count) == 24);

// KP_ASK: a connection of a program the peer has not decided on is held until a Verdict
// comes, or until the service's hold time is up (then refused).
struct Ask {
    uint64_t AskId;
    int32_t ProcessId;
    uint32_t Uid;
    uint8_t Zone;
    uint8_t Reserved[3];
    Endpoint Remote;
    char Host[kHostSize]; // empty when unknown
    char Path[kPathSize];
};
static_assert(sizeof(Ask) == 40 + kHostSize + kPathSize);

// KP_REFUSED: a connection (or an incoming one, State StateIncoming) refused by permission.
struct Refused {
    int32_t ProcessId;
    uint32_t Uid;
    uint8_t State;
    uint8_t Zone;
    uint8_t Reserved[6];
    Endpoint Remote;
    char Path[kPathSize];
};
static_assert(sizeof(Refused) == 36 + kPathSize);

// The record size of a packet type; 0 for a type this build does not know.
constexpr size_t RecordSize(uint32_t type) {
    switch (type) {
    case KP_HELLO:
        return sizeof(Hello);
    case KP_POLICY:
        return sizeof(Policy);
    case KP_VERDICT:
        return sizeof(Verdict);
    case KP_SKIP:
        return sizeof(Skip);
    case KP_NETWORKS:
        return sizeof(Network);
    case KP_RATES:
        return sizeof(Rate);
    case KP_GROUPS:
        return sizeof(GroupRate);
    case KP_CGROUP:
        return sizeof(Cgroup);
    case KP_WELCOME:
        return sizeof(Welcome);
    case KP_PROCESS:
        return sizeof(Process);
    case KP_SOCKET:
        return sizeof(Socket);
    case KP_COUNTS:
    case KP_CLOSED:
        return sizeof(Count);
    case KP_ASK:
        return sizeof(Ask);
    case KP_REFUSED:
        return sizeof(Refused);
    case KP_GONE:
        return sizeof(ProcessGone);
    default:
        return 0;
    }
}

} // namespace vq::kp
