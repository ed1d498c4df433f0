#include "net/KvSocket.h"

#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <stdio.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/types.h>
#include <unistd.h>

#include "net/KvAwait.h"
#include "net/KvSocketS.h"
#include "net/KvTcpTransport.h"
#include "net/KvTlsTransport.h"

namespace QZ_HTTP {

namespace {

// Messages of the codes 0 to -18, indexed by the negated code.
char const* const kMessages[] = {
    "No error",
    "Unknown Error",
    "Fatal error",
    "Can't bind to the given address/port/protocal",
    "can't Listen",
    "can't resolve server ip ,may be dns error or the server is not exist at all",
    "Must call WSAStartup() first (win32-only) ",
    "Can't connect to server",
    "Create socket failed",
    "Bind failed",
    "Send failed",
    "Recv failed",
    "Accept failed",
    "Timeout",
    "Connection reset by peer",
    "Invalid package",
    "Invalid data",
    "TLS handshake failed",
    "TLS certificate not accepted",
};
// Lowest code the plain socket can name; anything outside 0..kLowestCode is "Fatal error".
const int kLowestCode = -18;
// Seconds that option 3 of setOpts gives both descriptor time-outs.
const int kDefaultOptSeconds = 30;
// Room for a decimal port number and its terminator.
const int kServiceTextSize = 16;
const long long kMsPerSecond = 1000;

using Mode = KvTransport::Mode;

long long monotonicMs() { return KvTransport::nowMs(); }

// The transfers of a socket without a transport fail as a closed descriptor would.
int sendOn(KvTransport* t, void const* data, int length, Mode mode, int flags) {
    return t ? t->send(data, length, mode, flags) : KvTransport::Failed;
}

int receiveOn(KvTransport* t, void* data, int length, Mode mode, int flags) {
    return t ? t->receive(data, length, mode, flags) : KvTransport::Failed;
}

// Whether a transfer may go on after a piece: not when it is unfinished and the deadline
// has passed.
bool withinDeadline(int done, int length, long long deadline) {
    return done >= length || monotonicMs() <= deadline;
}

// The loop of the timed transfers. Each pass first tries the transfer without blocking
// (io(done) moves what it can of the rest) and waits only when the transport is not
// ready, so a busy stream costs one system call per pass. afterPiece(done) is asked after
// each piece and returns false when the deadline has passed; it may move the deadline on.
// A receive ends early when the peer closes. Returns the bytes moved; err says why it
// stopped short.
template <typename Io, typename AfterPiece>
KvTask<int> timedTransfer(KvTransport* t, bool sending, int length, long long const& deadline,
                          Io io, AfterPiece afterPiece, int& err) {
    int const failure = sending ? KvSocket::ErrSend : KvSocket::ErrRecv;
    int done = 0;
    err = KvSocket::ErrNone;
    while (done < length) {
        int r = io(done);
        if (r == 0 && !sending) break;  // the peer has closed
        if (r > 0) {
            done += r;
            if (!afterPiece(done)) err = KvSocket::ErrTimeout;
        } else if (r == KvTransport::Interrupted) {
            continue;
        } else if (r == KvTransport::WantRead || r == KvTransport::WantWrite) {
            // Only a transport hands these out: t is there.
            int w = co_await KvWaitTransport{t, r, deadline};
            if (w == 0) err = KvSocket::ErrTimeout;
            if (w < 0) err = failure;
        } else {
            err = failure;
        }
        if (err != KvSocket::ErrNone) break;
    }
    co_return done;
}

// The loop of recv and send: one pass through timedIo (the timed transfer, a step that
// itself waits for every missing byte) or through plainIo (one system call, retried after
// a signal); with `whole` it goes on until length bytes have moved or a pass moved
// nothing. A failed pass stores its code (`failure` for a failed system call) and returns
// the bytes of the passes before it.
template <typename TimedIo, typename PlainIo>
KvTask<int> wholeTransfer(bool timed, int length, int whole, int failure, int& lastError,
                          TimedIo timedIo, PlainIo plainIo) {
    int total = 0;
    while (total < length) {
        int n = 0;
        if (timed) {
            n = co_await timedIo(total);
            if (n < 0) {
                lastError = n;
                co_return total;
            }
        } else {
            int r;
            do {
                r = plainIo(total);
            } while (r == KvTransport::Interrupted);
            if (r < 0) {
                lastError = failure;
                co_return total;
            }
            n = r;
        }
        total += n;
        if (n == 0 || !whole) break;
    }
    lastError = KvSocket::ErrNone;
    co_return total;
}

// connect() that survives a signal: an interrupted connect goes on in the background, so
// wait for it to finish and read its outcome instead of calling connect again.
// Returns 0 when connected, else the errno value of the failure.
int connectFd(int fd, sockaddr const* addr, socklen_t len) {
    if (::connect(fd, addr, len) == 0) return 0;
    int err = errno;
    if (err != EINTR) return err;
    if (waitFdHere(fd, POLLOUT, LLONG_MAX) != 1) return EINTR;
    socklen_t errLen = sizeof(err);
    if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &errLen) != 0) return errno;
    return err;
}

