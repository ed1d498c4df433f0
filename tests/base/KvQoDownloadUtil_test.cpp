#include "base/KvQoDownloadUtil.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

using namespace QZ_HTTP;

namespace {

const unsigned int npos = KvSimpleString::npos;

std::string str(KvSimpleString const& s) { return std::string(s.c_str(), s.length()); }

KvSimpleString kv(std::string const& s) {
    KvSimpleString out;
    for (char c : s) out += c;  // keeps embedded NULs
    return out;
}

TEST(KvQoDownloadUtil, HexToInt) {
    const struct {
        char const* text;
        int value;
    } cases[] = {
        {"", 0},
        {"0", 0},
        {"ff", 255},
        {"FF", 255},
        {"1G", 16},
        {"0x1A", 26},
        {"7fffffff", 0x7fffffff},
        {"ffffffff", -1},
        {"100000001", 1},
        {" 1", 1},
        {"\xe9\x31", 1},
    };
    for (auto const& c : cases) {
        EXPECT_EQ(c.value, KvQoDownloadUtil::hexToInt(KvSimpleString(c.text, npos))) << c.text;
    }
    EXPECT_EQ(0x10, KvQoDownloadUtil::hexToInt(kv(std::string("1\0", 2))));
}

TEST(KvQoDownloadUtil, StrTrim) {
    const struct {
        std::string in;
        std::string out;
    } cases[] = {
        {"", ""},
        {"abc", "abc"},
        {" \t\r\na b\t c \n\r\t ", "a b\t c"},
        {" \t\r\n", ""},
        {"x", "x"},
        {"  x", "x"},
        {"x  ", "x"},
        {"\vx\f", "\vx\f"},
        {"\xa0x\xa0", "\xa0x\xa0"},
        {"\x85 \xff", "\x85 \xff"},
        {std::string(" \0 ", 3), std::string("\0", 1)},
    };
    for (auto const& c : cases) {
        EXPECT_EQ(c.out, str(KvQoDownloadUtil::strTrim(kv(c.in)))) << c.in;
    }
    EXPECT_TRUE(KvQoDownloadUtil::strTrim(KvSimpleString()).empty());
}

TEST(KvQoDownloadUtil, CaseMapping) {
    const struct {
        std::string in;
        std::string upper;
        std::string lower;
    } cases[] = {
        {"", "", ""},
        {"Hello, World 09!", "HELLO, WORLD 09!", "hello, world 09!"},
        {"az@[`{AZ", "AZ@[`{AZ", "az@[`{az"},
        {"\xe9\xc9\xff\x80", "\xe9\xc9\xff\x80", "\xe9\xc9\xff\x80"},
        {std::string("a\0b", 3), std::string("A\0B", 3), std::string("a\0b", 3)},
    };
    for (auto const& c : cases) {
        EXPECT_EQ(c.upper, str(KvQoDownloadUtil::upperCase(kv(c.in))));
        EXPECT_EQ(c.lower, str(KvQoDownloadUtil::lowerCase(kv(c.in))));
    }
}

TEST(KvQoDownloadUtil, UlToString) {
    EXPECT_EQ("0", str(KvQoDownloadUtil::ulToString(0)));
    EXPECT_EQ("42", str(KvQoDownloadUtil::ulToString(42)));
    EXPECT_EQ("4294967295", str(KvQoDownloadUtil::ulToString(0xFFFFFFFFu)));
}

TEST(KvQoDownloadUtil, ByteOrder) {
    EXPECT_FALSE(KvQoDownloadUtil::isBigEndian());
    EXPECT_EQ(0x78563412u, KvQoDownloadUtil::toBigEndian(0x12345678u));
    EXPECT_EQ(static_cast<unsigned short>(0x3412),
              KvQoDownloadUtil::toBigEndian(static_cast<unsigned short>(0x1234)));
    EXPECT_EQ(0x12345678u, KvQoDownloadUtil::toLittleEndian(0x12345678u));
    EXPECT_EQ(static_cast<unsigned short>(0x1234),
              KvQoDownloadUtil::toLittleEndian(static_cast<unsigned short>(0x1234)));
    EXPECT_EQ(0xFF000080u, KvQoDownloadUtil::toBigEndian(0x800000FFu));
}

TEST(KvQoDownloadUtil, AsciiToUnicode) {
    char out[6];
    memset(out, '#', sizeof out);
    KvQoDownloadUtil::asciiToUnicode(out, KvSimpleString("AB", npos));
    EXPECT_EQ(std::string("A\0B\0##", 6), std::string(out, 6));
    memset(out, '#', sizeof out);
    KvQoDownloadUtil::asciiToUnicode(out, KvSimpleString());
    EXPECT_EQ('#', out[0]);
}

}  // namespace
