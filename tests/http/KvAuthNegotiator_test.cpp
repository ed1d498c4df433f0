// KvAuthNegotiator on its own: response heads written here go in, and the credentials of
// the next request and its step come out. The Basic values are base64 worked out by hand,
// the Digest responses are recomputed here with OpenSSL's MD5, and the NTLM messages come
// from KvNTLMAuthenticator (checked against known answers in tests/auth).

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "auth/KvNTLMAuthenticator.h"
#include "download/KvDownloaderConfig.h"
#include "http/KvAuthNegotiator.h"
#include "http/KvHttpHeadPhaser.h"
#include "support/DigestText.h"

using namespace QZ_HTTP;

namespace {

using Step = KvAuthNegotiator::Step;
// Copies: gtest takes its arguments by reference.
int const kNtlm = KvHttpHeadPhaser::kSchemeNtlm;
int const kDigest = KvHttpHeadPhaser::kSchemeDigest;
int const kBasic = KvHttpHeadPhaser::kSchemeBasic;

std::string str(KvSimpleString const& s) { return std::string(s.c_str(), s.length()); }

// A head with the given status line and header lines (each without its CRLF).
std::string head(std::string const& status, std::vector<std::string> const& lines) {
    std::string h = status + "\r\n";
    for (std::string const& l : lines) h += l + "\r\n";
    return h + "Content-Length: 6\r\n\r\n";
}

std::string const k401 = "HTTP/1.1 401 Unauthorized";
std::string const k407 = "HTTP/1.1 407 Proxy Authentication Required";

// A type-2 message of 48 bytes (no target name, flags 0x8201), base64.
std::string const kType2 = "TlRMTVNTUAACAAAAAAAAADAAAAABggAAASNFZ4mrze8AAAAAAAAAAAAAAAAAAAAA";

// One side with its settings, fed heads one after another.
struct Side {
    KvDownloaderConfig config;
    std::unique_ptr<KvAuthNegotiator> negotiator;
    KvHttpHeadPhaser phaser{KvSimpleString()};
    int drops = 0;  // calls of the challenge-body drop

    explicit Side(bool proxy = false, int profile = KvDownloaderConfig::ClassicAuth) {
        config.setUsername("user");
        config.setPassword("pw");
        config.setProxyUsername("proxyman");
        config.setProxyPassword("secret");
        config.setAuthProfile(profile);
        negotiator.reset(new KvAuthNegotiator(proxy, &config));
    }

