// The modern Digest profile: answers with qop=auth (MD5, SHA-256, their -sess forms), the
// challenge parser, and what inspect() reports for choosing among challenges.

#include <gtest/gtest.h>

#include <string>

#include "auth/KvDigestAuthenticator.h"

using QZ_HTTP::KvDigestAuthenticator;
using QZ_HTTP::KvSimpleString;

namespace {

// RFC 7616 section 3.9.1.
#define N7616 "7ypf/xlj9XXwfDPEoM4URrv/xwf94BcCAzFZH4GiTo0v"
// The client's nonce, passed to answerModern() and expected back in the cnonce field. As a fixed
// input it makes the hash repeatable; a value from makeCnonce() could not be compared with a
// constant.
#define C7616 "f2/wE4q74E6zIJEtWaHKaf5wv/H5QzzpXusqGemxURZJ"
// The opaque value enters none of the hashes; the answer only has to carry it back unchanged.
#define O7616 "FQhe/qaU925kfnzjCev0ciny7QMkPqMAFRtzCUYo5tdS"
#define R7616 "http-auth@example.org"
// The argument alg must be a string literal, since the text is built by joining adjacent literals.
// The qop list offers two values, and the answers below take auth from it.
#define CHALLENGE_7616(alg)                                                                 \
    "Digest realm=\"" R7616 "\", qop=\"auth, auth-int\", algorithm=" alg ", nonce=\"" N7616 \
    "\", "                                                                                  \
    "opaque=\"" O7616 "\""
// The whole answer is compared as text, so the order of the fields, the blanks and the choice of
// quoted or bare values all count here. The algorithm, qop and nc are written bare, the others in
// quotes.
#define ANSWER_7616(alg, response)                                         \
    "username=\"Mufasa\", realm=\"" R7616 "\", nonce=\"" N7616             \
    "\", uri=\"/dir/index.html\", algorithm=" alg ", response=\"" response \
    "\", "                                                                 \
    "qop=auth, nc=00000001, cnonce=\"" C7616 "\", opaque=\"" O7616 "\""
// Shared by the known-answer row and the spelling test, so that every spelling has to lead to the
// same hash as the plain challenge.
#define SHA256_7616 "753927fa0e85d155564e2e272a28d1802ca10daf4496794697cf8db5856cb6c1"

// One call of answerModern() with the full text it must produce.
struct ModernCase {
    // The value as it arrives, scheme word included. The literals are escaped twice: a \\\" in the
    // source is \" in the header and a plain quote in the value that gets hashed.
    char const* challenge;
    char const* user;
    char const* password;
    char const* method;
    char const* uri;
    // Written as eight lower-case hex digits with leading zeros: 1 gives 00000001, 42 gives
    // 0000002a, and the largest 32-bit value 0xFFFFFFFF gives ffffffff without being cut or taken
    // as negative.
    unsigned int nc;
    char const* cnonce;
    // Begins at username: the scheme word is not part of what answerModern() writes.
    char const* expected;
};

// The -sess and the escaped cases were computed independently with Python's hashlib:
// HA1 = H(user:realm:password), for -sess H(HA1:nonce:cnonce); HA2 = H(method:uri);
// response = H(HA1:nonce:nc:cnonce:auth:HA2).
const ModernCase kModernCases[] = {
    {CHALLENGE_7616("MD5"), "Mufasa", "Circle of Life", "GET", "/dir/index.html", 1, C7616,
     ANSWER_7616("MD5", "8ca523f5e9506fed4657c9700eebdbec")},
    {CHALLENGE_7616("SHA-256"), "Mufasa", "Circle of Life", "GET", "/dir/index.html", 1, C7616,
     ANSWER_7616("SHA-256", SHA256_7616)},
    {CHALLENGE_7616("MD5-sess"), "Mufasa", "Circle of Life", "GET", "/dir/index.html", 1, C7616,
     ANSWER_7616("MD5-sess", "e783283f46242139c486a698fec7211d")},
    {CHALLENGE_7616("SHA-256-sess"), "Mufasa", "Circle of Life", "GET", "/dir/index.html", 1, C7616,
     ANSWER_7616("SHA-256-sess",
                 "2fd51b3a77ad75bad6afad6003e818d767133c46d9e2749e7f5232ae1ea3efd7")},
    // RFC 2617 section 3.5: no algorithm named, so none echoed.
    {"Digest realm=\"testrealm@host.com\", qop=\"auth,auth-int\", "
     "nonce=\"dcd98b7102dd2f0e8b11d0f600bfb0c093\", opaque=\"5ccc069c403ebaf9f0171e9517f40e41\"",
     "Mufasa", "Circle Of Life", "GET", "/dir/index.html", 1, "0a4f113b",
     "username=\"Mufasa\", realm=\"testrealm@host.com\", "
     "nonce=\"dcd98b7102dd2f0e8b11d0f600bfb0c093\", uri=\"/dir/index.html\", "
     "response=\"6629fae49393a05397450978507c4ef1\", qop=auth, nc=00000001, cnonce=\"0a4f113b\", "
     "opaque=\"5ccc069c403ebaf9f0171e9517f40e41\""},
    // Escaped quote and backslash: hashed as the values are meant, written escaped again;
    // no opaque; nc in hex; the algorithm echoed in the server's case.
    {"Digest realm=\"a \\\"b\\\", c\", nonce=\"n\\\\x\", qop=auth, algorithm=sha-256", "user", "pw",
     "POST", "/p?q=1", 42, "abc",
     "username=\"user\", realm=\"a \\\"b\\\", c\", nonce=\"n\\\\x\", uri=\"/p?q=1\", "
     "algorithm=sha-256, "
     "response=\"83464d7eb21f7b396d0e996697663fc16851c237b9e8cbc1b82c04ee0967ffbd\", qop=auth, "
     "nc=0000002a, cnonce=\"abc\""},
    {"Digest realm=\"r\", nonce=\"N\", qop=\"auth-int, AUTH\", algorithm=\"md5-sess\"", "u", "p",
     "PUT", "/x", 0xFFFFFFFFu, "C",
     "username=\"u\", realm=\"r\", nonce=\"N\", uri=\"/x\", algorithm=md5-sess, "
     "response=\"4598742fe352992eefa5d47c157bad44\", qop=auth, nc=ffffffff, cnonce=\"C\""},
};

// One authenticator serves all rows, so a value kept from an earlier challenge would show up. The
// row with the escaped realm has no opaque but follows one that has, and must not repeat it.
TEST(DigestModern, KnownAnswers) {
    KvDigestAuthenticator auth;
    for (ModernCase const& c : kModernCases) {
        KvSimpleString result;
        // Success is exactly 1 here, whereas authenticate() returns the length of the text it
        // wrote.
        EXPECT_EQ(1, auth.answerModern(c.challenge, c.user, c.password, c.method, c.uri, c.nc,
                                       c.cnonce, result))
            << c.challenge;
        EXPECT_STREQ(c.expected, result.c_str()) << c.challenge;
    }
}

// Spellings of the RFC 7616 SHA-256 challenge that all mean the same.
char const* const kSameChallenge[] = {
    // Another order; names and scheme word in other cases.
    "dIGEST OPAQUE=\"" O7616 "\", Nonce=\"" N7616 "\", ALGORITHM=SHA-256, Realm=\"" R7616
    "\", QOP=\"auth-int,auth\"",
    // Blanks around "=" and ",", a folded line, empty list elements, leading blanks.
    "  Digest realm = \"" R7616 "\" ,qop= auth ,,\r\n\talgorithm =SHA-256, nonce=\"" N7616
    "\",opaque =\"" O7616 "\" , ",
    // Unknown parameters with commas, escaped quotes and parameter-like text are skipped.
    "Digest domain=\"/a, realm=\\\"x\\\", /b\", realm=\"" R7616
    "\", userhash=false, "
    "charset=UTF-8, qop=auth, algorithm=SHA-256, nonce=\"" N7616 "\", opaque=\"" O7616 "\"",
    // Every value quoted, algorithm included.
    "Digest realm=\"" R7616 "\", qop=\"auth\", algorithm=\"SHA-256\", nonce=\"" N7616
    "\", opaque=\"" O7616 "\"",
    // A further challenge in the same header value ends this one.
    CHALLENGE_7616("SHA-256") ", Basic realm=\"x\", Negotiate",
};

// Compares complete answers, so a spelling that was parsed but lost a value, such as the opaque,
// fails as well as one that was refused.
TEST(DigestModern, ParsesEverySpellingAlike) {
    // The algorithm is expected bare even for the spelling that quotes it: the answer depends on
    // the parsed value and not on how the server wrote it.
    std::string const expected = ANSWER_7616("SHA-256", SHA256_7616);
    KvDigestAuthenticator auth;
    for (char const* challenge : kSameChallenge) {
        KvSimpleString result;
        EXPECT_EQ(1, auth.answerModern(challenge, "Mufasa", "Circle of Life", "GET",
                                       "/dir/index.html", 1, C7616, result))
            << challenge;
        EXPECT_EQ(expected, result.c_str()) << challenge;
    }
}

// The classic profile serves as the reference, so no hashes are listed here. The second challenge
// names algorithm=MD5, which the classic answer leaves out; without qop the modern one must leave
// it out too, although it echoes the algorithm when qop is present.
TEST(DigestModern, WithoutQopAnswersAsTheClassicProfile) {
    char const* const challenges[] = {
        "Digest realm=\"testrealm@host.com\", nonce=\"dcd98b7102dd2f0e8b11d0f600bfb0c093\"",
        "Digest nonce=\"dcd98b\", opaque=\"5ccc\", algorithm=MD5, realm=\"a, b c\"",
        "Digest realm=\"\", nonce=\"\", opaque=\"\", stale=true",
    };
    KvDigestAuthenticator auth;
    for (char const* challenge : challenges) {
        KvSimpleString classic, modern;
        // The classic answer has to succeed first, hence ASSERT. If both calls refused the
        // challenge, two empty strings would compare equal and the test would prove nothing.
        ASSERT_GT(auth.authenticate(challenge, "Mufasa", "CircleOfLife", "GET", "/dir/index.html",
                                    classic, nullptr),
                  0)
            << challenge;
        // The count 7 and the null cnonce are passed on purpose: neither belongs in an answer
        // without qop, and a null cnonce is no reason to refuse one.
        EXPECT_EQ(1, auth.answerModern(challenge, "Mufasa", "CircleOfLife", "GET",
                                       "/dir/index.html", 7, nullptr, modern))
            << challenge;
        EXPECT_STREQ(classic.c_str(), modern.c_str()) << challenge;
    }
}

// Challenges the modern profile cannot answer: strength 0 and no answer.
char const* const kUnanswerable[] = {
    "Digest realm=\"r\", nonce=\"n\", qop=\"auth-int\"",  // auth-int only
    "Digest realm=\"r\", nonce=\"n\", qop=\"authx, auth-int\"",
    "Digest realm=\"r\", nonce=\"n\", qop=\"\"",
    "Digest realm=\"r\", nonce=\"n\", qop=auth, algorithm=SHA-512-256",  // not supported
    "Digest realm=\"r\", nonce=\"n\", qop=auth, algorithm=SHA-1",
    "Digest realm=\"r\", nonce=\"n\", algorithm=SHA-256",   // no qop: MD5 alone
    "Digest realm=\"r\", nonce=\"n\", algorithm=MD5-sess",  // no qop: no cnonce
    "Digest nonce=\"n\", qop=auth",                         // no realm
    "Digest realm=\"r\", qop=auth",                         // no nonce
    // Repeated parameters used here are ambiguous.
    "Digest realm=\"r\", nonce=\"n\", realm=\"s\"",
    "Digest realm=\"r\", nonce=\"n\", qop=auth, algorithm=MD5, ALGORITHM=SHA-256",
    // Control characters in any value, the unknown ones included.
    "Digest realm=\"r\r\nX-Injected: 1\", nonce=\"n\"",
    "Digest realm=\"r\", nonce=\"n\x01\", qop=auth",
    "Digest realm=\"r\", nonce=\"n\", opaque=\"o\x7f\"",
    "Digest realm=\"r\tx\", nonce=\"n\"",
    "Digest realm=\"r\", nonce=\"n\", domain=\"/\\\n\"",
    // Malformed texts.
    "Digest realm=\"r\", nonce=\"n",    // not closed
    "Digest realm=\"r\", nonce=\"n\\",  // escape at the end
    "Digest realm=\"r\" nonce=\"n\"",   // no comma
    "Digest realm=\"r\", nonce=n/x",    // a bare value holds only token characters
    "Digest realm=\"r\", nonce=",       // no value
    "Digest realm=\"r\", nonce=\"n\", =x",
    "Digest realm=\"r\", nonce=\"n\", opaque\"o\"",
    "Digest YWJjZGVm==",                 // a token68 is not Digest's form
    "Digest, realm=\"r\", nonce=\"n\"",  // the scheme word runs into the list
    "Digestrealm=\"r\", nonce=\"n\"",
    "Basic realm=\"r\", nonce=\"n\"",
    "Digest",
    "",
};

TEST(DigestModern, RefusesWhatItCannotAnswer) {
    KvDigestAuthenticator auth;
    for (char const* challenge : kUnanswerable) {
        // inspect() and answerModern() have to agree: a caller choosing by strength must not pick
        // a challenge that then gets no answer. Strength 0 covers both texts that cannot be parsed
        // and well-formed ones that ask for something unsupported.
        EXPECT_EQ(0, KvDigestAuthenticator::inspect(challenge).strength) << challenge;
        // Filled beforehand so that clearing the result or writing part of an answer before the
        // refusal would be noticed.
        KvSimpleString result("unchanged");
        EXPECT_EQ(0, auth.answerModern(challenge, "u", "p", "GET", "/", 1, "c", result))
            << challenge;
        EXPECT_STREQ("unchanged", result.c_str()) << challenge;
    }
    // A null challenge counts as unanswerable, just like the empty text in the table.
    EXPECT_EQ(0, KvDigestAuthenticator::inspect(nullptr).strength);
}

// Each row spoils a single argument and keeps the others usable, so the refusal can only come from
// that one. User, URI and cnonce are written into the answer, where a line break such as the one
// in "u\r\nX: 1" would begin a new header line.
TEST(DigestModern, RefusesUnsendableArguments) {
    char const* const qop = "Digest realm=\"r\", nonce=\"n\", qop=auth";
    char const* const noQop = "Digest realm=\"r\", nonce=\"n\"";
    struct {
        char const* challenge;
        char const* user;
        char const* password;
        char const* method;
        char const* uri;
        // Null and empty are both refused when qop=auth is answered, because the cnonce is then
        // part of the hash and of the answer. In the noQop rows null is acceptable, and the
        // control character in the user or URI is what causes the refusal.
        char const* cnonce;
    } const cases[] = {
        {qop, nullptr, "p", "GET", "/", "c"},       {qop, "u", nullptr, "GET", "/", "c"},
        {qop, "u", "p", nullptr, "/", "c"},         {qop, "u", "p", "GET", nullptr, "c"},
        {qop, "u", "p", "GET", "/", nullptr},       {qop, "u", "p", "GET", "/", ""},
        {qop, "u\r\nX: 1", "p", "GET", "/", "c"},   {qop, "u", "p", "GET", "/\n", "c"},
        {qop, "u", "p", "GET", "/", "c\r"},         {noQop, "u\x01", "p", "GET", "/", nullptr},
        {noQop, "u", "p", "GET", "/\x7f", nullptr},
    };
    KvDigestAuthenticator auth;
    for (auto const& c : cases) {
        KvSimpleString result("unchanged");
        EXPECT_EQ(0, auth.answerModern(c.challenge, c.user, c.password, c.method, c.uri, 1,
                                       c.cnonce, result));
        EXPECT_STREQ("unchanged", result.c_str());
    }
    // Without qop the cnonce is not used, and the password never leaves the hash.
    KvSimpleString result;
    // Also the counterpart to the noQop rows above: the same challenge with a null cnonce is
    // answered once user and URI are free of control characters.
    EXPECT_EQ(1, auth.answerModern(noQop, "u", "p\r\n", "GET", "/", 1, nullptr, result));
}

// What inspect() must report for one challenge. The fields are independent: a challenge can have
// strength 0 and still deliver its stale flag, realm and nonce.
struct InspectCase {
    char const* challenge;
    // Ranks the answerable forms: 1 for MD5 or no algorithm named, 2 for MD5-sess, 3 for SHA-256,
    // 4 for SHA-256-sess, and 0 for no answer possible. The case of the algorithm name does not
    // matter.
    int strength;
    // True for the value true in any case, quoted or bare: both stale=TRUE and stale="true" count.
    bool stale;
    // Tells only whether the qop list offers auth. It stays true for SHA-512-256, whose strength
    // is 0 because of the algorithm.
    bool qopAuth;
    // Held without its escapes: the header text a \"b\", c is reported as a "b", c. Empty if the
    // challenge could not be parsed.
    char const* realm;
    char const* nonce;
};

const InspectCase kInspectCases[] = {
    {"Digest realm=\"r\", nonce=\"n\"", 1, false, false, "r", "n"},
    {"Digest realm=\"r\", nonce=\"n\", algorithm=md5, stale=TRUE", 1, true, false, "r", "n"},
    {"Digest realm=\"r\", nonce=\"n\", qop=auth, algorithm=MD5, stale=\"true\"", 1, true, true, "r",
     "n"},
    {"Digest realm=\"r\", nonce=\"n\", qop=auth, algorithm=MD5-Sess, stale=false", 2, false, true,
     "r", "n"},
    {"Digest realm=\"r\", nonce=\"n\", qop=\"auth-int,auth\", algorithm=SHA-256", 3, false, true,
     "r", "n"},
    {"Digest realm=\"r\", nonce=\"n\", qop=auth, algorithm=sha-256-SESS", 4, false, true, "r", "n"},
    {"Digest realm=\"a \\\"b\\\", c\", nonce=\"x\\\\y\", qop=auth", 1, false, true, "a \"b\", c",
     "x\\y"},
    // Not answerable, yet parsed: the nonce is known to the caller.
    {"Digest realm=\"r\", nonce=\"n\", qop=auth-int, stale=true", 0, true, false, "r", "n"},
    {"Digest realm=\"r\", nonce=\"n\", qop=auth, algorithm=SHA-512-256", 0, false, true, "r", "n"},
    // Not parsed: nothing reported.
    {"Digest realm=\"r\", nonce=\"n\", stale=true, realm=\"r\"", 0, false, false, "", ""},
};

// The last row repeats realm with the same value and still counts as unparsed. Its stale=true is
// then not reported either, so nothing from a half-read challenge reaches the caller.
TEST(DigestModern, InspectReportsStrengthStaleAndValues) {
    for (InspectCase const& c : kInspectCases) {
        KvDigestAuthenticator::ChallengeInfo const info =
            KvDigestAuthenticator::inspect(c.challenge);
        EXPECT_EQ(c.strength, info.strength) << c.challenge;
        EXPECT_EQ(c.stale, info.stale) << c.challenge;
        EXPECT_EQ(c.qopAuth, info.qopAuth) << c.challenge;
        EXPECT_STREQ(c.realm, info.realm.c_str()) << c.challenge;
        EXPECT_STREQ(c.nonce, info.nonce.c_str()) << c.challenge;
    }
}

// Guards against limits on the number of parameters or the length of a value. The parameter p is
// unknown to the parser, so its repetition is allowed, unlike that of realm or nonce.
TEST(DigestModern, ManyParametersAndLongValues) {
    std::string challenge = "Digest ";
    // Each round adds 10 characters, so about a million come before the first parameter that
    // matters. The comma inside the quotes must not end the value.
    for (int i = 0; i < 100000; ++i) challenge += "p=\"v, w\", ";
    std::string const nonce(100000, 'n');
    challenge += "realm=\"r\", qop=auth, nonce=\"" + nonce + "\"";
    KvDigestAuthenticator::ChallengeInfo const info =
        KvDigestAuthenticator::inspect(challenge.c_str());
    // No algorithm is named, so this counts as MD5 with strength 1.
    EXPECT_EQ(1, info.strength);
    EXPECT_EQ(nonce, info.nonce.c_str());
    KvDigestAuthenticator auth;
    KvSimpleString result;
    ASSERT_EQ(1, auth.answerModern(challenge.c_str(), "u", "p", "GET", "/", 1, "c", result));
    // The search text includes both quotes, so a nonce shortened by even one character would not
    // be found.
    EXPECT_NE(std::string::npos, std::string(result.c_str()).find("nonce=\"" + nonce + "\""));
}

TEST(DigestModern, MakeCnonceIsFreshLowerCaseHex) {
    KvSimpleString const a = KvDigestAuthenticator::makeCnonce();
    KvSimpleString const b = KvDigestAuthenticator::makeCnonce();
    // The length is asserted before the loop, which would otherwise pass without checking anything
    // on an empty string.
    ASSERT_EQ(32u, a.length());
    for (unsigned int i = 0; i < a.length(); ++i) {
        char const c = a[i];
        // Characters from this set need no escaping between the quotes of the cnonce field.
        EXPECT_TRUE((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f')) << a.c_str();
    }
    // Shows only that two calls in a row differ, not how random the values are.
    EXPECT_STRNE(a.c_str(), b.c_str());
}

}  // namespace
