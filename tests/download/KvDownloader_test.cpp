// KvDownloader::get against a scripted loopback server: result codes, what is
// placed in the caller's buffer, the byte count of the overload, and cleanup
// on every path (the sanitizer build checks for leaks).

#include "download/KvDownloader.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "download/KvDownloaderConfig.h"
#include "support/ChunkedCoding.h"
#include "support/PeerProcess.h"
#include "support/ScriptedServer.h"

using namespace QZ_HTTP;
using qztest::ScriptedServer;
using qztest::ServerScript;

namespace {

// Marks buffer bytes that get has not touched. It lies outside the letters a to z that body()
// produces, so the two cannot be confused.
const unsigned char kFill = 0xA5;

// Repeats the alphabet, byte i being 'a' + i % 26, so bytes lost or shifted show up unless the
// shift is a multiple of 26: byte 25 is z and byte 26 is a again.
std::string body(size_t n) {
    std::string s(n, '\0');
    for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>('a' + i % 26);
    return s;
}

std::string ok(std::string const& b) {
    return "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(b.size()) + "\r\n\r\n" + b;
}

// Waits for the blank line that ends the request head before sending, then closes the connection.
ServerScript answer(std::string const& bytes) {
    return ServerScript().waitFor("\r\n\r\n").send(bytes).close();
}

std::string url(ScriptedServer const& s, char const* path = "/file.bin") {
    return "http://127.0.0.1:" + std::to_string(s.port()) + path;
}

struct Result {
    int code;
    long long bodyBytes;
    std::vector<unsigned char> buffer;
};

// Runs one download into a buffer filled with kFill. Without settings it uses a config of its own;
// a caller passes one to choose options or keep them over several calls.
Result fetch(std::string const& u, size_t length, unsigned int timeOut = 2,
             KvDownloaderConfig* settings = nullptr) {
    KvDownloaderConfig own;
    KvDownloaderConfig* config = settings ? settings : &own;
    KvDownloader d(config);
    Result r{-1, -1, std::vector<unsigned char>(length, kFill)};
    r.code = d.get(KvSimpleString(u.c_str()), r.buffer.data(), static_cast<int>(length), timeOut,
                   r.bodyBytes);
    // The cache is on by default, so 0 here shows that downloading into a buffer turns it off in
    // the caller's own config and leaves it off.
    EXPECT_EQ(0, config->isUseCache());
    return r;
}

TEST(KvDownloader, BodySmallerAndLargerThanTheBuffer) {
    std::string b = body(3000);
    struct {
        char const* name;
        std::string response;
        size_t length;
    } cases[] = {{"plain into 4096", ok(b), 4096},
                 {"plain into 100", ok(b), 100},
                 {"plain into exactly 3000", ok(b), 3000},
                 {"chunked into 4096", qztest::chunkedResponse(b, 700), 4096},
                 {"chunked into 100", qztest::chunkedResponse(b, 700), 100},
                 {"until close into 4096", "HTTP/1.1 200 OK\r\n\r\n" + b, 4096}};
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        ScriptedServer server(answer(c.response));
        Result r = fetch(url(server), c.length);
        ASSERT_EQ(0, r.code);
        // The count is the length of the whole body, even when the buffer took only 100 bytes of
        // it.
        EXPECT_EQ(3000, r.bodyBytes);
        // For 4096 this is 3000 and the last 1096 bytes must still hold kFill; for 100 it is 100
        // and no tail is left to check.
        size_t placed = std::min(c.length, b.size());
        EXPECT_EQ(b.substr(0, placed), std::string(r.buffer.begin(), r.buffer.begin() + placed));
        for (size_t i = placed; i < c.length; ++i) ASSERT_EQ(kFill, r.buffer[i]) << i;
    }
}

TEST(KvDownloader, BlanksAroundTheUrlAndTheShortOverload) {
    ScriptedServer server(answer(ok("hi")));
    KvDownloaderConfig config;
    KvDownloader d(&config);
    // Zeroed so that the two body bytes are followed by a terminator and can be read as a C string
    // below.
    unsigned char buffer[8] = {0};
    std::string u = " \t" + url(server) + "\r\n ";
    EXPECT_EQ(0, d.get(KvSimpleString(u.c_str()), buffer, sizeof buffer, 2));
    EXPECT_EQ("hi", std::string(reinterpret_cast<char*>(buffer)));
    // Position 0 means the request starts with this line, so the blanks around the URL did not
    // reach the server.
    EXPECT_EQ(0u, server.received(0).find("GET /file.bin HTTP/1.1\r\n"));
}

