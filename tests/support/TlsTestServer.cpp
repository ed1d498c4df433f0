/*
 * Runs a TLS server on a loopback port in a background thread that takes one connection at a time
 * and plays the same script on each. A connection may open with a SOCKS 5 exchange, then meets
 * silence, a plain HTTP reply or a TLS handshake followed by an echo or a fixed receive and send.
 * The constructor listens before it starts the thread, so clients can connect as soon as it
 * returns. The thread stores what it sees per connection under m_mutex, where the query methods
 * read it. The destructor wakes and joins the thread before it frees what the thread uses.
 */
#include "support/TlsTestServer.h"

#include <arpa/inet.h>
#include <errno.h>
#include <netinet/in.h>
#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>

#include "support/LoopbackAddress.h"

namespace qztest {

namespace {

const char kPlainReply[] = "HTTP/1.1 400 Bad Request\r\nContent-Length: 0\r\n\r\n";
const int kBlock = 64 * 1024;

// A blocking BIO over a descriptor whose writes never raise SIGPIPE (the tests count
// that signal); OpenSSL's socket BIO uses write().
int serverBioWrite(BIO* b, char const* data, int length) {
    // Without retry flags OpenSSL takes a failed transfer as final, which fits a blocking socket.
    BIO_clear_retry_flags(b);
    int fd = static_cast<int>(reinterpret_cast<intptr_t>(BIO_get_data(b)));
    ssize_t r;
    do {
        r = ::send(fd, data, length, MSG_NOSIGNAL);
    } while (r < 0 && errno == EINTR);
    return static_cast<int>(r);
}

int serverBioRead(BIO* b, char* data, int length) {
    BIO_clear_retry_flags(b);
    int fd = static_cast<int>(reinterpret_cast<intptr_t>(BIO_get_data(b)));
    ssize_t r;
    do {
        r = ::recv(fd, data, length, 0);
    } while (r < 0 && errno == EINTR);
    return static_cast<int>(r);
}

// OpenSSL flushes the BIO during a handshake and needs a positive result; nothing is buffered
// here, so 1 is enough.
long serverBioCtrl(BIO*, int cmd, long, void*) { return cmd == BIO_CTRL_FLUSH ? 1 : 0; }

int serverBioCreate(BIO* b) {
    // OpenSSL refuses to read or write through a BIO that is not marked as initialised.
    BIO_set_init(b, 1);
    return 1;
}

// Made once per process, on first use, and kept. It has no destroy callback, so freeing a BIO
// leaves the descriptor open; _run closes it.
BIO_METHOD* serverMethod() {
    static BIO_METHOD* method = [] {
        BIO_METHOD* m = BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK, "test server");
        BIO_meth_set_write(m, serverBioWrite);
        BIO_meth_set_read(m, serverBioRead);
        BIO_meth_set_ctrl(m, serverBioCtrl);
        BIO_meth_set_create(m, serverBioCreate);
        return m;
    }();
    return method;
}

// The caller owns the result. On null the reason is still in OpenSSL's error queue for
// errorText(). A maxVersion of 0 keeps the library's default versions.
SSL_CTX* newServerContext(TestCertificates::Files const& identity, int maxVersion) {
    SSL_CTX* ctx = SSL_CTX_new(TLS_server_method());
    if (!ctx) return nullptr;
    if (SSL_CTX_use_certificate_file(ctx, identity.cert.c_str(), SSL_FILETYPE_PEM) != 1 ||
        SSL_CTX_use_PrivateKey_file(ctx, identity.key.c_str(), SSL_FILETYPE_PEM) != 1) {
        SSL_CTX_free(ctx);
        return nullptr;
    }
    if (maxVersion) {
        // Old versions need the lowest security level in OpenSSL 3.
        SSL_CTX_set_security_level(ctx, 0);
        SSL_CTX_set_min_proto_version(ctx, TLS1_VERSION);
        SSL_CTX_set_max_proto_version(ctx, maxVersion);
    }
    return ctx;
}

// Loops because recv may deliver fewer bytes than asked; false when the peer closes or an error
// comes before n bytes.
bool readExact(int fd, unsigned char* out, size_t n) {
    size_t done = 0;
    while (done < n) {
        ssize_t r = ::recv(fd, out + done, n - done, 0);
        if (r < 0 && errno == EINTR) continue;
        if (r <= 0) return false;
        done += static_cast<size_t>(r);
    }
    return true;
}

bool sendAll(int fd, void const* data, size_t n) {
    return ::send(fd, data, n, MSG_NOSIGNAL) == static_cast<ssize_t>(n);
}

// Ends when the peer closes, on an error, or when the destructor shuts the socket down.
void drain(int fd) {
    char buf[4096];
    while (::recv(fd, buf, sizeof(buf), 0) > 0) {
    }
}

// Takes the oldest error of the calling thread and drops the rest, so that a later message cannot
// report a stale one.
std::string errorText() {
    unsigned long e = ERR_get_error();
    ERR_clear_error();
    if (!e) return "no OpenSSL error";
    char buf[256];
    ERR_error_string_n(e, buf, sizeof(buf));
    return buf;
}

}  // namespace

