// KvDownloader::perform with request bodies, against a real CGI program
// (tests/support/EchoCgi.py) under Apache's mod_cgi and lighttpd's mod_cgi: the
// program reports the method, the request URI, the header lines and the length and
// SHA-256 of the body that reached it. Rows: POST and PUT from memory, from a file and
// from a source of known or unknown length (chunked), other methods, Expect:
// 100-continue, and redirects (307 and 308 repeat the method and the body, 303 turns
// it into a GET, 301 and 302 turn POST into GET). The expected values are the bytes the
// test made and what the program reported, never the library's own view.

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <ostream>
#include <string>
#include <tuple>
#include <vector>

#include "auth_peers.h"
#include "download/KvDownloaderConfig.h"
#include "http/KvRequest.h"
#include "http/KvResponse.h"
#include "perform_peers.h"

using QZ_HTTP::KvDownloaderConfig;
using QZ_HTTP::KvRequest;
using QZ_HTTP::KvSimpleString;
using qztest::CgiEcho;
using qztest::contains;
using qztest::Echo;
using qztest::joined;
using qztest::Performed;
using qztest::str;

namespace {

enum class Body { None, Memory, File, SourceKnown, SourceChunked };

// A body source over bytes that hands them out in pieces of at most piece bytes and can
// start over (rewind) or not.
struct Source {
    std::string bytes;
    size_t piece;
    size_t at = 0;
    int rewinds = 0;

    long read(char* buf, size_t room) {
        size_t const n = std::min({room, piece, bytes.size() - at});
        memcpy(buf, bytes.data() + at, n);
        at += n;
        return static_cast<long>(n);
    }
    bool rewind() {
        ++rewinds;
        at = 0;
        return true;
    }
};

// Gives request a body of bytes as kind says: from memory, from a file written to path
// (removed by the caller), or from source in pieces of piece bytes, of known length or
// chunked. false when the file could not be written or taken.
bool attachBody(KvRequest& request, Body kind, std::string const& bytes, Source& source,
                size_t piece, std::string const& path) {
    switch (kind) {
        case Body::None:
            return true;
        case Body::Memory:
            request.setBody(bytes.data(), bytes.size());
            return true;
        case Body::File:
            return qztest::writeFile(path, bytes) && request.setBodyFile(path.c_str()) == 1;
        case Body::SourceKnown:
        case Body::SourceChunked:
            source.bytes = bytes;
            source.piece = piece;
            request.setBodySource(
                [&source](char* b, size_t n) { return source.read(b, n); },
                kind == Body::SourceKnown ? static_cast<long long>(bytes.size()) : -1,
                [&source] { return source.rewind(); });
            return true;
    }
    return false;
}

struct BodyCase {
    char const* name;
    char const* method;
    Body body;
    size_t size;
    std::vector<std::pair<char const*, char const*>> lines;  // caller header lines
};

void PrintTo(BodyCase const& c, std::ostream* os) { *os << c.name; }

std::vector<BodyCase> const kBodyCases = {
    {"PostForm", "POST", Body::Memory, 0, {{"Content-Type", "application/x-www-form-urlencoded"}}},
    {"PostJson", "POST", Body::Memory, 0, {{"Content-Type", "application/json"}}},
    {"PostEmpty", "POST", Body::Memory, 0, {}},
    {"PutFile", "PUT", Body::File, 1 << 20, {}},
    {"PutSourceKnownLength", "PUT", Body::SourceKnown, 300000, {}},
    {"PutChunked", "PUT", Body::SourceChunked, 3000000, {}},
    {"PostChunkedSmall", "POST", Body::SourceChunked, 10, {}},
    {"PatchMemory", "PATCH", Body::Memory, 777, {}},
    {"DeleteWithoutBody", "DELETE", Body::None, 0, {}},
    {"PostExpectContinue", "POST", Body::Memory, 200000, {{"Expect", "100-continue"}}},
    {"PutChunkedExpectContinue", "PUT", Body::SourceChunked, 70000, {{"Expect", "100-continue"}}},
};

// The bytes of a case: the form and JSON rows are text, the others random bytes.
std::string bytesOf(BodyCase const& c) {
    std::string const name = c.name;
    if (name == "PostForm") return "name=qz+http&lang=c%2B%2B&empty=";
    if (name == "PostJson") return "{\"title\":\"qz\",\"tags\":[\"a\",\"b\"],\"n\":3}";
    return qztest::randomBytes(c.size, 101 + static_cast<unsigned>(c.size));
}

class PerformCgi : public ::testing::TestWithParam<std::tuple<CgiEcho::Server, BodyCase>> {
protected:
    void SetUp() override {
        QZ_REQUIRE_PEER(CgiEcho::binary(server()));
        ASSERT_TRUE(cgi.start()) << cgi.logs();
    }
    void TearDown() override {
        if (!bodyFile.empty()) unlink(bodyFile.c_str());
    }
    CgiEcho::Server server() const { return std::get<0>(GetParam()); }

