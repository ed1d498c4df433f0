// The Negotiate scheme in KvHttpURLConnection and KvDownloader::perform against scripted
// loopback servers, with a scripted mechanism in place of GSSAPI (support/StubNegotiate.h):
// which request carries which token on which connection, the preference over NTLM, Digest
// and Basic, the fall-back when no context can start, the refusal of a final token that
// does not verify, and that the exchange ends whatever a peer keeps sending.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/KvConvert.h"
#include "download/KvDownloader.h"
#include "http/KvHttpURLConnection.h"
#include "http/KvHttpURLConnectionTest.h"
#include "http/KvRequest.h"
#include "http/KvResponse.h"
#include "support/ScriptedServer.h"
#include "support/StubNegotiate.h"

using namespace QZ_HTTP;
using qztest::answer;
using qztest::answerTwice;
using qztest::Exchange;
using qztest::headerOf;
using qztest::requestsSeen;
using qztest::response;
using qztest::ScriptedServer;
using qztest::Seen;
using qztest::ServerScript;
using qztest::splitRequests;
using Status = qztest::StubNegotiate::Status;

namespace {

std::string b64(std::string const& bytes) {
    std::string out(4 * ((bytes.size() + 2) / 3), '\0');
    base64_encode(bytes.data(), &out[0], static_cast<int>(bytes.size()));
    return out;
}

std::string const k401 = "HTTP/1.1 401 Unauthorized";
std::string const k407 = "HTTP/1.1 407 Proxy Authentication Required";
std::string const kDenied = "<html>denied</html>";

std::string base(unsigned short port) { return "http://127.0.0.1:" + std::to_string(port); }

class NegotiateConnection : public ::testing::Test {
protected:
    NegotiateConnection() {
        stub.firstToken = "T0";
        x.config.setNegotiate(1);
    }

