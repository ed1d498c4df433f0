/*
 * Runs an HTTP/2 session over a loopback socket, plain or TLS, on the caller's thread. run writes
 * what the session has queued, feeds it what arrived and polls, until the caller's condition
 * holds, the connection ends or time runs out. Reads and writes there do not wait, and they return
 * the same codes for both transports, so run needs no TLS cases. With TLS the transport closes the
 * socket, while m_fd stays set for polling and as the sign of being connected.
 */
#include "support/H2Client.h"

#include <arpa/inet.h>
#include <errno.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>

#include "support/LoopbackAddress.h"

using namespace QZ_HTTP;

namespace qztest {

H2Client::H2Client(unsigned short port, std::string const& caFile,
                   std::vector<std::string> const& alpn) {
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_storage ss;
    socklen_t len = loopbackAddress(false, ss);
    reinterpret_cast<sockaddr_in*>(&ss)->sin_port = htons(port);
    if (fd < 0 || connect(fd, reinterpret_cast<sockaddr*>(&ss), len) != 0) {
        m_error = "connect failed";
        if (fd >= 0) ::close(fd);
        return;
    }
    int one = 1;
    // Small frames go out at once instead of waiting for earlier data to be acknowledged.
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
    if (!caFile.empty()) {
        KvTlsTransport::Failure failure;
        KvSimpleString text;
        m_tls = KvTlsTransport::create(fd, "localhost", caFile.c_str(), 1, failure, text);
        std::vector<char const*> names;
        for (std::string const& a : alpn) names.push_back(a.c_str());
        if (m_tls == nullptr ||
            !m_tls->setAlpnProtocols(names.data(), static_cast<int>(names.size())) ||
            m_tls->handshake(KvTransport::Wait) != 1) {
            // The error text is copied before the transport is deleted. A transport that exists is
            // closed in place of fd; when create gave none, fd is closed directly.
            m_error = m_tls ? std::string("TLS: ") + m_tls->errorText().c_str()
                            : std::string("TLS setup: ") + text.c_str();
            if (m_tls) {
                m_tls->close();
                delete m_tls;
                m_tls = nullptr;
            } else {
                ::close(fd);
            }
            return;
        }
    }
    // Set last, so connected() is true only after the connect and any handshake succeeded.
    m_fd = fd;
}

H2Client::~H2Client() { close(); }

void H2Client::close() {
    if (m_tls) {
        m_tls->close();
        delete m_tls;
        m_tls = nullptr;
    } else if (m_fd >= 0) {
        ::close(m_fd);
    }
    m_fd = -1;
}

std::string H2Client::alpn() const { return m_tls ? m_tls->alpnSelected().c_str() : ""; }

// TLS results that only ask for a retry become -1, as EAGAIN and EINTR do on a plain socket.
long H2Client::_read(char* buf, size_t n) {
    if (m_tls) {
        int r = m_tls->receive(buf, static_cast<int>(n), KvTransport::NoWait, 0);
        if (r >= 0) return r;
        return r == KvTransport::WantRead || r == KvTransport::WantWrite ||
                       r == KvTransport::Interrupted
                   ? -1
                   : -2;
    }
    ssize_t r = ::recv(m_fd, buf, n, MSG_DONTWAIT);
    if (r >= 0) return r;
    return errno == EAGAIN || errno == EINTR ? -1 : -2;
}

long H2Client::_write(char const* buf, size_t n) {
    if (m_tls) {
        int r = m_tls->send(buf, static_cast<int>(n), KvTransport::NoWait, 0);
        if (r >= 0) return r;
        return r == KvTransport::WantRead || r == KvTransport::WantWrite ||
                       r == KvTransport::Interrupted
                   ? -1
                   : -2;
    }
    ssize_t r = ::send(m_fd, buf, n, MSG_DONTWAIT | MSG_NOSIGNAL);
    if (r >= 0) return r;
    return errno == EAGAIN || errno == EINTR ? -1 : -2;
}

void H2Client::_feed(char const* data, size_t n) {
    while (n > 0) {
        size_t piece = n;
        if (!m_pieces.empty()) {
            // A size of 0 counts as 1 so the loop advances, and m_piece carries on across reads.
            // From a fresh start, sizes {1, 5} split 8 bytes into 1, 5, 1, 1.
            piece = std::max<size_t>(1, m_pieces[m_piece++ % m_pieces.size()]);
            piece = std::min(piece, n);
        }
        m_session.receive(data, piece);
        m_in += piece;
        data += piece;
        n -= piece;
    }
}

bool H2Client::run(std::function<bool()> done, int ms) {
    auto const until = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    std::vector<char> buf(64 * 1024);
    while (!done()) {
        if (m_fd < 0 || (!m_session.wantsRead() && !m_session.wantsWrite())) break;
        bool blocked = false;
        bool progressed = false;
        while (m_session.wantsWrite() && !blocked) {
            char const* out = nullptr;
            size_t n = m_session.takeOutput(out);
            if (n == 0) break;
            long w = _write(out, n);
            // A failed write ends the session's input but leaves m_peerClosed alone; only the read
            // side sets it.
            if (w == -2) {
                m_session.endOfInput();
                return done();
            }
            if (w == -1) blocked = true;
            if (w > 0) {
                m_session.sent(static_cast<size_t>(w));
                progressed = true;
            }
        }
        // Looked at once the streams just sent are open too: a fast peer may close them
        // all within the reads below, and a caller counting open streams would not see them.
        if (progressed && done()) return true;
        // Reads until nothing is available, because TLS may hold decrypted bytes that poll on the
        // socket cannot see. A close (0) and a failure (-2) are handled alike.
        for (;;) {
            long r = _read(buf.data(), buf.size());
            if (r == -1) break;
            if (r <= 0) {
                m_peerClosed = true;
                m_session.endOfInput();
                return done();
            }
            progressed = true;
            _feed(buf.data(), static_cast<size_t>(r));
        }
        long long left = std::chrono::duration_cast<std::chrono::milliseconds>(
                             until - std::chrono::steady_clock::now())
                             .count();
        if (left <= 0) break;
        // Input just fed may have queued replies, so they get written before any waiting.
        if (progressed) continue;
        // POLLOUT is asked for only after a blocked write, since an idle socket is usually
        // writable and poll would return at once. The 100 ms cap gets done() checked again even
        // without traffic.
        pollfd p = {m_fd, static_cast<short>(POLLIN | (blocked ? POLLOUT : 0)), 0};
        poll(&p, 1, static_cast<int>(std::min(left, 100LL)));
    }
    return done();
}

}  // namespace qztest
