/*
 * Converts an IPv4 or IPv6 socket address into the IPv4 record form, building the result in a
 * local copy that is assigned to the output only after the length and family checks have passed.
 */
#include "vqsp32/Address.h"

#include <cstring>
#include <netinet/in.h>

namespace vq::sp {

bool ToRecordAddress(const sockaddr* addr, socklen_t len, proto::SockAddrIn& out) {
    if (!addr || len < static_cast<socklen_t>(sizeof(sa_family_t)))
        return false;
    proto::SockAddrIn r{};
    r.family = AF_INET;
    if (addr->sa_family == AF_INET) {
        if (len < static_cast<socklen_t>(sizeof(sockaddr_in)))
            return false;
        // Copied out bytewise because the caller's pointer need not be aligned for sockaddr_in.
        sockaddr_in in;
        std::memcpy(&in, addr, sizeof in);
        r.port = in.sin_port;
        r.address = in.sin_addr.s_addr;
    } else if (addr->sa_family == AF_INET6) {
        if (len < static_cast<socklen_t>(sizeof(sockaddr_in6)))
            return false;
        sockaddr_in6 in6;
        std::memcpy(&in6, addr, sizeof in6);
        r.port = in6.sin6_port;
        const uint8_t* b = in6.sin6_addr.s6_addr;
        if (IN6_IS_ADDR_V4MAPPED(&in6.sin6_addr))
            std::memcpy(&r.address, b + 12, 4);
        else if (IN6_IS_ADDR_LOOPBACK(&in6.sin6_addr))
            r.address = htonl(INADDR_LOOPBACK);
        else
            r.address = 0xFFFFFFFFu;
    } else {
        return false;
    }
    out = r;
    return true;
}

} // namespace vq::sp
