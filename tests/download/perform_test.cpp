// KvDownloader::perform against scripted loopback servers: the request heads and bodies as
// the server saw them (bytes written out here), every status as a response, methods and
// responses without a body, the URL as typed.

#include <gtest/gtest.h>

#include <functional>
#include <memory>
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

// Compared byte for byte through kDefaults. It must stay above kDefaults, because strings at
// namespace scope are initialised from top to bottom within a file.
std::string const kAgent = "Mozilla/4.0 (compatible;MSIE 5.0; Windows 98)";
// The library's default lines after the caller's, and the connection lines of a direct
// request without keep-alive.
std::string const kDefaults = "User-Agent: " + kAgent +
                              "\r\nAccept: */*\r\nPragma: no-cache\r\n"
                              "Cache-Control: no-cache,no-store\r\n";
// Kept apart from kDefaults because a caller can replace or remove those lines while these remain,
// and because the body's length or coding line comes after these.
std::string const kClose = "Proxy-Connection: Keep-Alive\r\nConnection: Close\r\n";

// Computes the length from body, so the two cannot disagree. fields is either empty or whole
// lines, each with its own line break; statusLine comes without one.
std::string withLength(std::string const& statusLine, std::string const& fields,
                       std::string const& body) {
    return statusLine + "\r\n" + fields + "Content-Length: " + std::to_string(body.size()) +
           "\r\n\r\n" + body;
}

// The prefix for request URLs, without a slash at the end; one case relies on that to ask for a
// URL with no path.
std::string base(ScriptedServer const& s) {
    return "http://" + std::string(s.host()) + ":" + std::to_string(s.port());
}

// Host and port without the scheme, the form in which they appear in the Host line.
std::string authority(ScriptedServer const& s) {
    return std::string(s.host()) + ":" + std::to_string(s.port());
}

// Copies by range and not as a C string, so a zero byte in a body would not cut the comparison
// short.
std::string text(std::vector<unsigned char> const& v) { return std::string(v.begin(), v.end()); }

// Waits for the request head and what follows it up to `until` (the body's last bytes),
// answers and closes.
ServerScript answering(std::string const& response, std::string const& until = "") {
    ServerScript s;
    s.waitFor("\r\n\r\n");
    // Requests with a body pass its last bytes here; otherwise the answer could go out, and the
    // connection close, before the server had read the whole request.
    if (!until.empty()) s.waitFor(until);
    return s.send(response).close();
}

// Replaces each "@HOST@" in pattern with the server's host:port.
std::string expand(std::string pattern, ScriptedServer const& s) {
    // The search resumes where the replacement starts. That ends because host:port does not
    // contain the placeholder, whose length is the 6 given to replace.
    for (size_t at = pattern.find("@HOST@"); at != std::string::npos;
         at = pattern.find("@HOST@", at))
        pattern.replace(at, 6, authority(s));
    return pattern;
}

// A body source that hands out `pieces` one per read, and can start over when rewindable.
struct PieceSource {
    std::vector<std::string> pieces;
    // Index of the piece to hand out next; equal to pieces.size() once the source is used up.
    size_t next = 0;
    int reads = 0;
    // Follows the contract of a body source: the number of bytes written, 0 at the end, -1 on
    // failure.
    long operator()(char* buf, size_t room) {
        ++reads;
        if (next == pieces.size()) return 0;
        std::string const& p = pieces[next++];
        // A piece that does not fit is an error and is not split, which keeps one read equal to
        // one piece; the chunked case depends on that for its chunk sizes. next has already moved
        // on, so the piece would not be offered again.
        if (p.size() > room) return -1;
        p.copy(buf, p.size());
        return static_cast<long>(p.size());
    }
};