// connect() that gives up at the deadline. fd was created non-blocking, so the connection
// is set up in the background while the wait runs; SO_ERROR then tells its outcome.
// A connected fd goes back to blocking mode, which the untimed transfers rely on (the
// timed ones pass MSG_DONTWAIT themselves). Returns 0 when connected, else the errno value
// of the failure (ETIMEDOUT when the deadline struck first).
KvTask<int> connectFdBy(int fd, sockaddr const* addr, socklen_t len, long long deadline) {
    if (::connect(fd, addr, len) != 0) {
        int err = errno;
        if (err != EINPROGRESS && err != EINTR) co_return err;
        int ready = co_await KvWaitFd{fd, POLLOUT, deadline};
        if (ready == 0) co_return ETIMEDOUT;
        if (ready != 1) co_return EIO;
        socklen_t errLen = sizeof(err);
        if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &errLen) != 0) co_return errno;
        // A reset can only follow an established connection (a refused SYN is
        // ECONNREFUSED): the connect succeeded, as a blocking one would have, and the
        // next transfer meets the reset.
        if (err != 0 && err != ECONNRESET) co_return err;
    }
    int flags = ::fcntl(fd, F_GETFL);
    if (flags == -1 || ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) != 0) co_return errno;
    co_return 0;
}

// What an errno value of a failed connect tells a caller.
int failureOf(int err) {
    switch (err) {
        case ECONNREFUSED:
            return KvSocket::ConnectRefused;
        case ETIMEDOUT:
            return KvSocket::ConnectTimedOut;
        default:
            return KvSocket::ConnectOther;
    }
}

}  // namespace

KvSocket* KvSocket::CreateInstance(char const* proxyHost, unsigned short proxyPort,
                                   char const* proxyUser, char const* proxyPassword) {
    if (proxyHost && *proxyHost)
        return new KvSocketS(proxyHost, proxyPort, proxyUser, proxyPassword);
    return new KvSocket();
}

KvSocket::KvSocket()
    : m_fd(-1),
      m_transport(nullptr),
      m_lastError(ErrNone),
      m_timeOut(0),
      m_refCount(1),
      m_deadline(LLONG_MAX),
      m_tlsOffer(nullptr),
      m_connectFailure(ConnectOk) {}

KvSocket::~KvSocket() {
    close();
    if (m_tlsOffer != nullptr) SSL_SESSION_free(m_tlsOffer);
}

int KvSocket::bind(unsigned int port, char const* address) {
    sockaddr_in sa;
    memset(&sa, 0, sizeof(sa));
    sa.sin_family = AF_INET;
    sa.sin_port = htons(static_cast<unsigned short>(port));
    sa.sin_addr.s_addr = address ? inet_addr(address) : htonl(INADDR_ANY);
    if (::bind(m_fd, reinterpret_cast<sockaddr*>(&sa), sizeof(sa)) != 0) {
        m_lastError = ErrBind;
        return 0;
    }
    return 1;
}

KvSocket* KvSocket::accept(KvSimpleString* peerAddress) {
    sockaddr_storage sa;
    socklen_t len = sizeof(sa);
    int fd;
    do {
        fd = ::accept4(m_fd, reinterpret_cast<sockaddr*>(&sa), &len, SOCK_CLOEXEC);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0) {
        m_lastError = ErrAccept;
        return nullptr;
    }
    if (peerAddress) {
        char text[INET6_ADDRSTRLEN] = "";
        if (sa.ss_family == AF_INET) {
            inet_ntop(AF_INET, &reinterpret_cast<sockaddr_in*>(&sa)->sin_addr, text, sizeof(text));
        } else if (sa.ss_family == AF_INET6) {
            inet_ntop(AF_INET6, &reinterpret_cast<sockaddr_in6*>(&sa)->sin6_addr, text,
                      sizeof(text));
        }
        *peerAddress = text;
    }
    KvSocket* s = CreateInstance(nullptr, 0, nullptr, nullptr);
    s->_attach(fd);
    return s;
}

