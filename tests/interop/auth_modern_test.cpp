// The modern authentication profile with real peers that refuse the classic
// answers: Apache 2.4's mod_auth_digest (qop required), lighttpd with SHA-256
// Digest, squid's digest_file_auth (challenges with qop="auth") and squid with
// Samba's ntlm_auth, whose winbindd accepts NTLMv2 only. Each row downloads a
// file and compares it byte for byte, or expects the refusal (401 or 407).

#include <gtest/gtest.h>

#include <ostream>
#include <string>

#include "auth_peers.h"
#include "modern_peers.h"
#include "support/Nginx.h"

using QZ_HTTP::KvDownloaderConfig;
using QZ_HTTP::KvSimpleString;

namespace {

int const kModern = KvDownloaderConfig::ModernAuth;
int const kClassic = KvDownloaderConfig::ClassicAuth;

bool contains(std::string const& text, std::string const& part) {
    return text.find(part) != std::string::npos;
}

// name=value in a logged Authorization header, the value bare or quoted; the
// origins' logs escape a quote as \", squid's as %22.
bool hasParam(std::string const& line, std::string const& name, std::string const& value) {
    for (char const* quote : {"", "\\\"", "%22"})
        if (contains(line, name + "=" + quote + value + quote)) return true;
    return false;
}

std::string joined(std::vector<std::string> const& lines) {
    std::string all;
    for (std::string const& line : lines) all += line + "\n";
    return all;
}

void expectOutcome(qztest::Fetched const& f, int result, std::string const& body) {
    EXPECT_EQ(result, f.result);
    if (result != 0) return;
    EXPECT_EQ(static_cast<long long>(body.size()), f.bodyBytes);
    EXPECT_TRUE(f.body == body) << "body differs";
}

// ---- Digest origins: Apache (MD5, qop required) and lighttpd (SHA-256)

enum class Origin { Apache, LighttpdSha256 };

struct OriginCase {
    char const* name;
    Origin origin;
    int profile;
    char const* password;
    int result;  // 0: the body arrives byte for byte
};

void PrintTo(OriginCase const& c, std::ostream* os) { *os << c.name; }

class ModernDigestOrigin : public ::testing::TestWithParam<OriginCase> {
protected:
    std::string const body = qztest::randomBytes(50000, 31);
    KvDownloaderConfig config;
};

TEST_P(ModernDigestOrigin, Downloads) {
    OriginCase const& c = GetParam();
    config.setAuthProfile(c.profile);
    config.setUsername(KvSimpleString("alice"));
    config.setPassword(KvSimpleString(c.password));
    std::string const right = "Wonder land";
    // The answer that ended the exchange, and the status it got.
    std::string last, status, logs;
    if (c.origin == Origin::Apache) {
        QZ_REQUIRE_PEER(qztest::ApacheDigest::binary());
        qztest::ApacheDigest apache;
        apache.addUser("alice", right);
        ASSERT_TRUE(apache.addFile("/private/file.bin", body));
        ASSERT_TRUE(apache.start()) << apache.logs();
        expectOutcome(qztest::fetch(config, apache.url("/private/file.bin"), body.size()), c.result,
                      body);
        apache.stop();                                            // flushes the access log
        std::vector<std::string> const log = apache.accessLog();  // "LINE|AUTHORIZATION|STATUS"
        // The start-up probe's empty connection is logged too, as a 408 without a request
        // line, and may come last: the download's requests are the GET lines.
        for (std::string const& line : log)
            if (contains(line, "GET /private/file.bin")) last = line;
        ASSERT_FALSE(last.empty()) << joined(log) << apache.logs();
        status = last.substr(last.rfind('|') + 1);
        logs = joined(log) + apache.logs();
    } else {
        QZ_REQUIRE_PEER(qztest::Lighttpd::binary());
        qztest::Lighttpd lighttpd;
        lighttpd.setSha256();
        lighttpd.addDigestUser("alice", "qz realm", right);
        ASSERT_TRUE(lighttpd.addFile("/private/file.bin", body));
        ASSERT_TRUE(lighttpd.start()) << lighttpd.logs();
        expectOutcome(qztest::fetch(config, lighttpd.url("/private/file.bin"), body.size()),
                      c.result, body);
        lighttpd.stop();                                            // flushes the access log
        std::vector<std::string> const log = lighttpd.accessLog();  // "STATUS LINE AUTHORIZATION"
        ASSERT_FALSE(log.empty()) << lighttpd.logs();
        last = log.back();
        status = last.substr(0, last.find(' '));
        logs = joined(log) + lighttpd.logs();
    }
    EXPECT_EQ(std::to_string(c.result == 0 ? 200 : c.result), status) << logs;
    if (c.profile == kModern) {
        // The last request carried a Digest answer with qop=auth (and, for lighttpd,
        // the challenge's algorithm), whether the password was right or not.
        EXPECT_TRUE(contains(last, "Digest ") && hasParam(last, "username", "alice")) << logs;
        EXPECT_TRUE(hasParam(last, "qop", "auth")) << logs;
        if (c.origin == Origin::LighttpdSha256) {
            EXPECT_TRUE(hasParam(last, "algorithm", "SHA-256")) << logs;
        }
    } else if (c.origin == Origin::Apache) {
        // Refused for the missing qop, not for a wrong response.
        EXPECT_TRUE(contains(logs, "RFC 2069 is no longer supported")) << logs;
    }
}

OriginCase const kOriginCases[] = {
    {"ApacheModern", Origin::Apache, kModern, "Wonder land", 0},
    {"ApacheModernWrongPassword", Origin::Apache, kModern, "Wonder Land", 401},
    // Apache 2.4 refuses the RFC 2069 answer (no qop), right password or not.
    {"ApacheClassicRefused", Origin::Apache, kClassic, "Wonder land", 401},
    {"LighttpdSha256Modern", Origin::LighttpdSha256, kModern, "Wonder land", 0},
    {"LighttpdSha256ModernWrongPassword", Origin::LighttpdSha256, kModern, "wonder land", 401},
    // The classic profile has MD5 only: it cannot answer an algorithm=SHA-256 challenge.
    {"LighttpdSha256ClassicRefused", Origin::LighttpdSha256, kClassic, "Wonder land", 401},
};

INSTANTIATE_TEST_SUITE_P(Peers, ModernDigestOrigin, ::testing::ValuesIn(kOriginCases),
                         [](::testing::TestParamInfo<OriginCase> const& info) {
                             return std::string(info.param.name);
                         });

// ---- squid proxies in front of nginx: Digest with qop, NTLMv2 checked by Samba

enum class Proxy { Digest, SambaNtlm };

struct ProxyCase {
    char const* name;
    Proxy proxy;
    int profile;
    bool withDomain;  // NTLM: "DOMAIN\user" rather than a bare user name
    bool rightPassword;
    int result;  // 0: the body arrives byte for byte
};

void PrintTo(ProxyCase const& c, std::ostream* os) { *os << c.name; }

class ModernSquidProxy : public ::testing::TestWithParam<ProxyCase> {
protected:
    void SetUp() override {
        QZ_REQUIRE_PEER(qztest::Nginx::binary());
        QZ_REQUIRE_PEER(qztest::Squid::binary());
        ASSERT_TRUE(nginx.addFile("/file.bin", body));
        ASSERT_TRUE(nginx.start()) << nginx.errorLog();
        config.setUseProxy(1);
        config.setProxyType(KvDownloaderConfig::HttpProxy);
        config.setProxy(KvSimpleString("127.0.0.1"));
    }