    qztest::StubNegotiate stub;
    Exchange x;
};

// Two rounds: the server's first token asks for another, which goes on the connection of
// the first; its last token, in the 200, verifies.
TEST_F(NegotiateConnection, TokensGoOverOneConnectionUntilTheLastVerifies) {
    stub.replies = {{Status::Continue, "T1"}, {Status::Complete, ""}};
    std::string const offer =
        response(k401,
                 {"WWW-Authenticate: NTLM", "WWW-Authenticate: Basic realm=\"r\"",
                  "WWW-Authenticate: Negotiate"},
                 kDenied);
    std::string const more = response(k401, {"WWW-Authenticate: Negotiate " + b64("S1")}, kDenied);
    std::string const done =
        response("HTTP/1.1 200 OK", {"WWW-Authenticate: Negotiate " + b64("S2")}, "secret");
    ScriptedServer server({answer(offer), answerTwice(more, done)});
    x.config.setUsername("alice");
    x.config.setPassword("pw");
    x.open(base(server.port()) + "/f");
    ASSERT_EQ(1, x.connect()) << x.connection->getLastError();
    EXPECT_EQ("secret", qztest::readAll(*x.body));
    std::vector<Seen> const seen = requestsSeen(server);
    ASSERT_EQ(3u, seen.size());
    EXPECT_EQ("<none>", headerOf(seen[0].request, "Authorization"));
    // Preferred over NTLM and Basic, on a new connection, which stays open for the rounds.
    EXPECT_EQ(1, seen[1].connection);
    EXPECT_EQ("Negotiate " + b64("T0"), headerOf(seen[1].request, "Authorization"));
    EXPECT_EQ("Keep-Alive", headerOf(seen[1].request, "Connection"));
    EXPECT_EQ(1, seen[2].connection);
    EXPECT_EQ("Negotiate " + b64("T1"), headerOf(seen[2].request, "Authorization"));
    EXPECT_EQ((std::vector<std::string>{"S1", "S2"}), stub.seen);
    ASSERT_EQ(1u, stub.targets.size());
    EXPECT_EQ("HTTP", stub.targets[0].service);
    EXPECT_EQ("127.0.0.1", stub.targets[0].host);
    EXPECT_EQ("alice", stub.targets[0].username);
    EXPECT_EQ("pw", stub.targets[0].password);
    EXPECT_EQ("", qztest::str(x.connection->getAuthErrorText()));
}

// What the server's 401 offers and what the settings allow decide the answer.
struct ChoiceCase {
    char const* name;
    int negotiate;           // setNegotiate
    int mask;                // setServerAuthSchemes
    char const* startError;  // the mechanism cannot start ("" it can)
    char const* answer;      // the scheme word of the second request's Authorization
};

TEST_F(NegotiateConnection, ChoiceAndFallBack) {
    ChoiceCase const cases[] = {
        {"preferred", 1, KvDownloaderConfig::AuthAll, "", "Negotiate"},
        {"off by default", 0, KvDownloaderConfig::AuthAll, "", "Basic"},
        {"masked out", 1, KvDownloaderConfig::AuthBasic, "", "Basic"},
        {"no context", 1, KvDownloaderConfig::AuthAll, "No Kerberos credentials", "Basic"},
    };
    for (ChoiceCase const& c : cases) {
        SCOPED_TRACE(c.name);
        stub.startError = c.startError;
        stub.targets.clear();
        std::string const offer = response(
            k401, {"WWW-Authenticate: Negotiate", "WWW-Authenticate: Basic realm=\"r\""}, kDenied);
        std::string const ok = response("HTTP/1.1 200 OK", {}, "secret");
        ScriptedServer server({answer(offer), answer(ok)});
        Exchange e;
        e.config.setNegotiate(c.negotiate);
        e.config.setServerAuthSchemes(c.mask);
        e.config.setUsername("u");
        e.config.setPassword("p");
        e.open(base(server.port()) + "/f");
        ASSERT_EQ(1, e.connect()) << e.connection->getLastError();
        std::vector<Seen> const seen = requestsSeen(server);
        ASSERT_EQ(2u, seen.size());
        std::string const value = headerOf(seen[1].request, "Authorization");
        EXPECT_EQ(c.answer, value.substr(0, value.find(' ')));
        bool const tried = c.negotiate && (c.mask & KvDownloaderConfig::AuthNegotiate);
        EXPECT_EQ(tried ? 1u : 0u, stub.targets.size());
        EXPECT_EQ(c.startError, qztest::str(e.connection->getAuthErrorText()));
    }
}

TEST_F(NegotiateConnection, RefusedTokenWithNothingElseEndsWith401) {
    std::string const offer = response(k401, {"WWW-Authenticate: Negotiate"}, kDenied);
    ScriptedServer server({answer(offer), answer(offer)});
    x.open(base(server.port()) + "/f");
    EXPECT_EQ(0, x.connect());
    EXPECT_EQ(401, x.connection->getLastError());
    EXPECT_EQ(2u, requestsSeen(server).size());
    EXPECT_NE(std::string::npos,
              qztest::str(x.connection->getAuthErrorText()).find("refused our Negotiate token"));
}

// The 200 whose token does not verify is not taken, whatever its body.
TEST_F(NegotiateConnection, FinalTokenThatDoesNotVerifyFailsWith401) {
    stub.replies = {{Status::Failure, ""}};
    std::string const offer = response(k401, {"WWW-Authenticate: Negotiate"}, kDenied);
    std::string const forged =
        response("HTTP/1.1 200 OK", {"WWW-Authenticate: Negotiate " + b64("F")}, "forged");
    ScriptedServer server({answer(offer), answer(forged)});
    x.open(base(server.port()) + "/f");
    EXPECT_EQ(0, x.connect());
    EXPECT_EQ(401, x.connection->getLastError());
    EXPECT_EQ(nullptr, x.body);
    EXPECT_EQ(std::vector<std::string>{"F"}, stub.seen);
    EXPECT_EQ("stub: the token F does not verify", qztest::str(x.connection->getAuthErrorText()));
}

// The same through perform, which takes every final status as the response: the forged
// 200 is not one; the failure is 401 and the GSSAPI message reaches the response.
TEST_F(NegotiateConnection, PerformRefusesTheUnverifiedResponse) {
    stub.replies = {{Status::Failure, ""}};
    std::string const offer = response(k401, {"WWW-Authenticate: Negotiate"}, kDenied);
    std::string const forged =
        response("HTTP/1.1 200 OK", {"WWW-Authenticate: Negotiate " + b64("F")}, "forged");
    ScriptedServer server({answer(offer), answer(forged)});
    KvDownloaderConfig config;
    config.setNegotiate(1);
    KvDownloader downloader(&config);
    KvRequest request(KvSimpleString((base(server.port()) + "/f").c_str()));
    KvResponse response;
    std::vector<unsigned char> body;
    EXPECT_EQ(401, downloader.perform(request, response, body, 5));
    EXPECT_TRUE(body.empty());
    EXPECT_NE(200, response.getStatus());
    EXPECT_EQ("stub: the token F does not verify", qztest::str(response.getAuthErrorText()));
    EXPECT_EQ("stub: the token F does not verify", qztest::str(downloader.getAuthErrorText()));
}

// A POST: unlike an NTLM type-1 message, each Negotiate token goes with the whole body, the
// continuation's over the same connection too.
TEST_F(NegotiateConnection, PostBodyGoesWithEveryToken) {
    stub.replies = {{Status::Continue, "T1"}, {Status::Complete, ""}};
    std::string const offer = response(k401, {"WWW-Authenticate: Negotiate"}, kDenied);
    std::string const more = response(k401, {"WWW-Authenticate: Negotiate " + b64("S1")}, kDenied);
    std::string const done = response("HTTP/1.1 201 Created", {}, "made");
    ScriptedServer server(
        {ServerScript().waitFor("payload").send(offer).close(),
         ServerScript().waitFor("payload").send(more).waitFor("payload").send(done).close()});
    KvDownloaderConfig config;
    config.setNegotiate(1);
    KvDownloader downloader(&config);
    KvRequest request(KvSimpleString((base(server.port()) + "/post").c_str()));
    request.setMethod("POST");
    request.setBody("payload", 7);
    KvResponse response;
    std::vector<unsigned char> body;
    ASSERT_EQ(0, downloader.perform(request, response, body, 5));
    EXPECT_EQ(201, response.getStatus());
    EXPECT_EQ("made", std::string(body.begin(), body.end()));
    std::vector<Seen> const seen = requestsSeen(server);
    ASSERT_EQ(3u, seen.size());
    char const* const tokens[] = {nullptr, "T0", "T1"};  // the first request has none
    int const connections[] = {0, 1, 1};
    for (size_t i = 0; i < 3; ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(connections[i], seen[i].connection);
        std::string const expected = i == 0 ? std::string("<none>") : "Negotiate " + b64(tokens[i]);
        EXPECT_EQ(expected, headerOf(seen[i].request, "Authorization"));
        EXPECT_EQ("7", headerOf(seen[i].request, "Content-Length"));
    }
    // The body went whole after each head: once on the first connection, twice on the second.
    auto bodies = [](std::string const& bytes) {
        size_t n = 0;
        for (size_t at = bytes.find("\r\n\r\npayload"); at != std::string::npos;
             at = bytes.find("\r\n\r\npayload", at + 1))
            ++n;
        return n;
    };
    EXPECT_EQ(1u, bodies(server.received(0)));
    EXPECT_EQ(2u, bodies(server.received(1)));
}

// The proxy side: its own host and service name, its own credentials, Proxy-Authorization.
TEST_F(NegotiateConnection, ProxySideUsesTheProxysPrincipal) {
    std::string const offer = response(k407, {"Proxy-Authenticate: Negotiate"}, kDenied);
    std::string const ok = response("HTTP/1.1 200 OK", {}, "secret");
    ScriptedServer server({answer(offer), answer(ok)});
    x.useHttpProxy("127.0.0.1", server.port());
    x.config.setProxyServiceName("PSVC");
    x.config.setServiceName("WSVC");
    x.config.setUsername("wu");
    x.config.setPassword("wp");
    x.config.setNegotiateDelegation(1);
    x.open("http://origin.invalid/f");
    ASSERT_EQ(1, x.connect()) << x.connection->getLastError();
    std::vector<Seen> const seen = requestsSeen(server);
    ASSERT_EQ(2u, seen.size());
    EXPECT_EQ("Negotiate " + b64("T0"), headerOf(seen[1].request, "Proxy-Authorization"));
    EXPECT_EQ("<none>", headerOf(seen[1].request, "Authorization"));
    ASSERT_EQ(1u, stub.targets.size());
    EXPECT_EQ("PSVC", stub.targets[0].service);
    EXPECT_EQ("127.0.0.1", stub.targets[0].host);
    EXPECT_EQ("", stub.targets[0].username);  // no proxy user: the ticket cache
    EXPECT_TRUE(stub.targets[0].delegate);
    // The 200 carried no token: taken, as squid sends none.
    EXPECT_TRUE(stub.seen.empty());
}

// Through a proxy that Negotiate authenticated, the server asks for Basic: the answer goes on
// a new connection, which gets a fresh context and token for the proxy with it.
TEST_F(NegotiateConnection, NewConnectionForTheServerGetsItsOwnProxyToken) {
    std::string const offer = response(k407, {"Proxy-Authenticate: Negotiate"}, kDenied);
    std::string const basic = response(k401, {"WWW-Authenticate: Basic realm=\"w\""}, kDenied);
    std::string const ok = response("HTTP/1.1 200 OK", {}, "secret");
    ScriptedServer server({answer(offer), answer(basic), answer(ok)});
    x.useHttpProxy("127.0.0.1", server.port());
    x.config.setUsername("wu");
    x.config.setPassword("wp");
    x.open("http://origin.invalid/f");
    ASSERT_EQ(1, x.connect()) << x.connection->getLastError();
    std::vector<Seen> const seen = requestsSeen(server);
    ASSERT_EQ(3u, seen.size());
    EXPECT_EQ(2, seen[2].connection);
    EXPECT_EQ("Negotiate " + b64("T0"), headerOf(seen[1].request, "Proxy-Authorization"));
    EXPECT_EQ("<none>", headerOf(seen[1].request, "Authorization"));
    EXPECT_EQ("Negotiate " + b64("T0"), headerOf(seen[2].request, "Proxy-Authorization"));
    EXPECT_EQ("Basic " + b64("wu:wp"), headerOf(seen[2].request, "Authorization"));
    EXPECT_EQ(2u, stub.targets.size());  // one context per connection
}

// A peer that never stops challenging with tokens: the exchange ends with 401 or 407 for
// every mechanism behaviour, never loops.
TEST_F(NegotiateConnection, EndlessChallengesEnd) {
    struct Behaviour {
        char const* name;
        std::vector<qztest::StubNegotiate::Reply> replies;
    } const behaviours[] = {
        {"completes at once", {{Status::Complete, ""}}},
        {"always one more token", {{Status::Continue, "again"}}},
        {"refuses the token", {{Status::Failure, ""}}},
    };
    for (bool proxy : {false, true}) {
        for (Behaviour const& b : behaviours) {
            SCOPED_TRACE(std::string(b.name) + (proxy ? " (proxy)" : ""));
            stub.replies = b.replies;
            std::string const challenge =
                proxy ? response(k407, {"Proxy-Authenticate: Negotiate " + b64("more")}, kDenied)
                      : response(k401, {"WWW-Authenticate: Negotiate " + b64("more")}, kDenied);
            ServerScript keepChallenging = ServerScript();
            for (int i = 0; i < 3 * KvNegotiateAuthenticator::kMaxRounds; ++i)
                keepChallenging.waitFor("\r\n\r\n").send(challenge);
            ScriptedServer server({keepChallenging.close()});
            Exchange e;
            e.config.setNegotiate(1);
            if (proxy) e.useHttpProxy("127.0.0.1", server.port());
            e.open(proxy ? "http://origin.invalid/f" : base(server.port()) + "/f");
            EXPECT_EQ(0, e.connect());
            EXPECT_EQ(proxy ? 407 : 401, e.connection->getLastError());
            EXPECT_LE(requestsSeen(server).size(),
                      static_cast<size_t>(KvNegotiateAuthenticator::kMaxRounds + 2));
            EXPECT_NE("", qztest::str(e.connection->getAuthErrorText()));
        }
    }
}

}  // namespace
