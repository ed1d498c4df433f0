// KvDownloader::get into a growing vector (with its limit) and through a callback,
// against a scripted loopback server.

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <vector>

#include "download/KvDownloader.h"
#include "download/KvDownloaderConfig.h"
#include "support/ChunkedCoding.h"
#include "support/ScriptedServer.h"

using namespace QZ_HTTP;
using qztest::ScriptedServer;
using qztest::ServerScript;

namespace {

std::string body(size_t n) {
    std::string s(n, '\0');
    for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>('a' + i % 26);
    return s;
}

std::string head(char const* fields) {
    return std::string("HTTP/1.1 200 OK\r\n") + fields + "\r\n";
}

std::string ok(std::string const& b) {
    return head(("Content-Length: " + std::to_string(b.size()) + "\r\n").c_str()) + b;
}

ServerScript answer(std::string const& bytes) {
    return ServerScript().waitFor("\r\n\r\n").send(bytes).close();
}

// Sends bytes, then stays open and silent: a client that reads on runs into its time-out.
// The bytes sent exceed the 64 KiB block through which a body is read, so that a first
// block arrives whole.
ServerScript answerAndHang(std::string const& bytes) {
    return ServerScript().waitFor("\r\n\r\n").send(bytes).waitForClose();
}

KvSimpleString url(ScriptedServer const& s) {
    return KvSimpleString(("http://127.0.0.1:" + std::to_string(s.port()) + "/f").c_str());
}

TEST(GetIntoVector, GrowsToTheBodyUpToTheLimit) {
    std::string const big = body(200000);
    struct {
        char const* name;
        ServerScript script;
        size_t maxBytes;
        int code;
        std::string expected;  // the vector afterwards
    } cases[] = {
        {"Content-Length", answer(ok(big)), KvDownloader::kDefaultMaxBytes, 0, big},
        {"chunked", answer(qztest::chunkedResponse(big, 1000)), KvDownloader::kDefaultMaxBytes, 0,
         big},
        {"until close", answer(head("") + big), KvDownloader::kDefaultMaxBytes, 0, big},
        {"empty", answer(ok("")), 10, 0, ""},
        {"exactly the limit", answer(ok(body(100))), 100, 0, body(100)},
        {"exactly the limit, chunked", answer(qztest::chunkedResponse(body(100), 7)), 100, 0,
         body(100)},
        // Refused on the Content-Length before any byte is read.
        {"Content-Length over the limit", answer(ok(body(101))), 100, 37, ""},
        // Found while reading: the first maxBytes bytes stay, the rest is not waited for.
        {"chunked over the limit",
         answerAndHang(head("Transfer-Encoding: chunked\r\n") +
                       qztest::chunksOf(body(100000), {1000})),
         100, 37, body(100)},
        {"until close over the limit", answerAndHang(head("") + body(100000)), 4096, 37,
         body(4096)},
        {"truncated", answer(head("Content-Length: 100\r\n") + "only this"),
         KvDownloader::kDefaultMaxBytes, 7, "only this"},
        {"404", answer("HTTP/1.1 404 Not Found\r\nContent-Length: 3\r\n\r\nno!"),
         KvDownloader::kDefaultMaxBytes, 404, ""},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        ScriptedServer server(c.script);
        KvDownloaderConfig config;
        KvDownloader d(&config);
        std::vector<unsigned char> got(3, 'X');  // cleared by get
        EXPECT_EQ(c.code, d.get(url(server), got, 5, c.maxBytes));
        EXPECT_EQ(c.expected, std::string(got.begin(), got.end()));
    }
}

TEST(GetIntoVector, InvalidUrlLeavesTheVectorEmpty) {
    KvDownloaderConfig config;
    KvDownloader d(&config);
    std::vector<unsigned char> got(3, 'X');
    EXPECT_EQ(KvDownloader::ErrURL, d.get(KvSimpleString("http://"), got, 1));
    EXPECT_TRUE(got.empty());
}

TEST(GetWithCallback, HandsOnEveryByte) {
    std::string const big = body(300000);
    struct {
        char const* name;
        std::string response;
    } cases[] = {
        {"Content-Length", ok(big)},
        {"chunked", qztest::chunkedResponse(big, 777)},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        ScriptedServer server(answer(c.response));
        KvDownloaderConfig config;
        KvDownloader d(&config);
        std::string got;
        int calls = 0;
        bool emptyPiece = false;
        int rc = d.get(
            url(server),
            [&](unsigned char const* p, size_t n) {
                ++calls;
                emptyPiece = emptyPiece || n == 0;
                got.append(reinterpret_cast<char const*>(p), n);
                return true;
            },
            5);
        EXPECT_EQ(0, rc);
        EXPECT_EQ(big, got);
        EXPECT_GT(calls, 1);  // pieces, not one copy of the whole body
        EXPECT_FALSE(emptyPiece);
    }
}

// false stops at once: the server below never finishes, so reading on would end in 13.
TEST(GetWithCallback, FalseStopsTheDownload) {
    ScriptedServer server(answerAndHang(head("Content-Length: 300000\r\n") + body(100000)));
    KvDownloaderConfig config;
    KvDownloader d(&config);
    int calls = 0;
    int rc = d.get(
        url(server),
        [&](unsigned char const*, size_t) {
            ++calls;
            return false;
        },
        5);
    EXPECT_EQ(KvDownloader::ErrStopped, rc);
    EXPECT_EQ(1, calls);
}

TEST(GetWithCallback, AnExceptionPassesThrough) {
    ScriptedServer server(answer(ok(body(1000))));
    KvDownloaderConfig config;
    KvDownloader d(&config);
    auto thrower = [](unsigned char const*, size_t) -> bool { throw std::runtime_error("full"); };
    EXPECT_THROW(d.get(url(server), thrower, 5), std::runtime_error);
}

TEST(GetWithCallback, EmptyFunctionDropsTheBody) {
    ScriptedServer server(answer(ok(body(1000))));
    KvDownloaderConfig config;
    KvDownloader d(&config);
    EXPECT_EQ(0, d.get(url(server), std::function<bool(unsigned char const*, size_t)>(), 5));
}

}  // namespace