int KvSocket::getLastError(int& code) {
    if (m_lastError > 0 || m_lastError < kLowestCode) m_lastError = ErrFatal;
    code = m_lastError;
    return 1;
}

int KvSocket::getLastError(KvSimpleString& text) {
    int code;
    getLastError(code);
    text = kMessages[-code];
    return 1;
}

// A connection is closed by its transport; a descriptor without one (a listener, or one
// not connected yet) here. No retry on EINTR: Linux has released the descriptor whatever
// close reports.
int KvSocket::close() {
    if (m_transport) {
        m_transport->close();
        delete m_transport;
        m_transport = nullptr;
    } else if (m_fd != -1) {
        ::close(m_fd);
    }
    m_fd = -1;
    return 1;
}

int KvSocket::Connect(char const* host, unsigned short port) {
    return runBlocking(KvSocket::connectAsync(host, port));
}

KvTask<int> KvSocket::connectAsync(char const* host, unsigned short port) {
    close();
    m_connectFailure = ConnectOther;
    // A missing name is a name that cannot be resolved (getaddrinfo would pick loopback).
    if (!host || !*host) {
        m_lastError = ErrResolve;
        m_connectFailure = ConnectNotResolved;
        co_return 0;
    }
    char service[kServiceTextSize];
    snprintf(service, sizeof(service), "%d", port);
    std::shared_ptr<KvLookup> lookup = std::make_shared<KvLookup>();
    lookup->host = host;
    lookup->service = service;
    lookup->hints.ai_family = AF_UNSPEC;
    lookup->hints.ai_socktype = SOCK_STREAM;
    bool const timed = timedNow();
    // Under an event loop the lookup runs elsewhere and the time-out bounds the wait for
    // it; a blocking lookup takes as long as the name service does.
    int const looked = co_await KvResolve{lookup.get(), deadlineFromNow()};
    if (!looked) {
        m_lastError = ErrConnect;
        m_connectFailure = ConnectTimedOut;
        co_return 0;
    }
    if (lookup->status != 0 || lookup->list == nullptr) {
        m_lastError = ErrResolve;
        m_connectFailure = ConnectNotResolved;
        co_return 0;
    }
    m_lastError = ErrConnect;
    bool createFailed = false;
    // Timed, one deadline covers every address of the list, tried in turn; untimed, each
    // connect waits as long as the kernel lets it.
    long long const deadline = timed ? deadlineFromNow() : 0;
    for (addrinfo* ai = lookup->list; ai; ai = ai->ai_next) {
        if (timed && monotonicMs() >= deadline) {
            m_connectFailure = ConnectTimedOut;
            break;
        }
        int type = ai->ai_socktype | SOCK_CLOEXEC | (timed ? SOCK_NONBLOCK : 0);
        m_fd = ::socket(ai->ai_family, type, ai->ai_protocol);
        if (m_fd < 0) {
            m_fd = -1;
            createFailed = true;
            continue;
        }
        // Nagle off, so that a small write leaves at once: a request written right after
        // the TLS Finished would otherwise wait until the Finished is acknowledged, a round
        // trip or, when the server delays its ACK, until the server sends something.
        int const one = 1;
        ::setsockopt(m_fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
        // Before the connect: the window scale offered in the SYN follows the buffer.
        if (m_receiveBuffer > 0)
            ::setsockopt(m_fd, SOL_SOCKET, SO_RCVBUF, &m_receiveBuffer, sizeof(m_receiveBuffer));
        int err = 0;
        if (timed)
            err = co_await connectFdBy(m_fd, ai->ai_addr, ai->ai_addrlen, deadline);
        else
            err = connectFd(m_fd, ai->ai_addr, ai->ai_addrlen);
        if (err == 0) {
            _startReceiveWindow();
            _attach(m_fd);
            m_lastError = ErrNone;
            m_connectFailure = ConnectOk;
            co_return 1;
        }
        // The last address tried tells why the connect failed.
        m_connectFailure = failureOf(err);
        close();
    }
    m_lastError = createFailed ? ErrCreate : ErrConnect;
    co_return 0;
}

// SO_RCVLOWAT raises the socket's receive buffer to hold a window of the mark asked for,
// without locking the buffer as SO_RCVBUF does: the kernel goes on growing it as a
// transfer needs. The mark itself goes back to one byte at once. After the connect, so that
// the window scale offered in the SYN stays the system's.
void KvSocket::_startReceiveWindow() {
    if (m_receiveBuffer > 0) return;
    int bytes = m_receiveStart;
    if (bytes < 0) bytes = KvWaitDriver::current() != nullptr ? kMultiReceiveStart : 0;
    if (bytes == 0) return;
    int const one = 1;
    if (::setsockopt(m_fd, SOL_SOCKET, SO_RCVLOWAT, &bytes, sizeof(bytes)) == 0)
        ::setsockopt(m_fd, SOL_SOCKET, SO_RCVLOWAT, &one, sizeof(one));
}

int KvSocket::setOpts(int option, void const* value, int length, int reserved) {
    (void)reserved;
    socklen_t len = static_cast<socklen_t>(length);
    switch (option) {
        case 1:
            return ::setsockopt(m_fd, SOL_SOCKET, SO_RCVTIMEO, value, len) == 0;
        case 2:
            return ::setsockopt(m_fd, SOL_SOCKET, SO_SNDTIMEO, value, len) == 0;
        case 3: {
            timeval tv;
            tv.tv_sec = kDefaultOptSeconds;
            tv.tv_usec = 0;
            if (::setsockopt(m_fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv)) != 0) return 0;
            return ::setsockopt(m_fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof(tv)) == 0;
        }
        default:
            return 0;
    }
}

