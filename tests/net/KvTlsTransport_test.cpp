// TLS on a connected KvSocket (startTls and the TLS transport) against an in-process
// OpenSSL server on loopback: transfers through every receive path of the socket, the
// certificate and host checks, SNI, failed and timed-out handshakes, the peer's close,
// SIGPIPE, a SOCKS 5 tunnel and several connections on several threads.

#include <gtest/gtest.h>
#include <openssl/ssl.h>
#include <signal.h>
#include <stdlib.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include "NetTestUtil.h"
#include "net/KvSocket.h"
#include "net/KvSocketS.h"
#include "support/TestCertificates.h"
#include "support/TimeScale.h"
#include "support/TlsTestServer.h"

using QZ_HTTP::KvSimpleString;
using QZ_HTTP::KvSocket;
using QZ_HTTP::KvSocketS;
using namespace qztest;

namespace {

using Files = TestCertificates::Files;

// The certificates of the whole program, made once (the directory goes at exit).
TestCertificates const& certs() {
    static TestCertificates c;
    return c;
}

#define REQUIRE_CERTS() ASSERT_TRUE(certs().ok()) << certs().error()

SocketPtr connectTo(TlsTestServer const& server, unsigned int timeOut) {
    SocketPtr s(KvSocket::CreateInstance(nullptr, 0, nullptr, nullptr));
    if (s->Connect(server.host(), server.port()) != 1) return SocketPtr();
    s->setTimeOut(timeOut);
    return s;
}

std::string tlsText(KvSocket const& s) { return s.getTlsErrorText().c_str(); }

// A short exchange that shows the session carries bytes both ways.
TlsServerScript pingPong() {
    TlsServerScript script;
    script.receive = 4;
    script.send = "pong";
    return script;
}

void expectPingPong(KvSocket& s) {
    ASSERT_EQ(4, s.send("ping", 4, 1, 0));
    char buf[8] = {};
    ASSERT_EQ(4, s.recv(buf, 4, 1, 0));
    EXPECT_EQ("pong", std::string(buf, 4));
}

// Sends `up` to the server, which sends `down` back; the client receives it through
// peekAvailable, recv and recvPaced in turn and then meets the server's close_notify.
void transferBothWays(unsigned int timeOut, size_t upBytes, size_t downBytes) {
    std::string const up = pattern(upBytes, 3);
    std::string const down = pattern(downBytes, 4);
    TlsServerScript script;
    script.receive = up.size();
    script.send = down;
    TlsTestServer server(certs().server(), script);
    ASSERT_TRUE(server.listening());
    SocketPtr s = connectTo(server, timeOut);
    ASSERT_TRUE(s);
    ASSERT_EQ(1, s->startTls("localhost", certs().ca().cert.c_str(), 1)) << tlsText(*s);
    EXPECT_TRUE(s->isTls());
    EXPECT_EQ("", tlsText(*s));
    ASSERT_EQ(static_cast<int>(up.size()), s->send(up.data(), static_cast<int>(up.size()), 1, 0));

    std::string got(down.size(), '\0');
    char peeked[16];
    int p = s->peekAvailable(peeked, sizeof(peeked));
    ASSERT_GT(p, 0);
    EXPECT_EQ(down.substr(0, p), std::string(peeked, p));
    // The look took nothing off: recv gets the same bytes.
    ASSERT_EQ(100, s->recv(&got[0], 100, 1, 0));
    int const rest = static_cast<int>(down.size()) - 100;
    EXPECT_EQ(rest, s->recvPaced(&got[100], rest, 1 << 20));
    EXPECT_EQ(KvSocket::ErrNone, lastError(*s));
    EXPECT_TRUE(got == down) << "the bytes received differ from those sent";

    char extra;
    EXPECT_EQ(0, s->recv(&extra, 1, 1, 0));
    EXPECT_EQ(KvSocket::ErrNone, lastError(*s));
    s.reset();
    ASSERT_TRUE(server.waitEnded(1, 5000));
    EXPECT_TRUE(server.received(0) == up) << "the server received other bytes";
    EXPECT_TRUE(server.failures().empty()) << server.failures()[0];
}

}  // namespace

TEST(Tls, TransfersBytesExactlyBothWays) {
    REQUIRE_CERTS();
    struct Case {
        unsigned int timeOut;
        size_t up, down;
    } const cases[] = {
        {0, 1000, 5000}, {5, 1000, 5000}, {0, 3 << 20, 5 << 20}, {5, 3 << 20, 5 << 20}};
    for (Case const& c : cases) {
        SCOPED_TRACE(testing::Message()
                     << "time-out " << c.timeOut << ", " << c.up << " up, " << c.down << " down");
        transferBothWays(c.timeOut, c.up, c.down);
    }
}

