// Authentication with real origin servers on loopback: nginx auth_basic,
// lighttpd mod_auth with htdigest, squid as an NTLM accelerator in front of
// nginx, and the suite's NTLM origin, which checks the LM and NT (or NTLMv2)
// responses with impacket. Each row downloads a file and compares it byte for
// byte, or expects 401 for a wrong password.

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

#include "auth/KvNTLMAuthenticator.h"
#include "auth_peers.h"
#include "support/Nginx.h"

using QZ_HTTP::KvDownloaderConfig;
using QZ_HTTP::KvSimpleString;

namespace {

void setCredentials(KvDownloaderConfig& config, char const* user, char const* password) {
    config.setUsername(KvSimpleString(user));
    config.setPassword(KvSimpleString(password));
}

void expectBody(qztest::Fetched const& f, std::string const& expected) {
    EXPECT_EQ(0, f.result);
    EXPECT_EQ(static_cast<long long>(expected.size()), f.bodyBytes);
    EXPECT_TRUE(f.body == expected) << "body differs";
}

// ---- nginx auth_basic

class NginxBasicAuth : public ::testing::Test {
protected:
    void SetUp() override {
        QZ_REQUIRE_PEER(qztest::Nginx::binary());
        std::string const htpasswd = qztest::findProgram("htpasswd");
        QZ_REQUIRE_PEER(htpasswd);
        std::string const users = nginx.dir() + "/htpasswd";
        ASSERT_EQ(0, qztest::runProgram({htpasswd, "-bc", users, "alice", "open sesame"}));
        ASSERT_EQ(0, chmod(users.c_str(), 0644));  // read by the worker, another user
        ASSERT_TRUE(nginx.addFile("/private/file.bin", body));
        nginx.addServerConfig(
            "location /private/ { auth_basic \"qz basic\"; "
            "auth_basic_user_file " +
            users + "; }");
        ASSERT_TRUE(nginx.start()) << nginx.errorLog();
    }

    std::string const body = qztest::randomBytes(70000, 11);
    qztest::Nginx nginx;
    KvDownloaderConfig config;
};

TEST_F(NginxBasicAuth, GoodPasswordDownloads) {
    setCredentials(config, "alice", "open sesame");
    expectBody(qztest::fetch(config, nginx.url("/private/file.bin"), body.size()), body);
}

TEST_F(NginxBasicAuth, WrongPasswordEndsWith401) {
    setCredentials(config, "alice", "open sesame!");
    EXPECT_EQ(401, qztest::fetch(config, nginx.url("/private/file.bin"), body.size()).result);
}

// ---- lighttpd htdigest

class LighttpdDigestAuth : public ::testing::Test {
protected:
    void SetUp() override {
        QZ_REQUIRE_PEER(qztest::Lighttpd::binary());
        lighttpd.setRealm("qz, digest realm");  // a comma and blanks inside the quoted realm
        lighttpd.addDigestUser("alice", "qz, digest realm", "CircleOfLife");
        ASSERT_TRUE(lighttpd.addFile("/private/file.bin", body));
        ASSERT_TRUE(lighttpd.start()) << lighttpd.logs();
    }

    std::string const body = qztest::randomBytes(40000, 12);
    qztest::Lighttpd lighttpd;
    KvDownloaderConfig config;
};

TEST_F(LighttpdDigestAuth, GoodPasswordDownloads) {
    setCredentials(config, "alice", "CircleOfLife");
    qztest::Fetched const f = qztest::fetch(config, lighttpd.url("/private/file.bin"), body.size());
    expectBody(f, body);
    if (f.result != 0) ADD_FAILURE() << lighttpd.logs();
}

// The server offers Digest only: after the refused answer the password is not sent
// again as Basic, so lighttpd sees the bare request and the Digest answer, nothing more.
TEST_F(LighttpdDigestAuth, WrongPasswordEndsWith401) {
    setCredentials(config, "alice", "circleoflife");
    EXPECT_EQ(401, qztest::fetch(config, lighttpd.url("/private/file.bin"), body.size()).result);
    lighttpd.stop();  // flushes the access log
    std::vector<std::string> const log = lighttpd.accessLog();
    std::string all;
    for (std::string const& line : log) all += line + "\n";
    ASSERT_EQ(2u, log.size()) << all;
    EXPECT_EQ(std::string::npos, all.find("Basic")) << all;
    EXPECT_NE(std::string::npos, log[1].find(" Digest username=")) << all;
}

// ---- the suite's NTLM origin (responses checked with impacket)

class OwnNtlmOrigin : public ::testing::Test {
protected:
    void SetUp() override {
        if (qztest::NtlmOrigin::interpreter().empty()) {
            if (qztest::interopRequired()) FAIL() << "/usr/bin/python3 with impacket missing";
            GTEST_SKIP() << "/usr/bin/python3 with impacket not installed";
        }
        options.user = "alice";
        options.password = "S3cret!Passw0rd-long";  // over 14 characters
        options.domain = "CORP";
    }

