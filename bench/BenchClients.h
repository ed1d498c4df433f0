#ifndef QZHTTP_BENCH_BENCHCLIENTS_H
#define QZHTTP_BENCH_BENCHCLIENTS_H

#include <cstddef>
#include <memory>
#include <string>

// The clients compared: qzhttp's KvDownloader::get or perform (a new connection per
// request, or with keep-alive one connection reused), libcurl's easy API (a fresh handle per
// request, or one handle reused), and the limit: plain system calls (for https, OpenSSL's SSL_read
// over the connection). Uploads (put) go over a new connection each, by qzhttp's
// KvDownloader::perform, libcurl with a fresh handle and a plain send loop.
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
    // Sends the len bytes at data as the body of a PUT to path and reads the answer;
    // false, with a reason in error(), unless the server answered 200 (the origin answers
    // only once it has read the whole body). Clients that cannot upload return false.
    virtual bool put(std::string const& path, unsigned char const* data, std::size_t len);
    std::string const& error() const { return lastError; }

protected:
    std::string lastError;
};

std::unique_ptr<Client> makeQzhttp(Endpoint const& ep);
std::unique_ptr<Client> makeQzhttpKeepAlive(Endpoint const& ep);
// KvDownloader::perform: downloads with a KvRequest built for each, uploads (put).
std::unique_ptr<Client> makeQzhttpPerform(Endpoint const& ep, bool keepAlive);
std::unique_ptr<Client> makeCurlFresh(Endpoint const& ep);
std::unique_ptr<Client> makeCurlReuse(Endpoint const& ep);
std::unique_ptr<Client> makeLimit(Endpoint const& ep);
// The same, named as the floor of uploads (its put is a send loop).
std::unique_ptr<Client> makeSendLimit(Endpoint const& ep);
// libcurl uploading from memory with a fresh handle each time, its defaults kept (a 64
// KiB upload buffer, "Expect: 100-continue"): a read callback copying from the caller's
// bytes (CURLOPT_UPLOAD), the form of the table; or the bytes handed over as they are
// (CURLOPT_POSTFIELDS with the method PUT; libcurl copies them into the same buffer),
// which was no faster here.
std::unique_ptr<Client> makeCurlUpload(Endpoint const& ep);
std::unique_ptr<Client> makeCurlPostFields(Endpoint const& ep);

// Once per process, before any libcurl client is made.
void curlGlobalInit();

// The absolute URL of path on the origin.
std::string originUrl(Endpoint const& ep, std::string const& path);

// A loopback TCP port that is free now (0 when none could be had).
int freeLoopbackPort();

}  // namespace bench

#endif
