// Authentication with a real HTTP proxy on loopback: squid with basic_ncsa_auth,
// digest_file_auth and ntlm_fake_auth (one instance per scheme, each with its own
// -n name), in front of nginx. Each row downloads a file and compares it byte for
// byte, or expects 407 for a wrong password. https goes through a CONNECT tunnel to
// nginx's TLS port, with and without authentication.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <string>

#include "auth_peers.h"
#include "support/Nginx.h"
#include "support/TestCertificates.h"

using QZ_HTTP::KvDownloaderConfig;
using QZ_HTTP::KvSimpleString;

namespace {

class SquidProxyAuth : public ::testing::Test {
protected:
    void SetUp() override {
        QZ_REQUIRE_PEER(qztest::Nginx::binary());
        QZ_REQUIRE_PEER(qztest::Squid::binary());
        ASSERT_TRUE(nginx.addFile("/file.bin", body));
    }

    // Starts nginx, then squid with the auth_param lines of one scheme.
    void startPeers(std::string const& authConfig) {
        ASSERT_TRUE(nginx.start()) << nginx.errorLog();
        squid.addConfig(authConfig);
        ASSERT_TRUE(squid.start()) << squid.logs();
        config.setUseProxy(1);
        config.setProxyType(KvDownloaderConfig::HttpProxy);
        config.setProxy(KvSimpleString("127.0.0.1"));
        config.setProxyPort(squid.port());
    }

    std::string helper(char const* name) {
        std::string const path = qztest::findProgram(name);
        if (path.empty()) ADD_FAILURE() << name << " missing";  // ships with squid
        return path;
    }

    void setProxyCredentials(char const* user, char const* password) {
        config.setProxyUsername(KvSimpleString(user));
        config.setProxyPassword(KvSimpleString(password));
    }

    qztest::Fetched fetchFile() {
        return qztest::fetch(config, nginx.url("/file.bin"), body.size());
    }

    void expectBody(qztest::Fetched const& f) {
        EXPECT_EQ(0, f.result) << squid.logs();
        EXPECT_EQ(static_cast<long long>(body.size()), f.bodyBytes);
        EXPECT_TRUE(f.body == body) << "body differs";
    }

    // After squid stopped: the 200 and the 407 before it (the type-2
    // challenge) came over the same client connection.
    void expectLastAnswerOnChallengeConnection() {
        squid.stop();  // flushes the access log
        std::vector<std::string> const log = squid.accessLog();
        ASSERT_GE(log.size(), 2u) << squid.logs();
        std::string const& last = log.back();
        std::string const& challenge = log[log.size() - 2];
        EXPECT_NE(std::string::npos, last.find(" 200 ")) << last;
        EXPECT_NE(std::string::npos, challenge.find(" 407 ")) << challenge;
        EXPECT_EQ(challenge.substr(0, challenge.find(' ')), last.substr(0, last.find(' ')));
    }

    // The htpasswd program (apache2-utils) writes the user file.
    std::string basicConfig(std::string const& htpasswd) {
        std::string const users = squid.dir() + "/passwd";
        EXPECT_EQ(0, qztest::runProgram({htpasswd, "-bc", users, "bob", "proxy pass"}));
        EXPECT_EQ(0, chmod(users.c_str(), 0644));  // read by the helper, run as proxy
        return "auth_param basic program " + helper("basic_ncsa_auth") + " " + users +
               "\nauth_param basic children 2 startup=1\nauth_param basic realm qz proxy";
    }

    std::string digestConfig() {
        std::string const users = squid.dir() + "/digest";
        EXPECT_TRUE(qztest::writeFile(users, "bob:proxy pass\n"));
        return "auth_param digest program " + helper("digest_file_auth") + " " + users +
               "\nauth_param digest children 2 startup=1\nauth_param digest realm qz digest";
    }

    std::string ntlmConfig() {
        return "auth_param ntlm program " + helper("ntlm_fake_auth") +
               "\nauth_param ntlm children 2 startup=1";
    }

