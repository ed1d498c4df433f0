#include <gtest/gtest.h>

#include <string>

#include "auth/KvDigestAuthenticator.h"

using QZ_HTTP::KvDigestAuthenticator;
using QZ_HTTP::KvSimpleString;

namespace {

// The expected responses were computed independently with Python's hashlib as
// md5(md5(user:realm:password) ":" nonce ":" md5(method:uri)), lower-case hex.
// RFC 2617's example credentials: Mufasa / CircleOfLife, GET /dir/index.html.
#define RFC_NONCE "dcd98b7102dd2f0e8b11d0f600bfb0c093"
#define RFC_OPAQUE "5ccc069c403ebaf9f0171e9517f40e41"
#define RFC_ANSWER                                                          \
    "username=\"Mufasa\", realm=\"testrealm@host.com\", nonce=\"" RFC_NONCE \
    "\", uri=\"/dir/index.html\", response=\"1949323746fe6a43ef61f9606e7febea\""

int answer(KvDigestAuthenticator& auth, char const* challenge, KvSimpleString& result,
           char const* user = "Mufasa", char const* password = "CircleOfLife",
           char const* method = "GET", char const* uri = "/dir/index.html") {
    return auth.authenticate(challenge, user, password, method, uri, result, nullptr);
}

// Challenges that all carry the RFC's realm, nonce and opaque.
char const* const kChallengesWithOpaque[] = {
    // RFC 2617's challenge: the quoted qop list holds a comma.
    "Digest realm=\"testrealm@host.com\", qop=\"auth,auth-int\", nonce=\"" RFC_NONCE
    "\", opaque=\"" RFC_OPAQUE "\"",
    // Any order; qop and algorithm unquoted.
    "Digest nonce=\"" RFC_NONCE "\", opaque=\"" RFC_OPAQUE
    "\", algorithm=MD5, qop=auth, realm=\"testrealm@host.com\"",
    // Names in any case, no blanks after the commas.
    "Digest OPAQUE=\"" RFC_OPAQUE "\",Realm=\"testrealm@host.com\",NONCE=\"" RFC_NONCE "\"",
    // Blanks around the equals signs and before the commas; an unquoted flag.
    "Digest   stale=false ,  realm = \"testrealm@host.com\" ,nonce= \"" RFC_NONCE
    "\", opaque =\"" RFC_OPAQUE "\"",
    // A quoted value with commas and parameter-like text is skipped as a whole.
    "Digest domain=\"/a, realm=\\x, /b\", realm=\"testrealm@host.com\", nonce=\"" RFC_NONCE
    "\", opaque=\"" RFC_OPAQUE "\"",
    // Line breaks and tabs between parameters (folded header).
    "Digest realm=\"testrealm@host.com\",\r\n\tnonce=\"" RFC_NONCE "\",\r\n opaque=\"" RFC_OPAQUE
    "\"",
    // A repeated parameter: the last value counts.
    "Digest realm=\"other\", nonce=\"x\", realm=\"testrealm@host.com\", opaque=\"" RFC_OPAQUE
    "\", nonce=\"" RFC_NONCE "\"",
    // The first six characters are the scheme word and are not looked at.
    "DIGEST realm=\"testrealm@host.com\", nonce=\"" RFC_NONCE "\", opaque=\"" RFC_OPAQUE "\"",
};

TEST(DigestAuthenticator, AnswersChallengesInAnyOrderAndCase) {
    std::string const expected = RFC_ANSWER ", opaque=\"" RFC_OPAQUE "\"";
    for (char const* challenge : kChallengesWithOpaque) {
        KvDigestAuthenticator auth;
        KvSimpleString result;
        int const n = answer(auth, challenge, result);
        EXPECT_EQ(expected, result.c_str()) << challenge;
        EXPECT_EQ(static_cast<int>(expected.size()), n) << challenge;
    }
}

TEST(DigestAuthenticator, WithoutOpaqueEndsAfterResponse) {
    char const* const challenges[] = {
        "Digest realm=\"testrealm@host.com\", nonce=\"" RFC_NONCE "\"",
        // lighttpd's form
        "Digest realm=\"testrealm@host.com\", charset=\"UTF-8\", algorithm=MD5, nonce=\"" RFC_NONCE
        "\", qop=\"auth\"",
    };
    for (char const* challenge : challenges) {
        KvDigestAuthenticator auth;
        KvSimpleString result;
        EXPECT_EQ(static_cast<int>(strlen(RFC_ANSWER)), answer(auth, challenge, result));
        EXPECT_STREQ(RFC_ANSWER, result.c_str()) << challenge;
    }
}

struct DigestCase {
    char const* challenge;
    char const* user;
    char const* password;
    char const* uri;
    char const* expected;
};

const DigestCase kDigestCases[] = {
    // Commas and blanks inside the realm stay in the value and in the hash.
    {"Digest realm=\"a, b c\", nonce=\"" RFC_NONCE "\"", "Mufasa", "CircleOfLife",
     "/dir/index.html",
     "username=\"Mufasa\", realm=\"a, b c\", nonce=\"" RFC_NONCE
     "\", uri=\"/dir/index.html\", response=\"d81bc39cc308bf9be827cda6dd72bc8f\""},
    // Empty values and credentials are allowed; an empty opaque is still sent.
    {"Digest realm=\"\", nonce=\"\", opaque=\"\"", "", "", "/",
     "username=\"\", realm=\"\", nonce=\"\", uri=\"/\", "
     "response=\"53dfd92ea22551f9ea101408d74998d8\", opaque=\"\""},
    // A proxy's challenge answered with the absolute URI.
    {"Digest realm=\"proxy realm\", nonce=\"abc==\", qop=\"auth\"", "user", "pw",
     "http://127.0.0.1:8080/file.bin",
     "username=\"user\", realm=\"proxy realm\", nonce=\"abc==\", "
     "uri=\"http://127.0.0.1:8080/file.bin\", response=\"73a2fb368f213692a46506ba5cc12621\""},
};

TEST(DigestAuthenticator, ResponseMatchesIndependentComputation) {
    KvDigestAuthenticator auth;  // one object for all: every call parses anew
    for (DigestCase const& c : kDigestCases) {
        KvSimpleString result;
        int const n =
            auth.authenticate(c.challenge, c.user, c.password, "GET", c.uri, result, nullptr);
        EXPECT_STREQ(c.expected, result.c_str()) << c.challenge;
        EXPECT_EQ(static_cast<int>(strlen(c.expected)), n);
    }
}

// Challenges that must be refused: 0 returned, result left as it was.
char const* const kRefusedChallenges[] = {
    "Digest realm=testrealm, nonce=\"n\"",  // unquoted realm
    "Digest realm=\"r\", nonce=n",          // unquoted nonce
    "Digest realm=\"r\", nonce=\"n\", opaque=o",
    "Digest realm=\"r\"",                // no nonce
    "Digest nonce=\"n\", opaque=\"o\"",  // no realm
    "Digest realm=\"r\", nonce=\"n",     // value not closed
    "Digest realm=\"r, nonce=\"n\"",     // the nonce is inside the realm
    "Digest realm",
    "Digest realm=",
    "Digest realm=\"",
    "Digest realm=\"r\", nonce",
    "Digest realms=\"r\", nonce=\"n\"",  // a longer name beginning with realm
    "Digest realm=\"r\", nonceCount=\"1\", nonce=\"n\"",
    "Digest qop=\"auth\", algorithm=MD5",
    "Digest",
    "Dig",
    "",
    // Control characters in a value would reach our request header.
    "Digest realm=\"r\r\nX-Injected: 1\", nonce=\"n\"",
    "Digest realm=\"r\", nonce=\"n\n\"",
    "Digest realm=\"r\", nonce=\"n\", opaque=\"o\r\"",
    "Digest realm=\"r\", nonce=\"n\", opaque=\"o\x01\"",
    "Digest realm=\"r\x7f\", nonce=\"n\"",
    "Digest realm=\"r\tx\", nonce=\"n\"",
    "Digest realm=\"r\x1b[0m\", nonce=\"n\"",
};

TEST(DigestAuthenticator, RefusesMalformedChallengesLeavingResultUnchanged) {
    KvDigestAuthenticator auth;
    for (char const* challenge : kRefusedChallenges) {
        KvSimpleString result("unchanged");
        EXPECT_EQ(0, answer(auth, challenge, result)) << challenge;
        EXPECT_STREQ("unchanged", result.c_str()) << challenge;
    }
    KvSimpleString result("unchanged");
    EXPECT_EQ(0, auth.authenticate(nullptr, "u", "p", "GET", "/", result, nullptr));
    EXPECT_STREQ("unchanged", result.c_str());
}

TEST(DigestAuthenticator, RefusesMissingArguments) {
    char const* const challenge = "Digest realm=\"r\", nonce=\"n\"";
    KvDigestAuthenticator auth;
    KvSimpleString result("unchanged");
    EXPECT_EQ(0, answer(auth, challenge, result, nullptr, "p", "GET", "/"));
    EXPECT_EQ(0, answer(auth, challenge, result, "u", nullptr, "GET", "/"));
    EXPECT_EQ(0, answer(auth, challenge, result, "u", "p", nullptr, "/"));
    EXPECT_EQ(0, answer(auth, challenge, result, "u", "p", "GET", nullptr));
    EXPECT_STREQ("unchanged", result.c_str());
    EXPECT_GT(answer(auth, challenge, result, "u", "p", "GET", "/"), 0);
}

TEST(DigestAuthenticator, ARefusedChallengeDoesNotReuseEarlierValues) {
    KvDigestAuthenticator auth;
    KvSimpleString result;
    ASSERT_GT(answer(auth, kChallengesWithOpaque[0], result), 0);
    KvSimpleString again("unchanged");
    // Without realm and nonce of its own, the second challenge must fail.
    EXPECT_EQ(0, answer(auth, "Digest opaque=\"o\"", again));
    EXPECT_STREQ("unchanged", again.c_str());
    // A challenge without opaque drops the earlier opaque value.
    ASSERT_GT(answer(auth, "Digest realm=\"testrealm@host.com\", nonce=\"" RFC_NONCE "\"", again),
              0);
    EXPECT_STREQ(RFC_ANSWER, again.c_str());
}

TEST(DigestAuthenticator, LongValuesAreNotTruncated) {
    std::string const realm(5000, 'r');
    std::string const nonce(7000, 'n');
    std::string const uri = "/" + std::string(9000, 'u');
    std::string const challenge = "Digest realm=\"" + realm + "\", nonce=\"" + nonce + "\"";
    KvDigestAuthenticator auth;
    KvSimpleString result;
    int const n = answer(auth, challenge.c_str(), result, "user", "pw", "GET", uri.c_str());
    std::string const text = result.c_str();
    EXPECT_EQ(static_cast<int>(text.size()), n);
    EXPECT_NE(std::string::npos, text.find("realm=\"" + realm + "\", nonce=\"" + nonce + "\""));
    EXPECT_NE(std::string::npos, text.find("uri=\"" + uri + "\", response=\""));
    EXPECT_EQ('"', text.back());
}

TEST(DigestHelpers, SkipLwsAndStrdupdelim) {
    EXPECT_EQ(0, QZ_HTTP::skip_lws(""));
    EXPECT_EQ(0, QZ_HTTP::skip_lws("a "));
    EXPECT_EQ(4, QZ_HTTP::skip_lws(" \t\r\nx"));
    EXPECT_EQ(2, QZ_HTTP::skip_lws("  \v"));  // vertical tab is not a blank here
    char const text[] = "realm=\"abc\"";
    char* copy = QZ_HTTP::strdupdelim(text + 7, text + 10);
    EXPECT_STREQ("abc", copy);
    delete[] copy;
    copy = QZ_HTTP::strdupdelim(text, text);
    EXPECT_STREQ("", copy);
    delete[] copy;
}

}  // namespace