int KvSocket::getOpts(int option, void const* value, int length, int reserved) {
    (void)option;
    (void)value;
    (void)length;
    (void)reserved;
    return 0;
}

int KvSocket::setTimeOut(unsigned int seconds) {
    m_timeOut = seconds;
    return 1;
}

int KvSocket::listen(int backlog) {
    if (::listen(m_fd, backlog) != 0) {
        m_lastError = ErrListen;
        return 0;
    }
    return 1;
}

int KvSocket::recv(void* buffer, int length, int whole, int flags) {
    return runBlocking(KvSocket::recvAsync(buffer, length, whole, flags));
}

// One pass through the timed transfer (which itself waits for every missing byte) or one
// system call; with `whole` it goes on until length bytes have moved or a pass moved
// nothing. A failed pass stores its code and returns the bytes of the passes before it.
KvTask<int> KvSocket::recvAsync(void* buffer, int length, int whole, int flags) {
    char* p = static_cast<char*>(buffer);
    // Without a time-out the transport may gather a whole transfer in one call.
    Mode const mode = whole ? KvTransport::WaitAll : KvTransport::Wait;
    co_return co_await wholeTransfer(
        timedNow(), length, whole, ErrRecv, m_lastError,
        [&](int done) { return recvWithTimeOutAsync(p + done, length - done, flags); },
        [&](int done) { return receiveOn(m_transport, p + done, length - done, mode, flags); });
}

int KvSocket::recvFrom(void* buffer, int length, KvSimpleString& address, unsigned int& port,
                       int flags) {
    (void)buffer;
    (void)length;
    (void)address;
    (void)port;
    (void)flags;
    return 0;
}

int KvSocket::send(void const* buffer, int length, int whole, int flags) {
    return runBlocking(KvSocket::sendAsync(buffer, length, whole, flags));
}

KvTask<int> KvSocket::sendAsync(void const* buffer, int length, int whole, int flags) {
    char const* p = static_cast<char const*>(buffer);
    Mode const mode = whole ? KvTransport::WaitAll : KvTransport::Wait;
    co_return co_await wholeTransfer(
        timedNow(), length, whole, ErrSend, m_lastError,
        [&](int done) { return sendWithTimeOutAsync(p + done, length - done, flags); },
        [&](int done) { return sendOn(m_transport, p + done, length - done, mode, flags); });
}

int KvSocket::sendTo(void const* buffer, int length, unsigned int port, char const* address,
                     int flags) {
    (void)buffer;
    (void)length;
    (void)port;
    (void)address;
    (void)flags;
    return 0;
}

int KvSocket::addRef() { return ++m_refCount; }

int KvSocket::release() {
    int left = --m_refCount;
    if (left == 0) delete this;
    return left;
}

// The deadline covers the whole call.
int KvSocket::sendWithTimeOut(void const* buffer, int length, int flags) {
    return runBlocking(sendWithTimeOutAsync(buffer, length, flags));
}

