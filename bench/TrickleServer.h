#ifndef QZHTTP_BENCH_TRICKLESERVER_H
#define QZHTTP_BENCH_TRICKLESERVER_H

#include <cstddef>

// A slow origin for many transfers at once: one thread and one epoll set hold every
// connection. Each request (any method and target) gets at once a 200 head with a
// Content-Length of bodyBytes and "Connection: close"; then, on a tick every intervalMs
// shared by all connections, one byte of the body (the benchmark's pattern) to each; after
// the last byte the server closes the connection (so the closes, and the TIME_WAIT
// states that follow, are the server's, not the client's ports). Listens on
// 127.0.0.1:port with a backlog of kTrickleBacklog (the kernel caps it at net.core.somaxconn),
// after raising its own descriptor limit to the hard limit. Runs until killed; returns
// non-zero, with the reason on stderr, when it cannot start.
namespace bench {

const int kTrickleBacklog = 65535;

int trickleServe(int port, std::size_t bodyBytes, int intervalMs);

// Raises this process's soft limit of open descriptors to the hard limit; returns the
// new soft limit.
long raiseDescriptorLimit();

}  // namespace bench

#endif
