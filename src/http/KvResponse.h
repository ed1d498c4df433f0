#ifndef QZHTTP_HTTP_KVRESPONSE_H
#define QZHTTP_HTTP_KVRESPONSE_H

#include <string>
#include <utility>
#include <vector>

#include "base/KvSimpleString.h"

namespace QZ_HTTP {

class KvHttpHeadPhaser;

// The outcome of one request as data: the final response's status line and every header
// line of its head (in order, repeated names kept, folded lines joined, values trimmed),
// the URL that answered (after redirects), the body bytes that arrived, and why the
// connect failed when it did. The head is the final one: not a challenge's (401, 407) nor
// a redirect's. Header names are looked up without regard to ASCII case. A new or cleared
// response has status 0, no lines and no failure. Copyable.
class KvResponse {
public:
    // Why the connect failed (getConnectFailure).
    enum ConnectFailure {
        ConnectOk = 0,           // no connect failure
        ConnectNotResolved = 1,  // the host name did not resolve
        ConnectRefused = 2,      // the peer refused the connection
        ConnectTimedOut = 3,     // the connect timed out
        ConnectUnreachable = 4   // unreachable, or another failure
    };

    KvResponse();

    // The final status, 0 before one arrived.
    int getStatus() const;
    // The reason phrase of the status line (may be empty).
    KvSimpleString getReason() const;
    // The HTTP version of the status line as major * 10 + minor: 10, 11; 0 before a
    // response arrived or when the status line names none that reads so.
    int getVersion() const;
    // The value of the first line named name; empty when none.
    KvSimpleString getHeader(const char* name) const;
    // The values of every line named name, in order.
    std::vector<KvSimpleString> getHeaders(const char* name) const;
    int getHeaderCount() const;
    // Name and value of line i; empty past the last.
    KvSimpleString getHeaderName(int i) const;
    KvSimpleString getHeaderValue(int i) const;
    // The URL of the final request, after redirects.
    KvSimpleString getURL() const;
    // The bytes of the body that arrived (decoded, when the settings decode it).
    long long getBodyBytes() const;
    // The bytes of the body as they came over the connection, before any decoding.
    long long getWireBytes() const;
    // After a failed connect (result 22): one of ConnectFailure; else ConnectOk.
    int getConnectFailure() const;

    // Filled by the library.
    // Takes the status line and the header lines of a valid head; an invalid head
    // clears them.
    void setHead(KvHttpHeadPhaser& head);
    // Takes a status line and header lines directly; version is the text of the status
    // line ("HTTP/1.1").
    void setHead(int status, const KvSimpleString& reason, const KvSimpleString& version,
                 const std::vector<std::pair<KvSimpleString, KvSimpleString>>& lines);
    void setURL(const KvSimpleString& url);
    void setBodyBytes(long long bytes);
    void setWireBytes(long long bytes);
    void addBodyBytes(long long bytes);
    void setConnectFailure(int failure);
    // Back to a new response.
    void clear();

    // major * 10 + minor of "HTTP/x.y" (one digit each; "HTTP/2" reads 20); 0 otherwise.
    static int versionNumber(const KvSimpleString& text);

private:
    int _find(const char* name, size_t from) const;

    int status;
    std::string reason;
    int version;
    std::vector<std::pair<std::string, std::string>> lines;
    std::string url;
    long long bodyBytes;
    long long wireBytes;
    int connectFailure;
};

}  // namespace QZ_HTTP

#endif