// The request heads (and bodies) that reach the server, byte for byte.
TEST(Perform, RequestsAsTheServerSeesThem) {
    struct Case {
        char const* name;
        // Runs on a request that has its URL and nothing else, just before perform.
        std::function<void(KvRequest&)> setUp;
        std::string until;     // the last bytes of the request
        std::string expected;  // "@HOST@" stands for host:port
    };
    Case const cases[] = {
        {"plain GET", [](KvRequest&) {}, "",
         "GET /p HTTP/1.1\r\nHost: @HOST@\r\n" + kDefaults + kClose + "\r\n"},
        {"HEAD", [](KvRequest& r) { r.setMethod("HEAD"); }, "",
         "HEAD /p HTTP/1.1\r\nHost: @HOST@\r\n" + kDefaults + kClose + "\r\n"},
        {"any token as the method", [](KvRequest& r) { r.setMethod("PROPFIND"); }, "",
         "PROPFIND /p HTTP/1.1\r\nHost: @HOST@\r\n" + kDefaults + kClose + "\r\n"},
        {"caller's lines after Host, in order",
         [](KvRequest& r) {
             // Added in an order that is neither alphabetical nor grouped, so any sorting by the
             // library would show in the comparison.
             r.addHeader("X-B", "2");
             r.addHeader("Authorization", "Bearer tok");
             r.addHeader("X-A", "1");
         },
         "",
         "GET /p HTTP/1.1\r\nHost: @HOST@\r\nX-B: 2\r\nAuthorization: Bearer tok\r\nX-A: 1\r\n" +
             kDefaults + kClose + "\r\n"},
        {"caller's Host replaces the library's",
         [](KvRequest& r) {
             r.addHeader("X-A", "1");
             // Added after X-A but expected before it: the caller's Host takes the place of the
             // library's line at the top, and there is no second one.
             r.addHeader("Host", "example.test");
         },
         "", "GET /p HTTP/1.1\r\nHost: example.test\r\nX-A: 1\r\n" + kDefaults + kClose + "\r\n"},
        {"defaults replaced and removed",
         [](KvRequest& r) {
             r.setHeader("User-Agent", "me/1");
             r.setHeader("Accept", "application/json");
             r.setHeader("Pragma", nullptr);
             r.setHeader("Cache-Control", nullptr);
         },
         "",
         "GET /p HTTP/1.1\r\nHost: @HOST@\r\nUser-Agent: me/1\r\nAccept: application/json\r\n" +
             kClose + "\r\n"},
        {"POST from memory: Content-Length",
         [](KvRequest& r) {
             r.setMethod("POST");
             r.addHeader("Content-Type", "application/json");
             // The 7 counts the characters of {"a":1} and comes back as the Content-Length.
             r.setBody("{\"a\":1}", 7);
         },
         "{\"a\":1}",
         "POST /p HTTP/1.1\r\nHost: @HOST@\r\nContent-Type: application/json\r\n" + kDefaults +
             kClose + "Content-Length: 7\r\n\r\n{\"a\":1}"},
        {"PUT with an empty body",
         [](KvRequest& r) {
             r.setMethod("PUT");
             // An empty body is not the same as no body: this request states Content-Length: 0,
             // while the plain GET has no such line.
             r.setBody(nullptr, 0);
         },
         "",
         "PUT /p HTTP/1.1\r\nHost: @HOST@\r\n" + kDefaults + kClose + "Content-Length: 0\r\n\r\n"},
        {"source of known length",
         [](KvRequest& r) {
             r.setMethod("PUT");
             // The declared 8 is the sum of the pieces, 3 + 5. With a known length they are sent
             // back to back without any framing.
             r.setBodySource(PieceSource{{"abc", "defgh"}}, 8);
         },
         "defgh",
         "PUT /p HTTP/1.1\r\nHost: @HOST@\r\n" + kDefaults + kClose +
             "Content-Length: 8\r\n\r\nabcdefgh"},
        {"source of unknown length: chunked",
         [](KvRequest& r) {
             r.setMethod("POST");
             // Each read becomes one chunk with its size in hex: "abc" gives 3 and the twenty x
             // give 14, since 20 is 0x14. The zero chunk then closes the body, and the server
             // waits for it.
             r.setBodySource(PieceSource{{"abc", std::string(20, 'x')}}, -1);
         },
         "0\r\n\r\n",
         "POST /p HTTP/1.1\r\nHost: @HOST@\r\n" + kDefaults + kClose +
             "Transfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n14\r\n" + std::string(20, 'x') +
             "\r\n0\r\n\r\n"},
    };
    for (Case const& c : cases) {
        SCOPED_TRACE(c.name);
        // A server per case, so index 0 below is this case's own request.
        ScriptedServer server(answering(withLength("HTTP/1.1 200 OK", "", "ok"), c.until));
        KvDownloaderConfig config;
        KvDownloader d(&config);
        KvRequest request(KvSimpleString((base(server) + "/p").c_str()));
        c.setUp(request);
        KvResponse response;
        std::vector<unsigned char> body;
        EXPECT_EQ(0, d.perform(request, response, body, 5));
        EXPECT_EQ(200, response.getStatus());
        // The script must be over before the bytes are compared, or the end of a body might still
        // be on its way.
        ASSERT_TRUE(server.waitEnded(0, 5000));
        // The placeholder can be filled in only now, because the port is known once the server
        // runs.
        EXPECT_EQ(expand(c.expected, server), server.received(0));
    }
}

