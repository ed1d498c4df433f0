/*
 * Turns the outcome of a request into the process's exit code and holds the text shown for each
 * code. exitCodeFor is the general mapping from a library result and an HTTP status.
 * resumeExitCode takes a single number that may be either kind, settles the statuses itself and
 * hands the rest to exitCodeFor. connectExitCode refines a failed connect, which exitCodeFor can
 * only report as ExitConnect. None of the three keeps state, so the order of calls does not
 * matter.
 */
#include "qzget/exitcode.h"

#include "download/KvDownloader.h"
#include "http/KvHttpURLConnection.h"
#include "http/KvResponse.h"

using QZ_HTTP::KvDownloader;
using QZ_HTTP::KvHttpURLConnection;
using QZ_HTTP::KvResponse;

namespace qzget {

// The functions below do not read this table: a new code needs a row here as well as a case in the
// mapping.
ExitInfo const kExitCodes[] = {
    {ExitOk, "success (without -f, also an HTTP status of 400 or above: its body is written)"},
    {ExitProtocol, "unsupported protocol (only http and https)"},
    {ExitUsage, "usage error: unknown option, bad value, missing URL"},
    {ExitURL, "malformed URL"},
    {ExitProxyResolve, "could not resolve the proxy's host name"},
    {ExitResolve, "could not resolve the host name"},
    {ExitConnect, "could not connect to the server or proxy (SOCKS handshake included)"},
    {ExitBadReply, "the response head is not valid HTTP, too large or too many interim heads"},
    {ExitPartial, "the body was cut or could not be read to its end"},
    {ExitHttpFail,
     "with -f: HTTP status 400 or above but 401 and 407; with -C: a status that resumes nothing "
     "(nothing written)"},
    {ExitWrite, "local write error (output file, -D file, -O or -J name unusable, -J file exists)"},
    {ExitReadFile, "a file to send could not be read (-d @FILE, --data-binary, --json, -T, -w @)"},
    {ExitMemory, "out of memory"},
    {ExitTimeOut, "time-out (-m, --connect-timeout)"},
    {ExitRange, "-C: the server did not resume at the end of the file, or -C N is not its end"},
    {ExitTlsHandshake, "TLS handshake failed"},
    {ExitRedirects, "more redirects than --max-redirs, or a redirect loop"},
    {ExitEmptyReply, "no response head arrived"},
    {ExitSend, "sending the request failed"},
    {ExitReceive, "no response was received, or the proxy refused the https tunnel"},
    {ExitCertificate, "the server's certificate was not accepted"},
    {ExitRewind, "the request body could not be sent again (standard input after a 401 or 407)"},
    {ExitLogin,
     "authentication not satisfied (401 or 407) with -f or -C, or by the tunnel's proxy"},
    {ExitOther, "any other failure"},
};
// Computed here because the header declares the array without a bound, so sizeof does not work on
// it elsewhere.
size_t const kExitCodeCount = sizeof kExitCodes / sizeof kExitCodes[0];

// The status is read only when result is Ok. With status 404, fail gives 22 and no fail gives 0;
// with 401, fail gives 67. The cases come from two classes but share one switch, so their values
// must stay distinct.
int exitCodeFor(int result, int status, bool fail) {
    switch (result) {
        case KvDownloader::Ok:
            if (!fail || status < 400) return ExitOk;
            return status == 401 || status == 407 ? ExitLogin : ExitHttpFail;
        case KvDownloader::ErrAlloc:
            return ExitMemory;
        case KvDownloader::ErrURL:
            return ExitURL;
        case KvDownloader::ErrProtocol:
            return ExitProtocol;
        case KvDownloader::ErrStream:
        case KvHttpURLConnection::ErrNoResponse:
            return ExitReceive;
        case KvDownloader::ErrRead:
            return ExitPartial;
        case KvDownloader::ErrReadTimeOut:
        case KvHttpURLConnection::ErrTimeOut:
            return ExitTimeOut;
        case KvHttpURLConnection::ErrConnect:
            return ExitConnect;
        case KvHttpURLConnection::ErrSend:
            return ExitSend;
        case KvHttpURLConnection::ErrNoHead:
            return ExitEmptyReply;
        case KvHttpURLConnection::ErrBadHead:
        case KvHttpURLConnection::ErrHeadTooLarge:
        case KvHttpURLConnection::ErrTooManyInterim:
            return ExitBadReply;
        case KvHttpURLConnection::ErrTlsHandshake:
            return ExitTlsHandshake;
        case KvHttpURLConnection::ErrTlsCertificate:
            return ExitCertificate;
        case KvDownloader::ErrTooManyRedirects:
            return ExitRedirects;
        case KvDownloader::ErrRangeIgnored:
            return ExitRange;
        case KvDownloader::ErrFile:
            return ExitWrite;
        case KvDownloader::ErrBodyNotResent:
            return ExitRewind;
        // ErrStopped has no case and lands here; Transfer::endAttempt replaces that code when -f
        // or a refused tunnel caused the stop.
        default:
            return ExitOther;
    }
}

int resumeExitCode(int result) {
    if (result == 204 || result == 205) return ExitOk;  // no body by definition
    if (result == 401 || result == 407) return ExitLogin;
    // The statuses singled out above lie inside this range, so they have to be tested first. For
    // example 416 gives 22, while 401 has already left with 67.
    if (result >= 100 && result <= 599) return ExitHttpFail;
    return exitCodeFor(result, 0, false);
}

// The library's reason decides when there is one; the clock is consulted only for ConnectOk, which
// here means that no reason is known.
int connectExitCode(bool viaProxy, int failure, double elapsed, long connectTimeout, long maxTime) {
    if (failure == KvResponse::ConnectNotResolved) return viaProxy ? ExitProxyResolve : ExitResolve;
    if (failure == KvResponse::ConnectTimedOut) return ExitTimeOut;
    if (failure != KvResponse::ConnectOk) return ExitConnect;
    double limit = 0;
    if (connectTimeout > 0) limit = static_cast<double>(connectTimeout);
    // A limit of 0 means none so far, so -m then applies whatever its size. With 30 and 10 the
    // limit becomes 10.
    if (maxTime > 0 && (limit == 0 || maxTime < limit)) limit = static_cast<double>(maxTime);
    // The 0.05 s of slack lets a wait measured slightly short still count as a time-out: with a
    // limit of 10, 9.97 s gives 28 and 9.5 s gives 7.
    if (limit > 0 && elapsed >= limit - 0.05) return ExitTimeOut;
    return ExitConnect;
}

}  // namespace qzget