    std::string const password = "Proxy pass-7";
    std::string const body = qztest::randomBytes(60000, 32);
    qztest::Nginx nginx;
    KvDownloaderConfig config;
};

TEST_P(ModernSquidProxy, Downloads) {
    ProxyCase const& c = GetParam();
    // Declared before squid: winbindd stops after the helpers that talk to it.
    qztest::SambaWinbind winbind;
    qztest::Squid squid;
    std::string user = "bob";
    if (c.proxy == Proxy::Digest) {
        std::string const helper = qztest::findProgram("digest_file_auth");
        QZ_REQUIRE_PEER(helper);
        std::string const users = squid.dir() + "/digest";
        ASSERT_TRUE(qztest::writeFile(users, "bob:" + password + "\n"));
        squid.addConfig("auth_param digest program " + helper + " " + users +
                        "\nauth_param digest children 2 startup=1\n"
                        "auth_param digest realm qz digest\n"
                        // A second log with the Proxy-Authorization header (URL-escaped).
                        "logformat qzauth %>Hs %{Proxy-Authorization}>h\naccess_log stdio:" +
                        squid.dir() + "/auth.log qzauth");
    } else {
        QZ_REQUIRE_WINBIND();
        ASSERT_TRUE(winbind.start(password)) << winbind.why() << "\n" << winbind.logs();
        squid.addConfig(winbind.squidConfig());
        user = c.withDomain ? winbind.domain() + "\\" + winbind.user() : winbind.user();
    }
    ASSERT_TRUE(squid.start()) << squid.logs();
    config.setProxyPort(squid.port());
    config.setAuthProfile(c.profile);
    config.setProxyUsername(KvSimpleString(user.c_str()));
    std::string const sent = c.rightPassword ? password : password + "!";
    config.setProxyPassword(KvSimpleString(sent.c_str()));
    expectOutcome(qztest::fetch(config, nginx.url("/file.bin"), body.size()), c.result, body);

    squid.stop();  // flushes the access log; its helpers end with it
    int requests = 0, last = 0;
    for (std::string const& line : squid.accessLog()) {  // "CLIENTPORT STATUS URL"
        if (!contains(line, "/file.bin")) continue;      // not the start-up probe
        ++requests;
        last = std::stoi(line.substr(line.find(' ') + 1));
    }
    EXPECT_EQ(c.result == 0 ? 200 : c.result, last) << squid.logs();
    if (c.proxy == Proxy::Digest) {
        // squid challenges with qop="auth": the last answer used it.
        std::string const log = qztest::readFile(squid.dir() + "/auth.log");
        size_t const at = log.rfind("Digest");
        ASSERT_NE(std::string::npos, at) << log;
        EXPECT_TRUE(hasParam(log.substr(at), "qop", "auth")) << log;
    }
    if (c.proxy == Proxy::SambaNtlm) {
        winbind.stop();
        // Bare request, type-1 and type-3: the handshake got as far as the answer.
        EXPECT_GE(requests, 3) << squid.logs();
        // Samba refuses an NTLMv1 answer for being one, whatever the password.
        EXPECT_EQ(c.profile == kClassic, contains(winbind.logs(), "NTLMv1 passwords NOT PERMITTED"))
            << winbind.logs();
    }
}

ProxyCase const kProxyCases[] = {
    {"DigestModern", Proxy::Digest, kModern, false, true, 0},
    {"DigestModernWrongPassword", Proxy::Digest, kModern, false, false, 407},
    {"SambaNtlmModernDomainUser", Proxy::SambaNtlm, kModern, true, true, 0},
    {"SambaNtlmModernBareUser", Proxy::SambaNtlm, kModern, false, true, 0},
    {"SambaNtlmModernWrongPassword", Proxy::SambaNtlm, kModern, true, false, 407},
    // Samba's default is NTLMv2 only: the classic profile's NTLMv1 answer is refused.
    {"SambaNtlmClassicRefused", Proxy::SambaNtlm, kClassic, true, true, 407},
};

INSTANTIATE_TEST_SUITE_P(Peers, ModernSquidProxy, ::testing::ValuesIn(kProxyCases),
                         [](::testing::TestParamInfo<ProxyCase> const& info) {
                             return std::string(info.param.name);
                         });

}  // namespace
