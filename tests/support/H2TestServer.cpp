/*
 * Serves HTTP/2 to one client at a time on a background thread and records what each connection
 * did. The constructor sets up TLS, a stop pipe and the listener, then starts _run(), which
 * accepts a socket and hands it to _serve(). That moves bytes between the socket and an nghttp2
 * session, whose callbacks assemble requests by stream id and queue a reply once a request is
 * complete. The logs and the count of ended connections are shared with the test's thread under
 * m_mutex; the stop pipe wakes the polls on the server's side.
 */
#include "support/H2TestServer.h"

#include <errno.h>
#include <fcntl.h>
#include <nghttp2/nghttp2.h>
#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <map>

#include "support/LoopbackAddress.h"

namespace qztest {

namespace {

// Output gathered from nghttp2 before a write.
const size_t kOutputBlock = 64 * 1024;
// How often the serving loop looks at the stop pipe while nothing happens.
const int kPollMs = 50;
// How long a closing connection is drained at most.
const int kLingerMs = 1000;

// The ALPN names the server accepts, in wire form, with the SSL_CTX as key.
int selectAlpn(SSL*, unsigned char const** out, unsigned char* outLength, unsigned char const* in,
               unsigned int inLength, void* arg) {
    // The outer loop runs over the server's names, so its order of preference decides, not the
    // client's. The client's list is a run of length-prefixed names: for "h2" and "http/1.1", i is
    // 0 and then 3.
    std::vector<std::string> const& wanted = *static_cast<std::vector<std::string>*>(arg);
    for (std::string const& w : wanted) {
        for (unsigned int i = 0; i < inLength; i += 1u + in[i]) {
            if (in[i] == w.size() && i + 1 + in[i] <= inLength &&
                memcmp(in + i + 1, w.data(), w.size()) == 0) {
                *out = in + i + 1;
                *outLength = in[i];
                return SSL_TLSEXT_ERR_OK;
            }
        }
    }
    // With no common name the handshake goes on without ALPN instead of failing.
    return SSL_TLSEXT_ERR_NOACK;
}

// A BIO over a non-blocking descriptor whose writes never raise SIGPIPE (OpenSSL's
// socket BIO uses write()).
int bioWrite(BIO* b, char const* data, int length) {
    // Flags left from an earlier call would make OpenSSL take a real failure for a retry. With the
    // retry flag set, a result of -1 surfaces as SSL_ERROR_WANT_WRITE.
    BIO_clear_retry_flags(b);
    int fd = static_cast<int>(reinterpret_cast<intptr_t>(BIO_get_data(b)));
    ssize_t r = ::send(fd, data, length, MSG_NOSIGNAL);
    if (r < 0 && (errno == EAGAIN || errno == EINTR)) BIO_set_retry_write(b);
    return static_cast<int>(r);
}

int bioRead(BIO* b, char* data, int length) {
    BIO_clear_retry_flags(b);
    int fd = static_cast<int>(reinterpret_cast<intptr_t>(BIO_get_data(b)));
    ssize_t r = ::recv(fd, data, length, 0);
    if (r < 0 && (errno == EAGAIN || errno == EINTR)) BIO_set_retry_read(b);
    return static_cast<int>(r);
}

// OpenSSL flushes the BIO during the handshake and needs a success for it; there is no buffer
// here, so nothing has to be done. Other commands report 0.
long bioCtrl(BIO*, int cmd, long, void*) { return cmd == BIO_CTRL_FLUSH ? 1 : 0; }

int bioCreate(BIO* b) {
    BIO_set_init(b, 1);
    return 1;
}

// The method is built once and shared by all servers in the process. It has no destroy hook, so
// freeing an SSL leaves the descriptor open and _run() closes it.
BIO_METHOD* socketMethod() {
    static BIO_METHOD* method = [] {
        BIO_METHOD* m = BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK, "h2 test server");
        BIO_meth_set_write(m, bioWrite);
        BIO_meth_set_read(m, bioRead);
        BIO_meth_set_ctrl(m, bioCtrl);
        BIO_meth_set_create(m, bioCreate);
        return m;
    }();
    return method;
}

// The result only points into both strings, so they must outlive the submit call it is used in.
// Without the NO_COPY flags nghttp2 copies them during that call, and they may go afterwards.
nghttp2_nv line(std::string const& name, std::string const& value) {
    nghttp2_nv nv;
    nv.name = reinterpret_cast<uint8_t*>(const_cast<char*>(name.data()));
    nv.namelen = name.size();
    nv.value = reinterpret_cast<uint8_t*>(const_cast<char*>(value.data()));
    nv.valuelen = value.size();
    nv.flags = NGHTTP2_NV_FLAG_NONE;
    return nv;
}

// The entries point into the given list, which therefore must stay alive and unchanged while they
// are used.
std::vector<nghttp2_nv> lines(H2Lines const& all) {
    std::vector<nghttp2_nv> out;
    for (auto const& l : all) out.push_back(line(l.first, l.second));
    return out;
}

}  // namespace

