#include "net/KvTlsTransport.h"

#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <netinet/in.h>
#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <poll.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "net/KvTcpTransport.h"

namespace QZ_HTTP {

namespace {

// Bytes the session reads from the descriptor at once: several records per recv call.
const size_t kReadBufferLength = 64 * 1024;
// Longest text of an OpenSSL error.
const size_t kErrorTextSize = 256;

using Channel = KvTlsTransport::Channel;

Channel* channelOf(BIO* b) { return static_cast<Channel*>(BIO_get_data(b)); }

// A failed system call of the BIO: EAGAIN and EINTR ask OpenSSL to try again later (the
// transport tells the two apart by lastErrno).
int bioFailure(BIO* b, Channel* c, bool reading) {
    c->lastErrno = errno;
    if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) {
        if (reading)
            BIO_set_retry_read(b);
        else
            BIO_set_retry_write(b);
    }
    return -1;
}

int bioWrite(BIO* b, char const* data, int length) {
    Channel* c = channelOf(b);
    BIO_clear_retry_flags(b);
    ssize_t r = ::send(c->fd, data, length, MSG_NOSIGNAL | (c->noWait ? MSG_DONTWAIT : 0));
    return r >= 0 ? static_cast<int>(r) : bioFailure(b, c, false);
}

// 0 is the peer's end of the stream.
int bioRead(BIO* b, char* data, int length) {
    Channel* c = channelOf(b);
    BIO_clear_retry_flags(b);
    ssize_t r = ::recv(c->fd, data, length, c->noWait ? MSG_DONTWAIT : 0);
    return r >= 0 ? static_cast<int>(r) : bioFailure(b, c, true);
}

// Writes go straight to the descriptor: a flush has nothing to do.
long bioCtrl(BIO* b, int cmd, long num, void* ptr) {
    (void)b;
    (void)num;
    (void)ptr;
    return cmd == BIO_CTRL_FLUSH ? 1 : 0;
}

int bioCreate(BIO* b) {
    BIO_set_init(b, 1);
    return 1;
}

int bioDestroy(BIO* b) { return b ? 1 : 0; }

// The BIO method over a descriptor, made once for the process and kept to its end.
BIO_METHOD* socketMethod() {
    static BIO_METHOD* method = nullptr;
    static std::once_flag once;
    std::call_once(once, [] {
        BIO_METHOD* m = BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK, "qzhttp socket");
        if (m && BIO_meth_set_write(m, bioWrite) && BIO_meth_set_read(m, bioRead) &&
            BIO_meth_set_ctrl(m, bioCtrl) && BIO_meth_set_create(m, bioCreate) &&
            BIO_meth_set_destroy(m, bioDestroy)) {
            method = m;
        } else if (m) {
            BIO_meth_free(m);
        }
    });
    return method;
}

// A client context: TLS 1.2 at least, writes that may end after a record (the socket
// sends the rest), and a read buffer that takes several records per system call.
SSL_CTX* newContext() {
    SSL_CTX* ctx = SSL_CTX_new(TLS_client_method());
    if (!ctx) return nullptr;
    SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION);
    SSL_CTX_set_mode(ctx, SSL_MODE_ENABLE_PARTIAL_WRITE | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
    SSL_CTX_set_read_ahead(ctx, 1);
    SSL_CTX_set_default_read_buffer_len(ctx, kReadBufferLength);
    return ctx;
}

// The context of every session that trusts the system's store, made once and shared:
// sessions only read it.
SSL_CTX* systemContext() {
    static SSL_CTX* ctx = nullptr;
    static std::once_flag once;
    std::call_once(once, [] {
        SSL_CTX* c = newContext();
        if (c && SSL_CTX_set_default_verify_paths(c) != 1) {
            SSL_CTX_free(c);
            c = nullptr;
        }
        ctx = c;
    });
    return ctx;
}

