#include "http/KvHttpHeadPhaser.h"

#include <gtest/gtest.h>

#include <climits>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

using namespace QZ_HTTP;

namespace {

std::string str(KvSimpleString const& s) { return std::string(s.c_str(), s.length()); }

KvSimpleString kv(std::string const& s) {
    KvSimpleString result;
    for (char c : s) result += c;
    return result;
}

std::string prop(KvHttpHeadPhaser& p, char const* name) {
    return str(p.getProperty(KvSimpleString(name)));
}

std::string head(std::string const& lines) { return "HTTP/1.1 200 OK\r\n" + lines; }

struct StatusCase {
    char const* text;
    int valid;
    char const* version;
    int code;
    char const* reason;
};

// RFC 9112 section 4: status-line = HTTP-version SP status-code SP [ reason-phrase ],
// status-code = 3DIGIT; a line ends in CR LF or, as a recipient may take it, a bare LF.
const StatusCase kStatusCases[] = {
    {"HTTP/1.1 200 OK\r\n\r\n", 1, "HTTP/1.1", 200, "OK"},
    {"HTTP/1.0 404 Not Found Here\r\n\r\n", 1, "HTTP/1.0", 404, "Not Found Here"},
    {"HTTP/1.1 401 Unauthorized\r\n", 1, "HTTP/1.1", 401, "Unauthorized"},
    {"HTTP/1.1 103 Early Hints\r\n", 1, "HTTP/1.1", 103, "Early Hints"},
    {"HTTP/1.1 200 \r\n", 1, "HTTP/1.1", 200, ""},
    {"HTTP/1.1 200  two\r\n", 1, "HTTP/1.1", 200, " two"},
    {"HTTP/1.1 200 OK \xff\xfe\r\n", 1, "HTTP/1.1", 200, "OK \xff\xfe"},
    // No reason phrase, and no space before the line end.
    {"HTTP/1.1 200\r\n\r\n", 1, "HTTP/1.1", 200, ""},
    {"HTTP/1.1 204\n\n", 1, "HTTP/1.1", 204, ""},
    // Bare LF line ends.
    {"HTTP/1.1 200 OK\n\n", 1, "HTTP/1.1", 200, "OK"},
    {"HTTP/1.0 302 Found\nLocation: /x\n\n", 1, "HTTP/1.0", 302, "Found"},
    // Three digits are a code, whatever their value (the connection refuses one below 100).
    {"HTTP/1.1 000 x\r\n", 1, "HTTP/1.1", 0, "x"},
    {"HTTP/1.1 999 x\r\n", 1, "HTTP/1.1", 999, "x"},
    {"X 200 Y\r\n", 1, "X", 200, "Y"},
    // Refused: a code of another length or with other characters, or something other than
    // a space or the line end after it.
    {"HTTP/1.1 1200 OK\r\n\r\n", 0, "", 0, ""},
    {"HTTP/1.1 401200 X\r\n\r\n", 0, "", 0, ""},
    {"HTTP/1.1 2000 OK\r\n", 0, "", 0, ""},
    {"HTTP/1.1 20 OK\r\n", 0, "", 0, ""},
    {"HTTP/1.1 20\r\n", 0, "", 0, ""},
    {"HTTP/1.1 -12 x\r\n", 0, "", 0, ""},
    {"HTTP/1.1 +20 x\r\n", 0, "", 0, ""},
    {"HTTP/1.1 2x3 x\r\n", 0, "", 0, ""},
    {"HTTP/1.1 abc Fine\r\n", 0, "", 0, ""},
    {"HTTP/1.1 200OK\r\n", 0, "", 0, ""},
    {"HTTP/1.1 200\tOK\r\n", 0, "", 0, ""},
    {"HTTP/1.1 200\r \r\n", 0, "", 0, ""},
    {"HTTP/1.1  200 OK\r\n", 0, "", 0, ""},
    {" 7 x\r\n", 0, "", 0, ""},
    {"X 99 Y\r\n", 0, "", 0, ""},
    {"  x\r\n", 0, "", 0, ""},
    {"SSH-2.0-OpenSSH_9.2\r\n\r\n", 0, "", 0, ""},
    // Refused: no code, no line end.
    {"HTTP/1.1\r\n", 0, "", 0, ""},
    {"HTTP/1.1 \r\n", 0, "", 0, ""},
    {"HTTP/1.1 200 OK", 0, "", 0, ""},
    {"HTTP/1.1 200 OK\r", 0, "", 0, ""},
    {"HTTP/1.1 200 OK\r\r", 0, "", 0, ""},
    {"\r\n", 0, "", 0, ""},
    {"\n", 0, "", 0, ""},
    {"", 0, "", 0, ""},
};

TEST(KvHttpHeadPhaser, StatusLineTable) {
    for (auto const& c : kStatusCases) {
        SCOPED_TRACE(c.text);
        KvHttpHeadPhaser p(KvSimpleString(c.text));
        EXPECT_EQ(c.valid, p.isValid());
        EXPECT_EQ(c.version, str(p.getHttpVersion()));
        EXPECT_EQ(c.code, p.getResponseCode());
        EXPECT_EQ(c.reason, str(p.getResponseString()));
    }
}

using Pairs = std::vector<std::pair<char const*, char const*>>;

struct LinesCase {
    std::string text;
    Pairs present;                    // name asked -> value expected
    std::vector<char const*> absent;  // names that must not be stored
};

std::vector<LinesCase> linesCases() {
    return {
        {head("Content-Length: 5\r\nETag: \"x\"\r\n\r\n"),
         {{"Content-Length", "5"}, {"ETag", "\"x\""}},
         {"Location"}},
        // Names and values trimmed of spaces and tabs; inner blanks and colons kept.
        {head(" \tX-A \t:  \tv a l \t\r\n\r\n"), {{"X-A", "v a l"}}, {}},
        {head("Location: http://h:81/a\r\n\r\n"), {{"Location", "http://h:81/a"}}, {}},
        {head("A:\r\nB: 2\r\n\r\n"), {{"B", "2"}}, {}},
        {head(": v\r\n\r\n"), {{"", "v"}}, {}},
        {head("A: x\ry\r\n\r\n"), {{"A", "x\ry"}}, {}},
        // A bare LF ends a line as CR LF does, in any mix.
        {head("A: 1\nB: 2\r\n\r\n"), {{"A", "1"}, {"B", "2"}}, {}},
        {head("A: 1\r\nB: 2\nC: 3\r\n\n"), {{"A", "1"}, {"B", "2"}, {"C", "3"}}, {}},
        {"HTTP/1.1 200 OK\nA: 1\nB: 2\n\nC: 3\n", {{"A", "1"}, {"B", "2"}}, {"C"}},
        {head("A: 1 \t\n\n"), {{"A", "1"}}, {}},
        // The last line without its CRLF is lost.
        {head("A: 1\r\nB: 2"), {{"A", "1"}}, {"B"}},
        {head("A: 1\r\nB: 2\r"), {{"A", "1"}}, {"B"}},
        {head("A: 1\r\nB:"), {{"A", "1"}}, {"B"}},
        {head("A: 1\r\n"), {{"A", "1"}}, {}},
        // The empty line, or a line without a colon, ends the header.
        {head("A: 1\r\n\r\nB: 2\r\n"), {{"A", "1"}}, {"B"}},
        {head("A: 1\n\nB: 2\n"), {{"A", "1"}}, {"B"}},
        {head("A: 1\r\nno colon\r\nB: 2\r\n"), {{"A", "1"}}, {"B"}},
        // A line that begins with a space or a tab continues the value before it, joined
        // with one space (RFC 9112 section 5.2); the lines after it are read on.
        {head("A: 1\r\n continued\r\nB: 2\r\n\r\n"),
         {{"A", "1 continued"}, {"B", "2"}},
         {"continued"}},
        {head("A: 1\r\n\t x \t\r\n   y  z\r\nB: 2\r\n\r\n"), {{"A", "1 x y  z"}, {"B", "2"}}, {}},
        {head("A: 1\n\tmore\nB: 2\n\n"), {{"A", "1 more"}, {"B", "2"}}, {}},
        {head("A:\r\n x\r\n\r\n"), {{"A", "x"}}, {}},
        {head("A: 1\r\n \t\r\nB: 2\r\n\r\n"), {{"A", "1"}, {"B", "2"}}, {}},
        {head("A: 1\r\nB: 2\r\n c: d\r\n\r\n"), {{"A", "1"}, {"B", "2 c: d"}}, {"c"}},
        // A blank-led line before the first field continues nothing: a field of its own.
        {head(" X: y\r\n z\r\nA: 1\r\n\r\n"), {{"X", "y z"}, {"A", "1"}}, {"z"}},
        {head("\r\nA: 1\r\n"), {}, {"A"}},
        // Bytes of 0x80 and above pass through unchanged.
        {head("X-\xc3\xff: \xfe\x80\r\n\r\n"),
         {{"X-\xc3\xff", "\xfe\x80"}, {"x-\xc3\xff", "\xfe\x80"}},
         {"x-\xe3\xff"}},
    };
}

void expectLines(KvHttpHeadPhaser& p, LinesCase const& c) {
    for (auto const& kv : c.present) EXPECT_EQ(kv.second, prop(p, kv.first)) << kv.first;
    for (char const* name : c.absent) EXPECT_EQ("", prop(p, name)) << name;
}

TEST(KvHttpHeadPhaser, HeaderLinesTable) {
    for (auto const& c : linesCases()) {
        SCOPED_TRACE(c.text);
        KvHttpHeadPhaser p(kv(c.text));
        ASSERT_EQ(1, p.isValid());
        expectLines(p, c);
    }
}

// The header as it grows byte by byte, parsed again by one object each time: a
// line is stored exactly when its CRLF has arrived.
TEST(KvHttpHeadPhaser, EveryPrefixOfAHeader) {
    const std::string status = "HTTP/1.1 401 Unauthorized\r\n";
    const std::vector<std::pair<std::string, std::string>> lines = {
        {"Content-Length", "12"},
        {"WWW-Authenticate", "Basic realm=\"r\""},
        {"Location", "http://h:81/x?y=1"},
        {"Transfer-Encoding", "chunked"},
    };
    std::string text = status;
    for (auto const& l : lines) text += l.first + ":  " + l.second + " \r\n";
    text += "\r\nbody: not a header\r\n";

    KvHttpHeadPhaser p(KvSimpleString(""));
    for (size_t n = 0; n <= text.size(); ++n) {
        SCOPED_TRACE(n);
        std::string prefix = text.substr(0, n);
        p.init(kv(prefix));
        ASSERT_EQ(n >= status.size() ? 1 : 0, p.isValid());
        if (!p.isValid()) continue;
        EXPECT_EQ(401, p.getResponseCode());
        size_t end = status.size();
        for (auto const& l : lines) {
            end += l.first.size() + 3 + l.second.size() + 3;
            std::string expected = n >= end ? l.second : "";
            EXPECT_EQ(expected, prop(p, l.first.c_str())) << l.first;
            if (l.first == "WWW-Authenticate") {
                EXPECT_EQ(expected, str(p.getAuthHeader(3)));
            }
        }
        EXPECT_EQ(n >= end ? 1 : 0, p.isChunked());
        EXPECT_EQ("", prop(p, "body"));
    }
}

// The same with bare LF line ends and a folded line: a line counts once its LF has come,
// and a folded value grows by each continuation line.
TEST(KvHttpHeadPhaser, EveryPrefixOfABareLfHeadWithAFoldedLine) {
    std::string const status = "HTTP/1.1 200 OK\n";
    std::string const a = "A: 1\n";
    std::string const fold = " \tmore \n";
    std::string const length = "Content-Length: 5\n";
    std::string const text = status + a + fold + length + "\nX: body\n";
    KvHttpHeadPhaser p(KvSimpleString(""));
    for (size_t n = 0; n <= text.size(); ++n) {
        SCOPED_TRACE(n);
        p.init(kv(text.substr(0, n)));
        ASSERT_EQ(n >= status.size() ? 1 : 0, p.isValid());
        if (!p.isValid()) continue;
        size_t const afterA = status.size() + a.size();
        size_t const afterFold = afterA + fold.size();
        size_t const afterLength = afterFold + length.size();
        EXPECT_EQ(n >= afterFold ? "1 more" : n >= afterA ? "1" : "", prop(p, "A"));
        EXPECT_EQ(n >= afterLength ? 5 : 0, p.getContentLength64());
        EXPECT_EQ(n >= afterLength ? 1 : 0, p.hasContentLength());
        EXPECT_EQ("", prop(p, "X"));
    }
}

// One parser refilled for many responses, as a connection does for interim
// 100 heads: its memory must not grow with the number of heads.
TEST(KvHttpHeadPhaser, RefilledManyTimes) {
    KvHttpHeadPhaser p(KvSimpleString(""));
    for (int i = 0; i < 5000; ++i) {
        p.init(KvSimpleString("HTTP/1.1 100 Continue\r\nX-A: 1\r\nX-B: 2\r\n\r\n"));
        ASSERT_EQ(1, p.isValid());
    }
    EXPECT_EQ("2", prop(p, "x-b"));
}

TEST(KvHttpHeadPhaser, ManyHeadersAreAllKept) {
    std::string lines;
    for (int i = 0; i < 100; ++i) {
        lines += "H" + std::to_string(i) + ": v" + std::to_string(i) + "\r\n";
    }
    KvHttpHeadPhaser p(kv(head(lines + "\r\n")));
    for (int i = 0; i < 100; ++i) {
        std::string name = "h" + std::to_string(i);
        EXPECT_EQ("v" + std::to_string(i), prop(p, name.c_str()));
    }
}

TEST(KvHttpHeadPhaser, PropertyNamesIgnoreCase) {
    char const* spellings[] = {"Content-Length", "content-length", "CONTENT-LENGTH",
                               "cOnTeNt-LeNgTh"};
    for (char const* received : spellings) {
        KvHttpHeadPhaser p(kv(head(std::string(received) + ": 7\r\n\r\n")));
        for (char const* asked : spellings) {
            EXPECT_EQ("7", prop(p, asked)) << received << " / " << asked;
        }
        EXPECT_EQ(7, p.getContentLength());
    }
}

TEST(KvHttpHeadPhaser, DuplicateNamesFirstWins) {
    KvHttpHeadPhaser p(kv(head("X-A: 1\r\nx-a: 2\r\n\r\n")));
    EXPECT_EQ("1", prop(p, "X-A"));
}

TEST(KvHttpHeadPhaser, NamedGetters) {
    KvHttpHeadPhaser p(
        kv(head("etag: \"abc\"\r\nLAST-MODIFIED: Tue, 01 Jan 2030 00:00:00 GMT\r\n"
                "location:  /next?x=1 \r\n\r\n")));
    EXPECT_EQ("\"abc\"", str(p.getEtag()));
    EXPECT_EQ("Tue, 01 Jan 2030 00:00:00 GMT", str(p.getLastModified()));
    EXPECT_EQ("/next?x=1", str(p.getLocation()));
    KvHttpHeadPhaser none(kv(head("\r\n")));
    EXPECT_EQ("", str(none.getEtag()));
    EXPECT_EQ("", str(none.getLastModified()));
    EXPECT_EQ("", str(none.getLocation()));
}

struct NumberCase {
    char const* value;  // null: header absent
    int expected;
};

int numberOf(char const* name, char const* value, int (KvHttpHeadPhaser::*getter)()) {
    std::string lines = value ? std::string(name) + ": " + value + "\r\n" : "";
    KvHttpHeadPhaser p(kv(head(lines + "\r\n")));
    return (p.*getter)();
}

TEST(KvHttpHeadPhaser, ContentLengthTable) {
    const NumberCase cases[] = {
        {nullptr, 0},
        {"123", 123},
        {"0", 0},
        {"2147483647", INT_MAX},
        // Too large for an int: saturated, never wrapped to a small length.
        {"2147483648", INT_MAX},
        {"4294967297", INT_MAX},
    };
    for (auto const& c : cases) {
        EXPECT_EQ(c.expected,
                  numberOf("Content-Length", c.value, &KvHttpHeadPhaser::getContentLength))
            << (c.value ? c.value : "(absent)");
    }
}

TEST(KvHttpHeadPhaser, ContentLength64Table) {
    struct Case {
        char const* value;
        long long expected;
        int has;  // hasContentLength: the header is there, 0 included
    } const cases[] = {
        {nullptr, 0, 0},
        {"0", 0, 1},
        {" 00", 0, 1},
        {"007", 7, 1},
        {"2147483648", 2147483648LL, 1},
        {"3221225472", 3221225472LL, 1},
        {"9223372036854775807", LLONG_MAX, 1},
    };
    for (auto const& c : cases) {
        std::string head = "HTTP/1.1 200 OK\r\n";
        if (c.value) head += std::string("Content-Length: ") + c.value + "\r\n";
        KvHttpHeadPhaser p(KvSimpleString((head + "\r\n").c_str()));
        ASSERT_TRUE(p.isValid()) << (c.value ? c.value : "(absent)");
        EXPECT_EQ(c.expected, p.getContentLength64()) << (c.value ? c.value : "(absent)");
        EXPECT_EQ(c.has, p.hasContentLength()) << (c.value ? c.value : "(absent)");
    }
}

// Content-Length = 1*DIGIT (RFC 9110 section 8.6). Several values, in one comma-separated
// line or in several lines, are one length when they are all the same number; differing
// ones (RFC 9112 section 6.3: unrecoverable) or any value that is not all digits make the
// head invalid.
TEST(KvHttpHeadPhaser, ContentLengthValues) {
    struct Case {
        std::string lines;
        int valid;
        long long length;  // when valid
    } const cases[] = {
        {"Content-Length: 88\r\nContent-Length: 500\r\n", 0, 0},
        {"Content-Length: 500\r\nContent-Length: 88\r\n", 0, 0},
        {"Content-Length: 88, 500\r\n", 0, 0},
        {"Content-Length: 88,500\r\n", 0, 0},
        {"Content-Length: 88, 88, 500\r\n", 0, 0},
        {"Content-Length: 88, 88\r\ncontent-length: 89\r\n", 0, 0},
        {"Content-Length: 88\r\nX: y\r\nCONTENT-LENGTH: 0\r\n", 0, 0},
        {"Content-Length: 88\r\ncontent-length: 88\r\n", 1, 88},
        {"Content-Length: 88,88\r\n", 1, 88},
        {"Content-Length: 88 , 88\t,88\r\n", 1, 88},
        {"Content-Length: 88, 88\r\nContent-Length: 88\r\n", 1, 88},
        {"Content-Length: 0\r\nContent-Length: 00\r\n", 1, 0},
        {"Content-Length: 6\nContent-Length: 6\n", 1, 6},
        // A folded value is joined first.
        {"Content-Length:\r\n 6\r\n", 1, 6},
        // Not all digits.
        {"Content-Length: 6badness\r\n", 0, 0},
        {"Content-Length: 12abc\r\n", 0, 0},
        {"Content-Length: abc\r\n", 0, 0},
        {"Content-Length: \r\n", 0, 0},
        {"Content-Length:\r\n", 0, 0},
        {"Content-Length: -1\r\n", 0, 0},
        {"Content-Length: -5\r\n", 0, 0},
        {"Content-Length: +7\r\n", 0, 0},
        {"Content-Length: 0x10\r\n", 0, 0},
        {"Content-Length: 1 2\r\n", 0, 0},
        {"Content-Length: 5;x\r\n", 0, 0},
        {"Content-Length: 5.0\r\n", 0, 0},
        {"Content-Length: 5,\r\n", 0, 0},
        {"Content-Length: ,5\r\n", 0, 0},
        {"Content-Length: \xC7"
         "1\r\n",
         0, 0},
        {"Content-Length: 5\r\nContent-Length: x\r\n", 0, 0},
        {"Content-Length: 5\r\n \t-\r\n", 0, 0},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.lines);
        KvHttpHeadPhaser p(kv(head(c.lines + "\r\n")));
        EXPECT_EQ(c.valid, p.isValid());
        EXPECT_EQ(c.length, p.getContentLength64());
        EXPECT_EQ(c.valid, p.hasContentLength());
        EXPECT_EQ(c.valid ? 200 : 0, p.getResponseCode());
    }
}

