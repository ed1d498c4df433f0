// KvConnector on its own: the route the settings choose, the CONNECT request of a tunnel,
// and opening the connection (to a scripted loopback server, an IPv6 literal without its
// brackets, a port nobody listens on).

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <memory>
#include <string>

#include "download/KvDownloaderConfig.h"
#include "http/KvConnector.h"
#include "http/KvRequest.h"
#include "http/KvResult.h"
#include "http/KvURL.h"
#include "net/KvSocket.h"
#include "net/KvSocketS.h"
#include "support/LoopbackAddress.h"
#include "support/ScriptedServer.h"

using namespace QZ_HTTP;

namespace {

std::string str(KvSimpleString const& s) { return std::string(s.c_str(), s.length()); }

enum Proxy { NoProxy, Http, Socks };

struct Rig {
    KvDownloaderConfig config;
    std::unique_ptr<KvURL> url;
    std::unique_ptr<KvConnector> connector;

    Rig(std::string const& text, Proxy proxy, char const* proxyHost = "127.0.0.1",
        int proxyPort = 3128) {
        if (proxy != NoProxy) {
            config.setUseProxy(1);
            config.setProxyType(proxy == Http ? KvDownloaderConfig::HttpProxy
                                              : KvDownloaderConfig::SocksProxy);
            config.setProxy(proxyHost);
            config.setProxyPort(proxyPort);
        }
        url.reset(new KvURL(KvSimpleString(text.c_str()), 0));
        connector.reset(new KvConnector(url.get(), &config));
    }
    ~Rig() { connector.reset(); }
};

TEST(Connector, RouteFollowsTheSettingsAndTheScheme) {
    struct Case {
        char const* url;
        Proxy proxy;
        KvConnector::Route route;
        bool tls;
        bool socks;  // the socket speaks SOCKS to the proxy
    } const cases[] = {
        {"http://origin.test/f", NoProxy, KvConnector::Direct, false, false},
        {"https://origin.test/f", NoProxy, KvConnector::Direct, true, false},
        {"http://origin.test/f", Http, KvConnector::HttpProxy, false, false},
        {"https://origin.test/f", Http, KvConnector::Tunnel, true, false},
        {"http://origin.test/f", Socks, KvConnector::Direct, false, true},
        {"https://origin.test/f", Socks, KvConnector::Direct, true, true},
    };
    for (Case const& c : cases) {
        SCOPED_TRACE(std::string(c.url) + " proxy " + std::to_string(c.proxy));
        Rig s(c.url, c.proxy);
        EXPECT_EQ(c.route, s.connector->route());
        EXPECT_EQ(c.route != KvConnector::Direct, s.connector->viaHttpProxy());
        EXPECT_EQ(c.route == KvConnector::Tunnel, s.connector->tunnels());
        EXPECT_EQ(c.tls, s.connector->usesTls());
        ASSERT_NE(nullptr, s.connector->socket());
        EXPECT_EQ(c.socks, dynamic_cast<KvSocketS*>(s.connector->socket()) != nullptr);
        EXPECT_FALSE(s.connector->tunnelReady());
    }
}

TEST(Connector, ConnectRequestNamesTheServer) {
    Rig s("https://origin.test:8443/dir/f", Http);
    s.config.setAgentStr("agent/2");
    EXPECT_EQ("origin.test:8443", str(s.connector->authority()));
    KvRequest request;
    std::string const start =
        "CONNECT origin.test:8443 HTTP/1.1\r\nHost: origin.test:8443\r\nUser-Agent: agent/2\r\n";
    EXPECT_EQ(start + "Proxy-Connection: Keep-Alive\r\n\r\n",
              str(s.connector->connectRequest(request, KvSimpleString())));
    EXPECT_EQ(start + "Proxy-Authorization: Basic Ym9iOnB3\r\nProxy-Connection: Keep-Alive\r\n\r\n",
              str(s.connector->connectRequest(request, KvSimpleString("Basic Ym9iOnB3"))));
    // A URL without a port names the scheme's.
    Rig plain("https://origin.test/f", Http);
    EXPECT_EQ("origin.test:443", str(plain.connector->authority()));
}

TEST(Connector, OpensToTheProxyOrTheServer) {
    struct Case {
        qztest::ScriptedServer::Family family;
        bool viaProxy;
        char const* proxyHost;  // as the settings give it
    } const cases[] = {
        {qztest::ScriptedServer::Family::IPv4, false, ""},
        {qztest::ScriptedServer::Family::IPv4, true, "127.0.0.1"},
        {qztest::ScriptedServer::Family::IPv6, true, "[::1]"},
    };
    for (Case const& c : cases) {
        SCOPED_TRACE(c.proxyHost);
        qztest::ScriptedServer server(qztest::ServerScript().waitFor("ping").send("pong"),
                                      c.family);
        ASSERT_TRUE(server.listening());
        std::string const port = std::to_string(server.port());
        Rig s(c.viaProxy ? "http://origin.invalid/f" : "http://127.0.0.1:" + port + "/f",
              c.viaProxy ? Http : NoProxy, c.proxyHost, server.port());
        s.connector->socket()->setTimeOut(2);
        ASSERT_EQ(1, s.connector->open());
        EXPECT_EQ(0, s.connector->error());
        EXPECT_EQ(0, s.connector->connectFailure());
        ASSERT_EQ(4, s.connector->socket()->send("ping", 4, 1, 0));
        char reply[4] = {0};
        ASSERT_EQ(4, s.connector->socket()->recv(reply, 4, 1, 0));
        EXPECT_EQ("pong", std::string(reply, 4));
        EXPECT_EQ(1, server.connections());
    }
}

TEST(Connector, RefusedConnectionIsConnectError) {
    // A port that was free a moment ago: nothing listens on it.
    sockaddr_storage ss;
    socklen_t const length = qztest::loopbackAddress(false, ss);
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(0, ::bind(fd, reinterpret_cast<sockaddr*>(&ss), length));
    socklen_t got = sizeof ss;
    ASSERT_EQ(0, ::getsockname(fd, reinterpret_cast<sockaddr*>(&ss), &got));
    unsigned short const port = qztest::portOf(ss);
    ::close(fd);

    Rig s("http://127.0.0.1:" + std::to_string(port) + "/f", NoProxy);
    s.connector->socket()->setTimeOut(2);
    EXPECT_EQ(0, s.connector->open());
    EXPECT_EQ(ResultConnect, s.connector->error());
    EXPECT_EQ(KvSocket::ConnectRefused, s.connector->connectFailure());
}

TEST(Connector, AdoptedConnectionOfATunnelHasItsTunnelOpen) {
    for (char const* text : {"https://origin.test/f", "http://origin.test/f"}) {
        SCOPED_TRACE(text);
        Rig s(text, Http);
        KvSocket* kept = KvSocket::CreateInstance(nullptr, 0, nullptr, nullptr);
        s.connector->adopt(kept);
        EXPECT_EQ(kept, s.connector->socket());
        EXPECT_EQ(s.connector->tunnels(), s.connector->tunnelReady());
    }
}

}  // namespace