// A header line that could split the request, or a name that is no token, is refused and
// never sent.
TEST(Perform, HeaderInjectionIsRefusedAndNeverSent) {
    // Starts without a URL; the same object is sent further down, so the server's view proves that
    // the refused calls left nothing behind in it.
    KvRequest request;
    // A full line break, a lone line feed and a lone carriage return are tried separately, since a
    // check for the pair alone would let the other two through.
    EXPECT_EQ(0, request.addHeader("X-A", "1\r\nX-Evil: 1"));
    EXPECT_EQ(0, request.addHeader("X-A", "1\nX-Evil: 1"));
    EXPECT_EQ(0, request.addHeader("X-A", "1\rX-Evil: 1"));
    // The name is checked as well as the value: here a line break, then a space, a colon and an
    // empty name.
    EXPECT_EQ(0, request.setHeader("X-Evil\r\nX-B", "1"));
    EXPECT_EQ(0, request.addHeader("X Evil", "1"));
    EXPECT_EQ(0, request.addHeader("X-Evil:", "1"));
    EXPECT_EQ(0, request.addHeader("", "1"));
    // The refused method must leave the old one in place; the request below still goes out as GET.
    EXPECT_EQ(0, request.setMethod("GET /x HTTP/1.1\r\nX-Evil: 1\r\n"));
    // These two are well formed but refused too: the library writes them itself from the body it
    // was given, and a second, different statement would make the end of the body ambiguous.
    EXPECT_EQ(0, request.addHeader("Content-Length", "5"));
    EXPECT_EQ(0, request.addHeader("Transfer-Encoding", "chunked"));
    // A valid line after all the refusals returns 1 and is the one caller's line the server sees.
    EXPECT_EQ(1, request.addHeader("X-Ok", "fine"));
    ScriptedServer server(answering(withLength("HTTP/1.1 200 OK", "", "")));
    // Set late because the server, and with it the port, did not exist when the request was made.
    request.setURL(KvSimpleString((base(server) + "/p").c_str()));
    KvDownloaderConfig config;
    KvDownloader d(&config);
    KvResponse response;
    std::vector<unsigned char> body;
    EXPECT_EQ(0, d.perform(request, response, body, 5));
    ASSERT_TRUE(server.waitEnded(0, 5000));
    EXPECT_EQ(
        expand("GET /p HTTP/1.1\r\nHost: @HOST@\r\nX-Ok: fine\r\n" + kDefaults + kClose + "\r\n",
               server),
        server.received(0));
}