// A length that cannot be held in 63 bits cannot be read exactly: the head is refused.
TEST(KvHttpHeadPhaser, ContentLengthBeyond63BitsIsInvalid) {
    for (char const* value :
         {"9223372036854775808", "99999999999999999999999", "-9223372036854775809"}) {
        std::string head = std::string("HTTP/1.1 200 OK\r\nContent-Length: ") + value + "\r\n\r\n";
        KvHttpHeadPhaser p(KvSimpleString(head.c_str()));
        EXPECT_EQ(0, p.isValid()) << value;
        EXPECT_EQ(0, p.getContentLength()) << value;
    }
}

TEST(KvHttpHeadPhaser, ContentRangeTable) {
    const NumberCase cases[] = {
        {nullptr, 0},
        {"bytes 500-999/1000", 500},
        {"BYTES 7-9/10", 7},
        {"Bytes   3 -4/5", 3},
        {"bytes 42/100", 42},
        {"bytes 12", 12},
        {"bytes */1000", 0},
        {"bytes 0-0/1", 0},
        {"bytes 99999999999-1/2", INT_MAX},
        // Without the unit nothing is read.
        {"500-999/1000", 0},
    };
    for (auto const& c : cases) {
        EXPECT_EQ(c.expected,
                  numberOf("Content-Range", c.value, &KvHttpHeadPhaser::getContentRange))
            << (c.value ? c.value : "(absent)");
    }
}

