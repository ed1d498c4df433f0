#ifndef QZHTTP_HTTP_KVHTTPHEADPHASER_H
#define QZHTTP_HTTP_KVHTTPHEADPHASER_H

#include <string>
#include <string_view>
#include <vector>

#include "base/KvSimpleString.h"

namespace QZ_HTTP {

// The parsed header block of an HTTP response: status line, header lines
// (names looked up without regard to case) and the authentication challenges
// of the server (401) and of a proxy (407), filed by scheme number:
// 1 NTLM, 2 Digest, 3 Basic.
class KvHttpHeadPhaser {
public:
    // Scheme numbers of the challenges; also the connection's order of preference.
    static const int kSchemeNtlm = 1;
    static const int kSchemeDigest = 2;
    static const int kSchemeBasic = 3;

    explicit KvHttpHeadPhaser(KvSimpleString const& header);
    KvHttpHeadPhaser(KvHttpHeadPhaser const&) = delete;
    KvHttpHeadPhaser& operator=(KvHttpHeadPhaser const&) = delete;

    // Parses header (lines ended by "\r\n" or a bare "\n"); may be called again for
    // another header. Not valid: a status line whose code is not exactly three digits
    // followed by a space or the line end, a Content-Length that is not all digits or
    // that differs between its values (in one comma-separated line or several), or a
    // Transfer-Encoding other than "chunked" alone.
    void init(KvSimpleString const& header);

    int isValid();
    KvSimpleString getHttpVersion();
    int getResponseCode();
    KvSimpleString getResponseString();
    // The header lines of a valid head, in their order (repeated names kept, folded lines
    // joined, names and values trimmed): how many there are, and the name and value of
    // line i (empty past the last). An invalid head has none.
    unsigned int getFieldCount();
    KvSimpleString getFieldName(unsigned int i);
    KvSimpleString getFieldValue(unsigned int i);
    // The same without a copy: views into the head, valid until the next init.
    std::string_view fieldName(unsigned int i) const;
    std::string_view fieldValue(unsigned int i) const;
    // Value of the first header named name (ASCII case ignored); empty when none.
    KvSimpleString getProperty(KvSimpleString const& name);
    // Content-Length as a number; 0 when absent. A value beyond the range of int reads
    // as INT_MAX.
    int getContentLength();
    // Content-Length as a 64-bit number, 0 when absent. A head whose value does not fit
    // in 63 bits is not valid, so every value read here is exact.
    long long getContentLength64();
    // 1 when the head has a Content-Length, 0 included (any value that is no number makes
    // the head invalid).
    int hasContentLength();
    // First byte position of the Content-Range value; 0 when absent.
    int getContentRange();
    // The Content-Range value in 64 bits: "bytes first-last/total" sets all three
    // (total -1 for "/*") and returns 1; "bytes */total" (an unsatisfiable range) sets
    // total, first and last -1, and returns 2; anything else returns 0.
    int getContentRange64(long long& first, long long& last, long long& total);
    KvSimpleString getEtag();
    KvSimpleString getLastModified();
    KvSimpleString getLocation();
    // 1 when Transfer-Encoding is "chunked" (any case) alone, whatever Content-Length
    // says.
    int isChunked();
    // The server's (401) or the proxy's (407) challenge of scheme 1 to 3; empty otherwise.
    KvSimpleString getAuthHeader(int scheme);
    KvSimpleString getProxyAuthHeader(int scheme);
    // Digest challenge number `index` of the server (proxy 0, a 401) or the proxy (proxy 1,
    // a 407), in the order of the header lines (a peer may offer one per algorithm); empty
    // past the last.
    KvSimpleString getDigestChallenge(int proxy, unsigned int index);
    // The first WWW-Authenticate (proxy 0) or Proxy-Authenticate (proxy 1) line of the
    // Negotiate scheme ("Negotiate" alone or with a token), in a head of any status: a
    // 401 or 407 challenges with it, the response that ends the handshake carries the
    // peer's last token in it. Empty when there is none.
    KvSimpleString getNegotiate(int proxy);

private:
    // Slots of the challenge arrays: index 0 is never filled.
    static const int kSchemeSlots = 4;

    // Where a header line's trimmed name and value lie in `lines`.
    struct Field {
        size_t nameAt, nameLength, valueAt, valueLength;
    };

    int _parseStatusLine(std::string_view statusLine);
    void _parseHeaderLines(std::string_view text, size_t start);
    // Reads Content-Length and Transfer-Encoding; false when they make the head invalid.
    bool _readFraming();
    void _fileChallenges(char const* headerName, KvSimpleString* slots);
    // Whether field i is named `name` (ASCII case ignored), and its value.
    bool _named(size_t i, char const* name) const;
    KvSimpleString _value(size_t i) const;

    // The names and values of the header lines, trimmed and folded lines joined; fields
    // point into them.
    std::string lines;
    std::vector<Field> fields;
    // The Content-Length value, 0 when absent, and whether there is one (0 included).
    long long contentLength = 0;
    int contentLengthGiven = 0;
    int chunked = 0;
    KvSimpleString responseString;
    int responseCode;
    KvSimpleString httpVersion;
    KvSimpleString authHeaders[kSchemeSlots];
    KvSimpleString proxyAuthHeaders[kSchemeSlots];
    int valid;
};

}  // namespace QZ_HTTP

#endif
