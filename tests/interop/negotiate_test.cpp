// Negotiate (Kerberos through SPNEGO) with real peers in a private realm: MIT krb5kdc
// started by the test, Apache's mod_auth_gssapi as the origin server and squid's
// negotiate_kerberos_auth as the proxy (plain requests and a CONNECT tunnel to nginx over
// TLS), with tickets from kinit in private caches or obtained with a password by the
// library. curl --negotiate and --proxy-negotiate against the same set-up are the
// reference clients.

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "auth_peers.h"
#include "download/KvDownloader.h"
#include "http/KvRequest.h"
#include "http/KvResponse.h"
#include "negotiate_peers.h"
#include "support/Kdc.h"
#include "support/Nginx.h"
#include "support/QzgetRunner.h"
#include "support/ScriptedServer.h"
#include "support/TestCertificates.h"

using QZ_HTTP::KvDownloader;
using QZ_HTTP::KvDownloaderConfig;
using QZ_HTTP::KvSimpleString;

namespace {

const unsigned int kTimeOutSeconds = 20;
// How long a test waits for a server's log line, and how often it looks.
const int kLogWaitMs = 10000;
const int kLogPollMs = 20;
char const kAlicePassword[] = "alice-secret-26";

// One download with the lines of every request head sent (from the head trace).
struct Outcome {
    int result = -1;
    std::string body;
    std::string authError;
    std::vector<std::string> requests;  // the request heads, whole
    int reused = 0;
    // How many of the request heads carry a line beginning with prefix.
    int count(std::string const& prefix) const {
        int n = 0;
        for (std::string const& head : requests)
            if (head.find("\r\n" + prefix) != std::string::npos) ++n;
        return n;
    }
};

Outcome download(KvDownloader& downloader, KvDownloaderConfig& config, std::string const& url) {
    Outcome o;
    config.setHeadTrace([&o](int incoming, KvSimpleString const& head) {
        if (!incoming) o.requests.push_back(head.c_str());
    });
    std::vector<unsigned char> body;
    o.result = downloader.get(KvSimpleString(url.c_str()), body, kTimeOutSeconds);
    o.body.assign(body.begin(), body.end());
    o.authError = downloader.getAuthErrorText().c_str();
    o.reused = downloader.isLastReused();
    config.setHeadTrace(nullptr);
    return o;
}

// The lines of a server's log that hold needle. Servers log a request when they are done
// with it: a challenge on a connection they close may be logged after the answer that
// followed on another, so checks go by content, not by place.
std::vector<std::string> linesWith(std::vector<std::string> const& lines,
                                   std::string const& needle) {
    std::vector<std::string> found;
    for (std::string const& line : lines)
        if (line.find(needle) != std::string::npos) found.push_back(line);
    return found;
}

Outcome download(KvDownloaderConfig& config, std::string const& url) {
    KvDownloader downloader(&config);
    return download(downloader, config, url);
}

// A realm with the user alice and the service HTTP/localhost, whose key is in keytab.
class Realm : public ::testing::Test {
protected:
    void SetUp() override {
        for (char const* program : {"krb5kdc", "kdb5_util", "kadmin.local", "kinit"})
            QZ_REQUIRE_PEER(qztest::findProgram(program));
        ASSERT_TRUE(kdc.start()) << kdc.why();
        ASSERT_TRUE(kdc.addPrincipal("alice", kAlicePassword)) << kdc.why();
        ASSERT_TRUE(kdc.addPrincipal("HTTP/localhost")) << kdc.why();
        keytab = kdc.keytab({"HTTP/localhost"});
        ASSERT_FALSE(keytab.empty()) << kdc.why();
        config.setNegotiate(1);
        noTicket();
    }

    // KRB5CCNAME names a cache with alice's ticket.
    void withTicket() {
        ASSERT_TRUE(kdc.kinit("alice", kAlicePassword, kdc.cache("alice"))) << kdc.why();
        setenv("KRB5CCNAME", kdc.cache("alice").c_str(), 1);
    }
    // KRB5CCNAME names a cache that was never written.
    void noTicket() { setenv("KRB5CCNAME", kdc.cache("empty").c_str(), 1); }

