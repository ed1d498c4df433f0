/*
 * Runs a single-threaded epoll loop: serve() accepts sockets, reads request heads and, when the
 * shared tick is due, sends body bytes. readFrom() turns a waiting connection into a trickling one
 * by sending the head and appending the descriptor to a list that tick() walks. Connection state
 * sits in a vector indexed by descriptor; drop() resets the slot but leaves the list alone, so
 * tick() has to weed out stale entries. trickleServe() raises the descriptor limit before it
 * enters the loop.
 */
#include "TrickleServer.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/epoll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "BenchPattern.h"

namespace bench {

namespace {

// The bytes of one request head read at most; a benchmark request is a few hundred.
const std::size_t kMaxHead = 16 * 1024;
const int kEvents = 256;

struct Conn {
    int fd = -1;
    std::string in;           // request bytes not yet answered
    bool trickling = false;   // the head went out, the body is under way
    std::size_t sent = 0;     // body bytes sent
    // Starts at -1 because ticks starts at 0: a new connection must not look already served in the
    // current tick.
    long long lastTick = -1;  // the tick that sent its last byte (one byte per tick)
};

long long nowMs() {
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return ts.tv_sec * 1000LL + ts.tv_nsec / 1000000;
}

class Server {
public:
    Server(std::size_t bodyBytes, int intervalMs) : bodyBytes(bodyBytes), intervalMs(intervalMs) {
        body.resize(bodyBytes);
        patternFill(0, body.data(), bodyBytes);
        head = "HTTP/1.1 200 OK\r\nContent-Type: application/octet-stream\r\nContent-Length: " +
               std::to_string(bodyBytes) + "\r\nConnection: close\r\n\r\n";
    }

    int serve(int port) {
        // Non-blocking, so that acceptAll() can loop until EAGAIN instead of hanging once the
        // queue is empty.
        listener = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
        int one = 1;
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_port = htons(static_cast<unsigned short>(port));
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (listener < 0 || setsockopt(listener, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one) ||
            bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr) ||
            listen(listener, kTrickleBacklog)) {
            std::perror("trickle: listen");
            return 1;
        }
        ep = epoll_create1(0);
        if (ep < 0 || !watch(listener)) {
            std::perror("trickle: epoll");
            return 1;
        }
        long long nextTick = nowMs() + intervalMs;
        epoll_event events[kEvents];
        for (;;) {
            int wait = -1;
            // With no body under way only a socket event can bring work, so the wait is unbounded.
            // Otherwise it ends at the tick: 40 ms left waits at most about 40 ms, and an overdue
            // tick gives 0, which still polls the sockets first.
            if (!trickling.empty()) {
                long long left = nextTick - nowMs();
                wait = left > 0 ? static_cast<int>(left) : 0;
            }
            int n = epoll_wait(ep, events, kEvents, wait);
            if (n < 0 && errno != EINTR) {
                std::perror("trickle: epoll_wait");
                return 1;
            }
            // After EINTR n is -1, so this loop is skipped and the tick check below still runs.
            for (int i = 0; i < n; ++i) {
                if (events[i].data.fd == listener)
                    acceptAll();
                else
                    readFrom(events[i].data.fd);
            }
            long long now = nowMs();
            if (trickling.empty()) {
                nextTick = now + intervalMs;
            } else if (now >= nextTick) {
                tick();
                // Advances from the old deadline, not from now, so small delays do not add up.
                // With an interval of 250, a tick due at 1000 but run at 1600 would give 1250,
                // already past, so the next one is set to 1850.
                nextTick += intervalMs;
                if (nextTick < now) nextTick = now + intervalMs;  // fell behind: no burst
            }
        }
    }

private:
    // Level-triggered (no EPOLLET): readFrom() may take one buffer per event, and whatever is left
    // wakes the loop again.
    bool watch(int fd) {
        epoll_event ev{};
        ev.events = EPOLLIN;
        ev.data.fd = fd;
        return epoll_ctl(ep, EPOLL_CTL_ADD, fd, &ev) == 0;
    }