// The bytes of a regular file (a CA bundle) of at most `limit` bytes; false when it
// cannot be read, is larger or is not a regular file (a pipe or a device is left to
// OpenSSL alone).
bool readFile(char const* path, size_t limit, std::string& bytes) {
    bytes.clear();
    int fd = ::open(path, O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
    if (fd < 0) return false;
    struct stat st;
    bool ok = ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) &&
              static_cast<unsigned long long>(st.st_size) <= limit;
    char buf[16 * 1024];
    while (ok) {
        ssize_t n = ::read(fd, buf, sizeof(buf));
        if (n == 0) break;
        if (n < 0 && errno == EINTR) continue;
        ok = n > 0 && bytes.size() + static_cast<size_t>(n) <= limit;
        if (ok) bytes.append(buf, static_cast<size_t>(n));
    }
    ::close(fd);
    return ok;
}

// The contexts made for CA files, each with the bytes of the file it was loaded from. A
// new context and its parsed bundle cost hundreds of microseconds, which a connection
// would spend before its ClientHello leaves; a context made earlier serves instead while
// the file holds the same bytes, which are read for each connection. A file that changed
// is loaded anew.
class CaContexts {
public:
    // A new reference to a context that trusts the CAs of caFile, or null: failure tells
    // why then, and OpenSSL's error queue holds the reason.
    SSL_CTX* get(char const* caFile, KvTlsTransport::Failure& failure) {
        std::string bytes;
        bool const read = readFile(caFile, kMaxKeptBytes, bytes);
        if (read) {
            std::lock_guard<std::mutex> lock(m_mutex);
            for (Entry const& e : m_entries) {
                if (e.path == caFile && e.bytes == bytes) {
                    SSL_CTX_up_ref(e.ctx);
                    return e.ctx;
                }
            }
        }
        SSL_CTX* ctx = newContext();
        if (!ctx) {
            failure = KvTlsTransport::FailHandshake;
            return nullptr;
        }
        if (SSL_CTX_load_verify_locations(ctx, caFile, nullptr) != 1) {
            SSL_CTX_free(ctx);
            failure = KvTlsTransport::FailCertificate;
            return nullptr;
        }
        // Kept only when the file did not change while OpenSSL read it.
        std::string after;
        if (read && readFile(caFile, kMaxKeptBytes, after) && after == bytes)
            _keep(caFile, bytes, ctx);
        return ctx;
    }

private:
    struct Entry {
        std::string path;
        std::string bytes;
        SSL_CTX* ctx;
    };
    // Files kept at once, and the largest file kept (a larger one is loaded each time).
    static const size_t kMaxEntries = 4;
    static const size_t kMaxKeptBytes = 4 << 20;

    // Puts ctx (a reference of its own) in place of the context of the same path, or of
    // the least recently made one when all places are taken.
    void _keep(char const* path, std::string& bytes, SSL_CTX* ctx) {
        std::lock_guard<std::mutex> lock(m_mutex);
        size_t i = 0;
        while (i < m_entries.size() && m_entries[i].path != path) ++i;
        if (i == m_entries.size() && m_entries.size() == kMaxEntries) i = 0;
        if (i < m_entries.size()) {
            SSL_CTX_free(m_entries[i].ctx);
            m_entries.erase(m_entries.begin() + static_cast<long>(i));
        }
        SSL_CTX_up_ref(ctx);
        m_entries.push_back(Entry{path, std::move(bytes), ctx});
    }

    std::mutex m_mutex;
    std::vector<Entry> m_entries;
};

// The CA file contexts of the process, made once and kept to its end, as systemContext:
// a session on another thread may still be made from them while the process exits.
CaContexts& caContexts() {
    static CaContexts* contexts = new CaContexts();
    return *contexts;
}

std::string errnoText(int err) {
    char buf[kErrorTextSize];
    return strerror_r(err, buf, sizeof(buf));
}