// Every final status is a response: result 0, the status, the head and the whole body.
TEST(Perform, EveryStatusIsAResponseWithItsBody) {
    struct Case {
        char const* name;
        std::string response;
        int status;
        // The body after any transfer coding is removed. In the chunked case the pieces of 5 and 2
        // bytes join to the 7 of {"e":1}.
        std::string body;
    } const cases[] = {
        {"404 with a length",
         withLength("HTTP/1.1 404 Not Found", "Content-Type: text/html\r\n", "<h1>no</h1>"), 404,
         "<h1>no</h1>"},
        {"500 chunked",
         "HTTP/1.1 500 Internal Server Error\r\nTransfer-Encoding: chunked\r\n\r\n"
         "5\r\n{\"e\":\r\n2\r\n1}\r\n0\r\n\r\n",
         500, "{\"e\":1}"},
        {"401 without a challenge the library can answer",
         withLength("HTTP/1.1 401 Unauthorized", "WWW-Authenticate: Bearer realm=\"api\"\r\n",
                    "denied"),
         401, "denied"},
        {"407 from an origin server", withLength("HTTP/1.1 407 Who", "", "who"), 407, "who"},
        {"302 not followed", withLength("HTTP/1.1 302 Found", "Location: /elsewhere\r\n", "moved"),
         302, "moved"},
        {"body until the server closes", "HTTP/1.0 200 OK\r\n\r\nall of it", 200, "all of it"},
        {"201 with a Location", withLength("HTTP/1.1 201 Created", "Location: /n/1\r\n", "{}"), 201,
         "{}"},
    };
    for (Case const& c : cases) {
        SCOPED_TRACE(c.name);
        ScriptedServer server(answering(c.response));
        // Left at its defaults, under which redirects are not followed; the 302 case needs that to
        // get its own body back.
        KvDownloaderConfig config;
        KvDownloader d(&config);
        KvRequest request(KvSimpleString((base(server) + "/x").c_str()));
        KvResponse response;
        std::vector<unsigned char> body;
        // Result 0 means that a response arrived, even for 404 or 500; callers have to look at the
        // status to learn how the request fared.
        EXPECT_EQ(0, d.perform(request, response, body, 5));
        EXPECT_EQ(c.status, response.getStatus());
        EXPECT_EQ(c.body, text(body));
        // Counts decoded bytes: 7 for the chunked case, not the longer coded text.
        EXPECT_EQ(static_cast<long long>(c.body.size()), response.getBodyBytes());
        // The URL stays the one asked for, even where a 302 or a 201 carried a Location.
        EXPECT_EQ(base(server) + "/x", std::string(response.getURL().c_str()));
    }
}

// The response holds the final head whole: every line in order, repeats kept, values
// trimmed; reason and version.
TEST(Perform, TheResponseHoldsTheFinalHead) {
    ScriptedServer server(answering(
        "HTTP/1.0 200 Fine Here\r\nETag: \"v1\"\r\nSet-Cookie: a=1\r\nSet-Cookie:   b=2  \r\n"
        "Content-Type: text/plain\r\nContent-Length: 2\r\n\r\nhi"));
    KvDownloaderConfig config;
    KvDownloader d(&config);
    KvRequest request(KvSimpleString((base(server) + "/x").c_str()));
    KvResponse response;
    std::vector<unsigned char> body;
    // Fatal, because everything below reads from this response.
    ASSERT_EQ(0, d.perform(request, response, body, 5));
    EXPECT_EQ(200, response.getStatus());
    EXPECT_EQ("Fine Here", std::string(response.getReason().c_str()));
    // The version is one number with the dot left out: HTTP/1.0 gives 10.
    EXPECT_EQ(10, response.getVersion());
    // The server wrote "ETag", so names are found whatever their case. The quotes belong to the
    // value and stay.
    EXPECT_EQ("\"v1\"", std::string(response.getHeader("etag").c_str()));
    std::vector<KvSimpleString> cookies = response.getHeaders("Set-Cookie");
    // Guards the two subscripts that follow.
    ASSERT_EQ(2u, cookies.size());
    EXPECT_EQ("a=1", std::string(cookies[0].c_str()));
    // The server sent blanks on both sides of this value; they are not part of it.
    EXPECT_EQ("b=2", std::string(cookies[1].c_str()));
    // ETag, two Set-Cookie lines, Content-Type and Content-Length make 5. Indexes start at 0 and
    // repeats have their own, so Content-Type is number 3.
    ASSERT_EQ(5, response.getHeaderCount());
    EXPECT_EQ("Content-Type", std::string(response.getHeaderName(3).c_str()));
    EXPECT_EQ("hi", text(body));
}