    Step feed(std::string const& text, char const* uri = "/f") {
        phaser.init(KvSimpleString(text.c_str()));
        EXPECT_TRUE(phaser.isValid()) << text;
        return negotiator->answer(phaser, KvSimpleString("GET"), KvSimpleString(uri),
                                  [this] { ++drops; });
    }
    std::string value() { return str(negotiator->authValue()); }
};

TEST(AuthNegotiator, BasicChallengeIsAnsweredOnANewConnection) {
    Side s;
    EXPECT_EQ("", s.value());  // nothing before a challenge
    EXPECT_EQ(KvAuthNegotiator::NewConnection,
              s.feed(head(k401, {"WWW-Authenticate: Basic realm=\"r\""})));
    EXPECT_EQ("Basic dXNlcjpwdw==", s.value());  // base64("user:pw")
    EXPECT_EQ("Authorization: Basic dXNlcjpwdw==\r\n", str(s.negotiator->authLine()));
    EXPECT_EQ(kBasic, s.negotiator->scheme());
    // The same challenge once more: Basic was refused and nothing is left.
    EXPECT_EQ(KvAuthNegotiator::Final, s.feed(head(k401, {"WWW-Authenticate: Basic realm=\"r\""})));
    EXPECT_EQ("", s.value());
    EXPECT_EQ("", str(s.negotiator->authLine()));
    EXPECT_EQ(0, s.drops);
}

TEST(AuthNegotiator, ProxySideReadsProxyAuthenticateAndSendsItsOwnCredentials) {
    Side proxy(true);
    EXPECT_EQ(KvAuthNegotiator::NewConnection,
              proxy.feed(head(k407, {"Proxy-Authenticate: Basic realm=\"p\""})));
    // base64("proxyman:secret")
    EXPECT_EQ("Proxy-Authorization: Basic cHJveHltYW46c2VjcmV0\r\n",
              str(proxy.negotiator->authLine()));

    // The server's side does not answer the proxy's challenge, nor the proxy's the server's.
    Side server;
    EXPECT_EQ(KvAuthNegotiator::Final,
              server.feed(head(k407, {"Proxy-Authenticate: Basic realm=\"p\""})));
    Side other(true);
    EXPECT_EQ(KvAuthNegotiator::Final,
              other.feed(head(k401, {"WWW-Authenticate: Basic realm=\"r\""})));
}

TEST(AuthNegotiator, NtlmTypeOneThenTypeTwoStaysOnTheConnection) {
    Side s;
    s.config.setUsername("DOM\\bob");
    EXPECT_EQ(
        KvAuthNegotiator::NewConnection,
        s.feed(head(k401, {"WWW-Authenticate: NTLM", "WWW-Authenticate: Basic realm=\"r\""})));
    KvNTLMAuthenticator ntlm;
    EXPECT_EQ("NTLM " + str(ntlm.getMsg1(KvSimpleString("DOM"), KvSimpleString())), s.value());
    EXPECT_TRUE(s.negotiator->ntlmNegotiating());
    EXPECT_EQ(KvAuthNegotiator::NtlmNegotiate, s.negotiator->ntlmStep());
    EXPECT_EQ(0, s.drops);

    EXPECT_EQ(KvAuthNegotiator::SameConnection,
              s.feed(head(k401, {"WWW-Authenticate: NTLM " + kType2})));
    EXPECT_EQ(1, s.drops);  // the type-2 body is read off before the type-3 goes
    EXPECT_FALSE(s.negotiator->ntlmNegotiating());
    EXPECT_EQ(KvAuthNegotiator::NtlmAuthenticate, s.negotiator->ntlmStep());
    EXPECT_EQ(
        "NTLM " + str(ntlm.getMsg3(KvSimpleString("DOM"), KvSimpleString(), KvSimpleString("bob"),
                                   KvSimpleString("pw"), KvSimpleString(kType2.c_str()))),
        s.value());

    // A response that is no 401 authenticates the connection: no more lines.
    s.negotiator->noteOutcome(200);
    EXPECT_EQ(KvAuthNegotiator::NtlmEstablished, s.negotiator->ntlmStep());
    EXPECT_EQ("", s.value());
}

TEST(AuthNegotiator, RefusedTypeThreeFallsBackToBasic) {
    Side s;
    s.feed(head(k401, {"WWW-Authenticate: NTLM", "WWW-Authenticate: Basic realm=\"r\""}));
    s.feed(head(k401, {"WWW-Authenticate: NTLM " + kType2}));
    s.negotiator->noteOutcome(401);  // the type-3 message was refused
    EXPECT_EQ(KvAuthNegotiator::NtlmAuthenticate, s.negotiator->ntlmStep());
    EXPECT_EQ(
        KvAuthNegotiator::NewConnection,
        s.feed(head(k401, {"WWW-Authenticate: NTLM", "WWW-Authenticate: Basic realm=\"r\""})));
    EXPECT_EQ(KvAuthNegotiator::NtlmIdle, s.negotiator->ntlmStep());
    EXPECT_EQ("Basic dXNlcjpwdw==", s.value());
    EXPECT_EQ(1, s.drops);
}

TEST(AuthNegotiator, AnEstablishedSideChallengedAgainStartsOver) {
    Side s;
    s.negotiator->adoptEstablished();
    EXPECT_EQ("", s.value());
    EXPECT_EQ(KvAuthNegotiator::NewConnection, s.feed(head(k401, {"WWW-Authenticate: NTLM"})));
    EXPECT_EQ(KvAuthNegotiator::NtlmNegotiate, s.negotiator->ntlmStep());
}

// Preference NTLM > Digest > Basic among what is offered and allowed.
TEST(AuthNegotiator, SchemeChoiceFollowsOffersMaskAndPreference) {
    std::vector<std::string> const all = {"WWW-Authenticate: Basic realm=\"r\"",
                                          "WWW-Authenticate: Digest realm=\"r\", nonce=\"n\"",
                                          "WWW-Authenticate: NTLM"};
    int const none = 0;
    struct Case {
        char const* name;
        int mask;
        bool ntlmAllowed;
        std::vector<std::string> offered;
        int scheme;  // 0: Final
    } const cases[] = {
        {"all offered", KvDownloaderConfig::AuthAll, true, all, kNtlm},
        {"NTLM not allowed here", KvDownloaderConfig::AuthAll, false, all, kDigest},
        {"mask Basic only", KvDownloaderConfig::AuthBasic, true, all, kBasic},
        {"mask excludes the one offered",
         KvDownloaderConfig::AuthDigest,
         true,
         {"WWW-Authenticate: Basic realm=\"r\""},
         none},
        {"empty mask", 0, true, all, none},
        {"nothing known offered",
         KvDownloaderConfig::AuthAll,
         true,
         {"WWW-Authenticate: Bearer realm=\"r\""},
         none},
    };
    for (Case const& c : cases) {
        SCOPED_TRACE(c.name);
        Side s;
        s.config.setServerAuthSchemes(c.mask);
        s.negotiator->setNtlmAllowed(c.ntlmAllowed);
        Step step = s.feed(head(k401, c.offered));
        EXPECT_EQ(c.scheme == none ? KvAuthNegotiator::Final : KvAuthNegotiator::NewConnection,
                  step);
        EXPECT_EQ(c.scheme, s.negotiator->scheme());
        EXPECT_EQ(c.scheme == none, s.value().empty());
    }
}

TEST(AuthNegotiator, PreemptiveBasicGoesFirstAndIsNotRepeated) {
    Side s;
    s.negotiator->setPreemptive(true);
    s.negotiator->reset();
    EXPECT_EQ("Basic dXNlcjpwdw==", s.value());
    // Refused: a Basic-only challenge leaves nothing; one that also offers Digest goes on.
    EXPECT_EQ(KvAuthNegotiator::Final, s.feed(head(k401, {"WWW-Authenticate: Basic realm=\"r\""})));
    s.negotiator->reset();
    EXPECT_EQ(KvAuthNegotiator::NewConnection,
              s.feed(head(k401, {"WWW-Authenticate: Basic realm=\"r\"",
                                 "WWW-Authenticate: Digest realm=\"r\", nonce=\"n\""})));
    EXPECT_EQ(kDigest, s.negotiator->scheme());
}

TEST(AuthNegotiator, ClassicDigestAnswerAndNoSecondTry) {
    Side s;
    std::string const challenge = "WWW-Authenticate: Digest realm=\"r\", nonce=\"abc\"";
    EXPECT_EQ(KvAuthNegotiator::NewConnection, s.feed(head(k401, {challenge}), "/dir/x"));
    std::string const v = s.value();
    ASSERT_EQ(0u, v.find("Digest "));
    EXPECT_EQ("abc", qztest::digestParam(v, "nonce"));
    EXPECT_EQ("/dir/x", qztest::digestParam(v, "uri"));
    // RFC 2069: MD5(HA1:nonce:HA2).
    std::string const ha1 = qztest::md5Hex("user:r:pw");
    std::string const ha2 = qztest::md5Hex("GET:/dir/x");
    EXPECT_EQ(qztest::md5Hex(ha1 + ":abc:" + ha2), qztest::digestParam(v, "response"));
    // The classic profile takes stale=true for a refusal like any other.
    EXPECT_EQ(KvAuthNegotiator::Final, s.feed(head(k401, {challenge + ", stale=true"}), "/dir/x"));
}

TEST(AuthNegotiator, ModernStaleNonceIsAnsweredOnceMore) {
    Side s(false, KvDownloaderConfig::ModernAuth);
    auto digestHead = [](std::string const& nonce, bool stale) {
        return head(k401, {"WWW-Authenticate: Digest realm=\"r\", nonce=\"" + nonce +
                           "\", qop=\"auth\"" + (stale ? ", stale=true" : "")});
    };
    EXPECT_EQ(KvAuthNegotiator::NewConnection, s.feed(digestHead("n1", false)));
    std::string first = s.value();
    EXPECT_EQ("n1", qztest::digestParam(first, "nonce"));
    EXPECT_EQ("00000001", qztest::digestParam(first, "nc"));

    EXPECT_EQ(KvAuthNegotiator::NewConnection, s.feed(digestHead("n2", true)));
    std::string again = s.value();
    EXPECT_EQ("n2", qztest::digestParam(again, "nonce"));
    EXPECT_EQ("00000001", qztest::digestParam(again, "nc"));
    // RFC 2617 qop=auth: MD5(HA1:nonce:nc:cnonce:auth:HA2), the cnonce the answer chose.
    std::string const cnonce = qztest::digestParam(again, "cnonce");
    ASSERT_FALSE(cnonce.empty());
    std::string const expected =
        qztest::md5Hex(qztest::md5Hex("user:r:pw") + ":n2:00000001:" + cnonce +
                       ":auth:" + qztest::md5Hex("GET:/f"));
    EXPECT_EQ(expected, qztest::digestParam(again, "response"));

    // A second stale=true is a refusal.
    EXPECT_EQ(KvAuthNegotiator::Final, s.feed(digestHead("n3", true)));
    EXPECT_EQ("", s.value());
}

TEST(AuthNegotiator, RestartAndEmptyBodyRuleHelpers) {
    Side s(true);
    s.negotiator->adoptEstablished();
    s.negotiator->restartNtlm();
    EXPECT_TRUE(s.negotiator->ntlmNegotiating());
    EXPECT_EQ(0u, s.value().find("NTLM "));

    // keepBasicOnly leaves Basic only when the first challenge offered it.
    struct Case {
        std::vector<std::string> offered;
        int scheme;
    } const cases[] = {
        {{"Proxy-Authenticate: NTLM", "Proxy-Authenticate: Basic realm=\"p\""}, kBasic},
        {{"Proxy-Authenticate: NTLM"}, 0},
    };
    for (Case const& c : cases) {
        Side p(true);
        p.feed(head(k407, c.offered));
        p.negotiator->reset();
        p.negotiator->keepBasicOnly();
        EXPECT_EQ(c.scheme, p.negotiator->scheme());
    }
}

}  // namespace