    CgiEcho cgi{std::get<0>(GetParam())};
    KvDownloaderConfig config;
    Source source;
    std::string bodyFile;
};

TEST_P(PerformCgi, BodyReachesTheProgram) {
    BodyCase const& c = std::get<1>(GetParam());
    std::string const bytes = bytesOf(c);
    KvRequest request(str(cgi.url("/cgi/echo?case=" + std::string(c.name))));
    ASSERT_EQ(1, request.setMethod(c.method));
    for (auto const& line : c.lines) ASSERT_EQ(1, request.addHeader(line.first, line.second));
    if (c.body == Body::File) bodyFile = "/tmp/qz-cgi-body-" + std::to_string(getpid()) + ".bin";
    // Pieces of 4093 bytes cross every block boundary.
    ASSERT_TRUE(attachBody(request, c.body, bytes, source, 4093, bodyFile));
    long long lastNow = -2, lastTotal = -2;
    request.setUploadProgress([&](long long now, long long total) {
        lastNow = now;
        lastTotal = total;
        return true;
    });

    Performed const p = qztest::perform(config, request);
    ASSERT_EQ(0, p.result) << cgi.logs();
    ASSERT_EQ(200, p.status()) << p.body;
    Echo const e = qztest::parseEcho(p.body);
    ASSERT_TRUE(e.parsed) << p.body;
    EXPECT_EQ(c.method, e.method);
    EXPECT_EQ("/cgi/echo?case=" + std::string(c.name), e.uri);
    EXPECT_EQ(static_cast<long long>(bytes.size()), e.bodyBytes);
    EXPECT_EQ(qztest::sha256Hex(bytes), e.bodySha256);
    for (auto const& line : c.lines) {
        if (std::string(line.first) != "Expect" || server() == CgiEcho::Apache) {
            EXPECT_EQ(line.second, e.header(line.first));  // lighttpd hides Expect
        }
    }

    // Framing as the server saw it: Apache passes a chunked body on without a length and
    // shows Transfer-Encoding; lighttpd collects it and gives its length.
    bool const chunked = c.body == Body::SourceChunked;
    if (c.body == Body::None) {
        EXPECT_TRUE(e.contentLength == "-" || e.contentLength == "0") << e.contentLength;
    } else if (chunked && server() == CgiEcho::Apache) {
        EXPECT_EQ("-", e.contentLength);
    } else {
        EXPECT_EQ(std::to_string(bytes.size()), e.contentLength);
    }
    if (server() == CgiEcho::Apache) {
        EXPECT_EQ(chunked ? "chunked" : "(none)", e.header("Transfer-Encoding"));
    }

    if (c.body != Body::None) {
        EXPECT_EQ(static_cast<long long>(bytes.size()), lastNow);
        EXPECT_EQ(chunked ? -1 : static_cast<long long>(bytes.size()), lastTotal);
    }
}

INSTANTIATE_TEST_SUITE_P(Bodies, PerformCgi,
                         ::testing::Combine(::testing::Values(CgiEcho::Apache, CgiEcho::Lighttpd),
                                            ::testing::ValuesIn(kBodyCases)),
                         [](auto const& info) {
                             return std::string(CgiEcho::name(std::get<0>(info.param))) + "_" +
                                    std::get<1>(info.param).name;
                         });

// ---- redirects

struct RedirectCase {
    char const* name;
    char const* method;
    Body body;
    int status;
    char const* finalMethod;
    bool bodyRepeated;
};

void PrintTo(RedirectCase const& c, std::ostream* os) { *os << c.name; }

std::vector<RedirectCase> const kRedirectCases = {
    {"Post307", "POST", Body::Memory, 307, "POST", true},
    {"Post308", "POST", Body::Memory, 308, "POST", true},
    {"Put307Chunked", "PUT", Body::SourceChunked, 307, "PUT", true},
    {"Put308File", "PUT", Body::File, 308, "PUT", true},
    {"Post303", "POST", Body::Memory, 303, "GET", false},
    {"Put303", "PUT", Body::SourceKnown, 303, "GET", false},
    {"Delete303", "DELETE", Body::None, 303, "GET", false},
    {"Post301", "POST", Body::Memory, 301, "GET", false},
    {"Post302", "POST", Body::SourceChunked, 302, "GET", false},
    {"Put301", "PUT", Body::Memory, 301, "PUT", true},
};

class CgiRedirect : public ::testing::TestWithParam<std::tuple<CgiEcho::Server, RedirectCase>> {
protected:
    void SetUp() override {
        QZ_REQUIRE_PEER(CgiEcho::binary(std::get<0>(GetParam())));
        ASSERT_TRUE(cgi.start()) << cgi.logs();
        config.setFollowRedirects(3);
    }
    void TearDown() override {
        if (!bodyFile.empty()) unlink(bodyFile.c_str());
    }