    // The type-1 and the accepted type-3 message arrived on one connection.
    void expectHandshakeOnOneConnection() {
        std::string type1Conn, type3Conn;
        for (std::string const& e : origin.events()) {
            std::string const conn = e.substr(0, e.find(' '));
            if (e.find(" type1") != std::string::npos) type1Conn = conn;
            if (e.find(" type3 accepted") != std::string::npos) type3Conn = conn;
        }
        EXPECT_FALSE(type3Conn.empty()) << "no accepted type-3 message";
        EXPECT_EQ(type1Conn, type3Conn);
    }

    std::string events() const {
        std::string all;
        for (std::string const& e : origin.events()) all += e + "\n";
        return all;
    }

    std::string const body = qztest::randomBytes(100000, 13);
    qztest::NtlmOrigin::Options options;
    qztest::NtlmOrigin origin;
    KvDownloaderConfig config;
};

TEST_F(OwnNtlmOrigin, UnicodeTextsAndGoodPassword) {
    ASSERT_TRUE(origin.start(options, body));
    setCredentials(config, "CORP\\alice", "S3cret!Passw0rd-long");
    expectBody(qztest::fetch(config, origin.url("/file.bin"), body.size()), body);
    expectHandshakeOnOneConnection();
    EXPECT_NE(std::string::npos, events().find("domain=CORP user=alice host= lm=ok nt=ok"))
        << events();
}

TEST_F(OwnNtlmOrigin, OemTextsAndEmptyChallengeBody) {
    options.oem = true;
    options.emptyType2Body = true;  // the type-2 response announces Content-Length: 0
    ASSERT_TRUE(origin.start(options, body));
    setCredentials(config, "CORP\\alice", "S3cret!Passw0rd-long");
    expectBody(qztest::fetch(config, origin.url("/file.bin"), body.size()), body);
    expectHandshakeOnOneConnection();
}

TEST_F(OwnNtlmOrigin, WrongPasswordEndsWith401) {
    ASSERT_TRUE(origin.start(options, body));
    setCredentials(config, "CORP\\alice", "S3cret!Passw0rd-lonG");  // differs after 14 characters
    EXPECT_EQ(401, qztest::fetch(config, origin.url("/file.bin"), body.size()).result);
    std::string const log = events();
    // The LM response uses 14 characters only, so it still matches; the NT one does not.
    EXPECT_NE(std::string::npos,
              log.find("type3 refused domain=CORP user=alice host= lm=ok nt=bad"))
        << log;
    EXPECT_EQ(std::string::npos, log.find("accepted")) << log;
    // The server offers NTLM only: the password never goes out as Basic.
    EXPECT_EQ(std::string::npos, log.find("(Basic)")) << log;
}

// ---- the v2-only NTLM origin (NTLMv2 responses checked with impacket)

TEST_F(OwnNtlmOrigin, V2OnlyRefusesTheClassicAnswer) {
    options.v2Only = true;
    ASSERT_TRUE(origin.start(options, body));
    setCredentials(config, "CORP\\alice", "S3cret!Passw0rd-long");
    EXPECT_EQ(401, qztest::fetch(config, origin.url("/file.bin"), body.size()).result);
    std::string const log = events();
    EXPECT_NE(std::string::npos, log.find("type3 refused domain=CORP user=alice host= v1")) << log;
    EXPECT_EQ(std::string::npos, log.find("accepted")) << log;
}

// A raw HTTP/1.1 client on one loopback connection: each request carries an
// Authorization line; the answer's status and its NTLM challenge are read.
class RawConnection {
public:
    explicit RawConnection(unsigned short port) : m_fd(socket(AF_INET, SOCK_STREAM, 0)) {
        timeval const limit = {10, 0};  // no hang when the server stops answering
        setsockopt(m_fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof(limit));
        sockaddr_in a = {};
        a.sin_family = AF_INET;
        a.sin_port = htons(port);
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        m_connected = connect(m_fd, reinterpret_cast<sockaddr*>(&a), sizeof(a)) == 0;
    }
    ~RawConnection() { close(m_fd); }
    bool connected() const { return m_connected; }

    struct Answer {
        int status = -1;
        std::string challenge;  // Base64 after "WWW-Authenticate: NTLM ", if any
    };

    Answer get(std::string const& authorization) {
        std::string const request =
            "GET /file.bin HTTP/1.1\r\nHost: 127.0.0.1\r\n"
            "Authorization: " +
            authorization + "\r\n\r\n";
        Answer a;
        if (send(m_fd, request.data(), request.size(), MSG_NOSIGNAL) !=
            static_cast<ssize_t>(request.size()))
            return a;
        size_t end;
        while ((end = m_data.find("\r\n\r\n")) == std::string::npos)
            if (!_more()) return a;
        std::string const head = m_data.substr(0, end + 2);
        m_data.erase(0, end + 4);
        size_t const length = _number(head, "\r\nContent-Length: ");
        while (m_data.size() < length)
            if (!_more()) return a;
        m_data.erase(0, length);
        a.status = std::atoi(head.c_str() + head.find(' ') + 1);
        std::string const key = "\r\nWWW-Authenticate: NTLM ";
        size_t const at = head.find(key);
        if (at != std::string::npos) {
            size_t const from = at + key.size();
            a.challenge = head.substr(from, head.find("\r\n", from) - from);
        }
        return a;
    }

private:
    bool _more() {
        char buf[4096];
        ssize_t const n = recv(m_fd, buf, sizeof(buf), 0);
        if (n <= 0) return false;
        m_data.append(buf, static_cast<size_t>(n));
        return true;
    }
    static size_t _number(std::string const& head, std::string const& key) {
        size_t const at = head.find(key);
        return at == std::string::npos ? 0 : std::strtoul(head.c_str() + at + key.size(), 0, 10);
    }

