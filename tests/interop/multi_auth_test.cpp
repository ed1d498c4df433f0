// The authentication and proxy matrix through KvMulti, several transfers at once per
// multi, each on a connection of its own: Apache's Basic and Digest (qop) and the
// suite's NTLM origin (NTLMv1, and NTLMv2 only) before the echo program; squid as a
// proxy asking for Basic, Digest or NTLM; squid's CONNECT tunnels to nginx over TLS;
// SOCKS 4 and 5 (dante), SOCKS 5 with a password (microsocks), SOCKS 4a and SOCKS 5 with
// the name resolved by the proxy (IO::Socket::Socks). The ModernSquidProxy rows check
// NTLMv2 answers with Samba's winbindd (its socket is shared: one at a time). Expected
// values as in the perform tests: the bytes each request carried (the echo), the
// peers' logs, the files the test wrote.

#include <gtest/gtest.h>
#include <sys/prctl.h>
#include <sys/wait.h>

#include <algorithm>
#include <cstring>
#include <map>
#include <ostream>
#include <string>
#include <vector>

#include "auth_peers.h"
#include "download/KvDownloaderConfig.h"
#include "download/KvMulti.h"
#include "modern_peers.h"
#include "perform_peers.h"
#include "support/MultiTransfers.h"
#include "support/Nginx.h"
#include "support/TestCertificates.h"
#include "support/TimeScale.h"

using qztest::CgiEcho;
using qztest::contains;
using qztest::Echo;
using qztest::joined;
using qztest::str;
using namespace qztest::multi;

namespace {

const int kAtOnce = 4;

// kAtOnce POSTs with bodies of their own to url through one multi, all added at once;
// chunked: each body from a source of unknown length, which starts over on a rewind.
class Posts {
public:
    Posts(KvDownloaderConfig& config, std::string const& url, unsigned seed, bool chunked = false)
        : m_multi(&config), m_set(m_multi), m_at(kAtOnce, 0) {
        for (int i = 0; i < kAtOnce; ++i) {
            m_bodies.push_back(qztest::randomBytes(40000 + static_cast<size_t>(i) * 1001,
                                                   seed + static_cast<unsigned>(i)));
        }
        for (size_t i = 0; i < kAtOnce; ++i) {
            Transfer& t = m_set.make(url, nullptr);
            EXPECT_EQ(1, t.request.setMethod("POST"));
            if (chunked)
                t.request.setBodySource(
                    [this, i](char* buf, size_t room) {
                        std::string const& b = m_bodies[i];
                        size_t const n = std::min({room, size_t(3000), b.size() - m_at[i]});
                        memcpy(buf, b.data() + m_at[i], n);
                        m_at[i] += n;
                        return static_cast<long>(n);
                    },
                    -1,
                    [this, i] {
                        m_at[i] = 0;
                        return true;
                    });
            else
                t.request.setBody(m_bodies[i].data(), m_bodies[i].size());
            EXPECT_GT(m_set.start(t, kTimeOut), 0);
        }
        EXPECT_TRUE(m_set.runAll(120 * qztest::timeScale()));
    }

    Transfer& operator[](size_t i) { return m_set[i]; }
    std::string const& sent(size_t i) const { return m_bodies[i]; }

    // Every transfer got 200 and the echo of its own body; user is the one the server
    // names ("" to leave it unchecked).
    void expectEchoes(std::string const& user) {
        for (size_t i = 0; i < kAtOnce; ++i) {
            Transfer& t = m_set[i];
            SCOPED_TRACE("transfer " + std::to_string(i));
            EXPECT_EQ(1, t.doneCalls);
            EXPECT_EQ(0, t.result) << t.describe();
            ASSERT_EQ(200, t.response.getStatus()) << t.sink.body();
            Echo const e = qztest::parseEcho(t.sink.body());
            ASSERT_TRUE(e.parsed) << t.sink.body();
            EXPECT_EQ("POST", e.method);
            if (!user.empty()) {
                EXPECT_EQ(user, e.remoteUser);
            }
            EXPECT_EQ(static_cast<long long>(m_bodies[i].size()), e.bodyBytes);
            EXPECT_EQ(qztest::sha256Hex(m_bodies[i]), e.bodySha256);
            EXPECT_EQ("(none)", e.header("Proxy-Authorization"));
        }
    }