// Lets the SNI callback, a plain function, reach the server's members.
struct TlsServerAccess {
    // A client asking for a name of the second certificate gets that one.
    static int onServerName(SSL* ssl, int*, void* arg) {
        TlsTestServer* server = static_cast<TlsTestServer*>(arg);
        char const* name = SSL_get_servername(ssl, TLSEXT_NAMETYPE_host_name);
        SSL_CTX* second = static_cast<SSL_CTX*>(server->m_secondCtx);
        // Without a name, a second certificate or a match, the connection keeps the first
        // certificate and the handshake goes on.
        if (name && second &&
            X509_check_host(SSL_CTX_get0_certificate(second), name, 0, 0, nullptr) == 1)
            SSL_set_SSL_CTX(ssl, second);
        return SSL_TLSEXT_ERR_OK;
    }
};

// An early return leaves m_port at 0 and no thread running; the destructor copes with both.
TlsTestServer::TlsTestServer(TestCertificates::Files const& identity, TlsServerScript const& script,
                             bool ipv6, TestCertificates::Files const* secondName)
    : m_script(script),
      m_ipv6(ipv6),
      m_ctx(nullptr),
      m_secondCtx(nullptr),
      m_listenFd(-1),
      m_port(0),
      m_stop(false),
      m_connFd(-1),
      m_handshakes(0),
      m_ended(0) {
    SSL_CTX* ctx = newServerContext(identity, script.maxVersion);
    if (!ctx) {
        _fail("cannot load " + identity.cert + ": " + errorText());
        return;
    }
    m_ctx = ctx;
    if (secondName) {
        // Failing here is recorded, but the server still starts with the first certificate alone.
        m_secondCtx = newServerContext(*secondName, script.maxVersion);
        if (!m_secondCtx) _fail("cannot load " + secondName->cert + ": " + errorText());
    }
    SSL_CTX_set_tlsext_servername_callback(ctx, TlsServerAccess::onServerName);
    SSL_CTX_set_tlsext_servername_arg(ctx, this);

    int fd = ::socket(ipv6 ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return;
    sockaddr_storage ss;
    socklen_t len = loopbackAddress(ipv6, ss);
    // getsockname overwrites ss with the address really bound, from which the port is read.
    if (::bind(fd, reinterpret_cast<sockaddr*>(&ss), len) != 0 || ::listen(fd, 16) != 0 ||
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&ss), &len) != 0) {
        ::close(fd);
        return;
    }
    m_port = portOf(ss);
    // Set before the thread starts, since _run reads it without a lock.
    m_listenFd = fd;
    m_thread = std::thread([this] { _run(); });
}