    CgiEcho cgi{std::get<0>(GetParam())};
    KvDownloaderConfig config;
    Source source;
    std::string bodyFile;
};

TEST_P(CgiRedirect, MethodAndBodyAsTheStatusSays) {
    RedirectCase const& c = std::get<1>(GetParam());
    std::string const bytes = qztest::randomBytes(c.body == Body::None ? 0 : 65536 + 3, 55);
    // The program answers the first request with the status and a Location to itself
    // (with another query), reading the body all the same.
    std::string const target = "/cgi/echo?hop=2";
    KvRequest request(str(cgi.url("/cgi/echo?status=" + std::to_string(c.status) +
                                  "&location=%2Fcgi%2Fecho%3Fhop%3D2")));
    ASSERT_EQ(1, request.setMethod(c.method));
    if (c.body == Body::File)
        bodyFile = "/tmp/qz-cgi-redirect-" + std::to_string(getpid()) + ".bin";
    ASSERT_TRUE(attachBody(request, c.body, bytes, source, 1000, bodyFile));

    Performed const p = qztest::perform(config, request);
    ASSERT_EQ(0, p.result) << cgi.logs();
    ASSERT_EQ(200, p.status()) << p.body;
    EXPECT_EQ(cgi.url(target), static_cast<std::string>(p.response.getURL()));
    Echo const e = qztest::parseEcho(p.body);
    ASSERT_TRUE(e.parsed) << p.body;
    EXPECT_EQ(target, e.uri);
    EXPECT_EQ(c.finalMethod, e.method);
    std::string const expected = c.bodyRepeated ? bytes : "";
    EXPECT_EQ(static_cast<long long>(expected.size()), e.bodyBytes);
    EXPECT_EQ(qztest::sha256Hex(expected), e.bodySha256);
    if (!c.bodyRepeated) {
        // A GET without a body says nothing of one.
        EXPECT_TRUE(e.contentLength == "-" || e.contentLength == "0") << e.contentLength;
        EXPECT_EQ("(none)", e.header("Transfer-Encoding"));
    }
}

INSTANTIATE_TEST_SUITE_P(Statuses, CgiRedirect,
                         ::testing::Combine(::testing::Values(CgiEcho::Apache, CgiEcho::Lighttpd),
                                            ::testing::ValuesIn(kRedirectCases)),
                         [](auto const& info) {
                             return std::string(CgiEcho::name(std::get<0>(info.param))) + "_" +
                                    std::get<1>(info.param).name;
                         });

}  // namespace