// The reason of the oldest error of the thread's OpenSSL queue (empty when there is none);
// the queue is emptied.
std::string takeErrorText() {
    std::string text;
    unsigned long e;
    while ((e = ERR_get_error()) != 0) {
        if (!text.empty()) continue;
        char const* reason = ERR_reason_error_string(e);
        if (ERR_SYSTEM_ERROR(e)) {
            text = errnoText(ERR_GET_REASON(e));  // a failed system call: errno's text
        } else if (reason) {
            text = reason;
        } else {
            char buf[kErrorTextSize];
            ERR_error_string_n(e, buf, sizeof(buf));
            text = buf;
        }
    }
    return text;
}

}  // namespace

KvTlsTransport::KvTlsTransport(int fd, ssl_st* ssl)
    : m_fd(fd), m_ssl(ssl), m_failed(false), m_failure(FailNone) {
    m_channel.fd = fd;
    m_channel.noWait = false;
    m_channel.lastErrno = 0;
}

KvTlsTransport::~KvTlsTransport() {
    if (m_ssl) SSL_free(m_ssl);
}

KvTlsTransport* KvTlsTransport::create(int fd, char const* host, char const* caFile, int verifyPeer,
                                       Failure& failure, KvSimpleString& text) {
    failure = FailNone;
    text = "";
    ERR_clear_error();
    BIO_METHOD* method = socketMethod();
    // Without the check there is nothing to trust: the CA file is not read then.
    bool const ownCa = verifyPeer && caFile && *caFile;
    if (!method) {
        failure = FailHandshake;
        text = takeErrorText().c_str();
        return nullptr;
    }
    SSL_CTX* ctx = nullptr;
    if (ownCa) {
        ctx = caContexts().get(caFile, failure);
    } else if ((ctx = systemContext()) == nullptr) {
        failure = FailHandshake;
    }
    if (!ctx) {
        text = takeErrorText().c_str();
        return nullptr;
    }
    SSL* ssl = SSL_new(ctx);
    if (ownCa) SSL_CTX_free(ctx);  // the session holds its own reference
    if (!ssl) {
        failure = FailHandshake;
        text = takeErrorText().c_str();
        return nullptr;
    }
    KvTlsTransport* t = new KvTlsTransport(fd, ssl);
    BIO* bio = BIO_new(method);
    if (!bio) {
        failure = FailHandshake;
        text = takeErrorText().c_str();
        delete t;
        return nullptr;
    }
    BIO_set_data(bio, &t->m_channel);
    SSL_set_bio(ssl, bio, bio);
    SSL_set_connect_state(ssl);

    // An IP literal (brackets stripped) is checked as an address and sent without SNI,
    // which carries names only; a name is sent and checked as a DNS name.
    std::string name = host ? host : "";
    if (name.size() >= 2 && name.front() == '[' && name.back() == ']')
        name = name.substr(1, name.size() - 2);
    unsigned char address[sizeof(in6_addr)];
    bool const literal = inet_pton(AF_INET, name.c_str(), address) == 1 ||
                         inet_pton(AF_INET6, name.c_str(), address) == 1;
    bool ok = true;
    if (!name.empty() && !literal) ok = SSL_set_tlsext_host_name(ssl, name.c_str()) == 1;
    if (verifyPeer) {
        SSL_set_verify(ssl, SSL_VERIFY_PEER, nullptr);
        if (name.empty()) {
            ok = false;
        } else if (literal) {
            ok = ok && X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl), name.c_str()) == 1;
        } else {
            SSL_set_hostflags(ssl, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
            ok = ok && SSL_set1_host(ssl, name.c_str()) == 1;
        }
    } else {
        SSL_set_verify(ssl, SSL_VERIFY_NONE, nullptr);
    }
    if (!ok) {
        failure = FailCertificate;
        std::string reason = takeErrorText();
        text = reason.empty() ? "no host name to check the certificate against" : reason.c_str();
        delete t;
        return nullptr;
    }
    return t;
}

void KvTlsTransport::offerSession(ssl_session_st* session) {
    if (session != nullptr) SSL_set_session(m_ssl, session);
}