// The host check by name and by address, and the SNI that goes with it: a name is sent
// (and picks the server's certificate for it), an IP literal is not.
TEST(Tls, HostCheckByNameAndAddressWithSni) {
    REQUIRE_CERTS();
    struct Case {
        char const* host;
        bool ipv6;
        char const* sni;
    } const cases[] = {
        {"localhost", false, "localhost"},
        {"second.test", false, "second.test"},
        {"127.0.0.1", false, ""},
        {"[::1]", true, ""},
        {"::1", true, ""},
    };
    for (Case const& c : cases) {
        SCOPED_TRACE(c.host);
        TlsTestServer server(certs().server(), pingPong(), c.ipv6, &certs().secondName());
        if (!server.listening()) {
            ASSERT_TRUE(c.ipv6);
            continue;  // no IPv6 loopback here
        }
        SocketPtr s = connectTo(server, 5);
        ASSERT_TRUE(s);
        ASSERT_EQ(1, s->startTls(c.host, certs().ca().cert.c_str(), 1)) << tlsText(*s);
        expectPingPong(*s);
        EXPECT_EQ(c.sni, server.sni(0));
    }
}

// A certificate the client does not accept fails with -18 and OpenSSL's reason, and the
// socket is closed; without the check the same server is accepted.
TEST(Tls, RejectedCertificatesAndTheSameWithoutVerification) {
    REQUIRE_CERTS();
    std::string const missing = certs().dir() + "/missing.pem";
    struct Case {
        char const* what;
        Files const& identity;
        char const* host;
        std::string caFile;
        char const* reason;
    } const cases[] = {
        {"wrong name", certs().wrongName(), "localhost", certs().ca().cert, "hostname mismatch"},
        {"wrong address", certs().server(), "127.0.0.2", certs().ca().cert, "IP address mismatch"},
        {"expired", certs().expired(), "localhost", certs().ca().cert, "certificate has expired"},
        {"untrusted CA", certs().untrusted(), "localhost", certs().ca().cert,
         "unable to get local issuer certificate"},
        {"system store", certs().server(), "localhost", "",
         "unable to get local issuer certificate"},
        {"unreadable CA file", certs().server(), "localhost", missing, "No such file or directory"},
        {"CA file without certificates", certs().server(), "localhost", certs().server().key,
         "no certificate or crl found"},
        {"CA file that is a device", certs().server(), "localhost", "/dev/null",
         "no certificate or crl found"},
    };
    for (Case const& c : cases) {
        SCOPED_TRACE(c.what);
        for (int verify : {1, 0}) {
            SCOPED_TRACE(verify);
            TlsTestServer server(c.identity, pingPong());
            ASSERT_TRUE(server.listening());
            // The server listens on 127.0.0.1; "127.0.0.2" is only the name checked.
            SocketPtr s = connectTo(server, 5);
            ASSERT_TRUE(s);
            int ok = s->startTls(c.host, c.caFile.c_str(), verify);
            if (verify) {
                EXPECT_EQ(0, ok);
                EXPECT_EQ(KvSocket::ErrTlsCertificate, lastError(*s));
                EXPECT_NE(std::string::npos, tlsText(*s).find(c.reason)) << tlsText(*s);
                EXPECT_EQ(-1, s->getDescriptor());
                EXPECT_FALSE(s->isTls());
            } else {
                ASSERT_EQ(1, ok) << tlsText(*s);
                expectPingPong(*s);
            }
        }
    }
}

