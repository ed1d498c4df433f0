#include "base/KvSimpleString.h"

#include <gtest/gtest.h>

#include <cstring>
#include <sstream>
#include <string>

using namespace QZ_HTTP;

namespace {

const unsigned int npos = KvSimpleString::npos;

// The whole text, embedded NULs included.
std::string str(KvSimpleString const& s) { return std::string(s.c_str(), s.length()); }

TEST(KvSimpleString, DefaultIsEmptyEverywhere) {
    KvSimpleString s;
    EXPECT_EQ(0u, s.length());
    EXPECT_TRUE(s.empty());
    ASSERT_NE(nullptr, s.c_str());
    EXPECT_STREQ("", s.c_str());
    EXPECT_EQ('\0', static_cast<KvSimpleString const&>(s)[0]);
    EXPECT_EQ(npos, s.find('a', 0));
    EXPECT_EQ(npos, s.find("", 0));
    EXPECT_EQ(npos, s.rfind('a', npos));
    EXPECT_EQ(npos, s.rfind("", npos));
    EXPECT_EQ(npos, s.rfind('\0', npos));
    char buf[4] = {'x', 'x', 'x', 'x'};
    EXPECT_EQ(0u, s.copy(buf, 4, 0));
    EXPECT_EQ('x', buf[0]);
    KvSimpleString sub = s.substr(0, npos);
    EXPECT_TRUE(sub.empty());
    EXPECT_TRUE(s == "");
    EXPECT_TRUE("" == s);
    EXPECT_TRUE(s == KvSimpleString());
    EXPECT_TRUE(s == static_cast<char const*>(nullptr));
    EXPECT_EQ(0, s.compare(nullptr));
    EXPECT_LT(KvSimpleString().compare("a"), 0);
    EXPECT_GT(KvSimpleString("a").compare(KvSimpleString()), 0);
    EXPECT_EQ(0, KvSimpleString("").compare(s));
}

struct CtorCase {
    char const* s;
    unsigned int n;
    char const* expected;
};

TEST(KvSimpleString, ConstructFromTextAndCount) {
    const CtorCase cases[] = {
        {"abc", npos, "abc"}, {"abc", 5, "abc"}, {"abc", 3, "abc"},   {"abc", 2, "ab"},
        {"abc", 0, ""},       {nullptr, 3, ""},  {nullptr, npos, ""}, {"", 0, ""},
    };
    for (CtorCase const& c : cases) {
        KvSimpleString s(c.s, c.n);
        EXPECT_EQ(c.expected, str(s)) << (c.s ? c.s : "(null)") << " n=" << c.n;
    }
}

struct SubCase {
    char const* text;
    unsigned int pos;
    unsigned int n;
    char const* expected;
};

TEST(KvSimpleString, SubstrAndSubstringCtor) {
    const SubCase cases[] = {
        {"abcdef", 0, npos, "abcdef"}, {"abcdef", 2, 3, "cde"},  {"abcdef", 4, 100, "ef"},
        {"abcdef", 6, npos, ""},       {"abcdef", 7, 2, ""},     {"abcdef", npos, npos, ""},
        {"abcdef", 0, 0, ""},          {"abcdef", 5, npos, "f"}, {"", 0, npos, ""},
    };
    for (SubCase const& c : cases) {
        KvSimpleString s(c.text, npos);
        EXPECT_EQ(c.expected, str(s.substr(c.pos, c.n))) << c.text << " " << c.pos << "," << c.n;
        EXPECT_EQ(c.expected, str(KvSimpleString(s, c.pos, c.n)));
    }
}

TEST(KvSimpleString, AssignRange) {
    char const text[] = "hello";
    char const* p = text;
    struct {
        char const* first;
        char const* last;
        char const* expected;
    } const cases[] = {
        {p, p + 3, "hel"}, {p + 1, p + 5, "ello"}, {p, p, "old"},       {p + 3, p, "old"},
        {p, p + 6, "old"}, {nullptr, p, "old"},    {p, nullptr, "old"}, {p + 4, p + 5, "o"},
    };
    for (auto const& c : cases) {
        KvSimpleString s("old", npos);
        s.assign(c.first, c.last);
        EXPECT_EQ(c.expected, str(s));
    }
    KvSimpleString s("whole", npos);
    EXPECT_EQ("x", str(s.assign("x")));
    EXPECT_EQ("", str(s.assign(static_cast<char const*>(nullptr))));
}

TEST(KvSimpleString, AssignmentCopiesAndKeepsTheBlock) {
    KvSimpleString a("abc", npos);
    KvSimpleString b(a);
    b[0] = 'X';
    EXPECT_EQ("abc", str(a));
    EXPECT_EQ("Xbc", str(b));

    a = a;  // self-assignment leaves the text
    EXPECT_EQ("abc", str(a));

    // Assigning the empty text keeps the block: the same storage is used again.
    char const* before = a.c_str();
    a = "";
    EXPECT_TRUE(a.empty());
    EXPECT_EQ(before, a.c_str());
    a = KvSimpleString();
    EXPECT_EQ(before, a.c_str());
    a = "again";
    EXPECT_EQ(before, a.c_str());

    // Assigning a part of its own text.
    KvSimpleString c("abcdef", npos);
    c = c.c_str() + 2;
    EXPECT_EQ("cdef", str(c));
    c.assign(c.c_str() + 1, c.c_str() + 3);
    EXPECT_EQ("de", str(c));
}

struct FindCase {
    char const* text;
    char const* needle;  // a one-character needle is also searched as a char
    unsigned int pos;
    unsigned int expected;
};

TEST(KvSimpleString, Find) {
    const FindCase cases[] = {
        {"abcabc", "b", 0, 1},    {"abcabc", "b", 1, 1},    {"abcabc", "b", 2, 4},
        {"abcabc", "x", 0, npos}, {"abcabc", "a", 6, npos}, {"abcabc", "a", npos, npos},
        {"abcabc", "c", 5, 5},    {"", "a", 0, npos},
    };
    for (FindCase const& c : cases) {
        KvSimpleString s(c.text, npos);
        EXPECT_EQ(c.expected, s.find(c.needle[0], c.pos)) << c.text << " '" << c.needle << "'";
        EXPECT_EQ(c.expected, s.find(c.needle, c.pos)) << c.text << " \"" << c.needle << "\"";
    }
    const FindCase texts[] = {
        {"abcabc", "bc", 2, 4}, {"abcabc", "abc", 0, 0},   {"abcabc", "abcd", 0, npos},
        {"abcabc", "", 3, 3},   {"abcabc", "", 6, npos},   {"abcabc", "cab", 0, 2},
        {"aab", "ab", 0, 1},    {"abcabc", "bc", 5, npos}, {"abc", "abcabc", 0, npos},
    };
    for (FindCase const& c : texts) {
        EXPECT_EQ(c.expected, KvSimpleString(c.text, npos).find(c.needle, c.pos))
            << c.text << " \"" << c.needle << "\" " << c.pos;
    }
    KvSimpleString s("abc", npos);
    EXPECT_EQ(3u, s.find('\0', 0));
    EXPECT_EQ(npos, s.find(static_cast<char const*>(nullptr), 0));
}

TEST(KvSimpleString, RFind) {
    const FindCase chars[] = {
        {"ab", "a", 0, 0},      {"ab", "b", 0, npos}, {"ab", "b", 1, 1},
        {"abab", "a", npos, 2}, {"abab", "a", 1, 0},  {"abab", "x", npos, npos},
        {"abab", "b", 100, 3},  {"abab", "b", 4, 3},
    };
    for (FindCase const& c : chars) {
        EXPECT_EQ(c.expected, KvSimpleString(c.text, npos).rfind(c.needle[0], c.pos))
            << c.text << " '" << c.needle << "' " << c.pos;
    }
    const FindCase texts[] = {
        {"x", "x", npos, 0},         {"/a?/b", "/", 2, 3},
        {"/a?/b", "/", 1, 0},        {"/a?/b", "/", 3, 3},
        {"abcabc", "abc", npos, 3},  {"abcabc", "abc", 2, 3},
        {"abcabc", "abc", 1, 0},     {"abcabc", "abc", 0, 0},
        {"abc", "abcd", npos, npos}, {"abc", "abc", npos, 0},
        {"abc", "abc", 0, 0},        {"abc", "", npos, 3},
        {"abc", "", 0, 1},           {"abc", "", 1, 2},
        {"abc", "x", npos, npos},    {"abcabc", "bc", npos - 1, 4},
        {"abab", "ab", 1, 2},        {"abab", "ab", 0, 0},
    };
    for (FindCase const& c : texts) {
        EXPECT_EQ(c.expected, KvSimpleString(c.text, npos).rfind(c.needle, c.pos))
            << c.text << " \"" << c.needle << "\" " << c.pos;
    }
    KvSimpleString s("abc", npos);
    EXPECT_EQ(3u, s.rfind('\0', npos));
    EXPECT_EQ(2u, s.rfind('\0', 1));
    EXPECT_EQ(npos, s.rfind(static_cast<char const*>(nullptr), npos));
    KvSimpleString empty("x", npos);
    empty = "";  // a block of length 0
    EXPECT_EQ(npos, empty.rfind('a', npos));
    EXPECT_EQ(0u, empty.rfind("", npos));
}

TEST(KvSimpleString, Copy) {
    KvSimpleString s("abcdef", npos);
    char buf[8];
    memset(buf, '#', sizeof buf);
    EXPECT_EQ(4u, s.copy(buf, 10, 2));
    EXPECT_EQ("cdef##", std::string(buf, 6));
    EXPECT_EQ(2u, s.copy(buf, 2, 0));
    EXPECT_EQ("ab", std::string(buf, 2));
    EXPECT_EQ(0u, s.copy(buf, 0, 0));
    EXPECT_EQ(0u, s.copy(nullptr, 3, 0));
    EXPECT_EQ(0u, s.copy(buf, 3, 6));
    EXPECT_EQ(0u, s.copy(buf, 3, npos));
    EXPECT_EQ(1u, s.copy(buf, npos, 5));
}

TEST(KvSimpleString, AppendForms) {
    KvSimpleString s;
    s.append("ab").append(static_cast<char const*>(nullptr)).append(KvSimpleString());
    s += "c";
    s += KvSimpleString("d", npos);
    s += 'e';
    s.append(3, 'x').append(0, 'y').append(-2, 'z');
    EXPECT_EQ("abcdexxx", str(s));
    KvSimpleString fill;
    fill.append(2, 'q');
    EXPECT_EQ("qq", str(fill));
}

TEST(KvSimpleString, EmbeddedNul) {
    KvSimpleString s("ab", npos);
    s += '\0';
    s += 'c';
    EXPECT_EQ(4u, s.length());
    EXPECT_STREQ("ab", s.c_str());
    EXPECT_TRUE(s == "ab");
    EXPECT_EQ(0, s.compare("ab"));
    // Strings are carried whole, NULs included.
    KvSimpleString copy(s);
    EXPECT_EQ(std::string("ab\0c", 4), str(copy));
    KvSimpleString joined = s + s;
    EXPECT_EQ(std::string("ab\0cab\0c", 8), str(joined));
    EXPECT_EQ(2u, s.find('\0', 0));
    EXPECT_EQ(3u, s.find('c', 0));
    EXPECT_EQ(std::string("\0c", 2), str(s.substr(2, npos)));
}

TEST(KvSimpleString, GrowthIsExactPast255) {
    KvSimpleString s("a", npos);
    char const* block = s.c_str();
    for (int i = 1; i < 255; ++i) s += 'a';
    EXPECT_EQ(255u, s.length());
    EXPECT_EQ(block, s.c_str()) << "up to 255 characters fit in the first block";
    s += 'b';
    EXPECT_EQ(256u, s.length());
    EXPECT_NE(block, s.c_str()) << "the 256th character needs a new block";
    block = s.c_str();
    s += 'c';
    EXPECT_NE(block, s.c_str()) << "the new block had no spare room";
    EXPECT_EQ(std::string(255, 'a') + "bc", str(s));

    // Shrinking and regrowing within the block keeps it.
    block = s.c_str();
    s = "short";
    s.append(252, 'z');
    EXPECT_EQ(block, s.c_str());
}

TEST(KvSimpleString, SelfAppend) {
    std::string expected;
    for (int i = 0; i < 256; ++i) expected += static_cast<char>('a' + i % 26);
    KvSimpleString s(expected.c_str(), npos);
    s += s;
    EXPECT_EQ(expected + expected, str(s));
    s.append(s.c_str() + 500);  // a part of its own text, with reallocation
    EXPECT_EQ(expected + expected + expected.substr(244), str(s));

    KvSimpleString small("abc", npos);  // self-append that fits the block
    small.append(small);
    small.append(small.c_str() + 4);
    EXPECT_EQ("abcabcbc", str(small));
}

TEST(KvSimpleString, FreeOperators) {
    KvSimpleString a("ab", npos);
    KvSimpleString b("cd", npos);
    EXPECT_EQ("abcd", str(a + b));
    EXPECT_EQ("abxy", str(a + "xy"));
    EXPECT_EQ("xyab", str("xy" + a));
    EXPECT_EQ("ab", str(a + static_cast<char const*>(nullptr)));
    EXPECT_EQ("ab", str(static_cast<char const*>(nullptr) + a));
    EXPECT_EQ("ab", str(a + KvSimpleString()));
    EXPECT_TRUE(a == KvSimpleString("ab", npos));
    EXPECT_TRUE(a != b);
    EXPECT_TRUE(a == "ab");
    EXPECT_TRUE("ab" == a);
    EXPECT_TRUE(a != "abc");
    EXPECT_TRUE("a" != a);
    EXPECT_FALSE(a != "ab");
    // Bytes compare as strcmp does: unsigned.
    EXPECT_GT(KvSimpleString("\xe9", npos).compare("a"), 0);
}

}  // namespace

