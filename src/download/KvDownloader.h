#ifndef QZHTTP_DOWNLOAD_KVDOWNLOADER_H
#define QZHTTP_DOWNLOAD_KVDOWNLOADER_H

#include <stddef.h>

#include <functional>
#include <memory>
#include <vector>

#include "base/KvSimpleString.h"
#include "base/KvTask.h"
#include "http/KvRequest.h"
#include "http/KvResponse.h"
#include "http/KvResult.h"

namespace QZ_HTTP {

class KvDownloaderConfig;
class KvConnectionPool;
class KvURL;

// Receives a body from KvDownloader::stream. Each call returns 0 to go on or a result
// code (35 for a local write error, say) that ends the download with that code.
class KvBodySink {
public:
    virtual ~KvBodySink();
    // Once, when the body is known good; length is its size, or -1 when unknown.
    virtual int begin(long long length);
    // The next n > 0 bytes of the body.
    virtual int write(char const* data, int n) = 0;
};

// One-call download: parses the URL, runs the HTTP exchange with the caller's
// settings and copies the response body into the caller's buffer.
//
// Result codes of get (KvResult; KvGetResultText gives a short text for each):
//   0 the body was read to its end      1 the scratch block could not be allocated
//   2 the URL is not valid              3 no connection for the URL (not http)
//   5 no body stream                    7 reading the body failed
//  13 time-out while reading the body  20 no response reached
//  22 connecting failed                23 sending the request failed
//  24 no response head                 25 the head is not valid HTTP
//  26 the head exceeds 64 KiB          27 more than 32 interim 1xx heads
//  28 a method other than GET          30 time-out while sending or reading the head
//  31 the TLS handshake failed         32 the server's certificate was not accepted
//  33 more redirects than allowed, or a redirect loop
//  34 (save with resume) the server ignored the range, or its part does not fit the file
//  35 (save) the local file could not be opened or written
//  36 (get with a callback) the callback returned false
//  37 (get into a vector) the body is longer than maxBytes
//  38 the encoded body is corrupt, or its content coding was not offered
//  39 the decoded body would exceed the decoded-size limit (setMaxDecodedBytes)
//  40 (perform) the request body could not be sent again
// 401/407 authentication not satisfied; any other HTTP status of the final
// response (a redirection when they are not followed, 404, ...) is returned as it is.
//
// Redirects are followed when the settings ask for it (setFollowRedirects): each hop
// is a new GET on a new connection; the server's credentials go only to the scheme, host
// and port of the URL the caller gave, the proxy settings to every hop.
//
// Keep-alive (KvDownloaderConfig::setKeepAlive): a connection whose response body was
// read to its end, and that the server leaves open, is kept idle, one per target
// (scheme, host and port, through the same proxy, TLS and credential settings), at most
// kMaxKept of them; the next call to that target sends its request over it. A kept
// connection is closed instead of reused when it has been idle for kKeepIdleSeconds (or
// the server's shorter Keep-Alive timeout), when the peer has closed it or sent anything
// meanwhile, or when the settings changed. One that the server closed while idle, found
// out only by the request, is replaced by a new one for that request, transparently. The
// destructor closes what is kept. Over https a new connection to a target offers the TLS
// session of the last one, so that the server may resume it instead of a full handshake. A
// downloader and its kept connections belong to one thread at a time.
class KvDownloader {
public:
    // Size of the block through which the body is read.
    static const int iobufsz = 1024;

    // The result codes of the download itself, names of KvResult.
    static constexpr KvResult Ok = ResultOk;
    static constexpr KvResult ErrAlloc = ResultAlloc;
    static constexpr KvResult ErrURL = ResultURL;
    static constexpr KvResult ErrProtocol = ResultProtocol;
    static constexpr KvResult ErrStream = ResultStream;
    static constexpr KvResult ErrRead = ResultRead;
    static constexpr KvResult ErrReadTimeOut = ResultReadTimeOut;
    static constexpr KvResult ErrTooManyRedirects = ResultTooManyRedirects;
    static constexpr KvResult ErrRangeIgnored = ResultRangeIgnored;
    static constexpr KvResult ErrFile = ResultFile;
    static constexpr KvResult ErrStopped = ResultStopped;
    static constexpr KvResult ErrTooLarge = ResultTooLarge;
    static constexpr KvResult ErrBodyNotResent = ResultBodyNotResent;

    // Default limit of get into a vector.
    static const size_t kDefaultMaxBytes = size_t(64) << 20;