namespace {

std::string fileBytes(std::string const& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

}  // namespace

// One CA file path whose bytes change between connections, rewritten in place (the same
// file, often the same size and time stamp): each handshake trusts what the file holds at
// that moment, the same bytes twice in a row included.
TEST(Tls, EachConnectionTrustsTheCaFileAsItIsThen) {
    REQUIRE_CERTS();
    std::string const path = certs().dir() + "/changing-ca.pem";
    std::string const trusted = fileBytes(certs().ca().cert);
    std::string const other = fileBytes(certs().untrustedCa().cert);
    std::string const noCert = fileBytes(certs().server().key);  // a key alone
    ASSERT_FALSE(trusted.empty());
    ASSERT_FALSE(other.empty());
    ASSERT_FALSE(noCert.empty());
    ASSERT_NE(trusted, other);
    struct Step {
        char const* what;
        std::string const* bytes;  // null: no file
        char const* reason;        // null: the handshake succeeds
    } const steps[] = {
        {"the server's CA", &trusted, nullptr},
        {"the same again", &trusted, nullptr},
        {"another CA", &other, "unable to get local issuer certificate"},
        {"the same other CA again", &other, "unable to get local issuer certificate"},
        {"the server's CA back", &trusted, nullptr},
        {"no certificate in it", &noCert, "no certificate or crl found"},
        {"no file", nullptr, "No such file or directory"},
        {"the server's CA once more", &trusted, nullptr},
    };
    TlsTestServer server(certs().server(), pingPong());
    ASSERT_TRUE(server.listening());
    for (Step const& step : steps) {
        SCOPED_TRACE(step.what);
        if (step.bytes == nullptr) {
            ASSERT_EQ(0, std::remove(path.c_str()));
        } else {
            std::ofstream out(path, std::ios::binary | std::ios::trunc);
            out << *step.bytes;
            out.close();
            ASSERT_TRUE(out.good());
        }
        SocketPtr s = connectTo(server, 5);
        ASSERT_TRUE(s);
        int ok = s->startTls("localhost", path.c_str(), 1);
        if (step.reason == nullptr) {
            ASSERT_EQ(1, ok) << tlsText(*s);
            expectPingPong(*s);
        } else {
            EXPECT_EQ(0, ok);
            EXPECT_EQ(KvSocket::ErrTlsCertificate, lastError(*s));
            EXPECT_NE(std::string::npos, tlsText(*s).find(step.reason)) << tlsText(*s);
        }
    }
}

// Peers that do not complete a TLS 1.2 handshake.
TEST(Tls, FailedAndSilentHandshakes) {
    REQUIRE_CERTS();
    struct Case {
        char const* what;
        TlsServerScript::Start start;
        int maxVersion;
        int code;
        char const* reason;
    } const cases[] = {
        {"plain HTTP peer", TlsServerScript::PlainText, 0, KvSocket::ErrTlsHandshake,
         "wrong version number"},
        {"TLS 1.1 at most", TlsServerScript::Handshake, TLS1_1_VERSION, KvSocket::ErrTlsHandshake,
         "protocol version"},
        {"silent peer", TlsServerScript::NeverAnswer, 0, KvSocket::ErrTimeout,
         "the handshake timed out"},
    };
    for (Case const& c : cases) {
        SCOPED_TRACE(c.what);
        TlsServerScript script;
        script.start = c.start;
        script.maxVersion = c.maxVersion;
        TlsTestServer server(certs().server(), script);
        ASSERT_TRUE(server.listening());
        SocketPtr s = connectTo(server, 1);
        ASSERT_TRUE(s);
        Stopwatch watch;
        EXPECT_EQ(0, s->startTls("localhost", certs().ca().cert.c_str(), 1));
        double elapsed = watch.seconds();
        EXPECT_EQ(c.code, lastError(*s));
        EXPECT_NE(std::string::npos, tlsText(*s).find(c.reason)) << tlsText(*s);
        EXPECT_EQ(-1, s->getDescriptor());
        if (c.code == KvSocket::ErrTimeout) {
            EXPECT_GE(elapsed, 0.9);
            EXPECT_LT(elapsed, 3.0 * timeScale());
        } else {
            EXPECT_LT(elapsed, 0.9 * timeScale());
        }
    }
}

// The peer's end of the session, with close_notify or by TCP alone, reads as the close of
// the connection (0, last error 0) with and without a time-out.
TEST(Tls, PeerCloseReadsAsEndOfStream) {
    REQUIRE_CERTS();
    for (TlsServerScript::End end : {TlsServerScript::CloseNotify, TlsServerScript::CloseTcp}) {
        for (unsigned int timeOut : {0u, 5u}) {
            SCOPED_TRACE(testing::Message() << "end " << end << ", time-out " << timeOut);
            TlsServerScript script;
            script.send = "last";
            script.end = end;
            TlsTestServer server(certs().server(), script);
            SocketPtr s = connectTo(server, timeOut);
            ASSERT_TRUE(s);
            ASSERT_EQ(1, s->startTls("localhost", certs().ca().cert.c_str(), 1)) << tlsText(*s);
            char buf[16];
            EXPECT_EQ(4, s->recv(buf, sizeof(buf), 1, 0));
            EXPECT_EQ("last", std::string(buf, 4));
            EXPECT_EQ(KvSocket::ErrNone, lastError(*s));
            EXPECT_EQ(0, s->recv(buf, sizeof(buf), 0, 0));
            EXPECT_EQ(KvSocket::ErrNone, lastError(*s));
            EXPECT_EQ(0, s->peekAvailable(buf, sizeof(buf)));
            EXPECT_EQ(KvSocket::ErrNone, lastError(*s));
        }
    }
}

// The time-out bounds a TLS read as it does a plain one: recvPaced keeps what came.
TEST(Tls, StalledPeerTimesOutARead) {
    REQUIRE_CERTS();
    TlsServerScript script;
    script.send = "0123456789";
    script.end = TlsServerScript::WaitClose;
    TlsTestServer server(certs().server(), script);
    SocketPtr s = connectTo(server, 1);
    ASSERT_TRUE(s);
    ASSERT_EQ(1, s->startTls("localhost", certs().ca().cert.c_str(), 1)) << tlsText(*s);
    char buf[100];
    Stopwatch watch;
    EXPECT_EQ(10, s->recvPaced(buf, sizeof(buf), 0));
    EXPECT_EQ(KvSocket::ErrTimeout, lastError(*s));
    EXPECT_EQ("0123456789", std::string(buf, 10));
    EXPECT_GE(watch.seconds(), 0.9);
    EXPECT_LT(watch.seconds(), 3.0 * timeScale());
}

// Signals (SIGUSR1 every 50 ms, no SA_RESTART) while the client waits for the server
// interrupt the transport's calls; the socket carries on, in blocking and in timed mode.
TEST(Tls, SignalsDoNotBreakATransfer) {
    REQUIRE_CERTS();
    std::string const up = pattern(1 << 20, 5);
    std::string const down = pattern(2 << 20, 6);
    for (unsigned int timeOut : {0u, 5u}) {
        SCOPED_TRACE(timeOut);
        TlsServerScript script;
        script.receive = up.size();
        script.pauseMs = 300;
        script.send = down;
        TlsTestServer server(certs().server(), script);
        SocketPtr s = connectTo(server, timeOut);
        ASSERT_TRUE(s);
        Interrupter signals;
        ASSERT_EQ(1, s->startTls("localhost", certs().ca().cert.c_str(), 1)) << tlsText(*s);
        ASSERT_EQ(static_cast<int>(up.size()),
                  s->send(up.data(), static_cast<int>(up.size()), 1, 0));
        std::string got(down.size(), '\0');
        ASSERT_EQ(static_cast<int>(down.size()),
                  s->recv(&got[0], static_cast<int>(got.size()), 1, 0));
        EXPECT_TRUE(got == down) << "the bytes received differ from those sent";
        EXPECT_GT(g_signals.load(), 0);
    }
}

namespace {
std::atomic<int> g_pipes{0};
extern "C" void onPipe(int) { g_pipes.fetch_add(1, std::memory_order_relaxed); }
}  // namespace

// A session whose peer has closed its socket: the client's first bytes bring the reset
// back, and the next write (a send, or the close_notify of the socket's close) would raise
// SIGPIPE without MSG_NOSIGNAL. The peer's reset itself must not raise it either.
TEST(Tls, WritesToAGonePeerRaiseNoSigpipe) {
    REQUIRE_CERTS();
    struct sigaction sa = {}, old;
    sa.sa_handler = onPipe;
    sigemptyset(&sa.sa_mask);
    sigaction(SIGPIPE, &sa, &old);
    std::string const block(256 * 1024, 'x');
    struct Case {
        char const* what;
        TlsServerScript::End end;
        bool sendUntilFailure;  // else one byte, then the socket's close
    } const cases[] = {
        {"sends after the peer's close", TlsServerScript::CloseTcp, true},
        {"sends after the peer's reset", TlsServerScript::Reset, true},
        {"close_notify after the peer's close", TlsServerScript::CloseTcp, false},
    };
    for (Case const& c : cases) {
        for (unsigned int timeOut : {0u, 5u}) {
            SCOPED_TRACE(testing::Message() << c.what << ", time-out " << timeOut);
            g_pipes = 0;
            TlsServerScript script;
            script.end = c.end;
            TlsTestServer server(certs().server(), script);
            SocketPtr s = connectTo(server, timeOut);
            ASSERT_TRUE(s);
            ASSERT_EQ(1, s->startTls("localhost", certs().ca().cert.c_str(), 1)) << tlsText(*s);
            ASSERT_TRUE(server.waitEnded(1, 5000));
            if (c.sendUntilFailure) {
                bool failed = false;
                for (int i = 0; i < 20 && !failed; ++i) {
                    failed = s->send(block.data(), static_cast<int>(block.size()), 1, 0) !=
                             static_cast<int>(block.size());
                }
                EXPECT_TRUE(failed) << "every send went through";
                EXPECT_EQ(KvSocket::ErrSend, lastError(*s));
            } else {
                EXPECT_EQ(1, s->send("x", 1, 1, 0));
                std::this_thread::sleep_for(std::chrono::milliseconds(100));  // the reset
            }
            s.reset();
            EXPECT_EQ(0, g_pipes.load());
        }
    }
    sigaction(SIGPIPE, &old, nullptr);
}

// TLS through a SOCKS 5 tunnel: the scripted proxy refuses SOCKS 4, grants SOCKS 5 and
// then is the TLS server itself; without a tunnel startTls is refused.
TEST(Tls, StartsThroughASocks5Tunnel) {
    REQUIRE_CERTS();
    TlsServerScript script = pingPong();
    script.socks5 = true;
    TlsTestServer server(certs().server(), script);
    ASSERT_TRUE(server.listening());
    SocketPtr s(KvSocket::CreateInstance("127.0.0.1", server.port(), nullptr, nullptr));
    KvSocketS* socks = dynamic_cast<KvSocketS*>(s.get());
    ASSERT_NE(nullptr, socks);
    EXPECT_EQ(0, s->startTls("localhost", certs().ca().cert.c_str(), 1));
    EXPECT_EQ(KvSocketS::ErrSocksNoTunnel, lastError(*s));

    s->setTimeOut(5);
    ASSERT_EQ(1, s->Connect("127.0.0.1", 443));
    EXPECT_EQ(5, socks->getVersion());
    ASSERT_EQ(1, s->startTls("localhost", certs().ca().cert.c_str(), 1)) << tlsText(*s);
    EXPECT_TRUE(s->isTls());
    expectPingPong(*s);
    EXPECT_EQ("localhost", server.sni(1));  // connection 0 was the SOCKS 4 attempt
}

// startTls needs a plain connection: none, or TLS already, fails with -17.
TEST(Tls, NeedsAPlainConnection) {
    REQUIRE_CERTS();
    SocketPtr none(KvSocket::CreateInstance(nullptr, 0, nullptr, nullptr));
    EXPECT_EQ(0, none->startTls("localhost", "", 0));
    EXPECT_EQ(KvSocket::ErrTlsHandshake, lastError(*none));

    TlsTestServer server(certs().server(), pingPong());
    SocketPtr s = connectTo(server, 5);
    ASSERT_TRUE(s);
    ASSERT_EQ(1, s->startTls("localhost", certs().ca().cert.c_str(), 1)) << tlsText(*s);
    EXPECT_EQ(0, s->startTls("localhost", certs().ca().cert.c_str(), 1));
    EXPECT_EQ(KvSocket::ErrTlsHandshake, lastError(*s));
    EXPECT_EQ(-1, s->getDescriptor());
}

// Sessions on several threads at once, each with a server of its own (for ThreadSanitizer).
TEST(Tls, SessionsOnSeveralThreads) {
    REQUIRE_CERTS();
    int const kThreads = 4;
    std::vector<std::string> results(kThreads);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([t, &results] {
            std::string const up = pattern(256 * 1024, 10 + t);
            std::string const down = pattern(1 << 20, 20 + t);
            TlsServerScript script;
            script.receive = up.size();
            script.send = down;
            TlsTestServer server(certs().server(), script);
            SocketPtr s = connectTo(server, t % 2 ? 10 : 0);
            std::string& r = results[t];
            if (!s) {
                r = "no connection";
            } else if (s->startTls("localhost", certs().ca().cert.c_str(), 1) != 1) {
                r = "handshake: " + tlsText(*s);
            } else if (s->send(up.data(), static_cast<int>(up.size()), 1, 0) !=
                       static_cast<int>(up.size())) {
                r = "send failed";
            } else {
                std::string got(down.size(), '\0');
                int n = s->recvPaced(&got[0], static_cast<int>(got.size()), 64 * 1024);
                if (n != static_cast<int>(down.size()) || got != down) r = "received other bytes";
                s.reset();
                if (r.empty() && (!server.waitEnded(1, 5000) || server.received(0) != up))
                    r = "the server received other bytes";
            }
        });
    }
    for (std::thread& th : threads) th.join();
    for (int t = 0; t < kThreads; ++t) EXPECT_EQ("", results[t]) << "thread " << t;
}