    qztest::Kdc kdc;
    std::string keytab;
    KvDownloaderConfig config;
};

// ---- Apache mod_auth_gssapi

class ApacheNegotiate : public Realm {
protected:
    void SetUp() override {
        Realm::SetUp();
        if (IsSkipped() || HasFatalFailure()) return;
        QZ_REQUIRE_PEER(qztest::ApacheGssapi::binary());
        ASSERT_TRUE(apache.addFile("/private/file.bin", body));
        ASSERT_TRUE(apache.start(keytab)) << apache.logs();
    }

    // The access log's lines for the file, with the user Apache authenticated.
    // The access log's lines for the file, once at least atLeast of them hold needle: Apache
    // writes a line after its response went out, so the last may still be on its way when
    // the client has its answer. Waits kLogWaitMs at most.
    std::vector<std::string> fileLines(size_t atLeast = 0, std::string const& needle = "") const {
        std::vector<std::string> lines;
        for (int waited = 0;; waited += kLogPollMs) {
            lines = linesWith(apache.accessLog(), "GET /private/file.bin");
            if (linesWith(lines, needle).size() >= atLeast || waited >= kLogWaitMs) return lines;
            std::this_thread::sleep_for(std::chrono::milliseconds(kLogPollMs));
        }
    }

    std::string const body = qztest::randomBytes(50000, 26);
    qztest::ApacheGssapi apache;
};

struct OriginCase {
    char const* name;
    bool ticket;       // alice's ticket in the cache
    char const* user;  // the server's user name ("" none)
    char const* password;
    char const* service;  // the service name ("" the default, HTTP)
    int negotiate;        // setNegotiate
    int result;           // 0: the body arrives whole
    // A part of the GSSAPI message of the failure (krb5 1.20's words); "" when none.
    char const* error;
};

class ApacheNegotiateCases : public ApacheNegotiate,
                             public ::testing::WithParamInterface<OriginCase> {};

TEST_P(ApacheNegotiateCases, AnswersOrEndsWith401) {
    OriginCase const& c = GetParam();
    if (c.ticket) {
        ASSERT_NO_FATAL_FAILURE(withTicket());
    }
    config.setUsername(KvSimpleString(c.user));
    config.setPassword(KvSimpleString(c.password));
    config.setServiceName(KvSimpleString(c.service));
    config.setNegotiate(c.negotiate);
    Outcome const o = download(config, apache.url("/private/file.bin"));
    EXPECT_EQ(c.result, o.result) << o.authError << apache.logs();
    if (c.error[0] == '\0') {
        EXPECT_EQ("", o.authError);
    } else {
        EXPECT_NE(std::string::npos, o.authError.find(c.error)) << o.authError;
    }
    std::vector<std::string> const lines = fileLines(o.requests.size());
    EXPECT_EQ(o.requests.size(), lines.size());
    ASSERT_FALSE(lines.empty());
    if (c.result == 0) {
        EXPECT_TRUE(o.body == body) << "body differs";
        // Apache names the user its keytab's service authenticated, and the request it
        // let through carried a Negotiate token.
        std::vector<std::string> const granted = linesWith(lines, "|200|");
        ASSERT_EQ(1u, granted.size());
        EXPECT_EQ("GET /private/file.bin HTTP/1.1|alice@QZ.TEST|200|Negotiate",
                  granted[0].substr(0, granted[0].rfind('|')));
        EXPECT_EQ(1, o.count("Authorization:"));
        // A ticket obtained with the password stays in memory: the cache is not written.
        if (!c.ticket) {
            EXPECT_EQ("", qztest::readFile(kdc.cache("empty").substr(5)));
        }
    } else {
        // No Negotiate token went out (the NTLM that mod_auth_gssapi offers too fails).
        for (std::string const& line : lines) {
            EXPECT_NE(std::string::npos, line.find("|-|401|")) << line;
            EXPECT_EQ(std::string::npos, line.find("|Negotiate|")) << line;
        }
    }
}

OriginCase const kOriginCases[] = {
    {"Ticket", true, "", "", "", 1, 0, ""},
    {"PasswordWithoutTicket", false, "alice", kAlicePassword, "", 1, 0, ""},
    {"NoTicket", false, "", "", "", 1, 401, "No Kerberos credentials available"},
    {"WrongPassword", false, "alice", "not-alice-26", "", 1, 401, "Decrypt integrity check failed"},
    {"UnknownUser", false, "mallory", "whatever", "", 1, 401, "not found in Kerberos database"},
    {"WrongRealm", false, "alice@NOWHERE.TEST", kAlicePassword, "", 1, 401,
     "Cannot find KDC for realm \"NOWHERE.TEST\""},
    {"WrongService", true, "", "", "HOST", 1, 401,
     "HOST/localhost@QZ.TEST not found in Kerberos database"},
    {"NegotiateOff", true, "", "", "", 0, 401, ""},
};

INSTANTIATE_TEST_SUITE_P(Apache, ApacheNegotiateCases, ::testing::ValuesIn(kOriginCases),
                         [](::testing::TestParamInfo<OriginCase> const& info) {
                             return std::string(info.param.name);
                         });

// Keep-alive: the connection Negotiate authenticated serves the later calls without a
// token (mod_auth_gssapi keeps the authentication of the connection).
TEST_F(ApacheNegotiate, KeptConnectionAuthenticatesOnce) {
    ASSERT_NO_FATAL_FAILURE(withTicket());
    config.setKeepAlive(1);
    KvDownloader downloader(&config);
    int tokens = 0;
    for (int call = 0; call < 3; ++call) {
        Outcome const o = download(downloader, config, apache.url("/private/file.bin"));
        ASSERT_EQ(0, o.result) << o.authError << apache.logs();
        EXPECT_TRUE(o.body == body) << "body differs";
        EXPECT_EQ(call > 0 ? 1 : 0, o.reused);
        tokens += o.count("Authorization: ");
    }
    EXPECT_EQ(1, tokens);
    std::vector<std::string> const lines = fileLines(4);
    EXPECT_EQ(4u, lines.size());  // the first 401, then three 200s
    std::vector<std::string> const granted = linesWith(lines, "|200|");
    ASSERT_EQ(3u, granted.size());
    std::string const connection = granted[0].substr(granted[0].rfind('|'));
    int authorized = 0;
    for (std::string const& line : granted) {
        EXPECT_EQ(0u, line.find("GET /private/file.bin HTTP/1.1|alice@QZ.TEST|200|")) << line;
        EXPECT_EQ(connection, line.substr(line.rfind('|')));  // one connection
        authorized += line.find("|Negotiate|") != std::string::npos;
    }
    EXPECT_EQ(1, authorized);
}

// A kept connection that Negotiate authenticated for alice's ticket never serves a call with
// other credentials: bob's name and password take a new connection and a token of their own.
TEST_F(ApacheNegotiate, OtherCredentialsTakeANewConnection) {
    ASSERT_TRUE(kdc.addPrincipal("bob", "bob-secret-26")) << kdc.why();
    ASSERT_NO_FATAL_FAILURE(withTicket());
    config.setKeepAlive(1);
    KvDownloader downloader(&config);
    ASSERT_EQ(0, download(downloader, config, apache.url("/private/file.bin")).result);
    config.setUsername(KvSimpleString("bob"));
    config.setPassword(KvSimpleString("bob-secret-26"));
    Outcome const o = download(downloader, config, apache.url("/private/file.bin"));
    ASSERT_EQ(0, o.result) << o.authError;
    EXPECT_EQ(0, o.reused);
    EXPECT_EQ(1, o.count("Authorization: "));
    std::vector<std::string> const lines = fileLines(4);
    EXPECT_EQ(4u, lines.size());  // each call: the 401 without a token, the 200 with one
    std::vector<std::string> const alice = linesWith(lines, "|alice@QZ.TEST|200|Negotiate|");
    std::vector<std::string> const bob = linesWith(lines, "|bob@QZ.TEST|200|Negotiate|");
    ASSERT_EQ(1u, alice.size());
    ASSERT_EQ(1u, bob.size());
    EXPECT_EQ(2u, linesWith(lines, "|200|").size());
    // Two connections.
    EXPECT_NE(alice[0].substr(alice[0].rfind('|')), bob[0].substr(bob[0].rfind('|')));
}

// The same when the settings stay and KRB5CCNAME names another cache: the connection
// alice's cache authenticated does not serve bob's; bob's own then serves his next call.
TEST_F(ApacheNegotiate, SwitchedTicketCacheTakesANewConnection) {
    ASSERT_TRUE(kdc.addPrincipal("bob", "bob-secret-26")) << kdc.why();
    ASSERT_TRUE(kdc.kinit("bob", "bob-secret-26", kdc.cache("bob"))) << kdc.why();
    ASSERT_NO_FATAL_FAILURE(withTicket());
    config.setKeepAlive(1);
    KvDownloader downloader(&config);
    ASSERT_EQ(0, download(downloader, config, apache.url("/private/file.bin")).result);
    setenv("KRB5CCNAME", kdc.cache("bob").c_str(), 1);
    Outcome const first = download(downloader, config, apache.url("/private/file.bin"));
    ASSERT_EQ(0, first.result) << first.authError;
    EXPECT_EQ(0, first.reused);
    EXPECT_EQ(1, first.count("Authorization: "));
    Outcome const again = download(downloader, config, apache.url("/private/file.bin"));
    ASSERT_EQ(0, again.result) << again.authError;
    EXPECT_EQ(1, again.reused);
    EXPECT_EQ(0, again.count("Authorization: "));
    std::vector<std::string> const lines = fileLines(5);  // 401 and 200, twice, then a 200
    std::vector<std::string> const alice = linesWith(lines, "|alice@QZ.TEST|200|");
    std::vector<std::string> const bob = linesWith(lines, "|bob@QZ.TEST|200|");
    ASSERT_EQ(1u, alice.size());
    ASSERT_EQ(2u, bob.size());
    EXPECT_NE(alice[0].substr(alice[0].rfind('|')), bob[0].substr(bob[0].rfind('|')));
    EXPECT_EQ(bob[0].substr(bob[0].rfind('|')), bob[1].substr(bob[1].rfind('|')));
}

// Delegation: only when asked does the server receive a credential of alice's (its
// GssapiDelegCcacheDir then holds a cache named after her).
TEST_F(ApacheNegotiate, DelegatesOnlyWhenAsked) {
    ASSERT_TRUE(kdc.kinit("alice", kAlicePassword, kdc.cache("alice"), "", true)) << kdc.why();
    setenv("KRB5CCNAME", kdc.cache("alice").c_str(), 1);
    std::string const delegated = apache.delegationDir() + "/alice@QZ.TEST";
    for (int delegate : {0, 1}) {
        SCOPED_TRACE(delegate ? "delegation on" : "delegation off");
        config.setNegotiateDelegation(delegate);
        Outcome const o = download(config, apache.url("/private/file.bin"));
        ASSERT_EQ(0, o.result) << o.authError << apache.logs();
        EXPECT_TRUE(o.body == body) << "body differs";
        EXPECT_EQ(delegate == 1, !qztest::readFile(delegated).empty());
    }
}

// A ticket that has run out: no Negotiate token can be made, the 401 stays, Kerberos says
// why.
TEST_F(ApacheNegotiate, ExpiredTicketEndsWith401) {
    ASSERT_TRUE(kdc.kinit("alice", kAlicePassword, kdc.cache("short"), "2s")) << kdc.why();
    setenv("KRB5CCNAME", kdc.cache("short").c_str(), 1);
    // Past the ticket's end and the realm's clock skew (2 s each).
    std::this_thread::sleep_for(std::chrono::seconds(5));
    Outcome const o = download(config, apache.url("/private/file.bin"));
    EXPECT_EQ(401, o.result);
    EXPECT_NE(std::string::npos, o.authError.find("expired")) << o.authError;
    // No Negotiate token went out (mod_auth_gssapi offers NTLM too, which then fails).
    for (std::string const& line : fileLines(o.requests.size())) {
        EXPECT_NE(std::string::npos, line.find("|-|401|")) << line;
        EXPECT_EQ(std::string::npos, line.find("|Negotiate|")) << line;
    }
}

// The reference client: curl --negotiate with the same ticket gets the same body.
TEST_F(ApacheNegotiate, CurlGetsThrough) {
    std::string const curl = qztest::findProgram("curl");
    QZ_REQUIRE_PEER(curl);
    ASSERT_NO_FATAL_FAILURE(withTicket());
    std::string const out = kdc.dir() + "/curl.out";
    ASSERT_EQ(0, qztest::runProgram({curl, "-sf", "--negotiate", "-u", ":", "-o", out,
                                     apache.url("/private/file.bin")}))
        << apache.logs();
    EXPECT_TRUE(qztest::readFile(out) == body) << "body differs";
    EXPECT_EQ(1u, linesWith(fileLines(1, "|200|"), "|alice@QZ.TEST|200|Negotiate|").size());
}

// qzget --negotiate -u : takes the ticket cache, as curl; -v shows the token masked.
TEST_F(ApacheNegotiate, QzgetWithTicketCache) {
    QZ_REQUIRE_QZGET();
    ASSERT_NO_FATAL_FAILURE(withTicket());
    qztest::QzgetRun const r = qztest::runQzget(
        kdc.dir(), "-s -S -v --negotiate -u : -o out.bin " + apache.url("/private/file.bin"));
    ASSERT_EQ(0, r.exitCode) << r.err;
    EXPECT_TRUE(qztest::readFile(kdc.dir() + "/out.bin") == body) << "body differs";
    EXPECT_NE(std::string::npos, r.err.find("> Authorization: ***\n")) << r.err;
    EXPECT_EQ(std::string::npos, r.err.find("Authorization: Negotiate")) << r.err;
    EXPECT_EQ(1u, linesWith(fileLines(1, "|200|"), "|alice@QZ.TEST|200|Negotiate|").size());
    // Without the option, the 401 is the answer.
    qztest::QzgetRun const plain =
        qztest::runQzget(kdc.dir(), "-s -f -u : -o plain.bin " + apache.url("/private/file.bin"));
    EXPECT_EQ(67, plain.exitCode) << plain.err;
}

// ---- mutual authentication

// A server that takes the real first token and ends the exchange with a 200 whose final
// token cannot prove anything: the side fails with 401, the body is not taken.
struct MutualCase {
    char const* name;
    char const* finalToken;
};

class MutualAuthentication : public Realm, public ::testing::WithParamInterface<MutualCase> {};

TEST_P(MutualAuthentication, UnverifiedFinalTokenFailsTheSide) {
    ASSERT_NO_FATAL_FAILURE(withTicket());
    std::string const challenge =
        "HTTP/1.1 401 Unauthorized\r\nWWW-Authenticate: Negotiate\r\nContent-Length: 0\r\n\r\n";
    std::string const forged = std::string("HTTP/1.1 200 OK\r\nWWW-Authenticate: Negotiate ") +
                               GetParam().finalToken +
                               "\r\nContent-Length: 6\r\nConnection: close\r\n\r\nforged";
    qztest::ScriptedServer server(
        {qztest::ServerScript().waitFor("\r\n\r\n").send(challenge).close(),
         qztest::ServerScript().waitFor("\r\n\r\n").send(forged).close()});
    ASSERT_TRUE(server.listening());
    Outcome const o =
        download(config, "http://localhost:" + std::to_string(server.port()) + "/file.bin");
    EXPECT_EQ(401, o.result);
    EXPECT_EQ("", o.body);
    EXPECT_NE("", o.authError);
    EXPECT_EQ(1, o.count("Authorization: "));
    // The token that went out was a real one, for HTTP/localhost.
    EXPECT_NE(std::string::npos, kdc.log().find("HTTP/localhost@QZ.TEST")) << kdc.log();
}

MutualCase const kMutualCases[] = {
    // SPNEGO accept-completed naming Kerberos, without the AP-REP that proves the server.
    {"AcceptWithoutProof", "oRQwEqADCgEAoQsGCSqGSIb3EgECAg=="},
    {"Garbage", "AAAAAAAAAAAA"},
    {"NotBase64", "%%%"},
};

INSTANTIATE_TEST_SUITE_P(Forged, MutualAuthentication, ::testing::ValuesIn(kMutualCases),
                         [](::testing::TestParamInfo<MutualCase> const& info) {
                             return std::string(info.param.name);
                         });

// ---- squid negotiate_kerberos_auth

class SquidNegotiate : public Realm {
protected:
    void SetUp() override {
        Realm::SetUp();
        if (IsSkipped() || HasFatalFailure()) return;
        QZ_REQUIRE_PEER(qztest::Nginx::binary());
        QZ_REQUIRE_PEER(qztest::Squid::binary());
        helper = qztest::findProgram("negotiate_kerberos_auth");
        QZ_REQUIRE_PEER(helper);
        ASSERT_TRUE(nginx.addFile("/file.bin", body));
    }

