// KvHttpHeadPhaser compares header names in place, without lower-case copies. Its answers
// must be those of comparing the lower-case copies (KvQoDownloadUtil::lowerCase, then the
// string's ==), which this test computes beside it for many names and lookups: letters of
// either case, the characters next to the letters, bytes above 127, prefixes, lookups
// holding a NUL.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/KvQoDownloadUtil.h"
#include "base/KvSimpleString.h"
#include "http/KvHttpHeadPhaser.h"

using namespace QZ_HTTP;

namespace {

KvSimpleString kv(std::string const& s) {
    KvSimpleString result;
    for (char c : s) result += c;
    return result;
}

std::string str(KvSimpleString const& s) { return std::string(s.c_str(), s.length()); }

// The comparison the parser made before: lower-case copies, then ==.
bool oldSame(std::string const& a, std::string const& b) {
    return KvQoDownloadUtil::lowerCase(kv(a)) == KvQoDownloadUtil::lowerCase(kv(b));
}

// Names of up to four characters from an alphabet of letters of both cases, their
// neighbours '@' '[' '`' '{', bytes above 127 that differ by 32, and '-'.
std::vector<std::string> names(unsigned count, unsigned seed) {
    static const char kAlphabet[] = {'a', 'A', 'z', 'Z',    'q',    'Q', '@',
                                     '[', '`', '{', '\xC4', '\xE4', '-'};
    std::vector<std::string> out;
    unsigned x = seed;
    for (unsigned i = 0; i < count; ++i) {
        x = x * 1103515245u + 12345u;
        std::string n;
        for (unsigned len = (x >> 16) % 5, k = 0; k < len; ++k) {
            x = x * 1103515245u + 12345u;
            n += kAlphabet[(x >> 16) % sizeof kAlphabet];
        }
        out.push_back(n);
    }
    return out;
}

}  // namespace

TEST(HeaderLookup, SameAnswersAsLowerCaseCopies) {
    std::vector<std::string> fixed = {
        "Content-Length", "CONTENT-LENGTH", "content-length", "Content-Len", "Content-Lengthx",
        "ETag",           "etag",           "ETAG",           "Location"};
    std::vector<std::string> headerNames = fixed;
    for (std::string const& n : names(300, 1)) headerNames.push_back(n);
    // Every value names its line, but a Content-Length must be a number, the same in each
    // of its lines: those all hold 7.
    std::vector<std::string> values;
    std::string head = "HTTP/1.1 200 OK\r\n";
    for (size_t i = 0; i < headerNames.size(); ++i) {
        values.push_back(oldSame(headerNames[i], "content-length") ? "7" : "v" + std::to_string(i));
        if (headerNames[i].empty()) continue;  // ": v" is a line of its own kind
        head += headerNames[i] + ": " + values[i] + "\r\n";
    }
    head += "\r\n";
    KvHttpHeadPhaser p(kv(head));
    ASSERT_TRUE(p.isValid());

    std::vector<std::string> queries = fixed;
    for (std::string const& n : names(600, 2)) queries.push_back(n);
    queries.push_back(std::string("Content-Length\0junk", 19));  // compared up to the NUL
    queries.push_back(std::string("et\0ag", 5));
    int found = 0;
    for (std::string const& q : queries) {
        std::string expected;
        for (size_t i = 0; i < headerNames.size(); ++i) {
            if (!headerNames[i].empty() && oldSame(headerNames[i], q)) {
                expected = values[i];
                break;
            }
        }
        if (!expected.empty()) ++found;
        EXPECT_EQ(expected, str(p.getProperty(kv(q)))) << "lookup of \"" << q << "\"";
    }
    EXPECT_GT(found, 100);  // the table finds names, and misses others
    EXPECT_LT(found, static_cast<int>(queries.size()) - 100);
    EXPECT_EQ(7, p.getContentLength());
    EXPECT_EQ("v5", str(p.getEtag()));
    EXPECT_EQ("v8", str(p.getLocation()));
}

TEST(HeaderLookup, ChallengesFiledUnderNamesOfAnyCase) {
    struct Side {
        int code;
        char const* lowerName;
        std::vector<std::string> names;
    } const sides[] = {
        {401,
         "www-authenticate",
         {"WWW-Authenticate", "www-authenticate", "WwW-AuThEnTiCaTe", "WWW-Authenticat",
          "WWW-Authenticatex", "WWW_Authenticate", "Proxy-Authenticate"}},
        {407,
         "proxy-authenticate",
         {"Proxy-Authenticate", "PROXY-AUTHENTICATE", "proxy-authenticate", "Proxy-Authenticat",
          "Proxy-Authenticatee", "WWW-Authenticate"}},
    };
    for (Side const& side : sides) {
        for (std::string const& name : side.names) {
            bool filed = oldSame(name, side.lowerName);
            std::string head = "HTTP/1.1 " + std::to_string(side.code) + " X\r\n" + name +
                               ": Basic realm=\"r\"\r\n" + name + ": Digest realm=\"d\"\r\n" +
                               name + ": NTLM\r\n\r\n";
            KvHttpHeadPhaser p(kv(head));
            ASSERT_TRUE(p.isValid());
            for (int scheme = 1; scheme <= 3; ++scheme) {
                KvSimpleString got =
                    side.code == 401 ? p.getAuthHeader(scheme) : p.getProxyAuthHeader(scheme);
                EXPECT_EQ(filed, !got.empty()) << name << " scheme " << scheme;
            }
        }
    }
}
