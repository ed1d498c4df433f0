#ifndef QZHTTP_TESTS_SUPPORT_H2PEERS_H
#define QZHTTP_TESTS_SUPPORT_H2PEERS_H

// Real HTTP/2 servers over TLS (ALPN h2) serving files from a temporary docroot on
// 127.0.0.1, each with a log that tells which connection served each request:
//
//   qztest::ApacheH2 apache;                  // or qztest::Nghttpd
//   QZ_REQUIRE_PEER(apache.binary());
//   apache.addFile("/a.bin", bytes);
//   apache.setMaxConcurrentStreams(5);
//   ASSERT_TRUE(apache.start(certs.server())) << apache.logs();
//   ... fetch apache.url("/a.bin") ..., then apache.connections(n)
//
// Apache runs mod_http2 under mpm_event (mod_http2 refuses prefork) with `Protocols h2
// http/1.1` and `H2MaxSessionStreams N`; its access log holds the client's port of each
// request (%{remote}p: the same for every stream of a connection; %{c}L is not, each
// stream has its own). nghttpd runs with --max-concurrent-streams=N and -v, whose log
// names the session ([id=N]) of every frame. Everything lives in one temporary
// directory, removed by the destructor after the server has been stopped by PID.

#include <string>
#include <vector>

#include "support/PeerProcess.h"
#include "support/TestCertificates.h"

namespace qztest {

class H2Peer {
public:
    H2Peer(char const* name);
    virtual ~H2Peer();

    std::string dir() const { return m_dir; }
    bool addFile(std::string const& path, std::string const& bytes);
    void setMaxConcurrentStreams(int n) { m_maxStreams = n; }
    virtual bool start(TestCertificates::Files const& identity) = 0;
    void stop() { m_process.stop(); }
    unsigned short port() const { return m_port; }
    // "https://localhost:PORT" followed by path.
    std::string url(std::string const& path) const;
    // One key per request logged, the same for requests of one connection; waits a few
    // seconds for `requests` of them.
    virtual std::vector<std::string> connections(size_t requests) const = 0;
    virtual std::string logs() const = 0;

protected:
    // Starts argv (the port is put in place of every "PORT" in it) until it listens.
    bool _start(std::vector<std::string> argv, std::string const& conf, std::string const& text);

    std::string m_dir;
    int m_maxStreams = 0;
    unsigned short m_port = 0;
    PeerProcess m_process;
};

class ApacheH2 : public H2Peer {
public:
    ApacheH2() : H2Peer("qz-apache-h2") {}
    static std::string binary() { return findProgram("apache2"); }
    bool start(TestCertificates::Files const& identity) override;
    std::vector<std::string> connections(size_t requests) const override;
    std::string logs() const override;
};

class Nghttpd : public H2Peer {
public:
    Nghttpd() : H2Peer("qz-nghttpd") {}
    static std::string binary() { return findProgram("nghttpd"); }
    bool start(TestCertificates::Files const& identity) override;
    std::vector<std::string> connections(size_t requests) const override;
    std::string logs() const override;
};

// The lines of a text that are not empty.
std::vector<std::string> textLines(std::string const& text);

}  // namespace qztest

#endif
