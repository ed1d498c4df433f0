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
    ExitReadFile = 26,
    ExitMemory = 27,
    ExitTimeOut = 28,
    ExitRange = 33,
    ExitTlsHandshake = 35,
    ExitRedirects = 47,
    ExitEmptyReply = 52,
    ExitSend = 55,
    ExitReceive = 56,
    ExitCertificate = 60,
    ExitRewind = 65,
    ExitLogin = 67,
    ExitOther = 99
};

struct ExitInfo {
    int code;
    char const* text;
};

// Every exit code with its text, in ascending order.
extern ExitInfo const kExitCodes[];
extern size_t const kExitCodeCount;

// The exit code of a request: result is the library's code, status the final HTTP status
// when result is 0; fail is -f. Without -f every status is a success (its body written),
// as with curl; with -f a status of 400 or above is 22 (401 and 407: 67). A failed
// connect (22) maps to ExitConnect here: connectExitCode tells it apart further.
int exitCodeFor(int result, int status, bool fail);

// The exit code of a resumed download (-C, KvDownloader::save): result is a library code
// or a final status that save wrote nothing for, which is 22 (401 and 407: 67).
int resumeExitCode(int result);

// A failed connect, from the library's reason (KvResponse::ConnectFailure): the host (or,
// through a proxy, the proxy's host) did not resolve (6, or 5), the connect timed out
// (28), it was refused or failed otherwise (7). Without a reason (0), a connect that
// lasted the whole time-out (the shorter of --connect-timeout and -m, each 0 for none)
// is 28, any other 7.
int connectExitCode(bool viaProxy, int failure, double elapsed, long connectTimeout, long maxTime);

}  // namespace qzget

#endif