    // Every transfer ended with result 0 and this final status.
    void expectStatus(int status) {
        for (size_t i = 0; i < kAtOnce; ++i) {
            EXPECT_EQ(1, m_set[i].doneCalls);
            EXPECT_EQ(0, m_set[i].result) << m_set[i].describe();
            EXPECT_EQ(status, m_set[i].response.getStatus()) << m_set[i].sink.body();
        }
    }

private:
    KvMulti m_multi;
    TransferSet m_set;
    std::vector<std::string> m_bodies;
    std::vector<size_t> m_at;  // where each chunked source is
};

// How many of the lines contain part.
int countOf(std::vector<std::string> const& lines, std::string const& part) {
    return static_cast<int>(std::count_if(lines.begin(), lines.end(),
                                          [&](std::string const& l) { return contains(l, part); }));
}

// ---- Apache: Basic and Digest before the echo program

int const kBasic = KvDownloaderConfig::AuthBasic;
int const kDigest = KvDownloaderConfig::AuthDigest;
int const kNtlm = KvDownloaderConfig::AuthNtlm;

struct ApacheCase {
    char const* name;
    bool digest;
    bool rightPassword;
    bool preemptive;
    int schemes;  // setServerAuthSchemes; 0: left at its default
    bool chunked;
    int status;
    // Apache's log lines per transfer: without Authorization (401), with a Basic and with
    // a Digest answer, and accepted (200).
    int bare, basic, digestAnswers, accepted;
};

void PrintTo(ApacheCase const& c, std::ostream* os) { *os << c.name; }

class MultiApacheAuth : public ::testing::TestWithParam<ApacheCase> {};

TEST_P(MultiApacheAuth, EveryTransferAnswersItsChallenge) {
    ApacheCase const& c = GetParam();
    QZ_REQUIRE_PEER(CgiEcho::binary(CgiEcho::Apache));
    CgiEcho apache(CgiEcho::Apache);
    apache.addBasicUser("bob", "b pass:1");
    apache.addDigestUser("alice", "Wonder land");
    ASSERT_TRUE(apache.start()) << apache.logs();
    KvDownloaderConfig config;
    config.setAuthProfile(KvDownloaderConfig::ModernAuth);
    std::string const user = c.digest ? "alice" : "bob";
    std::string const password = c.digest ? "Wonder land" : "b pass:1";
    config.setUsername(str(user));
    config.setPassword(str(c.rightPassword ? password : password + "x"));
    if (c.preemptive) config.setPreemptiveBasic(1);
    if (c.schemes != 0) config.setServerAuthSchemes(c.schemes);
    std::string const path = c.digest ? "/digest/echo" : "/basic/echo";

    Posts posts(config, apache.url(path), 100, c.chunked);
    if (c.status == 200)
        posts.expectEchoes(user);
    else
        posts.expectStatus(c.status);

    apache.stop();
    std::vector<std::string> const log = apache.accessLog();  // "REQUEST|AUTHORIZATION|STATUS"
    std::string const line = "POST " + path + " HTTP/1.1|";
    EXPECT_EQ(kAtOnce * c.bare, countOf(log, line + "-|401")) << joined(log);
    EXPECT_EQ(kAtOnce * c.basic, countOf(log, line + "Basic ")) << joined(log);
    EXPECT_EQ(kAtOnce * c.digestAnswers, countOf(log, line + "Digest ")) << joined(log);
    EXPECT_EQ(kAtOnce * c.accepted, countOf(log, "|200")) << joined(log);
    EXPECT_EQ(kAtOnce * (c.bare + c.basic + c.digestAnswers), countOf(log, line)) << joined(log);
    // Every Digest answer with qop (Apache takes no other).
    EXPECT_EQ(kAtOnce * c.digestAnswers, countOf(log, "qop=auth")) << joined(log);
}

ApacheCase const kApacheCases[] = {
    {"BasicNegotiated", false, true, false, 0, false, 200, 1, 1, 0, 1},
    {"BasicNegotiatedChunked", false, true, false, 0, true, 200, 1, 1, 0, 1},
    {"BasicUpFront", false, true, true, 0, false, 200, 0, 1, 0, 1},
    {"BasicWrongPassword", false, false, false, 0, false, 401, 1, 1, 0, 0},
    {"BasicNotInMask", false, true, false, kDigest | kNtlm, false, 401, 1, 0, 0, 0},
    {"DigestNegotiated", true, true, false, 0, false, 200, 1, 0, 1, 1},
    {"DigestNegotiatedChunked", true, true, false, 0, true, 200, 1, 0, 1, 1},
    {"DigestOnlyInMask", true, true, false, kDigest, false, 200, 1, 0, 1, 1},
    {"DigestWrongPassword", true, false, false, 0, false, 401, 1, 0, 1, 0},
    {"DigestNotInMask", true, true, false, kBasic | kNtlm, false, 401, 1, 0, 0, 0},
    // Basic up front goes to a Digest server as well; it refuses it and Digest follows.
    {"DigestAfterBasicUpFront", true, true, true, 0, false, 200, 0, 1, 1, 1},
};

INSTANTIATE_TEST_SUITE_P(Cases, MultiApacheAuth, ::testing::ValuesIn(kApacheCases),
                         [](auto const& info) { return std::string(info.param.name); });

// ---- the suite's NTLM origin

struct NtlmCase {
    char const* name;
    bool v2Only;  // the origin takes NTLMv2 answers only (the library's modern profile)
    bool chunked;
};

void PrintTo(NtlmCase const& c, std::ostream* os) { *os << c.name; }

class MultiNtlmOrigin : public ::testing::TestWithParam<NtlmCase> {};

TEST_P(MultiNtlmOrigin, EveryTransferRunsItsHandshake) {
    bool const v2Only = GetParam().v2Only;
    if (qztest::NtlmOrigin::interpreter().empty()) {
        if (qztest::interopRequired()) FAIL() << "/usr/bin/python3 with impacket missing";
        GTEST_SKIP() << "/usr/bin/python3 with impacket not installed";
    }
    qztest::NtlmOrigin origin;
    qztest::NtlmOrigin::Options options;
    options.user = "carol";
    options.password = "Ntlm pass-2026";
    options.domain = "CORP";
    options.v2Only = v2Only;
    options.echo = true;
    ASSERT_TRUE(origin.start(options, ""));
    KvDownloaderConfig config;
    config.setAuthProfile(v2Only ? KvDownloaderConfig::ModernAuth
                                 : KvDownloaderConfig::ClassicAuth);
    config.setUsername(str("CORP\\carol"));
    config.setPassword(str("Ntlm pass-2026"));

    Posts posts(config, origin.url("/upload"), 200, GetParam().chunked);
    posts.expectEchoes("");
    std::vector<std::string> const events = origin.events();
    EXPECT_EQ(kAtOnce, countOf(events, " type1")) << joined(events);
    EXPECT_EQ(kAtOnce, countOf(events, " type3 accepted domain=CORP user=carol")) << joined(events);
    EXPECT_EQ(kAtOnce, countOf(events, v2Only ? "v2 ntv2=ok lmv2=ok" : "lm=ok nt=ok"))
        << joined(events);
    // Each handshake on a connection of its own.
    std::map<std::string, int> type3PerConnection;
    for (std::string const& e : events)
        if (contains(e, " type3 accepted")) ++type3PerConnection[e.substr(0, e.find(' '))];
    EXPECT_EQ(static_cast<size_t>(kAtOnce), type3PerConnection.size()) << joined(events);
}

NtlmCase const kNtlmCases[] = {
    {"V1", false, false},
    {"V1Chunked", false, true},
    {"V2", true, false},
    {"V2Chunked", true, true},
};

INSTANTIATE_TEST_SUITE_P(Cases, MultiNtlmOrigin, ::testing::ValuesIn(kNtlmCases),
                         [](auto const& info) { return std::string(info.param.name); });

// ---- squid as a proxy asking for credentials, before lighttpd's echo program

enum class Scheme { Basic, Digest, Ntlm };

struct ProxyCase {
    char const* name;
    Scheme scheme;
    bool rightPassword;
    int schemes;  // setProxyAuthSchemes; 0: left at its default
    bool chunked;
    int status;
    // squid's statuses for each transfer's requests.
    std::vector<int> logged;
};

void PrintTo(ProxyCase const& c, std::ostream* os) { *os << c.name; }

// The auth_param lines of a scheme, its user file in squid's directory.
std::string squidAuth(Scheme scheme, qztest::Squid const& squid, std::string const& password) {
    std::string const d = squid.dir();
    switch (scheme) {
        case Scheme::Basic:
            EXPECT_EQ(0, qztest::runProgram({qztest::findProgram("htpasswd"), "-bc", d + "/basic",
                                             "bob", password}));
            return "auth_param basic program " + qztest::findProgram("basic_ncsa_auth") + " " + d +
                   "/basic\nauth_param basic children 4 startup=1\n" +
                   "auth_param basic realm qz proxy";
        case Scheme::Digest:
            EXPECT_TRUE(qztest::writeFile(d + "/digest", "bob:" + password + "\n"));
            return "auth_param digest program " + qztest::findProgram("digest_file_auth") + " " +
                   d + "/digest\nauth_param digest children 4 startup=1\n" +
                   "auth_param digest realm qz digest";
        case Scheme::Ntlm:
            return "auth_param ntlm program " + qztest::findProgram("ntlm_fake_auth") +
                   "\nauth_param ntlm children 4 startup=1";
    }
    return "";
}

// The statuses squid logged for requests to the echo program, counted.
std::map<int, int> echoStatuses(qztest::Squid const& squid) {
    std::map<int, int> out;
    for (std::string const& line : squid.accessLog())  // "CLIENTPORT STATUS URL"
        if (contains(line, "/cgi/echo")) ++out[std::stoi(line.substr(line.find(' ') + 1))];
    return out;
}

std::map<int, int> timesAtOnce(std::vector<int> const& statuses) {
    std::map<int, int> out;
    for (int s : statuses) out[s] += kAtOnce;
    return out;
}

class MultiSquidProxy : public ::testing::TestWithParam<ProxyCase> {};

TEST_P(MultiSquidProxy, EveryTransferAnswersTheProxy) {
    ProxyCase const& c = GetParam();
    QZ_REQUIRE_PEER(CgiEcho::binary(CgiEcho::Lighttpd));
    QZ_REQUIRE_PEER(qztest::Squid::binary());
    for (char const* helper : {"basic_ncsa_auth", "digest_file_auth", "ntlm_fake_auth", "htpasswd"})
        QZ_REQUIRE_PEER(qztest::findProgram(helper));
    CgiEcho origin(CgiEcho::Lighttpd);
    ASSERT_TRUE(origin.start()) << origin.logs();
    std::string const password = "proxy pass-9";
    qztest::Squid squid;
    squid.addConfig(squidAuth(c.scheme, squid, password));
    ASSERT_TRUE(squid.start()) << squid.logs();
    KvDownloaderConfig config;
    config.setUseProxy(1);
    config.setProxyType(KvDownloaderConfig::HttpProxy);
    config.setProxy(str("127.0.0.1"));
    config.setProxyPort(squid.port());
    config.setProxyUsername(str(c.scheme == Scheme::Ntlm ? "CORP\\bob" : "bob"));
    config.setProxyPassword(str(c.rightPassword ? password : password + "!"));
    if (c.schemes != 0) config.setProxyAuthSchemes(c.schemes);

    Posts posts(config, origin.url("/cgi/echo"), 300, c.chunked);
    if (c.status == 200) {
        posts.expectEchoes("");
    } else {
        posts.expectStatus(c.status);
        for (size_t i = 0; i < kAtOnce; ++i)
            EXPECT_TRUE(contains(posts[i].sink.body(), "Cache Access Denied"));
    }
    squid.stop();  // flushes the access log
    EXPECT_EQ(timesAtOnce(c.logged), echoStatuses(squid)) << joined(squid.accessLog());
}

ProxyCase const kProxyCases[] = {
    {"Basic", Scheme::Basic, true, 0, false, 200, {407, 200}},
    {"BasicChunked", Scheme::Basic, true, 0, true, 200, {407, 200}},
    {"BasicWrongPassword", Scheme::Basic, false, 0, false, 407, {407, 407}},
    {"BasicNotInMask", Scheme::Basic, true, kDigest | kNtlm, false, 407, {407}},
    {"Digest", Scheme::Digest, true, 0, false, 200, {407, 200}},
    {"DigestChunked", Scheme::Digest, true, 0, true, 200, {407, 200}},
    {"DigestWrongPassword", Scheme::Digest, false, 0, false, 407, {407, 407}},
    {"DigestOnlyInMask", Scheme::Digest, true, kDigest, false, 200, {407, 200}},
    {"Ntlm", Scheme::Ntlm, true, 0, false, 200, {407, 407, 200}},
    {"NtlmChunked", Scheme::Ntlm, true, 0, true, 200, {407, 407, 200}},
    {"NtlmNotInMask", Scheme::Ntlm, true, kBasic | kDigest, false, 407, {407}},
};

INSTANTIATE_TEST_SUITE_P(Cases, MultiSquidProxy, ::testing::ValuesIn(kProxyCases),
                         [](auto const& info) { return std::string(info.param.name); });

// ---- NTLMv2 checked by Samba's winbindd, squid as the proxy. Named ModernSquidProxy:
// winbindd's socket path is fixed, so these run one at a time.

TEST(ModernSquidProxyMulti, NtlmV2ForEveryTransfer) {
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
    squid.addConfig(winbind.squidConfig());
    ASSERT_TRUE(squid.start()) << squid.logs();
    KvDownloaderConfig config;
    config.setAuthProfile(KvDownloaderConfig::ModernAuth);
    config.setUseProxy(1);
    config.setProxyType(KvDownloaderConfig::HttpProxy);
    config.setProxy(str("127.0.0.1"));
    config.setProxyPort(squid.port());
    config.setProxyUsername(str(winbind.domain() + "\\" + winbind.user()));
    config.setProxyPassword(str(password));

    Posts posts(config, origin.url("/cgi/echo"), 400);
    posts.expectEchoes("");
    squid.stop();
    EXPECT_EQ(timesAtOnce({407, 407, 200}), echoStatuses(squid)) << joined(squid.accessLog());
    winbind.stop();
    EXPECT_FALSE(contains(winbind.logs(), "NTLMv1 passwords NOT PERMITTED")) << winbind.logs();
}

// ---- https through squid's CONNECT tunnels to nginx's TLS port

enum class TunnelAuth { None, Basic, Ntlm };

struct TunnelCase {
    char const* name;
    TunnelAuth auth;
};

void PrintTo(TunnelCase const& c, std::ostream* os) { *os << c.name; }

// The nginx files every tunnel and SOCKS test downloads, kAtOnce of each at once.
struct Files {
    std::vector<std::string> paths = {"/a.bin", "/b.bin", "/c.bin"};
    std::vector<std::string> bytes = {qztest::randomBytes(300000, 7), qztest::randomBytes(1, 8),
                                      qztest::randomBytes(65536 + 17, 9)};

