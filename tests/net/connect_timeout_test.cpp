// The caller's time-out bounds Connect: the TCP connect of the plain socket and, through a
// SOCKS proxy, both connections to the proxy and every step of the handshakes.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <limits.h>
#include <netinet/in.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "NetTestUtil.h"
#include "net/KvSocket.h"
#include "net/KvSocketS.h"
#include "support/ScriptedServer.h"
#include "support/ScriptedSocksServer.h"

using QZ_HTTP::KvSocket;
using QZ_HTTP::KvSocketS;
using namespace qztest;

namespace {

// Slack on top of the time-out: the wait must end at it, not at the next SYN retry or
// the handshake's own two minutes.
const double kSlack = 1.5;
// Seconds a timed wait may end before its time-out (the clock is read in milliseconds).
const double kEarly = 0.05;

// Time-outs from 24.8 days up, where the milliseconds no longer fit poll's int. The
// second one wraps to about 112 ms, which would end a short wait too early.
const unsigned int kLongTimeOuts[] = {30u * 24 * 3600, 12884902u, UINT_MAX};

SocketPtr plainSocket() {
    return SocketPtr(KvSocket::CreateInstance(nullptr, 0, nullptr, nullptr));
}

SocketPtr socksSocket(unsigned short proxyPort, char const* user = nullptr,
                      char const* password = nullptr) {
    return SocketPtr(KvSocket::CreateInstance("127.0.0.1", proxyPort, user, password));
}

KvSocketS& socks(SocketPtr const& s) { return *static_cast<KvSocketS*>(s.get()); }

bool blocking(KvSocket& s) {
    int flags = ::fcntl(s.getDescriptor(), F_GETFL);
    return flags != -1 && !(flags & O_NONBLOCK);
}

const std::string kV4Request = hexBytes("04 01 1f 90 7f 00 00 01 00");
const std::string kV4Granted = hexBytes("00 5a 00 00 00 00 00 00");
const std::string kV4Rejected = hexBytes("00 5b 00 00 00 00 00 00");
const std::string kV5GreetingNone = hexBytes("05 01 00");
const std::string kV5Request = hexBytes("05 01 00 01 7f 00 00 01 1f 90");

SocksScript refusedV4() { return SocksScript().expect(kV4Request).send(kV4Rejected); }

}  // namespace

TEST(ConnectTimeOut, UnansweredConnectEndsAtTheTimeOut) {
    FullListener listener;
    ASSERT_TRUE(listener.full());
    for (unsigned int timeOut : {1u, 2u}) {
        for (bool interrupted : {false, true}) {
            SocketPtr s = plainSocket();
            s->setTimeOut(timeOut);
            Stopwatch w;
            int rc;
            {
                std::unique_ptr<Interrupter> irq(interrupted ? new Interrupter : nullptr);
                rc = s->Connect("127.0.0.1", listener.port());
            }
            double elapsed = w.seconds();
            SCOPED_TRACE("time-out " + std::to_string(timeOut) + (interrupted ? ", signals" : ""));
            EXPECT_EQ(0, rc);
            EXPECT_EQ(KvSocket::ErrConnect, lastError(*s));
            EXPECT_EQ(-1, s->getDescriptor());
            EXPECT_GE(elapsed, timeOut - kEarly);  // a signal does not end the wait
            EXPECT_LT(elapsed, timeOut + kSlack);
            if (interrupted) {
                EXPECT_GT(g_signals.load(), 3);
            }
        }
    }
}

// A connect that succeeds leaves the descriptor blocking as without a time-out, and no
// time-out, however long, ends a short wait early.
TEST(ConnectTimeOut, ConnectedSocketBehavesForEveryTimeOut) {
    std::vector<unsigned int> timeOuts = {0u, 1u};
    timeOuts.insert(timeOuts.end(), std::begin(kLongTimeOuts), std::end(kLongTimeOuts));
    for (auto family : {ScriptedServer::Family::IPv4, ScriptedServer::Family::IPv6}) {
        ScriptedServer server(
            ServerScript().pause(300).send("late").pause(300).send("more").waitForClose(), family);
        if (!server.listening()) continue;  // no IPv6 here
        for (unsigned int timeOut : timeOuts) {
            SCOPED_TRACE(std::string(server.host()) + ", time-out " + std::to_string(timeOut));
            SocketPtr s = plainSocket();
            s->setTimeOut(timeOut);
            ASSERT_EQ(1, s->Connect(server.host(), server.port()));
            EXPECT_EQ(0, lastError(*s));
            EXPECT_TRUE(blocking(*s));
            char buf[5] = {};
            EXPECT_EQ(4, s->recv(buf, 4, 1, 0));
            EXPECT_EQ(0, lastError(*s));
            EXPECT_STREQ("late", buf);
            s->setTimeOut(0);  // the blocking receive, which a non-blocking descriptor fails
            EXPECT_EQ(4, s->recv(buf, 4, 1, 0));
            EXPECT_STREQ("more", buf);
        }
    }
}

