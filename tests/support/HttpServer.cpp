/*
 * Serves HTTP to tests from one thread that polls sockets set not to block. The constructor binds
 * and listens before it starts the thread, so url() is usable once it returns with listening()
 * true. In each round _run takes the connections through _read, _answer and _write, drops the
 * ended ones, then accepts new ones. Connections belong to the thread alone, while the counters
 * and the path list are shared with callers under m_mutex.
 */
#include "support/HttpServer.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <strings.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>

#include "support/LoopbackAddress.h"
#include "support/WakePipe.h"

namespace qztest {

namespace {

const size_t kReadBlock = 65536;
// A request head larger than this is not one of ours: the connection is dropped.
const size_t kMaxHead = 64 * 1024;

// Monotonic, so a change of the wall clock cannot stretch or cut a reply's delay. 5 s and
// 250000000 ns give 5250.
long long nowMs() {
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<long long>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

std::string reasonOf(int code) {
    switch (code) {
        case 200:
            return "OK";
        case 404:
            return "Not Found";
        default:
            return "Status";
    }
}

// True when the head has a Connection line whose value is "close" (any case).
bool asksToClose(std::string const& head) {
    // The search steps over the request line to the first line break. The head must keep the break
    // after its last line, as _answer's end + 2 does, so that the value's end is found.
    size_t at = 0;
    while ((at = head.find("\r\n", at)) != std::string::npos) {
        at += 2;
        if (strncasecmp(head.c_str() + at, "connection:", 11) != 0) continue;
        size_t const end = head.find("\r\n", at);
        std::string value = head.substr(at + 11, end - at - 11);
        // A blank value ends up empty: find_first_not_of gives npos and everything is erased, then
        // npos + 1 wraps to 0 in the next line.
        value.erase(0, value.find_first_not_of(" \t"));
        value.erase(value.find_last_not_of(" \t") + 1);
        return strcasecmp(value.c_str(), "close") == 0;
    }
    return false;
}

}  // namespace

// Idle means replyAt is negative and sent equals out.size(); replyAt set means a reply is held
// back; sent below out.size() means one is going out. out is not cleared once sent. Nothing here
// closes fd, so _run must do it before dropping the object.
struct HttpServer::Conn {
    int fd;
    std::string in;
    std::string out;
    size_t sent = 0;
    long long replyAt = -1;  // a reply waits in `pending` until then
    Reply pending;
    bool closeAfter = false;
    bool ended = false;
};

HttpServer::Reply HttpServer::status(int code, std::string const& body, int delayMs) {
    Reply r;
    r.bytes = "HTTP/1.1 " + std::to_string(code) + " " + reasonOf(code) +
              "\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
    r.delayMs = delayMs;
    return r;
}

HttpServer::Reply HttpServer::ok(std::string const& body, int delayMs) {
    return status(200, body, delayMs);
}

HttpServer::HttpServer(Handler handler)
    : m_handler(std::move(handler)), m_listenFd(-1), m_wakeFds{-1, -1}, m_port(0) {
    sockaddr_storage ss;
    socklen_t len = loopbackAddress(false, ss);
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0) return;
    // getsockname overwrites ss with the bound address, which is where the port chosen by the
    // kernel comes from. A failure in this chain leaves m_listenFd at -1 and starts no thread.
    if (::bind(fd, reinterpret_cast<sockaddr*>(&ss), len) != 0 || ::listen(fd, 128) != 0 ||
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&ss), &len) != 0 ||
        ::pipe2(m_wakeFds, O_CLOEXEC | O_NONBLOCK) != 0) {
        ::close(fd);
        return;
    }
    m_listenFd = fd;
    m_port = portOf(ss);
    // Started last: the thread reads m_listenFd and m_wakeFds without a lock, so they must be set
    // by then.
    m_thread = std::thread([this] { _run(); });
}

HttpServer::~HttpServer() { stop(); }

void HttpServer::stop() {
    stopWokenThread(m_thread, m_wakeFds);
    if (m_listenFd >= 0) ::close(m_listenFd);
    // Keeps a second call, such as the destructor's after an explicit stop(), from closing a
    // descriptor number that may have been reused.
    m_listenFd = -1;
}

std::string HttpServer::url(std::string const& path) const {
    return "http://127.0.0.1:" + std::to_string(m_port) + path;
}

int HttpServer::accepted() const {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_accepted;
}

int HttpServer::maxOpen() const {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_maxOpen;
}

int HttpServer::open() const {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_open;
}

int HttpServer::requests() const {
    std::lock_guard<std::mutex> lock(m_mutex);
    return static_cast<int>(m_paths.size());
}

std::vector<std::string> HttpServer::paths() const {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_paths;
}

// Reads what arrived; false when the peer has closed or the connection failed.
bool HttpServer::_read(Conn& c) {
    char block[kReadBlock];
    for (;;) {
        ssize_t const n = ::recv(c.fd, block, sizeof block, 0);
        if (n > 0) {
            c.in.append(block, static_cast<size_t>(n));
            if (c.in.size() > kMaxHead && c.in.find("\r\n\r\n") == std::string::npos) return false;
            continue;
        }
        if (n == 0) return false;
        return errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR;
    }
}