KvTask<int> KvSocket::sendWithTimeOutAsync(void const* buffer, int length, int flags) {
    char const* p = static_cast<char const*>(buffer);
    long long const deadline = deadlineFromNow();
    auto io = [this, p, length, flags](int done) {
        return sendOn(m_transport, p + done, length - done, KvTransport::NoWait, flags);
    };
    auto inTime = [length, &deadline](int done) { return withinDeadline(done, length, deadline); };
    int err = ErrNone;
    int done = co_await timedTransfer(m_transport, true, length, deadline, io, inTime, err);
    if (err != ErrNone) {
        m_lastError = err;
        co_return err;
    }
    co_return done;
}

int KvSocket::recvWithTimeOut(void* buffer, int length, int flags) {
    return runBlocking(recvWithTimeOutAsync(buffer, length, flags));
}

KvTask<int> KvSocket::recvWithTimeOutAsync(void* buffer, int length, int flags) {
    char* p = static_cast<char*>(buffer);
    m_lastError = ErrNone;
    long long const deadline = deadlineFromNow();
    auto io = [this, p, length, flags](int done) {
        return receiveOn(m_transport, p + done, length - done, KvTransport::NoWait, flags);
    };
    auto inTime = [length, &deadline](int done) { return withinDeadline(done, length, deadline); };
    int err = ErrNone;
    int done = co_await timedTransfer(m_transport, false, length, deadline, io, inTime, err);
    if (err != ErrNone) {
        m_lastError = err;
        co_return err;
    }
    co_return done;
}

int KvSocket::recvPaced(void* buffer, int length, int pace) {
    return runBlocking(KvSocket::recvPacedAsync(buffer, length, pace));
}

KvTask<int> KvSocket::recvPacedAsync(void* buffer, int length, int pace) {
    if (!timedNow()) co_return co_await recvAsync(buffer, length, 1, 0);
    if (pace <= 0) pace = length;
    char* p = static_cast<char*>(buffer);
    long long deadline = deadlineFromNow();
    int mark = 0;  // where the running time-out began, in steps of pace
    auto io = [this, p, length](int done) {
        return receiveOn(m_transport, p + done, length - done, KvTransport::NoWait, 0);
    };
    // Each whole pace that arrives starts the time-out again.
    auto inTime = [this, &mark, &deadline, pace, length](int done) {
        if (done - mark < pace) return withinDeadline(done, length, deadline);
        mark = done - (done - mark) % pace;
        deadline = deadlineFromNow();
        return true;
    };
    int err = ErrNone;
    int done = co_await timedTransfer(m_transport, false, length, deadline, io, inTime, err);
    m_lastError = err;
    co_return done;
}

KvTask<int> KvSocket::recvSomeAsync(void* buffer, int length) {
    co_return co_await _oneArrival(buffer, length, false);
}

// One look (peek) or receive of what has arrived, up to length: the first try does not
// wait; when nothing is there yet it waits (within the time-out) and tries again. The
// bytes moved; 0 when the peer has closed (last error 0), on a failure (-11) or when the
// time-out struck (-13).
KvTask<int> KvSocket::_oneArrival(void* buffer, int length, bool look) {
    m_lastError = ErrNone;
    if (length <= 0) co_return 0;
    if (!m_transport) {
        m_lastError = ErrRecv;
        co_return 0;
    }
    bool const timed = timedNow();
    long long const deadline = deadlineFromNow();
    // Timed, the try does not block: the wait is the transport's, bounded.
    Mode const mode = timed ? KvTransport::NoWait : KvTransport::Wait;
    for (;;) {
        int r = look ? m_transport->peek(buffer, length, mode)
                     : m_transport->receive(buffer, length, mode, 0);
        if (r >= 0) co_return r;
        if (r == KvTransport::Interrupted) continue;
        int err = ErrRecv;
        if (timed && (r == KvTransport::WantRead || r == KvTransport::WantWrite)) {
            int w = co_await KvWaitTransport{m_transport, r, deadline};
            if (w == 1) continue;
            if (w == 0) err = ErrTimeout;
        }
        m_lastError = err;
        co_return 0;
    }
}

int KvSocket::peekAvailable(void* buffer, int length) {
    return runBlocking(KvSocket::peekAvailableAsync(buffer, length));
}

KvTask<int> KvSocket::peekAvailableAsync(void* buffer, int length) {
    co_return co_await _oneArrival(buffer, length, true);
}

// m_timeOut is at most UINT_MAX seconds, about 4.3e12 ms: the sum cannot overflow.
long long KvSocket::deadlineFromNow() const {
    if (m_timeOut == 0) return m_deadline;
    long long deadline = monotonicMs() + static_cast<long long>(m_timeOut) * kMsPerSecond;
    return deadline < m_deadline ? deadline : m_deadline;
}

