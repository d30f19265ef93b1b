/*
 * Checks how ToRecordAddress turns a socket address into the IPv4-only proto::SockAddrIn. One test
 * feeds it IPv6 peers and reads the result back as text; the other covers plain IPv4 and the
 * inputs it must refuse.
 */
#include <gtest/gtest.h>

#include <arpa/inet.h>

#include "vqsp32/Address.h"

namespace vq::sp {
namespace {

TEST(RecordAddress, Ipv6PeersMapToIpv4) {
    struct Case {
        const char* peer;
        const char* reported;
    };
    for (const Case& c : {Case{"::ffff:192.168.1.7", "192.168.1.7"}, Case{"::1", "127.0.0.1"},
                          Case{"2001:db8::1", "255.255.255.255"}, Case{"::", "255.255.255.255"},
                          Case{"fe80::1", "255.255.255.255"}}) {
        SCOPED_TRACE(c.peer);
        sockaddr_in6 in6{};
        in6.sin6_family = AF_INET6;
        in6.sin6_port = htons(443);
        ASSERT_EQ(inet_pton(AF_INET6, c.peer, &in6.sin6_addr), 1);
        proto::SockAddrIn out{};
        ASSERT_TRUE(ToRecordAddress(reinterpret_cast<sockaddr*>(&in6), sizeof in6, out));
        char text[INET_ADDRSTRLEN];
        inet_ntop(AF_INET, &out.address, text, sizeof text);
        EXPECT_STREQ(text, c.reported);
        EXPECT_EQ(out.family, AF_INET);
        EXPECT_EQ(ntohs(out.port), 443);
    }
}

TEST(RecordAddress, Ipv4IsKeptAndOtherFamiliesAreNotAddresses) {
    sockaddr_in in{};
    in.sin_family = AF_INET;
    in.sin_port = htons(80);
    in.sin_addr.s_addr = htonl(0x0A000001);
    proto::SockAddrIn out{};
    ASSERT_TRUE(ToRecordAddress(reinterpret_cast<sockaddr*>(&in), sizeof in, out));
    EXPECT_EQ(out.address, in.sin_addr.s_addr);
    EXPECT_EQ(out.port, in.sin_port);
    for (uint8_t b : out.zero)
        EXPECT_EQ(b, 0);

    sockaddr un{};
    un.sa_family = AF_UNIX;
    EXPECT_FALSE(ToRecordAddress(&un, sizeof un, out));
    // The family is valid here, but 4 bytes can not hold a sockaddr_in, so the length must be
    // checked too.
    EXPECT_FALSE(ToRecordAddress(reinterpret_cast<sockaddr*>(&in), 4, out)) << "too short";
    EXPECT_FALSE(ToRecordAddress(nullptr, 0, out));
}

} // namespace
} // namespace vq::sp