    // Starts nginx and squid with Negotiate (and NTLM, ntlm_fake_auth, when asked).
    void startPeers(bool ntlmToo) {
        ASSERT_TRUE(nginx.start()) << nginx.errorLog();
        std::string text = "auth_param negotiate program " + helper + " -k " + keytab +
                           " -s HTTP/localhost@" + kdc.realm() +
                           "\nauth_param negotiate children 2 startup=1"
                           "\nauth_param negotiate keep_alive on";
        if (ntlmToo) {
            std::string const fake = qztest::findProgram("ntlm_fake_auth");
            ASSERT_FALSE(fake.empty());
            text += "\nauth_param ntlm program " + fake + "\nauth_param ntlm children 2 startup=1";
        }
        squid.addConfig(text);
        ASSERT_TRUE(squid.start()) << squid.logs();
        config.setUseProxy(1);
        config.setProxyType(KvDownloaderConfig::HttpProxy);
        // The proxy's service principal is HTTP/ and the proxy's host name.
        config.setProxy(KvSimpleString("localhost"));
        config.setProxyPort(squid.port());
    }

    void setProxyCredentials(char const* user, char const* password) {
        config.setProxyUsername(KvSimpleString(user));
        config.setProxyPassword(KvSimpleString(password));
    }

    std::string helper;
    std::string const body = qztest::randomBytes(40000, 27);
    qztest::Nginx nginx;
    qztest::Squid squid;
};

struct ProxyCase {
    char const* name;
    bool ticket;
    char const* user;
    char const* password;
    bool ntlmToo;       // squid offers NTLM as well
    int result;         // 0: the body arrives whole
    char const* error;  // a part of the GSSAPI message; "" none
    int tokens;         // Proxy-Authorization lines sent
};

class SquidNegotiateCases : public SquidNegotiate,
                            public ::testing::WithParamInterface<ProxyCase> {};

TEST_P(SquidNegotiateCases, AnswersOrEndsWith407) {
    ProxyCase const& c = GetParam();
    if (c.ticket) {
        ASSERT_NO_FATAL_FAILURE(withTicket());
    }
    ASSERT_NO_FATAL_FAILURE(startPeers(c.ntlmToo));
    setProxyCredentials(c.user, c.password);
    Outcome const o = download(config, nginx.url("/file.bin"));
    EXPECT_EQ(c.result, o.result) << o.authError << squid.logs();
    if (c.result == 0) {
        EXPECT_TRUE(o.body == body) << "body differs";
    }
    if (c.error[0] == '\0') {
        EXPECT_EQ("", o.authError);
    } else {
        EXPECT_NE(std::string::npos, o.authError.find(c.error)) << o.authError;
    }
    EXPECT_EQ(c.tokens, o.count("Proxy-Authorization: "));
    squid.stop();  // flushes the access log
    std::vector<std::string> const log = linesWith(squid.accessLog(), "/file.bin");
    EXPECT_EQ(c.result == 0 ? 1u : 0u, linesWith(log, " 200 ").size()) << squid.logs();
    EXPECT_FALSE(linesWith(log, " 407 ").empty());
}

ProxyCase const kProxyCases[] = {
    {"Ticket", true, "", "", false, 0, "", 1},
    {"PasswordWithoutTicket", false, "alice", kAlicePassword, false, 0, "", 1},
    {"NoTicket", false, "", "", false, 407, "No Kerberos credentials available", 0},
    {"WrongPassword", false, "alice", "not-alice-26", false, 407, "Decrypt integrity check failed",
     0},
    // No such principal: NTLM, which squid offers too, answers (type-1 and type-3).
    {"NtlmFallback", false, "CORP\\bob", "proxy pass", true, 0, "not found in Kerberos database",
     2},
};

INSTANTIATE_TEST_SUITE_P(Squid, SquidNegotiateCases, ::testing::ValuesIn(kProxyCases),
                         [](::testing::TestParamInfo<ProxyCase> const& info) {
                             return std::string(info.param.name);
                         });

// Squid as an accelerator in front of nginx is an origin server that offers Negotiate and
// NTLM in its 401: with a ticket Negotiate answers, without one NTLM does (ntlm_fake_auth
// takes any type-3 message), and with NTLM not allowed the 401 stays.
struct AccelCase {
    char const* name;
    bool ticket;  // alice's ticket in the cache and no user name; else CORP\bob's password
    int schemes;  // setServerAuthSchemes
    int result;   // 0: the body arrives whole
    bool negotiateFails;
};

class SquidAccelNegotiate : public SquidNegotiate,
                            public ::testing::WithParamInterface<AccelCase> {};

TEST_P(SquidAccelNegotiate, NegotiateOrNtlmAnswersTheServer) {
    AccelCase const& c = GetParam();
    if (c.ticket) {
        ASSERT_NO_FATAL_FAILURE(withTicket());
    }
    ASSERT_TRUE(nginx.start()) << nginx.errorLog();
    std::string const fake = qztest::findProgram("ntlm_fake_auth");
    ASSERT_FALSE(fake.empty());
    squid.setAccelerator(nginx.port());
    squid.addConfig("auth_param negotiate program " + helper + " -k " + keytab +
                    " -s HTTP/localhost@" + kdc.realm() +
                    "\nauth_param negotiate children 2 startup=1\nauth_param ntlm program " + fake +
                    "\nauth_param ntlm children 2 startup=1");
    ASSERT_TRUE(squid.start()) << squid.logs();
    if (!c.ticket) {
        // Negotiate asks the KDC for a ticket of CORP\bob, who is unknown there.
        config.setUsername(KvSimpleString("CORP\\bob"));
        config.setPassword(KvSimpleString("server pass"));
    }
    config.setServerAuthSchemes(c.schemes);
    Outcome const o =
        download(config, "http://localhost:" + std::to_string(squid.port()) + "/file.bin");
    EXPECT_EQ(c.result, o.result) << o.authError << squid.logs();
    if (c.result == 0) {
        EXPECT_TRUE(o.body == body) << "body differs";
    }
    // Negotiate failed, and the body came: NTLM, the only other scheme offered, answered.
    EXPECT_EQ(c.negotiateFails, !o.authError.empty()) << o.authError;
    // With the ticket, the KDC gave the service ticket for squid's principal.
    if (c.ticket) {
        EXPECT_NE(std::string::npos, kdc.log().find("alice@QZ.TEST for HTTP/localhost@QZ.TEST"))
            << kdc.log();
    }
    squid.stop();
    std::vector<std::string> const log = linesWith(squid.accessLog(), "/file.bin");
    EXPECT_EQ(c.result == 0 ? 1u : 0u, linesWith(log, " 200 ").size());
    EXPECT_FALSE(linesWith(log, " 401 ").empty());
}

AccelCase const kAccelCases[] = {
    {"Ticket", true, KvDownloaderConfig::AuthAll, 0, false},
    {"NoTicketNtlm", false, KvDownloaderConfig::AuthAll, 0, true},
    {"NoTicketNoNtlm", false, KvDownloaderConfig::AuthNegotiate, 401, true},
};

INSTANTIATE_TEST_SUITE_P(Squid, SquidAccelNegotiate, ::testing::ValuesIn(kAccelCases),
                         [](::testing::TestParamInfo<AccelCase> const& info) {
                             return std::string(info.param.name);
                         });

// Keep-alive through the proxy: its connection-bound authentication serves the later
// calls.
TEST_F(SquidNegotiate, KeptConnectionAuthenticatesOnce) {
    ASSERT_NO_FATAL_FAILURE(withTicket());
    ASSERT_NO_FATAL_FAILURE(startPeers(false));
    config.setKeepAlive(1);
    KvDownloader downloader(&config);
    int tokens = 0;
    for (int call = 0; call < 3; ++call) {
        Outcome const o = download(downloader, config, nginx.url("/file.bin"));
        ASSERT_EQ(0, o.result) << o.authError << squid.logs();
        EXPECT_TRUE(o.body == body) << "body differs";
        EXPECT_EQ(call > 0 ? 1 : 0, o.reused);
        tokens += o.count("Proxy-Authorization: ");
    }
    EXPECT_EQ(1, tokens);
    // Squid logged the three 200s from one client port: one connection.
    squid.stop();
    // The file's lines (the start-up probe of the fixture is logged too, as an error).
    std::vector<std::string> const log = linesWith(squid.accessLog(), "/file.bin");
    EXPECT_EQ(4u, log.size());  // the 407, then the three calls
    EXPECT_EQ(1u, linesWith(log, " 407 ").size());
    std::vector<std::string> const granted = linesWith(log, " 200 ");
    ASSERT_EQ(3u, granted.size());
    std::string const port = granted[0].substr(0, granted[0].find(' '));
    for (std::string const& line : granted) EXPECT_EQ(port, line.substr(0, line.find(' ')));
}

// https through squid: the CONNECT carries the token, then TLS end to end with nginx.
TEST_F(SquidNegotiate, TunnelToHttpsServer) {
    qztest::TestCertificates certs;
    ASSERT_TRUE(certs.ok()) << certs.error();
    nginx.setTls(certs.server());
    config.setCAFile(KvSimpleString(certs.ca().cert.c_str()));
    ASSERT_NO_FATAL_FAILURE(withTicket());
    ASSERT_NO_FATAL_FAILURE(startPeers(false));
    Outcome const o = download(config, nginx.url("/file.bin", "localhost"));
    ASSERT_EQ(0, o.result) << o.authError << squid.logs();
    EXPECT_TRUE(o.body == body) << "body differs";
    ASSERT_FALSE(o.requests.empty());
    EXPECT_EQ(0u, o.requests.back().find("GET /file.bin HTTP/1.1\r\n"));
    int connects = 0;
    for (std::string const& head : o.requests) connects += head.find("CONNECT ") == 0;
    EXPECT_EQ(2, connects);  // refused without a token, granted with it
    EXPECT_EQ(1, o.count("Proxy-Authorization: "));
    squid.stop();
    std::string const target = " localhost:" + std::to_string(nginx.port());
    std::vector<std::string> const log = squid.accessLog();
    ASSERT_FALSE(log.empty());
    EXPECT_NE(std::string::npos, log.back().find(" 200 ")) << log.back();
    EXPECT_NE(std::string::npos, log.back().find(target)) << log.back();
}

TEST_F(SquidNegotiate, QzgetWithTicketCache) {
    QZ_REQUIRE_QZGET();
    ASSERT_NO_FATAL_FAILURE(withTicket());
    ASSERT_NO_FATAL_FAILURE(startPeers(false));
    std::string const proxy = "http://localhost:" + std::to_string(squid.port());
    qztest::QzgetRun const r =
        qztest::runQzget(kdc.dir(), "-s -S -v --proxy-negotiate -U : -x " + proxy + " -o out.bin " +
                                        nginx.url("/file.bin"));
    ASSERT_EQ(0, r.exitCode) << r.err;
    EXPECT_TRUE(qztest::readFile(kdc.dir() + "/out.bin") == body) << "body differs";
    EXPECT_NE(std::string::npos, r.err.find("> Proxy-Authorization: ***\n")) << r.err;
}

TEST_F(SquidNegotiate, CurlGetsThrough) {
    std::string const curl = qztest::findProgram("curl");
    QZ_REQUIRE_PEER(curl);
    ASSERT_NO_FATAL_FAILURE(withTicket());
    ASSERT_NO_FATAL_FAILURE(startPeers(false));
    std::string const out = kdc.dir() + "/curl.out";
    ASSERT_EQ(0, qztest::runProgram({curl, "-sf", "--proxy-negotiate", "-U", ":", "-x",
                                     "http://localhost:" + std::to_string(squid.port()), "-o", out,
                                     nginx.url("/file.bin")}))
        << squid.logs();
    EXPECT_TRUE(qztest::readFile(out) == body) << "body differs";
}

}  // namespace