// The 64-bit reading of Content-Range with its end and total, as resuming needs it.
TEST(KvHttpHeadPhaser, ContentRange64Table) {
    struct {
        char const* value;
        int kind;
        long long first, last, total;
    } const cases[] = {
        {nullptr, 0, -1, -1, -1},
        {"bytes 500-999/1000", 1, 500, 999, 1000},
        {"Bytes 0-0/1", 1, 0, 0, 1},
        {"bytes 5000000000-5999999999/6000000000", 1, 5000000000LL, 5999999999LL, 6000000000LL},
        {"bytes 10-19/*", 1, 10, 19, -1},
        {"bytes */4096", 2, -1, -1, 4096},
        {"bytes */*", 0, -1, -1, -1},
        {"bytes 20-10/100", 0, -1, -1, -1},                                  // end before start
        {"bytes 10-99/99", 0, -1, -1, -1},                                   // end beyond the total
        {"bytes 42/100", 0, -1, -1, -1},                                     // no end
        {"bytes 1-2/3x", 0, -1, -1, -1},                                     // junk after the total
        {"items 1-2/3", 0, -1, -1, -1},                                      // another unit
        {"bytes 1234567890123456789-1234567890123456790/*", 0, -1, -1, -1},  // too large
    };
    for (auto const& c : cases) {
        std::string lines = c.value ? std::string("Content-Range: ") + c.value + "\r\n" : "";
        KvHttpHeadPhaser p(kv(head(lines + "\r\n")));
        long long first = 7, last = 7, total = 7;
        SCOPED_TRACE(c.value ? c.value : "(absent)");
        EXPECT_EQ(c.kind, p.getContentRange64(first, last, total));
        EXPECT_EQ(c.first, first);
        EXPECT_EQ(c.last, last);
        EXPECT_EQ(c.total, total);
    }
}

