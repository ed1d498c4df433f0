/*
 * Plays scripts of sends, pauses, waits and closes to TCP clients from one thread with
 * non-blocking sockets. The ServerScript calls append steps; _run() lets _advance() carry each
 * open connection as far as it can go, then polls until a socket is ready, a pause runs out or the
 * wake pipe stirs. Received bytes and ended flags are shared with the test under m_mutex and
 * announced through m_changed, while the Conn objects belong to the thread until stop() takes them
 * over. A connection has the same index in m_conns, m_received and m_ended, and none of the three
 * shrinks.
 */
#include "support/ScriptedServer.h"

#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <string.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>

#include "support/LoopbackAddress.h"
#include "support/WakePipe.h"

namespace qztest {

namespace {

// Monotonic milliseconds are not negative, so this cannot be mistaken for a real deadline.
const long long kNoDeadline = -1;
const size_t kReadBlock = 65536;

long long nowMs() {
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<long long>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

}  // namespace

ServerScript& ServerScript::send(std::string const& bytes) {
    m_steps.push_back({Step::Send, bytes, 0});
    return *this;
}

ServerScript& ServerScript::sendSlowly(std::string const& bytes, size_t piece, int ms) {
    // Builds plain Send and Pause steps with no pause after the last piece: 5 bytes in pieces of 2
    // become 2, pause, 2, pause, 1. The piece must be above 0, or i would not move.
    for (size_t i = 0; i < bytes.size(); i += piece) {
        if (i > 0) pause(ms);
        send(bytes.substr(i, piece));
    }
    return *this;
}

ServerScript& ServerScript::sendRepeated(std::string const& bytes, long long times) {
    // The step keeps one copy of the bytes and a count, so memory does not grow with times. A
    // count of 0 or less sends nothing.
    m_steps.push_back({Step::Send, bytes, 0, times});
    return *this;
}

ServerScript& ServerScript::pause(int ms) {
    m_steps.push_back({Step::Pause, std::string(), ms});
    return *this;
}

ServerScript& ServerScript::waitFor(std::string const& needle) {
    m_steps.push_back({Step::WaitFor, needle, 0});
    return *this;
}

ServerScript& ServerScript::waitForClose() {
    m_steps.push_back({Step::WaitForClose, std::string(), 0});
    return *this;
}

ServerScript& ServerScript::closeWrite() {
    m_steps.push_back({Step::CloseWrite, std::string(), 0});
    return *this;
}

ServerScript& ServerScript::close() {
    m_steps.push_back({Step::Close, std::string(), 0});
    return *this;
}

ServerScript& ServerScript::reset() {
    m_steps.push_back({Step::Reset, std::string(), 0});
    return *this;
}

// State of one accepted connection, touched by the server thread only.
struct ScriptedServer::Conn {
    int index;
    // Set to -1 by _end(); the Conn stays in m_conns, and the loops skip it.
    int fd;
    ServerScript const* script;
    // The step to run next. The fields after it keep a half-done step's progress between calls of
    // _advance().
    size_t step = 0;
    size_t sent = 0;        // bytes of the current Send step already sent
    long long repeats = 0;  // times the bytes of the current Send step went out whole
    long long pauseUntil = kNoDeadline;
    size_t matchFrom = 0;  // where the next WaitFor searches
    bool peerClosed = false;
    // Set when a send would block; makes _run() poll for room to write.
    bool wantWrite = false;
};

ScriptedServer::ScriptedServer(std::vector<ServerScript> scripts, Family family)
    : m_scripts(std::move(scripts)), m_family(family), m_listenFd(-1), m_port(0) {
    _start();
}

ScriptedServer::ScriptedServer(ServerScript const& script, Family family)
    : m_scripts(1, script), m_family(family), m_listenFd(-1), m_port(0) {
    _start();
}

ScriptedServer::~ScriptedServer() { stop(); }

void ScriptedServer::_start() {
    // Set before the first early return, because stop() hands the pair on even when the setup
    // failed.
    m_wakeFds[0] = m_wakeFds[1] = -1;
    // At least one script must exist for the size() - 1 in _accept(). The empty one accepts,
    // records and stays silent.
    if (m_scripts.empty()) m_scripts.emplace_back();
    int domain = m_family == Family::IPv6 ? AF_INET6 : AF_INET;
    int fd = ::socket(domain, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0) return;
    sockaddr_storage ss;
    socklen_t len = loopbackAddress(domain == AF_INET6, ss, m_family == Family::IPv4Second ? 1 : 0);
    // The pipe comes last in the chain, so a failure before it leaves only the socket to close.
    // m_listenFd is set after all of them, which keeps listening() false on failure.
    if (::bind(fd, reinterpret_cast<sockaddr*>(&ss), len) != 0 || ::listen(fd, 64) != 0 ||
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&ss), &len) != 0 ||
        ::pipe2(m_wakeFds, O_CLOEXEC | O_NONBLOCK) != 0) {
        ::close(fd);
        return;
    }
    m_port = portOf(ss);
    m_listenFd = fd;
    m_thread = std::thread(&ScriptedServer::_run, this);
}