    int m_fd;
    bool m_connected = false;
    std::string m_data;
};

// The modern profile's messages straight on a connection (no downloader): impacket
// verifies the NTLMv2 and LMv2 responses to its target information and timestamp.
TEST_F(OwnNtlmOrigin, V2OnlyVerifiesTheModernAnswer) {
    options.v2Only = true;
    ASSERT_TRUE(origin.start(options, body));
    struct Case {
        char const* password;
        int status;
        char const* event;
    } const cases[] = {
        {"S3cret!Passw0rd-long", 200,
         "type3 accepted domain=CORP user=alice host=WS7 v2 ntv2=ok lmv2=ok"},
        {"S3cret!Passw0rd-lonG", 401,
         "type3 refused domain=CORP user=alice host=WS7 v2 ntv2=bad lmv2=bad"},
    };
    QZ_HTTP::KvNTLMAuthenticator ntlm;
    for (Case const& c : cases) {
        SCOPED_TRACE(c.password);
        RawConnection conn(origin.port());
        ASSERT_TRUE(conn.connected());
        RawConnection::Answer const type2 =
            conn.get(std::string("NTLM ") + ntlm.getMsg1v2().c_str());
        ASSERT_EQ(401, type2.status);
        ASSERT_FALSE(type2.challenge.empty()) << events();
        KvSimpleString const type3 =
            ntlm.getMsg3v2("CORP", "WS7", "alice", c.password, type2.challenge.c_str());
        ASSERT_FALSE(type3.empty());
        EXPECT_EQ(c.status, conn.get(std::string("NTLM ") + type3.c_str()).status);
        EXPECT_NE(std::string::npos, events().find(c.event)) << events();
    }
}

// The downloader with the modern profile answers the v2-only origin, with a domain and
// with a bare user name (no domain sent: the server takes its own).
TEST_F(OwnNtlmOrigin, V2OnlyDownloadsWithTheModernProfile) {
    options.v2Only = true;
    options.domain = "";
    ASSERT_TRUE(origin.start(options, body));
    config.setAuthProfile(KvDownloaderConfig::ModernAuth);
    for (char const* user : {"CORP\\alice", "alice"}) {
        SCOPED_TRACE(user);
        setCredentials(config, user, "S3cret!Passw0rd-long");
        expectBody(qztest::fetch(config, origin.url("/file.bin"), body.size()), body);
    }
    std::string const log = events();
    EXPECT_NE(std::string::npos, log.find("type3 accepted domain=CORP user=alice host= v2")) << log;
    EXPECT_NE(std::string::npos, log.find("type3 accepted domain= user=alice host= v2")) << log;
    EXPECT_EQ(std::string::npos, log.find("refused")) << log;
}

// ---- squid as an NTLM origin front (accelerator) for nginx

TEST(SquidAcceleratorNtlm, DownloadsOnOneConnection) {
    QZ_REQUIRE_PEER(qztest::Nginx::binary());
    QZ_REQUIRE_PEER(qztest::Squid::binary());
    std::string const helper = qztest::findProgram("ntlm_fake_auth");
    QZ_REQUIRE_PEER(helper);
    std::string const body = qztest::randomBytes(50000, 14);
    qztest::Nginx nginx;
    ASSERT_TRUE(nginx.addFile("/file.bin", body));
    ASSERT_TRUE(nginx.start()) << nginx.errorLog();
    qztest::Squid squid;
    squid.setAccelerator(nginx.port());
    squid.addConfig("auth_param ntlm program " + helper + "\nauth_param ntlm children 2 startup=1");
    ASSERT_TRUE(squid.start()) << squid.logs();

    KvDownloaderConfig config;
    setCredentials(config, "CORP\\alice", "secret");
    std::string const url = "http://127.0.0.1:" + std::to_string(squid.port()) + "/file.bin";
    expectBody(qztest::fetch(config, url, body.size()), body);

    squid.stop();  // flushes the access log
    std::vector<std::string> const log = squid.accessLog();
    ASSERT_GE(log.size(), 2u) << squid.logs();
    std::string const& last = log.back();
    std::string const& challenge = log[log.size() - 2];
    EXPECT_NE(std::string::npos, last.find(" 200 ")) << last;
    EXPECT_NE(std::string::npos, challenge.find(" 401 ")) << challenge;
    // Same client port: the type-2 challenge and the answer shared the connection.
    EXPECT_EQ(challenge.substr(0, challenge.find(' ')), last.substr(0, last.find(' ')));
}

}  // namespace
