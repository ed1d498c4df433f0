// Server authentication through KvDownloader::perform with a request body: Apache's
// Basic (negotiated and sent up front) and Digest (mod_auth_digest, qop required) in
// front of the echo CGI program, and the suite's NTLM origin (NTLMv1, and NTLMv2 only)
// echoing what its accepted request carried. The final, accepted request must carry
// the whole body; a final 401 is result 0 with its status and body; the scheme mask
// and the caller's own Authorization line decide what the library answers. Expected
// values: the bytes the test made, Apache's log and the echo, the NTLM origin's events.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <ostream>
#include <string>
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

// A body source over bytes, read in pieces of 1000 bytes; rewind starts it over when
// rewindable, else the source has none.
struct Source {
    std::string bytes;
    size_t at = 0;
    int passes = 1;

    void attach(KvRequest& request, bool knownLength, bool rewindable) {
        auto read = [this](char* buf, size_t room) {
            size_t const n = std::min({room, size_t(1000), bytes.size() - at});
            memcpy(buf, bytes.data() + at, n);
            at += n;
            return static_cast<long>(n);
        };
        long long const length = knownLength ? static_cast<long long>(bytes.size()) : -1;
        if (rewindable)
            request.setBodySource(read, length, [this] {
                at = 0;
                ++passes;
                return true;
            });
        else
            request.setBodySource(read, length);
    }
};

// ---- Apache: Basic and Digest in front of the echo program

enum class Scheme { Basic, Digest };

struct ApacheCase {
    char const* name;
    Scheme scheme;
    bool rightPassword;
    bool preemptive;
    int schemes;  // setServerAuthSchemes; 0: left at its default
    bool chunked;
    // Expected: the final status, and the Authorization schemes of Apache's log lines
    // in order ("-" for a request without one).
    int status;
    std::vector<char const*> logged;
};

void PrintTo(ApacheCase const& c, std::ostream* os) { *os << c.name; }

int const kBasic = KvDownloaderConfig::AuthBasic;
int const kDigest = KvDownloaderConfig::AuthDigest;
int const kNtlm = KvDownloaderConfig::AuthNtlm;

std::vector<ApacheCase> const kApacheCases = {
    {"BasicNegotiated", Scheme::Basic, true, false, 0, false, 200, {"-", "Basic"}},
    {"BasicNegotiatedChunked", Scheme::Basic, true, false, 0, true, 200, {"-", "Basic"}},
    {"BasicUpFront", Scheme::Basic, true, true, 0, false, 200, {"Basic"}},
    {"BasicWrongPassword", Scheme::Basic, false, false, 0, false, 401, {"-", "Basic"}},
    {"BasicNotInMask", Scheme::Basic, true, false, kDigest | kNtlm, false, 401, {"-"}},
    {"DigestNegotiated", Scheme::Digest, true, false, 0, false, 200, {"-", "Digest"}},
    {"DigestNegotiatedChunked", Scheme::Digest, true, false, 0, true, 200, {"-", "Digest"}},
    {"DigestOnlyInMask", Scheme::Digest, true, false, kDigest, false, 200, {"-", "Digest"}},
    {"DigestWrongPassword", Scheme::Digest, false, false, 0, false, 401, {"-", "Digest"}},
    {"DigestNotInMask", Scheme::Digest, true, false, kBasic | kNtlm, false, 401, {"-"}},
    // Basic up front goes to a Digest server as well; it refuses it and Digest follows.
    {"DigestAfterBasicUpFront", Scheme::Digest, true, true, 0, false, 200, {"Basic", "Digest"}},
};

class PerformApacheAuth : public ::testing::TestWithParam<ApacheCase> {
protected:
    void SetUp() override {
        QZ_REQUIRE_PEER(CgiEcho::binary(CgiEcho::Apache));
        apache.addBasicUser("bob", "b pass:1");
        apache.addDigestUser("alice", "Wonder land");
        ASSERT_TRUE(apache.start()) << apache.logs();
        config.setAuthProfile(KvDownloaderConfig::ModernAuth);
    }

    CgiEcho apache{CgiEcho::Apache};
    KvDownloaderConfig config;
    Source source;
};

