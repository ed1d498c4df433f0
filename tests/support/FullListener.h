#ifndef QZHTTP_TESTS_SUPPORT_FULLLISTENER_H
#define QZHTTP_TESTS_SUPPORT_FULLLISTENER_H

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include <vector>

namespace qztest {

// A listener on 127.0.0.1 (kernel-picked port) that never accepts and whose accept queue
// is full of connections held open here, so the kernel drops every further SYN: a
// connect to it gets no answer at all. Everything is closed with the object.
class FullListener {
public:
    FullListener()
        : m_fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)), m_port(0), m_full(false) {
        sockaddr_in sa;
        memset(&sa, 0, sizeof(sa));
        sa.sin_family = AF_INET;
        sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof(sa);
        if (m_fd < 0 || ::bind(m_fd, reinterpret_cast<sockaddr*>(&sa), sizeof(sa)) != 0 ||
            ::listen(m_fd, 0) != 0 ||
            ::getsockname(m_fd, reinterpret_cast<sockaddr*>(&sa), &len) != 0)
            return;
        m_port = ntohs(sa.sin_port);
        // Connect until one connection is not answered within a moment: the queue is full.
        for (int i = 0; i < 16 && !m_full; ++i) {
            int c = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
            if (c < 0) return;
            m_clients.push_back(c);
            if (::connect(c, reinterpret_cast<sockaddr*>(&sa), sizeof(sa)) == 0) continue;
            pollfd p = {c, POLLOUT, 0};
            m_full = ::poll(&p, 1, 300) == 0;
        }
    }
    ~FullListener() {
        for (int c : m_clients) ::close(c);
        if (m_fd >= 0) ::close(m_fd);
    }
    FullListener(FullListener const&) = delete;
    FullListener& operator=(FullListener const&) = delete;

    // False when the queue could not be filled (nothing to test against then).
    bool full() const { return m_full; }
    unsigned short port() const { return m_port; }

private:
    int m_fd;
    unsigned short m_port;
    bool m_full;
    std::vector<int> m_clients;
};

}  // namespace qztest

#endif