// One connection being served.
struct H2TestServer::Connection {
    H2TestServer* server = nullptr;
    size_t index = 0;
    int fd = -1;
    SSL* ssl = nullptr;
    nghttp2_session* session = nullptr;
    // Keyed by stream id. An entry appears with the request's HEADERS and stays until the stream
    // closes, even after the request has been answered.
    std::map<int32_t, H2Request> incoming;
    struct Outgoing {
        std::string body;
        size_t offset = 0;
        H2Lines trailers;
    };
    // Bodies still being sent. nghttp2 asks for them piece by piece long after answer() has
    // returned, so they are kept here until the stream closes.
    std::map<int32_t, Outgoing> outgoing;
    // Counts the entries of incoming: raised in beginHeaders, lowered in streamClosed.
    int open = 0;
    int requests = 0;
    // The highest possible stream id, so no stream is refused before a GOAWAY lowers it.
    int32_t goAwayLast = 0x7fffffff;
    bool goRaw = false;  // switch to raw bytes once nghttp2's output is out
    bool raw = false;
    std::string out;

    template <class F>
    void log(F change) {
        // The test's thread may copy the logs at any moment. The mutex is held while change runs,
        // so change must not call log() or anything else that takes it.
        std::lock_guard<std::mutex> lock(server->m_mutex);
        change(server->m_logs[index]);
    }

    // > 0 bytes, 0 the peer closed, -1 nothing now, -2 failed.
    long readSome(char* buf, size_t n) {
        if (ssl) {
            size_t got = 0;
            // SSL_read_ex returns 0 on every failure, which is why SSL_get_error below is given a
            // 0. Either WANT code means try again later, since TLS may need to write in order to
            // read.
            if (SSL_read_ex(ssl, buf, n, &got) == 1) return static_cast<long>(got);
            int e = SSL_get_error(ssl, 0);
            if (e == SSL_ERROR_WANT_READ || e == SSL_ERROR_WANT_WRITE) return -1;
            return e == SSL_ERROR_ZERO_RETURN || e == SSL_ERROR_SYSCALL ? 0 : -2;
        }
        ssize_t r = ::recv(fd, buf, n, 0);
        if (r >= 0) return r;
        return errno == EAGAIN || errno == EINTR ? -1 : -2;
    }

    // Returns the bytes taken, which can be fewer than n, or -1 and -2 as in readSome(). Callers
    // remove just that many from their buffer.
    long writeSome(char const* buf, size_t n) {
        if (ssl) {
            size_t put = 0;
            if (SSL_write_ex(ssl, buf, n, &put) == 1) return static_cast<long>(put);
            int e = SSL_get_error(ssl, 0);
            return e == SSL_ERROR_WANT_READ || e == SSL_ERROR_WANT_WRITE ? -1 : -2;
        }
        ssize_t r = ::send(fd, buf, n, MSG_NOSIGNAL);
        if (r >= 0) return r;
        return errno == EAGAIN || errno == EINTR ? -1 : -2;
    }