// A shutdown wakes the thread from accept or from a transfer; the thread checks m_stop
// after publishing each connection, so none is missed.
TlsTestServer::~TlsTestServer() {
    m_stop = true;
    if (m_listenFd >= 0) ::shutdown(m_listenFd, SHUT_RDWR);
    int c = m_connFd.load();
    if (c >= 0) ::shutdown(c, SHUT_RDWR);
    if (m_thread.joinable()) m_thread.join();
    // Closed only after the join: until then the thread may still pass this descriptor to accept4.
    if (m_listenFd >= 0) ::close(m_listenFd);
    SSL_CTX_free(static_cast<SSL_CTX*>(m_ctx));
    SSL_CTX_free(static_cast<SSL_CTX*>(m_secondCtx));
}

// Polls every 5 ms and looks at least once, even with ms at 0. A connection counts as ended only
// after its socket is closed, so its received() text is then final.
bool TlsTestServer::waitEnded(int n, int ms) const {
    auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    for (;;) {
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            if (m_ended >= n) return true;
        }
        if (std::chrono::steady_clock::now() > until) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
}

// Connections are numbered from 0 in the order accepted. While one is running this gives the bytes
// so far; an unknown index gives an empty string.
std::string TlsTestServer::received(int i) const {
    std::lock_guard<std::mutex> lock(m_mutex);
    return i >= 0 && static_cast<size_t>(i) < m_received.size() ? m_received[i] : std::string();
}

// "?" means no such connection or no finished handshake; an empty string means a handshake in
// which the client sent no name.
std::string TlsTestServer::sni(int i) const {
    std::lock_guard<std::mutex> lock(m_mutex);
    return i >= 0 && static_cast<size_t>(i) < m_sni.size() ? m_sni[i] : std::string("?");
}

std::vector<std::string> TlsTestServer::failures() const {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_failures;
}

void TlsTestServer::_fail(std::string const& what) {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_failures.push_back(what);
}

void TlsTestServer::_run() {
    while (!m_stop) {
        int fd = ::accept4(m_listenFd, nullptr, nullptr, SOCK_CLOEXEC);
        // The destructor's shutdown of the listening socket also makes accept4 fail, which ends
        // the thread.
        if (fd < 0) {
            if (errno == EINTR) continue;
            return;
        }
        m_connFd = fd;
        if (m_stop) {
            m_connFd = -1;
            ::close(fd);
            return;
        }
        size_t index;
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            // Both vectors grow together and only here, so this index stays valid for both
            // throughout _serve.
            index = m_received.size();
            m_received.emplace_back();
            m_sni.emplace_back("?");
        }
        _serve(fd, index);
        m_connFd = -1;
        ::close(fd);
        ERR_clear_error();
        std::lock_guard<std::mutex> lock(m_mutex);
        ++m_ended;
    }
}

// The SOCKS part of a connection: false when it was a SOCKS 4 attempt (refused) or broke.
bool TlsTestServer::_socks5(int fd) {
    unsigned char b[300];
    if (!readExact(fd, b, 1)) return false;
    if (b[0] == 4) {
        static const unsigned char kRejected[8] = {0, 91, 0, 0, 0, 0, 0, 0};
        ::recv(fd, b, sizeof(b), 0);
        sendAll(fd, kRejected, sizeof(kRejected));
        return false;
    }
    // b[0] becomes the number of methods offered, then that many bytes are read after it: at most
    // 1 + 255, within b. The order of the && operands matters, as the last one uses the count just
    // read.
    if (b[0] != 5 || !readExact(fd, b, 1) || !readExact(fd, b + 1, b[0])) return false;
    static const unsigned char kNoAuth[2] = {5, 0};
    if (!sendAll(fd, kNoAuth, 2) || !readExact(fd, b, 4)) return false;
    // Bytes left in the request: the address and a 2-byte port. A name has a length byte first, so
    // "localhost" gives 9 + 2 = 11. An unknown address type leaves 0, which fails below.
    size_t rest = 0;
    if (b[3] == 1) rest = 4 + 2;
    if (b[3] == 4) rest = 16 + 2;
    if (b[3] == 3) {
        if (!readExact(fd, b, 1)) return false;
        rest = b[0] + 2;
    }
    // The requested address is read but not used: this server plays the destination itself, on the
    // same connection.
    static const unsigned char kGranted[10] = {5, 0, 0, 1, 127, 0, 0, 1, 0, 0};
    return rest && readExact(fd, b, rest) && sendAll(fd, kGranted, sizeof(kGranted));
}

