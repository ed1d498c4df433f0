// perform's redirects and "Expect: 100-continue" against scripted loopback servers: which
// method and body follow each redirect status, the caller's Authorization and Cookie
// lines off the origin, and the wait for a 100.

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "download/KvDownloader.h"
#include "download/KvDownloaderConfig.h"
#include "http/KvRequest.h"
#include "http/KvResponse.h"
#include "support/ScriptedServer.h"

using namespace QZ_HTTP;
using qztest::ScriptedServer;
using qztest::ServerScript;

namespace {

// Serves both as the body the client sends and as the text the scripts wait for. Its 17 bytes are
// what the Content-Length checks expect.
std::string const kBody = "name=value&more=1";
// The length of 4 is written by hand and must match "done".
std::string const kOk = "HTTP/1.1 200 OK\r\nContent-Length: 4\r\n\r\ndone";

// Scheme, host and port without a slash at the end; paths are appended, and the result is also
// compared with the response's final URL.
std::string base(ScriptedServer const& s) {
    return "http://" + std::string(s.host()) + ":" + std::to_string(s.port());
}

// Gives the value of the first line with this name, or "" if there is none. The leading line break
// in the search ties the match to the start of a line, so "Cookie" is not found inside "X-Cookie".
// The name is compared with its case as written.
std::string lineValue(std::string const& request, std::string const& name) {
    size_t at = request.find("\r\n" + name + ": ");
    if (at == std::string::npos) return "";
    // Skips the two bytes of the line break and the two of ": " besides the name: for "Cookie"
    // that is 6 + 4 = 10.
    at += name.size() + 4;
    return request.substr(at, request.find("\r\n", at) - at);
}

// Returns the raw bytes behind the first blank line. The result is "" both when nothing follows
// the head and when the head never ended, so callers wait for the connection to end first.
std::string afterHead(std::string const& request) {
    size_t end = request.find("\r\n\r\n");
    return end == std::string::npos ? "" : request.substr(end + 4);
}

// The script of one connection. withBody has to agree with what the client will send: if true for
// a request without kBody, the script would wait for bytes that do not come.
ServerScript answer(std::string const& response, bool withBody) {
    ServerScript s;
    s.waitFor("\r\n\r\n");
    if (withBody) s.waitFor(kBody);
    return s.send(response).close();
}

// Each redirect status with each method: the method of the next request and whether the
// body goes with it.
TEST(PerformRedirect, MethodAndBodyAfterEachStatus) {
    struct Case {
        int status;
        char const* method;
        char const* next;  // the method of the request after the redirect
        bool body;         // whether it carries the body
    } const cases[] = {
        {301, "POST", "GET", false},   {301, "PUT", "PUT", true},  {301, "HEAD", "HEAD", false},
        {302, "POST", "GET", false},   {302, "PUT", "PUT", true},  {302, "HEAD", "HEAD", false},
        {303, "POST", "GET", false},   {303, "PUT", "GET", false}, {303, "HEAD", "HEAD", false},
        {307, "POST", "POST", true},   {307, "PUT", "PUT", true},  {307, "HEAD", "HEAD", false},
        {308, "POST", "POST", true},   {308, "PUT", "PUT", true},  {308, "HEAD", "HEAD", false},
        {303, "DELETE", "GET", false},
    };
    for (Case const& c : cases) {
        SCOPED_TRACE(std::to_string(c.status) + " " + c.method);
        // The first request carries kBody for POST, PUT and also DELETE; a HEAD goes without.
        bool const sends = std::string(c.method) != "HEAD";
        // The Location is relative on purpose; perform has to resolve it against the first URL,
        // which the check of getURL below confirms.
        std::string const moved = "HTTP/1.1 " + std::to_string(c.status) +
                                  " Moved\r\nLocation: /next\r\nContent-Length: 0\r\n\r\n";
        // One script per connection, in order. The second waits for the body just when the case
        // expects it to be sent again.
        ScriptedServer server({answer(moved, sends), answer(kOk, c.body)});
        KvDownloaderConfig config;
        // Needed for the second request to happen: with the default configuration a 302 is handed
        // back as the response.
        config.setFollowRedirects(3);
        KvDownloader d(&config);
        KvRequest request(KvSimpleString((base(server) + "/first").c_str()));
        request.setMethod(c.method);
        if (sends) request.setBody(kBody.data(), kBody.size());
        KvResponse response;
        std::vector<unsigned char> body;
        EXPECT_EQ(0, d.perform(request, response, body, 5));
        EXPECT_EQ(200, response.getStatus());
        // The response names the URL that answered last, not the one the caller asked for.
        EXPECT_EQ(base(server) + "/next", std::string(response.getURL().c_str()));
        // Fatal because received(1) below needs a second connection to read from.
        ASSERT_EQ(2, server.connections());
        // The request is read after its connection has ended, so the comparison does not see half
        // of it.
        ASSERT_TRUE(server.waitEnded(1, 5000));
        std::string const second = server.received(1);
        EXPECT_EQ(std::string(c.next) + " /next HTTP/1.1", second.substr(0, second.find("\r\n")));
        if (c.body) {
            EXPECT_EQ(std::to_string(kBody.size()), lineValue(second, "Content-Length"));
            EXPECT_EQ(kBody, afterHead(second));
        } else {
            // The length line has to go together with the body. A POST answered by 303 becomes a
            // GET with neither, while one answered by 307 stays a POST with Content-Length 17.
            EXPECT_EQ("", lineValue(second, "Content-Length"));
            EXPECT_EQ("", afterHead(second));
        }
    }
}

// A 307 needs the body again: a source that cannot start over fails with 40.
TEST(PerformRedirect, ATemporaryRedirectNeedsTheBodyAgain) {
    std::string const moved = "HTTP/1.1 307 Moved\r\nLocation: /next\r\nContent-Length: 0\r\n\r\n";
    // The second script would accept a repeated body, so the failure comes from the client and not
    // from a missing server.
    ScriptedServer server({answer(moved, true), answer(kOk, true)});
    KvDownloaderConfig config;
    config.setFollowRedirects(3);
    KvDownloader d(&config);
    KvRequest request(KvSimpleString((base(server) + "/first").c_str()));
    request.setMethod("POST");
    // Set by the first read and never cleared: that read yields all 17 bytes and later ones return
    // 0, so the source has nothing left for a second request.
    bool done = false;
    request.setBodySource(
        [&done](char* buf, size_t) -> long {
            if (done) return 0;
            done = true;
            kBody.copy(buf, kBody.size());
            return static_cast<long>(kBody.size());
        },
        -1);
    KvResponse response;
    std::vector<unsigned char> body;
    EXPECT_EQ(40, d.perform(request, response, body, 5));
    // The call gives up before it opens a connection to /next.
    EXPECT_EQ(1, server.connections());
}

// The caller's Authorization and Cookie lines stay with the origin; its other lines go on.
TEST(PerformRedirect, AuthorizationAndCookieStayWithTheOrigin) {
    // A second loopback address makes this another host for the redirect. It outlives the loop but
    // has a script for one connection, which the "another host" case uses up.
    ScriptedServer other(answer(kOk, false), ScriptedServer::Family::IPv4Second);
    ASSERT_TRUE(other.listening());
    struct Case {
        char const* name;
        std::string location;
        bool kept;
    } const cases[] = {
        {"same origin", "/next", true},
        {"another host", base(other) + "/next", false},
    };
    for (Case const& c : cases) {
        SCOPED_TRACE(c.name);
        std::string const moved =
            "HTTP/1.1 302 Moved\r\nLocation: " + c.location + "\r\nContent-Length: 0\r\n\r\n";
        // The second script is used when the redirect stays here; in the other case the follow-up
        // goes to the other server.
        ScriptedServer server({answer(moved, false), answer(kOk, false)});
        KvDownloaderConfig config;
        config.setFollowRedirects(3);
        KvDownloader d(&config);
        KvRequest request(KvSimpleString((base(server) + "/first").c_str()));
        request.addHeader("Authorization", "Bearer secret");
        request.addHeader("Cookie", "session=1");
        request.addHeader("X-Trace", "t1");
        KvResponse response;
        std::vector<unsigned char> body;
        EXPECT_EQ(0, d.perform(request, response, body, 5));
        EXPECT_EQ(200, response.getStatus());
        // Picks where the follow-up request landed: the second connection of the same server
        // (index 1), or the first one of the other server (index 0).
        ScriptedServer const& next = c.kept ? server : other;
        int const i = c.kept ? 1 : 0;
        ASSERT_TRUE(next.waitEnded(i, 5000));
        std::string const second = next.received(i);
        EXPECT_EQ(c.kept ? "Bearer secret" : "", lineValue(second, "Authorization"));
        EXPECT_EQ(c.kept ? "session=1" : "", lineValue(second, "Cookie"));
        // Expected in both cases, which shows that the two lines are dropped by name and not the
        // caller's lines as a whole.
        EXPECT_EQ("t1", lineValue(second, "X-Trace"));
    }
}

// "Expect: 100-continue": the body waits for the 100; a final status instead leaves it
// unsent; after a second of silence it goes anyway.
TEST(PerformRedirect, ExpectContinueWaitsForTheHundred) {
    struct Case {
        char const* name;
        ServerScript script;
        int status;
        // Whether kBody must be among the bytes the server received after the head.
        bool bodySent;
        bool waited;  // the body went only after the one-second wait
    } const cases[] = {
        {"100, then the body",
         ServerScript()
             .waitFor("\r\n\r\n")
             .send("HTTP/1.1 100 Continue\r\n\r\n")
             .waitFor(kBody)
             .send(kOk)
             .close(),
         200, true, false},
        {"417 instead",
         ServerScript()
             .waitFor("\r\n\r\n")
             .send("HTTP/1.1 417 Expectation Failed\r\nContent-Length: 2\r\n\r\nno")
             .pause(300)
             .close(),
         417, false, false},
        {"silence", ServerScript().waitFor("\r\n\r\n").waitFor(kBody).send(kOk).close(), 200, true,
         true},
    };
    for (Case const& c : cases) {
        SCOPED_TRACE(c.name);
        ScriptedServer server(c.script);
        KvDownloaderConfig config;
        KvDownloader d(&config);
        KvRequest request(KvSimpleString((base(server) + "/up").c_str()));
        request.setMethod("PUT");
        request.addHeader("Expect", "100-continue");
        request.setBody(kBody.data(), kBody.size());
        KvResponse response;
        std::vector<unsigned char> body;
        // Taken right before perform so that starting the server does not count; the steady clock
        // is not moved by changes of the system time.
        auto const start = std::chrono::steady_clock::now();
        // A 417 is also a result of 0: the refusal is told by the status.
        EXPECT_EQ(0, d.perform(request, response, body, 5));
        long long const ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                                 std::chrono::steady_clock::now() - start)
                                 .count();
        EXPECT_EQ(c.status, response.getStatus());
        ASSERT_TRUE(server.waitEnded(0, 5000));
        EXPECT_EQ("100-continue", lineValue(server.received(0), "Expect"));
        // In the 417 case the head announced a body, yet nothing may follow it.
        EXPECT_EQ(c.bodySent ? kBody : "", afterHead(server.received(0)));
        if (c.waited) {
            // 900 and not 1000 leaves some slack for timers. The same number bounds the other
            // cases from above, and the 300 ms pause of the 417 script still fits below it.
            EXPECT_GE(ms, 900);
        } else {
            EXPECT_LT(ms, 900);
        }
    }
}

}  // namespace
