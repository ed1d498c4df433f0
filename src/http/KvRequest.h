#ifndef QZHTTP_HTTP_KVREQUEST_H
#define QZHTTP_HTTP_KVREQUEST_H

#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "base/KvSimpleString.h"

namespace QZ_HTTP {

// One HTTP request as data: the URL, the method, the caller's header lines and the body,
// with the progress callbacks of both bodies. Nothing is sent here; the connection reads
// the request when it writes it (see KvRequestWriter) and opens the body then
// (KvRequestBodyReader). A request may be sent any number of times; it is copyable, a
// copy holding copies of the callbacks and the same body bytes: those of setBody never
// change (setBody and clearBody on either request replace them for that one alone), so
// that copying a request with a large body copies none of it.
//
// Header lines. A name must be an RFC 9110 token (one or more of the letters, digits and
// "!#$%&'*+-.^_`|~"); a name that is not, or a value with CR, LF or NUL, is refused (0)
// and nothing is stored. The caller's lines are sent in the order they were given, right
// after the Host line. The library's own lines are then written where the caller has none
// of that name (names compared without regard to ASCII case):
//   - User-Agent (the settings' text), Accept, Pragma and Cache-Control: a caller's line of
//     that name replaces the library's (where the caller put it), and setHeader(name,
//     nullptr) leaves it out altogether;
//   - Host: a caller's Host line is sent instead of the library's, in its place after the
//     request line; the library's Host cannot be removed;
//   - Authorization and Proxy-Authorization: a caller's line is sent as given, the library
//     then writes no line of that name and answers no challenge of that side;
//   - Range (the library's, when it resumes): a caller's Range line is sent instead.
// Content-Length, Transfer-Encoding, Connection and Proxy-Connection are the library's
// alone (it frames the body and keeps or closes the connection): addHeader and setHeader
// refuse those names (0) whatever the value.
class KvRequest {
public:
    // Where the body comes from.
    enum BodyKind {
        BodyNone = 0,  // no body (the default)
        BodyMemory,    // bytes copied by setBody
        BodyFile,      // a file read at send time (setBodyFile)
        BodySource     // a read function (setBodySource)
    };
    using BodyRead = std::function<long(char* buf, size_t room)>;
    using BodyRewind = std::function<bool()>;
    using Progress = std::function<bool(long long now, long long total)>;

    // A GET request without a URL, header lines or body.
    KvRequest();
    explicit KvRequest(const KvSimpleString& url);

    void setURL(const KvSimpleString& url);
    // Any RFC 9110 token, sent as given (case kept); the default is "GET". 0, the method
    // unchanged, when method is null, empty or not a token.
    int setMethod(const char* method);
    // Appends the line "name: value". 0 when refused (see above), nothing stored.
    int addHeader(const char* name, const char* value);
    // Replaces every caller line of that name (ASCII case ignored) with "name: value" at
    // the place of the first of them (at the end when there was none), and the library's
    // own line of that name. A null value removes the caller's lines of that name and the
    // library's default of that name (User-Agent, Accept, Pragma, Cache-Control) and
    // returns 1, also when there was no such line. 0 when refused, nothing changed.
    int setHeader(const char* name, const char* value);

    // The body is a copy of the length bytes at data (null data: an empty body), sent with
    // Content-Length (0 included).
    void setBody(const void* data, size_t length);
    // The body is the file at path, opened when the request is sent and sent with the
    // length it has then (a file that is not a regular file, a pipe say, is sent chunked).
    // 0, the body unchanged, when the file cannot be opened for reading now.
    int setBodyFile(const char* path);
    // The body comes from read: each call fills at most room bytes of buf and returns how
    // many it filled, 0 at the end, -1 on an error. length is the body's length, sent as
    // Content-Length (the source must give exactly that many bytes), or -1 when unknown:
    // the body is then sent chunked. rewind, when given, starts the source over from its
    // first byte (false when it cannot); a request that must be sent again after body
    // bytes went out needs it. A null read means no body.
    void setBodySource(std::function<long(char* buf, size_t room)> read, long long length,
                       std::function<bool()> rewind = nullptr);
    // No body again.
    void clearBody();

    // Progress of the response body and of the request body: called with the bytes moved
    // so far and the total (-1 when unknown); returning false stops the call.
    void setProgress(std::function<bool(long long now, long long total)> onProgress);
    void setUploadProgress(std::function<bool(long long now, long long total)> onProgress);

