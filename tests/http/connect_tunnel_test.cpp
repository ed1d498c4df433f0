// https through an HTTP proxy asks for a CONNECT tunnel first, answers the proxy's
// challenges on it, and ends with the proxy's status when the tunnel is refused. A
// scripted proxy plays the proxy; what comes after a granted tunnel is TLS, which a
// peer that does not speak it fails (31) or lets time out (30).

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "KvHttpURLConnectionTest.h"
#include "support/ScriptedServer.h"

using namespace qztest;
using QZ_HTTP::KvHttpURLConnection;

namespace {

// The CONNECT request's head comes first, then the proxy plays its part and closes.
ServerScript onConnect(std::string const& reply) {
    return ServerScript().waitFor("\r\n\r\n").send(reply).close();
}

struct Case {
    char const* name;
    std::vector<ServerScript> scripts;  // one per connection to the proxy
    bool credentials;
    int expected;  // lastError
    int connects;  // CONNECT requests the proxy received
};

std::string const kBasicChallenge =
    response("HTTP/1.1 407 Proxy Authentication Required",
             {"Proxy-Authenticate: Basic realm=\"p\"", "Connection: close"}, "denied");
std::string const kGranted = "HTTP/1.1 200 Connection established\r\n\r\n";

std::vector<Case> cases() {
    return {
        {"refused tunnel",
         {onConnect(response("HTTP/1.1 403 Forbidden", {}, "no"))},
         false,
         403,
         1},
        {"refused credentials",
         {onConnect(kBasicChallenge), onConnect(kBasicChallenge)},
         true,
         407,
         2},
        {"granted, then no TLS",
         {onConnect(kGranted + "HTTP/1.1 400 Bad\r\n\r\n")},
         false,
         KvHttpURLConnection::ErrTlsHandshake,
         1},
        {"granted, then silent",
         {ServerScript().waitFor("\r\n\r\n").send(kGranted).waitForClose()},
         false,
         KvHttpURLConnection::ErrTimeOut,
         1},
    };
}

}  // namespace

TEST(ConnectTunnel, ProxyOutcomes) {
    for (Case const& c : cases()) {
        SCOPED_TRACE(c.name);
        ScriptedServer proxy(c.scripts);
        Exchange x;
        x.useHttpProxy("127.0.0.1", proxy.port());
        if (c.credentials) {
            x.config.setProxyUsername("bob");
            x.config.setProxyPassword("pw");
        }
        x.open("https://origin.test:8443/dir/f.bin", 1);
        EXPECT_EQ(0, x.connect());
        EXPECT_EQ(c.expected, x.connection->getLastError());
        std::vector<std::string> requests;
        for (int i = 0; i < proxy.connections(); ++i)
            for (std::string const& r : splitRequests(proxy.received(i))) requests.push_back(r);
        ASSERT_EQ(static_cast<size_t>(c.connects), requests.size());
        for (size_t i = 0; i < requests.size(); ++i) {
            std::string const& r = requests[i];
            // Only the CONNECT reaches the proxy, never the request inside the tunnel.
            EXPECT_EQ(0u, r.find("CONNECT origin.test:8443 HTTP/1.1\r\nHost: origin.test:8443\r\n"))
                << r;
            EXPECT_EQ(std::string::npos, r.find("GET ")) << r;
            std::string const auth = headerOf(r, "Proxy-Authorization");
            EXPECT_EQ(i > 0 ? "Basic Ym9iOnB3" : "<none>", auth);
        }
    }
}

// The request inside the tunnel goes in origin form without the proxy's lines; a 407 from
// the server behind the tunnel is its final status, not a proxy challenge.
TEST(ConnectTunnel, RequestInsideTheTunnelIsForTheServerAlone) {
    Exchange x;
    x.useHttpProxy("127.0.0.1", 3128);
    x.config.setProxyUsername("bob");
    x.config.setProxyPassword("pw");
    x.open("https://origin.test/dir/f.bin");
    std::string const request = str(x.connection->_createRequestHeader());
    EXPECT_EQ(0u, request.find("GET /dir/f.bin HTTP/1.1\r\nHost: origin.test:443\r\n")) << request;
    EXPECT_EQ(std::string::npos, request.find("Proxy-")) << request;
}
