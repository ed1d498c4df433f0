#include "BenchClients.h"

#include <arpa/inet.h>
#include <curl/curl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <vector>

#include "base/KvSimpleString.h"
#include "download/KvDownloader.h"
#include "download/KvDownloaderConfig.h"
#include "http/KvRequest.h"
#include "http/KvResponse.h"

namespace bench {

std::string originUrl(Endpoint const& ep, std::string const& path) {
    return (ep.tls ? "https://" : "http://") + ep.host + ":" + std::to_string(ep.port) + path;
}

void curlGlobalInit() { curl_global_init(CURL_GLOBAL_DEFAULT); }

bool Client::put(std::string const&, unsigned char const*, std::size_t) {
    lastError = std::string(name()) + " does not upload";
    return false;
}

// ---------------------------------------------------------------- qzhttp

namespace {

// Where perform puts a body: the caller's buffer, bounded by its size (as get does).
class BufferSink : public QZ_HTTP::KvBodySink {
public:
    BufferSink(unsigned char* buf, std::size_t len) : buf(buf), len(len) {}
    int write(char const* data, int n) override {
        std::size_t bytes = static_cast<std::size_t>(n);
        std::size_t copy = bytes < len - pos ? bytes : len - pos;
        std::memcpy(buf + pos, data, copy);
        pos += copy;
        return 0;
    }

private:
    unsigned char* buf;
    std::size_t len;
    std::size_t pos = 0;
};

// Downloads by get, or by perform with a GET request built for each (as a caller builds
// it). Uploads by perform, the body streamed from the caller's bytes by a read function.
class QzhttpClient : public Client {
public:
    QzhttpClient(Endpoint const& ep, bool keepAlive, bool byPerform)
        : ep(ep), keepAlive(keepAlive), byPerform(byPerform), downloader(&config) {
        if (keepAlive) config.setKeepAlive(1);
        if (ep.proxyPort) {
            config.setUseProxy(1);
            config.setProxyType(QZ_HTTP::KvDownloaderConfig::HttpProxy);
            config.setProxy(QZ_HTTP::KvSimpleString(ep.host.c_str()));
            config.setProxyPort(ep.proxyPort);
        }
        if (ep.tls) config.setCAFile(QZ_HTTP::KvSimpleString(ep.caFile.c_str()));
    }
    char const* name() const override {
        if (byPerform) return keepAlive ? "qzhttp perform (keep-alive)" : "qzhttp perform";
        return keepAlive ? "qzhttp (keep-alive)" : "qzhttp";
    }
    bool fetch(std::string const& path, unsigned char* buf, std::size_t len) override {
        QZ_HTTP::KvSimpleString url(originUrl(ep, path).c_str());
        if (!byPerform) {
            int rc = downloader.get(url, buf, static_cast<int>(len), ep.timeOut);
            if (rc == 0) return true;
            lastError = "KvDownloader::get returned " + std::to_string(rc);
            return false;
        }
        QZ_HTTP::KvRequest request(url);
        return perform(request, buf, len);
    }
    bool put(std::string const& path, unsigned char const* data, std::size_t len) override {
        QZ_HTTP::KvRequest request(QZ_HTTP::KvSimpleString(originUrl(ep, path).c_str()));
        request.setMethod("PUT");
        std::size_t pos = 0;
        request.setBodySource(
            [&](char* to, std::size_t room) -> long {
                std::size_t copy = room < len - pos ? room : len - pos;
                std::memcpy(to, data + pos, copy);
                pos += copy;
                return static_cast<long>(copy);
            },
            static_cast<long long>(len),
            [&] {
                pos = 0;
                return true;
            });
        unsigned char answer[256];
        return perform(request, answer, sizeof answer);
    }

private:
    bool perform(QZ_HTTP::KvRequest const& request, unsigned char* buf, std::size_t len) {
        QZ_HTTP::KvResponse response;
        BufferSink sink(buf, len);
        int rc = downloader.perform(request, response, sink, ep.timeOut);
        if (rc == 0 && response.getStatus() == 200) return true;
        lastError = "KvDownloader::perform returned " + std::to_string(rc) + ", status " +
                    std::to_string(response.getStatus());
        return false;
    }

