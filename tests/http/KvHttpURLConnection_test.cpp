// The request and response cycle of KvHttpURLConnection against a scripted
// loopback server: request bytes, head reading, statuses, failures, streams.

#include "http/KvHttpURLConnection.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "http/KvHttpURLConnectionTest.h"
#include "net/KvChunkedInputSocketStream.h"
#include "net/KvInputSocketStream.h"
#include "support/PeerProcess.h"
#include "support/ScriptedServer.h"

using namespace QZ_HTTP;
using qztest::answer;
using qztest::Exchange;
using qztest::response;
using qztest::ScriptedServer;
using qztest::ServerScript;

namespace {

std::string const kFixed =
    "User-Agent: Mozilla/4.0 (compatible;MSIE 5.0; Windows 98)\r\n"
    "Accept: */*\r\nPragma: no-cache\r\nCache-Control: no-cache,no-store\r\n"
    "Proxy-Connection: Keep-Alive\r\nConnection: Close\r\n\r\n";

std::string base(ScriptedServer const& s) {
    return std::string("http://127.0.0.1:") + std::to_string(s.port());
}

TEST(HttpConnectionRequest, DirectRequestBytes) {
    ScriptedServer server(answer(response("HTTP/1.1 200 OK", {}, "hello")));
    Exchange x;
    x.open(base(server) + "/dir/file.txt?q=1");
    ASSERT_EQ(1, x.connect());
    EXPECT_EQ("hello", qztest::readAll(*x.body));
    EXPECT_EQ("GET /dir/file.txt?q=1 HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(server.port()) +
                  "\r\n" + kFixed,
              server.received(0));
}

TEST(HttpConnectionRequest, ThroughHttpProxyAbsoluteUrlAndTargetHost) {
    ScriptedServer server(answer(response("HTTP/1.1 200 OK", {}, "x")));
    Exchange x;
    x.useHttpProxy("127.0.0.1", server.port());
    x.config.setAgentStr("qz-test/1");
    // No lookup of the target's name happens: the socket goes to the proxy.
    x.open("http://origin.invalid/a/b.bin");
    ASSERT_EQ(1, x.connect());
    std::string expected =
        "GET http://origin.invalid:80/a/b.bin HTTP/1.1\r\nHost: origin.invalid:80\r\n"
        "User-Agent: qz-test/1\r\n" +
        kFixed.substr(kFixed.find("Accept"));
    EXPECT_EQ(expected, server.received(0));
}

TEST(HttpConnectionRequest, Ipv6LiteralIsConnectedWithoutBrackets) {
    ScriptedServer server(answer(response("HTTP/1.1 200 OK", {}, "six")),
                          ScriptedServer::Family::IPv6);
    if (!server.listening()) GTEST_SKIP() << "no IPv6 loopback";
    Exchange x;
    x.open("http://[::1]:" + std::to_string(server.port()) + "/f");
    ASSERT_EQ(1, x.connect()) << x.connection->getLastError();
    EXPECT_EQ("six", qztest::readAll(*x.body));
    EXPECT_EQ("[::1]:" + std::to_string(server.port()),
              qztest::headerOf(server.received(0), "Host"));
}

TEST(HttpConnectionRequest, PostIsRefusedAfterConnectingAndPutFallsBackToGet) {
    ScriptedServer server(ServerScript().waitForClose());
    Exchange x;
    KvHttpURLConnection& c = x.open(base(server) + "/f");
    EXPECT_EQ(0, c.setRequestMethod(const_cast<char*>("PUT")));
    // The method is left empty (connect() sends GET then); the request line
    // helper writes the empty method as it is.
    EXPECT_EQ(" /f ", qztest::str(c.constructRequestLine()));
    EXPECT_EQ(1, c.setRequestMethod(const_cast<char*>("POST")));
    EXPECT_EQ("POST /f ", qztest::str(c.constructRequestLine()));
    EXPECT_EQ(0, x.connect());
    EXPECT_EQ(28, c.getLastError());
    ASSERT_TRUE(server.waitForConnections(1, 2000));
    x.connection.reset();  // closes the socket
    ASSERT_TRUE(server.waitEnded(0, 2000));
    EXPECT_EQ("", server.received(0));
}

// Heads that end connect() with a status or a code, fed whole and one byte at a time.
struct HeadCase {
    char const* name;
    std::string bytes;
    int connected;
    int lastError;  // checked when connect() fails
    std::string body;
};

std::vector<HeadCase> headCases() {
    std::string ok = response("HTTP/1.1 200 OK", {}, "body!");
    std::string const hints = "HTTP/1.1 103 Early Hints\r\nLink: </s.css>; rel=preload\r\n\r\n";
    std::string const chunked = "Transfer-Encoding: chunked\r\n";
    return {
        {"plain 200", ok, 1, 0, "body!"},
        {"100 then 200", "HTTP/1.1 100 Continue\r\n\r\n" + ok, 1, 0, "body!"},
        // Every 1xx but 101 is interim (RFC 9110 section 15.2).
        {"102 then 200", "HTTP/1.1 102 Processing\r\n\r\n" + ok, 1, 0, "body!"},
        {"103 then 200", hints + ok, 1, 0, "body!"},
        {"102, 103 and 100 then 200",
         "HTTP/1.1 102 Processing\r\n\r\n" + hints + "HTTP/1.1 100 Continue\r\n\r\n" + ok, 1, 0,
         "body!"},
        {"199 without a reason then 200", "HTTP/1.1 199\r\n\r\n" + ok, 1, 0, "body!"},
        {"101 is final", "HTTP/1.1 101 Switching Protocols\r\nUpgrade: x\r\n\r\n", 0, 101, ""},
        // The status line: three digits, then a space or the line end.
        {"200 without a reason", "HTTP/1.1 200\r\nContent-Length: 2\r\n\r\nok", 1, 0, "ok"},
        {"status of four digits", "HTTP/1.1 1200 OK\r\nContent-Length: 2\r\n\r\nok", 0, 25, ""},
        {"status of six digits", "HTTP/1.1 401200 X\r\nContent-Length: 2\r\n\r\nok", 0, 25, ""},
        {"status of two digits", "HTTP/1.1 20 OK\r\nContent-Length: 2\r\n\r\nok", 0, 25, ""},
        // Lines ended by a bare LF.
        {"bare LF head", "HTTP/1.1 200 OK\nContent-Length: 2\n\nabEXTRA", 1, 0, "ab"},
        {"bare LF head without a length reads to the close",
         "HTTP/1.1 200 OK\nX: y\n\nContent-Length: 2\r\n\r\nab", 1, 0,
         "Content-Length: 2\r\n\r\nab"},
        {"bare LF interim head", "HTTP/1.1 100 Continue\n\n" + ok, 1, 0, "body!"},
        {"bare LF head and chunked body",
         "HTTP/1.1 200 OK\n" + chunked.substr(0, chunked.size() - 2) + "\n\n5\nhello\n0\nX: y\n\n",
         1, 0, "hello"},
        // A folded line does not end the head: the length after it counts.
        {"folded line before the length",
         "HTTP/1.1 200 OK\r\nX-A: 1\r\n 2\r\nContent-Length: 2\r\n\r\nabEXTRA", 1, 0, "ab"},
        // Framing that cannot be trusted.
        {"two differing lengths",
         "HTTP/1.1 200 OK\r\nContent-Length: 2\r\nContent-Length: 5\r\n\r\nabcde", 0, 25, ""},
        {"differing lengths in one line", "HTTP/1.1 200 OK\r\nContent-Length: 2, 5\r\n\r\nabcde", 0,
         25, ""},
        {"equal lengths", "HTTP/1.1 200 OK\r\nContent-Length: 2, 2\r\nContent-Length: 2\r\n\r\nab",
         1, 0, "ab"},
        {"junk after a length", "HTTP/1.1 200 OK\r\nContent-Length: 6badness\r\n\r\nabcdef", 0, 25,
         ""},
        {"gzip, chunked", "HTTP/1.1 200 OK\r\nTransfer-Encoding: gzip, chunked\r\n\r\n0\r\n\r\n", 0,
         25, ""},
        {"chunked, identity",
         "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked, identity\r\n\r\n0\r\n\r\n", 0, 25, ""},
        {"chunked and a length read as chunked",
         "HTTP/1.1 200 OK\r\nContent-Length: 3\r\n" + chunked + "\r\n5\r\nhello\r\n0\r\n\r\n", 1, 0,
         "hello"},
        {"leading empty lines", "\r\n\n\r\n" + ok, 1, 0, "body!"},
        {"bytes after the body stay unread", ok + "EXTRA", 1, 0, "body!"},
        {"NUL byte inside the head",
         std::string("HTTP/1.1 200 OK\r\nX: a\0b\r\nContent-Length: 2\r\n\r\nok", 48), 1, 0, "ok"},
        {"302", response("HTTP/1.1 302 Found", {"Location: /elsewhere"}), 0, 302, ""},
        {"404", response("HTTP/1.1 404 Not Found", {}, "nope"), 0, 404, ""},
        {"407 without a proxy is final",
         response("HTTP/1.1 407 Proxy Authentication Required",
                  {"Proxy-Authenticate: Basic realm=\"p\""}),
         0, 407, ""},
        {"not HTTP", "SSH-2.0-OpenSSH_9.2\r\n\r\n", 0, 25, ""},
        {"status without a number", "HTTP/1.1 abc Fine\r\nContent-Length: 0\r\n\r\n", 0, 25, ""},
        {"closed before the head", "", 0, 24, ""},
        {"closed inside the head", "HTTP/1.1 200 OK\r\nContent-", 0, 24, ""},
    };
}

TEST(HttpConnectionHead, StatusesAndFailuresWholeAndBytewise) {
    for (HeadCase const& hc : headCases()) {
        for (int bytewise = 0; bytewise < 2; ++bytewise) {
            SCOPED_TRACE(std::string(hc.name) + (bytewise ? " (byte by byte)" : ""));
            ServerScript script = ServerScript().waitFor("\r\n\r\n");
            if (bytewise)
                script.sendSlowly(hc.bytes, 1, 0);
            else
                script.send(hc.bytes);
            ScriptedServer server(script.close());
            Exchange x;
            x.open(base(server) + "/f");
            ASSERT_EQ(hc.connected, x.connect()) << x.connection->getLastError();
            if (hc.connected) {
                EXPECT_EQ(hc.body, qztest::readAll(*x.body));
            } else {
                EXPECT_EQ(hc.lastError, x.connection->getLastError());
                EXPECT_EQ(nullptr, x.connection->getInputStream());
            }
            // Never a second request: the client sent one head on one connection.
            EXPECT_EQ(1, server.connections());
            EXPECT_EQ(1u, qztest::splitRequests(server.received(0)).size());
        }
    }
}

TEST(HttpConnectionHead, HeadSizeCap) {
    // A head of exactly the cap is read; one byte more ends with its own code.
    std::string start = "HTTP/1.1 200 OK\r\nContent-Length: 2\r\nX: ";
    std::string end = "\r\n\r\n";
    size_t fill = KvHttpURLConnection::kMaxHeadSize - start.size() - end.size();
    for (size_t extra = 0; extra < 2; ++extra) {
        SCOPED_TRACE(extra);
        std::string head = start + std::string(fill + extra, 'a') + end;
        ScriptedServer server(answer(head + "ok"));
        Exchange x;
        x.open(base(server) + "/f");
        if (extra == 0) {
            ASSERT_EQ(1, x.connect());
            EXPECT_EQ("ok", qztest::readAll(*x.body));
        } else {
            ASSERT_EQ(0, x.connect());
            EXPECT_EQ(KvHttpURLConnection::ErrHeadTooLarge, x.connection->getLastError());
        }
    }
}

TEST(HttpConnectionHead, EndlessLeadingLineEndsHitTheCap) {
    ScriptedServer server(
        answer(std::string(KvHttpURLConnection::kMaxHeadSize + 10, '\n') + "HTTP/1.1 200 OK\r\n"));
    Exchange x;
    x.open(base(server) + "/f");
    ASSERT_EQ(0, x.connect());
    EXPECT_EQ(KvHttpURLConnection::ErrHeadTooLarge, x.connection->getLastError());
}

// Interim heads of every kind count against one bound.
TEST(HttpConnectionHead, InterimHeadsAreBounded) {
    char const* const interim[] = {
        "HTTP/1.1 100 Continue\r\n\r\n", "HTTP/1.1 102 Processing\r\n\r\n",
        "HTTP/1.1 103 Early Hints\r\nLink: </a>\r\n\r\n", "HTTP/1.1 199 X\n\n"};
    for (int n :
         {KvHttpURLConnection::kMaxInterimHeads, KvHttpURLConnection::kMaxInterimHeads + 1}) {
        SCOPED_TRACE(n);
        std::string bytes;
        for (int i = 0; i < n; ++i) bytes += interim[i % 4];
        ScriptedServer server(answer(bytes + response("HTTP/1.1 200 OK", {}, "y")));
        Exchange x;
        x.open(base(server) + "/f");
        if (n == KvHttpURLConnection::kMaxInterimHeads) {
            EXPECT_EQ(1, x.connect());
        } else {
            EXPECT_EQ(0, x.connect());
            EXPECT_EQ(KvHttpURLConnection::ErrTooManyInterim, x.connection->getLastError());
        }
    }
}

TEST(HttpConnectionHead, SilencePastTheTimeOut) {
    ScriptedServer server(ServerScript().waitFor("\r\n\r\n").send("HTTP/1.1 200").waitForClose());
    Exchange x;
    x.open(base(server) + "/f", 1);
    auto t0 = std::chrono::steady_clock::now();
    EXPECT_EQ(0, x.connect());
    double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    EXPECT_EQ(30, x.connection->getLastError());
    EXPECT_LT(s, 2.5);
}

TEST(HttpConnectionSocket, ConnectFailureIs22) {
    unsigned short port = qztest::freeLoopbackPort();  // nothing listens there now
    Exchange x;
    x.open("http://127.0.0.1:" + std::to_string(port) + "/f");
    EXPECT_EQ(0, x.connect());
    EXPECT_EQ(22, x.connection->getLastError());
}

TEST(HttpConnectionSocket, InitialCodeIs20) {
    Exchange x;
    x.open("http://127.0.0.1:1/f");
    EXPECT_EQ(20, x.connection->getLastError());
    EXPECT_EQ(nullptr, x.connection->getInputStream());
    EXPECT_EQ(x.url.get(), x.connection->getURL());
}

TEST(HttpConnectionBody, ChunkedAndPlainStreams) {
    std::string chunked =
        "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n6\r\n "
        "world\r\n0\r\n\r\n";
    ScriptedServer s1(answer(chunked));
    Exchange a;
    a.open(base(s1) + "/c");
    ASSERT_EQ(1, a.connect());
    EXPECT_NE(nullptr, dynamic_cast<KvChunkedInputSocketStream*>(a.body.get()));
    EXPECT_EQ("hello world", qztest::readAll(*a.body));

    // No length and no chunking: a plain stream of length 0 that reads to the close.
    ScriptedServer s2(answer("HTTP/1.1 200 OK\r\n\r\nuntil the end"));
    Exchange b;
    b.open(base(s2) + "/p");
    ASSERT_EQ(1, b.connect());
    EXPECT_EQ(nullptr, dynamic_cast<KvChunkedInputSocketStream*>(b.body.get()));
    EXPECT_EQ(0, b.body->getLength());
    EXPECT_EQ("until the end", qztest::readAll(*b.body));
    EXPECT_FALSE(b.body->bad());
}

TEST(HttpConnectionBody, StreamOutlivesTheConnection) {
    std::string body(20000, 'z');
    ScriptedServer server(answer(response("HTTP/1.1 200 OK", {}, body)));
    Exchange x;
    x.open(base(server) + "/f");
    ASSERT_EQ(1, x.connect());
    x.connection.reset();  // the stream keeps its own reference on the socket
    EXPECT_EQ(body, qztest::readAll(*x.body));
}

TEST(HttpConnectionUrl, ModifyUrlFromALocation) {
    Exchange x;
    KvHttpURLConnection& c = x.open("http://127.0.0.1:8081/a/b.txt");
    c._modifyURL(KvSimpleString("  /new/place.txt "));
    EXPECT_EQ("http://127.0.0.1:8081/new/place.txt", qztest::str(x.url->getURL()));
    c._modifyURL(KvSimpleString("http://other.test/x/y"));
    EXPECT_EQ("http://other.test:80/x/y", qztest::str(x.url->getURL()));
}

}  // namespace

