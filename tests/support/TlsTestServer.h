#ifndef QZHTTP_TESTS_SUPPORT_TLSTESTSERVER_H
#define QZHTTP_TESTS_SUPPORT_TLSTESTSERVER_H

// A TLS server on loopback for tests of the TLS client, with OpenSSL's server API.
//
//   qztest::TlsServerScript script;
//   script.receive = 4;            // reads "ping"
//   script.send = "pong";          // answers, then close_notify
//   qztest::TlsTestServer server(certs.server(), script);
//   connect to server.host() : server.port(), startTls ..., then server.received(0)
//
// It listens on 127.0.0.1 (or ::1 with ipv6; check listening()) on a port the kernel
// picks and serves the connections one after another on a thread of its own, each with
// the script. With `secondName` set, a client that asks for that name by SNI gets that
// certificate instead. The destructor stops the thread and closes every socket.

#include <atomic>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "support/TestCertificates.h"

namespace qztest {

struct TlsServerScript {
    // How the connection starts.
    enum Start {
        Handshake,    // the TLS handshake
        NeverAnswer,  // reads the ClientHello and whatever follows, answers nothing
        PlainText     // answers the ClientHello with an HTTP response and closes
    } start = Handshake;
    // Before the handshake: a SOCKS proxy that refuses SOCKS 4 and grants a SOCKS 5
    // CONNECT without authentication, as if the tunnel led here.
    bool socks5 = false;
    // The highest protocol version the server speaks (0: OpenSSL's highest), e.g.
    // TLS1_1_VERSION; the lowest is then TLS 1.0.
    int maxVersion = 0;
    // After the handshake: echoes everything until the peer closes (nothing else then).
    bool echo = false;
    // Otherwise reads exactly this many bytes, then sends `send`, then ends as `end` says.
    size_t receive = 0;
    // Milliseconds of silence before `send`.
    int pauseMs = 0;
    std::string send;
    enum End {
        CloseNotify,  // close_notify, then waits until the peer closes
        Reset,        // closes with a reset (RST) without close_notify
        CloseTcp,     // closes the TCP connection without close_notify
        WaitClose     // reads until the peer closes, then close_notify
    } end = CloseNotify;
};

class TlsTestServer {
public:
    TlsTestServer(TestCertificates::Files const& identity, TlsServerScript const& script,
                  bool ipv6 = false, TestCertificates::Files const* secondName = nullptr);
    ~TlsTestServer();

    bool listening() const { return m_listenFd >= 0; }
    char const* host() const { return m_ipv6 ? "::1" : "127.0.0.1"; }
    unsigned short port() const { return m_port; }

    // Waits (at most ms) until n connections have ended.
    bool waitEnded(int n, int ms) const;
    // Bytes connection i received after the handshake (empty for an unknown i).
    std::string received(int i) const;
    // The SNI name connection i asked for ("" without one; "?" before its handshake).
    std::string sni(int i) const;
    // Handshakes that completed.
    int handshakes() const { return m_handshakes.load(); }
    // What went wrong on the server side (a handshake that failed included).
    std::vector<std::string> failures() const;

private:
    TlsTestServer(TlsTestServer const&) = delete;
    TlsTestServer& operator=(TlsTestServer const&) = delete;

    void _run();
    void _serve(int fd, size_t index);
    bool _socks5(int fd);
    void _fail(std::string const& what);

    TlsServerScript m_script;
    bool m_ipv6;
    void* m_ctx;        // SSL_CTX of the identity
    void* m_secondCtx;  // SSL_CTX of the second name (null: none)
    std::string m_secondHost;
    int m_listenFd;
    unsigned short m_port;
    std::atomic<bool> m_stop;
    std::atomic<int> m_connFd;
    std::atomic<int> m_handshakes;
    mutable std::mutex m_mutex;
    std::vector<std::string> m_received;
    std::vector<std::string> m_sni;
    int m_ended;
    std::vector<std::string> m_failures;
    std::thread m_thread;

    friend struct TlsServerAccess;
};

}  // namespace qztest

#endif