    Endpoint ep;
    bool keepAlive;
    bool byPerform;
    QZ_HTTP::KvDownloaderConfig config;
    QZ_HTTP::KvDownloader downloader;
};

}  // namespace

std::unique_ptr<Client> makeQzhttp(Endpoint const& ep) {
    return std::unique_ptr<Client>(new QzhttpClient(ep, false, false));
}

std::unique_ptr<Client> makeQzhttpKeepAlive(Endpoint const& ep) {
    return std::unique_ptr<Client>(new QzhttpClient(ep, true, false));
}

std::unique_ptr<Client> makeQzhttpPerform(Endpoint const& ep, bool keepAlive) {
    return std::unique_ptr<Client>(new QzhttpClient(ep, keepAlive, true));
}

// ---------------------------------------------------------------- libcurl

namespace {

// Where the write callback puts the body: the caller's buffer, bounded by its size.
struct Sink {
    unsigned char* buf;
    std::size_t len;
    std::size_t pos;
};

std::size_t sinkWrite(char* data, std::size_t size, std::size_t n, void* user) {
    Sink* sink = static_cast<Sink*>(user);
    std::size_t bytes = size * n;
    std::size_t room = sink->len - sink->pos;
    std::size_t copy = bytes < room ? bytes : room;
    std::memcpy(sink->buf + sink->pos, data, copy);
    sink->pos += copy;
    return bytes;
}

// Where the read callback of an upload takes the body from: the caller's bytes.
struct Source {
    unsigned char const* data;
    std::size_t len;
    std::size_t pos;
};

std::size_t sourceRead(char* to, std::size_t size, std::size_t n, void* user) {
    Source* source = static_cast<Source*>(user);
    std::size_t room = size * n;
    std::size_t left = source->len - source->pos;
    std::size_t copy = room < left ? room : left;
    std::memcpy(to, source->data + source->pos, copy);
    source->pos += copy;
    return copy;
}

// The answer to an upload is a few bytes; they are dropped.
std::size_t dropWrite(char*, std::size_t size, std::size_t n, void*) { return size * n; }

// How an upload hands libcurl the body.
enum class UploadForm {
    None,        // downloads only
    ReadBack,    // CURLOPT_UPLOAD with a read callback copying from memory
    PostFields,  // CURLOPT_POSTFIELDS with the method PUT: libcurl reads the bytes itself
};

class CurlClient : public Client {
public:
    CurlClient(Endpoint const& ep, bool reuse, UploadForm form = UploadForm::None)
        : ep(ep), reuse(reuse), form(form) {
        if (reuse) handle = newHandle();
    }
    ~CurlClient() override {
        if (handle) curl_easy_cleanup(handle);
    }
    char const* name() const override {
        if (form == UploadForm::PostFields) return "libcurl (POSTFIELDS)";
        return reuse ? "libcurl (reused handle)" : "libcurl";
    }
    bool fetch(std::string const& path, unsigned char* buf, std::size_t len) override {
        CURL* h = reuse ? handle : newHandle();
        Sink sink{buf, len, 0};
        std::string url = originUrl(ep, path);
        curl_easy_setopt(h, CURLOPT_URL, url.c_str());
        curl_easy_setopt(h, CURLOPT_WRITEDATA, &sink);
        return finish(h, curl_easy_perform(h));
    }
    bool put(std::string const& path, unsigned char const* data, std::size_t len) override {
        if (form == UploadForm::None) return Client::put(path, data, len);
        CURL* h = reuse ? handle : newHandle();
        std::string url = originUrl(ep, path);
        curl_easy_setopt(h, CURLOPT_URL, url.c_str());
        curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, dropWrite);
        Source source{data, len, 0};
        if (form == UploadForm::ReadBack) {
            curl_easy_setopt(h, CURLOPT_UPLOAD, 1L);
            curl_easy_setopt(h, CURLOPT_READFUNCTION, sourceRead);
            curl_easy_setopt(h, CURLOPT_READDATA, &source);
            curl_easy_setopt(h, CURLOPT_INFILESIZE_LARGE, static_cast<curl_off_t>(len));
        } else {
            curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, "PUT");
            curl_easy_setopt(h, CURLOPT_POSTFIELDS, data);
            curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(len));
        }
        return finish(h, curl_easy_perform(h));
    }

private:
    CURL* newHandle() {
        CURL* h = curl_easy_init();
        curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, sinkWrite);
        curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
        curl_easy_setopt(h, CURLOPT_TIMEOUT, static_cast<long>(ep.timeOut));
        if (ep.tls) curl_easy_setopt(h, CURLOPT_CAINFO, ep.caFile.c_str());
        if (ep.proxyPort) {
            std::string proxy = "http://" + ep.host + ":" + std::to_string(ep.proxyPort);
            curl_easy_setopt(h, CURLOPT_PROXY, proxy.c_str());
        } else {
            // Direct, whatever proxy the environment names.
            curl_easy_setopt(h, CURLOPT_PROXY, "");
        }
        return h;
    }

    // The status of the transfer on h, which is cleaned up unless reused.
    bool finish(CURL* h, CURLcode rc) {
        long status = 0;
        curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
        if (!reuse) curl_easy_cleanup(h);
        if (rc == CURLE_OK && status == 200) return true;
        lastError = std::string("libcurl: ") + curl_easy_strerror(rc) + ", status " +
                    std::to_string(status);
        return false;
    }

    Endpoint ep;
    bool reuse;
    UploadForm form;
    CURL* handle = nullptr;
};

}  // namespace

