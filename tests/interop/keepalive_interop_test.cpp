// Keep-alive against real peers: nginx's log of $connection proves that many calls share
// one connection, over http and https; squid carries them on one client connection as a
// plain proxy, after its NTLM handshake, and inside one CONNECT tunnel; the NTLM origin
// serves the later calls on the connection its handshake authenticated.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "auth_peers.h"
#include "download/KvDownloader.h"
#include "download/KvDownloaderConfig.h"
#include "support/Nginx.h"
#include "support/TestCertificates.h"

using namespace QZ_HTTP;

namespace {

const unsigned int kTimeOut = 5;
const int kCalls = 12;

// The first word of a log line: nginx's connection number, squid's client port.
std::string firstWord(std::string const& line) { return line.substr(0, line.find(' ')); }

// squid's log without the line of the fixture's probe of its port, which closes at once.
std::vector<std::string> squidRequests(qztest::Squid const& squid) {
    std::vector<std::string> out;
    for (std::string const& line : squid.accessLog())
        if (line.find(" error:transaction-end-before-headers") == std::string::npos)
            out.push_back(line);
    return out;
}

std::string joined(std::vector<std::string> const& lines) {
    std::string all;
    for (std::string const& l : lines) all += l + "\n";
    return all;
}

class KeepAliveInterop : public ::testing::Test {
protected:
    void SetUp() override {
        QZ_REQUIRE_PEER(qztest::Nginx::binary());
        files = {{"/data/a.bin", qztest::randomBytes(300000, 5)},
                 {"/ssi/b.html", std::string(70000, 'b')},  // goes out chunked
                 {"/data/empty.bin", ""}};
        for (auto const& f : files) ASSERT_TRUE(nginx.addFile(f.first, f.second));
        nginx.addServerConfig("location /ssi/ { ssi on; }");
        nginx.setConnectionLog();
        config.setKeepAlive(1);
    }

    void startNginx() { ASSERT_TRUE(nginx.start()) << nginx.errorLog(); }

    // kCalls downloads of the files in turn, each byte for byte.
    void fetchAll(char const* host = "127.0.0.1") {
        KvDownloader d(&config);
        for (int i = 0; i < kCalls; ++i) {
            auto const& f = files[static_cast<size_t>(i) % files.size()];
            SCOPED_TRACE(f.first);
            std::vector<unsigned char> got;
            ASSERT_EQ(0, d.get(KvSimpleString(nginx.url(f.first, host).c_str()), got, kTimeOut))
                << nginx.errorLog();
            EXPECT_TRUE(f.second == std::string(got.begin(), got.end()));
            EXPECT_EQ(i > 0 ? 1 : 0, d.isLastReused()) << i;
        }
    }

    // nginx served every call on one connection, numbered 1 to kCalls on it.
    void expectOneNginxConnection() {
        std::vector<std::string> const log = nginx.connectionLog(kCalls);
        ASSERT_EQ(static_cast<size_t>(kCalls), log.size()) << joined(log);
        for (size_t i = 0; i < log.size(); ++i) {
            EXPECT_EQ(firstWord(log[0]), firstWord(log[i])) << joined(log);
            EXPECT_EQ(std::to_string(i + 1), firstWord(log[i].substr(log[i].find(' ') + 1)))
                << joined(log);
        }
    }

    void useSquid(qztest::Squid& squid) {
        config.setUseProxy(1);
        config.setProxyType(KvDownloaderConfig::HttpProxy);
        config.setProxy("127.0.0.1");
        config.setProxyPort(squid.port());
    }