    // Queues the reply in the session; the bytes leave later through _serve()'s loop. config.reply
    // runs on the server's thread without m_mutex held, so state it shares with the test needs its
    // own protection.
    void answer(H2Request const& request) {
        H2ServerConfig const& config = server->m_config;
        H2Reply reply;
        if (config.reply) {
            reply = config.reply(request);
        } else {
            reply.body = request.path;
        }
        int32_t const id = request.stream;
        // The stream stays open and keeps counting towards the open streams until it is closed
        // some other way.
        if (reply.hold) return;
        if (reply.resetCode >= 0) {
            nghttp2_submit_rst_stream(session, NGHTTP2_FLAG_NONE, id,
                                      static_cast<uint32_t>(reply.resetCode));
            return;
        }
        std::string const statusName = ":status";
        // Each interim status becomes a HEADERS frame without END_STREAM, queued ahead of the
        // final response.
        for (int status : reply.interim) {
            std::string const s = std::to_string(status);
            nghttp2_nv nv = line(statusName, s);
            nghttp2_submit_headers(session, NGHTTP2_FLAG_NONE, id, nullptr, &nv, 1, nullptr);
        }
        H2Lines head = {{":status", std::to_string(reply.status)}};
        // With the body "abc" and a claimedLength of 10 the field says 10 while readBody() still
        // delivers 3 bytes.
        if (reply.contentLength)
            head.emplace_back("content-length",
                              std::to_string(reply.claimedLength >= 0
                                                 ? reply.claimedLength
                                                 : static_cast<long long>(reply.body.size())));
        head.insert(head.end(), reply.fields.begin(), reply.fields.end());
        std::vector<nghttp2_nv> nva = lines(head);
        // Without a data provider the HEADERS frame itself ends the stream. An empty body with
        // trailers cannot take this way, since the trailers have to follow.
        if (reply.body.empty() && reply.trailers.empty()) {
            nghttp2_submit_response(session, id, nva.data(), nva.size(), nullptr);
            return;
        }
        // Stored before the submit, because readBody() looks the body up by stream id.
        Outgoing& o = outgoing[id];
        o.body = std::move(reply.body);
        o.trailers = reply.trailers;
        nghttp2_data_provider provider;
        provider.source.ptr = this;
        provider.read_callback = readBody;
        nghttp2_submit_response(session, id, nva.data(), nva.size(), &provider);
    }

    // nghttp2 calls this while producing output and sets length by frame size and flow control
    // windows. For a body of 40000 bytes and a length of 16384 each time, it hands out 16384,
    // 16384 and 7232 bytes, the last with the EOF flag.
    static ssize_t readBody(nghttp2_session* session, int32_t id, uint8_t* buf, size_t length,
                            uint32_t* flags, nghttp2_data_source* source, void*) {
        Connection* c = static_cast<Connection*>(source->ptr);
        auto it = c->outgoing.find(id);
        // This error resets the one stream and leaves the connection working.
        if (it == c->outgoing.end()) return NGHTTP2_ERR_TEMPORAL_CALLBACK_FAILURE;
        Outgoing& o = it->second;
        size_t const n = std::min(length, o.body.size() - o.offset);
        memcpy(buf, o.body.data() + o.offset, n);
        o.offset += n;
        if (o.offset == o.body.size()) {
            *flags |= NGHTTP2_DATA_FLAG_EOF;
            // EOF would normally set END_STREAM on this DATA frame. NO_END_STREAM holds that back
            // so that the trailers queued here can end the stream.
            if (!o.trailers.empty()) {
                *flags |= NGHTTP2_DATA_FLAG_NO_END_STREAM;
                std::vector<nghttp2_nv> nva = lines(o.trailers);
                nghttp2_submit_trailer(session, id, nva.data(), nva.size());
            }
        }
        return static_cast<ssize_t>(n);
    }
};

