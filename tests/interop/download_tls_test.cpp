// https downloads from Debian's nginx on loopback with the test certificates: bodies
// byte for byte by DNS name and by IP literal (IPv4, and IPv6 when loopback has it),
// Content-Length and chunked; certificates that are not accepted (result 32 and
// OpenSSL's reason) unless verification is off; TLS on a plain port (31), a closed
// port (22); and SNI choosing between two server blocks on one port.

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "auth_peers.h"
#include "download/KvDownloader.h"
#include "download/KvDownloaderConfig.h"
#include "http/KvURL.h"
#include "http/KvURLConnection.h"
#include "net/KvChunkedInputSocketStream.h"
#include "net/KvInputStream.h"
#include "support/Nginx.h"
#include "support/TestCertificates.h"

using namespace QZ_HTTP;

namespace {

const unsigned int kTimeOut = 5;

// Whether ::1 can be bound here (a private namespace may have IPv6 off).
bool ipv6Loopback() {
    int fd = socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return false;
    sockaddr_in6 a = {};
    a.sin6_family = AF_INET6;
    a.sin6_addr = in6addr_loopback;
    bool ok = bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    close(fd);
    return ok;
}

// Text without SSI directives, so that nginx passes it through unchanged (chunked).
std::string textLines(size_t n) {
    std::string s;
    for (int i = 0; s.size() < n; ++i) s += "line " + std::to_string(i) + " of the page\n";
    s.resize(n);
    return s;
}

// One exchange through the connection API: its error, OpenSSL's reason, the body
// and whether it came chunked.
struct Streamed {
    int error = -1;
    std::string tlsText;
    std::string body;
    bool chunked = false;
    bool complete = false;
};

Streamed stream(std::string const& url, KvDownloaderConfig& config) {
    Streamed r;
    std::unique_ptr<KvURL> u(KvURL::create(KvSimpleString(url.c_str()), 1));
    if (!u) return r;
    std::unique_ptr<KvURLConnection> c(u->openConnection(&config));
    c->setSocketTimeOut(kTimeOut);
    if (!c->connect()) {
        r.error = c->getLastError();
        r.tlsText = c->getTlsErrorText().c_str();
        return r;
    }
    r.error = 0;
    std::unique_ptr<KvInputStream> in(c->getInputStream());
    r.chunked = dynamic_cast<KvChunkedInputSocketStream*>(in.get()) != nullptr;
    char block[8192];
    while (!in->eof()) {
        in->read(block, sizeof block);
        r.body.append(block, static_cast<size_t>(in->gcount()));
        if (in->bad()) return r;
    }
    r.complete = true;
    return r;
}

class NginxTls : public ::testing::Test {
protected:
    void SetUp() override {
        QZ_REQUIRE_PEER(qztest::Nginx::binary());
        ASSERT_TRUE(certs.ok()) << certs.error();
        config.setCAFile(KvSimpleString(certs.ca().cert.c_str()));
    }

    // nginx with TLS and this identity, serving /data.bin and a chunked /ssi/page.html.
    void startNginx(qztest::Nginx& n, qztest::TestCertificates::Files const& identity) {
        n.setTls(identity);
        ASSERT_TRUE(n.addFile("/data.bin", data));
        ASSERT_TRUE(n.addFile("/ssi/page.html", page));
        n.addServerConfig("location /ssi/ { ssi on; }");
        ASSERT_TRUE(n.start()) << n.errorLog();
    }

