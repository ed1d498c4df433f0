// URLs as typed: taken apart, shown without userinfo, escaped where a byte cannot stand in
// a URL, percent-decoded, and the file names that -O takes from them or refuses.

#include "qzget/url.h"

#include <gtest/gtest.h>

#include <string>

#include "qzget/text.h"

using namespace qzget;

namespace {

TEST(QzgetURL, SplitTyped) {
    struct Case {
        char const* typed;
        char const* scheme;
        bool hasUserinfo;
        char const* userinfo;
        char const* hostPort;
        char const* host;
        char const* rest;
        char const* shown;
    };
    Case const cases[] = {
        {"http://h/a", "http", false, "", "h", "h", "/a", "http://h/a"},
        {"HTTPS://Host:8443/p?q=1#frag", "https", false, "", "Host:8443", "Host", "/p?q=1",
         "https://Host:8443/p?q=1"},
        {"h", "http", false, "", "h", "h", "/", "http://h/"},
        {"h:81?x=1", "http", false, "", "h:81", "h", "/?x=1", "http://h:81/?x=1"},
        {"http://h#only", "http", false, "", "h", "h", "/", "http://h/"},
        {"http://[::1]:8080/a", "http", false, "", "[::1]:8080", "::1", "/a",
         "http://[::1]:8080/a"},
        {"http://u:p@h/f", "http", true, "u:p", "h", "h", "/f", "http://h/f"},
        // The host follows the last "@" of the authority; an "@" in the path is no userinfo.
        {"http://u:p@w@h:1/f?a@b", "http", true, "u:p@w", "h:1", "h", "/f?a@b", "http://h:1/f?a@b"},
        {"http://h/f@x", "http", false, "", "h", "h", "/f@x", "http://h/f@x"},
        {"http://u@h/", "http", true, "u", "h", "h", "/", "http://h/"},
        {"ftp://h/x", "ftp", false, "", "h", "h", "/x", "ftp://h/x"},
    };
    for (Case const& c : cases) {
        SCOPED_TRACE(c.typed);
        TypedURL u = splitTyped(c.typed);
        EXPECT_EQ(c.scheme, u.scheme);
        EXPECT_EQ(c.hasUserinfo, u.hasUserinfo);
        EXPECT_EQ(c.userinfo, u.userinfo);
        EXPECT_EQ(c.hostPort, u.hostPort);
        EXPECT_EQ(c.host, u.host);
        EXPECT_EQ(c.rest, u.rest);
        EXPECT_EQ(c.shown, shownURL(u));
    }
}

// Only bytes that cannot stand in a URL are escaped; "~", reserved characters and
// existing escapes stay.
TEST(QzgetURL, EscapeTyped) {
    struct Case {
        std::string typed;
        std::string sent;
    };
    Case const cases[] = {
        {"/a/b.txt", "/a/b.txt"},
        {"/a?b=1&c=%20&d=x;y,z:+$!*'()[]@", "/a?b=1&c=%20&d=x;y,z:+$!*'()[]@"},
        {"/a b", "/a%20b"},
        {"/a\tb\r\n", "/a%09b%0D%0A"},
        {std::string("/a\0b", 4), "/a%00b"},
        {"/\x7f", "/%7F"},
        {"/caf\xc3\xa9", "/caf%C3%A9"},
        {"/\"<>\\^`{|}", "/%22%3C%3E%5C%5E%60%7B%7C%7D"},
        {"/~user", "/~user"},
        {"/%41%7e", "/%41%7e"},
        {"/100%", "/100%25"},
        {"/%zz%4", "/%25zz%254"},
    };
    for (Case const& c : cases) {
        SCOPED_TRACE(c.typed);
        EXPECT_EQ(c.sent, escapeTyped(c.typed));
    }
}

TEST(QzgetURL, PercentDecode) {
    struct Case {
        std::string text;
        std::string decoded;
    };
    Case const cases[] = {
        {"a%20b", "a b"}, {"%41%62%7a", "Abz"},
        {"%2F%2f", "//"}, {"%00", std::string(1, '\0')},
        {"%", "%"},       {"%4", "%4"},
        {"%zz", "%zz"},   {"100%25", "100%"},
        {"%%41", "%A"},   {"caf%C3%A9", "caf\xc3\xa9"},
        {"+", "+"},       {"", ""},
    };
    for (Case const& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(c.decoded, percentDecode(c.text));
    }
}

// -O: the last path segment, percent-decoded; "" (refused, exit 23) when it is no plain
// name in the current folder.
TEST(QzgetURL, RemoteFileName) {
    struct Case {
        char const* url;
        std::string name;
    };
    Case const cases[] = {
        {"http://h/file.txt", "file.txt"},
        {"http://h/dir/sub/archive.tar.gz", "archive.tar.gz"},
        {"http://h/dir/file.txt?x=1/2&y=../z", "file.txt"},
        {"http://h/file.txt#part/x", "file.txt"},
        {"http://u:p@h/f", "f"},
        {"http://h/a%20b.txt", "a b.txt"},
        {"http://h/caf%C3%A9", "caf\xc3\xa9"},
        {"http://h/%zz", "%zz"},
        {"http://h/-", "-"},
        {"http://h/.hidden", ".hidden"},
        {"http://h/...", "..."},
        {"http://h/dir/", ""},
        {"http://h/", ""},
        {"http://h", ""},
        {"http://h?x=a.txt", ""},
        {"http://h/.", ""},
        {"http://h/..", ""},
        {"http://h/%2e%2E", ""},
        {"http://h/%2E", ""},
        {"http://h/a%2Fb", ""},
        {"http://h/a%2fb", ""},
        {"http://h/a%00b", ""},
    };
    for (Case const& c : cases) {
        SCOPED_TRACE(c.url);
        EXPECT_EQ(c.name, remoteFileName(splitTyped(c.url)));
    }
}

// -J: the filename= parameter of Content-Disposition as curl reads it, without any path
// part; "" (the URL's name is used instead) when there is none or it names no file.
TEST(QzgetURL, DispositionFileName) {
    struct Case {
        char const* value;
        std::string name;
    };
    Case const cases[] = {
        {"attachment; filename=report.pdf", "report.pdf"},
        {"attachment; filename=\"a b.txt\"", "a b.txt"},
        {"attachment; filename='q.txt'", "q.txt"},
        {"attachment; filename=\"semi;colon.txt\"; size=3", "semi;colon.txt"},
        {"attachment; filename=plain.txt; size=3", "plain.txt"},
        {"inline;filename=x.bin", "x.bin"},
        {"attachment; FileName=upper.txt", "upper.txt"},
        {"attachment; filename*=UTF-8''e.txt; filename=fallback.txt", "fallback.txt"},
        {"attachment; filename*=UTF-8''e.txt", ""},
        {"attachment; filename=\"/etc/passwd\"", "passwd"},
        {"attachment; filename=\"../../.bashrc\"", ".bashrc"},
        {"attachment; filename=\"..\\\\win\\\\evil.exe\"", "evil.exe"},
        {"attachment; filename=\"dir/\"", ""},
        {"attachment; filename=\"..\"", ""},
        {"attachment; filename=.", ""},
        {"attachment; filename=\"\"", ""},
        {"attachment; filename=", ""},
        {"attachment; filename=\"unclosed.txt", "unclosed.txt"},
        {"attachment", ""},
        {"", ""},
    };
    for (Case const& c : cases) {
        SCOPED_TRACE(c.value);
        EXPECT_EQ(c.name, dispositionFileName(c.value));
    }
}

}  // namespace
