#include "http/KvURL.h"

#include <gtest/gtest.h>

#include <cstring>
#include <ostream>
#include <string>

#include "KvHttpURLConnectionTest.h"
#include "download/KvDownloaderConfig.h"
#include "http/KvURLConnection.h"
#include "support/ScriptedServer.h"

using namespace QZ_HTTP;

namespace {

struct SplitCase {
    char const* input;
    int encode;
    int valid;
    char const* protocol;
    char const* host;
    int port;
    char const* path;
    char const* filename;
    char const* canonical;
};

void PrintTo(SplitCase const& c, std::ostream* os) {
    *os << '"' << c.input << "\" encode " << c.encode;
}

std::string str(KvSimpleString const& s) { return std::string(s.c_str(), s.length()); }

// Invalid rows leave the parts unchecked: after a failed parse only isValid means anything.
const SplitCase kSplitCases[] = {
    // Plain splits, with and without a scheme.
    {"http://host/dir/file.zip", 0, 1, "http", "host", 80, "/dir/", "file.zip",
     "http://host:80/dir/file.zip"},
    {"host/dir/file.zip", 0, 1, "http", "host", 80, "/dir/", "file.zip",
     "http://host:80/dir/file.zip"},
    {"http://host/a.txt", 0, 1, "http", "host", 80, "/", "a.txt", "http://host:80/a.txt"},
    {"http://h/a/b/c/d.bin", 0, 1, "http", "h", 80, "/a/b/c/", "d.bin", "http://h:80/a/b/c/d.bin"},
    // Blanks around the text are trimmed.
    {" \t\r\nhttp://host/a.txt\r\n \t", 0, 1, "http", "host", 80, "/", "a.txt",
     "http://host:80/a.txt"},
    // Only the scheme is lowered.
    {"HTTP://Host.Example/Dir/File.TXT", 0, 1, "http", "Host.Example", 80, "/Dir/", "File.TXT",
     "http://Host.Example:80/Dir/File.TXT"},
    // https defaults to port 443; every other scheme to 80.
    {"HtTpS://host/f", 0, 1, "https", "host", 443, "/", "f", "https://host:443/f"},
    {"https://host:8443/f", 0, 1, "https", "host", 8443, "/", "f", "https://host:8443/f"},
    {"ftp://host/f", 0, 1, "ftp", "host", 80, "/", "f", "ftp://host:80/f"},
    // No file name: nothing after the host, a lone "/", a path ending in "/".
    {"http://host", 0, 0, "", "", 0, "", "", ""},
    {"http://host/", 0, 0, "", "", 0, "", "", ""},
    {"http://host/dir/", 0, 0, "", "", 0, "", "", ""},
    {"host", 0, 0, "", "", 0, "", "", ""},
    {"http://", 0, 0, "", "", 0, "", "", ""},
    {"", 0, 0, "", "", 0, "", "", ""},
    {" \t\r\n", 0, 0, "", "", 0, "", "", ""},
    {"\vhttp://host/a", 0, 0, "", "", 0, "", "", ""},
    // Ports: decimal digits of value 1 to 65535 (RFC 3986 section 3.2.3 and the range of a
    // TCP port); an empty port is the scheme's default; anything else is invalid.
    {"http://host:8080/a/b", 0, 1, "http", "host", 8080, "/a/", "b", "http://host:8080/a/b"},
    {"http://host:1/a", 0, 1, "http", "host", 1, "/", "a", "http://host:1/a"},
    {"http://host:65535/a", 0, 1, "http", "host", 65535, "/", "a", "http://host:65535/a"},
    {"http://host:00080/a", 0, 1, "http", "host", 80, "/", "a", "http://host:80/a"},
    {"http://host:000000000000000000000000443/a", 0, 1, "http", "host", 443, "/", "a",
     "http://host:443/a"},
    {"http://host:/a", 0, 1, "http", "host", 80, "/", "a", "http://host:80/a"},
    {"https://host:/a", 0, 1, "https", "host", 443, "/", "a", "https://host:443/a"},
    {"host:/a", 0, 1, "http", "host", 80, "/", "a", "http://host:80/a"},
    {"http://host:0/a", 0, 0, "", "", 0, "", "", ""},
    {"http://host:00000/a", 0, 0, "", "", 0, "", "", ""},
    {"http://host:abc/a", 0, 0, "", "", 0, "", "", ""},
    {"http://host:80abc/a", 0, 0, "", "", 0, "", "", ""},
    {"http://host:12ab/a", 0, 0, "", "", 0, "", "", ""},
    {"http://host:0x50/a", 0, 0, "", "", 0, "", "", ""},
    {"http://host:8e1/a", 0, 0, "", "", 0, "", "", ""},
    {"http://host:80:81/a", 0, 0, "", "", 0, "", "", ""},
    {"http://host::80/a", 0, 0, "", "", 0, "", "", ""},
    {"http://host:+81/a", 0, 0, "", "", 0, "", "", ""},
    {"http://host:-0/a", 0, 0, "", "", 0, "", "", ""},
    {"http://host:65536/a", 0, 0, "", "", 0, "", "", ""},
    {"http://host:70000/a", 0, 0, "", "", 0, "", "", ""},
    {"http://host:-1/a", 0, 0, "", "", 0, "", "", ""},
    {"http://host:4294967376/a", 0, 0, "", "", 0, "", "", ""},
    {"http://host:99999999999999999999999999/a", 0, 0, "", "", 0, "", "", ""},
    {"http://host:-99999999999999999999999999/a", 0, 0, "", "", 0, "", "", ""},
    // User information (RFC 3986 section 3.2.1): the host is what follows the last "@"
    // of the authority; the user information is dropped from every part.
    {"http://u:p@127.0.0.1:8080/x", 0, 1, "http", "127.0.0.1", 8080, "/", "x",
     "http://127.0.0.1:8080/x"},
    {"http://u@host/d/x", 0, 1, "http", "host", 80, "/d/", "x", "http://host:80/d/x"},
    {"https://u:p@host/x", 0, 1, "https", "host", 443, "/", "x", "https://host:443/x"},
    {"http://@host:81/x", 0, 1, "http", "host", 81, "/", "x", "http://host:81/x"},
    {"http://u:@host/x", 0, 1, "http", "host", 80, "/", "x", "http://host:80/x"},
    {"http://:p@host/x", 0, 1, "http", "host", 80, "/", "x", "http://host:80/x"},
    {"http://u:p:q@host:82/x", 0, 1, "http", "host", 82, "/", "x", "http://host:82/x"},
    {"http://127.0.0.1:8080@evil.invalid/x", 0, 1, "http", "evil.invalid", 80, "/", "x",
     "http://evil.invalid:80/x"},
    {"http://a@b@c:83/x", 0, 1, "http", "c", 83, "/", "x", "http://c:83/x"},
    {"http://u:p@evil.invalid:81@127.0.0.1:84/x", 0, 1, "http", "127.0.0.1", 84, "/", "x",
     "http://127.0.0.1:84/x"},
    {"http://u%40x:p%3A%2F@host/x", 0, 1, "http", "host", 80, "/", "x", "http://host:80/x"},
    {"http://u!$&'()*+,;=-._:p@host/x", 0, 1, "http", "host", 80, "/", "x", "http://host:80/x"},
    {"u:p@host:85/x", 0, 1, "http", "host", 85, "/", "x", "http://host:85/x"},
    {"http://u:p@host:/x", 0, 1, "http", "host", 80, "/", "x", "http://host:80/x"},
    // An "@" after the authority belongs to the path.
    {"http://host/a@b/c", 0, 1, "http", "host", 80, "/a@b/", "c", "http://host:80/a@b/c"},
    {"http://host:86/u:p@evil.invalid/c", 0, 1, "http", "host", 86, "/u:p@evil.invalid/", "c",
     "http://host:86/u:p@evil.invalid/c"},
    // The port after the last "@" follows the same rules.
    {"http://u:p@host:0/x", 0, 0, "", "", 0, "", "", ""},
    {"http://u:p@host:65536/x", 0, 0, "", "", 0, "", "", ""},
    {"http://u:p@host:80abc/x", 0, 0, "", "", 0, "", "", ""},
    // A ":" after the path is not a port separator.
    {"http://host/a:b/c", 0, 1, "http", "host", 80, "/a:b/", "c", "http://host:80/a:b/c"},
    // Bracketed literal addresses keep their brackets; the port follows them.
    {"http://[::1]:8080/a", 0, 1, "http", "[::1]", 8080, "/", "a", "http://[::1]:8080/a"},
    {"http://[::1]/a", 0, 1, "http", "[::1]", 80, "/", "a", "http://[::1]:80/a"},
    {"[fe80::1]:81/x/y", 0, 1, "http", "[fe80::1]", 81, "/x/", "y", "http://[fe80::1]:81/x/y"},
    {"http://[::1]:/a", 0, 1, "http", "[::1]", 80, "/", "a", "http://[::1]:80/a"},
    {"http://u:p@[::1]:8080/a", 0, 1, "http", "[::1]", 8080, "/", "a", "http://[::1]:8080/a"},
    {"https://u@[::1]/a", 0, 1, "https", "[::1]", 443, "/", "a", "https://[::1]:443/a"},
    {"http://[::1]:0/a", 0, 0, "", "", 0, "", "", ""},
    {"http://[::1]:65536/a", 0, 0, "", "", 0, "", "", ""},
    {"http://u:p@[::1]:80x/a", 0, 0, "", "", 0, "", "", ""},
    // A literal address is followed by nothing or by ":" and the port; brackets stand
    // nowhere else in the authority.
    {"http://[::1]x/a", 0, 0, "", "", 0, "", "", ""},
    {"http://[::1]80/a", 0, 0, "", "", 0, "", "", ""},
    {"http://[::1/a", 0, 0, "", "", 0, "", "", ""},
    {"http://h[::1]/a", 0, 0, "", "", 0, "", "", ""},
    {"http://host]:80/a", 0, 0, "", "", 0, "", "", ""},
    {"http://[u]@host/a", 0, 0, "", "", 0, "", "", ""},
    {"http://[::1]:8080@[::2]:81/a", 0, 0, "", "", 0, "", "", ""},
    // A "]" after the first "/" of the path is refused, in the query too.
    {"http://host/a]b", 0, 0, "", "", 0, "", "", ""},
    {"http://host/a?x=]", 0, 0, "", "", 0, "", "", ""},
    // Only the first "]" after the scheme counts: after a bracketed host one may follow.
    {"http://[::1]/a]", 0, 1, "http", "[::1]", 80, "/", "a]", "http://[::1]:80/a]"},
    // Query: split at the last "/" before the last "?", or right after it.
    {"http://host/a/b/c.txt?x=/y", 0, 1, "http", "host", 80, "/a/b/", "c.txt?x=/y",
     "http://host:80/a/b/c.txt?x=/y"},
    {"http://h/a?/b", 0, 1, "http", "h", 80, "/a?/", "b", "http://h:80/a?/b"},
    {"http://h/a?x/b", 0, 1, "http", "h", 80, "/", "a?x/b", "http://h:80/a?x/b"},
    {"http://h/d/?q", 0, 1, "http", "h", 80, "/d/", "?q", "http://h:80/d/?q"},
    {"http://h/a?b?c/d", 0, 1, "http", "h", 80, "/", "a?b?c/d", "http://h:80/a?b?c/d"},
    // A "?" in the host leaves no "/" of the path before the query.
    {"http://h?x/file", 0, 0, "", "", 0, "", "", ""},
    {"h?x/file", 0, 0, "", "", 0, "", "", ""},
    {"ht?p://h/f", 0, 0, "", "", 0, "", "", ""},
    // Characters outside the URL set are refused unless escaped first.
    {"http://host/a b", 0, 0, "", "", 0, "", "", ""},
    {"http://host/a b", 1, 1, "http", "host", 80, "/", "a%20b", "http://host:80/a%20b"},
    {"http://host/a#b", 0, 0, "", "", 0, "", "", ""},
    {"http://host/a~b", 0, 0, "", "", 0, "", "", ""},
    {"http://host/a\x7f", 0, 0, "", "", 0, "", "", ""},
    {"http://host/\xc3\xa9", 0, 0, "", "", 0, "", "", ""},
    {"http://host/\xc3\xa9", 1, 1, "http", "host", 80, "/", "%C3%A9", "http://host:80/%C3%A9"},
    {"http://host/\x01\x7f\xff", 1, 1, "http", "host", 80, "/", "%01%7F%FF",
     "http://host:80/%01%7F%FF"},
    // Escaping covers the query and already escaped text.
    {"http://host/a%20b", 0, 1, "http", "host", 80, "/", "a%20b", "http://host:80/a%20b"},
    {"http://host/a%20b", 1, 1, "http", "host", 80, "/", "a%2520b", "http://host:80/a%2520b"},
    {"http://host/d/f?x=1&y=~", 1, 1, "http", "host", 80, "/d/", "f%3Fx%3D1%26y%3D%7E",
     "http://host:80/d/f%3Fx%3D1%26y%3D%7E"},
    {"http://u@host:81/a*+-._b", 1, 1, "http", "host", 81, "/", "a*+-._b",
     "http://host:81/a*+-._b"},
    {"http://u:p@host:81/a@b c", 1, 1, "http", "host", 81, "/", "a@b%20c",
     "http://host:81/a@b%20c"},
    {"http://u:p@host:81x/a", 1, 0, "", "", 0, "", "", ""},
    // Escaped brackets are no longer an address: the first ":" is the port separator.
    // Escaping leaves the host alone: the brackets of an IPv6 literal stay.
    {"http://[::1]:8080/a", 1, 1, "http", "[::1]", 8080, "/", "a", "http://[::1]:8080/a"},
    {"http://[::1]/a b", 1, 1, "http", "[::1]", 80, "/", "a%20b", "http://[::1]:80/a%20b"},
    {"http://host/a]b", 1, 1, "http", "host", 80, "/", "a%5Db", "http://host:80/a%5Db"},
};

class KvURLSplit : public ::testing::TestWithParam<SplitCase> {};

TEST_P(KvURLSplit, SplitsAndCanonicalises) {
    SplitCase const& c = GetParam();
    KvURL url(KvSimpleString(c.input), c.encode);
    ASSERT_EQ(c.valid, url.isValid());
    if (!c.valid) return;
    EXPECT_EQ(c.protocol, str(url.getProtocol()));
    EXPECT_EQ(c.host, str(url.getHost()));
    EXPECT_EQ(c.port, url.getPort());
    EXPECT_EQ(c.path, str(url.getPath()));
    EXPECT_EQ(c.filename, str(url.getFilename()));
    EXPECT_EQ(c.canonical, str(url.getURL()));

    // The canonical text parses to itself.
    KvURL again(url.getURL(), 0);
    ASSERT_EQ(1, again.isValid());
    EXPECT_EQ(c.canonical, str(again.getURL()));
}

TEST_P(KvURLSplit, CreateReturnsOnlyValidURLs) {
    SplitCase const& c = GetParam();
    KvURL* url = KvURL::create(KvSimpleString(c.input), c.encode);
    EXPECT_EQ(c.valid != 0, url != nullptr);
    if (url != nullptr) {
        EXPECT_EQ(c.canonical, str(url->getURL()));
    }
    delete url;
}

INSTANTIATE_TEST_SUITE_P(Table, KvURLSplit, ::testing::ValuesIn(kSplitCases));

TEST(KvURL, EmbeddedNulIsRefusedUnlessEscaped) {
    KvSimpleString text("http://host/a");
    text += '\0';
    text += 'b';
    EXPECT_EQ(0, KvURL(text, 0).isValid());
    KvURL escaped(text, 1);
    ASSERT_EQ(1, escaped.isValid());
    EXPECT_EQ("a%00b", str(escaped.getFilename()));
}

// The escaped text and its NUL must fit 4096 bytes.
TEST(KvURL, EscapedLengthLimit) {
    const std::string prefix = "http://h/";
    struct {
        std::string tail;
        int valid;
    } cases[] = {
        {std::string(4095 - prefix.size(), 'a'), 1},
        {std::string(4096 - prefix.size(), 'a'), 0},
        {" " + std::string(4093 - prefix.size() - 1, 'a'), 1},
        {" " + std::string(4094 - prefix.size() - 1, 'a'), 0},
        {std::string(1362, '~'), 1},
        {std::string(1363, '~'), 0},
    };
    for (auto const& c : cases) {
        std::string text = prefix + c.tail;
        SCOPED_TRACE(text.size());
        KvURL url(KvSimpleString(text.c_str()), 1);
        EXPECT_EQ(c.valid, url.isValid());
        // Each valid row escapes to 4095 characters; the canonical text adds ":80".
        if (c.valid) {
            EXPECT_EQ(4098u, url.getURL().length());
        }
    }
    // Without escaping there is no length limit.
    std::string longText = prefix + std::string(10000, 'a');
    EXPECT_EQ(1, KvURL(KvSimpleString(longText.c_str()), 0).isValid());
}

TEST(KvURL, InitAgainReplacesTheURL) {
    KvURL url(KvSimpleString("http://one/a/b"), 0);
    ASSERT_EQ(1, url.isValid());
    url.init(KvSimpleString("http://two:81/c"), 1);
    ASSERT_EQ(1, url.isValid());
    EXPECT_EQ("http://two:81/c", str(url.getURL()));
    EXPECT_EQ("two", str(url.getHost()));
    EXPECT_EQ(81, url.getPort());
    EXPECT_EQ("/", str(url.getPath()));
    url.init(KvSimpleString("http://three/"), 0);
    EXPECT_EQ(0, url.isValid());
    url.init(url.getURL(), 0);
    EXPECT_EQ(0, url.isValid());
    url.init(KvSimpleString("four/x/y"), 0);
    ASSERT_EQ(1, url.isValid());
    EXPECT_EQ("http://four:80/x/y", str(url.getURL()));
}

TEST(KvURL, URLValidSet) {
    EXPECT_STREQ(
        "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789$-_.+!*'(),;/?:@&=[]%",
        KvURL::httpURLValid);
}

TEST(KvURL, OpenConnectionOnlyForValidHttpAndHttps) {
    KvDownloaderConfig config;
    const struct {
        char const* text;
        bool connects;
    } cases[] = {
        {"http://127.0.0.1/a", true},   {"HTTP://127.0.0.1:81/a", true},
        {"127.0.0.1/a", true},          {"https://127.0.0.1/a", true},
        {"HTTPS://[::1]/a", true},      {"ftp://127.0.0.1/a", false},
        {"httpx://127.0.0.1/a", false}, {"://127.0.0.1/a", false},
        {"http://127.0.0.1/", false},   {"http://127.0.0.1:-1/a", false},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.text);
        KvURL url(KvSimpleString(c.text), 0);
        KvURLConnection* connection = url.openConnection(&config);
        EXPECT_EQ(c.connects, connection != nullptr);
        if (connection != nullptr) {
            EXPECT_EQ(&url, connection->getURL());
        }
        delete connection;
    }
}