struct H2ServerCallbacks {
    typedef H2TestServer::Connection Connection;
    static Connection* conn(void* user) { return static_cast<Connection*>(user); }

    static int beginHeaders(nghttp2_session*, nghttp2_frame const* frame, void* user) {
        Connection* c = conn(user);
        // Trailers arrive as HEADERS too, but in another category; counting them would raise open
        // twice for one stream.
        if (frame->hd.type != NGHTTP2_HEADERS || frame->headers.cat != NGHTTP2_HCAT_REQUEST)
            return 0;
        c->incoming[frame->hd.stream_id].stream = frame->hd.stream_id;
        int const open = ++c->open;
        c->log([open](H2ConnectionLog& l) { l.maxOpenStreams = std::max(l.maxOpenStreams, open); });
        return 0;
    }

    static int header(nghttp2_session*, nghttp2_frame const* frame, uint8_t const* name,
                      size_t nameLength, uint8_t const* value, size_t valueLength, uint8_t,
                      void* user) {
        Connection* c = conn(user);
        // Trailer fields of a request pass through here as well and end up in fields behind the
        // regular ones, since the entry still exists.
        auto it = c->incoming.find(frame->hd.stream_id);
        if (it == c->incoming.end()) return 0;
        std::string n(reinterpret_cast<char const*>(name), nameLength);
        std::string v(reinterpret_cast<char const*>(value), valueLength);
        H2Request& r = it->second;
        if (n == ":method")
            r.method = v;
        else if (n == ":scheme")
            r.scheme = v;
        else if (n == ":authority")
            r.authority = v;
        else if (n == ":path")
            r.path = v;
        else
            r.fields.emplace_back(n, v);
        return 0;
    }

    static int data(nghttp2_session*, uint8_t, int32_t id, uint8_t const* bytes, size_t length,
                    void* user) {
        Connection* c = conn(user);
        auto it = c->incoming.find(id);
        if (it != c->incoming.end())
            it->second.body.append(reinterpret_cast<char const*>(bytes), length);
        return 0;
    }

    // Runs after a frame is complete, so the header and data callbacks have already filled the
    // entry in incoming by the time END_STREAM is seen.
    static int frameReceived(nghttp2_session* session, nghttp2_frame const* frame, void* user) {
        Connection* c = conn(user);
        // This is how much the server may still send on the whole connection. Sampling it after
        // each frame catches the peak right after a WINDOW_UPDATE, before replies use it up.
        long long const window = nghttp2_session_get_remote_window_size(session);
        c->log([window](H2ConnectionLog& l) {
            l.largestConnectionWindow = std::max(l.largestConnectionWindow, window);
        });
        // The client's ACK of the server's own SETTINGS carries no values and is left out.
        if (frame->hd.type == NGHTTP2_SETTINGS && !(frame->hd.flags & NGHTTP2_FLAG_ACK)) {
            for (size_t i = 0; i < frame->settings.niv; ++i) {
                nghttp2_settings_entry const e = frame->settings.iv[i];
                c->log([e](H2ConnectionLog& l) {
                    if (e.settings_id == NGHTTP2_SETTINGS_INITIAL_WINDOW_SIZE)
                        l.initialWindowSize = e.value;
                    if (e.settings_id == NGHTTP2_SETTINGS_ENABLE_PUSH) l.enablePush = e.value;
                });
            }
        }
        if (frame->hd.type == NGHTTP2_WINDOW_UPDATE) {
            // Stream id 0 stands for the connection as a whole.
            bool const connection = frame->hd.stream_id == 0;
            long long const n = frame->window_update.window_size_increment;
            c->log([connection, n](H2ConnectionLog& l) {
                (connection ? l.connectionWindowUpdates : l.streamWindowUpdates) += n;
            });
        }
        // A request without a body ends with its HEADERS, one with a body or trailers on a later
        // frame. Anything else needs no reply.
        if ((frame->hd.type != NGHTTP2_HEADERS && frame->hd.type != NGHTTP2_DATA) ||
            !(frame->hd.flags & NGHTTP2_FLAG_END_STREAM))
            return 0;
        auto it = c->incoming.find(frame->hd.stream_id);
        if (it == c->incoming.end()) return 0;
        H2Request const request = it->second;
        // Logged before any decision about replying, so held, reset and refused requests show up
        // in the log too.
        c->log([&request](H2ConnectionLog& l) { l.requests.push_back(request); });
        ++c->requests;
        H2ServerConfig const& config = c->server->m_config;
        if (!config.rawOnFirstRequest.empty()) {
            c->goRaw = true;  // nothing is answered
            return 0;
        }
        // Requests on streams above the id named in the GOAWAY are logged but not answered.
        if (request.stream > c->goAwayLast) return 0;
        // With goAwayAfter at 2 and requests completing on streams 1 and 3, the second one sends a
        // GOAWAY naming 3. It is still answered itself, while stream 5 is not.
        if (config.goAwayAfter > 0 && c->requests == config.goAwayAfter) {
            c->goAwayLast = request.stream;
            nghttp2_submit_goaway(session, NGHTTP2_FLAG_NONE, request.stream, config.goAwayCode,
                                  nullptr, 0);
        }
        c->answer(request);
        return 0;
    }

