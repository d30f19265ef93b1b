#pragma once

// Turns a socket address into the IPv4 form the records carry.

#include <sys/socket.h>

#include "wire/ProviderProtocol.h"

namespace vq::sp {

// IPv4 as it is; an IPv4-mapped IPv6 address as that IPv4 address; ::1 as 127.0.0.1; any
// other IPv6 address as 255.255.255.255, so the controller puts it in the Internet zone.
// False for other families or a too short address (out is then left untouched).
bool ToRecordAddress(const sockaddr* addr, socklen_t len, proto::SockAddrIn& out);

} // namespace vq::sp
