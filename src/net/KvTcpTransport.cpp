#include "net/KvTcpTransport.h"

#include <errno.h>
#include <limits.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/types.h>
#include <time.h>
#include <unistd.h>

#include <atomic>

namespace QZ_HTTP {

namespace {

// The outcome of a failed system call; `want` is the direction it would have blocked on.
int failure(int want) {
    if (errno == EINTR) return KvTransport::Interrupted;
    if (errno == EAGAIN || errno == EWOULDBLOCK) return want;
    return KvTransport::Failed;
}

}  // namespace

unsigned long long KvTransport::nextSerial() {
    static std::atomic<unsigned long long> last{0};
    return ++last;
}

long long KvTransport::nowMs() {
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<long long>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

// MSG_NOSIGNAL: a peer that has gone must give an error, not SIGPIPE.
int KvTcpTransport::send(void const* data, int length, Mode mode, int flags) {
    flags |= MSG_NOSIGNAL;
    if (mode == NoWait) flags |= MSG_DONTWAIT;
    ssize_t r = ::send(m_fd, data, length, flags);
    return r >= 0 ? static_cast<int>(r) : failure(WantWrite);
}

// WaitAll lets the kernel gather the whole length in one call.
int KvTcpTransport::receive(void* data, int length, Mode mode, int flags) {
    if (mode == NoWait) flags |= MSG_DONTWAIT;
    if (mode == WaitAll) flags |= MSG_WAITALL;
    ssize_t r = ::recv(m_fd, data, length, flags);
    return r >= 0 ? static_cast<int>(r) : failure(WantRead);
}

int KvTcpTransport::peek(void* data, int length, Mode mode) {
    ssize_t r = ::recv(m_fd, data, length, MSG_PEEK | (mode == NoWait ? MSG_DONTWAIT : 0));
    return r >= 0 ? static_cast<int>(r) : failure(WantRead);
}

int KvTcpTransport::waitReadable(long long deadline) {
    return waitDescriptor(m_fd, POLLIN, deadline);
}

int KvTcpTransport::waitWritable(long long deadline) {
    return waitDescriptor(m_fd, POLLOUT, deadline);
}

// No retry on EINTR: Linux has released the descriptor whatever close reports.
int KvTcpTransport::close() {
    if (m_fd != -1) ::close(m_fd);
    m_fd = -1;
    return 1;
}

int KvTcpTransport::waitDescriptor(int fd, short events, long long deadline) {
    if (fd < 0) return Failed;  // poll would skip it and sleep
    long long left = deadline - nowMs();
    if (left < 0) left = 0;
    pollfd p;
    p.fd = fd;
    p.events = events;
    p.revents = 0;
    int r = ::poll(&p, 1, left > INT_MAX ? INT_MAX : static_cast<int>(left));
    if (r > 0) return 1;
    if (r == 0) return 0;
    return errno == EINTR ? Interrupted : Failed;
}

}  // namespace QZ_HTTP