    qztest::TestCertificates certs;
    KvDownloaderConfig config;
    std::string const data = qztest::randomBytes(1024 * 1024 + 13, 31);
    std::string const page = textLines(135 * 1024);
};

// Every host form and both body framings: byte for byte, through the connection and
// through KvDownloader::get.
TEST_F(NginxTls, BodiesArriveByteForByte) {
    bool const v6 = ipv6Loopback();
    if (!v6) std::printf("no IPv6 loopback here: [::1] is left out\n");
    qztest::Nginx nginx;
    nginx.setIpv6(v6);
    ASSERT_NO_FATAL_FAILURE(startNginx(nginx, certs.server()));
    std::vector<std::string> hosts = {"localhost", "127.0.0.1"};
    if (v6) hosts.push_back("[::1]");
    struct File {
        char const* path;
        std::string const& body;
        bool chunked;
    } const files[] = {{"/data.bin", data, false}, {"/ssi/page.html", page, true}};
    for (std::string const& host : hosts) {
        for (File const& f : files) {
            std::string const url = nginx.url(f.path, host);
            SCOPED_TRACE(url);
            Streamed const s = stream(url, config);
            ASSERT_EQ(0, s.error) << s.tlsText << "\n" << nginx.errorLog();
            EXPECT_TRUE(s.complete);
            EXPECT_EQ(f.chunked, s.chunked);
            EXPECT_TRUE(s.body == f.body) << s.body.size() << " bytes";
            qztest::Fetched const g = qztest::fetch(config, url, f.body.size());
            EXPECT_EQ(0, g.result);
            EXPECT_EQ(static_cast<long long>(f.body.size()), g.bodyBytes);
            EXPECT_TRUE(g.body == f.body);
        }
    }
}

// A certificate the client must not accept gives 32 and OpenSSL's reason; with
// verification off the same server delivers the body.
TEST_F(NginxTls, RefusedCertificatesUnlessVerificationIsOff) {
    struct Case {
        char const* name;
        qztest::TestCertificates::Files const& identity;
        bool trustTestCa;  // false: the system's store, which lacks the test CA
        char const* reason;
    } const cases[] = {
        {"untrusted CA", certs.untrusted(), true, "unable to get local issuer certificate"},
        {"expired", certs.expired(), true, "certificate has expired"},
        {"wrong host name", certs.wrongName(), true, "hostname mismatch"},
        {"test CA not in the system store", certs.server(), false,
         "unable to get local issuer certificate"},
    };
    for (Case const& c : cases) {
        SCOPED_TRACE(c.name);
        qztest::Nginx nginx;
        ASSERT_NO_FATAL_FAILURE(startNginx(nginx, c.identity));
        KvDownloaderConfig strict;
        if (c.trustTestCa) strict.setCAFile(KvSimpleString(certs.ca().cert.c_str()));
        std::string const url = nginx.url("/data.bin", "localhost");
        Streamed const s = stream(url, strict);
        EXPECT_EQ(32, s.error);
        EXPECT_NE(std::string::npos, s.tlsText.find(c.reason)) << s.tlsText;
        EXPECT_EQ(32, qztest::fetch(strict, url, data.size()).result);

        KvDownloaderConfig lax;
        lax.setVerifyPeer(0);
        qztest::Fetched const g = qztest::fetch(lax, url, data.size());
        EXPECT_EQ(0, g.result);
        EXPECT_TRUE(g.body == data);
    }
}

// No TLS server behind the port: a plain HTTP nginx fails the handshake, a closed
// port the connect.
TEST_F(NginxTls, NoTlsServerBehindThePort) {
    qztest::Nginx plain;
    ASSERT_TRUE(plain.addFile("/data.bin", data));
    ASSERT_TRUE(plain.start()) << plain.errorLog();
    std::string const closed = "https://127.0.0.1:" + std::to_string(qztest::freeLoopbackPort());
    struct Case {
        char const* name;
        std::string url;
        int error;
    } const cases[] = {
        {"plain HTTP port", "https://127.0.0.1:" + std::to_string(plain.port()) + "/data.bin", 31},
        {"closed port", closed + "/data.bin", 22},
    };
    for (Case const& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(c.error, stream(c.url, config).error);
        EXPECT_EQ(c.error, qztest::fetch(config, c.url, data.size()).result);
    }
}

// Two server blocks on one port: the default one has a certificate for another name,
// the one named localhost the right one. Only a client that sends SNI "localhost"
// gets the right certificate (and the named block's file); an IP literal carries no
// name and meets the default block.
TEST_F(NginxTls, SniPicksTheNamedServerBlock) {
    qztest::Nginx nginx;
    nginx.setTls(certs.wrongName());
    nginx.addNamedServer("localhost", certs.server());
    ASSERT_TRUE(nginx.addFile("/who.txt", "default block"));
    ASSERT_TRUE(nginx.addFile("/localhost/who.txt", "localhost block"));
    ASSERT_TRUE(nginx.start()) << nginx.errorLog();

    Streamed const named = stream(nginx.url("/who.txt", "localhost"), config);
    ASSERT_EQ(0, named.error) << named.tlsText;
    EXPECT_EQ("localhost block", named.body);

    Streamed const literal = stream(nginx.url("/who.txt", "127.0.0.1"), config);
    EXPECT_EQ(32, literal.error);
    EXPECT_NE(std::string::npos, literal.tlsText.find("mismatch")) << literal.tlsText;
    KvDownloaderConfig lax;
    lax.setVerifyPeer(0);
    EXPECT_EQ("default block", stream(nginx.url("/who.txt", "127.0.0.1"), lax).body);
}

// A redirect from https to http on the same host and port must not take the server's
// credentials along: they would go out in clear text. nginx answers the plain request on
// its TLS port (error 497) with a Basic challenge; a client that kept the credentials
// would answer it, which nginx's log of the Authorization line would show.
TEST_F(NginxTls, CredentialsStayBehindWhenARedirectLeavesTls) {
    qztest::Nginx nginx;
    nginx.setTls(certs.server());
    nginx.addHttpConfig("log_format qzauth '$status $request [$http_authorization]';");
    nginx.addServerConfig("access_log " + nginx.dir() + "/auth.log qzauth;");
    nginx.addServerConfig("location = /start { return 302 http://localhost:$server_port/plain; }");
    nginx.addServerConfig("error_page 497 = /login;");
    nginx.addServerConfig(
        "location = /login { add_header WWW-Authenticate 'Basic realm=\"r\"' always; "
        "return 401; }");
    ASSERT_TRUE(nginx.start()) << nginx.errorLog();
    config.setUsername("alice");
    config.setPassword("secret");
    config.setFollowRedirects(3);
    KvDownloader d(&config);
    std::vector<unsigned char> got;
    EXPECT_EQ(401, d.get(KvSimpleString(nginx.url("/start", "localhost").c_str()), got, kTimeOut));
    std::string const log = nginx.logOnceWritten("auth.log", 2);
    EXPECT_NE(std::string::npos, log.find("302 GET /start HTTP/1.1 [-]")) << log;
    EXPECT_NE(std::string::npos, log.find("401 GET /plain HTTP/1.1 [-]")) << log;
    EXPECT_EQ(std::string::npos, log.find("Basic ")) << log;
    EXPECT_EQ(2u, qztest::nonEmptyLines(log).size()) << log;
}

}  // namespace