namespace {

// connect() runs the exchange once: a second call sends nothing and leaves the outcome
// of the first as it was.
TEST(HttpConnectionRequest, SecondConnectSendsNothing) {
    struct Case {
        char const* name;
        std::string reply;
        int connected;
        int error;
    } const cases[] = {
        {"200", response("HTTP/1.1 200 OK", {}, "hello"), 1, ResultNoResponse},
        {"final 401",
         response("HTTP/1.1 401 Unauthorized", {"WWW-Authenticate: Basic realm=\"r\""}), 0, 401},
        {"404", response("HTTP/1.1 404 Not Found", {}, "gone"), 0, 404},
    };
    for (Case const& c : cases) {
        SCOPED_TRACE(c.name);
        ScriptedServer server(answer(c.reply));
        Exchange x;
        x.open(base(server) + "/f");
        ASSERT_EQ(c.connected, x.connect());
        int const connections = server.connections();
        ASSERT_TRUE(server.waitEnded(connections - 1, 2000));
        std::string const last = server.received(connections - 1);
        EXPECT_EQ(0, x.connection->connect());
        EXPECT_EQ(c.error, x.connection->getLastError());
        EXPECT_EQ(connections, server.connections());
        EXPECT_EQ(last, server.received(connections - 1));
    }
}

}  // namespace
