#ifndef QZHTTP_HTTP_KVREQUESTWRITER_H
#define QZHTTP_HTTP_KVREQUESTWRITER_H

#include <cstddef>
#include <string>

#include "base/KvSimpleString.h"

namespace QZ_HTTP {

class KvRequest;

// Writes the head of a request: the request model and what the connection decided (the
// request target, the Host authority, the default User-Agent, a Range start, the
// authorization lines of the negotiation, the Connection token and the body's framing)
// in, the bytes out. Holds no state and no socket. The lines, in this order:
//
//   METHOD target HTTP/1.1
//   Host: authority                 (the caller's Host lines instead, when it has any)
//   the caller's lines, in its order (its Host lines excepted)
//   User-Agent, Accept: */*, Pragma: no-cache, Cache-Control: no-cache,no-store
//                                   (each unless the caller replaced or removed it)
//   Range: bytes=N-                 (N > 0, unless the caller has a Range line)
//   Proxy-Authorization, Authorization
//                                   (the negotiation's, unless the caller has its own)
//   Proxy-Connection: Keep-Alive    (when asked for)
//   Connection: Keep-Alive | Close
//   Content-Length: N | Transfer-Encoding: chunked   (by the framing)
//   (blank line)
//
// A caller's Proxy-Authorization line is left out of a request inside a CONNECT tunnel
// (it is meant for the proxy, which does not see that request); the CONNECT request
// carries it instead of the negotiation's line. Lines end in CR LF.
class KvRequestWriter {
public:
    // How the body is delimited.
    enum Framing {
        NoBody = 0,     // no framing line
        ContentLength,  // "Content-Length: N"
        Chunked         // "Transfer-Encoding: chunked"
    };
    enum ConnectionToken { KeepAlive = 0, Close };

    // What the connection decided for one request.
    struct Plan {
        KvSimpleString target;     // origin-form ("/a/b?q"), or the absolute URL for a proxy
        KvSimpleString authority;  // host:port of the Host line (and of a CONNECT)
        KvSimpleString userAgent;  // the User-Agent default (the settings' text)
        long long rangeStart = 0;  // > 0: "Range: bytes=rangeStart-"
        // The value of an Accept-Encoding line (unless the request has its own); empty: none.
        KvSimpleString acceptEncoding;
        // Values of the negotiation's lines (after "Name: "); empty: no line.
        KvSimpleString proxyAuthorization;
        KvSimpleString serverAuthorization;
        bool insideTunnel = false;     // the request goes through a CONNECT tunnel
        bool proxyConnection = false;  // write "Proxy-Connection: Keep-Alive"
        ConnectionToken connection = Close;
        Framing framing = NoBody;
        long long contentLength = 0;  // with ContentLength
    };

    // The head of request as plan says.
    static KvSimpleString write(const KvRequest& request, const Plan& plan);
    // The CONNECT request for a tunnel to plan.authority: request line, Host, User-Agent
    // (plan.userAgent), the proxy's authorization (the caller's Proxy-Authorization line
    // when request has one, else plan.proxyAuthorization) and Proxy-Connection: Keep-Alive.
    // No other line of the caller goes to the proxy.
    static KvSimpleString writeConnect(const KvRequest& request, const Plan& plan);

    // The framing of a body of that length as KvRequestBodyReader::length says it: -1
    // (unknown) is chunked, any other length Content-Length. A request without a body
    // has no framing line; use NoBody for it.
    static Framing framingFor(long long length) { return length < 0 ? Chunked : ContentLength; }

    // Chunked coding of a request body: appends one chunk of the n bytes at data
    // ("hex-size CR LF data CR LF"; nothing for n 0, since a chunk of size 0 ends the
    // body), the chunk's size line alone, and the last chunk with an empty trailer.
    static void appendChunk(std::string& out, const char* data, size_t n);
    static std::string chunkSizeLine(size_t n);
    static const char kChunkEnd[];   // "\r\n" after a chunk's data
    static const char kLastChunk[];  // "0\r\n\r\n"
};

}  // namespace QZ_HTTP

#endif
