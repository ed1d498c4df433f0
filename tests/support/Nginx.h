#ifndef QZHTTP_TESTS_SUPPORT_NGINX_H
#define QZHTTP_TESTS_SUPPORT_NGINX_H

// Debian's nginx serving files from a temporary docroot on 127.0.0.1, for
// interoperability tests and benchmarks.
//
//   qztest::Nginx nginx;
//   QZ_REQUIRE_PEER(nginx.binary());
//   nginx.addFile("/data/a.bin", bytes);
//   nginx.addServerConfig("location /old { return 302 /data/a.bin; }");
//   ASSERT_TRUE(nginx.start()) << nginx.errorLog();
//   ... download nginx.url("/data/a.bin") ...
//
// Everything lives in one temporary directory (config, pid file, logs, the five
// temp paths and the docroot under DIR/www), removed by the destructor after the
// server has been stopped by PID. The server listens on a port the kernel picked
// a moment before; start() retries with another port if that one was taken.
// Text given to addServerConfig goes inside the server block, text given to
// addHttpConfig inside the http block, before the server blocks (log formats, another
// server, upstreams, ...).
// Directories and files are world-readable: the workers drop to another user.
//
// With setTls the port speaks TLS 1.2 and 1.3 with the given certificate; with
// addNamedServer a second server block on the same port answers for one SNI
// name with a certificate of its own and serves docroot()/NAME. setIpv6 makes
// every block listen on [::1] with the same port as well.

#include <string>
#include <utility>
#include <vector>

#include "support/PeerProcess.h"
#include "support/TestCertificates.h"

namespace qztest {

class Nginx {
public:
    Nginx();
    ~Nginx();

    // Path of the nginx program; empty when it is not installed.
    static std::string binary();

    std::string dir() const { return m_dir; }
    std::string docroot() const { return m_dir + "/www"; }
    // Writes bytes at path below the docroot ("/a/b.bin"), creating directories.
    bool addFile(std::string const& path, std::string const& bytes);
    void addServerConfig(std::string const& text) { m_serverConfig += text + "\n"; }
    void addHttpConfig(std::string const& text) { m_httpConfig += text + "\n"; }
    // Before start(): TLS on the port, with this certificate and key.
    void setTls(TestCertificates::Files const& identity) { m_identity = identity; }
    // Before start(): a server block for SNI name serverName (TLS, docroot()/serverName).
    void addNamedServer(std::string const& serverName, TestCertificates::Files const& identity);
    // Before start(): also listen on [::1].
    void setIpv6(bool on) { m_ipv6 = on; }
    // Before start(): HTTP/2 on the TLS port (ALPN h2, and http/1.1 still).
    void setHttp2(bool on) { m_http2 = on; }
    // Before start(): log each request of the main server block as
    // "CONNECTION REQUESTS-ON-IT STATUS REQUEST-LINE RESUMED" (nginx's $connection,
    // $connection_requests and $ssl_session_reused: "r" for a resumed TLS session, "."
    // for a new one, empty without TLS), which connectionLog() reads back. nginx writes a
    // line once the response has gone out, so the client may have read it first:
    // connectionLog waits a few seconds for `lines` lines to be there.
    void setConnectionLog() { m_connectionLog = true; }
    std::vector<std::string> connectionLog(size_t lines = 0) const;
    // The text of a log file of the server's folder, once it has `lines` lines (or after a
    // few seconds): nginx writes a request's line after its response has gone out.
    std::string logOnceWritten(std::string const& name, size_t lines) const;

    // Writes the config and starts the server; true once its port accepts.
    bool start();
    void stop();
    unsigned short port() const { return m_port; }
    // "http://HOST:PORT" (https with setTls) followed by path; host "[::1]" for IPv6.
    std::string url(std::string const& path, std::string const& host = "127.0.0.1") const;
    std::string errorLog() const;

private:
    Nginx(Nginx const&) = delete;
    Nginx& operator=(Nginx const&) = delete;

    std::string _config() const;
    std::string _listen(bool defaultServer) const;
    static std::string _tls(TestCertificates::Files const& identity);

    std::string m_dir;
    std::string m_serverConfig;
    std::string m_httpConfig;
    TestCertificates::Files m_identity;
    std::vector<std::pair<std::string, TestCertificates::Files>> m_named;
    bool m_ipv6 = false;
    bool m_http2 = false;
    bool m_connectionLog = false;
    unsigned short m_port = 0;
    PeerProcess m_process;
};

}  // namespace qztest

#endif
