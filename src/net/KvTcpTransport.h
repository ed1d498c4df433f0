#ifndef QZHTTP_NET_KVTCPTRANSPORT_H
#define QZHTTP_NET_KVTCPTRANSPORT_H

#include "net/KvTransport.h"

namespace QZ_HTTP {

// The transport of a plain connected stream descriptor, which it closes in close(). The
// descriptor stays in blocking mode: NoWait calls pass MSG_DONTWAIT.
class KvTcpTransport final : public KvTransport {
public:
    explicit KvTcpTransport(int fd) : m_fd(fd) {}

    int send(void const* data, int length, Mode mode, int flags) override;
    int receive(void* data, int length, Mode mode, int flags) override;
    int peek(void* data, int length, Mode mode) override;
    int waitReadable(long long deadline) override;
    int waitWritable(long long deadline) override;
    int close() override;

    int getDescriptor() const { return m_fd; }
    int descriptor() const override { return m_fd; }

    // One poll of fd for `events` (POLLIN, POLLOUT) until the deadline, as waitReadable;
    // an error or hang-up on fd counts as ready.
    static int waitDescriptor(int fd, short events, long long deadline);

private:
    int m_fd;
};

}  // namespace QZ_HTTP

#endif
