#include "base/KvConvert.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

using namespace QZ_HTTP;

extern "C" char qzhttp_state_ident[];

namespace {

TEST(KvConvert, VersionAndIdentification) {
    EXPECT_STREQ("1.0.0.0000", KvGetVersion());
    EXPECT_STREQ("$State: KV_VERSION_SZ-Build_KV_BUILD_SZ $", qzhttp_state_ident);
}

// Encodes into a guarded buffer and checks that exactly 4 * ceil(len / 3) bytes were written.
std::string encode(std::string const& in) {
    char out[64];
    memset(out, '#', sizeof out);
    base64_encode(in.data(), out, static_cast<int>(in.size()));
    size_t written = (in.size() + 2) / 3 * 4;
    for (size_t i = written; i < sizeof out; ++i)
        EXPECT_EQ('#', out[i]) << "wrote past " << written;
    return std::string(out, written);
}

std::string decode(std::string const& in) {
    char out[64];
    int n = base64_decode(in.data(), out, static_cast<int>(in.size()));
    return std::string(out, n);
}

struct Base64Case {
    std::string plain;
    std::string encoded;
};

const Base64Case kBase64Cases[] = {
    // RFC 4648 test vectors.
    {"", ""},
    {"f", "Zg=="},
    {"fo", "Zm8="},
    {"foo", "Zm9v"},
    {"foob", "Zm9vYg=="},
    {"fooba", "Zm9vYmE="},
    {"foobar", "Zm9vYmFy"},
    // High bytes and NULs are plain data.
    {std::string("\xff\xfe\x80", 3), "//6A"},
    {std::string("\0\0\0", 3), "AAAA"},
    {std::string("\xfb\xff", 2), "+/8="},
    {"user:pass", "dXNlcjpwYXNz"},
};

TEST(KvConvert, Base64RoundTrip) {
    for (Base64Case const& c : kBase64Cases) {
        EXPECT_EQ(c.encoded, encode(c.plain));
        EXPECT_EQ(c.plain, decode(c.encoded)) << c.encoded;
        QZ_HTTP::KvSimpleString text = base64String(c.plain.data(), c.plain.size());
        EXPECT_EQ(c.encoded, std::string(text.c_str(), text.length()));
    }
}

TEST(KvConvert, Base64EncodeNothingForNonPositiveLength) {
    char out[4] = {'#', '#', '#', '#'};
    base64_encode("abc", out, 0);
    base64_encode("abc", out, -3);
    EXPECT_EQ(std::string("####"), std::string(out, 4));
}

TEST(KvConvert, Base64DecodeSkipsForeignBytes) {
    const struct {
        std::string in;
        std::string out;
    } cases[] = {
        {"Zm9v\r\nYmFy", "foobar"},
        {" Z m 9 v ", "foo"},
        {"Zg", "f"},                  // padding is optional
        {"Z=g=", "f"},                // and ignored wherever it stands
        {"Z", ""},                    // one character carries only 6 bits
        {"Zm9v\xff\x80\xe9", "foo"},  // bytes of 0x80 and above are outside the alphabet
        {std::string("Zm\09v", 5), "foo"},
        {"!@#$%^&*", ""},
        {"////////", "\xff\xff\xff\xff\xff\xff"},
    };
    for (auto const& c : cases) EXPECT_EQ(c.out, decode(c.in)) << c.in;
    char out[4];
    EXPECT_EQ(0, base64_decode("Zm9v", out, 0));
    EXPECT_EQ(0, base64_decode("Zm9v", out, -1));
}

TEST(KvConvert, Base64AllBytes) {
    std::string all;
    for (int i = 0; i < 256; ++i) all += static_cast<char>(i);
    std::string encoded(344, '\0');
    base64_encode(all.data(), &encoded[0], 256);
    // Long input: the accumulator keeps shifting far past 32 bits without harm.
    std::string decoded(256, '\0');
    EXPECT_EQ(256, base64_decode(encoded.data(), &decoded[0], 344));
    EXPECT_EQ(all, decoded);
}

TEST(KvConvert, CharToInt) {
    const struct {
        char c;
        int value;
    } cases[] = {
        {'0', 0}, {'9', 9}, {'a', 10}, {'f', 15},   {'A', 10},   {'F', 15},
        {'g', 0}, {'G', 0}, {' ', 0},  {'x', 0},    {'/', 0},    {':', 0},
        {'@', 0}, {'`', 0}, {'\0', 0}, {'\xe6', 0}, {'\xff', 0},
    };
    for (auto const& c : cases) EXPECT_EQ(c.value, charToInt(c.c)) << static_cast<int>(c.c);
}

TEST(KvConvert, HasListToken) {
    struct {
        char const* list;
        char const* token;
        bool found;
    } const cases[] = {
        {"close", "close", true},
        {"Keep-Alive", "keep-alive", true},
        {"x-a, Close ", "close", true},
        {" upgrade ,\tclose", "close", true},
        {"closed", "close", false},
        {"clo se", "close", false},
        {"", "close", false},
        {",,", "close", false},
        {"auth-int,auth", "auth", true},
        {"auth-int", "auth", false},
    };
    for (auto const& c : cases) {
        EXPECT_EQ(c.found, hasListToken(c.list, std::strlen(c.list), c.token))
            << '"' << c.list << "\" " << c.token;
    }
}

}  // namespace
