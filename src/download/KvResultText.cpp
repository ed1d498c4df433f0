/*
 * Turns a numeric result into one line of English, with the number itself choosing the path. Codes
 * 0 to 99 are looked up among the library's own results, and codes 100 to 999 are treated as HTTP
 * statuses and always show their number. Everything else, including a code below 100 that has no
 * row, ends in a fallback text that keeps the number. Both lookups go through one template over
 * two constant tables, so no state changes between calls and no call order matters.
 */
#include "download/KvResultText.h"

#include "base/KvQoDownloadUtil.h"
#include "http/KvResult.h"

namespace QZ_HTTP {

namespace {

// A row keyed by a plain int, for statuses that have no enumerator. Its members must keep the
// names code and text, because findText reads them by name in both row types.
struct CodeText {
    int code;
    char const* text;
};

// Keyed by the enum rather than int, so a row cannot be given a bare number by mistake; the
// enumerator converts to int when findText compares it.
struct ResultText {
    KvResult code;
    char const* text;
};

// The library's own codes (KvResult, below 100; HTTP statuses start at 100).
ResultText const kLibraryTexts[] = {
    {ResultOk, "Success: the body was read to its end"},
    {ResultAlloc, "Out of memory for the read buffer"},
    {ResultURL, "Invalid URL"},
    {ResultProtocol, "Unsupported protocol (only http and https are served)"},
    {ResultStream, "No response body stream"},
    {ResultRead, "Reading the response body failed"},
    {ResultReadTimeOut, "Time-out while reading the response body"},
    {ResultNoResponse, "No response was reached"},
    {ResultConnect, "Could not connect to the server or proxy"},
    {ResultSend, "Sending the request failed"},
    {ResultNoHead, "No response head received"},
    {ResultBadHead, "The response head is not valid HTTP"},
    {ResultHeadTooLarge, "The response head is larger than 64 KiB"},
    {ResultTooManyInterim, "Too many interim (1xx) responses"},
    {ResultMethod, "Request method not supported (only GET is sent)"},
    {ResultTimeOut,
     "Time-out while sending the request, reading the response head or in the TLS handshake"},
    {ResultTlsHandshake, "The TLS handshake failed"},
    {ResultTlsCertificate, "The server's certificate was not accepted"},
    {ResultTooManyRedirects, "Too many redirects, or a redirect loop"},
    {ResultRangeIgnored,
     "The server did not resume at the end of the local file (range ignored or misplaced)"},
    {ResultFile, "The local file could not be opened or written"},
    {ResultStopped, "The download was stopped by the caller"},
    {ResultTooLarge, "The body is larger than the caller's limit"},
    {ResultBadEncoding, "The body's content coding is corrupt or was not offered"},
    {ResultDecodedTooLarge, "The decoded body is larger than the decoded-size limit"},
    {ResultBodyNotResent, "The request body could not be sent again"},
    {ResultStreamReset, "The server reset the HTTP/2 stream"},
};

// A status may be left out here: 418, for example, has no row and yields just "HTTP 418". The
// phrase is appended after the number, so a row must not repeat the status.
CodeText const kReasonPhrases[] = {
    {100, "Continue"},
    {101, "Switching Protocols"},
    {200, "OK"},
    {201, "Created"},
    {202, "Accepted"},
    {203, "Non-Authoritative Information"},
    {204, "No Content"},
    {205, "Reset Content"},
    {206, "Partial Content"},
    {300, "Multiple Choices"},
    {301, "Moved Permanently"},
    {302, "Found"},
    {303, "See Other"},
    {304, "Not Modified"},
    {305, "Use Proxy"},
    {307, "Temporary Redirect"},
    {308, "Permanent Redirect"},
    {400, "Bad Request"},
    {401, "Unauthorized (server authentication failed)"},
    {402, "Payment Required"},
    {403, "Forbidden"},
    {404, "Not Found"},
    {405, "Method Not Allowed"},
    {406, "Not Acceptable"},
    {407, "Proxy Authentication Required (proxy authentication failed)"},
    {408, "Request Timeout"},
    {409, "Conflict"},
    {410, "Gone"},
    {411, "Length Required"},
    {412, "Precondition Failed"},
    {413, "Content Too Large"},
    {414, "URI Too Long"},
    {415, "Unsupported Media Type"},
    {416, "Range Not Satisfiable"},
    {417, "Expectation Failed"},
    {421, "Misdirected Request"},
    {422, "Unprocessable Content"},
    {426, "Upgrade Required"},
    {428, "Precondition Required"},
    {429, "Too Many Requests"},
    {431, "Request Header Fields Too Large"},
    {451, "Unavailable For Legal Reasons"},
    {500, "Internal Server Error"},
    {501, "Not Implemented"},
    {502, "Bad Gateway"},
    {503, "Service Unavailable"},
    {504, "Gateway Timeout"},
    {505, "HTTP Version Not Supported"},
    {511, "Network Authentication Required"},
};

// N is deduced from the array argument, so a table can gain rows without a separate count to
// update.
template <typename Entry, unsigned int N>
char const* findText(Entry const (&table)[N], int code) {
    // Rows need no sorting, as the scan is linear; if a code stood in two rows, the first would
    // win.
    for (unsigned int i = 0; i < N; ++i)
        if (table[i].code == code) return table[i].text;
    // Null means "no row", and each caller handles it differently: a library code falls through to
    // the unknown text, a status merely loses its phrase.
    return nullptr;
}

}  // namespace

KvSimpleString KvGetResultText(int code) {
    if (code >= 0 && code < 100) {
        char const* text = findText(kLibraryTexts, code);
        // Without a row there is no return here, so control leaves the if chain and reaches the
        // fallback: an unlisted 99 gives "Unknown result code 99".
        if (text != nullptr) return KvSimpleString(text);
    } else if (code >= 100 && code <= 999) {
        KvSimpleString text("HTTP ");
        text += KvQoDownloadUtil::ulToString(static_cast<unsigned int>(code));
        char const* reason = findText(kReasonPhrases, code);
        // The separating space is added only together with a phrase, so a bare status has no
        // trailing blank.
        if (reason != nullptr) {
            text += " ";
            text += reason;
        }
        return text;
    }
    KvSimpleString text("Unknown result code ");
    if (code < 0) {
        text += "-";
        // ulToString takes the magnitude, so the sign is written separately. Subtracting in
        // unsigned arithmetic is defined even for INT_MIN, where -code would overflow: -5 becomes
        // 0u - 4294967291u = 5 with a 32-bit int.
        text += KvQoDownloadUtil::ulToString(0u - static_cast<unsigned int>(code));
    } else {
        // Reached by codes above 999 and by those from 0 to 99 without a row, so the cast never
        // sees a negative value.
        text += KvQoDownloadUtil::ulToString(static_cast<unsigned int>(code));
    }
    return text;
}

}  // namespace QZ_HTTP