// HEAD reads no body whatever the head says, nor do 204 and 304; each leaves the
// connection for the next request.
TEST(Perform, ResponsesWithoutABodyLeaveTheConnectionReusable) {
    struct Case {
        char const* name;
        char const* method;
        // The heads announce bodies that the script never sends. A client that believed
        // Content-Length: 123456 would wait for bytes that do not come, or take the next answer
        // for them.
        std::string response;
        int status;
    } const cases[] = {
        {"HEAD with a length", "HEAD",
         "HTTP/1.1 200 OK\r\nContent-Length: 123456\r\nContent-Type: x/y\r\n\r\n", 200},
        {"HEAD chunked", "HEAD", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n", 200},
        {"HEAD with neither", "HEAD", "HTTP/1.1 200 OK\r\n\r\n", 200},
        {"204", "GET", "HTTP/1.1 204 No Content\r\nContent-Length: 10\r\n\r\n", 204},
        {"304", "GET", "HTTP/1.1 304 Not Modified\r\nETag: \"v\"\r\nContent-Length: 10\r\n\r\n",
         304},
    };
    std::string const next = withLength("HTTP/1.1 200 OK", "", "second");
    for (Case const& c : cases) {
        SCOPED_TRACE(c.name);
        // One script for one connection: it answers two heads in turn and has no close, so the
        // second request depends on the client keeping the connection.
        ScriptedServer server(
            ServerScript().waitFor("\r\n\r\n").send(c.response).waitFor("\r\n\r\n").send(next));
        KvDownloaderConfig config;
        // Needed because a request without keep-alive asks for Connection: Close.
        config.setKeepAlive(1);
        KvDownloader d(&config);
        KvRequest request(KvSimpleString((base(server) + "/x").c_str()));
        request.setMethod(c.method);
        KvResponse response;
        std::vector<unsigned char> body;
        EXPECT_EQ(0, d.perform(request, response, body, 5));
        EXPECT_EQ(c.status, response.getStatus());
        EXPECT_EQ(0u, body.size());
        // The connection was put aside as soon as the head was read, ready for the next call.
        EXPECT_EQ(1, d.getKeptCount());
        KvRequest second(KvSimpleString((base(server) + "/y").c_str()));
        EXPECT_EQ(0, d.perform(second, response, body, 5));
        // Exactly this text shows that nothing of the first response was left in the stream.
        EXPECT_EQ("second", text(body));
        EXPECT_EQ(1, d.isLastReused());
        // The server's own count confirms what isLastReused claims on the client's side.
        EXPECT_EQ(1, server.connections());
    }
}

// perform sends the URL as typed: only controls, space and bytes from 0x7F up are escaped;
// a URL without a path asks for "/".
TEST(Perform, TheURLGoesAsTyped) {
    struct Case {
        char const* name;
        // What the caller typed. It may be empty or start with "?"; in both cases the expected
        // target gains the missing "/".
        std::string rest;    // after http://host:port
        std::string target;  // of the request line
    } const cases[] = {
        {"query kept", "/a?b=1&c=%20&d=~x", "/a?b=1&c=%20&d=~x"},
        {"no path", "", "/"},
        {"query without a path", "?q=1", "/?q=1"},
        {"folder", "/dir/", "/dir/"},
        {"space and UTF-8 escaped", "/a b/\xc3\xa9", "/a%20b/%C3%A9"},
        {"fragment dropped", "/a#frag", "/a"},
        {"other printable bytes kept", "/x|y^{z}", "/x|y^{z}"},
    };
    for (Case const& c : cases) {
        SCOPED_TRACE(c.name);
        ScriptedServer server(answering(withLength("HTTP/1.1 200 OK", "", "")));
        KvDownloaderConfig config;
        KvDownloader d(&config);
        // Appended without any escaping by the test. An escape typed by the caller, like %20, must
        // arrive unchanged and not as %2520, since "%" is itself a printable byte.
        KvRequest request(KvSimpleString((base(server) + c.rest).c_str()));
        KvResponse response;
        std::vector<unsigned char> body;
        EXPECT_EQ(0, d.perform(request, response, body, 5));
        ASSERT_TRUE(server.waitEnded(0, 5000));
        std::string r = server.received(0);
        // Compares just the request line, up to the first line break; the other lines are covered
        // by RequestsAsTheServerSeesThem.
        EXPECT_EQ("GET " + c.target + " HTTP/1.1", r.substr(0, r.find("\r\n")));
    }
}

// get keeps its URL rules: with encoding on, "?", "=" and "&" are escaped.
TEST(Perform, GetKeepsItsEncodingOfTheURL) {
    ScriptedServer server(answering(withLength("HTTP/1.1 200 OK", "", "")));
    KvDownloaderConfig config;
    KvDownloader d(&config);
    std::vector<unsigned char> body;
    // The counterpart of the "query kept" case above: perform would send this URL's query as it
    // is.
    EXPECT_EQ(0, d.get(KvSimpleString((base(server) + "/a?b=1&c").c_str()), body, 5));
    ASSERT_TRUE(server.waitEnded(0, 5000));
    std::string r = server.received(0);
    // "?" becomes %3F, "=" becomes %3D and "&" becomes %26, so the server sees one path and no
    // query.
    EXPECT_EQ("GET /a%3Fb%3D1%26c HTTP/1.1", r.substr(0, r.find("\r\n")));
}

}  // namespace