// Only "chunked" alone is a transfer coding the body can be read in; any other list
// (RFC 9112 section 6.1: the chunked coding must come last, and another coding leaves the
// length unknown) makes the head invalid. Several lines are one list; empty list elements
// are no coding (RFC 9110 section 5.6.1).
TEST(KvHttpHeadPhaser, TransferEncodingTable) {
    struct Case {
        std::string lines;
        int valid;
        int chunked;
    } const cases[] = {
        {"", 1, 0},
        {"Transfer-Encoding: chunked\r\n", 1, 1},
        {"Transfer-Encoding: Chunked\r\n", 1, 1},
        {"transfer-encoding: CHUNKED\r\n", 1, 1},
        {"Transfer-Encoding:  chunked\t\r\n", 1, 1},
        {"Transfer-Encoding: chunked\n", 1, 1},
        {"Transfer-Encoding: chunked,\r\n", 1, 1},
        {"Transfer-Encoding: , chunked\r\n", 1, 1},
        {"Transfer-Encoding:\r\n", 1, 0},
        {"Transfer-Encoding:\r\n chunked\r\n", 1, 1},
        {"Transfer-Encoding: gzip, chunked\r\n", 0, 0},
        {"Transfer-Encoding: chunked, identity\r\n", 0, 0},
        {"Transfer-Encoding: chunked, gzip\r\n", 0, 0},
        {"Transfer-Encoding: chunked, chunked\r\n", 0, 0},
        {"Transfer-Encoding: identity\r\n", 0, 0},
        {"Transfer-Encoding: gzip\r\n", 0, 0},
        {"Transfer-Encoding: deflate\r\n", 0, 0},
        {"Transfer-Encoding: chunked;q=1\r\n", 0, 0},
        {"Transfer-Encoding: chunke\r\n", 0, 0},
        {"Transfer-Encoding: chunkedx\r\n", 0, 0},
        {"Transfer-Encoding: chunked x\r\n", 0, 0},
        {"Transfer-Encoding: gzip\r\nTransfer-Encoding: chunked\r\n", 0, 0},
        {"Transfer-Encoding: chunked\r\nTransfer-Encoding: chunked\r\n", 0, 0},
        {"Transfer-Encoding: chunked\r\nTransfer-Encoding: identity\r\n", 0, 0},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.lines);
        KvHttpHeadPhaser p(kv(head(c.lines + "\r\n")));
        EXPECT_EQ(c.valid, p.isValid());
        EXPECT_EQ(c.chunked, p.isChunked());
    }
}

