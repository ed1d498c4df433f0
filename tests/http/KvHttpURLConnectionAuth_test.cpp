// Authentication negotiation of KvHttpURLConnection (401 and 407 with NTLM,
// Digest and Basic) against scripted loopback servers: the exact lines of each
// request, which requests share a connection, the final lastError, and that the
// request loop ends whatever schemes a server and a proxy offer.

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "auth/KvDigestAuthenticator.h"
#include "auth/KvNTLMAuthenticator.h"
#include "base/KvConvert.h"
#include "http/KvHttpURLConnection.h"
#include "http/KvHttpURLConnectionTest.h"
#include "support/ScriptedServer.h"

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

namespace {

std::string b64(std::string const& bytes) {
    std::string out(4 * ((bytes.size() + 2) / 3), '\0');
    base64_encode(bytes.data(), &out[0], static_cast<int>(bytes.size()));
    return out;
}

// A type-2 message of 48 bytes: no target name, the given flags and nonce.
std::string type2(unsigned flags = 0x8201) {
    std::string m("NTLMSSP\0", 8);
    auto le32 = [&m](unsigned v) {
        for (int i = 0; i < 4; ++i) m += static_cast<char>((v >> (8 * i)) & 0xFF);
    };
    le32(2);
    le32(0);   // target name length and maximum
    le32(48);  // target name offset
    le32(flags);
    m += "\x01\x23\x45\x67\x89\xab\xcd\xef";
    m += std::string(16, '\0');  // context and target information
    return b64(m);
}

std::string msg1(char const* domain) {
    KvNTLMAuthenticator a;
    return qztest::str(a.getMsg1(KvSimpleString(domain), KvSimpleString()));
}

std::string msg3(char const* domain, char const* user, char const* password) {
    KvNTLMAuthenticator a;
    return qztest::str(a.getMsg3(KvSimpleString(domain), KvSimpleString(), KvSimpleString(user),
                                 KvSimpleString(password), KvSimpleString(type2().c_str())));
}

std::string digestAnswer(char const* challenge, char const* user, char const* password,
                         char const* uri) {
    KvDigestAuthenticator a;
    KvSimpleString out;
    a.authenticate(challenge, user, password, "GET", uri, out, nullptr);
    return qztest::str(out);
}

std::string base(unsigned short port) { return "http://127.0.0.1:" + std::to_string(port); }

std::string const k401 = "HTTP/1.1 401 Unauthorized";
std::string const k407 = "HTTP/1.1 407 Proxy Authentication Required";
std::string const kOk = response("HTTP/1.1 200 OK", {}, "secret");
std::string const kDenied = "<html>denied</html>";

TEST(HttpNegotiation, BasicOnly) {
    std::string challenge = response(k401, {"WWW-Authenticate: Basic realm=\"r\""}, kDenied);
    for (bool accepted : {false, true}) {
        SCOPED_TRACE(accepted ? "accepted" : "refused");
        ScriptedServer server({answer(challenge), answer(accepted ? kOk : challenge)});
        Exchange x;
        x.config.setUsername("alice");
        x.config.setPassword("s3cret");
        x.open(base(server.port()) + "/f");
        EXPECT_EQ(accepted ? 1 : 0, x.connect());
        EXPECT_EQ(accepted ? 20 : 401, x.connection->getLastError());
        auto seen = requestsSeen(server);
        ASSERT_EQ(2u, seen.size());
        EXPECT_EQ(0, seen[0].connection);
        EXPECT_EQ(1, seen[1].connection);  // a new connection for the answer
        EXPECT_EQ("<none>", headerOf(seen[0].request, "Authorization"));
        // The line sits right after the fixed lines, before the connection lines.
        EXPECT_NE(
            std::string::npos,
            seen[1].request.find("no-store\r\nAuthorization: Basic YWxpY2U6czNjcmV0\r\n"
                                 "Proxy-Connection: Keep-Alive\r\nConnection: Close\r\n\r\n"));
        if (accepted) {
            EXPECT_EQ("secret", qztest::readAll(*x.body));
        }
    }
}

// The type-2 response with a body (read and dropped), with Content-Length: 0
// (nothing to read) and chunked: each time the type-3 message goes out on the
// connection of the type-1 message.
TEST(HttpNegotiation, NtlmAndBasicHandshakeOnOneConnection) {
    struct Case {
        char const* name;
        std::string type2Response;
    } cases[] = {
        {"body of 3000 bytes",
         response(k401, {"WWW-Authenticate: NTLM " + type2()}, std::string(3000, 'j'))},
        {"Content-Length: 0", response(k401, {"WWW-Authenticate: NTLM " + type2()})},
        {"chunked body", k401 + "\r\nWWW-Authenticate: NTLM " + type2() +
                             "\r\nTransfer-Encoding: chunked\r\n\r\n4\r\njunk\r\n0\r\n\r\n"},
    };
    std::string first =
        response(k401, {"WWW-Authenticate: NTLM", "WWW-Authenticate: Basic realm=\"r\""}, kDenied);
    for (Case const& c : cases) {
        SCOPED_TRACE(c.name);
        ScriptedServer server({answer(first), answerTwice(c.type2Response, kOk)});
        Exchange x;
        x.config.setUsername("DOM\\bob");
        x.config.setPassword("pw");
        x.open(base(server.port()) + "/f");
        ASSERT_EQ(1, x.connect()) << x.connection->getLastError();
        EXPECT_EQ("secret", qztest::readAll(*x.body));
        auto seen = requestsSeen(server);
        ASSERT_EQ(3u, seen.size());
        EXPECT_EQ("<none>", headerOf(seen[0].request, "Authorization"));
        EXPECT_EQ("Close", headerOf(seen[0].request, "Connection"));
        EXPECT_EQ(1, seen[1].connection);
        EXPECT_EQ("NTLM " + msg1("DOM"), headerOf(seen[1].request, "Authorization"));
        EXPECT_EQ("Keep-Alive", headerOf(seen[1].request, "Connection"));
        EXPECT_EQ(1, seen[2].connection);
        EXPECT_EQ("NTLM " + msg3("DOM", "bob", "pw"), headerOf(seen[2].request, "Authorization"));
        EXPECT_EQ("Keep-Alive", headerOf(seen[2].request, "Connection"));
        // The handshake is done: a further request would carry no Authorization line.
        std::string next = qztest::str(x.connection->_createRequestHeader());
        EXPECT_EQ("<none>", headerOf(next, "Authorization"));
    }
}

TEST(HttpNegotiation, UserWithoutDomainIsDomainAndUser) {
    ScriptedServer server(
        {answer(response(k401, {"WWW-Authenticate: NTLM"})),
         answerTwice(response(k401, {"WWW-Authenticate: NTLM " + type2()}), kOk)});
    Exchange x;
    x.config.setUsername("carol");
    x.config.setPassword("pw");
    x.open(base(server.port()) + "/f");
    ASSERT_EQ(1, x.connect());
    auto seen = requestsSeen(server);
    ASSERT_EQ(3u, seen.size());
    EXPECT_EQ("NTLM " + msg1("carol"), headerOf(seen[1].request, "Authorization"));
    EXPECT_EQ("NTLM " + msg3("carol", "carol", "pw"), headerOf(seen[2].request, "Authorization"));
}

TEST(HttpNegotiation, NtlmIsSkippedForAServerBehindAnHttpProxy) {
    ScriptedServer server(
        {answer(response(k401, {"WWW-Authenticate: NTLM", "WWW-Authenticate: Basic realm=\"r\""})),
         answer(kOk)});
    Exchange x;
    x.useHttpProxy("127.0.0.1", server.port());
    x.config.setUsername("u");
    x.config.setPassword("p");
    x.open("http://origin.invalid/f");
    ASSERT_EQ(1, x.connect());
    auto seen = requestsSeen(server);
    ASSERT_EQ(2u, seen.size());
    EXPECT_EQ("Basic " + b64("u:p"), headerOf(seen[1].request, "Authorization"));
    EXPECT_EQ("Close", headerOf(seen[1].request, "Connection"));
}

// A refused Digest answer ends the exchange: the password never goes out as Basic
// to a server that did not offer Basic.
TEST(HttpNegotiation, DigestAloneNeverFallsBackToBasic) {
    std::string value = "Digest realm=\"r\", nonce=\"n1\", opaque=\"o\"";
    std::string challenge = response(k401, {"WWW-Authenticate: " + value}, kDenied);
    ScriptedServer server({answer(challenge), answer(challenge), answer(challenge)});
    Exchange x;
    x.config.setUsername("u");
    x.config.setPassword("p");
    x.open(base(server.port()) + "/d/f.txt");
    EXPECT_EQ(0, x.connect());
    EXPECT_EQ(401, x.connection->getLastError());
    auto seen = requestsSeen(server);
    ASSERT_EQ(2u, seen.size());
    EXPECT_EQ(2, server.connections());
    std::string answerText = digestAnswer(value.c_str(), "u", "p", "/d/f.txt");
    ASSERT_FALSE(answerText.empty());
    EXPECT_EQ("Digest " + answerText, headerOf(seen[1].request, "Authorization"));
}

TEST(HttpNegotiation, RefusedType3FallsBackToDigestThenBasic) {
    std::string digest = "Digest realm=\"r\", nonce=\"n\"";
    std::string all = response(k401,
                               {"WWW-Authenticate: NTLM", "WWW-Authenticate: " + digest,
                                "WWW-Authenticate: Basic realm=\"r\""},
                               kDenied);
    std::string t2 = response(k401, {"WWW-Authenticate: NTLM " + type2()}, kDenied);
    ScriptedServer server({answer(all), answerTwice(t2, all), answer(all), answer(all)});
    Exchange x;
    x.config.setUsername("u");
    x.config.setPassword("p");
    x.open(base(server.port()) + "/f");
    EXPECT_EQ(0, x.connect());
    EXPECT_EQ(401, x.connection->getLastError());
    auto seen = requestsSeen(server);
    // The most a server side sees: first challenge, type-2, refused type-3,
    // refused Digest, refused Basic.
    ASSERT_EQ(5u, seen.size());
    int connections[] = {0, 1, 1, 2, 3};
    for (size_t i = 0; i < 5; ++i) EXPECT_EQ(connections[i], seen[i].connection) << i;
    EXPECT_EQ("NTLM " + msg3("u", "u", "p"), headerOf(seen[2].request, "Authorization"));
    EXPECT_EQ("Digest " + digestAnswer(digest.c_str(), "u", "p", "/f"),
              headerOf(seen[3].request, "Authorization"));
    EXPECT_EQ("Basic " + b64("u:p"), headerOf(seen[4].request, "Authorization"));
    EXPECT_EQ("Close", headerOf(seen[3].request, "Connection"));
}

TEST(HttpNegotiation, UnusableType2SendsNoType3AndFallsBack) {
    // "NTLM" with a type-2 text too short to hold a nonce: no type-3 is built.
    std::string offer =
        response(k401, {"WWW-Authenticate: NTLM", "WWW-Authenticate: Basic realm=\"r\""});
    std::string shortType2 = response(k401, {"WWW-Authenticate: NTLM " + b64("NTLMSSP")});
    ScriptedServer server({answer(offer),
                           answerTwice(shortType2, response(k401, {"WWW-Authenticate: NTLM"})),
                           answer(kOk)});
    Exchange x;
    x.config.setUsername("u");
    x.config.setPassword("p");
    x.open(base(server.port()) + "/f");
    ASSERT_EQ(1, x.connect());
    auto seen = requestsSeen(server);
    ASSERT_EQ(4u, seen.size());
    EXPECT_EQ(1, seen[2].connection);
    EXPECT_EQ("<none>", headerOf(seen[2].request, "Authorization"));
    EXPECT_EQ(2, seen[3].connection);
    EXPECT_EQ("Basic " + b64("u:p"), headerOf(seen[3].request, "Authorization"));
}

TEST(HttpNegotiation, ProxyAndServerChallengesInOneExchange) {
    ScriptedServer server(
        {answer(response(k407, {"Proxy-Authenticate: Basic realm=\"p\""}, kDenied)),
         answer(response(k401, {"WWW-Authenticate: Basic realm=\"w\""}, kDenied)), answer(kOk)});
    Exchange x;
    x.useHttpProxy("127.0.0.1", server.port());
    x.config.setProxyUsername("pu");
    x.config.setProxyPassword("pp");
    x.config.setUsername("wu");
    x.config.setPassword("wp");
    x.open("http://origin.invalid:8080/f");
    ASSERT_EQ(1, x.connect());
    auto seen = requestsSeen(server);
    ASSERT_EQ(3u, seen.size());
    EXPECT_EQ("Basic " + b64("pu:pp"), headerOf(seen[1].request, "Proxy-Authorization"));
    EXPECT_EQ("<none>", headerOf(seen[1].request, "Authorization"));
    EXPECT_NE(std::string::npos,
              seen[2].request.find("\r\nProxy-Authorization: Basic " + b64("pu:pp") +
                                   "\r\nAuthorization: Basic " + b64("wu:wp") + "\r\n"));
}

TEST(HttpNegotiation, ProxyDigestUsesTheAbsoluteUrl) {
    std::string value = "Digest realm=\"px\", nonce=\"abc\", qop=\"auth\"";
    ScriptedServer server(
        {answer(response(k407, {"Proxy-Authenticate: " + value}, kDenied)), answer(kOk)});
    Exchange x;
    x.useHttpProxy("127.0.0.1", server.port());
    x.config.setProxyUsername("pu");
    x.config.setProxyPassword("pp");
    x.open("http://origin.invalid/d/f");
    ASSERT_EQ(1, x.connect());
    auto seen = requestsSeen(server);
    ASSERT_EQ(2u, seen.size());
    EXPECT_EQ("Digest " + digestAnswer(value.c_str(), "pu", "pp", "http://origin.invalid:80/d/f"),
              headerOf(seen[1].request, "Proxy-Authorization"));
}

// The proxy's NTLM handshake keeps the connection alive; when the server then
// asks for Basic on a new connection, the proxy handshake starts again there.
TEST(HttpNegotiation, ProxyNtlmHandshakeAndRestartForTheServer) {
    std::string offer = response(k407, {"Proxy-Authenticate: NTLM"}, kDenied);
    std::string challenge = response(k407, {"Proxy-Authenticate: NTLM " + type2()}, kDenied);
    std::string basic = response(k401, {"WWW-Authenticate: Basic realm=\"w\""}, kDenied);
    ServerScript twoRounds =
        ServerScript().waitFor("\r\n\r\n").send(challenge).waitFor("\r\n\r\n").send(basic).close();
    ScriptedServer server({answer(offer), twoRounds, answerTwice(challenge, kOk)});
    Exchange x;
    x.useHttpProxy("127.0.0.1", server.port());
    x.config.setProxyUsername("PD\\pu");
    x.config.setProxyPassword("pp");
    x.config.setUsername("wu");
    x.config.setPassword("wp");
    x.open("http://origin.invalid/f");
    ASSERT_EQ(1, x.connect()) << x.connection->getLastError();
    auto seen = requestsSeen(server);
    ASSERT_EQ(5u, seen.size());
    int connections[] = {0, 1, 1, 2, 2};
    for (size_t i = 0; i < 5; ++i) EXPECT_EQ(connections[i], seen[i].connection) << i;
    std::string type1Line = "NTLM " + msg1("PD");
    std::string type3Line = "NTLM " + msg3("PD", "pu", "pp");
    EXPECT_EQ(type1Line, headerOf(seen[1].request, "Proxy-Authorization"));
    // Keep-Alive although the server side has no NTLM step.
    EXPECT_EQ("Keep-Alive", headerOf(seen[1].request, "Connection"));
    EXPECT_EQ(type3Line, headerOf(seen[2].request, "Proxy-Authorization"));
    EXPECT_EQ("<none>", headerOf(seen[2].request, "Authorization"));
    EXPECT_EQ(type1Line, headerOf(seen[3].request, "Proxy-Authorization"));
    EXPECT_EQ("Basic " + b64("wu:wp"), headerOf(seen[3].request, "Authorization"));
    EXPECT_EQ(type3Line, headerOf(seen[4].request, "Proxy-Authorization"));
    EXPECT_EQ("Basic " + b64("wu:wp"), headerOf(seen[4].request, "Authorization"));
}

TEST(HttpNegotiation, ProxyCredentialsNeverReachAnOriginServer) {
    ScriptedServer server(answer(response(k407, {"Proxy-Authenticate: Basic realm=\"p\""})));
    Exchange x;
    x.config.setProxyUsername("pu");
    x.config.setProxyPassword("pp");
    x.open(base(server.port()) + "/f");
    EXPECT_EQ(0, x.connect());
    EXPECT_EQ(407, x.connection->getLastError());
    auto seen = requestsSeen(server);
    ASSERT_EQ(1u, seen.size());
    EXPECT_EQ("<none>", headerOf(seen[0].request, "Proxy-Authorization"));
}

// ---- The request loop ends for every offer ---------------------------------

// A loopback server that computes each answer from the request: it serves one
// connection at a time (the client never holds two) and reads each request
// head up to its empty line.
class Responder {
public:
    // Returns the response; sets close to end the connection after it.
    using Policy = std::function<std::string(std::string const& request, bool& close)>;