    // Keep-alive: how long a connection may stay idle and still be used, and how many
    // are kept.
    static const int kKeepIdleSeconds = 30;
    // A body goes to a sink in reads of at most kPumpBlock bytes, through a block of
    // kPumpBlockSpace: a page more for the placement of each read, and one for the start
    // of the block at a page boundary wherever the allocation begins.
    static const int kPumpBlock = 256 * 1024;
    static const int kPumpBlockSpace = kPumpBlock + 2 * 4096;
    static const int kMaxKept = 4;

    // config is not owned and must outlive the downloader; it must not be null.
    explicit KvDownloader(KvDownloaderConfig* config);
    ~KvDownloader();

    // Downloads url into buffer, of which length bytes are writable; timeOut
    // is the socket time-out in seconds (0: none). A longer body is read to
    // its end and its bytes past length are dropped (the result is still 0).
    // The URL: with the settings' setEncodeURL(1) (the default) every byte of the path
    // and query other than letters, digits and "*+-./:@_" is percent-escaped, so that
    // "?", "=", "&" and an existing "%XX" are sent escaped ("/a?b=1" goes as
    // "/a%3Fb%3D1", which servers answer with 404): setEncodeURL(0) sends the URL as
    // given, and perform always does. A URL must have a path with a file name
    // ("http://host/" is refused); perform takes any.
    int get(const KvSimpleString& url, unsigned char* buffer, int length, unsigned int timeOut);
    // The same, and bodyBytes receives the number of body bytes read, those
    // dropped for want of room included, so a caller can tell a body that
    // did not fit (bodyBytes > length). After a failed read the buffer holds
    // the first min(bodyBytes, length) bytes of the body, the rest unchanged.
    int get(const KvSimpleString& url, unsigned char* buffer, int length, unsigned int timeOut,
            long long& bodyBytes);
    // Downloads url into body, which is cleared first and grows to the body; timeOut as
    // above. A body of more than maxBytes gives 37: at once when its Content-Length says
    // so (nothing is read, body stays empty), else as soon as byte maxBytes + 1 arrives
    // (body holds the first maxBytes bytes); the rest is not read. After any failure body
    // holds the bytes that arrived before it (none when no response body was reached).
    // 1 when the vector cannot grow.
    int get(const KvSimpleString& url, std::vector<unsigned char>& body, unsigned int timeOut,
            size_t maxBytes = kDefaultMaxBytes);
    // Hands the body of url to onBytes piece by piece (n > 0 bytes each, valid during the
    // call) in constant memory. onBytes returning false stops the download: 36. Exceptions
    // it throws pass through get. An empty onBytes reads and drops the body.
    int get(const KvSimpleString& url, std::function<bool(const unsigned char*, size_t)> onBytes,
            unsigned int timeOut);
    // Streams the body of url into sink in constant memory; bodyBytes receives the
    // number of body bytes handed to it. Result codes of get.
    int stream(const KvSimpleString& url, unsigned int timeOut, KvBodySink& sink,
               long long& bodyBytes);
    // Streams the body of url into the file at path in constant memory; bodyBytes
    // receives the number of bytes written to the file by this call. Result codes of
    // get, and 35 when the file could not be opened or written (disk full included).
    // The file is written through KvFileSink.
    // resume 0: the body goes to a temporary file in the same folder that replaces the
    // file only when the download succeeds; a failed download leaves an earlier file
    // untouched. The temporary file has the mode (and, where the process may set them,
    // the owner and group) of the file it replaces; a new file gets 0666 minus the umask.
    // A symbolic link stays: the file it leads to is replaced. A path that names no
    // regular file (a device such as /dev/null) is written to directly.
    // resume 1 and no file (or an empty one): an ordinary request, whose body is
    // written straight into the file (created once the response is known good), so that
    // a cut download can be resumed.
    // resume 1 and a file of N > 0 bytes: asks for the body from byte N on. A 206 whose
    // Content-Range starts at N (and whose total, when given, is its end) is appended, and
    // no further than the range's end; a 200, a part that starts elsewhere, or a
    // Content-Length other than the range's size gives 34 and leaves the file untouched; a
    // body that runs past the range (chunked, or until the server closes) has the range's
    // bytes appended and gives 34; a 416 whose Content-Range is "bytes */N" gives 0 (the
    // file is whole already). The file of a failed resumed download keeps every byte of
    // the range that arrived.
    int save(const KvSimpleString& url, const char* path, unsigned int timeOut,
             long long& bodyBytes, int resume);
    // Sends request and reads the final response, following redirects, answering 401 and
    // 407 challenges and keeping connections as the settings say; the response's head
    // goes to response, its body to sink (begin, then write), whatever the status. timeOut
    // as for get. 0 when a final response arrived and its body (if it has one) was read to
    // its end, whatever its status (404, 500, a 401 the negotiation could not answer);
    // else a failure code of get (response.getConnectFailure() tells why a 22 failed), 36
    // when a progress callback returned false, 40 when the body had to go again (an
    // authentication round, a 307 or 308) and could not start over. The URL is sent as
    // typed (KvURL::createAsTyped). Redirects: a 301 or 302 turns a POST into a GET
    // without a body, a 303 every method but HEAD; a 307 or 308 repeats the method and the
    // body; a hop to another scheme, host or port drops the caller's Authorization and
    // Cookie lines.
    int perform(const KvRequest& request, KvResponse& response, KvBodySink& sink,
                unsigned int timeOut);
    // The same into body (cleared first), at most maxBytes of it as get into a vector does
    // (37 past it).
    int perform(const KvRequest& request, KvResponse& response, std::vector<unsigned char>& body,
                unsigned int timeOut, size_t maxBytes = kDefaultMaxBytes);
    // After a call that failed with 22: why the connect failed (KvResponse::ConnectFailure:
    // 1 the name did not resolve, 2 refused, 3 timed out, 4 unreachable or other); else 0.
    int getLastConnectFailure();
    // The URL of the last request of the last call, after redirects (its canonical
    // text); empty before the first call.
    KvSimpleString getLastURL();
    // Why the TLS handshake of the last request failed, as OpenSSL words it; empty
    // when none failed.
    KvSimpleString getTlsErrorText();
    // Why Negotiate failed on a side of the last request (the proxy's first), as GSSAPI
    // words it; empty when it did not. Another scheme may have answered since.
    KvSimpleString getAuthErrorText();
    // Keep-alive: the connections kept idle now, and whether the last request went over
    // one that an earlier call had left.
    int getKeptCount();
    int isLastReused();
    // Keep-alive over https: whether the last request's connection, a new one, resumed
    // the TLS session of an earlier connection to its server (when the server allows).
    int isLastTlsResumed();
    // Closes every kept connection (the TLS sessions stay for new connections to resume).
    void closeKept();

private:
    friend class KvMulti;
    struct Exchange;
    // A downloader of a KvMulti's transfer: its kept connections are the multi's pool,
    // and a body moves through the multi's block (block: kPumpBlockSpace bytes).
    KvDownloader(KvDownloaderConfig* config, KvConnectionPool* shared, char* block);
    // The step behind perform, which runs it to its end (a KvMulti drives it instead).
    KvTask<int> performAsync(const KvRequest& request, KvResponse& response, KvBodySink& sink,
                             unsigned int timeOut);
    KvTask<int> _openAsync(const KvSimpleString& url, unsigned int timeOut, long long rangeStart,
                           Exchange& ex);
    // Moves the body of ex to sink, decoded on its way when the settings ask for it and the
    // response names content codings (ranged: a range was asked for, so an encoded 206 is
    // 34). bodyBytes counts what reached sink, wireBytes what came over the connection.
    KvTask<int> _pumpAsync(Exchange& ex, KvBodySink& sink, long long& bodyBytes,
                           long long& wireBytes, KvRequest::Progress const* progress,
                           long long total, bool ranged);
    int _pump(Exchange& ex, KvBodySink& sink, long long& bodyBytes, bool ranged);
    KvDownloader(KvDownloader const&) = delete;
    KvDownloader& operator=(KvDownloader const&) = delete;