// A chunked coding and a length together: the head is read as chunked; whether the
// connection is kept is the connection's business, so both are reported.
TEST(KvHttpHeadPhaser, ChunkedWithALength) {
    for (std::string const& lines :
         {std::string("Transfer-Encoding: chunked\r\nContent-Length: 88\r\n"),
          std::string("Content-Length: 88\r\nTransfer-Encoding: chunked\r\n")}) {
        SCOPED_TRACE(lines);
        KvHttpHeadPhaser p(kv(head(lines + "\r\n")));
        ASSERT_EQ(1, p.isValid());
        EXPECT_EQ(1, p.isChunked());
        EXPECT_EQ(1, p.hasContentLength());
        EXPECT_EQ(88, p.getContentLength64());
    }
    // The length's own rules hold there too.
    KvHttpHeadPhaser conflicting(kv(
        head("Transfer-Encoding: chunked\r\nContent-Length: 88\r\nContent-Length: 500\r\n\r\n")));
    EXPECT_EQ(0, conflicting.isValid());
    EXPECT_EQ(0, conflicting.isChunked());
}

struct ChallengeCase {
    char const* name;
    int status;
    std::vector<char const*> values;  // one challenge header each
    char const* expected[4];          // slots 0..3 of the filed side
};

TEST(KvHttpHeadPhaser, ChallengeTable) {
    const ChallengeCase cases[] = {
        {"WWW-Authenticate",
         401,
         {"Basic realm=\"b\"", "Digest realm=\"d\", nonce=\"n\"", "NTLM"},
         {"", "NTLM", "Digest realm=\"d\", nonce=\"n\"", "Basic realm=\"b\""}},
        {"Proxy-Authenticate",
         407,
         {"NTLM TlRMTVNTUAACAAAA", "basic realm=p"},
         {"", "NTLM TlRMTVNTUAACAAAA", "", "basic realm=p"}},
        // Header names in any case; scheme words in any case, case kept.
        {"www-AUTHENTICATE",
         401,
         {"dIgEsT x", "ntlm y", "BASIC z"},
         {"", "ntlm y", "dIgEsT x", "BASIC z"}},
        {"PROXY-authenticate", 407, {"Digest a"}, {"", "", "Digest a", ""}},
        // A later challenge of a scheme replaces an earlier one.
        {"WWW-Authenticate",
         401,
         {"Basic realm=1", "Basic realm=2"},
         {"", "", "", "Basic realm=2"}},
        // Other schemes are not kept; a list of schemes is filed under its first.
        {"WWW-Authenticate", 401, {"Negotiate abc", "Bearer x"}, {"", "", "", ""}},
        {"WWW-Authenticate",
         401,
         {"Basic realm=a, Digest b"},
         {"", "", "", "Basic realm=a, Digest b"}},
        {"WWW-Authenticate", 401, {"Basicx", "NTLMx"}, {"", "NTLMx", "", "Basicx"}},
        {"WWW-Authenticate", 401, {"x Basic", " realm=1 NTLM"}, {"", "", "", ""}},
    };
    for (auto const& c : cases) {
        std::string lines;
        for (char const* v : c.values) lines += std::string(c.name) + ":   " + v + "  \r\n";
        std::string text = "HTTP/1.1 " + std::to_string(c.status) + " X\r\n" + lines + "\r\n";
        SCOPED_TRACE(text);
        KvHttpHeadPhaser p(kv(text));
        ASSERT_EQ(1, p.isValid());
        bool proxy = c.status == 407;
        for (int s = 0; s < 4; ++s) {
            EXPECT_EQ(c.expected[s], str(proxy ? p.getProxyAuthHeader(s) : p.getAuthHeader(s)))
                << "slot " << s;
            EXPECT_EQ("", str(proxy ? p.getAuthHeader(s) : p.getProxyAuthHeader(s))) << s;
        }
        EXPECT_EQ("", str(p.getAuthHeader(4)));
        EXPECT_EQ("", str(p.getAuthHeader(-1)));
        EXPECT_EQ("", str(p.getProxyAuthHeader(4)));
        EXPECT_EQ("", str(p.getProxyAuthHeader(INT_MIN)));
    }
}

