// The module names each socket it manages by the kernel's cookie, so that the kernel path
// leaves that socket to it: python3 under vqrun against a fake controller.

#include <gtest/gtest.h>

#include <set>
#include <sstream>

#include "FakeController.h"
#include "Harness.h"
#include "wire/ProviderProtocol.h"

namespace vq::test {
namespace {

using namespace vq::proto;

// A listener, a connection to it and the accepted end, each printing its own cookie.
constexpr const char* kThreeSockets = R"(
import socket, struct
def cookie(s):
    return struct.unpack('<Q', s.getsockopt(socket.SOL_SOCKET, 57, 8))[0]
l = socket.socket(); l.bind(('127.0.0.1', 0)); l.listen(1)
c = socket.create_connection(l.getsockname())
a, _ = l.accept()
c.sendall(b'x'); a.recv(1)
print('cookies', cookie(l), cookie(c), cookie(a))
c.close(); a.close(); l.close()
)";

TEST(SocketCookie, EachManagedSocketIsNamedOnceAndOnlyToAControllerThatTakesCookies) {
    for (int32_t version : {kGrantVersionRefusal, kGrantVersionCookie}) {
        SCOPED_TRACE(version);
        TempFolder runtime;
        FakeController ctl(runtime.Path());
        ctl.grant = [](TGrantRecord&) {};
        ctl.helloVersion = version;
        const RunResult r = RunPython(runtime.Path(), kThreeSockets);
        ASSERT_EQ(r.status, 0) << r.err;
        std::istringstream printed(Field(r.out, "cookies"));
        std::set<uint64_t> cookies;
        for (uint64_t c; printed >> c;)
            cookies.insert(c);
        ASSERT_EQ(cookies.size(), 3u) << r.out;

        const std::vector<Seen> all = ctl.Messages();
        std::set<int32_t> opened;
        for (const Seen& s : Only(all, UM_SOCKET_OPENED))
            opened.insert(s.As<TSocketOpenedRecord>().SocketId);
        std::set<uint64_t> named;
        for (const Seen& s : Only(all, UM_SOCKET_COOKIE)) {
            const TSocketCookie record = s.As<TSocketCookie>();
            // Named after its registration, under the id it was registered with.
            EXPECT_EQ(opened.count(record.SocketId), 1u) << record.SocketId;
            EXPECT_TRUE(named.insert(record.Cookie).second) << "named twice: " << record.Cookie;
        }
        if (version < kGrantVersionCookie)
            EXPECT_TRUE(named.empty()); // an older controller never gets the message
        else
            EXPECT_EQ(named, cookies);
    }
}

} // namespace
} // namespace vq::test
