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
// addHttpConfig inside the http block (another server, upstreams, ...).
// Directories and files are world-readable: the workers drop to another user.

#include <string>

#include "support/PeerProcess.h"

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

    // Writes the config and starts the server; true once its port accepts.
    bool start();
    void stop();
    unsigned short port() const { return m_port; }
    // "http://127.0.0.1:PORT" followed by path.
    std::string url(std::string const& path) const;
    std::string errorLog() const;

private:
    Nginx(Nginx const&) = delete;
    Nginx& operator=(Nginx const&) = delete;

    std::string _config() const;

    std::string m_dir;
    std::string m_serverConfig;
    std::string m_httpConfig;
    unsigned short m_port = 0;
    PeerProcess m_process;
};

}  // namespace qztest

#endif