    std::vector<std::pair<std::string, std::string>> files;
    qztest::Nginx nginx;
    KvDownloaderConfig config;
};

TEST_F(KeepAliveInterop, NginxServesEveryCallOnOneConnection) {
    startNginx();
    fetchAll();
    expectOneNginxConnection();
}

TEST_F(KeepAliveInterop, NginxOverTlsKeepsOneSession) {
    qztest::TestCertificates certs;
    ASSERT_TRUE(certs.ok()) << certs.error();
    nginx.setTls(certs.server());
    config.setCAFile(KvSimpleString(certs.ca().cert.c_str()));
    startNginx();
    fetchAll("localhost");
    expectOneNginxConnection();
}

// A new connection to the server resumes the TLS session of the last one; without
// keep-alive every connection makes a full handshake, as always.
TEST_F(KeepAliveInterop, NewTlsConnectionsResumeTheSession) {
    qztest::TestCertificates certs;
    ASSERT_TRUE(certs.ok()) << certs.error();
    nginx.setTls(certs.server());
    config.setCAFile(KvSimpleString(certs.ca().cert.c_str()));
    startNginx();
    KvSimpleString const url(nginx.url("/data/a.bin", "localhost").c_str());
    for (int on : {1, 0}) {
        SCOPED_TRACE(on);
        config.setKeepAlive(on);
        KvDownloader d(&config);
        std::vector<unsigned char> got;
        ASSERT_EQ(0, d.get(url, got, kTimeOut));
        EXPECT_EQ(0, d.isLastTlsResumed());
        d.closeKept();
        ASSERT_EQ(0, d.get(url, got, kTimeOut));
        EXPECT_EQ(0, d.isLastReused());
        EXPECT_EQ(on, d.isLastTlsResumed());
        EXPECT_TRUE(files[0].second == std::string(got.begin(), got.end()));
    }
    std::vector<std::string> const log = nginx.connectionLog(4);
    ASSERT_EQ(4u, log.size());
    auto resumed = [](std::string const& line) { return line.substr(line.rfind(' ') + 1); };
    EXPECT_EQ(".", resumed(log[0])) << joined(log);
    EXPECT_EQ("r", resumed(log[1])) << joined(log);
    EXPECT_EQ(".", resumed(log[2])) << joined(log);
    EXPECT_EQ(".", resumed(log[3])) << joined(log);
}

TEST_F(KeepAliveInterop, NginxWithoutKeepAliveGetsAConnectionPerCall) {
    config.setKeepAlive(0);
    startNginx();
    KvDownloader d(&config);
    for (int i = 0; i < 3; ++i) {
        std::vector<unsigned char> got;
        ASSERT_EQ(0, d.get(KvSimpleString(nginx.url("/data/a.bin").c_str()), got, kTimeOut));
    }
    std::vector<std::string> const log = nginx.connectionLog(3);
    ASSERT_EQ(3u, log.size());
    EXPECT_NE(firstWord(log[0]), firstWord(log[1]));
    EXPECT_NE(firstWord(log[1]), firstWord(log[2]));
}

// squid keeps its own connections to nginx; what counts here is the client side: every
// request on one client port.
TEST_F(KeepAliveInterop, SquidCarriesEveryCallOnOneClientConnection) {
    QZ_REQUIRE_PEER(qztest::Squid::binary());
    startNginx();
    qztest::Squid squid;
    squid.setOpenAccess();
    ASSERT_TRUE(squid.start()) << squid.logs();
    useSquid(squid);
    fetchAll();
    squid.stop();  // flushes the access log
    std::vector<std::string> const log = squidRequests(squid);
    ASSERT_EQ(static_cast<size_t>(kCalls), log.size()) << joined(log);
    for (std::string const& line : log) {
        EXPECT_EQ(firstWord(log[0]), firstWord(line)) << joined(log);
        EXPECT_NE(std::string::npos, line.find(" 200 ")) << joined(log);
    }
}

// The proxy's NTLM handshake authenticates the client connection once: one 407 (the
// type-2 challenge) and then every call answered on that connection without another.
TEST_F(KeepAliveInterop, SquidNtlmAuthenticatesTheKeptConnectionOnce) {
    QZ_REQUIRE_PEER(qztest::Squid::binary());
    std::string const helper = qztest::findProgram("ntlm_fake_auth");
    QZ_REQUIRE_PEER(helper);
    startNginx();
    qztest::Squid squid;
    squid.addConfig("auth_param ntlm program " + helper + "\nauth_param ntlm children 2 startup=1");
    ASSERT_TRUE(squid.start()) << squid.logs();
    useSquid(squid);
    config.setProxyUsername("CORP\\bob");
    config.setProxyPassword("proxy pass");
    fetchAll();
    squid.stop();
    std::vector<std::string> const log = squidRequests(squid);
    std::vector<std::string> granted;
    std::string challengePort;
    for (std::string const& line : log) {
        if (line.find(" 200 ") != std::string::npos) granted.push_back(firstWord(line));
    }
    ASSERT_EQ(static_cast<size_t>(kCalls), granted.size()) << joined(log);
    for (std::string const& port : granted) EXPECT_EQ(granted[0], port) << joined(log);
    // Before the first 200: the challenges of the handshake only.
    size_t challenges = 0;
    for (std::string const& line : log)
        if (line.find(" 407 ") != std::string::npos) ++challenges;
    EXPECT_LE(challenges, 2u) << joined(log);
}

// https through squid: one CONNECT, and inside it one TLS session to nginx for every call.
TEST_F(KeepAliveInterop, SquidTunnelCarriesEveryCall) {
    QZ_REQUIRE_PEER(qztest::Squid::binary());
    qztest::TestCertificates certs;
    ASSERT_TRUE(certs.ok()) << certs.error();
    nginx.setTls(certs.server());
    config.setCAFile(KvSimpleString(certs.ca().cert.c_str()));
    startNginx();
    qztest::Squid squid;
    squid.setOpenAccess();
    ASSERT_TRUE(squid.start()) << squid.logs();
    useSquid(squid);
    fetchAll("localhost");
    expectOneNginxConnection();
    squid.stop();
    std::vector<std::string> const log = squidRequests(squid);
    ASSERT_EQ(1u, log.size()) << joined(log);
    EXPECT_NE(std::string::npos, log[0].find(" 200 localhost:")) << joined(log);
}

// The NTLM origin authenticates a connection, not a request: the later calls go over the
// authenticated connection without a new handshake.
TEST(KeepAliveNtlmOrigin, LaterCallsUseTheAuthenticatedConnection) {
    QZ_REQUIRE_PEER(qztest::NtlmOrigin::interpreter());
    std::string const body = qztest::randomBytes(50000, 17);
    for (int profile : {KvDownloaderConfig::ClassicAuth, KvDownloaderConfig::ModernAuth}) {
        SCOPED_TRACE(profile);
        qztest::NtlmOrigin origin;
        qztest::NtlmOrigin::Options options{"alice", "S3cret!", "CORP"};
        options.v2Only = profile == KvDownloaderConfig::ModernAuth;
        ASSERT_TRUE(origin.start(options, body));
        KvDownloaderConfig config;
        config.setKeepAlive(1);
        config.setAuthProfile(profile);
        config.setUsername("CORP\\alice");
        config.setPassword("S3cret!");
        KvDownloader d(&config);
        for (int i = 0; i < 4; ++i) {
            std::vector<unsigned char> got;
            ASSERT_EQ(0, d.get(KvSimpleString(origin.url("/file.bin").c_str()), got, kTimeOut));
            EXPECT_TRUE(body == std::string(got.begin(), got.end()));
        }
        origin.stop();
        std::vector<std::string> const events = origin.events();
        size_t accepted = 0, later = 0;
        std::string acceptedConn;
        for (std::string const& e : events) {
            if (e.find(" type3 accepted") != std::string::npos) {
                ++accepted;
                acceptedConn = firstWord(e);
            }
            if (e.find(" authenticated request") != std::string::npos) {
                ++later;
                EXPECT_EQ(acceptedConn, firstWord(e)) << joined(events);
            }
        }
        EXPECT_EQ(1u, accepted) << joined(events);
        EXPECT_EQ(3u, later) << joined(events);
    }
}

}  // namespace
