#ifndef QZHTTP_HTTP_KVRESULT_H
#define QZHTTP_HTTP_KVRESULT_H

namespace QZ_HTTP {

// The result codes of the library: what KvDownloader's calls return and what a
// connection's getLastError() holds when no HTTP status is its answer. The numbers are
// part of the interface (callers and qzget's exit codes rely on them); HTTP statuses
// (100 and up) are returned as they are and are not listed here. KvGetResultText gives
// a text for each.
enum KvResult : int {
    ResultOk = 0,                 // the body was read to its end
    ResultAlloc = 1,              // the scratch block could not be allocated
    ResultURL = 2,                // the URL is not valid
    ResultProtocol = 3,           // no connection for the URL (not http or https)
    ResultStream = 5,             // no body stream
    ResultRead = 7,               // reading the body failed
    ResultReadTimeOut = 13,       // time-out while reading the body
    ResultNoResponse = 20,        // no response reached
    ResultConnect = 22,           // connecting failed
    ResultSend = 23,              // the request could not be sent whole
    ResultNoHead = 24,            // no response head arrived
    ResultBadHead = 25,           // the head is not valid HTTP
    ResultHeadTooLarge = 26,      // the head exceeds the connection's kMaxHeadSize
    ResultTooManyInterim = 27,    // more interim (1xx) heads than kMaxInterimHeads
    ResultMethod = 28,            // a method other than GET was set on the connection
    ResultTimeOut = 30,           // time-out while sending, reading the head or in TLS
    ResultTlsHandshake = 31,      // the TLS handshake failed
    ResultTlsCertificate = 32,    // the server's certificate was not accepted
    ResultTooManyRedirects = 33,  // more redirects than allowed, or a redirect loop
    ResultRangeIgnored = 34,      // (save with resume) the part does not fit the file
    ResultFile = 35,              // (save) the local file could not be opened or written
    ResultStopped = 36,           // the caller's callback stopped the call
    ResultTooLarge = 37,          // (get into a vector) the body is longer than maxBytes
    ResultBadEncoding = 38,       // the encoded body is corrupt or its coding was not offered
    ResultDecodedTooLarge = 39,   // the decoded body would exceed the decoded-size limit
    ResultBodyNotResent = 40,     // the request body could not be sent again (no rewind)
    ResultStreamReset = 41        // the HTTP/2 server reset the transfer's stream
};

}  // namespace QZ_HTTP

#endif