std::unique_ptr<Client> makeCurlFresh(Endpoint const& ep) {
    return std::unique_ptr<Client>(new CurlClient(ep, false));
}
std::unique_ptr<Client> makeCurlReuse(Endpoint const& ep) {
    return std::unique_ptr<Client>(new CurlClient(ep, true));
}
std::unique_ptr<Client> makeCurlUpload(Endpoint const& ep) {
    return std::unique_ptr<Client>(new CurlClient(ep, false, UploadForm::ReadBack));
}
std::unique_ptr<Client> makeCurlPostFields(Endpoint const& ep) {
    return std::unique_ptr<Client>(new CurlClient(ep, false, UploadForm::PostFields));
}

// ---------------------------------------------------------------- limit

namespace {

// The largest receive the limit asks for at once.
const std::size_t kLimitRecv = 256 * 1024;
// The most an upload's send call offers: over loopback to nginx, 1 MiB pieces went
// faster than 64 KiB ones and than sends of all the bytes left at once.
const std::size_t kLimitSend = 1024 * 1024;

// The floor: connect, send the request, read the head into a scratch block, then
// recv the body straight into the caller's buffer, at most 256 KiB per call, until
// the server closes (the request says "Connection: close"). No parsing beyond
// finding the end of the head and the status. An upload: the head with the
// Content-Length, then the body straight from the caller's bytes by send calls of at
// most 1 MiB, then the answer as above into the scratch block. Over https the same with SSL_read:
// one context, its CA file loaded once, a full handshake per connection, and read
// ahead on so that a system call takes what has arrived, not one record's header.
class LimitClient : public Client {
public:
    LimitClient(Endpoint const& ep, bool uploads) : ep(ep), uploads(uploads), scratch(kLimitRecv) {
        if (!ep.tls) return;
        ctx = SSL_CTX_new(TLS_client_method());
        if (!ctx) return;
        SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION);
        SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER, nullptr);
        SSL_CTX_set_read_ahead(ctx, 1);
        if (SSL_CTX_load_verify_locations(ctx, ep.caFile.c_str(), nullptr) != 1) {
            SSL_CTX_free(ctx);
            ctx = nullptr;
        }
    }
    ~LimitClient() override {
        if (ctx) SSL_CTX_free(ctx);
    }
    char const* name() const override {
        if (uploads) return "limit (send loop)";
        return ep.tls ? "limit (SSL_read loop)" : "limit (recv loop)";
    }
    bool decodes() const override { return false; }
    bool put(std::string const& path, unsigned char const* data, std::size_t len) override {
        if (ep.tls) return Client::put(path, data, len);
        int fd = connectTo(ep.port);
        if (fd < 0) return fail("connect", fd);
        std::string head = "PUT " + path + " HTTP/1.1\r\nHost: " + hostLine() +
                           "\r\nContent-Length: " + std::to_string(len) +
                           "\r\nConnection: close\r\n\r\n";
        bool ok = sendAll(fd, reinterpret_cast<unsigned char const*>(head.data()), head.size()) &&
                  sendAll(fd, data, len) && receive(fd, scratch.data(), 0);
        ::close(fd);
        return ok;
    }
    bool fetch(std::string const& path, unsigned char* buf, std::size_t len) override {
        if (ep.tls && !ctx) return tlsFail("CA file");
        int fd = connectTo(ep.proxyPort ? ep.proxyPort : ep.port);
        if (fd < 0) return fail("connect", fd);
        bool ok = (!ep.tls || handshake(fd)) && sendRequest(fd, path) && receive(fd, buf, len);
        if (ssl) SSL_free(ssl);
        ssl = nullptr;
        ::close(fd);
        return ok;
    }

