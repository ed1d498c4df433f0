#include "download/KvResultText.h"

#include "base/KvQoDownloadUtil.h"

namespace QZ_HTTP {

namespace {

struct CodeText {
    int code;
    char const* text;
};

// Codes of the library itself (below 100; HTTP statuses start at 100).
CodeText const kLibraryTexts[] = {
    {0, "Success: the body was read to its end"},
    {1, "Out of memory for the read buffer"},
    {2, "Invalid URL"},
    {3, "Unsupported protocol (only http and https are served)"},
    {5, "No response body stream"},
    {7, "Reading the response body failed"},
    {13, "Time-out while reading the response body"},
    {20, "No response was reached"},
    {22, "Could not connect to the server or proxy"},
    {23, "Sending the request failed"},
    {24, "No response head received"},
    {25, "The response head is not valid HTTP"},
    {26, "The response head is larger than 64 KiB"},
    {27, "Too many interim (1xx) responses"},
    {28, "Request method not supported (only GET is sent)"},
    {30, "Time-out while sending the request, reading the response head or in the TLS handshake"},
    {31, "The TLS handshake failed"},
    {32, "The server's certificate was not accepted"},
    {33, "Too many redirects, or a redirect loop"},
    {34, "The server did not resume at the end of the local file (range ignored or misplaced)"},
    {35, "The local file could not be opened or written"},
    {36, "The download was stopped by the caller"},
    {37, "The body is larger than the caller's limit"},
};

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

template <unsigned int N>
char const* findText(CodeText const (&table)[N], int code) {
    for (unsigned int i = 0; i < N; ++i)
        if (table[i].code == code) return table[i].text;
    return nullptr;
}

}  // namespace

KvSimpleString KvGetResultText(int code) {
    if (code >= 0 && code < 100) {
        char const* text = findText(kLibraryTexts, code);
        if (text != nullptr) return KvSimpleString(text);
    } else if (code >= 100 && code <= 999) {
        KvSimpleString text("HTTP ");
        text += KvQoDownloadUtil::ulToString(static_cast<unsigned int>(code));
        char const* reason = findText(kReasonPhrases, code);
        if (reason != nullptr) {
            text += " ";
            text += reason;
        }
        return text;
    }
    KvSimpleString text("Unknown result code ");
    if (code < 0) {
        text += "-";
        text += KvQoDownloadUtil::ulToString(0u - static_cast<unsigned int>(code));
    } else {
        text += KvQoDownloadUtil::ulToString(static_cast<unsigned int>(code));
    }
    return text;
}

}  // namespace QZ_HTTP
