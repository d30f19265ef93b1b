#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>

#include "model/Traffic.h"
#include "services/Logger.h"

namespace vq {

class TxoCSocket;

// An address as "events.log" stores it: the layout of a sockaddr_in, both numbers in
// network byte order.
struct TxoEventAddress {
    uint16_t family; // AF_INET = 2
    uint16_t port;
    uint32_t address;
    uint8_t zero[8];
};
static_assert(sizeof(TxoEventAddress) == 16);

// One refused (or, for other writers, allowed) connection, as stored in "events.log" and
// passed to the events window.
struct TxoEventRecord {
    double Time;               // local date-time, days since 30 December 1899
    uint8_t ApplicationLength; // 0 to 200
    char Application[200];     // file name of the executable, zero after its length
    uint8_t Reserved1[3];
    TxoEventAddress Remote; // address of the attempt
    TxoEventAddress Local;  // the listening socket's address; zero for outgoing
    uint8_t Direction;      // 0 incoming, 1 outgoing
    uint8_t Action;         // 0 blocked, 1 allowed
    uint8_t Reserved2[2];

    std::string ApplicationName() const;
};
static_assert(sizeof(TxoEventRecord) == 248);
static_assert(offsetof(TxoEventRecord, Time) == 0);
static_assert(offsetof(TxoEventRecord, ApplicationLength) == 8);
static_assert(offsetof(TxoEventRecord, Application) == 9);
static_assert(offsetof(TxoEventRecord, Reserved1) == 209);
static_assert(offsetof(TxoEventRecord, Remote) == 212);
static_assert(offsetof(TxoEventRecord, Local) == 228);
static_assert(offsetof(TxoEventRecord, Direction) == 244);
static_assert(offsetof(TxoEventRecord, Action) == 245);
static_assert(offsetof(TxoEventRecord, Reserved2) == 246);

enum : uint8_t { EventIncoming = 0, EventOutgoing = 1 };
enum : uint8_t { EventBlocked = 0, EventAllowed = 1 };

inline constexpr const char* kBalloonTitle = "Vaquor Rezuvoza";
inline constexpr int kBalloonMs = 5000;

// The log of refused connections: a ring of 300 records of 248 bytes in "events.log".
// Each event is written, handed to OnEvent and announced with a warning balloon.
class TxoEventLogger : public TxoLogger {
public:
    static constexpr int32_t kCapacity = 300;

    explicit TxoEventLogger(const std::string& fileName);

    // The link's OnConnectionBlocked receiver: the socket whose attempt was refused, the
    // action byte and the remote address of the attempt.
    void LogConnectionEvent(TxoCSocket* node, int action, const TxoEndpoint& address);
    // Builds the record of an event (without writing it).
    static TxoEventRecord MakeRecord(TxoCSocket* node, int action, const TxoEndpoint& address,
                                     double time);
    // The balloon text of a record.
    static std::string BalloonText(const TxoEventRecord& record);

    // Set by the events window while it is open.
    std::function<void(TxoEventLogger* logger, const TxoEventRecord& record)> OnEvent;
    // The tray icon's balloon (title, text, milliseconds); set by the windowed front end,
    // unset without windows.
    std::function<void(const std::string& title, const std::string& text, int ms)> OnBalloon;
};

// Dotted-decimal text of an address in network byte order.
std::string AddressText(uint32_t address);

} // namespace vq