TEST_P(PerformApacheAuth, FinalRequestCarriesTheBody) {
    ApacheCase const& c = GetParam();
    bool const basic = c.scheme == Scheme::Basic;
    std::string const user = basic ? "bob" : "alice";
    std::string const password = basic ? "b pass:1" : "Wonder land";
    config.setUsername(str(user));
    config.setPassword(str(c.rightPassword ? password : password + "x"));
    if (c.preemptive) config.setPreemptiveBasic(1);
    if (c.schemes != 0) config.setServerAuthSchemes(c.schemes);

    std::string const path = basic ? "/basic/echo" : "/digest/echo";
    source.bytes = qztest::randomBytes(120000, 77);
    KvRequest request(str(apache.url(path)));
    ASSERT_EQ(1, request.setMethod("POST"));
    if (c.chunked)
        source.attach(request, false, true);
    else
        request.setBody(source.bytes.data(), source.bytes.size());

    Performed const p = qztest::perform(config, request);
    EXPECT_EQ(0, p.result) << apache.logs();
    EXPECT_EQ(c.status, p.status());
    if (c.status == 200) {
        Echo const e = qztest::parseEcho(p.body);
        ASSERT_TRUE(e.parsed) << p.body;
        EXPECT_EQ("POST", e.method);
        EXPECT_EQ(user, e.remoteUser);
        EXPECT_EQ(static_cast<long long>(source.bytes.size()), e.bodyBytes);
        EXPECT_EQ(qztest::sha256Hex(source.bytes), e.bodySha256);
    } else {
        // The final 401 and Apache's page come back as they are.
        EXPECT_TRUE(contains(p.body, "401 Unauthorized")) << p.body;
        std::string const challenge = p.header("WWW-Authenticate");
        EXPECT_EQ(0u, challenge.find(basic ? "Basic realm=\"" + CgiEcho::basicRealm() + "\""
                                           : "Digest realm=\"" + CgiEcho::digestRealm() + "\""))
            << challenge;
    }

    apache.stop();
    std::vector<std::string> const log = apache.accessLog();  // "REQUEST|AUTHORIZATION|STATUS"
    ASSERT_EQ(c.logged.size(), log.size()) << joined(log);
    for (size_t i = 0; i < log.size(); ++i) {
        std::string const line = log[i];
        EXPECT_EQ(0u, line.find("POST " + path + " HTTP/1.1|")) << line;
        std::string const expected = c.logged[i];  // a scheme, or "-" for none
        if (expected == "-") {
            EXPECT_TRUE(contains(line, "|-|401")) << line;
        } else {
            EXPECT_TRUE(contains(line, "|" + expected + " ")) << line;
        }
        if (expected == "Basic" && c.rightPassword && basic) {
            EXPECT_TRUE(contains(line, "|Basic " + qztest::base64(user + ":" + password) + "|200"))
                << line;
        }
        if (expected == "Digest") {
            EXPECT_TRUE(contains(line, "qop=auth")) << line;
        }
    }
    std::string const last = log.empty() ? "" : log.back();
    EXPECT_TRUE(contains(last, "|" + std::to_string(c.status))) << last;
}

INSTANTIATE_TEST_SUITE_P(Cases, PerformApacheAuth, ::testing::ValuesIn(kApacheCases),
                         [](auto const& info) { return std::string(info.param.name); });

// The caller's own Authorization line is sent as given, and the library then answers no
// challenge: Apache's 401 is final although credentials are set.
TEST_F(PerformApacheAuth, CallersAuthorizationIsFinal) {
    config.setUsername(str("bob"));
    config.setPassword(str("b pass:1"));
    KvRequest request(str(apache.url("/basic/echo")));
    ASSERT_EQ(1, request.setMethod("POST"));
    ASSERT_EQ(1, request.addHeader("Authorization", "Bearer qz-token-1"));
    request.setBody("abc", 3);
    Performed const p = qztest::perform(config, request);
    EXPECT_EQ(0, p.result);
    EXPECT_EQ(401, p.status());
    apache.stop();
    std::vector<std::string> const log = apache.accessLog();
    ASSERT_EQ(1u, log.size()) << joined(log);
    EXPECT_EQ("POST /basic/echo HTTP/1.1|Bearer qz-token-1|401", log[0]);
}

// A body source that cannot start over: when the first request used up the body, the
// second one cannot carry it, and the call fails with 40 rather than sending it short.
// When the library held the body back for the challenge round, the server got it whole,
// read once.
TEST_F(PerformApacheAuth, BodyThatCannotRewind) {
    for (bool knownLength : {true, false}) {
        SCOPED_TRACE(knownLength ? "known length" : "chunked");
        config.setUsername(str("alice"));
        config.setPassword(str("Wonder land"));
        Source once;
        once.bytes = qztest::randomBytes(50000, 78);
        KvRequest request(str(apache.url("/digest/echo")));
        ASSERT_EQ(1, request.setMethod("PUT"));
        once.attach(request, knownLength, false);
        Performed const p = qztest::perform(config, request);
        if (p.result == 0) {
            EXPECT_EQ(200, p.status());
            Echo const e = qztest::parseEcho(p.body);
            EXPECT_EQ(static_cast<long long>(once.bytes.size()), e.bodyBytes) << p.body;
            EXPECT_EQ(qztest::sha256Hex(once.bytes), e.bodySha256);
        } else {
            EXPECT_EQ(40, p.result);
        }
    }
    apache.stop();
    // No request reached the program with a part of the body.
    for (std::string const& line : apache.accessLog())
        EXPECT_TRUE(contains(line, "|401") || contains(line, "|200")) << line;
}