    static int streamClosed(nghttp2_session*, int32_t id, uint32_t, void* user) {
        Connection* c = conn(user);
        // Only streams that were counted in beginHeaders are taken off the count.
        if (c->incoming.erase(id)) --c->open;
        c->outgoing.erase(id);
        return 0;
    }
};

// A failing step returns early with m_listenFd still -1 and no thread running, so listening()
// tells whether construction worked.
H2TestServer::H2TestServer(H2ServerConfig config, TestCertificates::Files const* tls)
    : m_config(std::move(config)), m_ctx(nullptr), m_listenFd(-1), m_port(0), m_ended(0) {
    m_wake[0] = m_wake[1] = -1;
    if (tls != nullptr) {
        SSL_CTX* ctx = SSL_CTX_new(TLS_server_method());
        if (ctx == nullptr ||
            SSL_CTX_use_certificate_file(ctx, tls->cert.c_str(), SSL_FILETYPE_PEM) != 1 ||
            SSL_CTX_use_PrivateKey_file(ctx, tls->key.c_str(), SSL_FILETYPE_PEM) != 1) {
            if (ctx) SSL_CTX_free(ctx);
            return;
        }
        // The context keeps a pointer to m_config.alpn, not a copy. That holds because the
        // destructor's body frees the context before the members go.
        SSL_CTX_set_alpn_select_cb(ctx, selectAlpn, &m_config.alpn);
        m_ctx = ctx;
    }
    if (pipe2(m_wake, O_CLOEXEC) != 0) return;
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_storage ss;
    socklen_t len = loopbackAddress(false, ss);
    // getsockname overwrites ss with the address really bound, from which the port is read below.
    if (fd < 0 || bind(fd, reinterpret_cast<sockaddr*>(&ss), len) != 0 || listen(fd, 16) != 0 ||
        getsockname(fd, reinterpret_cast<sockaddr*>(&ss), &len) != 0) {
        if (fd >= 0) close(fd);
        return;
    }
    m_port = portOf(ss);
    m_listenFd = fd;
    // Started last, because the thread reads the descriptors, the context and the configuration
    // without a lock.
    m_thread = std::thread([this] { _run(); });
}

H2TestServer::~H2TestServer() {
    if (m_wake[1] >= 0) {
        // Nobody reads this byte, so the pipe stays readable and every later poll on it sees the
        // stop, whichever loop the thread is in.
        char c = 0;
        ssize_t ignored = write(m_wake[1], &c, 1);
        (void)ignored;
    }
    // The thread must be gone before its descriptors and context are released. It is not joinable
    // if the constructor gave up early.
    if (m_thread.joinable()) m_thread.join();
    if (m_listenFd >= 0) close(m_listenFd);
    for (int fd : m_wake)
        if (fd >= 0) close(fd);
    if (m_ctx) SSL_CTX_free(static_cast<SSL_CTX*>(m_ctx));
}