// The user information of a URL is never sent: not to the server (request line, Host
// line, no credentials made of it), not to an HTTP proxy (absolute request target), not
// in a CONNECT. A server listening on the host before the last "@" gets no connection.
TEST(KvURLWire, UserInformationNeverReachesThePeer) {
    std::string const reply = "HTTP/1.1 403 Forbidden\r\nContent-Length: 2\r\n\r\nno";
    qztest::ServerScript const script =
        qztest::ServerScript().waitFor("\r\n\r\n").send(reply).close();
    qztest::ScriptedServer decoy(script, qztest::ScriptedServer::Family::IPv4Second);
    ASSERT_TRUE(decoy.listening());
    std::string const decoyAuthority = "127.0.0.2:" + std::to_string(decoy.port());
    struct Case {
        char const* name;
        std::string userinfo;  // put before the host
        bool viaProxy;
        char const* scheme;
        std::string host;         // "" for the scripted server's address
        char const* requestLine;  // "%" stands for the authority
    } const cases[] = {
        {"user and password", "alice:s3cret@", false, "http", "", "GET /d/x.bin HTTP/1.1"},
        {"user only", "alice@", false, "http", "", "GET /d/x.bin HTTP/1.1"},
        {"a host and port before the last @", decoyAuthority + "@", false, "http", "",
         "GET /d/x.bin HTTP/1.1"},
        {"several @", "alice@" + decoyAuthority + "@", false, "http", "", "GET /d/x.bin HTTP/1.1"},
        {"HTTP proxy", "alice:s3cret@" + decoyAuthority + "@", true, "http", "origin.test:8080",
         "GET http://%/d/x.bin HTTP/1.1"},
        {"CONNECT", "alice:s3cret@" + decoyAuthority + "@", true, "https", "origin.test:8443",
         "CONNECT % HTTP/1.1"},
    };
    for (Case const& c : cases) {
        SCOPED_TRACE(c.name);
        qztest::ScriptedServer server(script);
        std::string const authority =
            c.host.empty() ? "127.0.0.1:" + std::to_string(server.port()) : c.host;
        qztest::Exchange ex;
        if (c.viaProxy) ex.useHttpProxy("127.0.0.1", server.port());
        ex.open(std::string(c.scheme) + "://" + c.userinfo + authority + "/d/x.bin");
        ASSERT_EQ(1, ex.url->isValid());
        EXPECT_EQ(0, ex.connect());
        EXPECT_EQ(403, ex.connection->getLastError());
        ASSERT_TRUE(server.waitEnded(0, 2000));
        std::string const received = server.received(0);
        std::string line = c.requestLine;
        size_t const mark = line.find('%');
        if (mark != std::string::npos) line.replace(mark, 1, authority);
        EXPECT_EQ(0u, received.find(line + "\r\n")) << received;
        EXPECT_EQ(authority, qztest::headerOf(received, "Host"));
        EXPECT_EQ(std::string::npos, received.find('@')) << received;
        EXPECT_EQ(std::string::npos, received.find("alice")) << received;
        EXPECT_EQ(std::string::npos, received.find("s3cret")) << received;
        EXPECT_EQ(std::string::npos, received.find("Authorization")) << received;
        EXPECT_EQ(1, server.connections());
    }
    EXPECT_EQ(0, decoy.connections());
}