    std::string const body = qztest::randomBytes(60000, 21);
    qztest::Nginx nginx;
    qztest::Squid squid;
    KvDownloaderConfig config;
};

TEST_F(SquidProxyAuth, BasicGoodPassword) {
    std::string const htpasswd = qztest::findProgram("htpasswd");
    QZ_REQUIRE_PEER(htpasswd);
    ASSERT_NO_FATAL_FAILURE(startPeers(basicConfig(htpasswd)));
    setProxyCredentials("bob", "proxy pass");
    expectBody(fetchFile());
}

TEST_F(SquidProxyAuth, BasicWrongPasswordEndsWith407) {
    std::string const htpasswd = qztest::findProgram("htpasswd");
    QZ_REQUIRE_PEER(htpasswd);
    ASSERT_NO_FATAL_FAILURE(startPeers(basicConfig(htpasswd)));
    setProxyCredentials("bob", "proxy-pass");
    EXPECT_EQ(407, fetchFile().result);
}

TEST_F(SquidProxyAuth, DigestGoodPassword) {
    ASSERT_NO_FATAL_FAILURE(startPeers(digestConfig()));
    setProxyCredentials("bob", "proxy pass");
    expectBody(fetchFile());
}

// Squid offers Digest only: after the refused answer the password is not sent again as
// Basic, so squid sees two requests, the bare one and the Digest answer.
TEST_F(SquidProxyAuth, DigestWrongPasswordEndsWith407) {
    ASSERT_NO_FATAL_FAILURE(startPeers(digestConfig()));
    setProxyCredentials("bob", "Proxy pass");
    EXPECT_EQ(407, fetchFile().result);
    squid.stop();  // flushes the access log
    // The log also holds the start-up probe's empty connection: count the requests.
    std::string all;
    int requests = 0, refused = 0;
    for (std::string const& line : squid.accessLog()) {
        all += line + "\n";
        if (line.find("/file.bin") == std::string::npos) continue;
        ++requests;
        if (line.find(" 407 ") != std::string::npos) ++refused;
    }
    EXPECT_EQ(2, requests) << all;
    EXPECT_EQ(2, refused) << all;
}

TEST_F(SquidProxyAuth, NtlmHandshakeOnOneConnection) {
    ASSERT_NO_FATAL_FAILURE(startPeers(ntlmConfig()));
    setProxyCredentials("CORP\\bob", "proxy pass");
    expectBody(fetchFile());
    expectLastAnswerOnChallengeConnection();
}

// After the handshake squid answers the empty file with "Content-Length: 0" on the
// connection it keeps open: the body is empty at once, not when the time-out strikes.
TEST_F(SquidProxyAuth, NtlmEmptyFileEndsAtOnce) {
    ASSERT_TRUE(nginx.addFile("/empty.bin", ""));
    ASSERT_NO_FATAL_FAILURE(startPeers(ntlmConfig()));
    setProxyCredentials("CORP\\bob", "proxy pass");
    auto const start = std::chrono::steady_clock::now();
    qztest::Fetched const f = qztest::fetch(config, nginx.url("/empty.bin"), 0);
    double const seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    EXPECT_EQ(0, f.result) << squid.logs();
    EXPECT_EQ(0, f.bodyBytes);
    EXPECT_LT(seconds, 1.0);  // the fetch's time-out is 2 s
    expectLastAnswerOnChallengeConnection();
}

TEST_F(SquidProxyAuth, NtlmProxyThenBasicOrigin) {
    std::string const htpasswd = qztest::findProgram("htpasswd");
    QZ_REQUIRE_PEER(htpasswd);
    std::string const users = nginx.dir() + "/htpasswd";
    ASSERT_EQ(0, qztest::runProgram({htpasswd, "-bc", users, "alice", "origin pass"}));
    ASSERT_EQ(0, chmod(users.c_str(), 0644));
    nginx.addServerConfig("location / { auth_basic \"qz origin\"; auth_basic_user_file " + users +
                          "; }");
    ASSERT_NO_FATAL_FAILURE(startPeers(ntlmConfig()));
    setProxyCredentials("CORP\\bob", "proxy pass");
    config.setUsername(KvSimpleString("alice"));
    config.setPassword(KvSimpleString("origin pass"));
    expectBody(fetchFile());
}

// https through squid: CONNECT localhost:PORT to nginx's TLS port, the proxy's
// challenges answered on the CONNECT (NTLM on one client connection), then TLS end to
// end with the test CA. Squid sees only the tunnel, never the request inside it.
enum class ProxyAuth { None, Basic, Ntlm };

struct TunnelCase {
    char const* name;
    ProxyAuth auth;
    char const* user;
    char const* password;
    int result;  // 0: the body arrives byte for byte
};

class SquidHttpsTunnel : public SquidProxyAuth, public ::testing::WithParamInterface<TunnelCase> {
protected:
    void SetUp() override {
        SquidProxyAuth::SetUp();
        if (IsSkipped() || HasFatalFailure()) return;
        ASSERT_TRUE(certs.ok()) << certs.error();
        nginx.setTls(certs.server());
        config.setCAFile(KvSimpleString(certs.ca().cert.c_str()));
    }

