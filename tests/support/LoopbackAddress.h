#ifndef QZHTTP_TESTS_SUPPORT_LOOPBACKADDRESS_H
#define QZHTTP_TESTS_SUPPORT_LOOPBACKADDRESS_H

// The address a test server binds: a loopback address with port 0, which the kernel
// replaces with a free port, and that port read back after the bind.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <string.h>
#include <sys/socket.h>

namespace qztest {

// ::1, or 127.0.0.1 + hostOffset (1: 127.0.0.2, also loopback). Returns its length.
inline socklen_t loopbackAddress(bool ipv6, sockaddr_storage& ss, unsigned hostOffset = 0) {
    memset(&ss, 0, sizeof(ss));
    if (ipv6) {
        sockaddr_in6* a = reinterpret_cast<sockaddr_in6*>(&ss);
        a->sin6_family = AF_INET6;
        a->sin6_addr = in6addr_loopback;
        return sizeof(*a);
    }
    sockaddr_in* a = reinterpret_cast<sockaddr_in*>(&ss);
    a->sin_family = AF_INET;
    a->sin_addr.s_addr = htonl(INADDR_LOOPBACK + hostOffset);
    return sizeof(*a);
}

inline unsigned short portOf(sockaddr_storage const& ss) {
    return ntohs(ss.ss_family == AF_INET6 ? reinterpret_cast<sockaddr_in6 const*>(&ss)->sin6_port
                                          : reinterpret_cast<sockaddr_in const*>(&ss)->sin_port);
}

}  // namespace qztest

#endif
