#ifndef QZHTTP_HTTP_KVURL_H
#define QZHTTP_HTTP_KVURL_H

#include "base/KvSimpleString.h"

namespace QZ_HTTP {

class KvURLConnection;
class KvDownloaderConfig;

// An absolute URL split into protocol, host, port, path and file name, checked
// to be one the library can fetch and normalised to a canonical text that
// always names the port. Factory of the connections that fetch it.
// The host is what follows the last "@" of the authority (the text before the first
// "/"); the user information before it is dropped and never sent. The port is
// decimal digits of value 1 to 65535; none, or an empty one ("h:/x"), is the
// scheme's default; anything else makes the URL invalid.
class KvURL {
public:
    // The characters a URL text may hold once it has been (optionally) escaped.
    static char const* const httpURLValid;

    // Parses url; the object exists also when the text is invalid (see isValid).
    KvURL(KvSimpleString const& url, int encode);

    // A new KvURL when the text is valid, else null. The caller deletes it.
    static KvURL* create(KvSimpleString const& url, int encode);

    // The URL as a caller typed it, for KvDownloader::perform and the Locations of
    // redirects: only the bytes no URL text can hold are escaped (controls, space, and
    // bytes from 0x7F up); "%XX", "?", "&", "=", "~" and the rest are kept as given. A
    // fragment is dropped. A URL without a path ("http://host") is requested as "/", and a
    // path ending in "/" (an empty file name) is taken. Null when it is not valid.
    static KvURL* createAsTyped(KvSimpleString const& url);

    // (Re)parses url into this object, percent-escaping it first when encode is non-zero.
    void init(KvSimpleString const& url, int encode);

    // A new connection for a valid "http" or "https" URL, else null. The caller owns it;
    // it points to this URL, which must outlive it.
    KvURLConnection* openConnection(KvDownloaderConfig* config);

    int isValid();
    KvSimpleString getURL();
    KvSimpleString getProtocol();
    KvSimpleString getHost();
    int getPort();
    KvSimpleString getPath();
    KvSimpleString getFilename();

    // RFC 3986 section 5 reference resolution: the absolute URL that reference (a
    // Location, say: "/abs", "rel", "../up", "?q", "//host/path" or absolute) names
    // when read against the absolute URL base. Dot segments are removed and a fragment
    // is dropped. Empty when base has no scheme and authority.
    static KvSimpleString resolve(KvSimpleString const& base, KvSimpleString const& reference);

    // Percent-encodes src into the len bytes at dst (lower-case hex digits).
    // 0 on success, -1 when the text and its terminator do not fit.
    static int toURLencode(char const* src, char* dst, unsigned int len);
    // Decodes the percent-escapes of src into the len bytes at dst.
    // 0 on success, -1 when the text and its terminator do not fit.
    static int URLdecode(char const* src, char* dst, unsigned int len);

private:
    int _splitAuthority(unsigned int start, unsigned int slash);
    int _splitPath(unsigned int slash);

    KvSimpleString url;  // trimmed input, canonical text after a successful parse
    int valid;
    bool asTyped;             // parsed by the rules of createAsTyped
    KvSimpleString protocol;  // lower case, without "://"
    KvSimpleString host;      // brackets of a literal address included, no user information
    int port;
    KvSimpleString path;      // from the first "/" after the host to the last "/"
    KvSimpleString filename;  // after the last "/", query included
};

}  // namespace QZ_HTTP

#endif