    qztest::TestCertificates certs;
};

TEST_P(SquidHttpsTunnel, DownloadsThroughConnect) {
    TunnelCase const& c = GetParam();
    std::string authConfig;
    if (c.auth == ProxyAuth::None) squid.setOpenAccess();
    if (c.auth == ProxyAuth::Basic) {
        std::string const htpasswd = qztest::findProgram("htpasswd");
        QZ_REQUIRE_PEER(htpasswd);
        authConfig = basicConfig(htpasswd);
    }
    if (c.auth == ProxyAuth::Ntlm) authConfig = ntlmConfig();
    ASSERT_NO_FATAL_FAILURE(startPeers(authConfig));
    setProxyCredentials(c.user, c.password);
    qztest::Fetched const f =
        qztest::fetch(config, nginx.url("/file.bin", "localhost"), body.size());
    if (c.result == 0) {
        expectBody(f);
    } else {
        EXPECT_EQ(c.result, f.result);
    }

    squid.stop();  // flushes the access log; a tunnel is logged when it closes
    std::string const target = " localhost:" + std::to_string(nginx.port());
    std::vector<std::string> tunnel;
    std::string all;
    for (std::string const& line : squid.accessLog()) {
        all += line + "\n";
        EXPECT_EQ(std::string::npos, line.find("file.bin")) << line;
        if (line.size() > target.size() &&
            line.compare(line.size() - target.size(), target.size(), target) == 0)
            tunnel.push_back(line);
    }
    ASSERT_FALSE(tunnel.empty()) << all;
    std::string const status = c.result == 0 ? " 200 " : " 407 ";
    EXPECT_NE(std::string::npos, tunnel.back().find(status)) << all;
    if (c.auth == ProxyAuth::None) {
        EXPECT_EQ(1u, tunnel.size()) << all;  // no challenge, no second attempt
    }
    if (c.auth == ProxyAuth::Ntlm) {
        // The type-2 challenge (407) and the granted tunnel on one client connection.
        ASSERT_GE(tunnel.size(), 2u) << all;
        std::string const& challenge = tunnel[tunnel.size() - 2];
        EXPECT_NE(std::string::npos, challenge.find(" 407 ")) << all;
        EXPECT_EQ(challenge.substr(0, challenge.find(' ')),
                  tunnel.back().substr(0, tunnel.back().find(' ')))
            << all;
    }
}

TunnelCase const kTunnelCases[] = {
    {"NoAuth", ProxyAuth::None, "", "", 0},
    {"Basic", ProxyAuth::Basic, "bob", "proxy pass", 0},
    {"BasicWrongPassword", ProxyAuth::Basic, "bob", "proxy-pass", 407},
    {"Ntlm", ProxyAuth::Ntlm, "CORP\\bob", "proxy pass", 0},
};

INSTANTIATE_TEST_SUITE_P(Squid, SquidHttpsTunnel, ::testing::ValuesIn(kTunnelCases),
                         [](::testing::TestParamInfo<TunnelCase> const& info) {
                             return std::string(info.param.name);
                         });

}  // namespace
