// The test transfers on the wire: exact requests, the upload body, socket errors and
// aborting, against a local HTTP server.
#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "HttpTestServer.h"
#include "services/BlockingSocket.h"
#include "services/BwTesterSocket.h"

namespace vq {
namespace {

using namespace std::chrono_literals;
using test::HttpReply;
using test::HttpTestServer;

// Counts what moves, like the tester's sockets do.
class CountingSocket : public TxoBlockingSocket {
public:
    int64_t received = 0;
    int64_t sent = 0;
    // Counts calls and not bytes, so a test can tell many small reads from one large one.
    int receiveCalls = 0;

protected:
    // Also called with a count of 0 for the final empty read, which raises receiveCalls but not
    // received.
    void Received(int count) override {
        received += count;
        ++receiveCalls;
    }
    void Sent(int count) override { sent += count; }
};

TEST(TesterSocket, DownloadSendsTheGetRequestByteForByte) {
    HttpTestServer server;
    ASSERT_TRUE(server.Start());
    // The second argument is the direction: 1 for a download, 0 for an upload.
    TxoBwTesterSocket socket(server.Url("/files/test.bin"), 1);
    socket.DownloadTest();
    ASSERT_TRUE(server.WaitForRequests(1, 10s));
    // The whole head is compared, so a changed order, an extra space or a missing line break fails
    // the test.
    const std::string expected = "GET /files/test.bin HTTP/1.1\r\n"
                                 "Cache-Control: no-cache\r\n"
                                 "Pragma: no-cache\r\n"
                                 "User-Agent: Mozilla/4.0 (Windows XP 5.1) Java/1.5.0_04\r\n"
                                 "Host: " +
                                 server.HostPort() +
                                 "\r\n"
                                 "Accept: text/html, image/gif, image/jpeg, *; q=.2, */*; q=.2\r\n"
                                 "Connection: close\r\n"
                                 "\r\n";
    EXPECT_EQ(server.Requests()[0].head, expected);
}

// Checks the announced length against the bytes that arrive, since a body shorter than its
// Content-Length would leave a server waiting.
TEST(TesterSocket, UploadSendsPostHeadersAndABodyAsLongAsItsContentLength) {
    HttpTestServer server;
    ASSERT_TRUE(server.Start());
    TxoBwTesterSocket socket(server.Url("/upload.php"), 0);
    socket.UploadTest(50000);
    socket.Close();
    ASSERT_TRUE(server.WaitForRequests(1, 10s));
    // Having the request does not yet mean having all 50000 body bytes, so the server must become
    // idle before the body is read.
    ASSERT_TRUE(server.WaitForIdle(30s));
    const test::HttpRequest request = server.Requests()[0];
    const std::string expected = "POST /upload.php HTTP/1.1\r\n"
                                 "Content-Type: audio/basic\r\n"
                                 "Cache-Control: no-cache\r\n"
                                 "Pragma: no-cache\r\n"
                                 "User-Agent: Mozilla/4.0 (Windows XP 5.1) Java/1.5.0_04\r\n"
                                 "Host: " +
                                 server.HostPort() +
                                 "\r\n"
                                 "Accept: text/html, image/gif, image/jpeg, *; q=.2, */*; q=.2\r\n"
                                 "Connection: close\r\n"
                                 "Content-Length: 50000\r\n"
                                 "\r\n";
    EXPECT_EQ(request.head, expected);
    EXPECT_TRUE(request.bodyComplete);
    ASSERT_EQ(request.body.size(), std::stoul(request.Header("Content-Length")));
    // The body may hold only the twenty letters from 'a' to 't'.
    for (const char c : request.body)
        ASSERT_TRUE(c >= 'a' && c <= 't') << "byte " << static_cast<int>(c);
    // Random letters, not one letter repeated.
    EXPECT_NE(request.body.find_first_not_of(request.body[0]), std::string::npos);
}

TEST(TesterSocket, ReceiveReadsTheWholeAnswerInSmallPieces) {
    HttpTestServer server;
    ASSERT_TRUE(server.Start());
    HttpReply reply;
    reply.streamBytes = 100000;
    server.SetDefaultReply(reply);
    CountingSocket socket;
    socket.Connect("127.0.0.1", server.Port());
    EXPECT_TRUE(socket.Connected);
    EXPECT_EQ(socket.HostName, "127.0.0.1");
    socket.Send("GET /big HTTP/1.1\r\nHost: x\r\n\r\n");
    EXPECT_EQ(socket.sent, 30);
    socket.Receive();
    // Head and body, read at most 1024 bytes at a time, then the final empty read.
    EXPECT_GT(socket.received, 100000);
    // 100000 / 1024 is 97 in whole numbers, leaving 672 bytes that need another read, so 98 is the
    // fewest calls possible.
    EXPECT_GE(socket.receiveCalls, 100000 / 1024 + 1);
    EXPECT_EQ(server.BodyBytesSent(), 100000u);
}

TEST(TesterSocket, RefusedConnectRaisesTheSocketErrorText) {
    HttpTestServer server;
    ASSERT_TRUE(server.Start(HttpTestServer::Behaviour::Refuse));
    TxoBlockingSocket socket;
    try {
        socket.Connect("127.0.0.1", server.Port());
        FAIL() << "connect should have been refused";
    } catch (const TxoSocketError& e) {
        // 111 is ECONNREFUSED on Linux. The text ends in a space after the number, and the
        // comparison is exact.
        EXPECT_STREQ(e.what(), "Socket Error:111 ");
        EXPECT_EQ(e.Code(), 111);
    }
    // A failed connect must not leave the flag set.
    EXPECT_FALSE(socket.Connected);
}

TEST(TesterSocket, UnknownHostRaisesASocketError) {
    TxoBlockingSocket socket;
    try {
        // The top-level domain "invalid" is reserved and never resolves. The error number depends
        // on the resolver, so only the start of the text is compared.
        socket.Connect("no-such-host.invalid", 80);
        FAIL() << "the host should not resolve";
    } catch (const TxoSocketError& e) {
        EXPECT_EQ(std::string(e.what()).rfind("Socket Error:", 0), 0u) << e.what();
    }
}

TEST(TesterSocket, AnAbortedTransferClosesAtItsNextByteAndFails) {
    HttpTestServer server;
    ASSERT_TRUE(server.Start());
    HttpReply reply;
    reply.streamBytes = 1 << 20;
    server.SetDefaultReply(reply);
    TxoBwTesterSocket socket(server.Url("/x"), 1);
    // Set before the transfer starts, so the first counted bytes already trigger the abort.
    socket.Abort = true;
    // The GET goes out, its Sent closes the socket, the receive then fails.
    try {
        socket.DownloadTest();
        FAIL() << "an aborted transfer must end with an error";
    } catch (const TxoSocketError& e) {
        // 9 is EBADF on Linux: the receive works on a descriptor that has already been closed.
        EXPECT_STREQ(e.what(), "Socket Error:9 ");
    }
    // -1 marks the socket as closed, so the descriptor number cannot be closed a second time by
    // mistake.
    EXPECT_EQ(socket.Socket, -1);
}

// A server that closes early looks like a normal end of data to Receive, which returns without an
// exception. The caller has to notice the shortfall itself.
TEST(TesterSocket, CloseEarlyServerEndsTheDownload) {
    HttpTestServer server;
    ASSERT_TRUE(server.Start());
    HttpReply reply;
    reply.streamBytes = 1 << 20;
    reply.failure = HttpReply::Failure::CloseEarly;
    reply.closeAfter = 5000;
    server.SetDefaultReply(reply);
    CountingSocket socket;
    socket.Connect("127.0.0.1", server.Port());
    socket.Send("GET / HTTP/1.1\r\n\r\n");
    socket.Receive();
    EXPECT_EQ(server.BodyBytesSent(), 5000u);
    // The received bytes are the 5000 of the body plus the response head, which is expected to
    // stay below 1000.
    EXPECT_GT(socket.received, 5000);
    EXPECT_LT(socket.received, 6000);
}

TEST(TesterSocket, StoppingAStallingServerReleasesItsClient) {
    auto server = std::make_unique<HttpTestServer>();
    ASSERT_TRUE(server->Start());
    HttpReply reply;
    reply.failure = HttpReply::Failure::Stall;
    server->SetDefaultReply(reply);
    CountingSocket socket;
    socket.Connect("127.0.0.1", server->Port());
    socket.Send("GET / HTTP/1.1\r\n\r\n");
    // The request must have reached the server before Stop, otherwise the test would not cover a
    // client already being stalled.
    ASSERT_TRUE(server->WaitForRequests(1, 10s));
    server->Stop();
    // Runs on the same thread as Stop, so a connection left open by the server would block the
    // test here for good.
    socket.Receive(); // returns once the server has let go
    EXPECT_EQ(socket.received, 0);
}

TEST(TestAddress, SplitsHostAndPath) {
    struct Case {
        const char* address;
        bool ok;
        const char* host;
        const char* path;
    };
    // The host keeps its port, the path keeps its leading slash, and the scheme is compared with
    // case. An empty host or a missing path is a failure.
    const Case cases[] = {
        {"http://example.com/a/b.bin", true, "example.com", "/a/b.bin"},
        {"http://127.0.0.1:8080/x", true, "127.0.0.1:8080", "/x"},
        {"http://host/", true, "host", "/"},
        {"http://host", false, "", ""},
        {"http:///path", false, "", ""},
        {"https://host/path", false, "", ""},
        {"HTTP://host/path", false, "", ""},
        {"", false, "", ""},
    };
    for (const Case& c : cases) {
        std::string host;
        std::string path;
        EXPECT_EQ(SplitTestAddress(c.address, host, path), c.ok) << c.address;
        // After a failure the contents of host and path are left unchecked, so callers should look
        // at the result first.
        if (c.ok) {
            EXPECT_EQ(host, c.host) << c.address;
            EXPECT_EQ(path, c.path) << c.address;
        }
    }
}

} // namespace
} // namespace vq
