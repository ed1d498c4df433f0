// KvDownloader::perform against Debian's nginx on loopback: HEAD tells a file's size
// and leaves the connection usable; the caller's header lines reach the server
// (nginx's return echoes them), refused lines never do; the body of a 404 error page
// and of a 500 comes back with its status; URLs without a path or with a query go as
// typed; an ETag makes a conditional GET that gets 304. The expected values are what
// nginx logged, echoed or was given as files by the test.

#include <gtest/gtest.h>

#include <iterator>
#include <ostream>
#include <string>
#include <vector>

#include "auth_peers.h"
#include "download/KvDownloader.h"
#include "download/KvDownloaderConfig.h"
#include "http/KvRequest.h"
#include "http/KvResponse.h"
#include "perform_peers.h"
#include "support/Nginx.h"

using QZ_HTTP::KvDownloader;
using QZ_HTTP::KvDownloaderConfig;
using QZ_HTTP::KvRequest;
using QZ_HTTP::KvSimpleString;
using qztest::Performed;
using qztest::str;

namespace {

// The fields of the /headers location, one "name=value" line each.
char const* const kHeadersLocation =
    "location = /headers { default_type text/plain; return 200 "
    "\"x-token=$http_x_token|private-token=$http_private_token|"
    "authorization=$http_authorization|user-agent=$http_user_agent|"
    "x-injected=$http_x_injected|accept=$http_accept|x-many=$http_x_many|\"; }";

std::string const kNotFoundPage = "<html><body>qz: nothing here</body></html>\n";
std::string const kApiError = "{\"error\":\"boom\",\"code\":17}";

class PerformNginx : public ::testing::Test {
protected:
    void SetUp() override {
        QZ_REQUIRE_PEER(qztest::Nginx::binary());
        nginx.setConnectionLog();
        nginx.addServerConfig(kHeadersLocation);
        nginx.addServerConfig("error_page 404 /errors/404.html;");
        nginx.addServerConfig("location = /api { default_type application/json; return 500 '" +
                              kApiError + "'; }");
        ASSERT_TRUE(nginx.addFile("/errors/404.html", kNotFoundPage));
        ASSERT_TRUE(nginx.addFile("/index.html", "root index\n"));
        ASSERT_TRUE(nginx.addFile("/dir/index.html", "dir index\n"));
        ASSERT_TRUE(nginx.addFile("/q.txt", "query target\n"));
        for (size_t size : kSizes)
            ASSERT_TRUE(nginx.addFile("/size" + std::to_string(size), body(size)));
    }

    void start() { ASSERT_TRUE(nginx.start()) << nginx.errorLog(); }

    static std::string body(size_t size) { return qztest::randomBytes(size, 7 + size); }

    // The request lines nginx logged, without the connection fields.
    std::vector<std::string> loggedRequests() const {
        std::vector<std::string> out;
        for (std::string const& line : nginx.connectionLog()) {
            // "CONNECTION REQUESTS STATUS METHOD TARGET VERSION RESUMED"
            std::vector<std::string> f;
            size_t at = 0;
            while (at <= line.size()) {
                size_t end = line.find(' ', at);
                if (end == std::string::npos) end = line.size();
                f.push_back(line.substr(at, end - at));
                at = end + 1;
            }
            if (f.size() >= 6) out.push_back(f[2] + " " + f[3] + " " + f[4] + " " + f[5]);
        }
        return out;
    }