void ScriptedServer::stop() {
    // Once the thread has ended, m_conns can be used from here. Ending the connections that are
    // left also wakes a test waiting in waitEnded().
    stopWokenThread(m_thread, m_wakeFds);
    for (auto& c : m_conns) {
        if (c->fd >= 0) _end(*c, false);
    }
    if (m_listenFd >= 0) ::close(m_listenFd);
    m_listenFd = -1;
}

int ScriptedServer::connections() const {
    std::lock_guard<std::mutex> lock(m_mutex);
    // Entries are added at accept and stay, so connections that have ended count too.
    return static_cast<int>(m_received.size());
}

bool ScriptedServer::waitForConnections(int n, int ms) const {
    std::unique_lock<std::mutex> lock(m_mutex);
    return m_changed.wait_for(lock, std::chrono::milliseconds(ms),
                              [&] { return static_cast<int>(m_received.size()) >= n; });
}

std::string ScriptedServer::received(int i) const {
    std::lock_guard<std::mutex> lock(m_mutex);
    if (i < 0 || i >= static_cast<int>(m_received.size())) return std::string();
    return m_received[i];
}

bool ScriptedServer::waitEnded(int i, int ms) const {
    std::unique_lock<std::mutex> lock(m_mutex);
    // An index not accepted yet is simply waited for, since the sizes are looked at again after
    // each notification. A negative i waits the full time and gives false.
    return m_changed.wait_for(lock, std::chrono::milliseconds(ms), [&] {
        return i >= 0 && i < static_cast<int>(m_ended.size()) && m_ended[i];
    });
}

void ScriptedServer::_end(Conn& c, bool reset) {
    if (reset) {
        // Lingering with a time of zero makes close() discard unsent data and send a reset.
        linger lg;
        lg.l_onoff = 1;
        lg.l_linger = 0;
        ::setsockopt(c.fd, SOL_SOCKET, SO_LINGER, &lg, sizeof(lg));
    }
    ::close(c.fd);
    c.fd = -1;
    // The flag is set after the close, so a test woken by waitEnded() finds the socket already
    // closed.
    std::lock_guard<std::mutex> lock(m_mutex);
    m_ended[c.index] = true;
    m_changed.notify_all();
}