namespace {

// The block a body moves through is kept from call to call; a sink that calls the same
// downloader again while it holds the bytes it was handed must still find them intact.
TEST(Perform, ASinkMayCallTheDownloaderAgain) {
    // Same length, different letter: if the nested call wrote over the outer bytes, an "i" would
    // turn up in seen, and no size check could tell the difference.
    std::string const outer(3000, 'o');
    std::string const inner(3000, 'i');
    // In the order of the connections: /warm, /outer, then /in from inside the sink.
    ScriptedServer server({answering(withLength("HTTP/1.1 200 OK", "", outer)),
                           answering(withLength("HTTP/1.1 200 OK", "", outer)),
                           answering(withLength("HTTP/1.1 200 OK", "", inner))});
    KvDownloaderConfig config;
    KvDownloader downloader(&config);
    std::vector<unsigned char> first;
    KvResponse warm;
    // This call comes first so that the downloader already holds a block from an earlier body when
    // the outer call begins.
    ASSERT_EQ(0, downloader.perform(KvRequest(KvSimpleString((base(server) + "/warm").c_str())),
                                    warm, first, 5));
    EXPECT_EQ(outer, text(first));

    // Filled by the sink through references: seen gathers the outer body over all sink calls,
    // nested holds the inner one.
    std::string seen, nested;
    int rc = downloader.get(
        KvSimpleString((base(server) + "/outer").c_str()),
        [&](const unsigned char* data, size_t n) {
            // A copy taken before the nested call, to compare with what the same pointer shows
            // afterwards.
            std::string const before(reinterpret_cast<char const*>(data), n);
            // The sink may run several times for one body. Once the nested call has delivered its
            // text, later runs skip it, which matters because the server has a single script for
            // /in.
            if (nested.empty()) {
                std::vector<unsigned char> got;
                KvResponse response;
                // The same downloader is entered while its get is still on the stack; a second
                // downloader here would not exercise the shared block.
                if (downloader.perform(KvRequest(KvSimpleString((base(server) + "/in").c_str())),
                                       response, got, 5) == 0)
                    nested = text(got);
            }
            // The bytes this call was handed, read again after the nested call.
            seen.append(reinterpret_cast<char const*>(data), n);
            return before == std::string(reinterpret_cast<char const*>(data), n);
        },
        5);
    EXPECT_EQ(0, rc);
    // Compared with == inside EXPECT_TRUE so that a failure prints a short note and not two texts
    // of 3000 characters.
    EXPECT_TRUE(inner == nested) << nested.size() << " bytes from the nested call";
    EXPECT_TRUE(outer == seen) << seen.substr(0, 40);
}

}  // namespace