bool KvSocket::timedNow() const { return m_timeOut != 0 || KvWaitDriver::current() != nullptr; }

void KvSocket::setTransport(KvTransport* transport) {
    if (transport == m_transport) return;
    delete m_transport;
    m_transport = transport;
}

KvTransport* KvSocket::takeTransport() {
    KvTransport* t = m_transport;
    m_transport = nullptr;
    // The descriptor goes with the transport: close() must not close it under the caller.
    if (t != nullptr) m_fd = -1;
    return t;
}

int KvSocket::startTls(char const* host, char const* caFile, int verifyPeer) {
    return runBlocking(KvSocket::startTlsAsync(host, caFile, verifyPeer));
}

KvTask<int> KvSocket::startTlsAsync(char const* host, char const* caFile, int verifyPeer) {
    m_tlsError = "";
    // Only a plain connection can start TLS: not none, not one that is TLS already.
    if (!dynamic_cast<KvTcpTransport*>(m_transport)) {
        m_tlsError = "no plain connection to start TLS on";
        close();
        m_lastError = ErrTlsHandshake;
        co_return 0;
    }
    KvTlsTransport::Failure failure;
    KvTlsTransport* tls =
        KvTlsTransport::create(m_fd, host, caFile, verifyPeer, failure, m_tlsError);
    if (!tls) {
        close();
        m_lastError =
            failure == KvTlsTransport::FailCertificate ? ErrTlsCertificate : ErrTlsHandshake;
        co_return 0;
    }
    tls->offerSession(m_tlsOffer);
    if (m_alpnH2) {
        static char const* const names[] = {"h2", "http/1.1"};
        tls->setAlpnProtocols(names, 2);
    }
    // The TCP transport goes without closing the descriptor, which the session carries on.
    setTransport(tls);
    bool const timed = timedNow();
    long long const deadline = timed ? deadlineFromNow() : 0;
    int err = ErrNone;
    for (;;) {
        int r = tls->handshake(timed ? KvTransport::NoWait : KvTransport::Wait);
        if (r == 1) break;
        if (r == KvTransport::Interrupted) continue;
        if (r == KvTransport::WantRead || r == KvTransport::WantWrite) {
            int w = co_await KvWaitTransport{tls, r, deadline};
            if (w == 1) continue;
            err = w == 0 ? ErrTimeout : ErrTlsHandshake;
            if (w == 0) m_tlsError = "the handshake timed out";
        } else {
            err = tls->failure() == KvTlsTransport::FailCertificate ? ErrTlsCertificate
                                                                    : ErrTlsHandshake;
            m_tlsError = tls->errorText();
        }
        break;
    }
    if (err != ErrNone) {
        close();
        m_lastError = err;
        co_return 0;
    }
    m_lastError = ErrNone;
    co_return 1;
}

KvSimpleString KvSocket::getAlpnSelected() const {
    KvTlsTransport const* tls = dynamic_cast<KvTlsTransport const*>(m_transport);
    return tls != nullptr ? tls->alpnSelected() : KvSimpleString();
}

bool KvSocket::isTls() const { return dynamic_cast<KvTlsTransport*>(m_transport) != nullptr; }

void KvSocket::offerTlsSession(ssl_session_st* session) {
    if (session != nullptr) SSL_SESSION_up_ref(session);
    if (m_tlsOffer != nullptr) SSL_SESSION_free(m_tlsOffer);
    m_tlsOffer = session;
}

ssl_session_st* KvSocket::getTlsSession() const {
    KvTlsTransport const* tls = dynamic_cast<KvTlsTransport const*>(m_transport);
    return tls != nullptr ? tls->resumableSession() : nullptr;
}

bool KvSocket::isTlsResumed() const {
    KvTlsTransport const* tls = dynamic_cast<KvTlsTransport const*>(m_transport);
    return tls != nullptr && tls->isResumed();
}

bool KvSocket::isIdleIntact() {
    if (m_transport == nullptr) return false;
    int r;
    do {
        r = m_transport->waitReadable(KvTransport::nowMs());
    } while (r == KvTransport::Interrupted);
    return r == 0;
}

void KvSocket::_attach(int fd) {
    delete m_transport;
    m_fd = fd;
    m_transport = new KvTcpTransport(fd);
}

int KvSocket::createListener() {
    close();
    m_fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (m_fd < 0) {
        m_fd = -1;
        m_lastError = ErrCreate;
        return 0;
    }
    return 1;
}

}  // namespace QZ_HTTP
