#ifndef QZHTTP_TESTS_SUPPORT_H2TESTSERVER_H
#define QZHTTP_TESTS_SUPPORT_H2TESTSERVER_H

// An HTTP/2 server on loopback built on nghttp2's server API, for tests of the client
// session:
//
//   qztest::H2ServerConfig config;
//   config.maxConcurrentStreams = 5;
//   config.reply = [](qztest::H2Request const& r) { qztest::H2Reply a; a.body = r.path; return a;
//   }; qztest::H2TestServer server(config);                 // h2c with prior knowledge
//   qztest::H2TestServer tls(config, &certs.server());   // TLS, ALPN "h2"
//   ... connect to 127.0.0.1 : server.port() ..., then server.connection(0).requests
//
// It listens on 127.0.0.1 on a port the kernel picks and serves connections one after
// another on a thread of its own. Each request, once whole (END_STREAM), gets the reply
// config.reply gives. The server records what each connection saw: the requests, the
// most streams open at once, the client's SETTINGS and WINDOW_UPDATEs. The destructor
// stops the thread and closes every socket.

#include <atomic>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "support/TestCertificates.h"

namespace qztest {

typedef std::vector<std::pair<std::string, std::string>> H2Lines;

struct H2Request {
    int32_t stream = 0;
    std::string method, scheme, authority, path;
    H2Lines fields;  // the regular fields, in order
    std::string body;
};

struct H2Reply {
    std::vector<int> interim;  // the statuses of 1xx heads sent before the final one
    int status = 200;
    H2Lines fields;
    std::string body;
    bool contentLength = true;  // a content-length field with the body's length
    // A content-length that does not match the body (-1: the right one).
    long long claimedLength = -1;
    H2Lines trailers;
    int resetCode = -1;  // >= 0: RST_STREAM with this code instead of a reply
    bool hold = false;   // no reply at all
};

struct H2ServerConfig {
    // SETTINGS_MAX_CONCURRENT_STREAMS sent (0: none sent, nghttp2's default).
    uint32_t maxConcurrentStreams = 0;
    std::function<H2Reply(H2Request const&)> reply;
    // Once this many requests have arrived on a connection (0: never), a GOAWAY with
    // goAwayCode and the stream id of the last of them; later streams get no reply.
    int goAwayAfter = 0;
    uint32_t goAwayCode = 0;
    // Written raw after the first request has arrived (nghttp2 is then left out): a
    // malformed frame, say. The connection then only reads until the client closes.
    std::string rawOnFirstRequest;
    // ALPN names the TLS server accepts, most wanted first.
    std::vector<std::string> alpn = {"h2"};
    // Not empty: a connection that does not begin with the HTTP/2 preface (a client
    // speaking HTTP/1.1) has its request head read and logged (http11Head) and gets these
    // bytes as they are; then it is closed.
    std::string http11Reply;
};

struct H2ConnectionLog {
    std::vector<H2Request> requests;
    int maxOpenStreams = 0;
    // The client's SETTINGS (-1 until they came).
    long long initialWindowSize = -1;
    long long enablePush = -1;
    // Increments of the client's WINDOW_UPDATEs on the connection and on streams.
    long long connectionWindowUpdates = 0;
    long long streamWindowUpdates = 0;
    // The largest connection window the client granted at any moment.
    long long largestConnectionWindow = 0;
    std::string alpn;        // what TLS chose ("" on h2c)
    std::string http11Head;  // the HTTP/1.1 request head (see http11Reply)
    std::string error;       // what failed on the server's side
};

class H2TestServer {
public:
    explicit H2TestServer(H2ServerConfig config, TestCertificates::Files const* tls = nullptr);
    ~H2TestServer();

    bool listening() const { return m_listenFd >= 0; }
    unsigned short port() const { return m_port; }
    // Waits (at most ms) until n connections have ended.
    bool waitEnded(int n, int ms) const;
    int connections() const;
    // What connection i saw so far (empty for an unknown i).
    H2ConnectionLog connection(int i) const;

private:
    H2TestServer(H2TestServer const&) = delete;
    H2TestServer& operator=(H2TestServer const&) = delete;

    struct Connection;
    friend struct H2ServerCallbacks;

    void _run();
    void _serve(int fd, size_t index);

    H2ServerConfig m_config;
    void* m_ctx;  // SSL_CTX with the identity; null for h2c
    int m_listenFd;
    int m_wake[2];
    unsigned short m_port;
    mutable std::mutex m_mutex;
    std::vector<H2ConnectionLog> m_logs;
    int m_ended;
    std::thread m_thread;
};

}  // namespace qztest

#endif
