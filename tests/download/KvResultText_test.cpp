/*
 * Checks the text given for a result code: codes of the downloader's own table, HTTP statuses with
 * their phrase, and a fallback naming the number for the rest.
 */
#include "download/KvResultText.h"

#include <gtest/gtest.h>

#include <set>
#include <string>

using namespace QZ_HTTP;

namespace {

std::string text(int code) { return KvGetResultText(code).c_str(); }

TEST(KvResultText, EveryCodeOfTheTableHasItsOwnText) {
    int const codes[] = {0,  1,  2,  3,  5,  7,  13, 20, 22, 23, 24, 25, 26,  27, 28,
                         30, 31, 32, 33, 34, 35, 36, 37, 38, 39, 40, 41, 401, 407};
    std::set<std::string> seen;
    for (int code : codes) {
        std::string t = text(code);
        EXPECT_EQ(std::string::npos, t.find("Unknown")) << code;
        // insert reports false in second when the text is already in the set.
        EXPECT_TRUE(seen.insert(t).second) << "duplicate text for " << code;
    }
}

TEST(KvResultText, HttpStatusesCarryTheirReasonPhrase) {
    EXPECT_EQ("HTTP 404 Not Found", text(404));
    EXPECT_EQ("HTTP 302 Found", text(302));
    // Only the start is compared, so more text may follow the phrase.
    EXPECT_EQ(0u, text(401).find("HTTP 401 Unauthorized"));
    EXPECT_EQ(0u, text(407).find("HTTP 407 Proxy Authentication Required"));
    EXPECT_EQ("HTTP 599", text(599));  // no usual phrase: the status alone
}

TEST(KvResultText, UnknownCodes) {
    // 4 is a gap in the table, and 42 comes just after its last small code.
    EXPECT_EQ("Unknown result code 4", text(4));
    EXPECT_EQ("Unknown result code 42", text(42));
    EXPECT_EQ("Unknown result code -13", text(-13));
    EXPECT_EQ("Unknown result code 1000", text(1000));
}

}  // namespace