void TlsTestServer::_serve(int fd, size_t index) {
    if (m_script.socks5 && !_socks5(fd)) return;
    if (m_script.start == TlsServerScript::NeverAnswer) {
        drain(fd);
        return;
    }
    if (m_script.start == TlsServerScript::PlainText) {
        // Takes the client's first bytes before replying, because closing a socket with unread
        // data can reset the connection and lose the reply.
        char buf[4096];
        ::recv(fd, buf, sizeof(buf), 0);
        // The - 1 leaves out the string's terminating zero.
        sendAll(fd, kPlainReply, sizeof(kPlainReply) - 1);
        return;
    }
    SSL* ssl = SSL_new(static_cast<SSL_CTX*>(m_ctx));
    BIO* bio = BIO_new(serverMethod());
    BIO_set_data(bio, reinterpret_cast<void*>(static_cast<intptr_t>(fd)));
    // One BIO serves both directions, and ssl now owns it: SSL_free releases it.
    SSL_set_bio(ssl, bio, bio);
    // A client that rejects the certificate can end up here too, so a test that provokes this
    // should expect an entry in failures().
    if (SSL_accept(ssl) != 1) {
        _fail("handshake: " + errorText());
        SSL_free(ssl);
        return;
    }
    ++m_handshakes;
    {
        char const* name = SSL_get_servername(ssl, TLSEXT_NAMETYPE_host_name);
        std::lock_guard<std::mutex> lock(m_mutex);
        m_sni[index] = name ? name : "";
    }
    std::string buf(kBlock, '\0');
    // Stores each piece as it arrives, so received() can show progress before the connection ends.
    auto record = [&](int n) {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_received[index].append(buf.data(), n);
    };
    bool ok = true;
    if (m_script.echo) {
        int n;
        while ((n = SSL_read(ssl, &buf[0], kBlock)) > 0) {
            record(n);
            if (SSL_write(ssl, buf.data(), n) != n) break;
        }
    } else {
        size_t got = 0;
        while (got < m_script.receive) {
            size_t want = m_script.receive - got;
            // Never asks for more than is still due, and compares before the cast to int. With
            // receive at 100000 and 98304 bytes read, want is 1696.
            int n = SSL_read(ssl, &buf[0], want < buf.size() ? static_cast<int>(want) : kBlock);
            if (n <= 0) {
                _fail("read ended after " + std::to_string(got) + " bytes");
                ok = false;
                break;
            }
            record(n);
            got += static_cast<size_t>(n);
        }
        if (ok && m_script.pauseMs)
            std::this_thread::sleep_for(std::chrono::milliseconds(m_script.pauseMs));
        // An empty send is skipped because SSL_write with length 0 is undefined.
        if (ok && !m_script.send.empty() &&
            SSL_write(ssl, m_script.send.data(), static_cast<int>(m_script.send.size())) <= 0) {
            ok = false;
        }
        if (ok && m_script.end == TlsServerScript::Reset) {
            // Lingering with a time of 0 makes the close in _run send a reset instead of an
            // orderly end. SSL_free alone sends no close_notify.
            linger l = {1, 0};
            setsockopt(fd, SOL_SOCKET, SO_LINGER, &l, sizeof(l));
            SSL_free(ssl);
            return;
        }
        // The client sees TCP end without a TLS close_notify, as if the stream had been cut off.
        if (ok && m_script.end == TlsServerScript::CloseTcp) {
            SSL_free(ssl);
            return;
        }
        if (ok && m_script.end == TlsServerScript::WaitClose) {
            int n;
            while ((n = SSL_read(ssl, &buf[0], kBlock)) > 0) record(n);
        }
    }
    ERR_clear_error();
    // Sends close_notify without waiting for the client's. The drain then reads until the client
    // closes, so that unread data does not turn the close into a reset.
    if (ok) SSL_shutdown(ssl);
    drain(fd);
    SSL_free(ssl);
}

}  // namespace qztest