// n counts all connections ended since the server started, not new ones. The condition is checked
// before the clock, so ms = 0 still tests it once.
bool H2TestServer::waitEnded(int n, int ms) const {
    auto const until = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    for (;;) {
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            if (m_ended >= n) return true;
        }
        if (std::chrono::steady_clock::now() >= until) return false;
        usleep(5000);
    }
}

int H2TestServer::connections() const {
    std::lock_guard<std::mutex> lock(m_mutex);
    return static_cast<int>(m_logs.size());
}

// Returns a copy made under the lock, so the caller can examine it while the connection goes on.
H2ConnectionLog H2TestServer::connection(int i) const {
    std::lock_guard<std::mutex> lock(m_mutex);
    return i >= 0 && static_cast<size_t>(i) < m_logs.size() ? m_logs[i] : H2ConnectionLog();
}

void H2TestServer::_run() {
    for (;;) {
        pollfd fds[2] = {{m_listenFd, POLLIN, 0}, {m_wake[0], POLLIN, 0}};
        // There is no timeout: the thread sleeps until a client or the stop arrives. After EINTR
        // both revents are still 0 and the loop polls again.
        if (poll(fds, 2, -1) < 0 && errno != EINTR) return;
        if (fds[1].revents) return;
        if (!(fds[0].revents & POLLIN)) continue;
        int fd = accept4(m_listenFd, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
        if (fd < 0) continue;
        size_t index;
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            // The log entry exists before serving starts, so connection(i) follows the order of
            // acceptance.
            index = m_logs.size();
            m_logs.emplace_back();
        }
        // Blocks until this connection is done; further clients wait in the listen backlog
        // meanwhile.
        _serve(fd, index);
        // A lingering close, as real servers do: what the client still sends (a
        // WINDOW_UPDATE, a stream the GOAWAY refused) is read and dropped until it closes,
        // so that the kernel does not answer it with a reset that could take the last
        // replies with it.
        shutdown(fd, SHUT_WR);
        for (int waited = 0; waited < kLingerMs; waited += kPollMs) {
            pollfd p[2] = {{fd, POLLIN, 0}, {m_wake[0], POLLIN, 0}};
            if (poll(p, 2, kPollMs) > 0 && p[1].revents) break;
            char drop[4096];
            ssize_t n = recv(fd, drop, sizeof drop, MSG_DONTWAIT);
            if (n == 0 || (n < 0 && errno != EAGAIN && errno != EINTR)) break;
        }
        close(fd);
        std::lock_guard<std::mutex> lock(m_mutex);
        // Counted only after the socket is closed, so waitEnded() returns once the client can see
        // the end and the log is final.
        ++m_ended;
    }
}

