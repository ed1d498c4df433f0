// Following redirects in KvDownloader against scripted loopback servers: every 3xx code
// that is followed, the forms of Location, the hop limit and loops, bad Locations, and
// where the credentials go.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "download/KvDownloader.h"
#include "download/KvDownloaderConfig.h"
#include "support/ScriptedServer.h"

using namespace QZ_HTTP;
using qztest::ScriptedServer;
using qztest::ServerScript;

namespace {

std::string const kBody = "the final body";

// Content-Length is counted from b, so the client knows where the body ends without relying on the
// close, and an empty b still makes a complete response.
std::string ok(std::string const& b = kBody) {
    return "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(b.size()) + "\r\n\r\n" + b;
}

// The location goes in verbatim, so a test can pass a malformed one. The body "moved" is exactly
// the five bytes announced and differs from kBody, so a redirect's own body returned as the result
// would fail the body checks.
std::string redirect(int code, std::string const& location) {
    return "HTTP/1.1 " + std::to_string(code) + " Moved\r\nLocation: " + location +
           "\r\nContent-Length: 5\r\n\r\nmoved";
}

std::string const kBasicChallenge =
    "HTTP/1.1 401 Unauthorized\r\nWWW-Authenticate: Basic realm=\"r\"\r\nContent-Length: "
    "0\r\n\r\n";

// The script sends nothing until the blank line that ends a request head has arrived, then closes.
// One connection therefore carries one request, which is why the tests can count requests with
// connections() and pick one out by its index.
ServerScript answer(std::string const& bytes) {
    return ServerScript().waitFor("\r\n\r\n").send(bytes).close();
}

// There is no slash at the end: callers append a path that starts with one, or compare the sum
// with lastURL. The port comes from the running server, so the server has to be constructed first.
std::string base(ScriptedServer const& s) {
    return "http://" + std::string(s.host()) + ":" + std::to_string(s.port());
}

// The request line of what a connection received.
std::string requestLine(ScriptedServer const& s, int i) {
    // If no line end has arrived, find gives npos and substr returns everything received, so the
    // comparison fails and shows what came. Callers use waitEnded first, because the server may
    // still be reading when the client is already done.
    std::string r = s.received(i);
    return r.substr(0, r.find("\r\n"));
}

struct Got {
    int code;
    std::string body;
    std::string lastURL;
};

// A new downloader for each call means no state of an earlier fetch, such as its last URL, can
// reach the next one. The config belongs to the caller and has to outlive the call.
Got fetch(KvDownloaderConfig& config, std::string const& url) {
    KvDownloader d(&config);
    std::vector<unsigned char> buffer(4096);
    long long n = 0;
    Got g;
    g.code =
        d.get(KvSimpleString(url.c_str()), buffer.data(), static_cast<int>(buffer.size()), 2, n);
    // The copy is limited to the 4096 bytes of the buffer, so a larger n could not make it read
    // past the end. With n at 0 the body is empty.
    g.body.assign(buffer.begin(), buffer.begin() + (n < 4096 ? n : 4096));
    // The text is copied into a std::string here because d is destroyed when the function returns.
    g.lastURL = d.getLastURL().c_str();
    return g;
}

TEST(Redirect, EachCodeAndEachFormOfLocation) {
    // The first request is for /dir/sub/file.bin, so relative forms resolve against /dir/sub/. For
    // example "../up.bin" becomes /dir/sub/../up.bin and then /dir/up.bin, while "?q=1" keeps the
    // file name and adds just the query.
    struct Form {
        char const* name;
        std::string location;  // "PORT" stands for the port of a second server
        char const* target;    // the request target of the second request
    } const forms[] = {
        {"absolute", "http://127.0.0.1:PORT/abs/x.bin", "/abs/x.bin"},
        {"absolute path", "/top/y.bin", "/top/y.bin"},
        {"relative", "rel.bin", "/dir/sub/rel.bin"},
        {"up a level", "../up.bin", "/dir/up.bin"},
        {"dot segments", "./a/./b/../c.bin", "/dir/sub/a/c.bin"},
        {"query only", "?q=1", "/dir/sub/file.bin?q=1"},
        {"protocol-relative", "//127.0.0.1:PORT/proto/z.bin", "/proto/z.bin"},
        {"fragment dropped", "frag.bin#part", "/dir/sub/frag.bin"},
        {"a space is escaped", "/with space.bin", "/with%20space.bin"},
    };
    for (int code : {301, 302, 303, 307, 308}) {
        for (Form const& f : forms) {
            SCOPED_TRACE(std::to_string(code) + " " + f.name);
            // An absolute Location leads to a second server, whose port is known first.
            ScriptedServer other(answer(ok()));
            // A copy, because the row is used again for the next status code, when the second
            // server has another port.
            std::string location = f.location;
            size_t at = location.find("PORT");
            bool const elsewhere = at != std::string::npos;
            if (elsewhere) location.replace(at, 4, std::to_string(other.port()));
            // The origin has a second answer ready even when the Location leads elsewhere. A
            // client that wrongly came back to it would be served and then show up in the
            // connection count below.
            ScriptedServer origin({answer(redirect(code, location)), answer(ok())});
            KvDownloaderConfig config;
            config.setFollowRedirects(3);
            Got g = fetch(config, base(origin) + "/dir/sub/file.bin");
            // A fatal check, since after a failed fetch the second connection may not exist and
            // the checks below would wait for it in vain.
            ASSERT_EQ(0, g.code);
            EXPECT_EQ(kBody, g.body);
            ScriptedServer const& second = elsewhere ? other : origin;
            // The other server sees the redirected request as its first connection; the origin has
            // already used index 0 for the request it redirected.
            int const index = elsewhere ? 0 : 1;
            ASSERT_TRUE(second.waitEnded(index, 2000));
            EXPECT_EQ(std::string("GET ") + f.target + " HTTP/1.1", requestLine(second, index));
            // The last URL is the absolute one after resolving: a space appears as %20, and
            // "#part" is gone.
            EXPECT_EQ(base(second) + f.target, g.lastURL);
            EXPECT_EQ(elsewhere ? 1 : 2, origin.connections());
        }
    }
}

// Without followRedirects, or for a 3xx that is not followed, the 3xx is the result.
TEST(Redirect, StatusesThatStayFinal) {
    struct Case {
        char const* name;
        int follow;
        std::string response;
        int code;
    } const cases[] = {
        {"default: not followed", 0, redirect(302, "/next.bin"), 302},
        {"no Location", 5, "HTTP/1.1 302 Found\r\nContent-Length: 0\r\n\r\n", 302},
        {"empty Location", 5, "HTTP/1.1 301 Moved\r\nLocation: \r\nContent-Length: 0\r\n\r\n", 301},
        {"300 is not followed", 5, redirect(300, "/next.bin"), 300},
        {"304 is not followed", 5, redirect(304, "/next.bin"), 304},
        {"305 is not followed", 5, redirect(305, "/next.bin"), 305},
    };
    for (Case const& c : cases) {
        SCOPED_TRACE(c.name);
        // The second answer is a trap: if the 3xx were followed, the fetch would end with code 0
        // and two connections.
        ScriptedServer server({answer(c.response), answer(ok())});
        KvDownloaderConfig config;
        config.setFollowRedirects(c.follow);
        Got g = fetch(config, base(server) + "/first.bin");
        EXPECT_EQ(c.code, g.code);
        EXPECT_EQ(1, server.connections());
        // With nothing followed, the last URL is still the one the caller gave.
        EXPECT_EQ(base(server) + "/first.bin", g.lastURL);
    }
}

// A chain of n redirects on one server (/1 -> /2 -> ... -> /final), followed with a limit.
TEST(Redirect, HopLimitAndLoops) {
    // The limit counts redirects and not requests. With limit two, /1.bin and /2.bin are left by
    // following, and the redirect from /3.bin is one too many: 33 after three connections. The
    // loops end with 33 far below their limit of 10, as soon as a Location names a URL already
    // requested, so "a loop of two" makes two connections and "a loop on itself" one.
    struct Case {
        char const* name;
        std::vector<std::string> responses;
        int follow;
        int code;
        int connections;
    } const cases[] = {
        {"three hops, limit three",
         {redirect(302, "/2.bin"), redirect(301, "/3.bin"), redirect(307, "/final.bin"), ok()},
         3,
         0,
         4},
        {"three hops, limit two",
         {redirect(302, "/2.bin"), redirect(301, "/3.bin"), redirect(307, "/final.bin"), ok()},
         2,
         33,
         3},
        {"a loop of two", {redirect(302, "/2.bin"), redirect(302, "/1.bin"), ok()}, 10, 33, 2},
        {"a loop on itself", {redirect(308, "/1.bin"), ok()}, 10, 33, 1},
    };
    for (Case const& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<ServerScript> scripts;
        for (std::string const& r : c.responses) scripts.push_back(answer(r));
        ScriptedServer server(scripts);
        KvDownloaderConfig config;
        config.setFollowRedirects(c.follow);
        Got g = fetch(config, base(server) + "/1.bin");
        EXPECT_EQ(c.code, g.code);
        EXPECT_EQ(c.connections, server.connections());
        // After a 33 the content of the buffer is left open; the body is compared just for the row
        // that arrives.
        if (c.code == 0) {
            EXPECT_EQ(kBody, g.body);
        }
    }
}

TEST(Redirect, LocationsThatCannotBeFollowed) {
    // A scheme that is not HTTP gives 3 (ErrProtocol), a broken host or port gives 2 (ErrURL). The
    // fetch ends with that code and not with the 302, so a caller can tell a bad Location from a
    // redirect that was not followed.
    struct Case {
        char const* name;
        char const* location;
        int code;
    } const cases[] = {
        {"ftp", "ftp://127.0.0.1/file.bin", 3},
        {"mailto", "mailto:someone@example.org", 3},
        {"port out of range", "http://127.0.0.1:99999/file.bin", 2},
        {"port 0", "http://127.0.0.1:0/file.bin", 2},
        {"junk after the port", "http://u:p@127.0.0.1:80abc/file.bin", 2},
        {"empty host", "http:///file.bin", 2},
    };
    for (Case const& c : cases) {
        SCOPED_TRACE(c.name);
        ScriptedServer server({answer(redirect(302, c.location)), answer(ok())});
        KvDownloaderConfig config;
        config.setFollowRedirects(5);
        EXPECT_EQ(c.code, fetch(config, base(server) + "/file.bin").code);
        // The one connection is the request that was redirected. The limit of 5 leaves room for
        // more, so it is the Location that stops the fetch.
        EXPECT_EQ(1, server.connections());
    }
}

// A Location without a path is the server's "/", and one ending in "/" has an empty file
// name: both are followed, as a browser would, and requested as written.
TEST(Redirect, LocationsWithoutAFileNameAreFollowed) {
    struct Case {
        char const* name;
        char const* location;  // after "http://127.0.0.1:port"
        char const* target;    // the request line's target of the second request
    } const cases[] = {
        {"no path", "", "/"},
        {"root", "/", "/"},
        {"folder", "/a/b/", "/a/b/"},
        {"query without a path", "?x=1", "/?x=1"},
    };
    for (Case const& c : cases) {
        SCOPED_TRACE(c.name);
        ScriptedServer server(answer(ok()));
        // The Location names the server's own port, known only once it listens.
        std::string const location = base(server) + c.location;
        ScriptedServer redirecting({answer(redirect(302, location))});
        KvDownloaderConfig config;
        config.setFollowRedirects(5);
        Got g = fetch(config, base(redirecting) + "/file.bin");
        EXPECT_EQ(0, g.code);
        EXPECT_EQ(kBody, g.body);
        ASSERT_TRUE(server.waitEnded(0, 5000));
        // Position 0 means the request starts with this line, and the line end in the pattern
        // makes sure nothing follows the version.
        EXPECT_EQ(0u, server.received(0).find(std::string("GET ") + c.target + " HTTP/1.1\r\n"))
            << server.received(0);
    }
}

// A Location with user information leads to the host after its last "@"; the user
// information is sent nowhere (not in the request line, the Host line or as credentials),
// and a server on the host named before the last "@" gets no connection.
TEST(Redirect, LocationWithUserInformationGoesToTheHostAfterTheLastAt) {
    // The decoy lives through all the forms and is counted once after the loop. Its body differs
    // from kBody, so a fetch that ended there would fail the body check too.
    ScriptedServer decoy(answer(ok("decoy")), ScriptedServer::Family::IPv4Second);
    // Without a listening decoy, the count of zero at the end would prove nothing.
    ASSERT_TRUE(decoy.listening());
    std::string const decoyAuthority = "127.0.0.2:" + std::to_string(decoy.port());
    struct Form {
        char const* name;
        std::string userinfo;  // before the target's host in the Location
        bool relative;         // "//authority/path" instead of "http://authority/path"
    } const forms[] = {
        {"user and password", "alice:s3cret@", false},
        {"user only", "alice@", false},
        {"host and port before the @", decoyAuthority + "@", false},
        {"several @", "alice:s3cret@" + decoyAuthority + "@", false},
        {"protocol-relative", "alice:s3cret@" + decoyAuthority + "@", true},
    };
    for (Form const& f : forms) {
        SCOPED_TRACE(f.name);
        ScriptedServer target(answer(ok()));
        std::string const authority = "127.0.0.1:" + std::to_string(target.port());
        std::string const location =
            std::string(f.relative ? "//" : "http://") + f.userinfo + authority + "/at/x.bin";
        ScriptedServer origin(answer(redirect(302, location)));
        KvDownloaderConfig config;
        config.setFollowRedirects(3);
        Got g = fetch(config, base(origin) + "/file.bin");
        ASSERT_EQ(0, g.code);
        EXPECT_EQ(kBody, g.body);
        EXPECT_EQ("http://" + authority + "/at/x.bin", g.lastURL);
        ASSERT_EQ(1, target.connections());
        ASSERT_TRUE(target.waitEnded(0, 2000));
        std::string const received = target.received(0);
        EXPECT_EQ(0u, received.find("GET /at/x.bin HTTP/1.1\r\n")) << received;
        EXPECT_NE(std::string::npos, received.find("\r\nHost: " + authority + "\r\n")) << received;
        EXPECT_EQ(std::string::npos, received.find('@')) << received;
        EXPECT_EQ(std::string::npos, received.find("alice")) << received;
        // Basic credentials travel in Base64, where "alice" cannot be read, so the search for the
        // name alone would miss them. The header name is searched for as well.
        EXPECT_EQ(std::string::npos, received.find("Authorization")) << received;
    }
    EXPECT_EQ(0, decoy.connections());
}

// The server's credentials go only to the host and port the caller named, whatever the
// scheme the other server asks for; each hop negotiates afresh.
TEST(Redirect, CredentialsStayWithTheOriginalHostAndPort) {
    struct Scheme {
        char const* name;
        std::string challenge;
    } const schemes[] = {
        {"Basic", kBasicChallenge},
        {"Digest",
         "HTTP/1.1 401 Unauthorized\r\nWWW-Authenticate: Digest realm=\"r\", "
         "nonce=\"abc\", qop=\"auth\"\r\nContent-Length: 0\r\n\r\n"},
        {"NTLM",
         "HTTP/1.1 401 Unauthorized\r\nWWW-Authenticate: NTLM\r\nContent-Length: "
         "0\r\n\r\n"},
    };
    for (Scheme const& scheme : schemes) {
        // Both variants count as another server: a different address, and the same address with a
        // different port.
        for (bool otherHost : {true, false}) {
            SCOPED_TRACE(std::string(scheme.name) +
                         (otherHost ? " at 127.0.0.2" : " at another port of 127.0.0.1"));
            ScriptedServer other(answer(scheme.challenge), otherHost
                                                               ? ScriptedServer::Family::IPv4Second
                                                               : ScriptedServer::Family::IPv4);
            ASSERT_TRUE(other.listening());
            // The origin first challenges, then redirects the request that carries the
            // credentials. They are thus in use before the hop, and their absence at the other
            // server is a decision of the client.
            ScriptedServer origin(
                {answer(kBasicChallenge), answer(redirect(302, base(other) + "/elsewhere.bin"))});
            KvDownloaderConfig config;
            config.setUsername("alice");
            config.setPassword("secret");
            config.setFollowRedirects(5);
            Got g = fetch(config, base(origin) + "/file.bin");
            // This 401 is the other server's, since the origin's own challenge was answered.
            EXPECT_EQ(401, g.code);
            ASSERT_TRUE(origin.waitEnded(1, 2000));
            EXPECT_NE(std::string::npos, origin.received(1).find("Authorization: Basic "));
            // No request there carries the credentials: the challenge is the result.
            EXPECT_EQ(1, other.connections());
            for (int i = 0; i < other.connections(); ++i) {
                ASSERT_TRUE(other.waitEnded(i, 2000));
                EXPECT_EQ("GET /elsewhere.bin HTTP/1.1", requestLine(other, i));
                EXPECT_EQ(std::string::npos, other.received(i).find("Authorization")) << i;
            }
        }
    }
}

TEST(Redirect, SameHostNegotiatesAgainAtTheNextHop) {
    // Four connections in order: challenge, redirect, challenge, body. The limit is one redirect
    // and the fetch still succeeds, so repeating a request with credentials does not count as a
    // hop.
    ScriptedServer origin({answer(kBasicChallenge), answer(redirect(303, "/next.bin")),
                           answer(kBasicChallenge), answer(ok())});
    KvDownloaderConfig config;
    config.setUsername("alice");
    config.setPassword("secret");
    config.setFollowRedirects(1);
    Got g = fetch(config, base(origin) + "/file.bin");
    ASSERT_EQ(0, g.code);
    EXPECT_EQ(kBody, g.body);
    ASSERT_TRUE(origin.waitEnded(3, 2000));
    EXPECT_EQ("GET /next.bin HTTP/1.1", requestLine(origin, 2));
    // The first request after the hop goes out without credentials although the host is the same;
    // they follow after its new challenge.
    EXPECT_EQ(std::string::npos, origin.received(2).find("Authorization"));
    EXPECT_NE(std::string::npos, origin.received(3).find("Authorization: Basic "));
}

// Through an HTTP proxy every hop goes to the proxy, with its credentials.
TEST(Redirect, ProxySettingsStayForEveryHop) {
    std::string const proxyChallenge =
        "HTTP/1.1 407 Proxy Authentication Required\r\nProxy-Authenticate: Basic "
        "realm=\"p\"\r\nContent-Length: 0\r\n\r\n";
    ScriptedServer proxy({answer(proxyChallenge),
                          answer(redirect(302, "http://127.0.0.2:8123/b.bin")),
                          answer(proxyChallenge), answer(ok())});
    KvDownloaderConfig config;
    config.setUseProxy(1);
    config.setProxy("127.0.0.1");
    config.setProxyPort(proxy.port());
    config.setProxyUsername("pu");
    config.setProxyPassword("pp");
    config.setFollowRedirects(2);
    Got g = fetch(config, "http://127.0.0.1:8080/a.bin");
    ASSERT_EQ(0, g.code);
    EXPECT_EQ("http://127.0.0.2:8123/b.bin", g.lastURL);
    ASSERT_TRUE(proxy.waitEnded(3, 2000));
    // A proxy needs the full URL in the request line. The last URL above is likewise the target's
    // and not the proxy's.
    EXPECT_EQ("GET http://127.0.0.2:8123/b.bin HTTP/1.1", requestLine(proxy, 3));
    EXPECT_NE(std::string::npos, proxy.received(3).find("Proxy-Authorization: Basic "));
    EXPECT_NE(std::string::npos, proxy.received(1).find("Proxy-Authorization: Basic "));
}

}  // namespace
