#ifndef QZHTTP_BENCH_BENCHCLIENTS_H
#define QZHTTP_BENCH_BENCHCLIENTS_H

#include <cstddef>
#include <memory>
#include <string>

// The clients compared: qzhttp's KvDownloader::get (a new connection per request, or
// with keep-alive one connection reused), libcurl's easy API (a fresh handle per request,
// or one handle reused), and the limit: plain system calls (for
// https, OpenSSL's SSL_read over the connection).
namespace bench {

struct Endpoint {
    std::string host = "127.0.0.1";
    int port = 0;           // the origin server
    int proxyPort = 0;      // non-zero: every request goes through the HTTP proxy at host:proxyPort
    unsigned timeOut = 30;  // seconds; bounds a receive (qzhttp) or the transfer (libcurl)
    bool tls = false;       // https to the origin, its certificate checked against caFile
    std::string caFile;     // PEM bundle of the CAs to trust
};

class Client {
public:
    virtual ~Client() = default;
    virtual char const* name() const = 0;
    // Downloads `path` into buf, which has room for len bytes (a longer body is
    // dropped past len). Returns false, with a reason in error(), on failure.
    virtual bool fetch(std::string const& path, unsigned char* buf, std::size_t len) = 0;
    // Whether buf holds exactly the decoded body after a fetch (the limit stores
    // the raw bytes of a chunked body, framing included).
    virtual bool decodes() const { return true; }
    std::string const& error() const { return lastError; }

protected:
    std::string lastError;
};

std::unique_ptr<Client> makeQzhttp(Endpoint const& ep);
std::unique_ptr<Client> makeQzhttpKeepAlive(Endpoint const& ep);
std::unique_ptr<Client> makeCurlFresh(Endpoint const& ep);
std::unique_ptr<Client> makeCurlReuse(Endpoint const& ep);
std::unique_ptr<Client> makeLimit(Endpoint const& ep);

// Once per process, before any libcurl client is made.
void curlGlobalInit();

// The absolute URL of path on the origin.
std::string originUrl(Endpoint const& ep, std::string const& path);

}  // namespace bench

#endif