// Percent-encoding and decoding into a buffer of len bytes.
struct CodingCase {
    char const* src;
    char const* out;
};

const CodingCase kEncodeCases[] = {
    {"", ""},
    {"AZaz09!$()*+,-._", "AZaz09!$()*+,-._"},
    {"a/b c", "a%2fb%20c"},
    {"%?&=~#'\"", "%25%3f%26%3d%7e%23%27%22"},
    {"\x01\x1f\x7f\x80\xff", "%01%1f%7f%80%ff"},
    {"\xc3\xa9t\xc3\xa9", "%c3%a9t%c3%a9"},
};

const CodingCase kDecodeCases[] = {
    {"", ""},
    {"%41%4a%4A", "AJJ"},
    {"a%2fb%20c", "a/b c"},
    {"%C3%a9", "\xc3\xa9"},
    {"%ff%80", "\xff\x80"},
    {"a+b", "a+b"},
    {"%zz%4g%g4", "%zz%4g%g4"},
    {"100%", "100%"},
    {"%4", "%4"},
    {"%", "%"},
    {"%%41", "%A"},
    {"%2541", "%41"},
    {"x%00y", "x"},
};

TEST(KvURLCoding, EncodeTable) {
    for (auto const& c : kEncodeCases) {
        SCOPED_TRACE(c.src);
        char buf[256];
        std::memset(buf, 'X', sizeof buf);
        EXPECT_EQ(0, KvURL::toURLencode(c.src, buf, sizeof buf));
        EXPECT_STREQ(c.out, buf);
    }
}

