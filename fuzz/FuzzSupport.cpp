#include "FuzzSupport.h"

#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <ifaddrs.h>
#include <netinet/in.h>
#include <poll.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include <climits>

#include "net/KvTcpTransport.h"

namespace qzfuzz {

namespace {

// Ports the peers listen on: below the kernel's ephemeral range, which the clients'
// closed connections fill with TIME_WAIT entries at thousands of runs a second (a
// listener asking for port 0 then finds none free).
const unsigned short kFirstPeerPort = 20000;
const unsigned short kPeerPorts = 12000;

// Binds fd to the next free port of the peers' range (SO_REUSEADDR lets a port whose
// earlier connections wait in TIME_WAIT be taken again), else to a port of the kernel's.
bool bindBelowEphemeral(int fd, sockaddr_in& sa) {
    static std::atomic<unsigned> next{static_cast<unsigned>(getpid()) * 7919u};
    for (unsigned tries = 0; tries < kPeerPorts; ++tries) {
        sa.sin_port = htons(static_cast<unsigned short>(kFirstPeerPort + next++ % kPeerPorts));
        if (::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof(sa)) == 0) return true;
        if (errno != EADDRINUSE) break;
    }
    sa.sin_port = 0;
    return ::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof(sa)) == 0;
}

// Room for what a client sends in one read; its bytes are only recorded.
const size_t kReadBlock = 4096;
// Backlog of the listener: a download opens its connections one after another.
const int kBacklog = 16;

void setNonBlocking(int fd) { fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK); }

}  // namespace

LoopbackPeer::LoopbackPeer(std::vector<std::string> replies, bool repeatLast)
    : m_replies(std::move(replies)),
      m_repeatLast(repeatLast),
      m_listenFd(-1),
      m_wake{-1, -1},
      m_port(0),
      m_accepted(0) {
    m_listenFd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    FUZZ_CHECK(m_listenFd >= 0);
    int one = 1;
    setsockopt(m_listenFd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one));
    sockaddr_in sa;
    memset(&sa, 0, sizeof(sa));
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    FUZZ_CHECK(bindBelowEphemeral(m_listenFd, sa));
    FUZZ_CHECK(::listen(m_listenFd, kBacklog) == 0);
    socklen_t len = sizeof(sa);
    FUZZ_CHECK(getsockname(m_listenFd, reinterpret_cast<sockaddr*>(&sa), &len) == 0);
    m_port = ntohs(sa.sin_port);
    FUZZ_CHECK(pipe2(m_wake, O_CLOEXEC) == 0);
    m_thread = std::thread(&LoopbackPeer::_run, this);
}

LoopbackPeer::~LoopbackPeer() { stop(); }

void LoopbackPeer::stop() {
    if (m_thread.joinable()) {
        char c = 0;
        FUZZ_CHECK(::write(m_wake[1], &c, 1) == 1);
        m_thread.join();
    }
    if (m_listenFd >= 0) ::close(m_listenFd);
    if (m_wake[0] >= 0) ::close(m_wake[0]);
    if (m_wake[1] >= 0) ::close(m_wake[1]);
    m_listenFd = m_wake[0] = m_wake[1] = -1;
}

bool LoopbackPeer::wasReset(size_t i) {
    std::lock_guard<std::mutex> lock(m_mutex);
    return i < m_reset.size() && m_reset[i];
}

std::string LoopbackPeer::received(size_t i) {
    std::lock_guard<std::mutex> lock(m_mutex);
    return i < m_received.size() ? m_received[i] : std::string();
}

void LoopbackPeer::_run() {
    for (size_t index = 0;; ++index) {
        pollfd p[2] = {{m_listenFd, POLLIN, 0}, {m_wake[0], POLLIN, 0}};
        int r = ::poll(p, 2, -1);
        if (r < 0 && errno == EINTR) continue;
        if (r < 0 || (p[1].revents & POLLIN)) return;
        int fd = ::accept4(m_listenFd, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) continue;
        ++m_accepted;
        std::string reply;
        if (index < m_replies.size())
            reply = m_replies[index];
        else if (m_repeatLast && !m_replies.empty())
            reply = m_replies.back();
        std::string got;
        bool reset = false;
        bool goOn = _serve(fd, reply, got, reset);
        ::close(fd);
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            m_received.push_back(got);
            m_reset.push_back(reset);
        }
        if (!goOn) return;
    }
}

bool LoopbackPeer::_serve(int fd, std::string const& reply, std::string& got, bool& reset) {
    setNonBlocking(fd);
    size_t sent = 0;
    bool halfClosed = false;
    char block[kReadBlock];
    for (;;) {
        if (sent == reply.size() && !halfClosed) {
            ::shutdown(fd, SHUT_WR);
            halfClosed = true;
        }
        short events = POLLIN;
        if (!halfClosed) events |= POLLOUT;
        pollfd p[2] = {{fd, events, 0}, {m_wake[0], POLLIN, 0}};
        int r = ::poll(p, 2, -1);
        if (r < 0 && errno == EINTR) continue;
        if (r < 0) return false;
        // What the client did comes first, so that its close is seen and its bytes are
        // all recorded before a stop.
        if (p[0].revents == 0) return false;
        if (p[0].revents & (POLLIN | POLLHUP | POLLERR)) {
            ssize_t n = ::recv(fd, block, sizeof(block), 0);
            if (n == 0) return true;  // the client has closed
            if (n < 0 && errno != EAGAIN && errno != EINTR) {
                reset = true;
                return true;
            }
            if (n > 0) got.append(block, static_cast<size_t>(n));
        }
        if (!halfClosed && (p[0].revents & POLLOUT)) {
            ssize_t n = ::send(fd, reply.data() + sent, reply.size() - sent, MSG_NOSIGNAL);
            if (n < 0 && errno != EAGAIN && errno != EINTR) {
                reset = true;
                return true;
            }
            if (n > 0) sent += static_cast<size_t>(n);
        }
    }
}

