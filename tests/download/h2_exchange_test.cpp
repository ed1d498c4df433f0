// The exchange over HTTP/2 against the scripted nghttp2 server of the tests: perform and
// KvMulti, one connection per origin carrying every transfer as a stream, the server's
// stream limit, GOAWAY, RST_STREAM, malformed frames, HTTP/1.1 kept as the default.

#include <gtest/gtest.h>
#include <poll.h>

#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "download/KvDownloader.h"
#include "download/KvDownloaderConfig.h"
#include "download/KvMulti.h"
#include "http/KvRequest.h"
#include "http/KvResponse.h"
#include "support/DigestText.h"
#include "support/H2TestServer.h"
#include "support/MultiTransfers.h"
#include "support/PeerProcess.h"
#include "support/QzgetRunner.h"
#include "support/TestCertificates.h"

using namespace QZ_HTTP;
using qztest::Transfer;

namespace {

// The body the server gives for a path: long enough to take several DATA frames for
// some, and different for each path.
std::string bodyFor(std::string const& path) {
    size_t n = 100 + (std::hash<std::string>()(path) % 40000);
    std::string s = path + "\n";
    while (s.size() < n) s += static_cast<char>('a' + (s.size() * 7 + path.size()) % 26);
    return s;
}

qztest::H2Reply echoPath(qztest::H2Request const& r) {
    qztest::H2Reply a;
    a.body = bodyFor(r.path);
    return a;
}

// Runs n transfers of base + "/i" at once through one KvMulti.
std::vector<std::unique_ptr<Transfer>> runMany(KvDownloaderConfig& config, std::string const& base,
                                               int n) {
    std::vector<std::string> urls;
    for (int i = 0; i < n; ++i) urls.push_back(base + "/" + std::to_string(i));
    return qztest::fetchAtOnce(config, urls, 20);
}

// Each transfer of runMany ended with 0 and the body of its path, but the one at index
// failed (when there is one), which ended with failedResult.
void expectEchoed(std::vector<std::unique_ptr<Transfer>> const& all, size_t failed = SIZE_MAX,
                  int failedResult = 0) {
    for (size_t i = 0; i < all.size(); ++i) {
        if (i == failed) {
            EXPECT_EQ(failedResult, all[i]->result) << i;
            continue;
        }
        EXPECT_EQ(0, all[i]->result) << i;
        EXPECT_TRUE(all[i]->sink.body() == bodyFor("/" + std::to_string(i))) << i;
    }
}

std::string origin(char const* scheme, unsigned short port) {
    return std::string(scheme) + "://127.0.0.1:" + std::to_string(port);
}

// The scripted server, and a config that speaks HTTP/2 to it without asking first.
struct PriorKnowledge {
    qztest::H2TestServer server;
    KvDownloaderConfig config;