TEST(KvURLCoding, DecodeTable) {
    for (auto const& c : kDecodeCases) {
        SCOPED_TRACE(c.src);
        char buf[256];
        std::memset(buf, 'X', sizeof buf);
        EXPECT_EQ(0, KvURL::URLdecode(c.src, buf, sizeof buf));
        EXPECT_STREQ(c.out, buf);
    }
}

// Runs fn with a heap buffer of exactly len bytes, so that ASan sees any write past it.
template <typename Fn>
int withExactBuffer(unsigned int len, std::string& out, Fn fn) {
    char* buf = new char[len];
    int result = fn(buf, len);
    out.assign(buf, len);
    delete[] buf;
    return result;
}

void checkBoundary(int (*fn)(char const*, char*, unsigned int), CodingCase const& c) {
    SCOPED_TRACE(c.src);
    unsigned int n = static_cast<unsigned int>(std::strlen(c.out));
    std::string out;
    // One more than the result: fits, terminated by the zero fill.
    EXPECT_EQ(
        0, withExactBuffer(n + 1, out, [&](char* b, unsigned int l) { return fn(c.src, b, l); }));
    EXPECT_EQ(std::string(c.out) + '\0', out);
    if (n == 0) return;
    // Exactly the result: no room for the terminator.
    EXPECT_EQ(-1,
              withExactBuffer(n, out, [&](char* b, unsigned int l) { return fn(c.src, b, l); }));
    EXPECT_EQ(std::string(c.out), out);
    EXPECT_EQ(-1,
              withExactBuffer(1, out, [&](char* b, unsigned int l) { return fn(c.src, b, l); }));
}

