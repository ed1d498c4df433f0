// Request bodies through squid with authentication, by KvDownloader::perform: squid as
// a proxy asking for Basic (basic_ncsa_auth), Digest (digest_file_auth) or NTLM
// (ntlm_fake_auth, the real three-message handshake), and squid as an accelerator in
// front of the origin asking for NTLM itself, both before lighttpd's echo CGI program.
// The request that squid finally passes on must carry the whole body; a final 407 is
// result 0 with squid's page. The ModernSquidProxy rows check NTLMv2 answers with
// Samba's winbindd (they share its socket: run them one at a time). Expected values:
// the bytes the test made, the program's echo and squid's access log.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <ostream>
#include <string>
#include <vector>

#include "auth_peers.h"
#include "download/KvDownloaderConfig.h"
#include "http/KvRequest.h"
#include "http/KvResponse.h"
#include "modern_peers.h"
#include "perform_peers.h"

using QZ_HTTP::KvDownloaderConfig;
using QZ_HTTP::KvRequest;
using QZ_HTTP::KvSimpleString;
using qztest::CgiEcho;
using qztest::contains;
using qztest::Echo;
using qztest::joined;
using qztest::Performed;
using qztest::str;

namespace {

// The statuses squid logged for requests to the echo program, in order (its log lines
// are "CLIENTPORT STATUS URL"; the start-up probe has no URL of that kind).
std::vector<int> echoStatuses(qztest::Squid const& squid) {
    std::vector<int> out;
    for (std::string const& line : squid.accessLog())
        if (contains(line, "/cgi/echo")) out.push_back(std::stoi(line.substr(line.find(' ') + 1)));
    return out;
}

std::string statusText(std::vector<int> const& statuses) {
    std::string s;
    for (int status : statuses) s += std::to_string(status) + " ";
    return s;
}

// A request with bytes as its body, from memory or from a rewindable chunked source.
struct Upload {
    std::string bytes;
    size_t at = 0;

    void attach(KvRequest& request, bool chunked) {
        if (!chunked) {
            request.setBody(bytes.data(), bytes.size());
            return;
        }
        request.setBodySource(
            [this](char* buf, size_t room) {
                size_t const n = std::min({room, size_t(3000), bytes.size() - at});
                memcpy(buf, bytes.data() + at, n);
                at += n;
                return static_cast<long>(n);
            },
            -1,
            [this] {
                at = 0;
                return true;
            });
    }
};

// The echo of a request that reached the program with body bytes, the proxy's
// credentials kept by squid.
void expectEcho(Performed const& p, char const* method, std::string const& bytes) {
    EXPECT_EQ(0, p.result);
    ASSERT_EQ(200, p.status()) << p.body;
    Echo const e = qztest::parseEcho(p.body);
    ASSERT_TRUE(e.parsed) << p.body;
    EXPECT_EQ(method, e.method);
    EXPECT_EQ("/cgi/echo", e.uri);
    EXPECT_EQ(static_cast<long long>(bytes.size()), e.bodyBytes);
    EXPECT_EQ(qztest::sha256Hex(bytes), e.bodySha256);
    EXPECT_EQ("(none)", e.header("Proxy-Authorization"));
    EXPECT_EQ("(none)", e.header("Authorization"));
}

enum class Scheme { Basic, Digest, Ntlm };

int const kBasic = KvDownloaderConfig::AuthBasic;
int const kDigest = KvDownloaderConfig::AuthDigest;
int const kNtlm = KvDownloaderConfig::AuthNtlm;

struct ProxyCase {
    char const* name;
    Scheme scheme;
    char const* method;
    bool chunked;
    bool rightPassword;
    int schemes;              // setProxyAuthSchemes; 0: left at its default
    int status;               // the final status
    std::vector<int> logged;  // squid's statuses of the requests, in order
};

void PrintTo(ProxyCase const& c, std::ostream* os) { *os << c.name; }

std::vector<ProxyCase> const kProxyCases = {
    {"BasicPost", Scheme::Basic, "POST", false, true, 0, 200, {407, 200}},
    {"BasicPutChunked", Scheme::Basic, "PUT", true, true, 0, 200, {407, 200}},
    {"BasicWrongPassword", Scheme::Basic, "POST", false, false, 0, 407, {407, 407}},
    {"BasicNotInMask", Scheme::Basic, "POST", false, true, kDigest | kNtlm, 407, {407}},
    {"DigestPost", Scheme::Digest, "POST", false, true, 0, 200, {407, 200}},
    {"DigestPutChunked", Scheme::Digest, "PUT", true, true, 0, 200, {407, 200}},
    {"DigestWrongPassword", Scheme::Digest, "POST", false, false, 0, 407, {407, 407}},
    {"DigestOnlyInMask", Scheme::Digest, "POST", false, true, kDigest, 200, {407, 200}},
    {"NtlmPost", Scheme::Ntlm, "POST", false, true, 0, 200, {407, 407, 200}},
    {"NtlmPutChunked", Scheme::Ntlm, "PUT", true, true, 0, 200, {407, 407, 200}},
    {"NtlmNotInMask", Scheme::Ntlm, "POST", false, true, kBasic | kDigest, 407, {407}},
};

class PerformSquidProxy : public ::testing::TestWithParam<ProxyCase> {
protected:
    void SetUp() override {
        QZ_REQUIRE_PEER(CgiEcho::binary(CgiEcho::Lighttpd));
        QZ_REQUIRE_PEER(qztest::Squid::binary());
        ASSERT_TRUE(origin.start()) << origin.logs();
        config.setUseProxy(1);
        config.setProxyType(KvDownloaderConfig::HttpProxy);
        config.setProxy(str("127.0.0.1"));
    }