TEST(KvDownloader, ResultCodes) {
    // HTTP statuses come back unchanged, 302 too, since redirects are not followed by default. The
    // smaller codes tell where an exchange broke: 24 for a close before any head, 25 for an
    // unusable head, 7 for a body cut short, 30 and 13 for a time-out in the head and in the body.
    struct {
        char const* name;
        ServerScript script;
        int code;
    } cases[] = {
        {"404", answer("HTTP/1.1 404 Not Found\r\nContent-Length: 3\r\n\r\nno!"), 404},
        {"302", answer("HTTP/1.1 302 Found\r\nLocation: /x\r\nContent-Length: 0\r\n\r\n"), 302},
        {"401 without schemes", answer("HTTP/1.1 401 Unauthorized\r\nContent-Length: 0\r\n\r\n"),
         401},
        {"no head", ServerScript().waitFor("\r\n\r\n").close(), 24},
        {"not HTTP", answer("hello there\r\n\r\n"), 25},
        {"truncated body", answer("HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\nonly this"), 7},
        {"negative length", answer("HTTP/1.1 200 OK\r\nContent-Length: -4\r\n\r\n"), 25},
        {"silent head", ServerScript().waitFor("\r\n\r\n").waitForClose(), 30},
        {"silent body",
         ServerScript()
             .waitFor("\r\n\r\n")
             .send("HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\nsome")
             .waitForClose(),
         13},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        ScriptedServer server(c.script);
        // A short time-out, because the silent cases wait it out. Sixteen bytes are more than
        // either partial body, so there is a tail to check.
        Result r = fetch(url(server), 16, 1);
        EXPECT_EQ(c.code, r.code);
        if (c.code == 7 || c.code == 13) {
            // A failed body leaves a prefix of what arrived in the buffer, counted by
            // bodyBytes, and the rest of the buffer unchanged.
            std::string arrived = c.code == 7 ? "only this" : "some";
            ASSERT_GE(r.bodyBytes, 0);
            ASSERT_LE(r.bodyBytes, static_cast<long long>(arrived.size()));
            // After a cut, all 9 bytes of "only this" must be counted. After a time-out this test
            // accepts any prefix of "some", from 0 to 4 bytes.
            if (c.code == 7) {
                EXPECT_EQ(static_cast<long long>(arrived.size()), r.bodyBytes);
            }
            size_t placed = static_cast<size_t>(r.bodyBytes);
            EXPECT_EQ(arrived.substr(0, placed),
                      std::string(r.buffer.begin(), r.buffer.begin() + placed));
            for (size_t i = placed; i < r.buffer.size(); ++i) ASSERT_EQ(kFill, r.buffer[i]) << i;
        }
    }
}

TEST(KvDownloader, UrlAndProtocolFailures) {
    KvDownloaderConfig config;
    EXPECT_EQ(2, fetch("", 8, 1, &config).code);
    EXPECT_EQ(2, fetch("http://host.invalid", 8, 1, &config).code);  // no path
    // With encoding off the blank in the path is not turned into %20, and the URL is refused with
    // 2. The config is shared, so encoding is switched back on for the calls that follow.
    config.setEncodeURL(0);
    EXPECT_EQ(2, fetch("http://127.0.0.1/a b", 8, 1, &config).code);
    config.setEncodeURL(1);
    EXPECT_EQ(3, fetch("ftp://127.0.0.1/f", 8, 1, &config).code);
    // The port is picked as a free one, so nothing should be listening and the connection attempt
    // fails with 22.
    EXPECT_EQ(22, fetch("http://127.0.0.1:" + std::to_string(qztest::freeLoopbackPort()) + "/f", 8,
                        1, &config)
                      .code);
}

TEST(KvDownloader, EncodesTheUrlUnlessSwitchedOff) {
    ScriptedServer server(answer(ok("x")));
    KvDownloaderConfig config;
    Result r = fetch(url(server, "/a b.txt"), 4, 2, &config);
    EXPECT_EQ(0, r.code);
    EXPECT_EQ(0u, server.received(0).find("GET /a%20b.txt HTTP/1.1\r\n"));
}

// The host and port are never escaped: an IPv6 literal works with encoding on and off,
// and the path is still escaped.
TEST(KvDownloader, IPv6LiteralWithEncodingOnAndOff) {
    for (int encode : {1, 0}) {
        ScriptedServer server(answer(ok("six")), ScriptedServer::Family::IPv6);
        // Some machines have no IPv6 loopback; there the test is skipped, not failed.
        if (!server.listening()) GTEST_SKIP() << "no IPv6 loopback";
        KvDownloaderConfig config;
        config.setEncodeURL(encode);
        // The percent sign is not followed by two hex digits. Encoding turns it into %25, and
        // without encoding it goes out as it is.
        std::string const u = "http://[::1]:" + std::to_string(server.port()) + "/a%b.txt";
        Result r = fetch(u, 8, 2, &config);
        EXPECT_EQ(0, r.code) << "encode " << encode;
        EXPECT_EQ(3, r.bodyBytes);
        std::string const target = encode ? "/a%25b.txt" : "/a%b.txt";
        // The Host field must keep the brackets as well as the port.
        EXPECT_EQ(0u, server.received(0).find("GET " + target + " HTTP/1.1\r\nHost: [::1]:" +
                                              std::to_string(server.port()) + "\r\n"))
            << server.received(0);
    }
}

TEST(KvDownloader, NullOrEmptyBufferStillReadsTheBody) {
    ScriptedServer server(answer(ok(body(5000))));
    KvDownloaderConfig config;
    KvDownloader d(&config);
    long long n = 0;
    // A length of 100 comes with a null pointer: nothing may be stored, yet the body is read to
    // its end and counted.
    EXPECT_EQ(0, d.get(KvSimpleString(url(server).c_str()), nullptr, 100, 2, n));
    EXPECT_EQ(5000, n);
}

}  // namespace