TEST(KvURLCoding, EncodeBoundaryLengths) {
    for (auto const& c : kEncodeCases) checkBoundary(&KvURL::toURLencode, c);
}

TEST(KvURLCoding, DecodeBoundaryLengths) {
    for (auto const& c : kDecodeCases) {
        if (std::strcmp(c.src, "x%00y") != 0) checkBoundary(&KvURL::URLdecode, c);
    }
}

TEST(KvURLCoding, EscapeOfNulIsWrittenAsZeroByte) {
    char buf[4];
    EXPECT_EQ(-1, KvURL::URLdecode("x%00y", buf, 3));
    EXPECT_EQ(0, std::memcmp(buf, "x\0y", 3));
    EXPECT_EQ(0, KvURL::URLdecode("x%00y", buf, 4));
    EXPECT_EQ(0, std::memcmp(buf, "x\0y\0", 4));
}

TEST(KvURLCoding, DegenerateArguments) {
    char buf[4] = {'X', 'X', 'X', 'X'};
    EXPECT_EQ(-1, KvURL::toURLencode("a", buf, 0));
    EXPECT_EQ(-1, KvURL::URLdecode("a", buf, 0));
    EXPECT_EQ('X', buf[0]);
    EXPECT_EQ(-1, KvURL::toURLencode("a", nullptr, 4));
    EXPECT_EQ(-1, KvURL::URLdecode("a", nullptr, 4));
    EXPECT_EQ(0, KvURL::toURLencode(nullptr, buf, 4));
    EXPECT_EQ('\0', buf[0]);
    buf[0] = 'X';
    EXPECT_EQ(0, KvURL::URLdecode(nullptr, buf, 4));
    EXPECT_EQ('\0', buf[0]);
}

