// perform through 401 and 407 rounds against scripted loopback servers: the accepted
// request carries the whole body with every scheme on both sides, a body that cannot start
// over fails with 40 and is never sent short, a caller's own Authorization is final,
// preemptive Basic and the scheme masks.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <string>
#include <vector>

#include "base/KvConvert.h"
#include "download/KvDownloader.h"
#include "download/KvDownloaderConfig.h"
#include "http/KvRequest.h"
#include "http/KvResponse.h"
#include "support/DigestText.h"
#include "support/ScriptedServer.h"

using namespace QZ_HTTP;
using qztest::ScriptedServer;
using qztest::ServerScript;

namespace {

// Its last bytes are found nowhere else in a request.
std::string const kBody = std::string(2990, 'b') + "0123456789";
std::string const kBodyTail = kBody.substr(kBody.size() - 8);
std::string const kOk = "HTTP/1.1 200 OK\r\nContent-Length: 4\r\n\r\ndone";

std::string b64(std::string const& bytes) {
    std::string out(4 * ((bytes.size() + 2) / 3), '\0');
    base64_encode(bytes.data(), &out[0], static_cast<int>(bytes.size()));
    return out;
}

// A type-2 message of 48 bytes: no target name, NTLM and Unicode flags, a fixed nonce.
std::string type2() {
    std::string m("NTLMSSP\0", 8);
    auto le32 = [&m](unsigned v) {
        for (int i = 0; i < 4; ++i) m += static_cast<char>((v >> (8 * i)) & 0xFF);
    };
    le32(2);
    le32(0);
    le32(48);
    le32(0x8201);
    m += "\x01\x23\x45\x67\x89\xab\xcd\xef";
    m += std::string(16, '\0');
    return b64(m);
}

std::string challenge(int status, std::string const& field) {
    return "HTTP/1.1 " + std::to_string(status) + " Auth\r\n" + field +
           "\r\nContent-Length: 6\r\n\r\ndenied";
}

std::string base(ScriptedServer const& s) {
    return "http://" + std::string(s.host()) + ":" + std::to_string(s.port());
}

// The requests in what a connection received: each head with the body after it (up to
// the next request line).
std::vector<std::string> requestsOf(std::string const& bytes, std::string const& method) {
    std::vector<std::string> out;
    size_t at = 0;
    while (at < bytes.size()) {
        size_t next = bytes.find("\r\n\r\n" + method + " ", at);
        if (next == std::string::npos) {
            out.push_back(bytes.substr(at));
            break;
        }
        out.push_back(bytes.substr(at, next + 4 - at));
        at = next + 4;
    }
    return out;
}

std::string lineValue(std::string const& request, std::string const& name) {
    size_t at = request.find("\r\n" + name + ": ");
    if (at == std::string::npos) return "";
    at += name.size() + 4;
    return request.substr(at, request.find("\r\n", at) - at);
}

bool endsWithBody(std::string const& request) {
    return request.size() >= kBody.size() + 4 &&
           request.compare(request.size() - kBody.size() - 4, std::string::npos,
                           "\r\n\r\n" + kBody) == 0;
}

// One answer per connection: the request with its body, then the response, then close.
ServerScript answerAfterBody(std::string const& response) {
    return ServerScript().waitFor("\r\n\r\n").waitFor(kBodyTail).send(response).close();
}

// The NTLM handshake's connection: the type-1 request (no body) gets the type-2 message,
// the type-3 request (with the body) the final answer.
ServerScript ntlmHandshake(int status, std::string const& field) {
    std::string const type2Answer = "HTTP/1.1 " + std::to_string(status) + " Auth\r\n" + field +
                                    ": NTLM " + type2() + "\r\nContent-Length: 0\r\n\r\n";
    return ServerScript()
        .waitFor("\r\n\r\n")
        .send(type2Answer)
        .waitFor("\r\n\r\n")
        .waitFor(kBodyTail)
        .send(kOk)
        .close();
}

struct Side {
    bool proxy;
    int status() const { return proxy ? 407 : 401; }
    std::string challengeField() const { return proxy ? "Proxy-Authenticate" : "WWW-Authenticate"; }
    std::string answerField() const { return proxy ? "Proxy-Authorization" : "Authorization"; }
};

void configure(KvDownloaderConfig& config, ScriptedServer const& server, Side side) {
    if (side.proxy) {
        config.setUseProxy(1);
        config.setProxy(KvSimpleString(server.host()));
        config.setProxyPort(server.port());
        config.setProxyUsername(KvSimpleString("pu"));
        config.setProxyPassword(KvSimpleString("pp"));
    } else {
        config.setUsername(KvSimpleString("user"));
        config.setPassword(KvSimpleString("pass"));
    }
}

std::string urlFor(ScriptedServer const& server, Side side) {
    // Through the proxy the origin is never connected to: any name does.
    return side.proxy ? "http://origin.test/p" : base(server) + "/p";
}

KvRequest post(std::string const& url) {
    KvRequest request(KvSimpleString(url.c_str()));
    request.setMethod("POST");
    request.setBody(kBody.data(), kBody.size());
    return request;
}

// Basic and Digest: the challenged request and the answered one, each on its own
// connection, each with the whole body; the answer is checked against values computed here.
TEST(PerformAuth, BasicAndDigestCarryTheWholeBodyOnBothSides) {
    for (bool proxy : {false, true}) {
        Side const side{proxy};
        for (std::string scheme : {"Basic", "Digest"}) {
            SCOPED_TRACE(std::string(proxy ? "proxy " : "server ") + scheme);
            std::string const offer =
                scheme == "Basic" ? "Basic realm=\"r\"" : "Digest realm=\"r\", nonce=\"n0nce\"";
            ScriptedServer server(
                {answerAfterBody(challenge(side.status(), side.challengeField() + ": " + offer)),
                 answerAfterBody(kOk)});
            KvDownloaderConfig config;
            configure(config, server, side);
            KvDownloader d(&config);
            KvResponse response;
            std::vector<unsigned char> body;
            EXPECT_EQ(0, d.perform(post(urlFor(server, side)), response, body, 5));
            EXPECT_EQ(200, response.getStatus());
            EXPECT_EQ("done", std::string(body.begin(), body.end()));
            ASSERT_EQ(2, server.connections());
            ASSERT_TRUE(server.waitEnded(1, 5000));
            EXPECT_TRUE(endsWithBody(server.received(0)));
            std::string const accepted = server.received(1);
            EXPECT_TRUE(endsWithBody(accepted)) << accepted.substr(0, 600);
            EXPECT_EQ("3000", lineValue(accepted, "Content-Length"));
            std::string const answer = lineValue(accepted, side.answerField());
            if (scheme == "Basic") {
                EXPECT_EQ(proxy ? "Basic cHU6cHA=" : "Basic dXNlcjpwYXNz", answer);
            } else {
                // RFC 2069: MD5(HA1:nonce:HA2), HA2 over the method sent and the target.
                std::string const uri = proxy ? "http://origin.test:80/p" : "/p";
                std::string const ha1 =
                    qztest::md5Hex(proxy ? "pu:r:pp" : std::string("user:r:pass"));
                std::string const ha2 = qztest::md5Hex("POST:" + uri);
                EXPECT_EQ(uri, qztest::digestParam(answer, "uri"));
                EXPECT_EQ(qztest::md5Hex(ha1 + ":n0nce:" + ha2),
                          qztest::digestParam(answer, "response"))
                    << answer;
            }
        }
    }
}

// NTLM: the first request carries the body; the type-1 request goes without one
// (Content-Length: 0), the type-3 request on the same connection with the whole body.
TEST(PerformAuth, NtlmCarriesTheWholeBodyOnTheTypeThreeRequest) {
    for (bool proxy : {false, true}) {
        Side const side{proxy};
        SCOPED_TRACE(proxy ? "proxy" : "server");
        ScriptedServer server(
            {answerAfterBody(challenge(side.status(), side.challengeField() + ": NTLM")),
             ntlmHandshake(side.status(), side.challengeField())});
        KvDownloaderConfig config;
        configure(config, server, side);
        KvDownloader d(&config);
        KvResponse response;
        std::vector<unsigned char> body;
        EXPECT_EQ(0, d.perform(post(urlFor(server, side)), response, body, 5));
        EXPECT_EQ(200, response.getStatus());
        ASSERT_EQ(2, server.connections());
        ASSERT_TRUE(server.waitEnded(1, 5000));
        EXPECT_TRUE(endsWithBody(server.received(0)));
        std::vector<std::string> const handshake = requestsOf(server.received(1), "POST");
        ASSERT_EQ(2u, handshake.size());
        // "NTLMSSP\0" and the message type, 1 then 3.
        EXPECT_EQ(0u, lineValue(handshake[0], side.answerField()).find("NTLM TlRMTVNTUAABAAAA"));
        EXPECT_EQ("0", lineValue(handshake[0], "Content-Length"));
        EXPECT_EQ(handshake[0].size(), handshake[0].find("\r\n\r\n") + 4);
        EXPECT_EQ(0u, lineValue(handshake[1], side.answerField()).find("NTLM TlRMTVNTUAADAAAA"));
        EXPECT_EQ("3000", lineValue(handshake[1], "Content-Length"));
        EXPECT_TRUE(endsWithBody(handshake[1]));
    }
}

// A source without rewind that went out whole once cannot go again: 40, and no request
// with a short or missing body is sent.
TEST(PerformAuth, ABodyThatCannotRewindFailsWithFortyAndIsNeverSentShort) {
    struct Case {
        char const* name;
        std::vector<ServerScript> scripts;
        int connections;
    } const cases[] = {
        {"Basic",
         {answerAfterBody(challenge(401, "WWW-Authenticate: Basic realm=\"r\"")),
          answerAfterBody(kOk)},
         1},
        {"NTLM: the type-1 request goes, the type-3 cannot",
         {answerAfterBody(challenge(401, "WWW-Authenticate: NTLM")),
          ntlmHandshake(401, "WWW-Authenticate")},
         2},
    };
    for (Case const& c : cases) {
        SCOPED_TRACE(c.name);
        ScriptedServer server(c.scripts);
        KvDownloaderConfig config;
        configure(config, server, Side{false});
        KvDownloader d(&config);
        KvRequest request(KvSimpleString((base(server) + "/p").c_str()));
        request.setMethod("PUT");
        size_t given = 0;
        request.setBodySource(
            [&given](char* buf, size_t room) -> long {
                size_t n = std::min(room, kBody.size() - given);
                kBody.copy(buf, n, given);
                given += n;
                return static_cast<long>(n);
            },
            static_cast<long long>(kBody.size()));
        KvResponse response;
        std::vector<unsigned char> body;
        EXPECT_EQ(KvDownloader::ErrBodyNotResent, d.perform(request, response, body, 5));
        EXPECT_EQ(40, KvDownloader::ErrBodyNotResent);
        EXPECT_EQ(c.connections, server.connections());
        ASSERT_TRUE(server.waitEnded(0, 5000));
        EXPECT_TRUE(endsWithBody(server.received(0)));
        if (c.connections == 2) {
            // Only the body-less type-1 request went on the second connection.
            std::vector<std::string> const r = requestsOf(server.received(1), "PUT");
            ASSERT_EQ(1u, r.size());
            EXPECT_EQ("0", lineValue(r[0], "Content-Length"));
        }
    }
}

// A source with rewind is read again from its first byte for the accepted request.
TEST(PerformAuth, ARewindableSourceStartsOver) {
    // Chunked: each answer waits for the last chunk.
    auto afterLastChunk = [](std::string const& response) {
        return ServerScript().waitFor("\r\n\r\n").waitFor("0\r\n\r\n").send(response).close();
    };
    ScriptedServer server({afterLastChunk(challenge(401, "WWW-Authenticate: Basic realm=\"r\"")),
                           afterLastChunk(kOk)});
    KvDownloaderConfig config;
    configure(config, server, Side{false});
    KvDownloader d(&config);
    KvRequest request(KvSimpleString((base(server) + "/p").c_str()));
    request.setMethod("POST");
    size_t given = 0;
    int rewinds = 0;
    request.setBodySource(
        [&given](char* buf, size_t room) -> long {
            size_t n = std::min(std::min(room, size_t(700)), kBody.size() - given);
            kBody.copy(buf, n, given);
            given += n;
            return static_cast<long>(n);
        },
        -1,
        [&given, &rewinds]() {
            given = 0;
            ++rewinds;
            return true;
        });
    KvResponse response;
    std::vector<unsigned char> body;
    EXPECT_EQ(0, d.perform(request, response, body, 5));
    EXPECT_EQ(200, response.getStatus());
    EXPECT_EQ(1, rewinds);
    ASSERT_TRUE(server.waitEnded(1, 5000));
    // Chunked both times: 700-byte chunks and the last chunk.
    std::string const accepted = server.received(1);
    EXPECT_EQ("chunked", lineValue(accepted, "Transfer-Encoding"));
    std::string coded;
    for (size_t at = 0; at < kBody.size(); at += 700) {
        std::string piece = kBody.substr(at, 700);
        char size[16];
        snprintf(size, sizeof size, "%zx\r\n", piece.size());
        coded += size + piece + "\r\n";
    }
    coded += "0\r\n\r\n";
    EXPECT_EQ(coded, accepted.substr(accepted.find("\r\n\r\n") + 4));
}

// The caller's Authorization (or Proxy-Authorization) goes as given, and the library
// answers no challenge of that side: the 401 (407) is the response.
TEST(PerformAuth, ACallersOwnAuthorizationIsNotNegotiated) {
    for (bool proxy : {false, true}) {
        Side const side{proxy};
        SCOPED_TRACE(proxy ? "proxy" : "server");
        ScriptedServer server({answerAfterBody(challenge(
                                   side.status(), side.challengeField() + ": Basic realm=\"r\"")),
                               answerAfterBody(kOk)});
        KvDownloaderConfig config;
        configure(config, server, side);
        KvDownloader d(&config);
        KvRequest request = post(urlFor(server, side));
        request.addHeader(side.answerField().c_str(), "Bearer t0ken");
        KvResponse response;
        std::vector<unsigned char> body;
        EXPECT_EQ(0, d.perform(request, response, body, 5));
        EXPECT_EQ(side.status(), response.getStatus());
        EXPECT_EQ("denied", std::string(body.begin(), body.end()));
        EXPECT_EQ(1, server.connections());
        EXPECT_EQ("Bearer t0ken", lineValue(server.received(0), side.answerField()));
    }
}

// Preemptive Basic: the first request carries the credentials; a 401 then negotiates
// with the other schemes offered, Basic being refused already.
TEST(PerformAuth, PreemptiveBasicGoesWithTheFirstRequest) {
    {
        ScriptedServer server(answerAfterBody(kOk));
        KvDownloaderConfig config;
        configure(config, server, Side{false});
        config.setPreemptiveBasic(1);
        EXPECT_EQ(1, config.getPreemptiveBasic());
        KvDownloader d(&config);
        KvResponse response;
        std::vector<unsigned char> body;
        EXPECT_EQ(0, d.perform(post(base(server) + "/p"), response, body, 5));
        EXPECT_EQ(1, server.connections());
        EXPECT_EQ("Basic dXNlcjpwYXNz", lineValue(server.received(0), "Authorization"));
    }
    {
        // get too.
        ScriptedServer server(ServerScript().waitFor("\r\n\r\n").send(kOk).close());
        KvDownloaderConfig config;
        configure(config, server, Side{false});
        config.setPreemptiveBasic(1);
        KvDownloader d(&config);
        std::vector<unsigned char> body;
        EXPECT_EQ(0, d.get(KvSimpleString((base(server) + "/p").c_str()), body, 5));
        EXPECT_EQ("Basic dXNlcjpwYXNz", lineValue(server.received(0), "Authorization"));
    }
    {
        ScriptedServer server(
            {answerAfterBody(challenge(401,
                                       "WWW-Authenticate: Basic realm=\"r\"\r\n"
                                       "WWW-Authenticate: Digest realm=\"r\", nonce=\"n\"")),
             answerAfterBody(kOk)});
        KvDownloaderConfig config;
        configure(config, server, Side{false});
        config.setPreemptiveBasic(1);
        KvDownloader d(&config);
        KvResponse response;
        std::vector<unsigned char> body;
        EXPECT_EQ(0, d.perform(post(base(server) + "/p"), response, body, 5));
        EXPECT_EQ(200, response.getStatus());
        ASSERT_EQ(2, server.connections());
        EXPECT_EQ(0u, lineValue(server.received(1), "Authorization").find("Digest "));
    }
}

// The masks: only the schemes in them answer a challenge; none left makes the challenge
// the response.
TEST(PerformAuth, TheSchemeMasksPickTheAnswer) {
    struct Case {
        char const* name;
        bool proxy;
        int mask;
        char const* answer;  // the start of the second request's answer; null: no second
    } const cases[] = {
        {"server: all", false, KvDownloaderConfig::AuthAll, "Digest "},
        {"server: Basic only", false, KvDownloaderConfig::AuthBasic, "Basic "},
        {"server: NTLM only, not offered", false, KvDownloaderConfig::AuthNtlm, nullptr},
        {"server: none", false, 0, nullptr},
        {"proxy: Basic only", true, KvDownloaderConfig::AuthBasic, "Basic "},
        {"proxy: none", true, 0, nullptr},
    };
    for (Case const& c : cases) {
        SCOPED_TRACE(c.name);
        Side const side{c.proxy};
        std::string const field = side.challengeField();
        ScriptedServer server(
            {answerAfterBody(challenge(side.status(), field + ": Basic realm=\"r\"\r\n" + field +
                                                          ": Digest realm=\"r\", nonce=\"n\"")),
             answerAfterBody(kOk)});
        KvDownloaderConfig config;
        configure(config, server, side);
        if (c.proxy) {
            config.setProxyAuthSchemes(c.mask);
            EXPECT_EQ(c.mask, config.getProxyAuthSchemes());
        } else {
            config.setServerAuthSchemes(c.mask);
            EXPECT_EQ(c.mask, config.getServerAuthSchemes());
        }
        KvDownloader d(&config);
        KvResponse response;
        std::vector<unsigned char> body;
        EXPECT_EQ(0, d.perform(post(urlFor(server, side)), response, body, 5));
        if (c.answer == nullptr) {
            EXPECT_EQ(side.status(), response.getStatus());
            EXPECT_EQ("denied", std::string(body.begin(), body.end()));
            EXPECT_EQ(1, server.connections());
        } else {
            EXPECT_EQ(200, response.getStatus());
            ASSERT_EQ(2, server.connections());
            EXPECT_EQ(0u, lineValue(server.received(1), side.answerField()).find(c.answer));
        }
    }
}

TEST(PerformAuth, TheMasksDefaultToAllAndPreemptiveToOff) {
    KvDownloaderConfig config;
    EXPECT_EQ(0, config.getPreemptiveBasic());
    EXPECT_EQ(1 | 2 | 4 | 8, config.getServerAuthSchemes());
    EXPECT_EQ(1 | 2 | 4 | 8, config.getProxyAuthSchemes());
    EXPECT_EQ(1, KvDownloaderConfig::AuthBasic);
    EXPECT_EQ(2, KvDownloaderConfig::AuthDigest);
    EXPECT_EQ(4, KvDownloaderConfig::AuthNtlm);
    EXPECT_EQ(8, KvDownloaderConfig::AuthNegotiate);
}

}  // namespace