TEST(ConnectTimeOut, RefusedConnectFailsAtOnce) {
    // Bound, never listening, held for the test: a connect to it is refused.
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(fd, 0);
    sockaddr_in sa;
    memset(&sa, 0, sizeof(sa));
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof(sa);
    ASSERT_EQ(0, ::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof(sa)));
    ASSERT_EQ(0, ::getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len));
    for (unsigned int timeOut : {0u, 1u, UINT_MAX}) {
        SCOPED_TRACE("time-out " + std::to_string(timeOut));
        SocketPtr s = plainSocket();
        s->setTimeOut(timeOut);
        Stopwatch w;
        EXPECT_EQ(0, s->Connect("127.0.0.1", ntohs(sa.sin_port)));
        EXPECT_LT(w.seconds(), 0.5);
        EXPECT_EQ(KvSocket::ErrConnect, lastError(*s));
        EXPECT_EQ(-1, s->getDescriptor());
    }
    ::close(fd);
}

// With the caller's time-out, Connect through a proxy ends within it wherever the proxy
// stops answering, although each handshake reply may otherwise take two minutes.
TEST(ConnectTimeOut, SocksConnectEndsAtTheTimeOutWhereverTheProxyIsSilent) {
    FullListener full;
    ASSERT_TRUE(full.full());
    struct Case {
        char const* name;
        std::vector<SocksScript> scripts;  // empty: a proxy that accepts and never answers
        char const* user;
        char const* password;
        int error;
    } const cases[] = {
        {"proxy never accepts", {}, nullptr, nullptr, KvSocket::ErrConnect},
        {"silent from the start", {}, nullptr, nullptr, KvSocketS::ErrSocksGeneral},
        {"no SOCKS 5 method choice",
         {refusedV4(), SocksScript().expect(kV5GreetingNone).hold()},
         nullptr,
         nullptr,
         KvSocketS::ErrSocksGeneral},
        {"no password status",
         {refusedV4(), SocksScript()
                           .expect(hexBytes("05 01 02"))
                           .send(hexBytes("05 02"))
                           .expect(hexBytes("01 01 75 01 70"))
                           .hold()},
         "u",
         "p",
         KvSocketS::ErrSocksGeneral},
        {"no SOCKS 5 reply",
         {refusedV4(),
          SocksScript().expect(kV5GreetingNone).send(hexBytes("05 00")).expect(kV5Request).hold()},
         nullptr,
         nullptr,
         KvSocketS::ErrSocksGeneral},
        {"half a SOCKS 5 reply",
         {refusedV4(), SocksScript()
                           .expect(kV5GreetingNone)
                           .send(hexBytes("05 00"))
                           .expect(kV5Request)
                           .send(hexBytes("05 00 00 01 7f"))
                           .hold()},
         nullptr,
         nullptr,
         KvSocketS::ErrSocksGeneral},
    };
    for (Case const& c : cases) {
        for (unsigned int timeOut : {1u, 2u}) {
            SCOPED_TRACE(std::string(c.name) + ", time-out " + std::to_string(timeOut));
            bool raw = c.scripts.empty();
            bool neverAccepts = c.error == KvSocket::ErrConnect;
            std::unique_ptr<ScriptedServer> silent(
                raw && !neverAccepts ? new ScriptedServer(ServerScript().waitForClose()) : nullptr);
            std::unique_ptr<ScriptedSocksServer> scripted(raw ? nullptr
                                                              : new ScriptedSocksServer(c.scripts));
            unsigned short port = neverAccepts ? full.port()
                                  : raw        ? silent->port()
                                               : scripted->port();
            SocketPtr s = socksSocket(port, c.user, c.password);
            ASSERT_EQ(unsigned{KvSocketS::kHandshakeTimeOut}, socks(s).getHandshakeTimeOut());
            s->setTimeOut(timeOut);
            Stopwatch w;
            EXPECT_EQ(0, s->Connect("127.0.0.1", 8080));
            double elapsed = w.seconds();
            EXPECT_GE(elapsed, timeOut - kEarly);
            EXPECT_LT(elapsed, timeOut + kSlack);
            EXPECT_EQ(c.error, lastError(*s));
            EXPECT_EQ(0, socks(s).isTunnelReady());
            EXPECT_EQ(timeOut, s->getTimeOut());
            if (silent) {
                EXPECT_EQ(1, silent->connections());  // no time was left for SOCKS 5
            } else if (scripted) {
                EXPECT_EQ(std::vector<std::string>(), scripted->finish());
            }
        }
    }
}