TEST(KvURLCoding, EncodeThenDecodeIsIdentityForEveryByte) {
    char src[256];
    for (int i = 1; i < 256; ++i) src[i - 1] = static_cast<char>(i);
    src[255] = '\0';
    char encoded[1024];
    char decoded[256];
    ASSERT_EQ(0, KvURL::toURLencode(src, encoded, sizeof encoded));
    ASSERT_EQ(0, KvURL::URLdecode(encoded, decoded, sizeof decoded));
    EXPECT_STREQ(src, decoded);
}

// RFC 3986 section 5.4: the normal and abnormal examples against its base URI, and
// the empty results.
TEST(KvURLResolve, ReferenceResolution) {
    char const* const base = "http://a/b/c/d;p?q";
    struct {
        char const* reference;
        char const* expected;
    } const cases[] = {
        {"g:h", "g:h"},
        {"g", "http://a/b/c/g"},
        {"./g", "http://a/b/c/g"},
        {"g/", "http://a/b/c/g/"},
        {"/g", "http://a/g"},
        {"//g", "http://g"},
        {"?y", "http://a/b/c/d;p?y"},
        {"g?y", "http://a/b/c/g?y"},
        {"#s", "http://a/b/c/d;p?q"},
        {"g#s", "http://a/b/c/g"},
        {"g?y#s", "http://a/b/c/g?y"},
        {";x", "http://a/b/c/;x"},
        {"g;x", "http://a/b/c/g;x"},
        {"", "http://a/b/c/d;p?q"},
        {".", "http://a/b/c/"},
        {"./", "http://a/b/c/"},
        {"..", "http://a/b/"},
        {"../", "http://a/b/"},
        {"../g", "http://a/b/g"},
        {"../..", "http://a/"},
        {"../../g", "http://a/g"},
        {"../../../g", "http://a/g"},
        {"../../../../g", "http://a/g"},
        {"/./g", "http://a/g"},
        {"/../g", "http://a/g"},
        {"g.", "http://a/b/c/g."},
        {"..g", "http://a/b/c/..g"},
        {"./../g", "http://a/b/g"},
        {"g/./h", "http://a/b/c/g/h"},
        {"g/../h", "http://a/b/c/h"},
        {"g;x=1/../y", "http://a/b/c/y"},
        {"http:g", "http:g"},
        {"HTTPS://Other:8443/x/../y?z", "HTTPS://Other:8443/y?z"},
        {"  /trimmed  ", "http://a/trimmed"},
    };
    for (auto const& c : cases) {
        EXPECT_EQ(std::string(c.expected),
                  KvURL::resolve(KvSimpleString(base), KvSimpleString(c.reference)).c_str())
            << c.reference;
    }
    // A base without scheme and authority resolves nothing.
    EXPECT_TRUE(KvURL::resolve(KvSimpleString("/b/c"), KvSimpleString("g")).empty());
    EXPECT_TRUE(KvURL::resolve(KvSimpleString(""), KvSimpleString("http://a/g")).empty());
}

}  // namespace