    // What was set.
    KvSimpleString getURL() const;
    KvSimpleString getMethod() const;
    // The caller's header lines in order: their number, the name and value of line i (as
    // given; empty past the last).
    int getHeaderCount() const;
    KvSimpleString getHeaderName(int i) const;
    KvSimpleString getHeaderValue(int i) const;
    // Whether the caller has a line of that name (ASCII case ignored), and the value of
    // the first one (empty when none).
    bool hasHeader(const char* name) const;
    KvSimpleString getHeader(const char* name) const;
    // Whether setHeader(name, nullptr) removed the library's default line of that name
    // (User-Agent, Accept, Pragma or Cache-Control) and no caller line of that name was
    // added since.
    bool isRemoved(const char* name) const;
    // Whether the library leaves out its own line of that name: the caller has one of
    // that name (Host, Range, Authorization, Proxy-Authorization and the defaults), or
    // removed that default.
    bool replacesLibraryLine(const char* name) const;

    BodyKind getBodyKind() const { return bodyKind; }
    // The body's length as known now: the bytes of a memory body, the length given with a
    // source (-1: unknown), the current size of a regular body file (-1 when it cannot be
    // read or is no regular file); 0 without a body. The length sent is the one
    // KvRequestBodyReader::open finds.
    long long getBodyLength() const;
    // The bytes of a memory body (null otherwise) and the path of a body file.
    const char* getBodyData() const;
    KvSimpleString getBodyPath() const;
    const BodyRead& getBodyRead() const { return bodyRead; }
    const BodyRewind& getBodyRewind() const { return bodyRewind; }
    const Progress& getProgress() const { return progress; }
    const Progress& getUploadProgress() const { return uploadProgress; }

    // Whether text is an RFC 9110 token (one or more tchar), and whether it can stand as a
    // field value (no CR, LF or NUL in its length bytes).
    static bool isToken(const char* text);
    static bool isFieldValue(const char* text, size_t length);
    // Whether the name is one that addHeader and setHeader refuse (the library's framing
    // and connection lines).
    static bool isLibraryOnly(const char* name);

private:
    // Index of the first caller line named name, or -1.
    int _find(const char* name) const;
    void _unmarkRemoved(const char* name);

    std::string url;
    std::string method;
    std::vector<std::pair<std::string, std::string>> lines;
    // Lower-case names of the defaults that setHeader removed.
    std::vector<std::string> removed;
    BodyKind bodyKind;
    // The bytes of setBody, shared by the copies of this request (null: none).
    std::shared_ptr<const std::vector<char>> bodyBytes;
    std::string bodyPath;
    BodyRead bodyRead;
    BodyRewind bodyRewind;
    long long sourceLength;
    Progress progress;
    Progress uploadProgress;
};

// Reads the body of a request when it is sent: opens it (a body file is opened then, and
// its length taken from the open file), hands out its bytes in pieces, and starts it over
// when the request must be sent again. A source that gives fewer bytes than the length it
// was given with, or more than the room, is an error; one with a length is never asked
// for more than the bytes left. The request must outlive the reader (a memory body is read
// in place). Not copyable.
class KvRequestBodyReader {
public:
    explicit KvRequestBodyReader(const KvRequest& request);
    ~KvRequestBodyReader();
    KvRequestBodyReader(const KvRequestBodyReader&) = delete;
    KvRequestBodyReader& operator=(const KvRequestBodyReader&) = delete;

    // Opens the body: 1 when it can be read (also when the request has none), 0 when the
    // body file cannot be opened or examined. Opening again starts over.
    int open();
    // The length to frame the body with: the bytes it has (0 without a body), or -1 when
    // unknown (chunked). Valid after open().
    long long length() const { return bodyLength; }
    // Fills at most room bytes of buf: the bytes filled, 0 at the end of the body, -1 on
    // an error (a read error, a source that ends short of its length or fills more than
    // room, a reader not open, no room while bytes are left).
    long read(char* buf, size_t room);
    // Whether open() succeeded (and the body may be read or started over).
    bool isOpen() const { return opened; }
    // Bytes handed out since the body was opened or started over.
    long long sent() const { return given; }
    // Starts the body over from its first byte: true when it did (always when no byte was
    // handed out yet), false when it cannot (a source without rewind, a pipe).
    bool rewind();

private:
    void _close();

    const KvRequest& request;
    int fd;
    bool opened;
    bool seekable;
    long long bodyLength;
    long long given;
};

}  // namespace QZ_HTTP

#endif