// Takes the next request head, if whole and no reply is under way, and prepares its reply.
void HttpServer::_answer(Conn& c, long long now) {
    if (c.replyAt < 0 && c.sent == c.out.size() && !c.closeAfter) {
        size_t const end = c.in.find("\r\n\r\n");
        if (end == std::string::npos) return;
        std::string const head = c.in.substr(0, end + 2);
        c.in.erase(0, end + 4);
        // "GET /path HTTP/1.1"
        size_t const sp1 = head.find(' ');
        size_t const sp2 = head.find(' ', sp1 + 1);
        std::string const path =
            sp1 == std::string::npos ? "" : head.substr(sp1 + 1, sp2 - sp1 - 1);
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            m_paths.push_back(path);
        }
        // The handler runs on the server's thread but outside the lock: it may call paths() or
        // requests(), yet a slow one holds up every connection.
        c.pending = m_handler(path);
        if (asksToClose(head)) c.pending.close = true;
        c.replyAt = now + c.pending.delayMs;
    }
    // With no delay replyAt equals now, so the reply is staged in this same call and _write starts
    // sending it in the same round.
    if (c.replyAt >= 0 && now >= c.replyAt) {
        c.out = c.pending.bytes;
        c.sent = 0;
        c.closeAfter = c.pending.close;
        c.replyAt = -1;
    }
}

// Sends what it can; false when the connection failed.
bool HttpServer::_write(Conn& c) {
    while (c.sent < c.out.size()) {
        // MSG_NOSIGNAL makes a write to a closed peer an error return instead of a SIGPIPE, which
        // by default would end the test process.
        ssize_t const n = ::send(c.fd, c.out.data() + c.sent, c.out.size() - c.sent, MSG_NOSIGNAL);
        if (n > 0) {
            c.sent += static_cast<size_t>(n);
            continue;
        }
        return n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR);
    }
    return true;
}

void HttpServer::_run() {
    std::vector<std::unique_ptr<Conn>> conns;
    for (;;) {
        long long const now = nowMs();
        int waitMs = -1;
        std::vector<pollfd> fds;
        fds.push_back({m_wakeFds[0], POLLIN, 0});
        for (auto const& c : conns) {
            short events = POLLIN;
            if (c->sent < c->out.size()) events |= POLLOUT;
            if (c->replyAt >= 0) {
                // A replyAt of 1050 at now 1020 waits 30 ms; an overdue one waits 0. Without the
                // clamp a negative timeout would make poll wait with no limit.
                int const left = static_cast<int>(std::max(0LL, c->replyAt - now));
                waitMs = waitMs < 0 ? left : std::min(waitMs, left);
            }
            // A request that came behind the last reply is taken at once.
            if (c->replyAt < 0 && c->sent == c->out.size() && !c->closeAfter &&
                c->in.find("\r\n\r\n") != std::string::npos)
                waitMs = 0;
            fds.push_back({c->fd, events, 0});
        }
        fds.push_back({m_listenFd, POLLIN, 0});
        if (::poll(fds.data(), fds.size(), waitMs) < 0 && errno != EINTR) break;
        if (fds[0].revents != 0) break;

        // Connections first, new ones last (see the header).
        long long const then = nowMs();
        for (size_t i = 0; i < conns.size(); ++i) {
            Conn& c = *conns[i];
            // fds[0] is the wake pipe, so connection i sits at i + 1. Ended connections are only
            // marked in this loop, because erasing one here would shift the two lists apart.
            short const revents = fds[i + 1].revents;
            bool alive = true;
            if (revents & (POLLIN | POLLHUP | POLLERR)) alive = _read(c);
            // Called whatever revents says, since a delay that runs out raises no event on the
            // socket.
            if (alive) _answer(c, then);
            if (alive) alive = _write(c);
            if (alive && c.closeAfter && c.sent == c.out.size()) alive = false;
            if (!alive) c.ended = true;
        }
        size_t const before = conns.size();
        for (auto& c : conns)
            if (c->ended) ::close(c->fd);
        conns.erase(std::remove_if(conns.begin(), conns.end(),
                                   [](std::unique_ptr<Conn> const& c) { return c->ended; }),
                    conns.end());
        int const closed = static_cast<int>(before - conns.size());
        if (closed > 0) {
            std::lock_guard<std::mutex> lock(m_mutex);
            m_open -= closed;
        }

        if (fds.back().revents & POLLIN) {
            // Accepts until accept4 fails, as it does with EAGAIN once the queue is empty. The new
            // sockets have no entry in fds yet and are first read in the next round.
            for (;;) {
                int const fd =
                    ::accept4(m_listenFd, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
                if (fd < 0) break;
                conns.push_back(std::make_unique<Conn>());
                conns.back()->fd = fd;
                std::lock_guard<std::mutex> lock(m_mutex);
                ++m_accepted;
                m_maxOpen = std::max(m_maxOpen, ++m_open);
            }
        }
    }
    for (auto& c : conns) ::close(c->fd);
}

}  // namespace qztest