// A challenge is filed only under the status that it answers.
TEST(KvHttpHeadPhaser, ChallengesNeedTheirStatus) {
    const std::string both = "WWW-Authenticate: Basic w\r\nProxy-Authenticate: Basic p\r\n\r\n";
    const struct {
        int status;
        char const* server;
        char const* proxy;
    } cases[] = {{200, "", ""}, {401, "Basic w", ""}, {407, "", "Basic p"}, {403, "", ""}};
    for (auto const& c : cases) {
        SCOPED_TRACE(c.status);
        KvHttpHeadPhaser p(kv("HTTP/1.1 " + std::to_string(c.status) + " X\r\n" + both));
        EXPECT_EQ(c.server, str(p.getAuthHeader(3)));
        EXPECT_EQ(c.proxy, str(p.getProxyAuthHeader(3)));
        // Stored as headers in every case.
        EXPECT_EQ("Basic w", prop(p, "www-authenticate"));
        EXPECT_EQ("Basic p", prop(p, "proxy-authenticate"));
    }
}

// Every Digest challenge of a side, in order, for a peer that offers one per algorithm.
TEST(KvHttpHeadPhaser, DigestChallengesInOrder) {
    std::string const lines =
        "WWW-Authenticate: Digest realm=\"a\", algorithm=SHA-256\r\n"
        "WWW-Authenticate: Basic realm=\"b\"\r\n"
        "www-authenticate: digest realm=\"a\", algorithm=MD5\r\n"
        "Proxy-Authenticate: Digest realm=\"p\"\r\n\r\n";
    const struct {
        int status;
        int proxy;
        std::vector<std::string> expected;
    } cases[] = {
        {401, 0, {"Digest realm=\"a\", algorithm=SHA-256", "digest realm=\"a\", algorithm=MD5"}},
        {407, 1, {"Digest realm=\"p\""}},
        {401, 1, {}},
        {200, 0, {}},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(std::to_string(c.status) + (c.proxy ? " proxy" : " server"));
        KvHttpHeadPhaser p(kv("HTTP/1.1 " + std::to_string(c.status) + " X\r\n" + lines));
        for (size_t i = 0; i <= c.expected.size(); ++i) {
            std::string const want = i < c.expected.size() ? c.expected[i] : "";
            EXPECT_EQ(want, str(p.getDigestChallenge(c.proxy, static_cast<unsigned int>(i))));
        }
    }
}