// Without a time-out each reply may take the handshake time-out, on a fresh socket as on
// one whose last handshake left that time-out in place: the silent proxy costs one for
// SOCKS 4 and one for SOCKS 5.
TEST(ConnectTimeOut, SocksWithoutTimeOutWaitsByTheHandshakeTimeOut) {
    for (bool reconnect : {false, true}) {
        SCOPED_TRACE(reconnect ? "reconnection" : "fresh socket");
        std::vector<SocksScript> scripts;
        if (reconnect) scripts.push_back(SocksScript().expect(kV4Request).send(kV4Granted).hold());
        scripts.push_back(SocksScript().expect(kV4Request).hold());
        scripts.push_back(SocksScript().expect(kV5GreetingNone).hold());
        ScriptedSocksServer proxy(scripts);
        SocketPtr s = socksSocket(proxy.port());
        socks(s).setHandshakeTimeOut(1);
        if (reconnect) {
            ASSERT_EQ(1, s->Connect("127.0.0.1", 8080));
            ASSERT_EQ(1u, s->getTimeOut());
        }
        Stopwatch w;
        EXPECT_EQ(0, s->Connect("127.0.0.1", 8080));
        double elapsed = w.seconds();
        EXPECT_GE(elapsed, 2 - 2 * kEarly);
        EXPECT_LT(elapsed, 2 + kSlack);
        EXPECT_EQ(KvSocketS::ErrSocksGeneral, lastError(*s));
        EXPECT_EQ(std::vector<std::string>(), proxy.finish());
    }
}

// After Connect the tunnel has the caller's time-out again; without one the handshake's
// stays, as it always has.
TEST(ConnectTimeOut, SocksTunnelKeepsTheCallersTimeOut) {
    struct Case {
        char const* name;
        unsigned int timeOut;
        bool granted;
        unsigned int after;
    } const cases[] = {
        {"granted, no time-out", 0, true, 1},        {"granted, time-out", 7, true, 7},
        {"long time-out", UINT_MAX, true, UINT_MAX}, {"refused, no time-out", 0, false, 1},
        {"refused, time-out", 7, false, 7},
    };
    for (Case const& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<SocksScript> scripts;
        if (c.granted) {
            scripts.push_back(SocksScript()
                                  .expect(kV4Request)
                                  .send(kV4Granted)
                                  .expect("ping")
                                  .send("pong")
                                  .hold());
        } else {
            scripts.push_back(refusedV4());
            scripts.push_back(SocksScript()
                                  .expect(kV5GreetingNone)
                                  .send(hexBytes("05 00"))
                                  .expect(kV5Request)
                                  .send(hexBytes("05 05 00 01 00 00 00 00 00 00")));
        }
        ScriptedSocksServer proxy(scripts);
        SocketPtr s = socksSocket(proxy.port());
        socks(s).setHandshakeTimeOut(1);
        s->setTimeOut(c.timeOut);
        EXPECT_EQ(c.granted ? 1 : 0, s->Connect("127.0.0.1", 8080));
        EXPECT_EQ(c.granted ? 0 : KvSocketS::ErrSocksGeneral, lastError(*s));
        EXPECT_EQ(c.after, s->getTimeOut());
        if (c.granted) {
            EXPECT_TRUE(blocking(*s));
            char buf[5] = {};
            EXPECT_EQ(4, s->send("ping", 4, 1, 0));
            EXPECT_EQ(4, s->recv(buf, 4, 1, 0));
            EXPECT_STREQ("pong", buf);
            s->close();
        }
        EXPECT_EQ(std::vector<std::string>(), proxy.finish());
    }
}