    explicit Responder(Policy policy) : m_policy(std::move(policy)) {
        m_listen = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof a;
        if (bind(m_listen, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
            listen(m_listen, 8) != 0 ||
            getsockname(m_listen, reinterpret_cast<sockaddr*>(&a), &len) != 0)
            return;
        m_port = ntohs(a.sin_port);
        m_thread = std::thread([this] { _run(); });
    }

    ~Responder() {
        m_stop = true;
        ::shutdown(m_listen, SHUT_RDWR);
        if (m_thread.joinable()) m_thread.join();
        ::close(m_listen);
    }

    unsigned short port() const { return m_port; }
    int requests() const { return m_requests; }
    void resetCount() { m_requests = 0; }

private:
    void _run() {
        while (!m_stop) {
            int fd = accept(m_listen, nullptr, nullptr);
            if (fd < 0) return;
            _serve(fd);
            ::close(fd);
        }
    }

    void _serve(int fd) {
        std::string in;
        char block[4096];
        for (;;) {
            size_t end;
            while ((end = in.find("\r\n\r\n")) == std::string::npos) {
                pollfd p{fd, POLLIN, 0};
                if (poll(&p, 1, 3000) <= 0) return;
                ssize_t n = recv(fd, block, sizeof block, 0);
                if (n <= 0) return;
                in.append(block, static_cast<size_t>(n));
            }
            std::string request = in.substr(0, end + 4);
            in.erase(0, end + 4);
            ++m_requests;
            bool close = false;
            std::string out = m_policy(request, close);
            if (::send(fd, out.data(), out.size(), MSG_NOSIGNAL) !=
                static_cast<ssize_t>(out.size()))
                return;
            if (close) return;
        }
    }

    Policy m_policy;
    int m_listen = -1;
    unsigned short m_port = 0;
    std::atomic<bool> m_stop{false};
    std::atomic<int> m_requests{0};
    std::thread m_thread;
};

// Challenge lines for a set of schemes (bit 0 NTLM, bit 1 Digest, bit 2 Basic).
std::vector<std::string> offers(char const* header, int schemes, std::string const& request,
                                char const* authHeader) {
    std::vector<std::string> lines;
    std::string h = header;
    if (schemes & 1) {
        // A type-1 message is answered with a type-2 challenge, as real peers do.
        bool type1 = headerOf(request, authHeader).compare(0, 5, "NTLM ") == 0;
        lines.push_back(h + ": NTLM" + (type1 ? " " + type2() : std::string()));
    }
    if (schemes & 2) lines.push_back(h + ": Digest realm=\"r\", nonce=\"n\"");
    if (schemes & 4) lines.push_back(h + ": Basic realm=\"r\"");
    return lines;
}

// Whom a never-satisfied peer challenges for each request.
// ProxyAccepts: the proxy takes any answer but an NTLM type-1 message, the
// server takes none (so the proxy's NTLM handshake restarts on each fallback).
enum class Turn { Server, Proxy, ProxyFirst, ServerFirst, Alternate, ProxyAccepts };

// True for a proxy answer other than an NTLM type-1 message.
bool acceptableProxyAnswer(std::string const& request) {
    std::string answer = headerOf(request, "Proxy-Authorization");
    // "TlRMTVNTUAAB" is the Base64 of the signature and type 1.
    return answer != "<none>" && answer.find("TlRMTVNTUAAB") == std::string::npos;
}

TEST(HttpNegotiationLoop, EndsForEveryOfferOfServerAndProxy) {
    // Per side at most 5 challenges, plus 2 for each restart of the proxy's
    // NTLM handshake (one per server fallback to Digest or Basic).
    const int kMaxRequests = 16;
    struct Trial {
        int www, proxy;
        Turn turn;
        bool emptyBodies, closeEach;
        int index = 0;
        int unaskedBasic = 0;  // Basic answers to a side that did not offer Basic
    } trial{};
    auto isBasic = [](std::string const& value) { return value.compare(0, 6, "Basic ") == 0; };
    std::mutex mutex;
    Responder peer([&](std::string const& request, bool& close) {
        std::lock_guard<std::mutex> lock(mutex);
        bool proxyTurn = false;
        switch (trial.turn) {
            case Turn::Server:
                proxyTurn = false;
                break;
            case Turn::Proxy:
                proxyTurn = true;
                break;
            case Turn::ProxyFirst:
                proxyTurn = headerOf(request, "Proxy-Authorization") == "<none>";
                break;
            case Turn::ServerFirst:
                proxyTurn = headerOf(request, "Authorization") != "<none>";
                break;
            case Turn::Alternate:
                proxyTurn = (trial.index % 2) == 0;
                break;
            case Turn::ProxyAccepts:
                proxyTurn = !acceptableProxyAnswer(request);
                break;
        }
        ++trial.index;
        if (!(trial.www & 4) && isBasic(headerOf(request, "Authorization"))) ++trial.unaskedBasic;
        if (!(trial.proxy & 4) && isBasic(headerOf(request, "Proxy-Authorization")))
            ++trial.unaskedBasic;
        close = trial.closeEach;
        std::string body = trial.emptyBodies ? std::string() : kDenied;
        if (proxyTurn)
            return response(
                k407, offers("Proxy-Authenticate", trial.proxy, request, "Proxy-Authorization"),
                body);
        return response(k401, offers("WWW-Authenticate", trial.www, request, "Authorization"),
                        body);
    });
    ASSERT_NE(0, peer.port());
    int most = 0;
    for (int via = 0; via < 2; ++via)
        for (int www = 0; www < 8; ++www)
            for (int proxy = 0; proxy < 8; ++proxy)
                for (Turn turn : {Turn::Server, Turn::Proxy, Turn::ProxyFirst, Turn::ServerFirst,
                                  Turn::Alternate, Turn::ProxyAccepts})
                    for (int variant = 0; variant < 3; ++variant) {
                        {
                            std::lock_guard<std::mutex> lock(mutex);
                            trial = Trial{www, proxy, turn, variant == 1, variant == 2};
                        }
                        peer.resetCount();
                        Exchange x;
                        x.config.setUsername("u");
                        x.config.setPassword("p");
                        x.config.setProxyUsername("pu");
                        x.config.setProxyPassword("pp");
                        if (via) x.useHttpProxy("127.0.0.1", peer.port());
                        x.open(base(peer.port()) + "/f");
                        SCOPED_TRACE(testing::Message()
                                     << "via " << via << " www " << www << " proxy " << proxy
                                     << " turn " << static_cast<int>(turn) << " variant "
                                     << variant);
                        ASSERT_EQ(0, x.connect());
                        int e = x.connection->getLastError();
                        EXPECT_TRUE(e == 401 || e == 407 || e == 23 || e == 24) << e;
                        // A 407 is final without a proxy: one request only.
                        if (!via && proxy && turn == Turn::Proxy) {
                            EXPECT_EQ(1, peer.requests());
                        }
                        EXPECT_LE(peer.requests(), kMaxRequests);
                        {
                            std::lock_guard<std::mutex> lock(mutex);
                            EXPECT_EQ(0, trial.unaskedBasic);
                        }
                        if (peer.requests() > most) most = peer.requests();
                    }
    RecordProperty("most_requests", most);
}

}  // namespace