ssl_session_st* KvTlsTransport::resumableSession() const {
    SSL_SESSION* session = SSL_get1_session(m_ssl);
    if (session != nullptr && !SSL_SESSION_is_resumable(session)) {
        SSL_SESSION_free(session);
        session = nullptr;
    }
    return session;
}

bool KvTlsTransport::isResumed() const { return SSL_session_reused(m_ssl) == 1; }

bool KvTlsTransport::setAlpnProtocols(char const* const* names, int count) {
    std::string wire;
    for (int i = 0; i < count; ++i) {
        size_t const n = names[i] ? strlen(names[i]) : 0;
        if (n == 0 || n > 255) return false;
        wire += static_cast<char>(n);
        wire += names[i];
    }
    if (wire.empty()) return false;
    m_alpn = wire;
    // SSL_set_alpn_protos returns 0 on success.
    return SSL_set_alpn_protos(m_ssl, reinterpret_cast<unsigned char const*>(m_alpn.data()),
                               static_cast<unsigned int>(m_alpn.size())) == 0;
}

KvSimpleString KvTlsTransport::alpnSelected() const {
    unsigned char const* name = nullptr;
    unsigned int length = 0;
    SSL_get0_alpn_selected(m_ssl, &name, &length);
    if (name == nullptr) return KvSimpleString();
    // Not NUL-terminated: the view gives the length.
    return KvSimpleString(std::string_view(reinterpret_cast<char const*>(name), length));
}

// Before each SSL call: an empty error queue, and whether the socket's reads and writes
// may block this time.
void KvTlsTransport::_begin(bool noWait) {
    ERR_clear_error();
    m_channel.noWait = noWait;
    m_channel.lastErrno = 0;
}

// A waiting call that OpenSSL left wanting to read or write waits (without a deadline:
// the socket's own time-outs use NoWait) until it can, then goes on; false otherwise.
bool KvTlsTransport::_awaitWanted(int outcome, Mode mode) {
    if (mode == NoWait || (outcome != WantRead && outcome != WantWrite)) return false;
    KvTcpTransport::waitDescriptor(m_fd, outcome == WantRead ? POLLIN : POLLOUT, nowMs() + INT_MAX);
    return true;
}

int KvTlsTransport::handshake(Mode mode) {
    for (;;) {
        if (m_fd < 0 || m_failed) return Failed;
        _begin(mode == NoWait);
        int r = SSL_connect(m_ssl);
        if (r == 1) {
            // From here on the peer's TCP close without close_notify ends the stream as
            // it does on a plain connection.
            SSL_set_options(m_ssl, SSL_OP_IGNORE_UNEXPECTED_EOF);
            return 1;
        }
        int o = _outcome(r, false);
        if (!_awaitWanted(o, mode)) return o;
    }
}

int KvTlsTransport::send(void const* data, int length, Mode mode, int flags) {
    (void)flags;
    char const* p = static_cast<char const*>(data);
    int done = 0;
    while (done < length) {
        if (m_fd < 0 || m_failed) return done ? done : Failed;
        _begin(mode == NoWait);
        size_t n = 0;
        if (SSL_write_ex(m_ssl, p + done, static_cast<size_t>(length - done), &n) == 1) {
            done += static_cast<int>(n);
            if (mode != WaitAll) break;
            continue;
        }
        int o = _outcome(0, false);
        if (_awaitWanted(o, mode)) continue;
        return done ? done : o;
    }
    return done;
}

int KvTlsTransport::receive(void* data, int length, Mode mode, int flags) {
    (void)flags;
    char* p = static_cast<char*>(data);
    int done = 0;
    // SSL_read gives one record at a time; the records read ahead already follow the
    // first one in the same call (without blocking), so that a large read costs few calls.
    bool buffered = false;
    while (done < length) {
        if (m_fd < 0 || m_failed) return done ? done : Failed;
        _begin(mode == NoWait || buffered);
        size_t n = 0;
        if (SSL_read_ex(m_ssl, p + done, static_cast<size_t>(length - done), &n) == 1) {
            done += static_cast<int>(n);
            if (mode != WaitAll) {
                if (!SSL_has_pending(m_ssl)) break;
                buffered = true;
            }
            continue;
        }
        int o = _outcome(0, true);
        if (buffered) return done;
        if (_awaitWanted(o, mode)) continue;
        return done ? done : o;
    }
    return done;
}