    explicit PriorKnowledge(qztest::H2ServerConfig const& sc) : server(sc) {
        config.setHttpVersion(KvDownloaderConfig::Http2PriorKnowledge);
    }
};

TEST(H2Exchange, PerformWithPriorKnowledge) {
    qztest::H2ServerConfig sc;
    sc.reply = [](qztest::H2Request const& r) {
        qztest::H2Reply a;
        a.body = r.method + " " + r.path + " " + r.body;
        a.fields = {{"x-seen", r.authority}};
        a.contentLength = r.path != "/none";
        return a;
    };
    PriorKnowledge h2(sc);
    ASSERT_TRUE(h2.server.listening());
    h2.config.setKeepAlive(1);
    KvDownloader d(&h2.config);
    std::string const base = origin("http", h2.server.port());
    // A body with a content-length and one without, then a POST with its body as DATA.
    for (char const* path : {"/with", "/none"}) {
        KvRequest request((base + path).c_str());
        KvResponse response;
        std::vector<unsigned char> body;
        ASSERT_EQ(0, d.perform(request, response, body, 10)) << path;
        EXPECT_EQ(200, response.getStatus());
        EXPECT_EQ(20, response.getVersion());
        EXPECT_EQ(std::string("GET ") + path + " ", std::string(body.begin(), body.end()));
        EXPECT_EQ("127.0.0.1:" + std::to_string(h2.server.port()),
                  response.getHeader("x-seen").str());
    }
    KvRequest post((base + "/post").c_str());
    post.setMethod("POST");
    post.setBody("field=1&other=two", 17);
    KvResponse response;
    std::vector<unsigned char> body;
    ASSERT_EQ(0, d.perform(post, response, body, 10));
    EXPECT_EQ("POST /post field=1&other=two", std::string(body.begin(), body.end()));
    // All three went over the connection the first one opened.
    EXPECT_EQ(1, h2.server.connections());
    qztest::H2ConnectionLog log = h2.server.connection(0);
    ASSERT_EQ(3u, log.requests.size());
    EXPECT_EQ("http", log.requests[0].scheme);
}

TEST(H2Exchange, UploadProgressAndItsStop) {
    qztest::H2ServerConfig sc;
    sc.reply = [](qztest::H2Request const& r) {
        qztest::H2Reply a;
        a.body = std::to_string(r.body.size());
        return a;
    };
    PriorKnowledge h2(sc);
    ASSERT_TRUE(h2.server.listening());
    h2.config.setKeepAlive(1);
    KvDownloader d(&h2.config);
    std::string const payload(1 << 20, 'u');
    struct Case {
        char const* name;
        bool stop;  // the callback says stop at its first call
        int result;
    } const cases[] = {{"whole", false, ResultOk}, {"stopped", true, ResultStopped}};
    for (Case const& c : cases) {
        KvRequest post((origin("http", h2.server.port()) + "/up").c_str());
        post.setMethod("POST");
        post.setBody(payload.data(), payload.size());
        long long lastMoved = -1, lastTotal = 0;
        bool const stop = c.stop;
        post.setUploadProgress([&](long long moved, long long total) {
            lastMoved = moved;
            lastTotal = total;
            return !stop;
        });
        KvResponse response;
        std::vector<unsigned char> body;
        EXPECT_EQ(c.result, d.perform(post, response, body, 10)) << c.name;
        EXPECT_EQ(static_cast<long long>(payload.size()), lastTotal) << c.name;
        if (c.stop) {
            EXPECT_LT(lastMoved, static_cast<long long>(payload.size())) << c.name;
        } else {
            EXPECT_EQ(static_cast<long long>(payload.size()), lastMoved) << c.name;
            EXPECT_EQ(std::to_string(payload.size()), std::string(body.begin(), body.end()));
        }
    }
    // The stopped upload went on the same connection and was reset, not answered.
    EXPECT_EQ(1, h2.server.connections());
    EXPECT_EQ(1u, h2.server.connection(0).requests.size());
}

TEST(H2Exchange, HundredTransfersShareOneTlsConnection) {
    qztest::TestCertificates certs;
    ASSERT_TRUE(certs.ok()) << certs.error();
    qztest::H2ServerConfig sc;
    sc.reply = echoPath;
    qztest::H2TestServer server(sc, &certs.server());
    ASSERT_TRUE(server.listening());
    KvDownloaderConfig config;
    config.setCAFile(certs.ca().cert.c_str());
    config.setHttpVersion(KvDownloaderConfig::Http2);
    auto all = runMany(config, origin("https", server.port()), 100);
    expectEchoed(all);
    for (size_t i = 0; i < all.size(); ++i) EXPECT_EQ(20, all[i]->response.getVersion()) << i;
    EXPECT_EQ(1, server.connections());
    qztest::H2ConnectionLog log = server.connection(0);
    EXPECT_EQ("h2", log.alpn);
    EXPECT_EQ(100u, log.requests.size());
    // More than the eight connections KvMulti allows per origin: streams are no
    // connections.
    EXPECT_GT(log.maxOpenStreams, 8);
}

TEST(H2Exchange, StreamLimitQueuesTransfersOnTheSameConnection) {
    qztest::H2ServerConfig sc;
    sc.maxConcurrentStreams = 5;
    sc.reply = echoPath;
    PriorKnowledge h2(sc);
    ASSERT_TRUE(h2.server.listening());
    auto all = runMany(h2.config, origin("http", h2.server.port()), 50);
    expectEchoed(all);
    EXPECT_EQ(1, h2.server.connections());
    qztest::H2ConnectionLog log = h2.server.connection(0);
    EXPECT_EQ(50u, log.requests.size());
    EXPECT_EQ(5, log.maxOpenStreams);
}

TEST(H2Exchange, GoAwaySendsTheStreamsAboveItOverANewConnection) {
    qztest::H2ServerConfig sc;
    sc.goAwayAfter = 10;
    sc.reply = echoPath;
    PriorKnowledge h2(sc);
    ASSERT_TRUE(h2.server.listening());
    // Twenty at once: the first connection serves ten and refuses the rest, which go
    // once more, together over a second connection.
    auto all = runMany(h2.config, origin("http", h2.server.port()), 20);
    expectEchoed(all);
    // The first connection answered ten (more may have arrived before its GOAWAY did),
    // the second the ten it refused, each once.
    ASSERT_EQ(2, h2.server.connections());
    EXPECT_GE(h2.server.connection(0).requests.size(), 10u);
    std::vector<std::string> paths;
    for (int c = 0; c < 2; ++c) {
        qztest::H2ConnectionLog log = h2.server.connection(c);
        for (size_t r = 0; r < log.requests.size() && r < 10; ++r)
            paths.push_back(log.requests[r].path);
    }
    std::sort(paths.begin(), paths.end());
    EXPECT_EQ(paths.end(), std::unique(paths.begin(), paths.end()));
    EXPECT_EQ(20u, paths.size());
}

TEST(H2Exchange, ResetEndsThatTransferAlone) {
    qztest::H2ServerConfig sc;
    sc.reply = [](qztest::H2Request const& r) {
        qztest::H2Reply a = echoPath(r);
        if (r.path == "/3") a.resetCode = 0x2;  // INTERNAL_ERROR
        return a;
    };
    PriorKnowledge h2(sc);
    ASSERT_TRUE(h2.server.listening());
    auto all = runMany(h2.config, origin("http", h2.server.port()), 6);
    expectEchoed(all, 3, ResultStreamReset);
    EXPECT_EQ(1, h2.server.connections());
}

TEST(H2Exchange, MalformedFramesEndTheConnectionWithACode) {
    struct Case {
        char const* name;
        std::string raw;
    } const cases[] = {
        // A HEADERS frame on stream 1 whose block is no valid HPACK (index 0).
        {"bad hpack", std::string("\x00\x00\x01\x01\x05\x00\x00\x00\x01\x80", 10)},
        // A DATA frame on stream 0.
        {"data on stream 0", std::string("\x00\x00\x01\x00\x00\x00\x00\x00\x00x", 10)},
    };
    for (Case const& c : cases) {
        qztest::H2ServerConfig sc;
        sc.reply = echoPath;
        sc.rawOnFirstRequest = c.raw;
        PriorKnowledge h2(sc);
        ASSERT_TRUE(h2.server.listening());
        KvDownloader d(&h2.config);
        KvRequest request((origin("http", h2.server.port()) + "/x").c_str());
        KvResponse response;
        std::vector<unsigned char> body;
        int const result = d.perform(request, response, body, 10);
        EXPECT_EQ(ResultBadHead, result) << c.name;
    }
}

// The field of a request, "" when absent.
std::string fieldOf(qztest::H2Request const& r, std::string const& name) {
    for (auto const& f : r.fields)
        if (f.first == name) return f.second;
    return "";
}

TEST(H2Exchange, RefusalsOfHttp2RepeatTheRequestOverHttp11) {
    qztest::TestCertificates certs;
    ASSERT_TRUE(certs.ok()) << certs.error();
    struct Case {
        char const* name;
        bool tls;
        bool ntlm;  // a 401 offering NTLM instead of the HTTP_1_1_REQUIRED reset
    } const cases[] = {
        {"reset, h2c", false, false},
        {"reset, TLS", true, false},
        {"NTLM challenge", true, true},
    };
    for (Case const& c : cases) {
        qztest::H2ServerConfig sc;
        sc.alpn = {"h2", "http/1.1"};
        sc.http11Reply = "HTTP/1.1 200 OK\r\nContent-Length: 5\r\nConnection: close\r\n\r\nhello";
        bool const ntlm = c.ntlm;
        sc.reply = [ntlm](qztest::H2Request const&) {
            qztest::H2Reply a;
            if (ntlm) {
                a.status = 401;
                a.fields = {{"www-authenticate", "NTLM"}};
            } else {
                a.resetCode = 0xd;  // HTTP_1_1_REQUIRED
            }
            return a;
        };
        qztest::H2TestServer server(sc, c.tls ? &certs.server() : nullptr);
        ASSERT_TRUE(server.listening());
        KvDownloaderConfig config;
        config.setCAFile(certs.ca().cert.c_str());
        config.setHttpVersion(c.tls ? KvDownloaderConfig::Http2
                                    : KvDownloaderConfig::Http2PriorKnowledge);
        if (c.ntlm) {
            config.setUsername("user");
            config.setPassword("pass");
        }
        KvDownloader d(&config);
        KvRequest request((origin(c.tls ? "https" : "http", server.port()) + "/x").c_str());
        KvResponse response;
        std::vector<unsigned char> body;
        ASSERT_EQ(0, d.perform(request, response, body, 10)) << c.name;
        EXPECT_EQ(200, response.getStatus()) << c.name;
        EXPECT_EQ(11, response.getVersion()) << c.name;
        EXPECT_EQ("hello", std::string(body.begin(), body.end())) << c.name;
        ASSERT_TRUE(server.waitEnded(2, 5000)) << c.name;
        ASSERT_EQ(2, server.connections()) << c.name;
        EXPECT_EQ(1u, server.connection(0).requests.size()) << c.name;
        EXPECT_EQ(0u, server.connection(1).http11Head.find("GET /x HTTP/1.1\r\n")) << c.name;
        // The second connection offered no h2.
        EXPECT_NE("h2", server.connection(1).alpn) << c.name;
    }
}

TEST(H2Exchange, BasicAndDigestAnswerOverStreamsOfOneConnection) {
    char const* const digest = "Digest realm=\"h2\", nonce=\"n0nce\", qop=\"auth\", algorithm=MD5";
    struct Case {
        char const* name;
        char const* challenge;
        int profile;
    } const cases[] = {
        {"Basic", "Basic realm=\"h2\"", KvDownloaderConfig::ClassicAuth},
        {"Digest, classic", digest, KvDownloaderConfig::ClassicAuth},
        {"Digest, modern", digest, KvDownloaderConfig::ModernAuth},
    };
    for (Case const& c : cases) {
        qztest::H2ServerConfig sc;
        std::string const challenge = c.challenge;
        sc.reply = [challenge](qztest::H2Request const& r) {
            qztest::H2Reply a;
            std::string const auth = fieldOf(r, "authorization");
            bool ok = false;
            if (auth.compare(0, 6, "Basic ") == 0) {
                ok = auth == "Basic dXNlcjpwYXNz";  // user:pass
            } else if (auth.compare(0, 7, "Digest ") == 0) {
                std::string const ha1 = qztest::md5Hex("user:h2:pass");
                std::string const ha2 = qztest::md5Hex("GET:" + qztest::digestParam(auth, "uri"));
                // With qop (RFC 7616), or without (RFC 2069: the classic profile's).
                std::string const expected =
                    qztest::digestParam(auth, "qop").empty()
                        ? qztest::md5Hex(ha1 + ":n0nce:" + ha2)
                        : qztest::md5Hex(ha1 + ":n0nce:" + qztest::digestParam(auth, "nc") + ":" +
                                         qztest::digestParam(auth, "cnonce") + ":auth:" + ha2);
                ok = qztest::digestParam(auth, "response") == expected &&
                     qztest::digestParam(auth, "uri") == r.path;
            }
            if (ok) {
                a.body = "welcome";
            } else {
                a.status = 401;
                a.fields = {{"www-authenticate", challenge}};
                a.body = "who are you?";
            }
            return a;
        };
        PriorKnowledge h2(sc);
        ASSERT_TRUE(h2.server.listening());
        h2.config.setUsername("user");
        h2.config.setPassword("pass");
        h2.config.setAuthProfile(c.profile);
        KvDownloader d(&h2.config);
        KvRequest request((origin("http", h2.server.port()) + "/private/a?b=1").c_str());
        KvResponse response;
        std::vector<unsigned char> body;
        ASSERT_EQ(0, d.perform(request, response, body, 10)) << c.name;
        EXPECT_EQ(200, response.getStatus()) << c.name;
        EXPECT_EQ("welcome", std::string(body.begin(), body.end())) << c.name;
        ASSERT_EQ(1, h2.server.connections()) << c.name;
        ASSERT_EQ(2u, h2.server.connection(0).requests.size()) << c.name;
        EXPECT_EQ("", fieldOf(h2.server.connection(0).requests[0], "authorization")) << c.name;
    }
}

TEST(H2Exchange, RedirectsProgressAndResumeGoOverTheSameConnection) {
    std::string const whole = bodyFor("/file");
    qztest::H2ServerConfig sc;
    sc.reply = [whole](qztest::H2Request const& r) {
        qztest::H2Reply a;
        if (r.path == "/old") {
            a.status = 302;
            a.fields = {{"location", "/file"}};
            return a;
        }
        std::string const range = fieldOf(r, "range");
        if (range == "bytes=1000-") {
            a.status = 206;
            a.fields = {{"content-range", "bytes 1000-" + std::to_string(whole.size() - 1) + "/" +
                                              std::to_string(whole.size())}};
            a.body = whole.substr(1000);
            return a;
        }
        a.body = whole;
        return a;
    };
    PriorKnowledge h2(sc);
    ASSERT_TRUE(h2.server.listening());
    h2.config.setFollowRedirects(3);
    h2.config.setKeepAlive(1);
    KvDownloader d(&h2.config);
    std::string const base = origin("http", h2.server.port());
    KvRequest request((base + "/old").c_str());
    long long lastSeen = -1, lastTotal = 0;
    request.setProgress([&](long long now, long long total) {
        lastSeen = now;
        lastTotal = total;
        return true;
    });
    KvResponse response;
    std::vector<unsigned char> body;
    ASSERT_EQ(0, d.perform(request, response, body, 10));
    EXPECT_TRUE(std::string(body.begin(), body.end()) == whole);
    EXPECT_EQ(base + "/file", response.getURL().str());
    EXPECT_EQ(static_cast<long long>(whole.size()), lastSeen);
    EXPECT_EQ(static_cast<long long>(whole.size()), lastTotal);

    // A file holding the first 1000 bytes gets the rest by a range.
    char dir[] = "/tmp/qz-h2-save-XXXXXX";
    ASSERT_NE(nullptr, mkdtemp(dir));
    std::string const path = std::string(dir) + "/resumed.bin";
    std::ofstream(path, std::ios::binary) << whole.substr(0, 1000);
    long long bodyBytes = 0;
    ASSERT_EQ(0, d.save((base + "/file").c_str(), path.c_str(), 10, bodyBytes, 1));
    std::ifstream in(path, std::ios::binary);
    std::string saved((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_TRUE(saved == whole);
    std::remove(path.c_str());
    rmdir(dir);
    ASSERT_EQ(1, h2.server.connections());
    qztest::H2ConnectionLog log = h2.server.connection(0);
    ASSERT_EQ(3u, log.requests.size());
    EXPECT_EQ("/old", log.requests[0].path);
    EXPECT_EQ("bytes=1000-", fieldOf(log.requests[2], "range"));
}

// A caller's own loop sleeps on the descriptor once run(0) is back: the streams a turn
// opened must have gone out by then, or the server waits for them while the caller waits
// for the server. Here a stream the server holds keeps its step reading the connection
// for everyone; each redirect's next request is opened by its own step, woken in a later
// turn to read the 302.
TEST(H2Exchange, ACallersPollLoopSendsTheStreamsItsTurnsOpen) {
    qztest::H2ServerConfig sc;
    sc.reply = [](qztest::H2Request const& r) {
        qztest::H2Reply a;
        if (r.path == "/hold") {
            a.hold = true;
        } else if (r.path.rfind("/r/", 0) == 0) {
            a.status = 302;
            a.fields = {{"location", r.path.substr(2)}};
        } else {
            a.body = bodyFor(r.path);
        }
        return a;
    };
    PriorKnowledge h2(sc);
    ASSERT_TRUE(h2.server.listening());
    h2.config.setFollowRedirects(1);
    KvMulti multi(&h2.config);
    qztest::TransferSet set(multi);
    std::string const base = origin("http", h2.server.port());
    Transfer& held = set.add(base + "/hold", nullptr, 60);
    int const n = 5;
    for (int i = 0; i < n; ++i) set.add(base + "/r/" + std::to_string(i), nullptr, 15);
    qztest::Stopwatch const clock;
    while (multi.getRunning() > 1 && clock.seconds() < 30) {
        pollfd p = {multi.getWaitDescriptor(), POLLIN, 0};
        int const timeout = multi.getTimeoutMs();
        ::poll(&p, 1, timeout < 0 ? 1000 : timeout);
        multi.run(0);
    }
    EXPECT_LT(clock.seconds(), 10 * qztest::timeScale());
    multi.cancel(held.id);
    multi.run(-1);
    EXPECT_EQ(KvDownloader::ErrStopped, held.result);
    for (int i = 1; i <= n; ++i) {
        EXPECT_EQ(0, set[static_cast<size_t>(i)].result) << i;
        EXPECT_TRUE(set[static_cast<size_t>(i)].sink.body() == bodyFor("/" + std::to_string(i - 1)))
            << i;
    }
    ASSERT_EQ(1, h2.server.connections());
    EXPECT_EQ(static_cast<size_t>(1 + 2 * n), h2.server.connection(0).requests.size());
}

TEST(H2Exchange, TimeOutsStrikeEachStreamAlone) {
    qztest::H2ServerConfig sc;
    sc.reply = [](qztest::H2Request const& r) {
        qztest::H2Reply a = echoPath(r);
        // The first transfer opens the connection and is the first to read it.
        a.hold = r.path == "/0" || r.path == "/2";
        return a;
    };
    PriorKnowledge h2(sc);
    ASSERT_TRUE(h2.server.listening());
    std::vector<std::string> urls;
    for (int i = 0; i < 5; ++i)
        urls.push_back(origin("http", h2.server.port()) + "/" + std::to_string(i));
    auto all = qztest::fetchAtOnce(h2.config, urls, 1);
    for (int i = 0; i < 5; ++i) {
        bool const held = i == 0 || i == 2;
        EXPECT_EQ(held ? ResultTimeOut : ResultOk, all[static_cast<size_t>(i)]->result) << i;
    }
    EXPECT_EQ(1, h2.server.connections());
}

// A sink that refuses its first piece: the transfer ends in the middle of its body.
class RefusingSink : public KvBodySink {
public:
    int write(char const*, int) override { return ResultFile; }
};

TEST(H2Exchange, StreamsEndedMidBodyLeaveTheOthersGoing) {
    std::string const filler(300000, 'a');  // several windows' worth of frames
    qztest::H2ServerConfig sc;
    sc.reply = [filler](qztest::H2Request const& r) {
        qztest::H2Reply a;
        a.body = filler + r.path;
        return a;
    };
    PriorKnowledge h2(sc);
    ASSERT_TRUE(h2.server.listening());
    std::string const base = origin("http", h2.server.port());
    // The first transfer (which opens the connection and reads it first) and a later one
    // stop at their first piece; then a second round on the same connection.
    KvMulti multi(&h2.config);
    for (int round = 0; round < 2; ++round) {
        std::vector<std::unique_ptr<Transfer>> all;
        RefusingSink refusing;
        for (int i = 0; i < 8; ++i) {
            all.emplace_back(new Transfer(base + "/" + std::to_string(i), nullptr));
            Transfer& t = *all.back();
            bool const stops = round == 0 && (i == 0 || i == 5);
            multi.add(t.request, t.response, stops ? static_cast<KvBodySink&>(refusing) : t.sink,
                      10, [&t](int result) { t.result = result; });
        }
        while (multi.run(-1) > 0) {
        }
        for (int i = 0; i < 8; ++i) {
            Transfer const& t = *all[static_cast<size_t>(i)];
            if (round == 0 && (i == 0 || i == 5)) {
                EXPECT_EQ(ResultFile, t.result) << i;
                continue;
            }
            EXPECT_EQ(0, t.result) << round << " " << i;
            EXPECT_TRUE(t.sink.body() == filler + "/" + std::to_string(i)) << round << " " << i;
        }
    }
}

// qzget: the version as curl writes it, and the request head of -v in HTTP/2's form.
TEST(H2Exchange, QzgetSpeaksHttp2WhenAsked) {
    QZ_REQUIRE_QZGET();
    qztest::H2ServerConfig sc;
    sc.reply = echoPath;
    sc.http11Reply = "HTTP/1.1 200 OK\r\nContent-Length: 2\r\nConnection: close\r\n\r\nok";
    qztest::H2TestServer server(sc);
    ASSERT_TRUE(server.listening());
    std::string const dir = qztest::makeTempDir("qz-h2-qzget");
    std::string const url = origin("http", server.port()) + "/q";
    qztest::QzgetRun r = qztest::runQzget(
        dir, "-s -v --http2-prior-knowledge -o out.bin -w '%{http_version}' " + url);
    EXPECT_EQ(0, r.exitCode) << r.err;
    EXPECT_EQ("2", r.out);
    EXPECT_TRUE(qztest::readFile(dir + "/out.bin") == bodyFor("/q"));
    EXPECT_NE(std::string::npos, r.err.find("> :method: GET\n> :scheme: http\n")) << r.err;
    EXPECT_NE(std::string::npos, r.err.find("> :path: /q\n")) << r.err;
    EXPECT_NE(std::string::npos, r.err.find("< HTTP/2 200\n")) << r.err;
    // --http1.1 after it wins: the scripted server's HTTP/1.1 answer.
    r = qztest::runQzget(dir, "-s --http2-prior-knowledge --http1.1 -w '%{http_version}' " + url);
    EXPECT_EQ(0, r.exitCode) << r.err;
    EXPECT_EQ("ok1.1", r.out);
    qztest::removeTree(dir);
}

TEST(H2Exchange, Http11StaysTheDefault) {
    qztest::TestCertificates certs;
    ASSERT_TRUE(certs.ok()) << certs.error();
    qztest::H2ServerConfig sc;
    sc.reply = echoPath;
    qztest::H2TestServer server(sc, &certs.server());
    ASSERT_TRUE(server.listening());
    KvDownloaderConfig config;
    config.setCAFile(certs.ca().cert.c_str());
    KvDownloader d(&config);
    KvRequest request((origin("https", server.port()) + "/x").c_str());
    KvResponse response;
    std::vector<unsigned char> body;
    // No ALPN offered: the HTTP/2-only server has nothing to speak with us.
    EXPECT_NE(0, d.perform(request, response, body, 5));
    server.waitEnded(1, 5000);
    ASSERT_EQ(1, server.connections());
    EXPECT_EQ("", server.connection(0).alpn);
    EXPECT_TRUE(server.connection(0).requests.empty());
}

}  // namespace
