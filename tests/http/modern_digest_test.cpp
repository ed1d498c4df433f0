// The modern profile's Digest negotiation in the connection, against a scripted server:
// the strongest of several challenges, qop=auth with nc counting per nonce, one more
// answer after stale=true, and no Digest answer at all for a challenge it cannot meet.
// The answers' hashes themselves are checked against known answers in tests/auth.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "KvHttpURLConnectionTest.h"
#include "support/DigestText.h"
#include "support/ScriptedServer.h"

using namespace qztest;
using QZ_HTTP::KvDownloaderConfig;

namespace {

std::string const k401 = "HTTP/1.1 401 Unauthorized";
std::string const kOk = response("HTTP/1.1 200 OK", {}, "secret");

std::string challenge(std::vector<std::string> const& lines) {
    std::vector<std::string> headers;
    for (std::string const& l : lines) headers.push_back("WWW-Authenticate: " + l);
    return response(k401, headers, "denied");
}

struct Outcome {
    int ok;
    int error;
    std::vector<std::string> auths;  // the Authorization line of each request
};

Outcome download(std::vector<ServerScript> scripts, int profile = KvDownloaderConfig::ModernAuth) {
    ScriptedServer server(scripts);
    Exchange x;
    x.config.setAuthProfile(profile);
    x.config.setUsername("Mufasa");
    x.config.setPassword("Circle of Life");
    x.open("http://127.0.0.1:" + std::to_string(server.port()) + "/dir/index.html");
    Outcome r;
    r.ok = x.connect();
    r.error = x.connection->getLastError();
    for (int i = 0; i < server.connections(); ++i)
        for (std::string const& q : splitRequests(server.received(i)))
            r.auths.push_back(headerOf(q, "Authorization"));
    return r;
}

std::string const kMd5 = "Digest realm=\"r\", nonce=\"n1\", qop=\"auth\", algorithm=MD5";
std::string const kSha = "Digest realm=\"r\", nonce=\"n2\", qop=\"auth\", algorithm=SHA-256";

}  // namespace

TEST(ModernDigest, StrongestChallengeWithQopAndCounts) {
    // Offered in either order, SHA-256 is taken over MD5.
    for (auto const& lines : {std::vector<std::string>{kMd5, kSha}, {kSha, kMd5}}) {
        Outcome r = download({answer(challenge(lines)), answer(kOk)});
        EXPECT_EQ(1, r.ok);
        ASSERT_EQ(2u, r.auths.size());
        std::string const& a = r.auths[1];
        EXPECT_EQ(0u, a.find("Digest username=\"Mufasa\"")) << a;
        EXPECT_EQ("SHA-256", digestParam(a, "algorithm")) << a;
        EXPECT_EQ("n2", digestParam(a, "nonce"));
        EXPECT_EQ("auth", digestParam(a, "qop"));
        EXPECT_EQ("00000001", digestParam(a, "nc"));
        EXPECT_EQ(32u, digestParam(a, "cnonce").size());
        EXPECT_EQ("/dir/index.html", digestParam(a, "uri"));
    }
}

// A refusal with stale=true gets one more answer, to the new nonce; a second stale
// refusal ends the negotiation like any refusal.
TEST(ModernDigest, StaleNonceIsAnsweredOnce) {
    std::string const stale =
        challenge({"Digest realm=\"r\", nonce=\"n3\", qop=\"auth\", stale=true"});
    Outcome r = download({answer(challenge({kMd5})), answer(stale), answer(kOk)});
    EXPECT_EQ(1, r.ok);
    ASSERT_EQ(3u, r.auths.size());
    EXPECT_EQ("n1", digestParam(r.auths[1], "nonce"));
    EXPECT_EQ("n3", digestParam(r.auths[2], "nonce"));
    EXPECT_EQ("00000001", digestParam(r.auths[2], "nc"));  // a new nonce counts from 1
    EXPECT_NE(digestParam(r.auths[1], "cnonce"), digestParam(r.auths[2], "cnonce"));

    Outcome twice = download({answer(challenge({kMd5})), answer(stale), answer(stale)});
    EXPECT_EQ(0, twice.ok);
    EXPECT_EQ(401, twice.error);
    EXPECT_EQ(3u, twice.auths.size());
}

// What the modern profile cannot answer gets no Digest request; the classic profile keeps
// its RFC 2069 answer (no qop) and its behaviour.
TEST(ModernDigest, UnanswerableChallengesAndTheClassicProfile) {
    struct Case {
        char const* name;
        std::string challenge;
        int profile;
        size_t requests;
        char const* qop;  // of the second request's answer; null: no second request
    } const cases[] = {
        {"auth-int only", "Digest realm=\"r\", nonce=\"n\", qop=\"auth-int\"",
         KvDownloaderConfig::ModernAuth, 1, nullptr},
        {"unknown algorithm", "Digest realm=\"r\", nonce=\"n\", qop=\"auth\", algorithm=XYZ",
         KvDownloaderConfig::ModernAuth, 1, nullptr},
        {"no qop: RFC 2069 form", "Digest realm=\"r\", nonce=\"n\"", KvDownloaderConfig::ModernAuth,
         2, ""},
        {"classic ignores qop", kMd5, KvDownloaderConfig::ClassicAuth, 2, ""},
    };
    for (Case const& c : cases) {
        SCOPED_TRACE(c.name);
        Outcome r = download({answer(challenge({c.challenge})), answer(challenge({c.challenge}))},
                             c.profile);
        EXPECT_EQ(0, r.ok);
        EXPECT_EQ(401, r.error);
        ASSERT_EQ(c.requests, r.auths.size());
        if (c.qop) {
            EXPECT_EQ(0u, r.auths[1].find("Digest username=\"Mufasa\"")) << r.auths[1];
            EXPECT_EQ(c.qop, digestParam(r.auths[1], "qop")) << r.auths[1];
            EXPECT_EQ("", digestParam(r.auths[1], "nc")) << r.auths[1];
        }
    }
}