int KvTlsTransport::peek(void* data, int length, Mode mode) {
    for (;;) {
        if (m_fd < 0 || m_failed) return Failed;
        if (length <= 0) return 0;
        _begin(mode == NoWait);
        size_t n = 0;
        if (SSL_peek_ex(m_ssl, data, static_cast<size_t>(length), &n) == 1)
            return static_cast<int>(n);
        int o = _outcome(0, true);
        if (!_awaitWanted(o, mode)) return o;
    }
}

// Decrypted bytes count at once. Bytes read ahead but not yet decrypted count when they
// make a whole record, which a look without blocking finds out; a partial record needs
// the descriptor.
int KvTlsTransport::waitReadable(long long deadline) {
    if (m_fd < 0 || m_failed) return Failed;
    if (SSL_pending(m_ssl) > 0) return 1;
    if (SSL_is_init_finished(m_ssl) && SSL_has_pending(m_ssl)) {
        char c;
        int r = peek(&c, 1, NoWait);
        if (r != WantRead && r != Interrupted) return 1;
    }
    return KvTcpTransport::waitDescriptor(m_fd, POLLIN, deadline);
}

int KvTlsTransport::waitWritable(long long deadline) {
    if (m_fd < 0 || m_failed) return Failed;
    return KvTcpTransport::waitDescriptor(m_fd, POLLOUT, deadline);
}

// close_notify only on a session that is up and has not failed (OpenSSL forbids it after
// a fatal error); a peer that does not read it in time does without.
int KvTlsTransport::close() {
    if (m_fd < 0) return 1;
    if (!m_failed && SSL_is_init_finished(m_ssl)) {
        ERR_clear_error();
        m_channel.noWait = true;
        SSL_shutdown(m_ssl);
        ERR_clear_error();
    }
    ::close(m_fd);
    m_fd = -1;
    m_channel.fd = -1;
    return 1;
}

int KvTlsTransport::_outcome(int r, bool reading) {
    int e = SSL_get_error(m_ssl, r);
    switch (e) {
        case SSL_ERROR_WANT_READ:
            return m_channel.lastErrno == EINTR ? Interrupted : WantRead;
        case SSL_ERROR_WANT_WRITE:
            return m_channel.lastErrno == EINTR ? Interrupted : WantWrite;
        case SSL_ERROR_ZERO_RETURN:
            ERR_clear_error();
            if (reading) return 0;
            break;
        case SSL_ERROR_SYSCALL:
            // The end of the stream without close_notify, once the session is up.
            if (reading && m_channel.lastErrno == 0 && ERR_peek_error() == 0 &&
                SSL_is_init_finished(m_ssl))
                return 0;
            break;
        default:
            break;
    }
    _fail(e);
    return Failed;
}

void KvTlsTransport::_fail(int sslError) {
    m_failed = true;
    long verify = SSL_get_verify_result(m_ssl);
    std::string text = takeErrorText();
    if ((SSL_get_verify_mode(m_ssl) & SSL_VERIFY_PEER) && verify != X509_V_OK) {
        m_failure = FailCertificate;
        text = X509_verify_cert_error_string(verify);
    } else {
        m_failure = FailHandshake;
        if (text.empty() && sslError == SSL_ERROR_SYSCALL)
            text = m_channel.lastErrno ? errnoText(m_channel.lastErrno)
                                       : std::string("unexpected end of the stream");
        if (text.empty() && sslError == SSL_ERROR_ZERO_RETURN) text = "the peer closed the session";
    }
    m_errorText = text.c_str();
}

}  // namespace QZ_HTTP
