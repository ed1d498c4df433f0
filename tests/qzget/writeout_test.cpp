// -w in-process: each variable, the escapes and what is no variable, against the text
// curl 7.88 wrote for the same formats.

#include "qzget/writeout.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

using namespace qzget;

namespace {

TransferFacts someFacts() {
    TransferFacts f;
    f.httpCode = 200;
    f.sizeDownload = 152;
    f.sizeUpload = 3;
    f.urlEffective = "http://127.0.0.1:8080/w";
    f.contentType = "text/html; charset=utf-8";
    f.numRedirects = 2;
    f.timeTotal = 1.0024351;
    f.exitCode = 0;
    f.headers = {{"Content-Length", "79"},
                 {"Set-Cookie", "a=1"},
                 {"connection", "close"},
                 {"set-cookie", "b=\"2\""}};
    return f;
}

TEST(QzgetWriteOut, Formats) {
    struct Case {
        char const* format;
        char const* text;
        std::vector<std::string> unknown;
    };
    Case const cases[] = {
        {"%{http_code}", "200", {}},
        {"%{response_code}", "200", {}},
        {"%{size_download} %{size_upload}", "152 3", {}},
        {"%{url_effective}|%{content_type}",
         "http://127.0.0.1:8080/w|text/html; charset=utf-8",
         {}},
        {"%{num_redirects} %{exitcode}", "2 0", {}},
        {"%{time_total}", "1.002435", {}},
        {"%{http_code}\\n", "200\n", {}},
        {"a\\tb\\rc", "a\tb\rc", {}},
        {"%%|%%{http_code}", "%|%{http_code}", {}},
        {"%{foo}x%{bar}", "x", {"foo", "bar"}},
        {"a\\\\b|\\x|%{http_code|%z|", "a\\\\b|\\x|%{http_code|%z|", {}},
        {"no variables", "no variables", {}},
        {"", "", {}},
        {"%", "%", {}},
        {"\\", "\\", {}},
    };
    for (Case const& c : cases) {
        SCOPED_TRACE(c.format);
        std::vector<std::string> unknown;
        EXPECT_EQ(c.text, writeOutText(c.format, someFacts(), unknown));
        EXPECT_EQ(c.unknown, unknown);
    }
}

// As curl writes the version of the final response.
TEST(QzgetWriteOut, HttpVersion) {
    struct Case {
        int version;
        char const* text;
    } const cases[] = {{20, "2"}, {11, "1.1"}, {10, "1.0"}, {0, "0"}};
    for (Case const& c : cases) {
        TransferFacts f = someFacts();
        f.httpVersion = c.version;
        std::vector<std::string> unknown;
        EXPECT_EQ(c.text, writeOutText("%{http_version}", f, unknown)) << c.version;
        EXPECT_TRUE(unknown.empty());
    }
}

// No response: curl writes 000 for the code, and the exit code of the failure.
TEST(QzgetWriteOut, NoResponse) {
    TransferFacts f;
    f.exitCode = 7;
    std::vector<std::string> unknown;
    EXPECT_EQ("000 7 0 ", writeOutText("%{http_code} %{exitcode} %{size_download} %{content_type}",
                                       f, unknown));
}

TEST(QzgetWriteOut, HeaderJson) {
    EXPECT_EQ(
        "{\"content-length\":[\"79\"],\n"
        "\"set-cookie\":[\"a=1\",\"b=\\\"2\\\"\"],\n"
        "\"connection\":[\"close\"]\n}",
        headerJson(someFacts().headers));
    EXPECT_EQ("{\"x\":[\"a\\\\b\\tc\\u0001\"]\n}", headerJson({{"X", "a\\b\tc\x01"}}));
}

}  // namespace