    void acceptAll() {
        for (;;) {
            int fd = accept4(listener, nullptr, nullptr, SOCK_NONBLOCK);
            if (fd < 0) {
                if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)
                    std::perror("trickle: accept");
                return;
            }
            int one = 1;
            // Without this, Nagle's algorithm could hold each one-byte send until the previous
            // byte is acknowledged.
            setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
            // Growing may move the vector, so no Conn reference may be held across an accept.
            if (static_cast<std::size_t>(fd) >= conns.size()) conns.resize(fd + 1024);
            conns[fd] = Conn();
            conns[fd].fd = fd;
            if (!watch(fd)) drop(fd);
        }
    }

    void readFrom(int fd) {
        Conn& c = conns[fd];
        char buf[4096];
        ssize_t n = recv(fd, buf, sizeof buf, 0);
        if (n <= 0) {
            if (n == 0 || (errno != EAGAIN && errno != EINTR)) drop(fd);
            return;
        }
        c.in.append(buf, static_cast<std::size_t>(n));
        // Reading goes on during the body so that the client's close is noticed and the
        // level-triggered event clears.
        if (c.trickling) return;
        std::size_t end = c.in.find("\r\n\r\n");
        if (end == std::string::npos) {
            if (c.in.size() > kMaxHead) drop(fd);
            return;
        }
        c.in.erase(0, end + 4);
        // A short send counts as failure, since Conn keeps no record of how much of the head went
        // out.
        if (send(fd, head.data(), head.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(head.size())) {
            drop(fd);
            return;
        }
        c.trickling = true;
        c.sent = 0;
        trickling.push_back(fd);
    }

    // One byte to every connection whose body is under way; the finished ones are closed.
    void tick() {
        // Compacts the list in place: kept never passes i, so no unread entry is overwritten. If 7
        // finishes, {5, 7, 9} becomes {5, 9}.
        std::size_t kept = 0;
        for (std::size_t i = 0; i < trickling.size(); ++i) {
            int fd = trickling[i];
            Conn& c = conns[fd];
            // Dropped meanwhile, or listed twice (its descriptor was dropped and reused).
            if (c.fd != fd || !c.trickling || c.lastTick == ticks) continue;
            c.lastTick = ticks;
            if (send(fd, body.data() + c.sent, 1, MSG_NOSIGNAL) != 1) {
                drop(fd);
                continue;
            }
            if (++c.sent == bodyBytes) {
                drop(fd);
                continue;
            }
            trickling[kept++] = fd;
        }
        trickling.resize(kept);
        ++ticks;
    }

    // Blanks the slot, so fd becomes -1 and a leftover list entry fails the test in tick(). A
    // caller's Conn reference then shows the blank state, so callers leave the connection alone
    // afterwards.
    void drop(int fd) {
        epoll_ctl(ep, EPOLL_CTL_DEL, fd, nullptr);
        close(fd);
        conns[fd] = Conn();
    }

    std::size_t bodyBytes;
    int intervalMs;
    std::vector<unsigned char> body;
    std::string head;
    int listener = -1;
    int ep = -1;
    std::vector<Conn> conns;  // by descriptor
    long long ticks = 0;
    std::vector<int> trickling;  // descriptors whose body is under way, in order of their heads
};

}  // namespace

long raiseDescriptorLimit() {
    rlimit rl;
    if (getrlimit(RLIMIT_NOFILE, &rl) != 0) return -1;
    rl.rlim_cur = rl.rlim_max;
    setrlimit(RLIMIT_NOFILE, &rl);
    // Read back, so the result is the limit in force whether or not the raise succeeded.
    getrlimit(RLIMIT_NOFILE, &rl);
    return static_cast<long>(rl.rlim_cur);
}

int trickleServe(int port, std::size_t bodyBytes, int intervalMs) {
    // tick() compares the count after sending a byte, so a length of 0 would never match. The 2
    // tells bad arguments from the 1 of a failed serve().
    if (bodyBytes == 0 || intervalMs <= 0) return 2;
    raiseDescriptorLimit();
    Server server(bodyBytes, intervalMs);
    return server.serve(port);
}

}  // namespace bench
