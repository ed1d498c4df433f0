// The request model: method and header rules (RFC 9110 tokens, no CR, LF or NUL), the
// replace and remove semantics of setHeader, copies, and the body as the connection reads
// it at send time (memory, a file opened then, a read function with and without rewind).

#include "http/KvRequest.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <utility>
#include <vector>

using namespace QZ_HTTP;

namespace {

std::string str(KvSimpleString const& s) { return std::string(s.c_str(), s.length()); }

// RFC 9110 section 5.6.2: tchar = "!" / "#" / "$" / "%" / "&" / "'" / "*" / "+" / "-" /
// "." / "^" / "_" / "`" / "|" / "~" / DIGIT / ALPHA.
const std::string kTchar =
    "!#$%&'*+-.^_`|~0123456789"
    "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ";

std::vector<std::pair<std::string, std::string>> linesOf(KvRequest const& r) {
    std::vector<std::pair<std::string, std::string>> out;
    for (int i = 0; i < r.getHeaderCount(); ++i)
        out.emplace_back(str(r.getHeaderName(i)), str(r.getHeaderValue(i)));
    return out;
}

using Lines = std::vector<std::pair<std::string, std::string>>;

// Everything the reader hands out, in pieces of at most `piece` bytes; "<error>" on -1.
std::string drain(KvRequestBodyReader& reader, size_t piece) {
    std::string out;
    std::vector<char> buf(piece);
    for (;;) {
        long n = reader.read(buf.data(), piece);
        if (n < 0) return out + "<error>";
        if (n == 0) return out;
        out.append(buf.data(), static_cast<size_t>(n));
    }
}

// A file in the temporary directory, removed at the end of the test.
struct TempFile {
    std::string path;
    explicit TempFile(std::string const& bytes) {
        char name[] = "/tmp/qzhttp-request-XXXXXX";
        int fd = mkstemp(name);
        EXPECT_GE(fd, 0);
        path = name;
        if (fd >= 0) close(fd);
        write(bytes, "wb");
    }
    ~TempFile() { std::remove(path.c_str()); }
    void write(std::string const& bytes, char const* mode) const {
        FILE* f = std::fopen(path.c_str(), mode);
        ASSERT_NE(nullptr, f);
        ASSERT_EQ(bytes.size(), std::fwrite(bytes.data(), 1, bytes.size(), f));
        std::fclose(f);
    }
};

TEST(Request, NewRequestIsGetWithoutLinesOrBody) {
    KvRequest r;
    EXPECT_EQ("GET", str(r.getMethod()));
    EXPECT_EQ("", str(r.getURL()));
    EXPECT_EQ(0, r.getHeaderCount());
    EXPECT_EQ(KvRequest::BodyNone, r.getBodyKind());
    EXPECT_EQ(0, r.getBodyLength());
    KvRequest u(KvSimpleString("http://h.example/a?b=1"));
    EXPECT_EQ("http://h.example/a?b=1", str(u.getURL()));
    EXPECT_EQ("GET", str(u.getMethod()));
    u.setURL(KvSimpleString("https://other.example/"));
    EXPECT_EQ("https://other.example/", str(u.getURL()));
}

// Every single byte as a method and as a header name: accepted exactly when it is a
// tchar.
TEST(Request, MethodAndNameAreTokensOfTcharOnly) {
    for (int c = 1; c < 256; ++c) {
        char text[2] = {static_cast<char>(c), '\0'};
        bool expected = kTchar.find(static_cast<char>(c)) != std::string::npos;
        KvRequest r;
        EXPECT_EQ(expected ? 1 : 0, r.setMethod(text)) << "byte " << c;
        EXPECT_EQ(expected ? text : "GET", str(r.getMethod())) << "byte " << c;
        EXPECT_EQ(expected ? 1 : 0, r.addHeader(text, "v")) << "byte " << c;
        EXPECT_EQ(expected ? 1 : 0, r.getHeaderCount()) << "byte " << c;
        EXPECT_EQ(expected ? 1 : 0, r.setHeader(text, "w")) << "byte " << c;
        EXPECT_EQ(expected, KvRequest::isToken(text)) << "byte " << c;
    }
}

TEST(Request, MethodTable) {
    struct Case {
        char const* method;
        int ok;
    } const cases[] = {
        {"GET", 1},     {"HEAD", 1},      {"POST", 1},     {"PUT", 1},         {"DELETE", 1},
        {"PATCH", 1},   {"OPTIONS", 1},   {"M-SEARCH", 1}, {"propfind", 1},    {kTchar.c_str(), 1},
        {nullptr, 0},   {"", 0},          {"GET ", 0},     {" GET", 0},        {"GE T", 0},
        {"GET\r\n", 0}, {"GET\nX: 1", 0}, {"GET\t", 0},    {"GET /x HTTP", 0}, {"G\xc3\xa9T", 0},
        {"A(B)", 0},    {"A,B", 0},       {"A/B", 0},      {"A:B", 0},         {"A\"B", 0},
    };
    for (Case const& c : cases) {
        KvRequest r;
        ASSERT_EQ(1, r.setMethod("PUT"));
        EXPECT_EQ(c.ok, r.setMethod(c.method)) << (c.method ? c.method : "(null)");
        EXPECT_EQ(c.ok ? std::string(c.method) : std::string("PUT"), str(r.getMethod()));
    }
}

// A line that would split the head, or a name that is no token, is never stored.
TEST(Request, InjectionIsRefusedAndNothingStored) {
    struct Case {
        char const* name;
        char const* value;
    } const cases[] = {
        {"X-A", "1\r\nX-Evil: 2"},
        {"X-A", "1\nX-Evil: 2"},
        {"X-A", "1\r"},
        {"X-A", "\n"},
        {"X-A\r\nX-Evil", "1"},
        {"X-A\n", "1"},
        {"X-A:", "1"},
        {"X A", "1"},
        {" X-A", "1"},
        {"", "1"},
        {nullptr, "1"},
        {"X-A\x7f", "1"},
        {"X-\xc3\xa9", "1"},
    };
    for (Case const& c : cases) {
        KvRequest r;
        ASSERT_EQ(1, r.addHeader("Keep", "me"));
        EXPECT_EQ(0, r.addHeader(c.name, c.value)) << (c.name ? c.name : "(null)");
        EXPECT_EQ(0, r.setHeader(c.name, c.value)) << (c.name ? c.name : "(null)");
        EXPECT_EQ((Lines{{"Keep", "me"}}), linesOf(r));
    }
    KvRequest r;
    EXPECT_EQ(0, r.addHeader("X-A", nullptr));  // a line needs a value
    EXPECT_EQ(0, r.getHeaderCount());
    // A NUL inside a value is refused like CR and LF (values with a length).
    EXPECT_FALSE(KvRequest::isFieldValue("a\0b", 3));
    EXPECT_FALSE(KvRequest::isFieldValue("a\rb", 3));
    EXPECT_FALSE(KvRequest::isFieldValue("a\nb", 3));
    EXPECT_TRUE(KvRequest::isFieldValue("a\tb \x80\xff", 6));
    EXPECT_TRUE(KvRequest::isFieldValue("", 0));
}

TEST(Request, ValuesAreStoredAsGiven) {
    KvRequest r;
    ASSERT_EQ(1, r.addHeader("Authorization", "Bearer abc.def"));
    ASSERT_EQ(1, r.addHeader("X-Empty", ""));
    ASSERT_EQ(1, r.addHeader("X-Tab", "a\tb"));
    ASSERT_EQ(1, r.addHeader("X-Obs", "caf\xc3\xa9"));
    EXPECT_EQ((Lines{{"Authorization", "Bearer abc.def"},
                     {"X-Empty", ""},
                     {"X-Tab", "a\tb"},
                     {"X-Obs", "caf\xc3\xa9"}}),
              linesOf(r));
    EXPECT_EQ("", str(r.getHeaderName(4)));
    EXPECT_EQ("", str(r.getHeaderValue(-1)));
}

// The library frames the body and keeps the connection: those names are its own.
TEST(Request, FramingAndConnectionNamesAreRefused) {
    for (char const* name : {"Content-Length", "content-length", "Transfer-Encoding",
                             "TRANSFER-ENCODING", "Connection", "connection", "Proxy-Connection"}) {
        KvRequest r;
        EXPECT_EQ(0, r.addHeader(name, "5")) << name;
        EXPECT_EQ(0, r.setHeader(name, "5")) << name;
        EXPECT_EQ(0, r.setHeader(name, nullptr)) << name;
        EXPECT_EQ(0, r.getHeaderCount()) << name;
        EXPECT_TRUE(KvRequest::isLibraryOnly(name)) << name;
    }
    EXPECT_FALSE(KvRequest::isLibraryOnly("Content-Type"));
    EXPECT_FALSE(KvRequest::isLibraryOnly("Content-Lengths"));
}

TEST(Request, AddHeaderAppendsRepeatedNames) {
    KvRequest r;
    ASSERT_EQ(1, r.addHeader("Cookie", "a=1"));
    ASSERT_EQ(1, r.addHeader("X-B", "2"));
    ASSERT_EQ(1, r.addHeader("cookie", "c=3"));
    EXPECT_EQ((Lines{{"Cookie", "a=1"}, {"X-B", "2"}, {"cookie", "c=3"}}), linesOf(r));
    EXPECT_TRUE(r.hasHeader("COOKIE"));
    EXPECT_EQ("a=1", str(r.getHeader("cOOkie")));
    EXPECT_FALSE(r.hasHeader("Cookies"));
    EXPECT_FALSE(r.hasHeader(nullptr));
    EXPECT_EQ("", str(r.getHeader("X-C")));
}

// setHeader: every line of the name (any case) goes, the new one takes the place of the
// first; a new name goes to the end; null removes, 1 also when there was none.
TEST(Request, SetHeaderReplacesEveryLineOfTheName) {
    KvRequest r;
    ASSERT_EQ(1, r.addHeader("X-A", "1"));
    ASSERT_EQ(1, r.addHeader("X-B", "2"));
    ASSERT_EQ(1, r.addHeader("x-a", "3"));
    ASSERT_EQ(1, r.addHeader("X-C", "4"));
    ASSERT_EQ(1, r.addHeader("X-A", "5"));
    ASSERT_EQ(1, r.setHeader("X-a", "9"));
    EXPECT_EQ((Lines{{"X-a", "9"}, {"X-B", "2"}, {"X-C", "4"}}), linesOf(r));
    ASSERT_EQ(1, r.setHeader("X-D", "new"));
    EXPECT_EQ((Lines{{"X-a", "9"}, {"X-B", "2"}, {"X-C", "4"}, {"X-D", "new"}}), linesOf(r));
    ASSERT_EQ(1, r.addHeader("x-b", "again"));
    EXPECT_EQ(1, r.setHeader("X-B", nullptr));
    EXPECT_EQ((Lines{{"X-a", "9"}, {"X-C", "4"}, {"X-D", "new"}}), linesOf(r));
    EXPECT_EQ(1, r.setHeader("X-Never", nullptr));
    EXPECT_EQ(1, r.setHeader("X-B", nullptr));
    EXPECT_EQ((Lines{{"X-a", "9"}, {"X-C", "4"}, {"X-D", "new"}}), linesOf(r));
    EXPECT_EQ(0, r.setHeader("X-C", "bad\r\nvalue"));
    EXPECT_EQ((Lines{{"X-a", "9"}, {"X-C", "4"}, {"X-D", "new"}}), linesOf(r));
}

// The library's defaults (User-Agent, Accept, Pragma, Cache-Control) can be removed;
// other names only lose the caller's lines.
TEST(Request, RemovingDefaultsIsRecorded) {
    KvRequest r;
    for (char const* name : {"User-Agent", "accept", "PRAGMA", "Cache-Control"}) {
        EXPECT_FALSE(r.isRemoved(name)) << name;
        EXPECT_FALSE(r.replacesLibraryLine(name)) << name;
        EXPECT_EQ(1, r.setHeader(name, nullptr)) << name;
        EXPECT_TRUE(r.isRemoved(name)) << name;
        EXPECT_TRUE(r.replacesLibraryLine(name)) << name;
    }
    EXPECT_TRUE(r.isRemoved("user-agent"));
    EXPECT_TRUE(r.isRemoved("Accept"));
    EXPECT_EQ(0, r.getHeaderCount());
    for (char const* name : {"Host", "Authorization", "Range", "X-Other"}) {
        EXPECT_EQ(1, r.setHeader(name, nullptr)) << name;
        EXPECT_FALSE(r.isRemoved(name)) << name;
        EXPECT_FALSE(r.replacesLibraryLine(name)) << name;
    }
    // A line of that name added later is sent: the default is replaced, no longer removed.
    ASSERT_EQ(1, r.addHeader("Accept", "application/json"));
    EXPECT_FALSE(r.isRemoved("Accept"));
    EXPECT_TRUE(r.replacesLibraryLine("Accept"));
    ASSERT_EQ(1, r.setHeader("user-agent", "tool/2"));
    EXPECT_FALSE(r.isRemoved("User-Agent"));
    EXPECT_EQ((Lines{{"Accept", "application/json"}, {"user-agent", "tool/2"}}), linesOf(r));
    // Removed again after being set.
    EXPECT_EQ(1, r.setHeader("User-Agent", nullptr));
    EXPECT_TRUE(r.isRemoved("User-Agent"));
    EXPECT_EQ((Lines{{"Accept", "application/json"}}), linesOf(r));
}

TEST(Request, CopiesAreIndependent) {
    KvRequest a(KvSimpleString("http://h/x"));
    ASSERT_EQ(1, a.setMethod("POST"));
    ASSERT_EQ(1, a.addHeader("X-A", "1"));
    ASSERT_EQ(1, a.setHeader("Accept", nullptr));
    a.setBody("body", 4);
    KvRequest b(a);
    a.setBody("other!", 6);
    ASSERT_EQ(1, a.setHeader("X-A", "2"));
    ASSERT_EQ(1, a.setMethod("PUT"));
    ASSERT_EQ(1, a.addHeader("Accept", "*/*"));
    EXPECT_EQ("POST", str(b.getMethod()));
    EXPECT_EQ("http://h/x", str(b.getURL()));
    EXPECT_EQ((Lines{{"X-A", "1"}}), linesOf(b));
    EXPECT_TRUE(b.isRemoved("Accept"));
    EXPECT_EQ(KvRequest::BodyMemory, b.getBodyKind());
    ASSERT_EQ(4, b.getBodyLength());
    EXPECT_EQ("body", std::string(b.getBodyData(), 4));
    KvRequestBodyReader reader(b);
    ASSERT_EQ(1, reader.open());
    EXPECT_EQ("body", drain(reader, 3));

    // A source's functions are copied: the copy reads from the same function object state.
    auto calls = std::make_shared<int>(0);
    KvRequest s;
    s.setBodySource(
        [calls](char* buf, size_t room) -> long {
            ++*calls;
            if (*calls > 1 || room == 0) return 0;
            buf[0] = 'z';
            return 1;
        },
        -1);
    KvRequest t = s;
    s.clearBody();
    EXPECT_EQ(KvRequest::BodyNone, s.getBodyKind());
    ASSERT_EQ(KvRequest::BodySource, t.getBodyKind());
    KvRequestBodyReader tr(t);
    ASSERT_EQ(1, tr.open());
    EXPECT_EQ("z", drain(tr, 8));
    EXPECT_EQ(2, *calls);
}

TEST(Request, ProgressCallbacksAreKept) {
    KvRequest r;
    EXPECT_FALSE(static_cast<bool>(r.getProgress()));
    EXPECT_FALSE(static_cast<bool>(r.getUploadProgress()));
    long long seen = 0;
    r.setProgress([&seen](long long now, long long) {
        seen = now;
        return true;
    });
    r.setUploadProgress([](long long, long long total) { return total != 7; });
    KvRequest copy = r;
    ASSERT_TRUE(static_cast<bool>(copy.getProgress()));
    EXPECT_TRUE(copy.getProgress()(42, -1));
    EXPECT_EQ(42, seen);
    EXPECT_FALSE(copy.getUploadProgress()(1, 7));
    EXPECT_TRUE(copy.getUploadProgress()(1, 8));
}

TEST(RequestBody, NoBodyReadsAsEmpty) {
    KvRequest r;
    KvRequestBodyReader reader(r);
    char buf[4];
    EXPECT_EQ(-1, reader.read(buf, sizeof buf));  // not open yet
    ASSERT_EQ(1, reader.open());
    EXPECT_EQ(0, reader.length());
    EXPECT_EQ(0, reader.read(buf, sizeof buf));
    EXPECT_TRUE(reader.rewind());
}

TEST(RequestBody, MemoryBodyInPiecesAndAgain) {
    std::string const bytes("0123456789\0tail", 15);
    KvRequest r;
    r.setBody(bytes.data(), bytes.size());
    EXPECT_EQ(15, r.getBodyLength());
    KvRequestBodyReader reader(r);
    ASSERT_EQ(1, reader.open());
    EXPECT_EQ(15, reader.length());
    for (size_t piece : {size_t(1), size_t(4), size_t(15), size_t(64)}) {
        ASSERT_TRUE(reader.rewind());
        EXPECT_EQ(0, reader.sent());
        EXPECT_EQ(bytes, drain(reader, piece)) << piece;
        EXPECT_EQ(15, reader.sent());
    }
    // An empty body is a body: Content-Length 0.
    KvRequest e;
    e.setBody(nullptr, 0);
    EXPECT_EQ(KvRequest::BodyMemory, e.getBodyKind());
    KvRequestBodyReader er(e);
    ASSERT_EQ(1, er.open());
    EXPECT_EQ(0, er.length());
    EXPECT_EQ("", drain(er, 4));
}

// The file is opened when the body is sent: what it holds then, with that length.
TEST(RequestBody, FileIsOpenedAtSendTime) {
    TempFile file("first");
    KvRequest r;
    ASSERT_EQ(1, r.setBodyFile(file.path.c_str()));
    EXPECT_EQ(KvRequest::BodyFile, r.getBodyKind());
    EXPECT_EQ(file.path, str(r.getBodyPath()));
    EXPECT_EQ(5, r.getBodyLength());
    file.write("second, longer", "wb");
    EXPECT_EQ(14, r.getBodyLength());
    KvRequestBodyReader reader(r);
    ASSERT_EQ(1, reader.open());
    EXPECT_EQ(14, reader.length());
    EXPECT_EQ("second, longer", drain(reader, 4));
    ASSERT_TRUE(reader.rewind());
    EXPECT_EQ("second, longer", drain(reader, 100));
    // Bytes added after the open are not sent: the length framed is the length read.
    ASSERT_TRUE(reader.rewind());
    file.write(" and more", "ab");
    EXPECT_EQ("second, longer", drain(reader, 5));
    // A file cut short after the open ends the body in an error, not short.
    ASSERT_EQ(1, reader.open());
    EXPECT_EQ(23, reader.length());
    file.write("cut", "wb");
    EXPECT_EQ("cut<error>", drain(reader, 8));
}

TEST(RequestBody, FileThatCannotBeOpenedIsRefused) {
    KvRequest r;
    r.setBody("kept", 4);
    EXPECT_EQ(0, r.setBodyFile("/nonexistent-dir-qzhttp/none"));
    EXPECT_EQ(0, r.setBodyFile(""));
    EXPECT_EQ(0, r.setBodyFile(nullptr));
    EXPECT_EQ(KvRequest::BodyMemory, r.getBodyKind());
    EXPECT_EQ(4, r.getBodyLength());
    // A file removed between setBodyFile and the send: open fails.
    std::string path;
    {
        TempFile file("x");
        path = file.path;
        ASSERT_EQ(1, r.setBodyFile(path.c_str()));
    }
    EXPECT_EQ(-1, r.getBodyLength());
    KvRequestBodyReader reader(r);
    EXPECT_EQ(0, reader.open());
    char buf[4];
    EXPECT_EQ(-1, reader.read(buf, sizeof buf));
}

// A file that is not a regular one has no length (chunked) and cannot start over.
TEST(RequestBody, CharacterDeviceIsChunkedWithoutRewind) {
    KvRequest r;
    ASSERT_EQ(1, r.setBodyFile("/dev/zero"));
    EXPECT_EQ(-1, r.getBodyLength());
    KvRequestBodyReader reader(r);
    ASSERT_EQ(1, reader.open());
    EXPECT_EQ(-1, reader.length());
    EXPECT_TRUE(reader.rewind());  // nothing read yet
    char buf[16];
    ASSERT_EQ(16, reader.read(buf, sizeof buf));
    EXPECT_EQ(std::string(16, '\0'), std::string(buf, 16));
    EXPECT_FALSE(reader.rewind());
}

// A source of known length is asked for no more than the bytes left, and must give them
// all; a chunked source reads to its 0.
TEST(RequestBody, SourceWithLength) {
    std::string const text = "abcdefghij";
    auto at = std::make_shared<size_t>(0);
    auto rooms = std::make_shared<std::vector<size_t>>();
    KvRequest r;
    r.setBodySource(
        [text, at, rooms](char* buf, size_t room) -> long {
            rooms->push_back(room);
            size_t n = std::min(room, text.size() - *at);
            std::memcpy(buf, text.data() + *at, n);
            *at += n;
            return static_cast<long>(n);
        },
        10);
    EXPECT_EQ(KvRequest::BodySource, r.getBodyKind());
    EXPECT_EQ(10, r.getBodyLength());
    KvRequestBodyReader reader(r);
    ASSERT_EQ(1, reader.open());
    EXPECT_EQ(10, reader.length());
    EXPECT_EQ(text, drain(reader, 4));
    EXPECT_EQ((std::vector<size_t>{4, 4, 2}), *rooms);
    EXPECT_FALSE(reader.rewind());  // no rewind given, bytes went out
}

TEST(RequestBody, SourceFaults) {
    struct Case {
        char const* what;
        std::vector<long> results;  // what each call returns (bytes are 'x')
        long long length;
        char const* expected;
    } const cases[] = {
        {"short of its length", {3, 0}, 5, "xxx<error>"},
        {"an error", {2, -1}, -1, "xx<error>"},
        {"an error with a length", {-1}, 4, "<error>"},
        {"more than room", {9}, -1, "<error>"},
        {"chunked to its end", {3, 2, 0}, -1, "xxxxx"},
        {"exact length", {3, 2}, 5, "xxxxx"},
        {"length 0", {}, 0, ""},
    };
    for (Case const& c : cases) {
        auto next = std::make_shared<size_t>(0);
        std::vector<long> results = c.results;
        KvRequest r;
        r.setBodySource(
            [results, next](char* buf, size_t room) -> long {
                if (*next >= results.size()) return 0;
                long n = results[(*next)++];
                for (long i = 0; i < n && static_cast<size_t>(i) < room; ++i) buf[i] = 'x';
                return n;
            },
            c.length);
        KvRequestBodyReader reader(r);
        ASSERT_EQ(1, reader.open()) << c.what;
        EXPECT_EQ(c.expected, drain(reader, 4)) << c.what;
    }
    KvRequest none;
    none.setBodySource(nullptr, 5);
    EXPECT_EQ(KvRequest::BodyNone, none.getBodyKind());
}

TEST(RequestBody, SourceRewind) {
    auto at = std::make_shared<int>(0);
    auto rewinds = std::make_shared<int>(0);
    auto allow = std::make_shared<bool>(true);
    KvRequest r;
    r.setBodySource(
        [at](char* buf, size_t room) -> long {
            if (*at >= 6 || room == 0) return 0;
            buf[0] = static_cast<char>('a' + (*at)++);
            return 1;
        },
        -1,
        [at, rewinds, allow]() {
            ++*rewinds;
            if (!*allow) return false;
            *at = 0;
            return true;
        });
    KvRequestBodyReader reader(r);
    ASSERT_EQ(1, reader.open());
    EXPECT_EQ(-1, reader.length());
    EXPECT_TRUE(reader.rewind());  // nothing read: no call
    EXPECT_EQ(0, *rewinds);
    char buf[4];
    ASSERT_EQ(1, reader.read(buf, sizeof buf));
    ASSERT_EQ(1, reader.read(buf, sizeof buf));
    EXPECT_TRUE(reader.rewind());
    EXPECT_EQ(1, *rewinds);
    EXPECT_EQ(0, reader.sent());
    EXPECT_EQ("abcdef", drain(reader, 4));
    *allow = false;
    EXPECT_FALSE(reader.rewind());
    EXPECT_EQ(2, *rewinds);
}

}  // namespace
