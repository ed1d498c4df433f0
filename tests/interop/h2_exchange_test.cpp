// The exchange over HTTP/2 with real servers (nginx, Apache's mod_http2, nghttpd): many
// transfers of KvMulti as streams of one connection (the server's log counts the
// connections), the server's stream limit, the blocking perform, a body without a
// content-length, ALPN refused (HTTP/1.1 then), and HTTP/2 inside squid's CONNECT tunnel and
// through microsocks (SOCKS 5).

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "auth_peers.h"
#include "download/KvDownloader.h"
#include "download/KvDownloaderConfig.h"
#include "download/KvMulti.h"
#include "http/KvRequest.h"
#include "http/KvResponse.h"
#include "support/H2Peers.h"
#include "support/MultiTransfers.h"
#include "support/Nginx.h"
#include "support/PeerProcess.h"
#include "support/TestCertificates.h"

using namespace QZ_HTTP;
using qztest::Transfer;

namespace {

// Runs the same exchange against each server: a Peer wraps a server's start, URLs and logs in
// callbacks, and proveExchange drives it first with many transfers at once through fetchAll, then
// with blocking performs. The server's log gives one connection key per request, so counting
// distinct keys shows how many connections were made. Bodies are generated from the file's number,
// both when the server is filled and when a result is compared. The tests after that change one
// condition each: a body without a length, no HTTP/2 on the server, or a proxy in between. Files
// and limits have to be set before a server starts.
const int kFiles = 10;

// The number is both the seed and the size factor, so a second call gives the same bytes and no
// two files have the same length: file 0 has 1000 bytes, file 9 has 1000 + 9 * 7919 = 72271. A
// body delivered to the wrong stream therefore fails the length check as well as the comparison.
std::string fileBody(int i) {
    return qztest::randomBytes(1000 + static_cast<size_t>(i) * 7919, static_cast<unsigned>(i));
}

std::string filePath(int i) { return "/h2/f" + std::to_string(i) + ".bin"; }

// A server under test, started with a stream limit (0: its default).
struct Peer {
    std::function<bool(int limit)> start;
    std::function<std::string(std::string const&)> url;
    // One key per request logged, the same for the requests of one connection.
    std::function<std::vector<std::string>(size_t)> connections;
    std::function<std::string()> logs;
};

// n transfers of the files, in turn, at once through one KvMulti; each must arrive whole
// over HTTP/2.
void fetchAll(KvDownloaderConfig& config, Peer const& peer, int n) {
    std::vector<std::string> urls;
    // With n above kFiles the files repeat: transfer 23 fetches file 3, and the checks below use
    // the same remainder to find the body it should have.
    for (int i = 0; i < n; ++i) urls.push_back(peer.url(filePath(i % kFiles)));
    auto all = qztest::fetchAtOnce(config, urls, 30);
    for (int i = 0; i < n; ++i) {
        Transfer& t = *all[static_cast<size_t>(i)];
        EXPECT_EQ(0, t.result) << i;
        EXPECT_EQ(200, t.response.getStatus()) << i;
        // Versions are written as two digits without the dot: 20 is HTTP/2, 11 is HTTP/1.1.
        EXPECT_EQ(20, t.response.getVersion()) << i;
        EXPECT_EQ(std::to_string(fileBody(i % kFiles).size()),
                  t.response.getHeader("content-length").str())
            << i;
        // EXPECT_TRUE on a comparison, not EXPECT_EQ, keeps a failure from printing tens of
        // kilobytes of random bytes.
        EXPECT_TRUE(t.sink.body() == fileBody(i % kFiles)) << i;
    }
}

// Equal keys collapse in the set, so the result is the number of connections behind the logged
// requests.
size_t distinct(std::vector<std::string> const& keys) {
    return std::set<std::string>(keys.begin(), keys.end()).size();
}

// The peer must not have served anything yet, since the counts below take its whole log. A failed
// ASSERT leaves this function only, so the caller's loop still goes on to its next run.
void proveExchange(Peer const& peer, qztest::TestCertificates const& certs, int limit,
                   int transfers) {
    ASSERT_TRUE(peer.start(limit)) << peer.logs();
    KvDownloaderConfig config;
    config.setCAFile(certs.ca().cert.c_str());
    config.setHttpVersion(KvDownloaderConfig::Http2);
    fetchAll(config, peer, transfers);
    std::vector<std::string> seen = peer.connections(static_cast<size_t>(transfers));
    // The number of lines is checked before the keys: a log with requests missing could show one
    // connection and prove nothing.
    ASSERT_EQ(static_cast<size_t>(transfers), seen.size()) << peer.logs();
    EXPECT_EQ(1u, distinct(seen)) << peer.logs();

    // The blocking calls: three performs, kept alive, over one more connection.
    config.setKeepAlive(1);
    // One downloader for all three calls, because the kept connection belongs to it; one made
    // inside the loop would have nothing to reuse.
    KvDownloader d(&config);
    for (int i = 0; i < 3; ++i) {
        KvRequest request(peer.url(filePath(i)).c_str());
        KvResponse response;
        std::vector<unsigned char> body;
        ASSERT_EQ(0, d.perform(request, response, body, 30)) << i;
        EXPECT_EQ(20, response.getVersion());
        EXPECT_TRUE(std::string(body.begin(), body.end()) == fileBody(i)) << i;
    }
    // The log goes on from the first part: after 100 transfers it must hold 103 requests.
    seen = peer.connections(static_cast<size_t>(transfers) + 3);
    ASSERT_EQ(static_cast<size_t>(transfers) + 3, seen.size()) << peer.logs();
    EXPECT_EQ(2u, distinct(seen));
    // Two distinct keys alone would not show which requests shared a connection. The last three
    // lines are the performs, and they must agree among themselves.
    EXPECT_EQ(1u, distinct(std::vector<std::string>(seen.end() - 3, seen.end())));
}

// The callbacks hold a reference to nginx, so it must outlive the returned Peer. The TLS, HTTP/2
// and log settings and the files are put in place here, ahead of the start callback.
Peer nginxPeer(qztest::Nginx& nginx, qztest::TestCertificates const& certs) {
    nginx.setTls(certs.server());
    nginx.setHttp2(true);
    nginx.setConnectionLog();
    for (int i = 0; i < kFiles; ++i) nginx.addFile(filePath(i), fileBody(i));
    return Peer{[&](int limit) {
                    // The directive has to be in the configuration before start. With 0 none is
                    // written, and nginx keeps its default.
                    if (limit > 0)
                        nginx.addServerConfig("http2_max_concurrent_streams " +
                                              std::to_string(limit) + ";");
                    return nginx.start();
                },
                [&](std::string const& p) { return nginx.url(p, "localhost"); },
                [&](size_t n) {
                    // The key is the first word of each log line, nginx's connection number; the
                    // rest differs from request to request and would make every key distinct.
                    std::vector<std::string> keys;
                    for (std::string const& l : nginx.connectionLog(n))
                        keys.push_back(l.substr(0, l.find(' ')));
                    return keys;
                },
                [&] { return nginx.errorLog(); }};
}

// The start callback reads the certificate only when it is called, so certs must outlive the Peer
// too, not just the server.
Peer otherPeer(qztest::H2Peer& server, qztest::TestCertificates const& certs) {
    for (int i = 0; i < kFiles; ++i) server.addFile(filePath(i), fileBody(i));
    return Peer{[&](int limit) {
                    server.setMaxConcurrentStreams(limit);
                    return server.start(certs.server());
                },
                [&](std::string const& p) { return server.url(p); },
                [&](size_t n) { return server.connections(n); }, [&] { return server.logs(); }};
}

struct StreamRun {
    char const* name;
    int limit;
    int transfers;
};
// A hundred under the server's own limit; fifty under a limit of five.
const StreamRun kRuns[] = {{"100 streams", 0, 100}, {"limit 5", 5, 50}};

TEST(H2Interop, Nginx) {
    QZ_REQUIRE_PEER(qztest::Nginx::binary());
    qztest::TestCertificates certs;
    ASSERT_TRUE(certs.ok()) << certs.error();
    for (StreamRun const& run : kRuns) {
        SCOPED_TRACE(run.name);
        // A new server for each run gives an empty log and a configuration without the previous
        // run's limit.
        qztest::Nginx nginx;
        proveExchange(nginxPeer(nginx, certs), certs, run.limit, run.transfers);
    }
}

// Server must have a static binary(), be default constructible and convert to H2Peer&, which is
// what otherPeer takes.
template <class Server>
void proveServer() {
    QZ_REQUIRE_PEER(Server::binary());
    qztest::TestCertificates certs;
    ASSERT_TRUE(certs.ok()) << certs.error();
    for (StreamRun const& run : kRuns) {
        SCOPED_TRACE(run.name);
        Server server;
        proveExchange(otherPeer(server, certs), certs, run.limit, run.transfers);
    }
}

TEST(H2Interop, ApacheModHttp2) { proveServer<qztest::ApacheH2>(); }

TEST(H2Interop, Nghttpd) { proveServer<qztest::Nghttpd>(); }

TEST(H2Interop, NginxBodyWithoutContentLength) {
    QZ_REQUIRE_PEER(qztest::Nginx::binary());
    qztest::TestCertificates certs;
    ASSERT_TRUE(certs.ok()) << certs.error();
    qztest::Nginx nginx;
    nginx.setTls(certs.server());
    nginx.setHttp2(true);
    // Server-side includes make nginx send the body without a length.
    nginx.addServerConfig("location /ssi/ { ssi on; }");
    std::string const body = qztest::randomBytes(150000, 7);
    std::string text;
    // Without a '<' the random bytes can't form a "<!--#" command, which the include filter would
    // act on and so change the body.
    for (char c : body) text += (c == '<' ? '.' : c);
    ASSERT_TRUE(nginx.addFile("/ssi/page.html", text));
    ASSERT_TRUE(nginx.start()) << nginx.errorLog();
    KvDownloaderConfig config;
    config.setCAFile(certs.ca().cert.c_str());
    config.setHttpVersion(KvDownloaderConfig::Http2);
    KvDownloader d(&config);
    KvRequest request(nginx.url("/ssi/page.html", "localhost").c_str());
    KvResponse response;
    std::vector<unsigned char> got;
    ASSERT_EQ(0, d.perform(request, response, got, 30));
    EXPECT_EQ(20, response.getVersion());
    // This proves the case was really met: with a length in the header the test would pass without
    // trying a body that ends only with its stream.
    EXPECT_TRUE(response.getHeaders("content-length").empty());
    EXPECT_TRUE(std::string(got.begin(), got.end()) == text);
}

TEST(H2Interop, AlpnRefusedFallsBackToHttp11) {
    QZ_REQUIRE_PEER(qztest::Nginx::binary());
    qztest::TestCertificates certs;
    ASSERT_TRUE(certs.ok()) << certs.error();
    qztest::Nginx nginx;
    nginx.setTls(certs.server());  // no http2: nginx picks no protocol by ALPN
    nginx.setConnectionLog();
    for (int i = 0; i < kFiles; ++i) nginx.addFile(filePath(i), fileBody(i));
    ASSERT_TRUE(nginx.start()) << nginx.errorLog();
    KvDownloaderConfig config;
    config.setCAFile(certs.ca().cert.c_str());
    config.setHttpVersion(KvDownloaderConfig::Http2);
    std::vector<std::string> urls;
    for (int i = 0; i < kFiles; ++i) urls.push_back(nginx.url(filePath(i), "localhost"));
    auto all = qztest::fetchAtOnce(config, urls, 30);
    for (int i = 0; i < kFiles; ++i) {
        Transfer& t = *all[static_cast<size_t>(i)];
        EXPECT_EQ(0, t.result) << i;
        EXPECT_EQ(11, t.response.getVersion()) << i;
        EXPECT_TRUE(t.sink.body() == fileBody(i)) << i;
    }
    // The server's log confirms the version from its side, apart from what the response reports.
    // The number of connections is left open here.
    std::vector<std::string> lines = nginx.connectionLog(kFiles);
    ASSERT_EQ(static_cast<size_t>(kFiles), lines.size());
    for (std::string const& l : lines) EXPECT_NE(std::string::npos, l.find("HTTP/1.1")) << l;
}

TEST(H2Interop, InsideSquidsConnectTunnel) {
    QZ_REQUIRE_PEER(qztest::Nginx::binary());
    QZ_REQUIRE_PEER(qztest::Squid::binary());
    qztest::TestCertificates certs;
    ASSERT_TRUE(certs.ok()) << certs.error();
    qztest::Nginx nginx;
    Peer peer = nginxPeer(nginx, certs);
    ASSERT_TRUE(peer.start(0)) << peer.logs();
    qztest::Squid squid;
    // The tunnel goes to nginx's own port, which is not 443, so squid needs the open rules to let
    // the CONNECT through.
    squid.setOpenAccess();
    ASSERT_TRUE(squid.start()) << squid.logs();
    KvDownloaderConfig config;
    config.setCAFile(certs.ca().cert.c_str());
    config.setHttpVersion(KvDownloaderConfig::Http2);
    config.setUseProxy(1);
    config.setProxy("127.0.0.1");
    config.setProxyPort(squid.port());
    fetchAll(config, peer, 20);
    std::vector<std::string> seen = peer.connections(20);
    ASSERT_EQ(20u, seen.size()) << peer.logs();
    EXPECT_EQ(1u, distinct(seen));
    // Stopping squid flushes its access log, so this must come before the log is read.
    squid.stop();
    // One tunnel carried them all.
    int tunnels = 0;
    // Only lines naming nginx's host and port count, which leaves out entries such as the
    // fixture's probe of squid's port.
    for (std::string const& line : squid.accessLog())
        if (line.find("localhost:" + std::to_string(nginx.port())) != std::string::npos) ++tunnels;
    EXPECT_EQ(1, tunnels) << squid.logs();
}

TEST(H2Interop, ThroughSocks5) {
    QZ_REQUIRE_PEER(qztest::Nginx::binary());
    std::string const microsocks = qztest::findProgram("microsocks");
    QZ_REQUIRE_PEER(microsocks);
    qztest::TestCertificates certs;
    ASSERT_TRUE(certs.ok()) << certs.error();
    qztest::Nginx nginx;
    Peer peer = nginxPeer(nginx, certs);
    ASSERT_TRUE(peer.start(0)) << peer.logs();
    std::string const dir = qztest::makeTempDir("qz-h2-socks");
    unsigned short const port = qztest::freeLoopbackPort();
    qztest::PeerProcess socks;
    ASSERT_TRUE(socks.start({microsocks, "-i", "127.0.0.1", "-p", std::to_string(port)},
                            dir + "/socks.log"));
    // The program has started but may not be listening yet; without the wait the first connection
    // could be refused.
    ASSERT_TRUE(socks.waitForPort(port, 5000)) << socks.log();
    KvDownloaderConfig config;
    config.setCAFile(certs.ca().cert.c_str());
    config.setHttpVersion(KvDownloaderConfig::Http2);
    config.setUseProxy(1);
    config.setProxyType(KvDownloaderConfig::SocksProxy);
    config.setSocksVersion(5);
    config.setProxy("127.0.0.1");
    config.setProxyPort(port);
    fetchAll(config, peer, 20);
    std::vector<std::string> seen = peer.connections(20);
    ASSERT_EQ(20u, seen.size()) << peer.logs();
    EXPECT_EQ(1u, distinct(seen));
    socks.stop();
    qztest::removeTree(dir);
}

}  // namespace
