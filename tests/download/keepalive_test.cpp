// Keep-alive: which responses leave a connection for the next call, and what happens
// when a kept connection turns out closed, against scripted loopback servers.

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "download/KvDownloader.h"
#include "download/KvDownloaderConfig.h"
#include "support/ChunkedCoding.h"
#include "support/ScriptedServer.h"

using namespace QZ_HTTP;
using qztest::ScriptedServer;
using qztest::ServerScript;

namespace {

std::string bodyOf(int i, size_t n) {
    std::string s(n, '\0');
    for (size_t k = 0; k < n; ++k)
        s[k] = static_cast<char>('a' + (k + static_cast<size_t>(i)) % 26);
    return s;
}

std::string withLength(std::string const& statusLine, std::string const& fields,
                       std::string const& body) {
    return statusLine + "\r\n" + fields + "Content-Length: " + std::to_string(body.size()) +
           "\r\n\r\n" + body;
}

KvSimpleString url(ScriptedServer const& s, std::string const& path = "/f") {
    return KvSimpleString(("http://127.0.0.1:" + std::to_string(s.port()) + path).c_str());
}

std::string text(std::vector<unsigned char> const& v) { return std::string(v.begin(), v.end()); }

size_t count(std::string const& haystack, std::string const& needle) {
    size_t n = 0;
    for (size_t at = haystack.find(needle); at != std::string::npos;
         at = haystack.find(needle, at + 1))
        ++n;
    return n;
}

// A connection that answers `answers` requests in turn (each the response for that
// request's number) and then stays open.
ServerScript serving(std::vector<std::string> const& answers) {
    ServerScript s;
    for (std::string const& a : answers) s.waitFor("\r\n\r\n").send(a);
    return s;
}

TEST(KeepAlive, OffByDefaultEveryRequestClosesItsConnection) {
    std::string const r = withLength("HTTP/1.1 200 OK", "", "ab");
    ScriptedServer server(ServerScript().waitFor("\r\n\r\n").send(r).close());
    KvDownloaderConfig config;
    EXPECT_EQ(0, config.isKeepAlive());
    KvDownloader d(&config);
    std::vector<unsigned char> got;
    for (int i = 0; i < 3; ++i) {
        ASSERT_EQ(0, d.get(url(server), got, 5));
        EXPECT_EQ(0, d.isLastReused());
    }
    EXPECT_EQ(3, server.connections());
    EXPECT_EQ(0, d.getKeptCount());
    EXPECT_NE(std::string::npos, server.received(0).find("\r\nConnection: Close\r\n"));
}

// Three calls to one target: the response decides whether the next call may use the
// connection again.
TEST(KeepAlive, TheResponseDecidesWhetherTheConnectionIsKept) {
    struct Case {
        char const* name;
        std::string fields;  // header lines of each response
        char const* statusLine;
        bool chunked;
        int connections;  // for three calls
    } const cases[] = {
        {"HTTP/1.1 with a length", "", "HTTP/1.1 200 OK", false, 1},
        {"HTTP/1.1 chunked", "", "HTTP/1.1 200 OK", true, 1},
        {"Keep-Alive hint", "Keep-Alive: timeout=30, max=100\r\n", "HTTP/1.1 200 OK", false, 1},
        {"Connection: close", "Connection: close\r\n", "HTTP/1.1 200 OK", false, 3},
        {"Connection: Close among tokens", "Connection: x-y, Close\r\n", "HTTP/1.1 200 OK", false,
         3},
        {"HTTP/1.0", "", "HTTP/1.0 200 OK", false, 3},
        {"HTTP/1.0 keep-alive", "Connection: Keep-Alive\r\n", "HTTP/1.0 200 OK", false, 1},
    };
    for (Case const& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<std::string> answers;
        for (int i = 0; i < 3; ++i) {
            std::string b = bodyOf(i, 3000);
            answers.push_back(c.chunked ? std::string(c.statusLine) + "\r\n" + c.fields +
                                              "Transfer-Encoding: chunked\r\n\r\n" +
                                              qztest::chunksOf(b, {700}) + "0\r\n\r\n"
                                        : withLength(c.statusLine, c.fields, b));
        }
        // A connection that is not reused gets the first answer; the client closes it.
        std::vector<ServerScript> scripts;
        if (c.connections == 1) {
            scripts.push_back(serving(answers));
        } else {
            for (int i = 0; i < 3; ++i) scripts.push_back(serving({answers[i]}));
        }
        ScriptedServer server(scripts);
        KvDownloaderConfig config;
        config.setKeepAlive(1);
        KvDownloader d(&config);
        std::vector<unsigned char> got;
        for (int i = 0; i < 3; ++i) {
            ASSERT_EQ(0, d.get(url(server), got, 5)) << i;
            EXPECT_EQ(bodyOf(i, 3000), text(got)) << i;
            EXPECT_EQ(c.connections == 1 && i > 0 ? 1 : 0, d.isLastReused()) << i;
        }
        EXPECT_EQ(c.connections, server.connections());
        std::string all;
        for (int i = 0; i < server.connections(); ++i) all += server.received(i);
        EXPECT_EQ(3u, count(all, "\r\nConnection: Keep-Alive\r\n"));
        EXPECT_EQ(0u, count(all, "Connection: Close"));
    }
}

// A body of unknown length ends with the connection; a body left unread, a failed read
// and an error status leave nothing to reuse either.
TEST(KeepAlive, OnlyABodyReadToItsFramedEndKeepsTheConnection) {
    std::string const ok = withLength("HTTP/1.1 200 OK", "", "ok");
    struct Case {
        char const* name;
        std::string first;  // the first response on the connection
        bool serverCloses;  // after it (the body ends there, or the coding broke)
        int code;
    } const cases[] = {
        {"until close", "HTTP/1.1 200 OK\r\n\r\nbody", true, 0},
        {"left unread (too long)", withLength("HTTP/1.1 200 OK", "", bodyOf(0, 5000)), false, 37},
        {"404", withLength("HTTP/1.1 404 Not Found", "", "missing"), false, 404},
        {"chunked, broken", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\n", true, 7},
    };
    for (Case const& c : cases) {
        SCOPED_TRACE(c.name);
        ServerScript first = ServerScript().waitFor("\r\n\r\n").send(c.first);
        if (c.serverCloses) first.close();
        ScriptedServer server({first, serving({ok})});
        KvDownloaderConfig config;
        config.setKeepAlive(1);
        KvDownloader d(&config);
        std::vector<unsigned char> got;
        EXPECT_EQ(c.code, d.get(url(server), got, 5, 100));
        EXPECT_EQ(0, d.getKeptCount());
        ASSERT_EQ(0, d.get(url(server), got, 5));
        EXPECT_EQ("ok", text(got));
        EXPECT_EQ(0, d.isLastReused());
        EXPECT_EQ(2, server.connections());
        EXPECT_EQ(1, d.getKeptCount());
    }
}

// A response whose length is in doubt leaves nothing to reuse: the rest of its body could
// be read as the next response. Each first response carries, from byte 88 of its body
// on, a whole forged response that a client reading 88 bytes and keeping the connection
// would take for the answer to its next request.
TEST(KeepAlive, ConflictingLengthsAreNeverReused) {
    std::string const forged = withLength("HTTP/1.1 200 OK", "", "forged");
    std::string const body =
        std::string(88, 'a') + forged + std::string(500 - 88 - forged.size(), 'z');
    std::string const chunkedBody = qztest::chunksOf(body, {100}) + "0\r\n\r\n";
    std::string const ok = withLength("HTTP/1.1 200 OK", "", "ok");
    struct Case {
        char const* name;
        std::string first;
        int code;
        std::string firstBody;  // for a code of 0
        bool reused;
    } const cases[] = {
        {"88 and 500 in two lines",
         "HTTP/1.1 200 OK\r\nContent-Length: 88\r\nContent-Length: 500\r\n\r\n" + body, 25, "",
         false},
        {"500 and 88 in two lines",
         "HTTP/1.1 200 OK\r\nContent-Length: 500\r\ncontent-length: 88\r\n\r\n" + body, 25, "",
         false},
        {"88, 500 in one line", "HTTP/1.1 200 OK\r\nContent-Length: 88, 500\r\n\r\n" + body, 25, "",
         false},
        {"88 then 88, 500",
         "HTTP/1.1 200 OK\r\nContent-Length: 88\r\nContent-Length: 88,500\r\n\r\n" + body, 25, "",
         false},
        // Equal values are one length, and the connection is kept as for one line.
        {"500 in two lines",
         "HTTP/1.1 200 OK\r\nContent-Length: 500\r\nContent-Length: 500\r\n\r\n" + body, 0, body,
         true},
        {"500, 500 in one line", "HTTP/1.1 200 OK\r\nContent-Length: 500, 500\r\n\r\n" + body, 0,
         body, true},
        // A chunked coding with a length: read as chunked, the connection closed after it.
        {"chunked and a length",
         "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\nContent-Length: 88\r\n\r\n" +
             chunkedBody,
         0, body, false},
        {"a length and chunked",
         "HTTP/1.1 200 OK\r\nContent-Length: 500\r\nTransfer-Encoding: chunked\r\n\r\n" +
             chunkedBody,
         0, body, false},
        {"a length, chunked, in bare LF lines",
         "HTTP/1.1 200 OK\nContent-Length: 500\nTransfer-Encoding: chunked\n\n" + chunkedBody, 0,
         body, false},
        {"chunked alone", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n" + chunkedBody, 0,
         body, true},
    };
    for (Case const& c : cases) {
        SCOPED_TRACE(c.name);
        // The second request reaches the first connection only if it was kept.
        ScriptedServer server({serving({c.first, ok}), serving({ok})});
        KvDownloaderConfig config;
        config.setKeepAlive(1);
        KvDownloader d(&config);
        std::vector<unsigned char> got;
        EXPECT_EQ(c.code, d.get(url(server), got, 5));
        if (c.code == 0) {
            EXPECT_EQ(c.firstBody, text(got));
        }
        EXPECT_EQ(c.reused ? 1 : 0, d.getKeptCount());
        ASSERT_EQ(0, d.get(url(server), got, 5));
        EXPECT_EQ("ok", text(got));
        EXPECT_EQ(c.reused ? 1 : 0, d.isLastReused());
        EXPECT_EQ(c.reused ? 1 : 2, server.connections());
    }
}

// The server ends kept connections while they are idle: after the request has gone
// out (closed or reset, nothing answered), or before the next call (its FIN is seen
// first). Each call still gets its body whole, over a new connection.
TEST(KeepAlive, AConnectionClosedWhileIdleIsReplaced) {
    std::string const a = withLength("HTTP/1.1 200 OK", "", bodyOf(1, 2000));
    std::string const b = withLength("HTTP/1.1 200 OK", "", bodyOf(2, 2000));
    struct Case {
        char const* name;
        ServerScript script;  // two answers, then the end of the connection
        bool closedBeforeTheCall;
    } const cases[] = {
        {"closed when the third request comes", serving({a, b}).waitFor("\r\n\r\n").close(), false},
        {"reset when the third request comes", serving({a, b}).waitFor("\r\n\r\n").reset(), false},
        {"closed at once", serving({a, b}).close(), true},
    };
    for (Case const& c : cases) {
        SCOPED_TRACE(c.name);
        // Every kept connection is ended after its second answer: the third call of
        // each round of three finds it closed.
        ScriptedServer server(c.script);
        KvDownloaderConfig config;
        config.setKeepAlive(1);
        KvDownloader d(&config);
        std::vector<unsigned char> got;
        for (int i = 0; i < 6; ++i) {
            if (c.closedBeforeTheCall && i % 2 == 0 && i > 0) {
                // Let the FIN of the idle connection arrive before the call.
                server.waitEnded(i / 2 - 1, 2000);
            }
            ASSERT_EQ(0, d.get(url(server), got, 5)) << i;
            EXPECT_EQ(i % 2 == 0 ? bodyOf(1, 2000) : bodyOf(2, 2000), text(got)) << i;
        }
        EXPECT_EQ(3, server.connections());
    }
}

// Once a byte of the response has come, a failure is the call's: no second request.
TEST(KeepAlive, NoRetryAfterTheResponseBegan) {
    std::string const a = withLength("HTTP/1.1 200 OK", "", "first");
    ScriptedServer server(
        {ServerScript().waitFor("\r\n\r\n").send(a).waitFor("\r\n\r\n").send("HTTP/1.1 20").close(),
         serving({a})});
    KvDownloaderConfig config;
    config.setKeepAlive(1);
    KvDownloader d(&config);
    std::vector<unsigned char> got;
    ASSERT_EQ(0, d.get(url(server), got, 5));
    EXPECT_EQ(24, d.get(url(server), got, 5));
    EXPECT_EQ(1, server.connections());
}

TEST(KeepAlive, OtherSettingsOrTargetsDoNotShareAConnection) {
    std::string const r = withLength("HTTP/1.1 200 OK", "", "xy");
    ScriptedServer one(serving({r, r, r}));
    ScriptedServer two(serving({r, r, r}));
    KvDownloaderConfig config;
    config.setKeepAlive(1);
    KvDownloader d(&config);
    std::vector<unsigned char> got;
    ASSERT_EQ(0, d.get(url(one), got, 5));
    ASSERT_EQ(0, d.get(url(two), got, 5));
    EXPECT_EQ(2, d.getKeptCount());
    ASSERT_EQ(0, d.get(url(one, "/g"), got, 5));
    EXPECT_EQ(1, d.isLastReused());
    EXPECT_EQ(1, one.connections());
    // New credentials: the kept connections were made with others and are closed.
    config.setUsername("someone");
    ASSERT_EQ(0, d.get(url(two), got, 5));
    EXPECT_EQ(0, d.isLastReused());
    EXPECT_EQ(2, two.connections());
    EXPECT_TRUE(one.waitEnded(0, 2000));
    EXPECT_TRUE(two.waitEnded(0, 2000));
    // Keep-alive turned off closes what is kept.
    config.setKeepAlive(0);
    ASSERT_EQ(0, d.get(url(one), got, 5));
    EXPECT_EQ(0, d.getKeptCount());
    EXPECT_TRUE(two.waitEnded(1, 2000));
}

TEST(KeepAlive, IdleLimitAndTheDestructorCloseKeptConnections) {
    std::string const r = withLength("HTTP/1.1 200 OK", "Keep-Alive: timeout=1\r\n", "xy");
    ScriptedServer server(serving({r, r}));
    KvDownloaderConfig config;
    config.setKeepAlive(1);
    {
        KvDownloader d(&config);
        std::vector<unsigned char> got;
        ASSERT_EQ(0, d.get(url(server), got, 5));
        std::this_thread::sleep_for(std::chrono::milliseconds(1100));
        // Past the server's timeout: a new connection, and the old one closed.
        ASSERT_EQ(0, d.get(url(server), got, 5));
        EXPECT_EQ(0, d.isLastReused());
        EXPECT_EQ(2, server.connections());
        EXPECT_TRUE(server.waitEnded(0, 2000));
        EXPECT_EQ(1, d.getKeptCount());
    }
    EXPECT_TRUE(server.waitEnded(1, 2000));
}

}  // namespace
