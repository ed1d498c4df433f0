// qzget's exit codes, their texts (for --help and the man page) and the mapping from the
// library's result codes.

#ifndef QZGET_EXITCODE_H
#define QZGET_EXITCODE_H

#include <cstddef>

namespace qzget {

// The numbers are curl's where the meaning is the same.
enum Exit {
    ExitOk = 0,
    ExitProtocol = 1,
    ExitUsage = 2,
    ExitURL = 3,
    ExitProxyResolve = 5,
    ExitResolve = 6,
    ExitConnect = 7,
    ExitBadReply = 8,
    ExitPartial = 18,
    ExitHttpFail = 22,
    ExitWrite = 23,
    ExitMemory = 27,
    ExitTimeOut = 28,
    ExitRange = 33,
    ExitTlsHandshake = 35,
    ExitRedirects = 47,
    ExitEmptyReply = 52,
    ExitSend = 55,
    ExitReceive = 56,
    ExitCertificate = 60,
    ExitLogin = 67,
    ExitHttpStatus = 90,
    ExitNotFollowed = 91,
    ExitNoBody = 92,
    ExitOther = 99
};

struct ExitInfo {
    int code;
    char const* text;
};

// Every exit code with its text, in ascending order.
extern ExitInfo const kExitCodes[];
extern size_t const kExitCodeCount;

// The exit code for a library result code (a code of KvDownloader or of the connection,
// or a final HTTP status; 204 and 205 are a success); fail is -f. A failed connect (22)
// maps to ExitConnect here: connectExitCode tells it apart further.
int exitCodeFor(int result, bool fail);

// A failed connect: the host (or, through a proxy, the proxy's host) did not resolve
// (6, or 5), the connect lasted the whole time-out (28: the shorter of --connect-timeout
// and -m, each 0 for none), or it failed otherwise (7).
int connectExitCode(bool viaProxy, bool resolves, double elapsed, long connectTimeout,
                    long maxTime);

}  // namespace qzget

#endif