// A refused status line leaves the challenges of the earlier parse; a valid one resets them.
TEST(KvHttpHeadPhaser, InitAgain) {
    KvHttpHeadPhaser p(
        KvSimpleString("HTTP/1.1 401 X\r\nWWW-Authenticate: NTLM abc\r\nA: 1\r\n\r\n"));
    ASSERT_EQ("NTLM abc", str(p.getAuthHeader(1)));
    p.init(KvSimpleString("HTTP/1.1 50 x\r\nA: 2\r\n"));
    EXPECT_EQ(0, p.isValid());
    EXPECT_EQ(0, p.getResponseCode());
    EXPECT_EQ("", str(p.getHttpVersion()));
    EXPECT_EQ("", str(p.getResponseString()));
    EXPECT_EQ("", prop(p, "A"));
    EXPECT_EQ(0, p.getContentLength());
    EXPECT_EQ("NTLM abc", str(p.getAuthHeader(1)));
    p.init(KvSimpleString("HTTP/1.0 200 OK\r\nB: 3\r\n\r\n"));
    ASSERT_EQ(1, p.isValid());
    EXPECT_EQ("", str(p.getAuthHeader(1)));
    EXPECT_EQ("", prop(p, "A"));
    EXPECT_EQ("3", prop(p, "B"));
    EXPECT_EQ("HTTP/1.0", str(p.getHttpVersion()));
}