// Standard strings in and out keep every byte, NULs included; the view and str() agree.
TEST(KvSimpleString, StandardStringsRoundTrip) {
    struct Case {
        char const* name;
        std::string text;
    };
    Case const cases[] = {
        {"empty", std::string()},
        {"plain", std::string("hello")},
        {"inner NUL", std::string("a\0b", 3)},
        {"NUL only", std::string(2, '\0')},
        {"past the first block", std::string(300, 'x') + std::string(1, '\0') + "y"},
    };
    for (Case const& c : cases) {
        SCOPED_TRACE(c.name);
        KvSimpleString fromString(c.text);
        KvSimpleString fromView{std::string_view(c.text)};
        EXPECT_EQ(fromString.length(), c.text.size());
        EXPECT_EQ(fromView.length(), c.text.size());
        EXPECT_EQ(fromString.str(), c.text);
        EXPECT_EQ(static_cast<std::string>(fromView), c.text);
        EXPECT_EQ(fromString.view(), std::string_view(c.text));
        EXPECT_EQ(fromString.c_str()[fromString.length()], '\0');
        std::ostringstream out;
        out << fromView << '|';
        EXPECT_EQ(out.str(), c.text + "|");
    }
}

// A literal still goes through char const*, so it stops at its first NUL.
TEST(KvSimpleString, LiteralStillUsesTheCharPointerConstructor) {
    KvSimpleString s("ab\0cd");
    EXPECT_EQ(s.length(), 2u);
    EXPECT_EQ(s.view(), "ab");
}