QZ_HTTP::KvSocket* socketOnDescriptor(int fd) {
    QZ_HTTP::KvSocket* s = QZ_HTTP::KvSocket::CreateInstance(nullptr, 0, nullptr, nullptr);
    // createListener gives the socket a descriptor of its own; fd takes its place.
    FUZZ_CHECK(s->createListener() == 1);
    FUZZ_CHECK(::dup2(fd, s->getDescriptor()) == s->getDescriptor());
    ::close(fd);
    // A listener has no transport: the bytes of the pair go through a TCP one.
    s->setTransport(new QZ_HTTP::KvTcpTransport(s->getDescriptor()));
    return s;
}

PieceWriter::PieceWriter(int fd, std::string data, std::vector<size_t> pieces)
    : m_thread([fd, data, pieces]() {
          size_t at = 0;
          size_t k = 0;
          while (at < data.size()) {
              size_t piece = pieces.empty() ? data.size() : pieces[k++ % pieces.size()];
              if (piece == 0) piece = 1;
              if (piece > data.size() - at) piece = data.size() - at;
              size_t done = 0;
              while (done < piece) {
                  ssize_t n = ::send(fd, data.data() + at + done, piece - done, MSG_NOSIGNAL);
                  if (n < 0 && errno == EINTR) continue;
                  if (n <= 0) {  // the reader has gone
                      ::close(fd);
                      return;
                  }
                  done += static_cast<size_t>(n);
              }
              at += piece;
          }
          ::close(fd);
      }) {}

PieceWriter::~PieceWriter() { m_thread.join(); }

namespace {

bool isLineSpace(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

int hexValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// One line at `at` up to its LF (a CR before it is no text), which must come within
// maxLine bytes.
bool takeLine(std::string const& wire, size_t& at, size_t maxLine, std::string& line) {
    size_t limit = wire.size() - at < maxLine ? wire.size() - at : maxLine;
    for (size_t n = 1; n <= limit; ++n) {
        if (wire[at + n - 1] == '\n') {
            size_t text = n >= 2 && wire[at + n - 2] == '\r' ? n - 2 : n - 1;
            line = wire.substr(at, text);
            at += n;
            return true;
        }
    }
    return false;
}

long long chunkSize(std::string const& line) {
    size_t b = 0;
    while (b < line.size() && isLineSpace(line[b])) ++b;
    size_t e = b;
    while (e < line.size() && line[e] != ' ' && line[e] != '\t' && line[e] != ';') ++e;
    if (e == b) return -1;
    long long v = 0;
    for (size_t i = b; i < e; ++i) {
        int d = hexValue(line[i]);
        if (d < 0 || v > (LLONG_MAX - d) / 16) return -1;
        v = v * 16 + d;
    }
    return v;
}

}  // namespace

bool decodeChunked(std::string const& wire, size_t maxLine, std::string& body) {
    body.clear();
    size_t at = 0;
    for (;;) {
        std::string line;
        if (!takeLine(wire, at, maxLine, line)) return false;
        long long size = chunkSize(line);
        if (size < 0) return false;
        if (size == 0) return true;  // what follows (trailers) cannot break the body
        size_t n = static_cast<size_t>(size);
        if (wire.size() - at < n + 1) {
            body.append(wire, at, n);  // what arrived of a cut chunk
            return false;
        }
        body.append(wire, at, n);
        at += static_cast<size_t>(size);
        // CR LF or a bare LF after the data.
        if (wire[at] == '\n') {
            at += 1;
        } else if (wire.size() - at >= 2 && wire[at] == '\r' && wire[at + 1] == '\n') {
            at += 2;
        } else {
            return false;
        }
    }
}

std::string hex(std::string const& bytes) {
    static char const kDigits[] = "0123456789abcdef";
    std::string out;
    for (size_t i = 0; i < bytes.size() && i < 64; ++i) {
        unsigned char c = static_cast<unsigned char>(bytes[i]);
        out += kDigits[c >> 4];
        out += kDigits[c & 15];
    }
    if (bytes.size() > 64) out += "...";
    return out;
}

}  // namespace qzfuzz

namespace qzfuzz {

bool onlyLoopback() {
    ifaddrs* list = nullptr;
    if (getifaddrs(&list) != 0) return false;
    bool only = true;
    for (ifaddrs* i = list; i != nullptr; i = i->ifa_next) {
        if (i->ifa_name != nullptr && std::string(i->ifa_name) != "lo") only = false;
    }
    freeifaddrs(list);
    return only;
}

}  // namespace qzfuzz