void ScriptedServer::_accept() {
    for (;;) {
        int fd = ::accept4(m_listenFd, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
        if (fd < 0) return;
        std::unique_ptr<Conn> c(new Conn());
        c->fd = fd;
        {
            // The index and both entries are made under one lock, so a test that sees the new
            // count can use the index at once.
            std::lock_guard<std::mutex> lock(m_mutex);
            c->index = static_cast<int>(m_received.size());
            m_received.emplace_back();
            m_ended.push_back(false);
            m_changed.notify_all();
        }
        // With two scripts, connections 0, 1, 2 and 3 play scripts 0, 1, 1 and 1. The pointer
        // stays valid because m_scripts does not change after _start().
        c->script = &m_scripts[std::min<size_t>(c->index, m_scripts.size() - 1)];
        m_conns.push_back(std::move(c));
    }
}

void ScriptedServer::_readFrom(Conn& c) {
    char buf[kReadBlock];
    // Reads until the socket is empty or ended, taking the lock for each block and not during
    // recv.
    for (;;) {
        ssize_t n = ::recv(c.fd, buf, sizeof(buf), 0);
        if (n > 0) {
            std::lock_guard<std::mutex> lock(m_mutex);
            m_received[c.index].append(buf, n);
            m_changed.notify_all();
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return;
        // The descriptor stays open: a peer that closed only its sending side can still receive
        // the rest of the script.
        c.peerClosed = true;  // end of stream or a reset
        return;
    }
}

// Runs the steps of c that can run now; returns the deadline of a pause, or kNoDeadline.
long long ScriptedServer::_advance(Conn& c) {
    std::vector<ServerScript::Step> const& steps = c.script->steps();
    c.wantWrite = false;
    // A return inside the switch leaves c.step where it is, so the next call resumes the same
    // step; a break moves on to the next one.
    while (c.fd >= 0 && c.step < steps.size()) {
        ServerScript::Step const& s = steps[c.step];
        switch (s.kind) {
            case ServerScript::Step::Send: {
                bool gone = false;
                // sent counts within one copy, repeats counts whole copies. For 10 bytes three
                // times, after 25 bytes repeats is 2 and sent is 5.
                while (!gone && c.repeats < s.times && !s.bytes.empty()) {
                    ssize_t n = ::send(c.fd, s.bytes.data() + c.sent, s.bytes.size() - c.sent,
                                       MSG_NOSIGNAL);
                    if (n > 0) {
                        c.sent += n;
                        if (c.sent == s.bytes.size()) {
                            c.sent = 0;
                            ++c.repeats;
                        }
                    } else if (n < 0 && errno == EINTR) {
                        continue;
                    } else if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
                        c.wantWrite = true;
                        return kNoDeadline;
                    } else {
                        gone = true;  // the peer is gone: the rest cannot be sent
                    }
                }
                // Cleared also when the peer is gone, so the next Send step starts from its first
                // byte.
                c.sent = 0;
                c.repeats = 0;
                break;
            }
            case ServerScript::Step::Pause: {
                long long now = nowMs();
                // Only the first visit sets the deadline. Other connections' events bring the
                // thread back here early, and setting it anew would prolong the pause.
                if (c.pauseUntil == kNoDeadline) c.pauseUntil = now + s.ms;
                if (now < c.pauseUntil) return c.pauseUntil;
                c.pauseUntil = kNoDeadline;
                break;
            }
            case ServerScript::Step::WaitFor: {
                // Only this thread writes the record, so it may read it unlocked.
                std::string const& rx = m_received[c.index];
                // The unmatched rest is searched again each time, so a needle split over two reads
                // is found. After "abab", two waits for "ab" move matchFrom to 2, then 4. An empty
                // needle matches at once.
                size_t at = rx.find(s.bytes, c.matchFrom);
                if (at != std::string::npos) {
                    c.matchFrom = at + s.bytes.size();
                } else if (!c.peerClosed) {
                    return kNoDeadline;
                }
                break;
            }
            case ServerScript::Step::WaitForClose:
                if (!c.peerClosed) return kNoDeadline;
                break;
            case ServerScript::Step::CloseWrite:
                ::shutdown(c.fd, SHUT_WR);
                break;
            case ServerScript::Step::Close:
                // Closing with unread bytes would make the kernel send a reset instead of a plain
                // FIN.
                _readFrom(c);
                _end(c, false);
                break;
            case ServerScript::Step::Reset:
                // Like Close, this sets fd to -1, which ends the loop: steps after it do not run.
                _end(c, true);
                break;
        }
        ++c.step;
    }
    // Script over: the connection lives on, silent, until the peer closes.
    if (c.fd >= 0 && c.peerClosed) _end(c, false);
    return kNoDeadline;
}

void ScriptedServer::_run() {
    std::vector<pollfd> fds;
    std::vector<Conn*> polled;
    for (;;) {
        long long deadline = kNoDeadline;
        // Scripts advance before the poll, so input read or a connection accepted in the last
        // round is acted on without waiting for another event.
        for (auto& c : m_conns) {
            if (c->fd < 0) continue;
            long long d = _advance(*c);
            if (d != kNoDeadline && (deadline == kNoDeadline || d < deadline)) deadline = d;
        }
        fds.clear();
        polled.clear();
        fds.push_back({m_wakeFds[0], POLLIN, 0});
        fds.push_back({m_listenFd, POLLIN, 0});
        for (auto& c : m_conns) {
            // A closed peer keeps reporting POLLHUP: poll it only while sending.
            if (c->fd < 0 || (c->peerClosed && !c->wantWrite)) continue;
            short ev = (c->peerClosed ? 0 : POLLIN) | (c->wantWrite ? POLLOUT : 0);
            fds.push_back({c->fd, ev, 0});
            polled.push_back(c.get());
        }
        int wait = -1;
        if (deadline != kNoDeadline) wait = static_cast<int>(std::max(0LL, deadline - nowMs()));
        int r = ::poll(fds.data(), fds.size(), wait);
        if (r < 0 && errno != EINTR) return;
        // A pause that ran out or a signal: no events to look at, and the next round's _advance()
        // goes on from there.
        if (r <= 0) continue;
        if (fds[0].revents) return;  // stop() asked
        if (fds[1].revents) _accept();
        // The first two entries are the pipe and the listener, so polled[i] belongs to fds[i + 2].
        // Connections just accepted are not in polled, and the pointers survive growth of m_conns
        // because it holds the Conns by unique_ptr. Room to write needs no action here: _advance()
        // tries the send again.
        for (size_t i = 0; i < polled.size(); ++i) {
            if (fds[i + 2].revents & (POLLIN | POLLERR | POLLHUP)) {
                if (!polled[i]->peerClosed) _readFrom(*polled[i]);
            }
        }
    }
}

}  // namespace qztest
