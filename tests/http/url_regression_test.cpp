// Inputs found by fuzzing KvURL: each once broke an invariant of the parser.

#include <gtest/gtest.h>

#include <string>

#include "http/KvURL.h"

using QZ_HTTP::KvSimpleString;
using QZ_HTTP::KvURL;

namespace {

std::string str(KvSimpleString const& s) { return std::string(s.c_str(), s.length()); }

struct Case {
    char const* input;
    int valid;  // without the escape step
};

// A "?" before the path sits in the scheme or the host: such a text was taken as
// valid (the "/" right after the "?" counting as the last one before the query),
// and its canonical text then parsed as another URL, or not at all.
const Case kCases[] = {
    {"*?///", 0},
    {"h?/a/b", 0},
    {"http://h?/file", 0},
    {"http://h?:81/d/f", 0},
    {"ht?p://h/f", 0},
    // A "?" after the first "/" of the path is a query, as before.
    {"h/?/a", 1},
    {"http://h/a?/b", 1},
    {"http://h:81/d/f?x=?y", 1},
};

}  // namespace

TEST(URLRegression, QuestionMarkBeforeThePath) {
    for (Case const& c : kCases) {
        SCOPED_TRACE(c.input);
        KvURL u(c.input, 0);
        EXPECT_EQ(c.valid, u.isValid());
        if (!u.isValid()) continue;
        // The canonical text parses to the same URL.
        KvURL again(u.getURL(), 0);
        ASSERT_EQ(1, again.isValid());
        EXPECT_EQ(str(u.getURL()), str(again.getURL()));
        EXPECT_EQ(str(u.getHost()), str(again.getHost()));
        EXPECT_EQ(str(u.getPath()), str(again.getPath()));
        EXPECT_EQ(str(u.getFilename()), str(again.getFilename()));
    }
}