void H2TestServer::_serve(int fd, size_t index) {
    Connection c;
    c.server = this;
    c.index = index;
    c.fd = fd;
    auto fail = [&c](std::string const& what) {
        c.log([&what](H2ConnectionLog& l) { l.error = what; });
    };
    // Waits for fd (events) or the stop pipe; false when stopping.
    auto await = [this, fd](short events) {
        pollfd fds[2] = {{fd, events, 0}, {m_wake[0], POLLIN, 0}};
        int r = poll(fds, 2, kPollMs);
        // A timeout or a poll error also yields true, so true means try again, not that fd is
        // ready. Callers repeat their read or write and cope with another -1.
        return !(r > 0 && fds[1].revents);
    };
    if (m_ctx) {
        c.ssl = SSL_new(static_cast<SSL_CTX*>(m_ctx));
        BIO* bio = BIO_new(socketMethod());
        BIO_set_data(bio, reinterpret_cast<void*>(static_cast<intptr_t>(fd)));
        // The one BIO serves both directions and now belongs to the SSL, whose SSL_free releases
        // it.
        SSL_set_bio(c.ssl, bio, bio);
        for (;;) {
            int r = SSL_accept(c.ssl);
            if (r == 1) break;
            int e = SSL_get_error(c.ssl, r);
            // The socket is non-blocking, so the handshake takes several rounds. A stop during it
            // ends here as well and is logged as a failed handshake.
            if ((e != SSL_ERROR_WANT_READ && e != SSL_ERROR_WANT_WRITE) ||
                !await(e == SSL_ERROR_WANT_READ ? POLLIN : POLLOUT)) {
                fail("TLS handshake failed");
                SSL_free(c.ssl);
                // Errors left in this thread's OpenSSL queue could make SSL_get_error misjudge the
                // next connection.
                ERR_clear_error();
                return;
            }
        }
        unsigned char const* name = nullptr;
        unsigned int length = 0;
        SSL_get0_alpn_selected(c.ssl, &name, &length);
        // The selected name has no terminating zero, hence the explicit length; name is null if
        // nothing was agreed on.
        std::string const alpn =
            name ? std::string(reinterpret_cast<char const*>(name), length) : "";
        c.log([&alpn](H2ConnectionLog& l) { l.alpn = alpn; });
    }
    // The first bytes tell an HTTP/1.1 client from an HTTP/2 one; HTTP/2's go on to
    // the session below.
    std::string early;
    if (!m_config.http11Reply.empty()) {
        static char const preface[] = "PRI * HTTP/2.0";
        char piece[4096];
        // Reads only until the 14 bytes are there or one differs. "GET" differs at its first
        // letter, while "POST" still matches after "P" and needs the "O" to be told apart.
        while (early.size() < sizeof preface - 1 &&
               early.compare(0, early.size(), preface, early.size()) == 0) {
            long n = c.readSome(piece, sizeof piece);
            if (n == -1) {
                if (!await(POLLIN)) return;
                continue;
            }
            if (n <= 0) break;
            early.append(piece, static_cast<size_t>(n));
        }
        // The shorter length is compared, so a client that closed after a matching beginning, or
        // sent nothing, goes on as HTTP/2.
        if (early.compare(0, std::min(early.size(), sizeof preface - 1), preface,
                          std::min(early.size(), sizeof preface - 1)) != 0) {
            // The first pieces may hold just part of the head, so reading goes on to the blank
            // line that ends it.
            while (early.find("\r\n\r\n") == std::string::npos) {
                long n = c.readSome(piece, sizeof piece);
                if (n == -1) {
                    if (!await(POLLIN)) break;
                    continue;
                }
                if (n <= 0) break;
                early.append(piece, static_cast<size_t>(n));
            }
            c.log([&early](H2ConnectionLog& l) {
                l.http11Head = early.substr(0, early.find("\r\n\r\n") + 4);
            });
            std::string out = m_config.http11Reply;
            // A write can take part of the reply; what remains is sent in the next round.
            while (!out.empty()) {
                long n = c.writeSome(out.data(), out.size());
                if (n == -1) {
                    if (!await(POLLOUT)) break;
                    continue;
                }
                if (n < 0) break;
                out.erase(0, static_cast<size_t>(n));
            }
            if (c.ssl) {
                // Sends the close_notify alert while the socket is still open; _run() closes the
                // descriptor afterwards.
                SSL_shutdown(c.ssl);
                SSL_free(c.ssl);
                ERR_clear_error();
            }
            return;
        }
    }
    nghttp2_session_callbacks* callbacks;
    nghttp2_session_callbacks_new(&callbacks);
    nghttp2_session_callbacks_set_on_begin_headers_callback(callbacks,
                                                            H2ServerCallbacks::beginHeaders);
    nghttp2_session_callbacks_set_on_header_callback(callbacks, H2ServerCallbacks::header);
    nghttp2_session_callbacks_set_on_data_chunk_recv_callback(callbacks, H2ServerCallbacks::data);
    nghttp2_session_callbacks_set_on_frame_recv_callback(callbacks,
                                                         H2ServerCallbacks::frameReceived);
    nghttp2_session_callbacks_set_on_stream_close_callback(callbacks,
                                                           H2ServerCallbacks::streamClosed);
    // The connection is passed as user data, which is what conn() gets back in each callback.
    nghttp2_session_server_new(&c.session, callbacks, &c);
    // The session has its own copy of the callbacks, so the table can go now.
    nghttp2_session_callbacks_del(callbacks);
    std::vector<nghttp2_settings_entry> settings;
    if (m_config.maxConcurrentStreams)
        settings.push_back(
            {NGHTTP2_SETTINGS_MAX_CONCURRENT_STREAMS, m_config.maxConcurrentStreams});
    // Submitted even with no entries, as HTTP/2 requires a SETTINGS frame to be the first thing a
    // server sends.
    nghttp2_submit_settings(c.session, NGHTTP2_FLAG_NONE, settings.data(), settings.size());
    // These bytes include the beginning of the preface, which the session must see before anything
    // read later.
    if (!early.empty())
        nghttp2_session_mem_recv(c.session, reinterpret_cast<uint8_t const*>(early.data()),
                                 early.size());

    std::vector<char> buf(64 * 1024);
    for (;;) {
        if (!c.raw) {
            // The memory from mem_send is valid only until the next call, so it is copied. The
            // size limit keeps a client that reads slowly from making the buffer grow with all
            // pending replies.
            while (c.out.size() < kOutputBlock) {
                uint8_t const* p;
                ssize_t n = nghttp2_session_mem_send(c.session, &p);
                if (n <= 0) break;
                c.out.append(reinterpret_cast<char const*>(p), static_cast<size_t>(n));
            }
            // Waits until nghttp2 has handed over its last frame, such as SETTINGS or its ACK, so
            // the raw bytes do not land in the middle of one.
            if (c.goRaw && !nghttp2_session_want_write(c.session)) {
                c.raw = true;
                c.out += m_config.rawOnFirstRequest;
            }
            // The normal end: nothing is left to send and the session expects no more input, as
            // after a GOAWAY once its streams have finished.
            if (c.out.empty() && !nghttp2_session_want_read(c.session) &&
                !nghttp2_session_want_write(c.session))
                break;
        }
        // Bytes already decrypted inside the SSL do not make the socket readable, so waiting in
        // poll could overlook them. POLLOUT is asked for only with output left, as an idle socket
        // is nearly always writable and the loop would spin.
        bool const pendingTls = c.ssl && SSL_pending(c.ssl) > 0;
        if (!pendingTls && !await(static_cast<short>(POLLIN | (c.out.empty() ? 0 : POLLOUT))))
            break;
        bool broken = false;
        while (!c.out.empty()) {
            long n = c.writeSome(c.out.data(), c.out.size());
            // The socket is full; the rest stays in out for the next round, and reading goes on in
            // the meantime.
            if (n == -1) break;
            if (n < 0) {
                broken = true;
                break;
            }
            c.out.erase(0, static_cast<size_t>(n));
        }
        bool ended = false;
        for (;;) {
            long n = c.readSome(buf.data(), buf.size());
            if (n == -1) break;
            if (n <= 0) {
                ended = true;
                break;
            }
            // In raw mode the input is read and dropped, which leaves the client's close as the
            // event to wait for. Otherwise a negative result is a fatal session error and ends the
            // connection.
            if (!c.raw &&
                nghttp2_session_mem_recv(c.session, reinterpret_cast<uint8_t*>(buf.data()),
                                         static_cast<size_t>(n)) < 0) {
                ended = true;
                break;
            }
        }
        if (broken || ended) break;
    }
    nghttp2_session_del(c.session);
    // The descriptor remains open here, since _run() still has to shut it down, drain it and close
    // it.
    if (c.ssl) {
        SSL_free(c.ssl);
        ERR_clear_error();
    }
}

}  // namespace qztest
