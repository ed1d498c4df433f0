// The response model: the final head's status line and every header line in order, filled
// from the head parser or directly, case-insensitive lookups, the version number, the URL,
// the body count and the connect failure.

#include "http/KvResponse.h"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "http/KvHttpHeadPhaser.h"

using namespace QZ_HTTP;

namespace {

std::string str(KvSimpleString const& s) { return std::string(s.c_str(), s.length()); }

std::vector<std::string> strs(std::vector<KvSimpleString> const& v) {
    std::vector<std::string> out;
    for (KvSimpleString const& s : v) out.push_back(str(s));
    return out;
}

using Lines = std::vector<std::pair<std::string, std::string>>;

Lines linesOf(KvResponse const& r) {
    Lines out;
    for (int i = 0; i < r.getHeaderCount(); ++i)
        out.emplace_back(str(r.getHeaderName(i)), str(r.getHeaderValue(i)));
    return out;
}

// A head with repeated names, a folded line, blanks around values and an empty value.
std::string const kHead =
    "HTTP/1.1 404 Not Found\r\n"
    "Content-Type:  application/json \r\n"
    "Set-Cookie: a=1\r\n"
    "ETag: \"v1\"\r\n"
    "set-cookie: b=2\r\n"
    "X-Folded: first\r\n"
    "\t second\r\n"
    "X-Empty:\r\n"
    "Content-Length: 2\r\n"
    "\r\n";

TEST(Response, NewResponseIsEmpty) {
    KvResponse r;
    EXPECT_EQ(0, r.getStatus());
    EXPECT_EQ("", str(r.getReason()));
    EXPECT_EQ(0, r.getVersion());
    EXPECT_EQ(0, r.getHeaderCount());
    EXPECT_EQ("", str(r.getHeader("Content-Type")));
    EXPECT_TRUE(r.getHeaders("Set-Cookie").empty());
    EXPECT_EQ("", str(r.getHeaderName(0)));
    EXPECT_EQ("", str(r.getURL()));
    EXPECT_EQ(0, r.getBodyBytes());
    EXPECT_EQ(0, r.getConnectFailure());
}

TEST(Response, ConnectFailureValues) {
    EXPECT_EQ(0, KvResponse::ConnectOk);
    EXPECT_EQ(1, KvResponse::ConnectNotResolved);
    EXPECT_EQ(2, KvResponse::ConnectRefused);
    EXPECT_EQ(3, KvResponse::ConnectTimedOut);
    EXPECT_EQ(4, KvResponse::ConnectUnreachable);
    KvResponse r;
    r.setConnectFailure(KvResponse::ConnectTimedOut);
    EXPECT_EQ(3, r.getConnectFailure());
}

TEST(Response, FilledFromTheHeadParser) {
    KvHttpHeadPhaser head(KvSimpleString(kHead.c_str()));
    ASSERT_EQ(1, head.isValid());
    KvResponse r;
    r.setHead(head);
    EXPECT_EQ(404, r.getStatus());
    EXPECT_EQ("Not Found", str(r.getReason()));
    EXPECT_EQ(11, r.getVersion());
    EXPECT_EQ((Lines{{"Content-Type", "application/json"},
                     {"Set-Cookie", "a=1"},
                     {"ETag", "\"v1\""},
                     {"set-cookie", "b=2"},
                     {"X-Folded", "first second"},
                     {"X-Empty", ""},
                     {"Content-Length", "2"}}),
              linesOf(r));
    EXPECT_EQ("application/json", str(r.getHeader("content-type")));
    EXPECT_EQ("\"v1\"", str(r.getHeader("ETAG")));
    EXPECT_EQ("a=1", str(r.getHeader("Set-Cookie")));
    EXPECT_EQ((std::vector<std::string>{"a=1", "b=2"}), strs(r.getHeaders("SET-COOKIE")));
    EXPECT_EQ((std::vector<std::string>{""}), strs(r.getHeaders("x-empty")));
    EXPECT_TRUE(r.getHeaders("Location").empty());
    EXPECT_EQ("", str(r.getHeader("Location")));
    EXPECT_EQ("", str(r.getHeader(nullptr)));
    EXPECT_EQ("", str(r.getHeaderName(7)));
    EXPECT_EQ("", str(r.getHeaderValue(-1)));

    // The next head replaces every line; an invalid one leaves none.
    head.init(KvSimpleString("HTTP/1.0 200 OK\r\nServer: x\r\n\r\n"));
    r.setHead(head);
    EXPECT_EQ(200, r.getStatus());
    EXPECT_EQ(10, r.getVersion());
    EXPECT_EQ((Lines{{"Server", "x"}}), linesOf(r));
    head.init(KvSimpleString("HTTP/1.1 2000 Bad\r\nServer: y\r\n\r\n"));
    ASSERT_EQ(0, head.isValid());
    r.setHead(head);
    EXPECT_EQ(0, r.getStatus());
    EXPECT_EQ(0, r.getHeaderCount());
}

TEST(Response, FilledDirectlyAndCleared) {
    KvResponse r;
    r.setHead(204, KvSimpleString(""), KvSimpleString("HTTP/1.1"),
              {{KvSimpleString("Date"), KvSimpleString("today")},
               {KvSimpleString("X-A"), KvSimpleString("1")}});
    r.setURL(KvSimpleString("http://h.example/final"));
    r.setBodyBytes(10);
    r.addBodyBytes(5);
    r.setConnectFailure(KvResponse::ConnectRefused);
    EXPECT_EQ(204, r.getStatus());
    EXPECT_EQ("", str(r.getReason()));
    EXPECT_EQ((Lines{{"Date", "today"}, {"X-A", "1"}}), linesOf(r));
    EXPECT_EQ("http://h.example/final", str(r.getURL()));
    EXPECT_EQ(15, r.getBodyBytes());
    KvResponse copy = r;
    r.clear();
    EXPECT_EQ(0, r.getStatus());
    EXPECT_EQ(0, r.getVersion());
    EXPECT_EQ(0, r.getHeaderCount());
    EXPECT_EQ("", str(r.getURL()));
    EXPECT_EQ(0, r.getBodyBytes());
    EXPECT_EQ(0, r.getConnectFailure());
    EXPECT_EQ(204, copy.getStatus());
    EXPECT_EQ("today", str(copy.getHeader("date")));
    EXPECT_EQ(2, copy.getConnectFailure());
}

TEST(Response, VersionNumbers) {
    struct Case {
        char const* text;
        int number;
    } const cases[] = {
        {"HTTP/1.1", 11}, {"HTTP/1.0", 10}, {"HTTP/2", 20},  {"HTTP/0.9", 9},
        {"HTTP/1", 10},   {"HTTP/", 0},     {"http/1.1", 0}, {"HTTP/1.", 0},
        {"HTTP/1.12", 0}, {"HTTP/x.1", 0},  {"ICY", 0},      {"", 0},
    };
    for (Case const& c : cases)
        EXPECT_EQ(c.number, KvResponse::versionNumber(KvSimpleString(c.text))) << c.text;
}

}  // namespace