// Random headers built from the bytes that steer the parser: no crash, and the status
// line is accepted exactly when it ends in a LF and its first space is followed by three
// digits and then a space or the line's end.
TEST(KvHttpHeadPhaser, RandomHeadersMatchTheStatusRule) {
    const char alphabet[] = {'\r', '\n', ' ', ' ', ':', '\t', 'a',    '0',
                             '1',  '2',  '9', '1', '2', '0',  '\x80', '\xff'};
    uint32_t seed = 12345;
    auto next = [&seed]() {
        seed = seed * 1103515245u + 12345u;
        return seed >> 16;
    };
    auto digit = [](char c) { return c >= '0' && c <= '9'; };
    KvHttpHeadPhaser p(KvSimpleString(""));
    int valid = 0;
    for (int round = 0; round < 20000; ++round) {
        std::string text(next() % 40, ' ');
        for (char& c : text) c = alphabet[next() % sizeof alphabet];
        p.init(kv(text));
        p.getContentLength();
        p.getContentRange();
        p.isChunked();
        p.getProperty(KvSimpleString("a"));

        size_t end = text.find('\n');
        std::string status = end == std::string::npos ? "" : text.substr(0, end);
        if (!status.empty() && status.back() == '\r') status.pop_back();
        size_t first = status.find(' ');
        bool expectValid = end != std::string::npos && first != std::string::npos &&
                           status.size() >= first + 4 && digit(status[first + 1]) &&
                           digit(status[first + 2]) && digit(status[first + 3]) &&
                           (status.size() == first + 4 || status[first + 4] == ' ');
        ASSERT_EQ(expectValid ? 1 : 0, p.isValid()) << round;
        if (expectValid) {
            ++valid;
            EXPECT_EQ(std::stoi(status.substr(first + 1, 3)), p.getResponseCode());
            EXPECT_EQ(status.size() > first + 5 ? status.substr(first + 5) : "",
                      str(p.getResponseString()));
            EXPECT_EQ(status.substr(0, first), str(p.getHttpVersion()));
        }
    }
    EXPECT_GT(valid, 100);  // the rule was tried on accepted lines too
}

}  // namespace

namespace {

// Every header line in order: repeated names kept, folded lines joined, names and values
// trimmed; none for an invalid head.
TEST(HttpHeadPhaserFields, LinesInOrder) {
    KvHttpHeadPhaser p(kv(head("A: 1\r\nb :  two \r\nA: 3\r\nC: x\r\n  y\r\nEmpty:\r\n\r\n")));
    ASSERT_EQ(1, p.isValid());
    ASSERT_EQ(5u, p.getFieldCount());
    std::vector<std::pair<std::string, std::string>> const expected = {
        {"A", "1"}, {"b", "two"}, {"A", "3"}, {"C", "x y"}, {"Empty", ""}};
    for (unsigned int i = 0; i < 5; ++i) {
        EXPECT_EQ(expected[i].first, str(p.getFieldName(i))) << i;
        EXPECT_EQ(expected[i].second, str(p.getFieldValue(i))) << i;
        EXPECT_EQ(expected[i].first, p.fieldName(i)) << i;
        EXPECT_EQ(expected[i].second, p.fieldValue(i)) << i;
    }
    EXPECT_EQ("", str(p.getFieldName(5)));
    EXPECT_EQ("", str(p.getFieldValue(5)));
    EXPECT_TRUE(p.fieldName(5).empty());
    EXPECT_TRUE(p.fieldValue(5).empty());
    p.init(kv("HTTP/1.1 20 OK\r\nA: 1\r\n\r\n"));
    ASSERT_EQ(0, p.isValid());
    EXPECT_EQ(0u, p.getFieldCount());
    EXPECT_EQ("", str(p.getFieldName(0)));
    EXPECT_TRUE(p.fieldName(0).empty());
    EXPECT_TRUE(p.fieldValue(0).empty());
}

}  // namespace

namespace {

// The Negotiate line of either side, in a head of any status: the first line of the
// scheme, the word alone or followed by a blank.
TEST(KvHttpHeadPhaser, NegotiateLineOfEitherSide) {
    struct {
        char const* head;
        char const* www;
        char const* proxy;
    } const cases[] = {
        {"HTTP/1.1 401 No\r\nWWW-Authenticate: NTLM\r\nWWW-Authenticate: Negotiate\r\n\r\n",
         "Negotiate", ""},
        {"HTTP/1.1 200 OK\r\nWWW-Authenticate: Negotiate YWJj\r\n\r\n", "Negotiate YWJj", ""},
        {"HTTP/1.1 407 No\r\nProxy-Authenticate: negotiate\r\n\r\n", "", "negotiate"},
        {"HTTP/1.1 401 No\r\nwww-authenticate: Negotiate\tYQ==\r\n"
         "WWW-Authenticate: Negotiate YWJj\r\n\r\n",
         "Negotiate\tYQ==", ""},
        {"HTTP/1.1 401 No\r\nWWW-Authenticate: NegotiateX\r\nWWW-Authenticate: Basic x\r\n\r\n", "",
         ""},
        {"HTTP/1.1 200 OK\r\nX-Negotiate: Negotiate YWJj\r\n\r\n", "", ""},
    };
    for (auto const& c : cases) {
        KvHttpHeadPhaser p{KvSimpleString(c.head)};
        ASSERT_TRUE(p.isValid()) << c.head;
        EXPECT_EQ(c.www, str(p.getNegotiate(0))) << c.head;
        EXPECT_EQ(c.proxy, str(p.getNegotiate(1))) << c.head;
    }
}

}  // namespace
