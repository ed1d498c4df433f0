// The request writer: the exact head bytes for a request model and the connection's
// decisions (caller lines, replaced and removed defaults, Host, authorization, Range,
// framing), the CONNECT request, the chunked coding of a body, and the same bytes as the
// connection writes today for a request without caller lines.

#include "http/KvRequestWriter.h"

#include <gtest/gtest.h>

#include <climits>
#include <string>
#include <vector>

#include "http/KvHttpURLConnectionTest.h"
#include "http/KvRequest.h"
#include "support/ChunkedCoding.h"
#include "support/ScriptedServer.h"

using namespace QZ_HTTP;
using qztest::Exchange;
using qztest::response;
using qztest::ScriptedServer;
using qztest::ServerScript;

namespace {

std::string str(KvSimpleString const& s) { return std::string(s.c_str(), s.length()); }

std::string const kAgent = "Mozilla/4.0 (compatible;MSIE 5.0; Windows 98)";
std::string const kDefaults =
    "Accept: */*\r\nPragma: no-cache\r\nCache-Control: no-cache,no-store\r\n";
// RFC 7617 section 2: user "Aladdin", password "open sesame".
std::string const kAladdin = "Basic QWxhZGRpbjpvcGVuIHNlc2FtZQ==";

KvRequestWriter::Plan plan(std::string const& target, std::string const& authority) {
    KvRequestWriter::Plan p;
    p.target = KvSimpleString(target);
    p.authority = KvSimpleString(authority);
    p.userAgent = KvSimpleString(kAgent);
    return p;
}

std::string write(KvRequest const& r, KvRequestWriter::Plan const& p) {
    return str(KvRequestWriter::write(r, p));
}

// Every request head the server received, over all its connections, in order.
std::vector<std::string> requestsOf(ScriptedServer const& server) {
    std::vector<std::string> all;
    for (int i = 0; i < server.connections(); ++i)
        for (std::string const& r : qztest::splitRequests(server.received(i))) all.push_back(r);
    return all;
}

TEST(RequestWriter, DefaultRequest) {
    KvRequest r;
    KvRequestWriter::Plan p = plan("/dir/f.txt?q=1", "h.example:80");
    EXPECT_EQ("GET /dir/f.txt?q=1 HTTP/1.1\r\nHost: h.example:80\r\nUser-Agent: " + kAgent +
                  "\r\n" + kDefaults + "Connection: Close\r\n\r\n",
              write(r, p));
    p.proxyConnection = true;
    p.connection = KvRequestWriter::KeepAlive;
    p.rangeStart = 4096;
    p.proxyAuthorization = KvSimpleString("Basic cHJveHk6cHc=");
    p.serverAuthorization = KvSimpleString(kAladdin.c_str());
    EXPECT_EQ("GET /dir/f.txt?q=1 HTTP/1.1\r\nHost: h.example:80\r\nUser-Agent: " + kAgent +
                  "\r\n" + kDefaults +
                  "Range: bytes=4096-\r\n"
                  "Proxy-Authorization: Basic cHJveHk6cHc=\r\n"
                  "Authorization: " +
                  kAladdin +
                  "\r\n"
                  "Proxy-Connection: Keep-Alive\r\nConnection: Keep-Alive\r\n\r\n",
              write(r, p));
}

// Caller lines right after Host in its order; a replaced default where the caller put it,
// a removed one nowhere; the framing line last.
TEST(RequestWriter, CallerLinesAndDefaults) {
    struct Case {
        char const* name;
        std::vector<std::vector<char const*>> steps;  // {"add"|"set", name, value or null}
        std::string expectedLines;                    // between Host and Range/auth/connection
    } const cases[] = {
        {"plain lines",
         {{"add", "X-Token", "abc"}, {"add", "Content-Type", "application/json"}},
         "X-Token: abc\r\nContent-Type: application/json\r\nUser-Agent: " + kAgent + "\r\n" +
             kDefaults},
        {"replaced user agent",
         {{"add", "X-A", "1"}, {"set", "User-Agent", "tool/1.0"}, {"add", "X-B", "2"}},
         "X-A: 1\r\nUser-Agent: tool/1.0\r\nX-B: 2\r\n" + kDefaults},
        {"added accept replaces the default",
         {{"add", "accept", "application/json"}},
         "accept: application/json\r\nUser-Agent: " + kAgent +
             "\r\nPragma: no-cache\r\nCache-Control: no-cache,no-store\r\n"},
        {"every default removed",
         {{"set", "User-Agent", nullptr},
          {"set", "Accept", nullptr},
          {"set", "pragma", nullptr},
          {"set", "Cache-Control", nullptr}},
         ""},
        {"removed then added",
         {{"set", "Pragma", nullptr}, {"add", "Pragma", "x"}},
         "Pragma: x\r\nUser-Agent: " + kAgent +
             "\r\nAccept: */*\r\nCache-Control: no-cache,no-store\r\n"},
        {"empty value and repeated names",
         {{"add", "X-Empty", ""}, {"add", "Cookie", "a=1"}, {"add", "Cookie", "b=2"}},
         "X-Empty:\r\nCookie: a=1\r\nCookie: b=2\r\nUser-Agent: " + kAgent + "\r\n" + kDefaults},
        {"expect",
         {{"add", "Expect", "100-continue"}},
         "Expect: 100-continue\r\nUser-Agent: " + kAgent + "\r\n" + kDefaults},
    };
    for (Case const& c : cases) {
        KvRequest r;
        for (auto const& s : c.steps) {
            int ok = std::string(s[0]) == "add" ? r.addHeader(s[1], s[2]) : r.setHeader(s[1], s[2]);
            ASSERT_EQ(1, ok) << c.name << ": " << s[1];
        }
        EXPECT_EQ(
            "GET /f HTTP/1.1\r\nHost: h:80\r\n" + c.expectedLines + "Connection: Close\r\n\r\n",
            write(r, plan("/f", "h:80")))
            << c.name;
    }
}

TEST(RequestWriter, CallerHostGoesInThePlaceOfTheLibrarys) {
    KvRequest r;
    ASSERT_EQ(1, r.addHeader("X-A", "1"));
    ASSERT_EQ(1, r.addHeader("host", "virtual.example"));
    ASSERT_EQ(1, r.addHeader("X-B", "2"));
    EXPECT_EQ("GET /f HTTP/1.1\r\nhost: virtual.example\r\nX-A: 1\r\nX-B: 2\r\nUser-Agent: " +
                  kAgent + "\r\n" + kDefaults + "Connection: Close\r\n\r\n",
              write(r, plan("/f", "127.0.0.1:8080")));
    // Removing Host leaves the library's: HTTP/1.1 needs one.
    KvRequest n;
    ASSERT_EQ(1, n.setHeader("Host", nullptr));
    EXPECT_EQ(0u, write(n, plan("/f", "h:80")).find("GET /f HTTP/1.1\r\nHost: h:80\r\nUser-Agent"));
}

// A caller's Authorization or Proxy-Authorization goes as given, and the negotiation's
// line of that name stays out; the other side's line is still written.
TEST(RequestWriter, CallerAuthorizationReplacesTheNegotiations) {
    KvRequestWriter::Plan p = plan("http://h:80/f", "h:80");
    p.proxyAuthorization = KvSimpleString("Basic cHJveHk6cHc=");
    p.serverAuthorization = KvSimpleString(kAladdin.c_str());
    p.proxyConnection = true;
    std::string const tail = "User-Agent: " + kAgent + "\r\n" + kDefaults;

    KvRequest server;
    ASSERT_EQ(1, server.addHeader("Authorization", "Bearer t0k3n"));
    EXPECT_EQ("GET http://h:80/f HTTP/1.1\r\nHost: h:80\r\nAuthorization: Bearer t0k3n\r\n" + tail +
                  "Proxy-Authorization: Basic cHJveHk6cHc=\r\n"
                  "Proxy-Connection: Keep-Alive\r\nConnection: Close\r\n\r\n",
              write(server, p));

    KvRequest proxy;
    ASSERT_EQ(1, proxy.addHeader("proxy-authorization", "Bearer p"));
    EXPECT_EQ("GET http://h:80/f HTTP/1.1\r\nHost: h:80\r\nproxy-authorization: Bearer p\r\n" +
                  tail + "Authorization: " + kAladdin +
                  "\r\nProxy-Connection: Keep-Alive\r\nConnection: Close\r\n\r\n",
              write(proxy, p));

    // Inside a tunnel the request reaches the server alone: the caller's proxy line too
    // stays out (the CONNECT request carries it).
    KvRequestWriter::Plan t = plan("/f", "h:443");
    t.insideTunnel = true;
    ASSERT_EQ(1, proxy.addHeader("X-A", "1"));
    EXPECT_EQ("GET /f HTTP/1.1\r\nHost: h:443\r\nX-A: 1\r\n" + tail + "Connection: Close\r\n\r\n",
              write(proxy, t));
}

TEST(RequestWriter, RangeFromTheCallerWins) {
    KvRequest r;
    ASSERT_EQ(1, r.addHeader("Range", "bytes=0-99"));
    KvRequestWriter::Plan p = plan("/f", "h:80");
    p.rangeStart = 100;
    std::string const head = write(r, p);
    EXPECT_EQ("GET /f HTTP/1.1\r\nHost: h:80\r\nRange: bytes=0-99\r\nUser-Agent: " + kAgent +
                  "\r\n" + kDefaults + "Connection: Close\r\n\r\n",
              head);
}

TEST(RequestWriter, MethodAndFraming) {
    struct Case {
        char const* method;
        KvRequestWriter::Framing framing;
        long long length;
        std::string line;
    } const cases[] = {
        {"POST", KvRequestWriter::ContentLength, 13, "Content-Length: 13\r\n"},
        {"PUT", KvRequestWriter::ContentLength, 0, "Content-Length: 0\r\n"},
        {"PUT", KvRequestWriter::ContentLength, 274877906944LL, "Content-Length: 274877906944\r\n"},
        {"PATCH", KvRequestWriter::Chunked, -1, "Transfer-Encoding: chunked\r\n"},
        {"HEAD", KvRequestWriter::NoBody, 0, ""},
        {"M-SEARCH", KvRequestWriter::NoBody, 5, ""},
    };
    for (Case const& c : cases) {
        KvRequest r;
        ASSERT_EQ(1, r.setMethod(c.method));
        KvRequestWriter::Plan p = plan("/up", "h:80");
        p.framing = c.framing;
        p.contentLength = c.length;
        p.connection = KvRequestWriter::KeepAlive;
        EXPECT_EQ(std::string(c.method) + " /up HTTP/1.1\r\nHost: h:80\r\nUser-Agent: " + kAgent +
                      "\r\n" + kDefaults + "Connection: Keep-Alive\r\n" + c.line + "\r\n",
                  write(r, p))
            << c.method;
    }
    EXPECT_EQ(KvRequestWriter::Chunked, KvRequestWriter::framingFor(-1));
    EXPECT_EQ(KvRequestWriter::ContentLength, KvRequestWriter::framingFor(0));
    EXPECT_EQ(KvRequestWriter::ContentLength, KvRequestWriter::framingFor(7));
}

TEST(RequestWriter, ConnectRequest) {
    KvRequestWriter::Plan p = plan("/ignored", "origin.test:8443");
    KvRequest r;
    ASSERT_EQ(1, r.addHeader("X-Secret", "for the server only"));
    ASSERT_EQ(1, r.setHeader("User-Agent", "caller/1"));
    std::string const start =
        "CONNECT origin.test:8443 HTTP/1.1\r\nHost: origin.test:8443\r\nUser-Agent: " + kAgent +
        "\r\n";
    EXPECT_EQ(start + "Proxy-Connection: Keep-Alive\r\n\r\n",
              str(KvRequestWriter::writeConnect(r, p)));
    p.proxyAuthorization = KvSimpleString("Basic Ym9iOnB3");
    EXPECT_EQ(start + "Proxy-Authorization: Basic Ym9iOnB3\r\nProxy-Connection: Keep-Alive\r\n\r\n",
              str(KvRequestWriter::writeConnect(r, p)));
    ASSERT_EQ(1, r.addHeader("Proxy-Authorization", "Bearer mine"));
    EXPECT_EQ(start + "Proxy-Authorization: Bearer mine\r\nProxy-Connection: Keep-Alive\r\n\r\n",
              str(KvRequestWriter::writeConnect(r, p)));
}

// RFC 9112 section 7.1: chunk = chunk-size CRLF chunk-data CRLF, chunk-size = 1*HEXDIG;
// last-chunk = 1*("0") CRLF, then the (empty) trailer and CRLF.
TEST(RequestWriter, ChunkEncoder) {
    struct Case {
        size_t n;
        char const* line;
    } const cases[] = {
        {1, "1\r\n"},       {9, "9\r\n"},        {10, "a\r\n"},
        {15, "f\r\n"},      {16, "10\r\n"},      {255, "ff\r\n"},
        {4096, "1000\r\n"}, {65535, "ffff\r\n"}, {1048576, "100000\r\n"},
        {0, "0\r\n"},
    };
    for (Case const& c : cases) EXPECT_EQ(c.line, KvRequestWriter::chunkSizeLine(c.n)) << c.n;
    if (sizeof(size_t) == 8) {
        EXPECT_EQ("ffffffffffffffff\r\n", KvRequestWriter::chunkSizeLine(SIZE_MAX));
    }
    EXPECT_EQ(std::string("0\r\n\r\n"), KvRequestWriter::kLastChunk);
    EXPECT_EQ(std::string("\r\n"), KvRequestWriter::kChunkEnd);

    std::string out;
    KvRequestWriter::appendChunk(out, "hello", 5);
    EXPECT_EQ("5\r\nhello\r\n", out);
    KvRequestWriter::appendChunk(out, "", 0);  // an empty piece would end the body
    EXPECT_EQ("5\r\nhello\r\n", out);
    std::string const bytes("0123456789abcdef\r\n\0x", 20);
    KvRequestWriter::appendChunk(out, bytes.data(), bytes.size());
    out += KvRequestWriter::kLastChunk;
    EXPECT_EQ("5\r\nhello\r\n14\r\n" + bytes + "\r\n0\r\n\r\n", out);

    // Pieces of a body the same as the test fixture's coding of it.
    std::string body;
    for (int i = 0; i < 3000; ++i) body += static_cast<char>('a' + i % 26);
    std::string coded;
    for (size_t at = 0; at < body.size(); at += 700)
        KvRequestWriter::appendChunk(coded, body.data() + at,
                                     std::min<size_t>(700, body.size() - at));
    EXPECT_EQ(qztest::chunksOf(body, {700}), coded);
}

// The connection's own head text and the writer's, for the same settings.
struct Setting {
    char const* name;
    char const* url;
    bool httpProxy;
    bool keepAlive;
    long long range;
    char const* agent;  // null: the default
    // What the connection decides, written out here.
    char const* target;
    char const* authority;
    bool insideTunnel;
};

const Setting kSettings[] = {
    {"plain", "http://h.example/dir/f.txt?q=1", false, false, 0, nullptr, "/dir/f.txt?q=1",
     "h.example:80", false},
    {"plain, keep-alive", "http://h.example:8080/f", false, true, 0, nullptr, "/f",
     "h.example:8080", false},
    {"range", "http://h.example/big.iso", false, false, 123456789012LL, nullptr, "/big.iso",
     "h.example:80", false},
    {"range, keep-alive, agent", "http://10.1.2.3:81/a/b/c", false, true, 1, "qz-test/1", "/a/b/c",
     "10.1.2.3:81", false},
    {"http proxy", "http://origin.test/a/b.bin", true, false, 0, nullptr,
     "http://origin.test:80/a/b.bin", "origin.test:80", false},
    {"http proxy, keep-alive, range", "http://origin.test:8000/x", true, true, 77, "agent/2",
     "http://origin.test:8000/x", "origin.test:8000", false},
    {"https direct", "https://secure.test/p/q", false, false, 0, nullptr, "/p/q", "secure.test:443",
     false},
    {"https through a proxy", "https://secure.test/p/q", true, false, 0, nullptr, "/p/q",
     "secure.test:443", true},
    {"https through a proxy, keep-alive, range", "https://secure.test:9443/p", true, true, 5,
     nullptr, "/p", "secure.test:9443", true},
    {"ipv6 literal", "http://[::1]:8080/six", false, false, 0, nullptr, "/six", "[::1]:8080",
     false},
};

KvRequestWriter::Plan planOf(Setting const& s) {
    KvRequestWriter::Plan p;
    p.target = KvSimpleString(s.target);
    p.authority = KvSimpleString(s.authority);
    p.userAgent = KvSimpleString(s.agent != nullptr ? s.agent : kAgent.c_str());
    p.rangeStart = s.range;
    p.insideTunnel = s.insideTunnel;
    p.proxyConnection = !s.insideTunnel;
    p.connection = s.keepAlive ? KvRequestWriter::KeepAlive : KvRequestWriter::Close;
    return p;
}

TEST(RequestWriterEquivalence, SameBytesAsTheConnection) {
    for (Setting const& s : kSettings) {
        SCOPED_TRACE(s.name);
        Exchange x;
        if (s.httpProxy) x.useHttpProxy("127.0.0.1", 3128);
        x.config.setKeepAlive(s.keepAlive ? 1 : 0);
        if (s.agent != nullptr) x.config.setAgentStr(s.agent);
        x.open(s.url);
        x.connection->setRangeStart(s.range);
        std::string const today = str(x.connection->_createRequestHeader());
        EXPECT_EQ(today, write(KvRequest(), planOf(s)));
        // And the settings that matter are in it (the table is not all defaults).
        EXPECT_EQ(0u, today.find(std::string("GET ") + s.target +
                                 " HTTP/1.1\r\nHost: " + s.authority + "\r\n"));
    }
}

// One round of a Basic challenge: the connection's second request carries the line of the
// negotiation; the writer writes the same bytes given that value.
TEST(RequestWriterEquivalence, WithTheNegotiationsLines) {
    std::string const challenge =
        response("HTTP/1.1 401 Unauthorized", {"WWW-Authenticate: Basic realm=\"r\""}, "no");
    std::string const ok = response("HTTP/1.1 200 OK", {}, "yes");
    auto answer = [](std::string const& bytes) {
        return ServerScript().waitFor("\r\n\r\n").send(bytes).close();
    };
    for (bool keepAlive : {false, true}) {
        SCOPED_TRACE(keepAlive ? "keep-alive" : "close");
        ScriptedServer server({answer(challenge), answer(ok)});
        Exchange x;
        x.config.setUsername("Aladdin");
        x.config.setPassword("open sesame");
        x.config.setKeepAlive(keepAlive ? 1 : 0);
        std::string const authority = "127.0.0.1:" + std::to_string(server.port());
        x.open("http://" + authority + "/dir/f");
        x.connection->setRangeStart(10);
        ASSERT_EQ(1, x.connect());
        std::vector<std::string> const seen = requestsOf(server);
        ASSERT_EQ(2u, seen.size());
        Setting s = {"", "", false, keepAlive, 10, nullptr, "/dir/f", authority.c_str(), false};
        KvRequestWriter::Plan p = planOf(s);
        EXPECT_EQ(seen[0], write(KvRequest(), p));
        p.serverAuthorization = KvSimpleString(kAladdin.c_str());
        EXPECT_EQ(seen[1], write(KvRequest(), p));
    }

    // The proxy's challenge to a request through it.
    std::string const proxyChallenge = response("HTTP/1.1 407 Proxy Authentication Required",
                                                {"Proxy-Authenticate: Basic realm=\"p\""}, "no");
    ScriptedServer proxy({answer(proxyChallenge), answer(ok)});
    Exchange x;
    x.useHttpProxy("127.0.0.1", proxy.port());
    x.config.setProxyUsername("Aladdin");
    x.config.setProxyPassword("open sesame");
    x.open("http://origin.test/f");
    ASSERT_EQ(1, x.connect());
    std::vector<std::string> const seen = requestsOf(proxy);
    ASSERT_EQ(2u, seen.size());
    Setting s = {"",   "", true, false, 0, nullptr, "http://origin.test:80/f", "origin.test:80",
                 false};
    KvRequestWriter::Plan p = planOf(s);
    EXPECT_EQ(seen[0], write(KvRequest(), p));
    p.proxyAuthorization = KvSimpleString(kAladdin.c_str());
    EXPECT_EQ(seen[1], write(KvRequest(), p));
}

// The CONNECT requests the connection sends to a proxy that asks for Basic and then
// refuses the tunnel.
TEST(RequestWriterEquivalence, ConnectSameBytesAsTheConnection) {
    auto answer = [](std::string const& bytes) {
        return ServerScript().waitFor("\r\n\r\n").send(bytes).close();
    };
    std::string const challenge = response("HTTP/1.1 407 Proxy Authentication Required",
                                           {"Proxy-Authenticate: Basic realm=\"p\""}, "no");
    std::string const refused = response("HTTP/1.1 403 Forbidden", {}, "");
    for (char const* agent : {static_cast<char const*>(nullptr), "qz-tunnel/3"}) {
        ScriptedServer proxy({answer(challenge), answer(refused)});
        Exchange x;
        x.useHttpProxy("127.0.0.1", proxy.port());
        x.config.setProxyUsername("Aladdin");
        x.config.setProxyPassword("open sesame");
        if (agent != nullptr) x.config.setAgentStr(agent);
        x.open("https://origin.test:8443/dir/f.bin");
        EXPECT_EQ(0, x.connect());
        EXPECT_EQ(403, x.connection->getLastError());
        std::vector<std::string> const seen = requestsOf(proxy);
        ASSERT_EQ(2u, seen.size());
        KvRequestWriter::Plan p = plan("/dir/f.bin", "origin.test:8443");
        if (agent != nullptr) p.userAgent = KvSimpleString(agent);
        EXPECT_EQ(seen[0], str(KvRequestWriter::writeConnect(KvRequest(), p)));
        p.proxyAuthorization = KvSimpleString(kAladdin.c_str());
        EXPECT_EQ(seen[1], str(KvRequestWriter::writeConnect(KvRequest(), p)));
    }
}

}  // namespace
