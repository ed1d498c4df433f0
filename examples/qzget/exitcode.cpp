#include "qzget/exitcode.h"

#include "download/KvDownloader.h"
#include "http/KvHttpURLConnection.h"

using QZ_HTTP::KvDownloader;
using QZ_HTTP::KvHttpURLConnection;

namespace qzget {

ExitInfo const kExitCodes[] = {
    {ExitOk, "success"},
    {ExitProtocol, "unsupported protocol (only http and https)"},
    {ExitUsage, "usage error: unknown option, bad value, missing URL"},
    {ExitURL, "malformed URL"},
    {ExitProxyResolve, "could not resolve the proxy's host name"},
    {ExitResolve, "could not resolve the host name"},
    {ExitConnect, "could not connect to the server or proxy (SOCKS handshake included)"},
    {ExitBadReply, "the response head is not valid HTTP, too large or too many interim heads"},
    {ExitPartial, "the body was cut or could not be read to its end"},
    {ExitHttpFail, "with -f: HTTP status 400 or above but 401 and 407 (nothing written)"},
    {ExitWrite, "local write error (output file, -D file, -O name unusable)"},
    {ExitMemory, "out of memory"},
    {ExitTimeOut, "time-out (-m, --connect-timeout)"},
    {ExitRange, "-C: the server did not resume at the end of the file, or -C N is not its end"},
    {ExitTlsHandshake, "TLS handshake failed"},
    {ExitRedirects, "more redirects than --max-redirs, or a redirect loop"},
    {ExitEmptyReply, "no response head arrived"},
    {ExitSend, "sending the request failed"},
    {ExitReceive, "no response was received"},
    {ExitCertificate, "the server's certificate was not accepted"},
    {ExitLogin, "authentication not satisfied (401 or 407)"},
    {ExitHttpStatus, "without -f: HTTP status 400 or above but 401 and 407 (nothing written)"},
    {ExitNotFollowed, "another status without a body: a redirect not followed (no -L)"},
    {ExitNoBody, "a 2xx status but 200, 204 and 205: its body is not handed out (nothing written)"},
    {ExitOther, "any other failure"},
};
size_t const kExitCodeCount = sizeof kExitCodes / sizeof kExitCodes[0];

int exitCodeFor(int result, bool fail) {
    switch (result) {
        case KvDownloader::Ok:
            return ExitOk;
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
        case 204:  // no body by definition
        case 205:
            return ExitOk;
        case 401:
        case 407:
            return ExitLogin;
        default:
            break;
    }
    if (result >= 400 && result <= 599) return fail ? ExitHttpFail : ExitHttpStatus;
    if (result >= 200 && result <= 299) return ExitNoBody;
    if (result >= 100 && result <= 399) return ExitNotFollowed;
    return ExitOther;
}

int connectExitCode(bool viaProxy, bool resolves, double elapsed, long connectTimeout,
                    long maxTime) {
    if (!resolves) return viaProxy ? ExitProxyResolve : ExitResolve;
    // The library tells no refused connect from one that ran out of time.
    double limit = 0;
    if (connectTimeout > 0) limit = static_cast<double>(connectTimeout);
    if (maxTime > 0 && (limit == 0 || maxTime < limit)) limit = static_cast<double>(maxTime);
    if (limit > 0 && elapsed >= limit - 0.05) return ExitTimeOut;
    return ExitConnect;
}

}  // namespace qzget