    // The auth_param lines of a scheme, its user file in squid's directory.
    std::string authConfig(Scheme scheme) {
        std::string const d = squid.dir();
        switch (scheme) {
            case Scheme::Basic:
                EXPECT_EQ(0, qztest::runProgram({qztest::findProgram("htpasswd"), "-bc",
                                                 d + "/basic", "bob", password}));
                return "auth_param basic program " + qztest::findProgram("basic_ncsa_auth") + " " +
                       d + "/basic\nauth_param basic children 2 startup=1\n" +
                       "auth_param basic realm qz proxy";
            case Scheme::Digest:
                EXPECT_TRUE(qztest::writeFile(d + "/digest", "bob:" + password + "\n"));
                return "auth_param digest program " + qztest::findProgram("digest_file_auth") +
                       " " + d + "/digest\nauth_param digest children 2 startup=1\n" +
                       "auth_param digest realm qz digest";
            case Scheme::Ntlm:
                return "auth_param ntlm program " + qztest::findProgram("ntlm_fake_auth") +
                       "\nauth_param ntlm children 2 startup=1";
        }
        return "";
    }

    std::string const password = "proxy pass-9";
    CgiEcho origin{CgiEcho::Lighttpd};
    qztest::Squid squid;
    KvDownloaderConfig config;
    Upload upload;
};

TEST_P(PerformSquidProxy, ForwardedRequestCarriesTheBody) {
    ProxyCase const& c = GetParam();
    for (char const* helper : {"basic_ncsa_auth", "digest_file_auth", "ntlm_fake_auth", "htpasswd"})
        QZ_REQUIRE_PEER(qztest::findProgram(helper));
    squid.addConfig(authConfig(c.scheme));
    ASSERT_TRUE(squid.start()) << squid.logs();
    config.setProxyPort(squid.port());
    config.setProxyUsername(str("bob"));
    config.setProxyPassword(str(c.rightPassword ? password : password + "!"));
    if (c.schemes != 0) config.setProxyAuthSchemes(c.schemes);

    upload.bytes = qztest::randomBytes(100000, 91);
    KvRequest request(str(origin.url("/cgi/echo")));
    ASSERT_EQ(1, request.setMethod(c.method));
    upload.attach(request, c.chunked);
    Performed const p = qztest::perform(config, request);
    if (c.status == 200) {
        expectEcho(p, c.method, upload.bytes);
    } else {
        EXPECT_EQ(0, p.result);
        EXPECT_EQ(407, p.status());
        EXPECT_TRUE(contains(p.body, "Cache Access Denied")) << p.body;
        EXPECT_EQ(0u, p.header("X-Squid-Error").find("ERR_CACHE_ACCESS_DENIED"));
        EXPECT_FALSE(p.header("Proxy-Authenticate").empty());
    }
    squid.stop();  // flushes the access log
    EXPECT_EQ(statusText(c.logged), statusText(echoStatuses(squid))) << joined(squid.accessLog());
}

INSTANTIATE_TEST_SUITE_P(Cases, PerformSquidProxy, ::testing::ValuesIn(kProxyCases),
                         [](auto const& info) { return std::string(info.param.name); });

// ---- squid as an NTLM origin (accelerator) in front of the echo program

class PerformSquidNtlmOrigin : public ::testing::TestWithParam<bool> {};

TEST_P(PerformSquidNtlmOrigin, AcceptedRequestCarriesTheBody) {
    bool const chunked = GetParam();
    QZ_REQUIRE_PEER(CgiEcho::binary(CgiEcho::Lighttpd));
    QZ_REQUIRE_PEER(qztest::Squid::binary());
    QZ_REQUIRE_PEER(qztest::findProgram("ntlm_fake_auth"));
    CgiEcho origin(CgiEcho::Lighttpd);
    ASSERT_TRUE(origin.start()) << origin.logs();
    qztest::Squid squid;
    squid.setAccelerator(origin.port());
    squid.addConfig("auth_param ntlm program " + qztest::findProgram("ntlm_fake_auth") +
                    "\nauth_param ntlm children 2 startup=1");
    ASSERT_TRUE(squid.start()) << squid.logs();

    KvDownloaderConfig config;
    config.setUsername(str("dave"));
    config.setPassword(str("any pass"));
    Upload upload;
    upload.bytes = qztest::randomBytes(80000, 92);
    KvRequest request(str("http://127.0.0.1:" + std::to_string(squid.port()) + "/cgi/echo"));
    ASSERT_EQ(1, request.setMethod("POST"));
    upload.attach(request, chunked);
    expectEcho(qztest::perform(config, request), "POST", upload.bytes);
    squid.stop();
    EXPECT_EQ("401 401 200 ", statusText(echoStatuses(squid))) << joined(squid.accessLog());
}

INSTANTIATE_TEST_SUITE_P(Bodies, PerformSquidNtlmOrigin, ::testing::Values(false, true),
                         [](auto const& info) {
                             return std::string(info.param ? "Chunked" : "ContentLength");
                         });

// ---- NTLMv2 checked by Samba's winbindd: squid as proxy, and as the origin's front.
// Named ModernSquidProxy: winbindd's socket path is fixed, so these run one at a time.

struct SambaCase {
    char const* name;
    bool accelerator;  // squid answers 401 as the origin; else 407 as the proxy
    bool chunked;
};

void PrintTo(SambaCase const& c, std::ostream* os) { *os << c.name; }

class ModernSquidProxyPerform : public ::testing::TestWithParam<SambaCase> {};

TEST_P(ModernSquidProxyPerform, NtlmV2RequestCarriesTheBody) {
    SambaCase const& c = GetParam();
    QZ_REQUIRE_PEER(CgiEcho::binary(CgiEcho::Lighttpd));
    QZ_REQUIRE_PEER(qztest::Squid::binary());
    QZ_REQUIRE_WINBIND();
    std::string const password = "Samba pass-5";
    CgiEcho origin(CgiEcho::Lighttpd);
    ASSERT_TRUE(origin.start()) << origin.logs();
    // Declared before squid: winbindd stops after the helpers that talk to it.
    qztest::SambaWinbind winbind;
    ASSERT_TRUE(winbind.start(password)) << winbind.why() << "\n" << winbind.logs();
    qztest::Squid squid;
    if (c.accelerator) squid.setAccelerator(origin.port());
    squid.addConfig(winbind.squidConfig());
    ASSERT_TRUE(squid.start()) << squid.logs();

    KvDownloaderConfig config;
    config.setAuthProfile(KvDownloaderConfig::ModernAuth);
    std::string const user = winbind.domain() + "\\" + winbind.user();
    std::string url = origin.url("/cgi/echo");
    if (c.accelerator) {
        config.setUsername(str(user));
        config.setPassword(str(password));
        url = "http://127.0.0.1:" + std::to_string(squid.port()) + "/cgi/echo";
    } else {
        config.setUseProxy(1);
        config.setProxyType(KvDownloaderConfig::HttpProxy);
        config.setProxy(str("127.0.0.1"));
        config.setProxyPort(squid.port());
        config.setProxyUsername(str(user));
        config.setProxyPassword(str(password));
    }
    Upload upload;
    upload.bytes = qztest::randomBytes(90000, 93);
    KvRequest request{str(url)};
    ASSERT_EQ(1, request.setMethod("POST"));
    upload.attach(request, c.chunked);
    expectEcho(qztest::perform(config, request), "POST", upload.bytes);
    squid.stop();
    std::string const challenge = c.accelerator ? "401 401 200 " : "407 407 200 ";
    EXPECT_EQ(challenge, statusText(echoStatuses(squid))) << joined(squid.accessLog());
    winbind.stop();
    EXPECT_FALSE(contains(winbind.logs(), "NTLMv1 passwords NOT PERMITTED")) << winbind.logs();
}

SambaCase const kSambaCases[] = {
    {"ProxyPost", false, false},
    {"ProxyPostChunked", false, true},
    {"OriginPost", true, false},
    {"OriginPostChunked", true, true},
};

INSTANTIATE_TEST_SUITE_P(Samba, ModernSquidProxyPerform, ::testing::ValuesIn(kSambaCases),
                         [](auto const& info) { return std::string(info.param.name); });

}  // namespace
