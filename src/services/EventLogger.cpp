/*
 * Turns a refused connection into a fixed-size record, stores it in the ring file and tells the
 * listeners. LogConnectionEvent drives the path: MakeRecord fills the record from the socket node
 * and its ancestors, Append writes it, then OnEvent and OnBalloon run if they are set. MakeRecord
 * and BalloonText touch no logger state, so they can be used without an open log.
 */
#include "services/EventLogger.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <netinet/in.h>

#include "model/Application.h"
#include "model/Socket.h"
#include "platform/Clock.h"

namespace vq {

std::string TxoEventRecord::ApplicationName() const {
    // The length byte can hold up to 255, more than the array, so it is capped at 200 before the
    // name is read.
    return std::string(Application, std::min<size_t>(ApplicationLength, sizeof Application));
}

std::string AddressText(uint32_t address) {
    // Network order puts the first octet at the lowest address, so reading the bytes in memory
    // order needs no swap on any host.
    const auto* b = reinterpret_cast<const uint8_t*>(&address);
    char text[16];
    std::snprintf(text, sizeof text, "%u.%u.%u.%u", b[0], b[1], b[2], b[3]);
    return text;
}

namespace {

TxoEventAddress StoredAddress(const TxoEndpoint& endpoint) {
    TxoEventAddress stored{};
    stored.family = AF_INET;
    stored.port = endpoint.Port;
    stored.address = endpoint.Address;
    return stored;
}

} // namespace

TxoEventLogger::TxoEventLogger(const std::string& fileName)
    : TxoLogger(fileName, sizeof(TxoEventRecord), kCapacity) {}

TxoEventRecord TxoEventLogger::MakeRecord(TxoCSocket* node, int action, const TxoEndpoint& address,
                                          double time) {
    TxoEventRecord record;
    // The whole record goes to the file as raw bytes, so the reserved fields and the unused tail
    // of the name must be zero, not stack contents.
    std::memset(&record, 0, sizeof record);
    record.Time = time;
    if (node) {
        TxoNetNode* instance = node->Parent;
        TxoNetNode* app = instance ? instance->Parent : nullptr;
        // The name is taken only when the socket's grandparent is an application node; otherwise
        // its length stays 0.
        if (app && app->Kind == TxoNodeKind::Application) {
            const std::string name =
                TxoCApplication::FileName(static_cast<TxoCApplication*>(app)->Path);
            // A 250-character name is cut to 200, which fits both the array and the length byte.
            // No terminator is stored at full length.
            record.ApplicationLength =
                static_cast<uint8_t>(std::min(name.size(), sizeof record.Application));
            std::memcpy(record.Application, name.data(), record.ApplicationLength);
        }
        if (node->State == SocketListening) {
            record.Direction = EventIncoming;
            // A socket whose own address is not known leaves the record's zero.
            if (node->LocalAddress.Address != 0 || node->LocalAddress.Port != 0)
                record.Local = StoredAddress(node->LocalAddress);
        } else {
            record.Direction = EventOutgoing;
        }
    } else {
        record.Direction = EventOutgoing;
    }
    record.Remote = StoredAddress(address);
    record.Action = static_cast<uint8_t>(action);
    return record;
}

std::string TxoEventLogger::BalloonText(const TxoEventRecord& record) {
    const std::string address = AddressText(record.Remote.address);
    const std::string name = record.ApplicationName();
    return record.Direction == EventIncoming
               ? "VQ blocked connection from " + address + "\r\nto " + name
               : "VQ blocked connection to " + address + "\r\nby " + name;
}

void TxoEventLogger::LogConnectionEvent(TxoCSocket* node, int action, const TxoEndpoint& address) {
    const TxoEventRecord record = MakeRecord(node, action, address, Clock::Now());
    // Append raises when the write fails, so neither listener hears of an event that was not
    // stored.
    Append(&record);
    if (OnEvent)
        OnEvent(this, record);
    if (OnBalloon)
        OnBalloon(kBalloonTitle, BalloonText(record), kBalloonMs);
}

} // namespace vq
