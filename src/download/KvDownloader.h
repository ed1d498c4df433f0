#ifndef QZHTTP_DOWNLOAD_KVDOWNLOADER_H
#define QZHTTP_DOWNLOAD_KVDOWNLOADER_H

#include "base/KvSimpleString.h"

namespace QZ_HTTP {

class KvDownloaderConfig;

// One-call download: parses the URL, runs the HTTP exchange with the caller's
// settings and copies the response body into the caller's buffer.
//
// Result codes of get (KvGetResultText gives a short text for each):
//   0 the body was read to its end      1 the scratch block could not be allocated
//   2 the URL is not valid              3 no connection for the URL (not http)
//   5 no body stream                    7 reading the body failed
//  13 time-out while reading the body  20 no response reached
//  22 connecting failed                23 sending the request failed
//  24 no response head                 25 the head is not valid HTTP
//  26 the head exceeds 64 KiB          27 more than 32 interim 100 heads
//  28 a method other than GET          30 time-out while sending or reading the head
// 401/407 authentication not satisfied; any other HTTP status of the final
// response (a redirection, 404, ...) is returned as it is.
class KvDownloader {
public:
    // Size of the block through which the body is read.
    static const int iobufsz = 1024;

    enum {
        Ok = 0,
        ErrAlloc = 1,
        ErrURL = 2,
        ErrProtocol = 3,
        ErrStream = 5,
        ErrRead = 7,
        ErrReadTimeOut = 13
    };

    // config is not owned and must outlive the downloader; it must not be null.
    explicit KvDownloader(KvDownloaderConfig* config);

    // Downloads url into buffer, of which length bytes are writable; timeOut
    // is the socket time-out in seconds (0: none). A longer body is read to
    // its end and its bytes past length are dropped (the result is still 0).
    int get(const KvSimpleString& url, unsigned char* buffer, int length, unsigned int timeOut);
    // The same, and bodyBytes receives the number of body bytes read, those
    // dropped for want of room included, so a caller can tell a body that
    // did not fit (bodyBytes > length). After a failed read the buffer holds
    // the first min(bodyBytes, length) bytes of the body, the rest unchanged.
    int get(const KvSimpleString& url, unsigned char* buffer, int length, unsigned int timeOut,
            long long& bodyBytes);

private:
    KvDownloader(KvDownloader const&) = delete;
    KvDownloader& operator=(KvDownloader const&) = delete;

    KvDownloaderConfig* config;
};

}  // namespace QZ_HTTP

#endif