    // Runs the exchange for url, following redirects as the settings say. Ok: the body
    // stream of ex is ready; else ex holds the last connection, when one was made.
    // With ex.request set (perform), every final response is Ok with its body stream.
    int _open(const KvSimpleString& url, unsigned int timeOut, long long rangeStart, Exchange& ex);
    void _redirectRequest(KvRequest& request, std::unique_ptr<KvRequestBodyReader>& body,
                          int status, KvURL& from, KvURL& to);
    // Keeps the connection of an exchange whose body was read to its end; returns result.
    int _finish(Exchange& ex, int result);
    int _saveWhole(const KvSimpleString& url, const char* path, unsigned int timeOut,
                   long long& bodyBytes, bool append);
    int _saveRest(const KvSimpleString& url, const char* path, unsigned int timeOut, long long have,
                  long long& bodyBytes);

    KvDownloaderConfig* config;
    KvSimpleString lastURL;
    KvSimpleString tlsErrorText;
    KvSimpleString authErrorText;
    std::unique_ptr<KvConnectionPool> kept;
    KvConnectionPool* pool;  // kept, or a KvMulti's
    char* sharedBlock = nullptr;
    int lastReused = 0;
    int lastTlsResumed = 0;
    int lastConnectFailure = 0;
    // The block a body moves through on its way to a sink, kept for the next body.
    std::unique_ptr<char[]> pumpBlock;
};

}  // namespace QZ_HTTP

#endif
