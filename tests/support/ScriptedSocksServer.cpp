/*
 * Plays exact byte exchanges to proxy clients, one connection after another on one thread, and
 * gathers mismatches as text instead of failing on the spot. _run() accepts a connection, picks
 * the script of the same number and lets _play() go through its steps until one fails. finish()
 * waits for the scripts to be played, stops the thread through m_stop and returns the failures;
 * m_mutex guards these and m_played. The helpers at the end turn bytes into hex and back and tell
 * whether the machine has interfaces other than loopback.
 */
#include "support/ScriptedSocksServer.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <stdexcept>

namespace qztest {

namespace {

// Longest wait for one scripted read: a client that stalls fails the test
// instead of hanging it.
const int kStepTimeOutMs = 5000;
// Longest wait in finish() for the scripts to run out.
const int kFinishTimeOutMs = 5000;
// How often the accept loop looks at the stop flag.
const int kPollSliceMs = 20;
// Pause between the bytes of a split write, so each leaves in its own segment.
const int kSplitPauseMs = 1;

// A close or an error on the socket also counts as readable; the recv after it tells which. A
// failed poll gives false, like a wait that ran out.
bool waitReadable(int fd, int timeoutMs) {
    struct pollfd p = {fd, POLLIN, 0};
    return ::poll(&p, 1, timeoutMs) > 0;
}

}  // namespace

SocksScript& SocksScript::expect(std::string const& bytes) {
    m_steps.push_back({Step::Expect, bytes});
    return *this;
}

SocksScript& SocksScript::send(std::string const& bytes) {
    m_steps.push_back({Step::Send, bytes});
    return *this;
}

SocksScript& SocksScript::hold() {
    m_steps.push_back({Step::Hold, std::string()});
    return *this;
}

SocksScript& SocksScript::expectClose() {
    m_steps.push_back({Step::ExpectClose, std::string()});
    return *this;
}

ScriptedSocksServer::ScriptedSocksServer(std::vector<SocksScript> scripts, bool splitWrites)
    : m_scripts(std::move(scripts)),
      m_splitWrites(splitWrites),
      m_listenFd(-1),
      m_port(0),
      m_stop(false),
      m_accepted(0),
      m_played(0) {
    m_listenFd = ::socket(AF_INET, SOCK_STREAM, 0);
    if (m_listenFd < 0) throw std::runtime_error("socket failed");
    struct sockaddr_in addr;
    memset(&addr, 0, sizeof(addr));
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // Port 0 lets the kernel choose; getsockname then writes the chosen port into addr.
    addr.sin_port = 0;
    socklen_t len = sizeof(addr);
    if (::bind(m_listenFd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0 ||
        ::listen(m_listenFd, 8) != 0 ||
        ::getsockname(m_listenFd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
        ::close(m_listenFd);
        // The destructor does not run when the constructor throws, so the socket had to be closed
        // by hand.
        throw std::runtime_error("cannot listen on 127.0.0.1");
    }
    m_port = ntohs(addr.sin_port);
    // Started last, when the fields the thread reads are set and nothing after it can throw.
    m_thread = std::thread(&ScriptedSocksServer::_run, this);
}

ScriptedSocksServer::~ScriptedSocksServer() {
    // The flag must be set before the join, or the accept loop would not end. After finish() the
    // thread is no longer joinable and only the socket is left to close.
    m_stop = true;
    if (m_thread.joinable()) m_thread.join();
    if (m_listenFd >= 0) ::close(m_listenFd);
}

std::vector<std::string> ScriptedSocksServer::finish() {
    {
        std::unique_lock<std::mutex> lock(m_mutex);
        // Returns as soon as the last script has been played; the time limit matters only when a
        // connection is missing or still busy.
        m_done.wait_for(lock, std::chrono::milliseconds(kFinishTimeOutMs),
                        [this] { return m_played >= m_scripts.size(); });
    }
    // Also ends a Hold step whose client keeps its connection open.
    m_stop = true;
    if (m_thread.joinable()) m_thread.join();
    std::lock_guard<std::mutex> lock(m_mutex);
    std::vector<std::string> failures = m_failures;
    // Connections are played in order, so those missing are the last ones: with 3 scripts and
    // m_played at 1, connections 2 and 3 are named.
    for (size_t i = m_played; i < m_scripts.size(); ++i)
        failures.push_back("connection " + std::to_string(i + 1) + " never came or never ended");
    return failures;
}

// Accepts connections one after the other and plays their scripts; the
// clients under test open their proxy connections one at a time.
void ScriptedSocksServer::_run() {
    while (!m_stop) {
        // A short wait instead of a blocking accept, so that m_stop is noticed within a slice.
        if (!waitReadable(m_listenFd, kPollSliceMs)) continue;
        int fd = ::accept(m_listenFd, nullptr, nullptr);
        if (fd < 0) continue;
        // Without TCP_NODELAY the kernel could gather the single bytes of a split write into one
        // segment.
        int one = 1;
        ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
        size_t index = static_cast<size_t>(m_accepted.fetch_add(1));
        if (index < m_scripts.size()) {
            _play(fd, index);
        } else {
            // A connection beyond the scripts is closed without a byte and reported, and m_played
            // stays as it was.
            _fail("unscripted connection " + std::to_string(index + 1));
        }
        ::close(fd);
        std::lock_guard<std::mutex> lock(m_mutex);
        // Counted even when a step failed, so finish() need not wait out its limit. The socket is
        // closed by then.
        if (index < m_scripts.size()) m_played = index + 1;
        m_done.notify_all();
    }
}

void ScriptedSocksServer::_play(int fd, size_t index) {
    std::vector<SocksScript::Step> const& steps = m_scripts[index].steps();
    // The first failed step ends the script, since the later ones build on it. Connections and
    // steps are numbered from 1 in the messages.
    for (size_t i = 0; i < steps.size() && !m_stop; ++i) {
        std::string where =
            "connection " + std::to_string(index + 1) + " step " + std::to_string(i + 1);
        bool ok = true;
        switch (steps[i].kind) {
            case SocksScript::Step::Expect:
                ok = _expect(fd, steps[i].bytes, where);
                break;
            case SocksScript::Step::Send:
                ok = _send(fd, steps[i].bytes, where);
                break;
            case SocksScript::Step::Hold:
                _hold(fd);
                break;
            case SocksScript::Step::ExpectClose:
                ok = _expectClose(fd, where);
                break;
        }
        if (!ok) return;
    }
}

bool ScriptedSocksServer::_expect(int fd, std::string const& bytes, std::string const& where) {
    std::string got;
    while (got.size() < bytes.size()) {
        // A stall or a close leaves got short, so the comparison below fails and the message shows
        // how far the client came.
        if (!waitReadable(fd, kStepTimeOutMs)) break;
        char buf[512];
        // Asks for no more than is missing, so bytes meant for the next step stay in the socket.
        // For 600 bytes the first read takes at most 512.
        size_t want = std::min(sizeof(buf), bytes.size() - got.size());
        ssize_t n = ::recv(fd, buf, want, 0);
        if (n <= 0) break;
        got.append(buf, static_cast<size_t>(n));
    }
    if (got == bytes) return true;
    _fail(where + ": expected [" + toHex(bytes) + "] got [" + toHex(got) + "]");
    return false;
}

bool ScriptedSocksServer::_send(int fd, std::string const& bytes, std::string const& where) {
    // For an empty string the chunk may be 0, but then the loop is not entered.
    size_t chunk = m_splitWrites ? 1 : bytes.size();
    for (size_t off = 0; off < bytes.size(); off += chunk) {
        size_t n = std::min(chunk, bytes.size() - off);
        // MSG_NOSIGNAL turns a write to a closed connection into an error; SIGPIPE would by
        // default end the whole test process. A partial send counts as a failure too.
        if (::send(fd, bytes.data() + off, n, MSG_NOSIGNAL) != static_cast<ssize_t>(n)) {
            _fail(where + ": send failed");
            return false;
        }
        if (m_splitWrites) std::this_thread::sleep_for(std::chrono::milliseconds(kSplitPauseMs));
    }
    return true;
}

// Drops what comes until the client closes or the server is stopped.
void ScriptedSocksServer::_hold(int fd) {
    while (!m_stop) {
        if (!waitReadable(fd, kPollSliceMs)) continue;
        char buf[512];
        // Ends on a close or an error; neither is recorded, so a Hold cannot fail.
        if (::recv(fd, buf, sizeof(buf), 0) <= 0) return;
    }
}

bool ScriptedSocksServer::_expectClose(int fd, std::string const& where) {
    // A close makes the socket readable, so running out of time means that neither data nor a
    // close came.
    if (!waitReadable(fd, kStepTimeOutMs)) {
        _fail(where + ": the client did not close");
        return false;
    }
    char buf[512];
    ssize_t n = ::recv(fd, buf, sizeof(buf), 0);
    if (n <= 0) return true;  // an orderly close, or a reset
    _fail(where + ": expected a close, got [" + toHex(std::string(buf, static_cast<size_t>(n))) +
          "]");
    return false;
}

void ScriptedSocksServer::_fail(std::string const& what) {
    // Callers must not hold m_mutex, which cannot be locked twice by one thread; _run() takes it
    // only after the script is over.
    std::lock_guard<std::mutex> lock(m_mutex);
    m_failures.push_back(what);
}

std::string hexBytes(char const* hex) {
    std::string out;
    // The first digit of a pair, or -1 between pairs. Other characters are skipped, so "05 01"
    // gives two bytes, but "0x05" gives one zero byte and a left-over 5, which is dropped.
    int high = -1;
    for (char const* p = hex; *p; ++p) {
        char c = *p;
        int v = (c >= '0' && c <= '9')   ? c - '0'
                : (c >= 'a' && c <= 'f') ? c - 'a' + 10
                : (c >= 'A' && c <= 'F') ? c - 'A' + 10
                                         : -1;
        if (v < 0) continue;
        if (high < 0) {
            high = v;
        } else {
            out.push_back(static_cast<char>(high * 16 + v));
            high = -1;
        }
    }
    return out;
}

std::string toHex(std::string const& bytes) {
    std::string out;
    char two[4];
    for (size_t i = 0; i < bytes.size(); ++i) {
        // The cast keeps a byte such as 0xff from being sign-extended and printed as ffffffff.
        snprintf(two, sizeof(two), "%02x", static_cast<unsigned char>(bytes[i]));
        if (i) out += ' ';
        out += two;
    }
    return out;
}

bool onlyLoopbackNetwork() {
    struct ifaddrs* list = nullptr;
    if (getifaddrs(&list) != 0) return false;
    bool onlyLoopback = true;
    for (struct ifaddrs* i = list; i; i = i->ifa_next) {
        // Interfaces that are down count as well, since only the loopback flag is looked at. If
        // the list cannot be read, the answer is false.
        if (!(i->ifa_flags & IFF_LOOPBACK)) onlyLoopback = false;
    }
    freeifaddrs(list);
    return onlyLoopback;
}

}  // namespace qztest