namespace {

// A peer may answer a request as soon as its head is in and close on the rest of the body
// (squid does with a 407 to a large chunked upload). The answer is the response all the
// same: the round goes on over a new connection, with the whole body there.
TEST(PerformAuth, AnAnswerBeforeTheBodyIsInIsRead) {
    std::string const big = std::string(16 * 1024 * 1024, 'x') + "end of the body";
    for (bool proxy : {false, true}) {
        for (bool chunked : {false, true}) {
            Side const side{proxy};
            SCOPED_TRACE(std::string(proxy ? "proxy" : "server") + (chunked ? " chunked" : ""));
            // The server resets the connection right after its answer, long before a body
            // this large is through.
            ScriptedServer server(
                {ServerScript()
                     .waitFor("\r\n\r\n")
                     .send(challenge(side.status(), side.challengeField() + ": Basic realm=\"r\""))
                     .reset(),
                 ServerScript()
                     .waitFor("\r\n\r\n")
                     .waitFor(chunked ? std::string("body\r\n0\r\n\r\n") : "end of the body")
                     .send(kOk)
                     .close()});
            KvDownloaderConfig config;
            configure(config, server, side);
            KvDownloader d(&config);
            KvRequest request(KvSimpleString(urlFor(server, side).c_str()));
            request.setMethod("PUT");
            size_t at = 0;
            if (chunked) {
                request.setBodySource(
                    [&](char* buf, size_t room) {
                        size_t const n = std::min(room, big.size() - at);
                        big.copy(buf, n, at);
                        at += n;
                        return static_cast<long>(n);
                    },
                    -1,
                    [&] {
                        at = 0;
                        return true;
                    });
            } else {
                request.setBody(big.data(), big.size());
            }
            KvResponse response;
            std::vector<unsigned char> body;
            EXPECT_EQ(0, d.perform(request, response, body, 5));
            EXPECT_EQ(200, response.getStatus());
            EXPECT_EQ("done", std::string(body.begin(), body.end()));
            ASSERT_EQ(2, server.connections());
            ASSERT_TRUE(server.waitEnded(1, 5000));
            std::string const accepted = server.received(1);
            EXPECT_EQ(proxy ? "Basic cHU6cHA=" : "Basic dXNlcjpwYXNz",
                      lineValue(accepted, side.answerField()));
            if (!chunked) {
                EXPECT_EQ(std::to_string(big.size()), lineValue(accepted, "Content-Length"));
                EXPECT_TRUE(accepted.size() >= big.size() &&
                            accepted.compare(accepted.size() - big.size(), big.size(), big) == 0);
            }
        }
    }
}

}  // namespace