    static constexpr size_t kSizes[] = {0, 1, 12345, 1 << 20};
    qztest::Nginx nginx;
    KvDownloaderConfig config;
};

// HEAD reads no body whatever Content-Length says, and the connection serves the next
// request: nginx logs both on one connection.
TEST_F(PerformNginx, HeadTellsTheSizeAndKeepsTheConnection) {
    start();
    config.setKeepAlive(1);
    KvDownloader downloader(&config);
    for (size_t size : kSizes) {
        SCOPED_TRACE("size " + std::to_string(size));
        std::string const path = "/size" + std::to_string(size);
        KvRequest head(str(nginx.url(path)));
        ASSERT_EQ(1, head.setMethod("HEAD"));
        Performed const h = qztest::perform(downloader, head);
        EXPECT_EQ(0, h.result);
        EXPECT_EQ(200, h.status());
        EXPECT_EQ(std::to_string(size), h.header("Content-Length"));
        EXPECT_EQ(0, h.response.getBodyBytes());
        EXPECT_TRUE(h.body.empty());

        Performed const g = qztest::perform(downloader, KvRequest(str(nginx.url(path))));
        EXPECT_EQ(0, g.result);
        EXPECT_EQ(200, g.status());
        EXPECT_TRUE(g.body == body(size)) << "body differs, " << g.body.size() << " bytes";
    }
    nginx.stop();
    std::vector<std::string> const log = nginx.connectionLog();
    ASSERT_EQ(2 * std::size(kSizes), log.size());
    std::string const connection = log[0].substr(0, log[0].find(' '));
    for (size_t i = 0; i < log.size(); ++i) {
        std::string const expected = connection + " " + std::to_string(i + 1) + " 200 " +
                                     (i % 2 == 0 ? "HEAD" : "GET") + " /size" +
                                     std::to_string(kSizes[i / 2]) + " HTTP/1.1";
        EXPECT_EQ(0u, log[i].find(expected)) << log[i] << "\nexpected: " << expected;
    }
}

struct HeaderCase {
    char const* name;
    // Applied in order: a null value with set means setHeader(name, nullptr).
    struct Step {
        bool set;
        char const* header;
        char const* value;
        int returns;
    };
    std::vector<Step> steps;
    // What nginx echoed, "|"-separated "field=value" items that must appear.
    std::vector<std::string> echoed;
};

void PrintTo(HeaderCase const& c, std::ostream* os) { *os << c.name; }

class PerformNginxHeaders : public PerformNginx,
                            public ::testing::WithParamInterface<HeaderCase> {};

TEST_P(PerformNginxHeaders, ReachTheServerAsGiven) {
    start();
    HeaderCase const& c = GetParam();
    KvRequest request(str(nginx.url("/headers")));
    for (HeaderCase::Step const& s : c.steps) {
        int const r =
            s.set ? request.setHeader(s.header, s.value) : request.addHeader(s.header, s.value);
        EXPECT_EQ(s.returns, r) << s.header;
    }
    Performed const p = qztest::perform(config, request);
    ASSERT_EQ(0, p.result);
    EXPECT_EQ(200, p.status());
    for (std::string const& item : c.echoed)
        EXPECT_NE(std::string::npos, ("|" + p.body).find("|" + item + "|"))
            << "missing " << item << " in " << p.body;
}

std::vector<HeaderCase> const kHeaderCases = {
    {"TokenLines",
     {{false, "X-Token", "abc123", 1}, {false, "PRIVATE-TOKEN", "glpat-xyz", 1}},
     {"x-token=abc123", "private-token=glpat-xyz"}},
    {"BearerAuthorization",
     {{false, "Authorization", "Bearer eyJ0eXAi.e30.sig", 1}},
     {"authorization=Bearer eyJ0eXAi.e30.sig"}},
    {"UserAgentReplaced", {{true, "User-Agent", "qz-test/1.0", 1}}, {"user-agent=qz-test/1.0"}},
    {"UserAgentAndAcceptRemoved",
     {{true, "User-Agent", nullptr, 1}, {true, "Accept", nullptr, 1}},
     {"user-agent=", "accept="}},
    // setHeader replaces every earlier line of that name: nginx would join repeats.
    {"SetReplacesAdded",
     {{false, "X-Many", "one", 1}, {false, "x-many", "two", 1}, {true, "X-MANY", "three", 1}},
     {"x-many=three"}},
    // A CR or LF in a value, or a name that is not a token, is refused and never sent.
    {"InjectionRefused",
     {{false, "X-Token", "a\r\nX-Injected: 1", 0},
      {false, "X-Token", "a\nX-Injected: 1", 0},
      {true, "X-Token", "a\rX-Injected: 1", 0},
      {false, "X-Injected: 1\r\nX", "v", 0},
      {false, "X Injected", "1", 0},
      {false, "", "1", 0}},
     {"x-token=", "x-injected="}},
};

INSTANTIATE_TEST_SUITE_P(Lines, PerformNginxHeaders, ::testing::ValuesIn(kHeaderCases),
                         [](auto const& info) { return std::string(info.param.name); });

// Every status's body comes back with result 0: nginx's error_page for 404, and the JSON
// of a 500 that an API sends.
TEST_F(PerformNginx, ErrorBodiesComeBack) {
    start();
    struct Case {
        char const* path;
        int status;
        std::string body;
        char const* contentType;
    } const cases[] = {
        {"/missing", 404, kNotFoundPage, "text/html"},
        {"/dir/missing.bin", 404, kNotFoundPage, "text/html"},
        {"/api", 500, kApiError, "application/json"},
    };
    for (Case const& c : cases) {
        SCOPED_TRACE(c.path);
        Performed const p = qztest::perform(config, KvRequest(str(nginx.url(c.path))));
        EXPECT_EQ(0, p.result);
        EXPECT_EQ(c.status, p.status());
        EXPECT_EQ(c.body, p.body);
        EXPECT_EQ(static_cast<long long>(c.body.size()), p.response.getBodyBytes());
        EXPECT_EQ(c.contentType, p.header("Content-Type"));
        EXPECT_EQ(std::to_string(c.body.size()), p.header("content-length"));
    }
}

// URLs without a path, with a path ending in '/' and with a query go as typed.
TEST_F(PerformNginx, UrlsGoAsTyped) {
    start();
    struct Case {
        char const* suffix;
        char const* target;  // the request target nginx logged
        char const* body;
    } const cases[] = {
        {"", "/", "root index\n"},
        {"/", "/", "root index\n"},
        {"/dir/", "/dir/", "dir index\n"},
        {"/q.txt?b=1&c=%20&d=~x", "/q.txt?b=1&c=%20&d=~x", "query target\n"},
    };
    for (Case const& c : cases) {
        SCOPED_TRACE(c.suffix);
        Performed const p = qztest::perform(config, KvRequest(str(nginx.url(c.suffix))));
        EXPECT_EQ(0, p.result);
        EXPECT_EQ(200, p.status());
        EXPECT_EQ(c.body, p.body);
    }
    nginx.stop();
    std::vector<std::string> const logged = loggedRequests();
    ASSERT_EQ(std::size(cases), logged.size());
    for (size_t i = 0; i < logged.size(); ++i)
        EXPECT_EQ(std::string("200 GET ") + cases[i].target + " HTTP/1.1", logged[i]);
}

// The ETag of a GET makes a conditional GET to which nginx answers 304 without a body.
TEST_F(PerformNginx, ConditionalGetGets304) {
    start();
    std::string const url = nginx.url("/size12345");
    Performed const first = qztest::perform(config, KvRequest(str(url)));
    ASSERT_EQ(0, first.result);
    ASSERT_EQ(200, first.status());
    std::string const etag = first.header("ETag");
    ASSERT_FALSE(etag.empty());
    EXPECT_EQ('"', etag.front());

    KvRequest again{str(url)};
    ASSERT_EQ(1, again.addHeader("If-None-Match", etag.c_str()));
    Performed const second = qztest::perform(config, again);
    EXPECT_EQ(0, second.result);
    EXPECT_EQ(304, second.status());
    EXPECT_TRUE(second.body.empty());
    EXPECT_EQ(etag, second.header("ETag"));
    nginx.stop();
    std::vector<std::string> const logged = loggedRequests();
    ASSERT_EQ(2u, logged.size());
    EXPECT_EQ("304 GET /size12345 HTTP/1.1", logged[1]);
}

}  // namespace