    bool addTo(qztest::Nginx& nginx) const {
        for (size_t i = 0; i < paths.size(); ++i)
            if (!nginx.addFile(paths[i], bytes[i])) return false;
        return true;
    }

    // Every file kAtOnce times through one multi with config; each body exact.
    void fetchAll(KvDownloaderConfig& config, qztest::Nginx const& nginx,
                  std::string const& host) const {
        KvMulti multi(&config);
        TransferSet set(multi);
        for (int round = 0; round < kAtOnce; ++round)
            for (size_t i = 0; i < paths.size(); ++i)
                set.add(nginx.url(paths[i], host), &bytes[i], kTimeOut);
        ASSERT_TRUE(set.runAll(120 * qztest::timeScale()));
        for (size_t i = 0; i < set.size(); ++i) {
            EXPECT_EQ(1, set[i].doneCalls) << set[i].describe();
            EXPECT_EQ(0, set[i].result) << set[i].describe();
            EXPECT_TRUE(set[i].sink.exact()) << set[i].describe();
        }
    }
};

class MultiSquidTunnel : public ::testing::TestWithParam<TunnelCase> {};

TEST_P(MultiSquidTunnel, HttpsThroughConnect) {
    TunnelCase const& c = GetParam();
    QZ_REQUIRE_PEER(qztest::Nginx::binary());
    QZ_REQUIRE_PEER(qztest::Squid::binary());
    QZ_REQUIRE_PEER(qztest::findProgram("htpasswd"));
    qztest::TestCertificates certs;
    ASSERT_TRUE(certs.ok()) << certs.error();
    qztest::Nginx nginx;
    Files const files;
    ASSERT_TRUE(files.addTo(nginx));
    nginx.setTls(certs.server());
    ASSERT_TRUE(nginx.start()) << nginx.errorLog();
    std::string const password = "proxy pass";
    qztest::Squid squid;
    if (c.auth == TunnelAuth::None) squid.setOpenAccess();
    if (c.auth == TunnelAuth::Basic) squid.addConfig(squidAuth(Scheme::Basic, squid, password));
    if (c.auth == TunnelAuth::Ntlm) squid.addConfig(squidAuth(Scheme::Ntlm, squid, password));
    ASSERT_TRUE(squid.start()) << squid.logs();

    KvDownloaderConfig config;
    config.setCAFile(str(certs.ca().cert));
    config.setUseProxy(1);
    config.setProxyType(KvDownloaderConfig::HttpProxy);
    config.setProxy(str("127.0.0.1"));
    config.setProxyPort(squid.port());
    config.setProxyUsername(str(c.auth == TunnelAuth::Ntlm ? "CORP\\bob" : "bob"));
    config.setProxyPassword(str(password));
    files.fetchAll(config, nginx, "localhost");

    squid.stop();  // a tunnel is logged when it closes
    std::string const target = " localhost:" + std::to_string(nginx.port());
    std::vector<std::string> const log = squid.accessLog();
    int const transfers = kAtOnce * static_cast<int>(files.paths.size());
    // Squid sees only the tunnels, never a request inside one; one granted per transfer.
    EXPECT_EQ(0, countOf(log, ".bin")) << joined(log);
    EXPECT_EQ(transfers, countOf(log, " 200" + target)) << joined(log);
}

TunnelCase const kTunnelCases[] = {
    {"NoAuth", TunnelAuth::None},
    {"Basic", TunnelAuth::Basic},
    {"Ntlm", TunnelAuth::Ntlm},
};

INSTANTIATE_TEST_SUITE_P(Squid, MultiSquidTunnel, ::testing::ValuesIn(kTunnelCases),
                         [](auto const& info) { return std::string(info.param.name); });

// ---- SOCKS proxies

enum class Socks { Dante4, Dante5, MicrosocksPassword, Perl4a, Perl5RemoteName };

struct SocksCase {
    char const* name;
    Socks proxy;
    int version;      // setSocksVersion
    bool remoteName;  // setSocksRemoteName: the proxy resolves "localhost"
    // The Perl proxy's log line for each connection ("VERSION HOST"), else empty.
    char const* logged;
};

void PrintTo(SocksCase const& c, std::ostream* os) { *os << c.name; }

char const* const kMicrosocksUser = "qzmulti";
char const* const kMicrosocksPassword = "Socks pass-3";

class MultiSocks : public ::testing::TestWithParam<SocksCase> {};

TEST_P(MultiSocks, EveryTransferThroughItsTunnel) {
    SocksCase const& c = GetParam();
    QZ_REQUIRE_PEER(qztest::Nginx::binary());
    std::string const dir = qztest::makeTempDir("qz-multi-socks");
    std::string const log = dir + "/socks.log";
    unsigned short const port = qztest::freeLoopbackPort();
    std::vector<std::string> argv;
    switch (c.proxy) {
        case Socks::Dante4:
        case Socks::Dante5: {
            std::string const danted = qztest::findProgram("danted");
            QZ_REQUIRE_PEER(danted);
            std::string const conf = dir + "/danted.conf";
            ASSERT_TRUE(qztest::writeFile(
                conf, "logoutput: " + dir +
                          "/danted.log\ninternal: 127.0.0.1 port = " + std::to_string(port) +
                          "\nexternal: 127.0.0.1\nclientmethod: none\nsocksmethod: none\n"
                          "user.privileged: root\nuser.unprivileged: nobody\n"
                          "client pass {\n    from: 127.0.0.0/8 to: 0.0.0.0/0\n}\n"
                          "socks pass {\n    from: 127.0.0.0/8 to: 127.0.0.0/8\n"
                          "    command: connect\n}\n"));
            argv = {danted, "-f", conf, "-p", dir + "/danted.pid"};
            break;
        }
        case Socks::MicrosocksPassword: {
            std::string const microsocks = qztest::findProgram("microsocks");
            QZ_REQUIRE_PEER(microsocks);
            argv = {microsocks,      "-i", "127.0.0.1",        "-p", std::to_string(port), "-u",
                    kMicrosocksUser, "-P", kMicrosocksPassword};
            break;
        }
        case Socks::Perl4a:
        case Socks::Perl5RemoteName: {
            std::string const perl = qztest::findProgram("perl");
            QZ_REQUIRE_PEER(perl);
            ASSERT_EQ(0, qztest::runProgram({perl, "-MIO::Socket::Socks", "-e", "1"}))
                << "IO::Socket::Socks (libio-socket-socks-perl) missing";
            argv = {perl, std::string(QZ_SOURCE_DIR) + "/tests/support/SocksProxy.pl",
                    std::to_string(port), log};
            break;
        }
    }
    qztest::Nginx nginx;
    Files const files;
    ASSERT_TRUE(files.addTo(nginx));
    nginx.setConnectionLog();
    ASSERT_TRUE(nginx.start()) << nginx.errorLog();
    {
        // dante's workers and the Perl proxy's children outlive their parent for a moment:
        // as their subreaper this process can wait for them (PID 1 here does not).
        prctl(PR_SET_CHILD_SUBREAPER, 1);
        qztest::PeerProcess proxy;
        ASSERT_TRUE(proxy.start(argv, dir + "/out.log"));
        ASSERT_TRUE(proxy.waitForPort(port, 5000)) << proxy.log();

        KvDownloaderConfig config;
        config.setUseProxy(1);
        config.setProxyType(KvDownloaderConfig::SocksProxy);
        config.setProxy(str("127.0.0.1"));
        config.setProxyPort(port);
        if (c.proxy == Socks::MicrosocksPassword) {
            config.setProxyUsername(str(kMicrosocksUser));
            config.setProxyPassword(str(kMicrosocksPassword));
        }
        config.setSocksVersion(c.version);
        config.setSocksRemoteName(c.remoteName ? 1 : 0);
        files.fetchAll(config, nginx, c.remoteName ? "localhost" : "127.0.0.1");
        if (HasFailure())
            ADD_FAILURE() << "the proxy's logs:\n"
                          << proxy.log() << qztest::readFile(dir + "/danted.log");
        pid_t const group = proxy.pid();
        proxy.stop();  // also kills what is left of its process group
        while (waitpid(-group, nullptr, 0) > 0) {
        }
        prctl(PR_SET_CHILD_SUBREAPER, 0);
        EXPECT_EQ(kAtOnce * files.paths.size(),
                  nginx.connectionLog(kAtOnce * files.paths.size()).size());
    }
    if (c.logged[0] != '\0') {
        std::vector<std::string> const lines = qztest::nonEmptyLines(qztest::readFile(log));
        std::string const expected = std::string(c.logged) + " " + std::to_string(nginx.port());
        EXPECT_EQ(kAtOnce * static_cast<int>(files.paths.size()),
                  static_cast<int>(std::count(lines.begin(), lines.end(), expected)))
            << joined(lines);
    }
    qztest::removeTree(dir);
}

SocksCase const kSocksCases[] = {
    {"DanteSocks4", Socks::Dante4, 4, false, ""},
    {"DanteSocks5", Socks::Dante5, 5, false, ""},
    {"MicrosocksUserPassword", Socks::MicrosocksPassword, 5, false, ""},
    {"Socks4aNameToTheProxy", Socks::Perl4a, 4, true, "4 localhost"},
    {"Socks5NameToTheProxy", Socks::Perl5RemoteName, 5, true, "5 localhost"},
};

INSTANTIATE_TEST_SUITE_P(Proxies, MultiSocks, ::testing::ValuesIn(kSocksCases),
                         [](auto const& info) { return std::string(info.param.name); });

}  // namespace
