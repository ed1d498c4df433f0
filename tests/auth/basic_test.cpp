/*
 * Checks the authenticators through direct calls, with no connection involved. The Basic tests
 * pass a user and password to authenticate and compare the Base64 text left in the result string,
 * together with the returned count, which must be that text's length. The remaining tests cover
 * method names, reference calls that leave the object alive, and an NTLM call that writes nothing.
 * Each test builds its own objects, so their order does not matter.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "auth/KvBasicAuthenticator.h"
#include "auth/KvDigestAuthenticator.h"
#include "auth/KvNTLMAuthenticator.h"

using QZ_HTTP::KvAuthenticator;
using QZ_HTTP::KvBasicAuthenticator;
using QZ_HTTP::KvDigestAuthenticator;
using QZ_HTTP::KvNTLMAuthenticator;
using QZ_HTTP::KvSimpleString;

namespace {

struct BasicCase {
    char const* user;
    char const* password;
    char const* expected;  // Base64 of "user:password" (checked with base64(1))
};

// The rows cover the three remainders of the input length modulo 3, which decide the padding. In
// the last row the first byte, 0xe4, must be treated as unsigned: 0xe4 >> 2 is 57, the digit '5'.
const BasicCase kBasicCases[] = {
    {"", "", "Og=="},                                            // 1 byte: two pad characters
    {"abc", "12345", "YWJjOjEyMzQ1"},                            // 9 bytes: no pad
    {"abc", "1234", "YWJjOjEyMzQ="},                             // 8 bytes: one pad
    {"Aladdin", "open sesame", "QWxhZGRpbjpvcGVuIHNlc2FtZQ=="},  // RFC 7617's example
    {"a:b", "", "YTpiOg=="},  // a colon in the name passes through
    {"", "pw", "OnB3"},
    {"\xe4\xff", "\x80", "5P86gA=="},  // bytes taken as they are
};

TEST(BasicAuthenticator, EncodesUserColonPassword) {
    for (BasicCase const& c : kBasicCases) {
        KvBasicAuthenticator auth;
        // Starts non-empty so that a call that appended to the result instead of replacing it
        // would fail.
        KvSimpleString result("previous");
        int const n =
            auth.authenticate(nullptr, c.user, c.password, nullptr, nullptr, result, nullptr);
        EXPECT_STREQ(c.expected, result.c_str()) << c.user << ":" << c.password;
        EXPECT_EQ(static_cast<int>(strlen(c.expected)), n);
        EXPECT_EQ(result.length(), static_cast<unsigned int>(n));
    }
}

TEST(BasicAuthenticator, LongCredentialsAreEncodedWhole) {
    std::string const user(1000, 'u');
    std::string const password(2001, 'p');  // 3002 bytes in all
    KvBasicAuthenticator auth;
    KvSimpleString result;
    int const n = auth.authenticate(nullptr, user.c_str(), password.c_str(), nullptr, nullptr,
                                    result, nullptr);
    // Each started group of 3 bytes gives 4 characters: 3004 / 3 is 1001 groups, so 4004
    // characters.
    EXPECT_EQ(4 * ((3002 + 2) / 3), n);
    EXPECT_EQ('=', result[result.length() - 1]);
    EXPECT_NE('=', result[result.length() - 2]);  // 3002 = 3 * 1000 + 2: one pad
}

TEST(BasicAuthenticator, CanBeCalledAgainWithOtherCredentials) {
    KvBasicAuthenticator auth;
    KvSimpleString result;
    auth.authenticate(nullptr, "abc", "12345", nullptr, nullptr, result, nullptr);
    // The second text is shorter (4 characters after 12), so leftovers of the first would show.
    auth.authenticate(nullptr, "", "", nullptr, nullptr, result, nullptr);
    EXPECT_STREQ("Og==", result.c_str());
}

TEST(Authenticator, MethodNames) {
    KvBasicAuthenticator basic;
    KvDigestAuthenticator digest;
    KvNTLMAuthenticator ntlm;
    EXPECT_STREQ("BASIC", basic.QueryMethod());
    EXPECT_STREQ("", digest.QueryMethod());
    EXPECT_STREQ("", ntlm.QueryMethod());
}

TEST(Authenticator, AddrefAndReleaseKeepTheObject) {
    KvAuthenticator* auth = new KvBasicAuthenticator;
    EXPECT_EQ(auth, auth->Addref());
    // Release returns 0 without destroying the object, even when called more often than Addref;
    // the calls below still use it, and the delete ends its life.
    EXPECT_EQ(0, auth->Release());
    EXPECT_EQ(0, auth->Release());
    KvSimpleString result;
    EXPECT_EQ(4, auth->authenticate(nullptr, "", "", nullptr, nullptr, result, nullptr));
    EXPECT_STREQ("BASIC", auth->QueryMethod());
    delete auth;  // through the virtual destructor
}

TEST(NTLMAuthenticator, AuthenticateDoesNothing) {
    KvNTLMAuthenticator ntlm;
    KvSimpleString result("untouched");
    EXPECT_EQ(0, ntlm.authenticate("NTLM", "u", "p", "GET", "/", result, nullptr));
    EXPECT_STREQ("untouched", result.c_str());
}

}  // namespace
