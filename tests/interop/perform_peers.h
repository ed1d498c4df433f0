#ifndef QZHTTP_TESTS_INTEROP_PERFORM_PEERS_H
#define QZHTTP_TESTS_INTEROP_PERFORM_PEERS_H

// Real peers that tell what request reached them, for the tests of
// KvDownloader::perform: a CGI program (tests/support/EchoCgi.py) under Apache 2.4's
// mod_cgi or lighttpd's mod_cgi, which answers with the method, the request URI, the
// header lines and the length and SHA-256 of the body it got. Under Apache the same
// program also stands behind Basic (mod_auth_basic) and Digest (mod_auth_digest, qop
// required). The server lives in a temporary directory removed by the destructor after
// it was stopped by PID, and listens on 127.0.0.1 only.
//
//   qztest::CgiEcho cgi(qztest::CgiEcho::Apache);
//   QZ_REQUIRE_PEER(qztest::CgiEcho::binary(qztest::CgiEcho::Apache));
//   ASSERT_TRUE(cgi.start()) << cgi.logs();
//   ... perform a request to cgi.url("/cgi/echo") ...
//   qztest::Echo echo = qztest::parseEcho(text of the response body);

#include <map>
#include <string>
#include <vector>

#include "download/KvDownloader.h"
#include "download/KvDownloaderConfig.h"
#include "http/KvRequest.h"
#include "http/KvResponse.h"
#include "support/PeerProcess.h"

namespace qztest {

// One KvDownloader::perform into a vector, with a fresh downloader (or the one given).
struct Performed {
    int result = -1;
    QZ_HTTP::KvResponse response;
    std::string body;

    int status() const { return response.getStatus(); }
    std::string header(char const* name) const {
        return static_cast<std::string>(response.getHeader(name));
    }
};
Performed perform(QZ_HTTP::KvDownloaderConfig& config, QZ_HTTP::KvRequest const& request);
Performed perform(QZ_HTTP::KvDownloader& downloader, QZ_HTTP::KvRequest const& request);

// What the echo program reported.
struct Echo {
    bool parsed = false;  // every line read and the body lines present
    std::string method;
    std::string uri;
    std::string contentLength;  // "-" when the server gave the program none
    std::string remoteUser;     // the user the server authenticated, "-" when none
    // The request's header lines as CGI variables name them, upper case with '_' for
    // '-': "X_TOKEN" for X-Token. Apache keeps Authorization from the program.
    std::map<std::string, std::string> headers;
    long long bodyBytes = -1;
    std::string bodySha256;  // lower-case hexadecimal

    // The value of header name ("X-Token" or "X_TOKEN"), or "(none)" when absent.
    std::string header(std::string const& name) const;
};

// Reads the echo program's answer; parsed false when it is not one.
Echo parseEcho(std::string const& text);

// The lower-case hexadecimal SHA-256 of bytes.
std::string sha256Hex(std::string const& bytes);

inline QZ_HTTP::KvSimpleString str(std::string const& s) {
    return QZ_HTTP::KvSimpleString(s.c_str());
}

inline bool contains(std::string const& text, std::string const& part) {
    return text.find(part) != std::string::npos;
}

// The lines, each ended by a newline (for a failure message).
inline std::string joined(std::vector<std::string> const& lines) {
    std::string all;
    for (std::string const& line : lines) all += line + "\n";
    return all;
}
// bytes in base64 (RFC 4648, with padding).
std::string base64(std::string const& bytes);

class CgiEcho {
public:
    enum Server { Apache, Lighttpd };

    explicit CgiEcho(Server server);
    ~CgiEcho();

    // Path of the server program; empty when it or /usr/bin/python3 is missing.
    static std::string binary(Server server);
    static char const* name(Server server) { return server == Apache ? "Apache" : "lighttpd"; }

    // Under Apache only, before start(): the users of /basic/ (Basic, realm basicRealm())
    // and of /digest/ (Digest, realm digestRealm()). Both paths lead to the echo program
    // too: /basic/echo and /digest/echo.
    void addBasicUser(std::string const& user, std::string const& password);
    void addDigestUser(std::string const& user, std::string const& password);
    static std::string basicRealm() { return "qz basic"; }
    static std::string digestRealm() { return "qz digest"; }

    bool start();
    void stop();
    unsigned short port() const { return m_port; }
    // "http://127.0.0.1:PORT" followed by path; the echo program answers at /cgi/echo.
    std::string url(std::string const& path) const;
    // Lines "REQUEST-LINE|AUTHORIZATION|STATUS" (Apache) of the requests answered.
    std::vector<std::string> accessLog() const;
    std::string logs() const;

private:
    CgiEcho(CgiEcho const&) = delete;
    CgiEcho& operator=(CgiEcho const&) = delete;
    std::string _apacheConfig() const;
    std::string _lighttpdConfig() const;

    Server m_server;
    std::string m_dir;
    std::string m_basicUsers;
    std::string m_digestUsers;
    unsigned short m_port = 0;
    PeerProcess m_process;
};

}  // namespace qztest

#endif