private:
    bool fail(char const* what, int fd) {
        lastError = std::string(what) + ": " + std::strerror(errno);
        if (fd >= 0) ::close(fd);
        return false;
    }

    bool tlsFail(char const* what) {
        char text[256];
        ERR_error_string_n(ERR_get_error(), text, sizeof text);
        ERR_clear_error();
        lastError = std::string(what) + ": " + text;
        return false;
    }

    int connectTo(int port) {
        int fd = ::socket(AF_INET, SOCK_STREAM, 0);
        if (fd < 0) return -1;
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_port = htons(static_cast<unsigned short>(port));
        inet_pton(AF_INET, ep.host.c_str(), &addr.sin_addr);
        if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
            ::close(fd);
            return -1;
        }
        return fd;
    }

    // A TLS session over fd that checks the certificate against the CA and the host.
    bool handshake(int fd) {
        ssl = SSL_new(ctx);
        if (!ssl || SSL_set_fd(ssl, fd) != 1 || SSL_set1_host(ssl, ep.host.c_str()) != 1)
            return tlsFail("SSL_new");
        if (SSL_connect(ssl) != 1) return tlsFail("SSL_connect");
        return true;
    }

    ssize_t sendSome(int fd, char const* data, std::size_t n) {
        if (!ssl) return ::send(fd, data, n, MSG_NOSIGNAL);
        std::size_t done = 0;
        return SSL_write_ex(ssl, data, n, &done) == 1 ? static_cast<ssize_t>(done) : -1;
    }

    // Like recv: the bytes read, 0 at the end of the stream, -1 on an error.
    ssize_t recvSome(int fd, unsigned char* to, std::size_t n) {
        if (!ssl) return ::recv(fd, to, n, 0);
        std::size_t done = 0;
        if (SSL_read_ex(ssl, to, n, &done) == 1) return static_cast<ssize_t>(done);
        return SSL_get_error(ssl, 0) == SSL_ERROR_ZERO_RETURN ? 0 : -1;
    }

    std::string hostLine() const { return ep.host + ":" + std::to_string(ep.port); }

    bool sendAll(int fd, unsigned char const* data, std::size_t len) {
        for (std::size_t sent = 0; sent < len;) {
            std::size_t piece = len - sent < kLimitSend ? len - sent : kLimitSend;
            ssize_t n = sendSome(fd, reinterpret_cast<char const*>(data) + sent, piece);
            if (n <= 0) return fail("send", -1);
            sent += static_cast<std::size_t>(n);
        }
        return true;
    }

    bool sendRequest(int fd, std::string const& path) {
        std::string target = ep.proxyPort ? originUrl(ep, path) : path;
        std::string req =
            "GET " + target + " HTTP/1.1\r\nHost: " + hostLine() + "\r\nConnection: close\r\n\r\n";
        return sendAll(fd, reinterpret_cast<unsigned char const*>(req.data()), req.size());
    }

    bool receive(int fd, unsigned char* buf, std::size_t len) {
        std::size_t have = 0;
        std::size_t bodyAt = 0;
        while (bodyAt == 0) {  // the head, into the scratch block
            ssize_t n = recvSome(fd, scratch.data() + have, scratch.size() - have);
            if (n <= 0) return fail("recv head", -1);
            have += static_cast<std::size_t>(n);
            void* end = memmem(scratch.data(), have, "\r\n\r\n", 4);
            if (end)
                bodyAt = static_cast<unsigned char*>(end) - scratch.data() + 4;
            else if (have == scratch.size())
                return fail("head too long", -1);
        }
        if (std::memcmp(scratch.data(), "HTTP/1.1 200", 12) != 0) {
            lastError = "status line " + std::string(scratch.begin(), scratch.begin() + 12);
            return false;
        }
        std::size_t pos = have - bodyAt < len ? have - bodyAt : len;
        std::memcpy(buf, scratch.data() + bodyAt, pos);
        for (;;) {  // the body, straight into the caller's buffer while it has room
            std::size_t room = len - pos < kLimitRecv ? len - pos : kLimitRecv;
            unsigned char* to = room ? buf + pos : scratch.data();
            ssize_t n = recvSome(fd, to, room ? room : scratch.size());
            if (n == 0) return true;
            if (n < 0) return fail("recv body", -1);
            if (room) pos += static_cast<std::size_t>(n);
        }
    }

    Endpoint ep;
    bool uploads;  // named for the uploads it is the floor of
    std::vector<unsigned char> scratch;
    SSL_CTX* ctx = nullptr;
    SSL* ssl = nullptr;
};

}  // namespace

std::unique_ptr<Client> makeLimit(Endpoint const& ep) {
    return std::unique_ptr<Client>(new LimitClient(ep, false));
}
std::unique_ptr<Client> makeSendLimit(Endpoint const& ep) {
    return std::unique_ptr<Client>(new LimitClient(ep, true));
}

int freeLoopbackPort() {
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    int port = 0;
    if (fd >= 0 && bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 &&
        getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) == 0)
        port = ntohs(addr.sin_port);
    if (fd >= 0) close(fd);
    return port;
}

}  // namespace bench