// ---- the suite's NTLM origin, echoing what the accepted request carried

struct NtlmCase {
    char const* name;
    bool v2Only;  // the origin takes NTLMv2 answers only (the library's modern profile)
    char const* method;
    bool chunked;
    size_t size;
};

void PrintTo(NtlmCase const& c, std::ostream* os) { *os << c.name; }

std::vector<NtlmCase> const kNtlmCases = {
    {"V1Post", false, "POST", false, 90000},    {"V1PutChunked", false, "PUT", true, 70001},
    {"V1PostEmpty", false, "POST", false, 0},   {"V2Post", true, "POST", false, 90000},
    {"V2PutChunked", true, "PUT", true, 70001},
};

class PerformNtlmOrigin : public ::testing::TestWithParam<NtlmCase> {
protected:
    void SetUp() override {
        if (qztest::NtlmOrigin::interpreter().empty()) {
            if (qztest::interopRequired()) FAIL() << "/usr/bin/python3 with impacket missing";
            GTEST_SKIP() << "/usr/bin/python3 with impacket not installed";
        }
    }
    qztest::NtlmOrigin origin;
    KvDownloaderConfig config;
    Source source;
};

TEST_P(PerformNtlmOrigin, AcceptedRequestCarriesTheBody) {
    NtlmCase const& c = GetParam();
    qztest::NtlmOrigin::Options options;
    options.user = "carol";
    options.password = "Ntlm pass-2026";
    options.domain = "CORP";
    options.v2Only = c.v2Only;
    options.echo = true;
    ASSERT_TRUE(origin.start(options, ""));
    config.setAuthProfile(c.v2Only ? KvDownloaderConfig::ModernAuth
                                   : KvDownloaderConfig::ClassicAuth);
    config.setUsername(str("CORP\\carol"));
    config.setPassword(str("Ntlm pass-2026"));

    source.bytes = qztest::randomBytes(c.size, 79);
    KvRequest request(str(origin.url("/upload?x=1")));
    ASSERT_EQ(1, request.setMethod(c.method));
    if (c.chunked)
        source.attach(request, false, true);
    else
        request.setBody(source.bytes.data(), source.bytes.size());
    Performed const p = qztest::perform(config, request);
    ASSERT_EQ(0, p.result) << joined(origin.events());
    ASSERT_EQ(200, p.status()) << joined(origin.events());
    Echo const e = qztest::parseEcho(p.body);
    ASSERT_TRUE(e.parsed) << p.body;
    EXPECT_EQ(c.method, e.method);
    EXPECT_EQ("/upload?x=1", e.uri);
    EXPECT_EQ(static_cast<long long>(c.size), e.bodyBytes);
    EXPECT_EQ(qztest::sha256Hex(source.bytes), e.bodySha256);
    EXPECT_EQ(c.chunked ? "chunked" : "(none)", e.header("Transfer-Encoding"));

    // The accepted type-3 request is the one whose body the origin logged just before.
    std::vector<std::string> const events = origin.events();
    std::string bodyBefore;
    bool accepted = false;
    for (std::string const& event : events) {
        if (contains(event, " body ")) bodyBefore = event.substr(event.find(" body ") + 1);
        if (contains(event, " type3 accepted ")) {
            accepted = true;
            EXPECT_EQ(std::string("body ") + c.method + " " + std::to_string(c.size) + " bytes",
                      bodyBefore);
            EXPECT_TRUE(contains(event, c.v2Only ? "v2 ntv2=ok lmv2=ok" : "lm=ok nt=ok")) << event;
        }
    }
    EXPECT_TRUE(accepted) << joined(events);
}

INSTANTIATE_TEST_SUITE_P(Cases, PerformNtlmOrigin, ::testing::ValuesIn(kNtlmCases),
                         [](auto const& info) { return std::string(info.param.name); });

// The mask leaves NTLM out: the origin's 401 is final, and no NTLM message went out.
TEST_F(PerformNtlmOrigin, NtlmNotInMask) {
    qztest::NtlmOrigin::Options options;
    options.user = "carol";
    options.password = "Ntlm pass-2026";
    options.echo = true;
    ASSERT_TRUE(origin.start(options, ""));
    config.setUsername(str("carol"));
    config.setPassword(str("Ntlm pass-2026"));
    config.setServerAuthSchemes(kBasic | kDigest);
    KvRequest request(str(origin.url("/upload")));
    ASSERT_EQ(1, request.setMethod("POST"));
    request.setBody("12345", 5);
    Performed const p = qztest::perform(config, request);
    EXPECT_EQ(0, p.result);
    EXPECT_EQ(401, p.status());
    EXPECT_EQ("<html>401</html>\n", p.body);
    std::string const events = joined(origin.events());
    EXPECT_FALSE(contains(events, "type1")) << events;
    EXPECT_TRUE(contains(events, "request without NTLM (none)")) << events;
}

}  // namespace
