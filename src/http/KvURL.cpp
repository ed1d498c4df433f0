#include "http/KvURL.h"

#include <cstring>
#include <string>

#include "base/KvConvert.h"
#include "base/KvQoDownloadUtil.h"
#include "http/KvHttpURLConnection.h"

namespace QZ_HTTP {

namespace {

// Bytes available for the escaped URL text and its terminator; a longer text
// is refused rather than truncated.
const unsigned int kEncodeBufferSize = 4096;

// Largest value a TCP port can take; larger port texts would wrap to another port.
const long kMaxPort = 65535;

// Ports used when the URL names none.
const int kDefaultPort = 80;
const int kDefaultHttpsPort = 443;

const char kUpperHex[] = "0123456789ABCDEF";
const char kLowerHex[] = "0123456789abcdef";

// ASCII letters and digits, whatever the locale: URL syntax knows no others.
bool isAlpha(unsigned char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

bool isAlnum(unsigned char c) { return isAlpha(c) || (c >= '0' && c <= '9'); }

bool isHexDigit(unsigned char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

// Characters the escape step of init keeps literally; every other byte is escaped.
bool keptByURLEscape(unsigned char c) {
    return isAlnum(c) || (c != '\0' && std::strchr("*+-./:@_", c) != nullptr);
}

// Characters toURLencode keeps literally.
bool keptByURLencode(unsigned char c) {
    return isAlnum(c) || (c != '\0' && std::strchr("!$()*+,-._", c) != nullptr);
}

// Escapes text into dst (size bytes, zero-filled by the caller) with upper-case
// hex digits. Writes nothing and fails when the result and its NUL exceed size.
bool escapeURL(KvSimpleString const& text, char* dst, unsigned int size) {
    unsigned int n = text.length();
    unsigned long long escaped = 0;
    for (unsigned int i = 0; i < n; ++i) {
        if (!keptByURLEscape(static_cast<unsigned char>(text[i]))) ++escaped;
    }
    if (n + 2 * escaped + 1 > size) return false;
    char* out = dst;
    for (unsigned int i = 0; i < n; ++i) {
        unsigned char c = static_cast<unsigned char>(text[i]);
        if (keptByURLEscape(c)) {
            *out++ = static_cast<char>(c);
        } else {
            *out++ = '%';
            *out++ = kUpperHex[c >> 4];
            *out++ = kUpperHex[c & 0x0F];
        }
    }
    *out = '\0';
    return true;
}

// Appends c at dst[written]; false once the buffer of len bytes is full, which
// leaves no room for the terminator.
bool putByte(char* dst, unsigned int len, unsigned int& written, char c) {
    dst[written++] = c;
    return written < len;
}

// Reads a port text: decimal digits of value 1 to 65535 (leading zeros allowed).
// Signs, blanks, other characters and 0 are refused; the value is checked digit by
// digit, so no length of text can wrap it into range.
bool parsePort(std::string const& text, int& port) {
    if (text.empty()) return false;
    long value = 0;
    for (char c : text) {
        if (c < '0' || c > '9') return false;
        value = value * 10 + (c - '0');
        if (value > kMaxPort) return false;
    }
    if (value == 0) return false;
    port = static_cast<int>(value);
    return true;
}

// The parts of a URI reference (RFC 3986 section 3); has* tell a component that is
// present but perhaps empty from one that is absent.
struct UriParts {
    std::string scheme, authority, path, query;
    bool hasScheme = false, hasAuthority = false, hasQuery = false;
};

UriParts splitReference(std::string const& text) {
    UriParts u;
    std::string rest = text;
    size_t hash = rest.find('#');
    if (hash != std::string::npos) rest.erase(hash);
    // A scheme is letters, digits, "+", "-" and "." before the first ":", starting
    // with a letter, and before any "/", "?".
    size_t colon = rest.find(':');
    size_t stop = rest.find_first_of("/?");
    if (colon != std::string::npos && colon > 0 && (stop == std::string::npos || colon < stop) &&
        isAlpha(static_cast<unsigned char>(rest[0]))) {
        bool ok = true;
        for (size_t i = 1; i < colon && ok; ++i) {
            unsigned char c = static_cast<unsigned char>(rest[i]);
            ok = isAlnum(c) || c == '+' || c == '-' || c == '.';
        }
        if (ok) {
            u.hasScheme = true;
            u.scheme = rest.substr(0, colon);
            rest.erase(0, colon + 1);
        }
    }
    if (rest.compare(0, 2, "//") == 0) {
        size_t end = rest.find_first_of("/?", 2);
        if (end == std::string::npos) end = rest.size();
        u.hasAuthority = true;
        u.authority = rest.substr(2, end - 2);
        rest.erase(0, end);
    }
    size_t query = rest.find('?');
    if (query != std::string::npos) {
        u.hasQuery = true;
        u.query = rest.substr(query + 1);
        rest.erase(query);
    }
    u.path = rest;
    return u;
}

// RFC 3986 section 5.2.4.
std::string removeDotSegments(std::string in) {
    std::string out;
    while (!in.empty()) {
        if (in.compare(0, 3, "../") == 0) {
            in.erase(0, 3);
        } else if (in.compare(0, 2, "./") == 0) {
            in.erase(0, 2);
        } else if (in.compare(0, 3, "/./") == 0) {
            in.erase(0, 2);
        } else if (in == "/.") {
            in = "/";
        } else if (in.compare(0, 4, "/../") == 0 || in == "/..") {
            in = in.size() == 3 ? std::string("/") : in.substr(3);
            size_t last = out.rfind('/');
            out.erase(last == std::string::npos ? 0 : last);
        } else if (in == "." || in == "..") {
            in.clear();
        } else {
            size_t next = in.find('/', 1);
            if (next == std::string::npos) next = in.size();
            out += in.substr(0, next);
            in.erase(0, next);
        }
    }
    return out;
}

// RFC 3986 section 5.2.3.
std::string mergePaths(UriParts const& base, std::string const& reference) {
    if (base.hasAuthority && base.path.empty()) return "/" + reference;
    size_t last = base.path.rfind('/');
    return last == std::string::npos ? reference : base.path.substr(0, last + 1) + reference;
}

// The text of an as-typed URL as it is parsed: the fragment dropped, the bytes no URL
// text can hold (controls, space, DEL and every byte from 0x80 up) percent-escaped, every
// other byte kept, and a "/" put before the query (or at the end) of a URL without a path.
// The authority must hold only httpURLValid bytes; empty when it does not.
KvSimpleString asTypedText(KvSimpleString const& text) {
    std::string in(text.c_str(), text.length());
    size_t hash = in.find('#');
    if (hash != std::string::npos) in.erase(hash);
    std::string out;
    for (unsigned char c : in) {
        if (c <= 0x20 || c >= 0x7F) {
            out += '%';
            out += kUpperHex[c >> 4];
            out += kUpperHex[c & 0x0F];
        } else {
            out += static_cast<char>(c);
        }
    }
    size_t scheme = out.find("://");
    size_t start = scheme == std::string::npos ? 0 : scheme + 3;
    size_t end = out.find_first_of("/?", start);
    if (end == std::string::npos) end = out.size();
    if (end == out.size() || out[end] == '?') out.insert(end, 1, '/');
    // A "%" in the authority came from a byte escaped above: no host holds one.
    for (size_t i = 0; i < end; ++i) {
        char c = out[i];
        if (c == '%' || std::strchr(KvURL::httpURLValid, c) == nullptr) return KvSimpleString();
    }
    return KvSimpleString(out.c_str(), static_cast<unsigned int>(out.size()));
}

}  // namespace

char const* const KvURL::httpURLValid =
    "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789$-_.+!*'(),;/?:@&=[]%";

KvURL::KvURL(KvSimpleString const& url, int encode) : valid(0), asTyped(false), port(0) {
    init(url, encode);
}

KvURL* KvURL::createAsTyped(KvSimpleString const& url) {
    KvURL* result = new KvURL(KvSimpleString(), 0);
    result->asTyped = true;
    result->init(url, 0);
    if (result->isValid()) return result;
    delete result;
    return nullptr;
}

KvURL* KvURL::create(KvSimpleString const& url, int encode) {
    KvURL* result = new KvURL(url, encode);
    if (result->isValid()) return result;
    delete result;
    return nullptr;
}

void KvURL::init(KvSimpleString const& text, int encode) {
    valid = 0;
    url = KvQoDownloadUtil::strTrim(text);
    if (url.empty()) return;
    if (encode != 0) {
        // Only the path and file name are escaped: the scheme, host and port stay as
        // they are (the brackets of an IPv6 literal above all).
        unsigned int scheme = url.find("://", 0);
        unsigned int pathStart = url.find('/', scheme == KvSimpleString::npos ? 0 : scheme + 3);
        if (pathStart == KvSimpleString::npos) pathStart = url.length();
        if (pathStart >= kEncodeBufferSize) return;
        char escaped[kEncodeBufferSize];
        std::memset(escaped, 0, sizeof escaped);
        if (!escapeURL(url.substr(pathStart), escaped, sizeof escaped - pathStart)) return;
        url = url.substr(0, pathStart) + escaped;
    }
    if (asTyped) {
        url = asTypedText(url);
        if (url.empty()) return;
    } else if (std::strspn(url.c_str(), httpURLValid) != url.length()) {
        // strspn also stops at an embedded NUL, which is then refused.
        return;
    }

    unsigned int start = 0;
    unsigned int scheme = url.find("://", 0);
    if (scheme == KvSimpleString::npos) {
        protocol = "http";
    } else {
        protocol = KvQoDownloadUtil::lowerCase(url.substr(0, scheme));
        start = scheme + 3;
    }
    unsigned int slash = url.find('/', start);
    if (slash == KvSimpleString::npos || (!asTyped && slash + 1 == url.length())) return;
    if (!_splitAuthority(start, slash) || !_splitPath(slash)) return;

    url = protocol + "://" + host + ":" + KvQoDownloadUtil::ulToString(port) + path + filename;
    valid = 1;
}

// Sets host and port from the authority, the text between start and the first "/" of
// the path. The host follows the last "@"; the user information before it is dropped, so
// that it never reaches a Host line, a request target or a CONNECT. A bracketed literal
// address keeps its brackets, and a ":" inside it is not taken for the port separator.
// After the host comes nothing, a lone ":" (the scheme's default port) or ":" and a port.
int KvURL::_splitAuthority(unsigned int start, unsigned int slash) {
    // A "]" is refused after the authority unless the authority holds one.
    unsigned int bracket = url.find(']', start);
    if (bracket != KvSimpleString::npos && bracket >= slash) return 0;
    std::string authority(url.c_str() + start, slash - start);
    std::string::size_type at = authority.rfind('@');
    std::string hostPort = authority;
    if (at != std::string::npos) {
        // Brackets belong to a literal address, never to the user information.
        if (authority.find_first_of("[]") < at) return 0;
        hostPort.erase(0, at + 1);
    }
    std::string::size_type end;
    if (!hostPort.empty() && hostPort[0] == '[') {
        end = hostPort.find(']');
        if (end == std::string::npos) return 0;
        ++end;
    } else {
        end = hostPort.find(':');
        if (end == std::string::npos) end = hostPort.size();
        if (hostPort.find_first_of("[]") < end) return 0;
    }
    std::string const name = hostPort.substr(0, end);
    if (end < hostPort.size() && hostPort[end] != ':') return 0;
    if (end + 1 < hostPort.size()) {
        if (!parsePort(hostPort.substr(end + 1), port)) return 0;
    } else {
        port = protocol == "https" ? kDefaultHttpsPort : kDefaultPort;
    }
    host = KvSimpleString(name.c_str(), static_cast<unsigned int>(name.size()));
    return 1;
}

// Sets path and filename around the last "/" before the query; a "/" right
// after the last "?" still counts.
int KvURL::_splitPath(unsigned int slash) {
    unsigned int query = url.rfind('?', KvSimpleString::npos);
    // A "?" before the path sits in the scheme or the host, which can hold none:
    // the canonical text would split elsewhere when parsed again.
    if (query != KvSimpleString::npos && query < slash) return 0;
    // The "/" at slash lies before any query, so the search always finds one at or after it.
    unsigned int last = url.rfind("/", query);
    path = url.substr(slash, last - slash + 1);
    filename = url.substr(last + 1, KvSimpleString::npos);
    return (filename.empty() && !asTyped) ? 0 : 1;
}

KvURLConnection* KvURL::openConnection(KvDownloaderConfig* config) {
    if (!valid || (protocol != "http" && protocol != "https")) return nullptr;
    return new KvHttpURLConnection(this, config);
}

int KvURL::isValid() { return valid; }

KvSimpleString KvURL::getURL() { return url; }

KvSimpleString KvURL::getProtocol() { return protocol; }

KvSimpleString KvURL::getHost() { return host; }

int KvURL::getPort() { return port; }

KvSimpleString KvURL::getPath() { return path; }

KvSimpleString KvURL::getFilename() { return filename; }

KvSimpleString KvURL::resolve(KvSimpleString const& base, KvSimpleString const& reference) {
    UriParts b = splitReference(KvQoDownloadUtil::strTrim(base).c_str());
    UriParts r = splitReference(KvQoDownloadUtil::strTrim(reference).c_str());
    if (!b.hasScheme || !b.hasAuthority) return KvSimpleString();
    UriParts t;
    if (r.hasScheme) {
        t = r;
        t.path = removeDotSegments(r.path);
    } else {
        t.scheme = b.scheme;
        if (r.hasAuthority) {
            t.authority = r.authority;
            t.path = removeDotSegments(r.path);
            t.query = r.query;
            t.hasQuery = r.hasQuery;
        } else {
            t.authority = b.authority;
            if (r.path.empty()) {
                t.path = b.path;
                t.query = r.hasQuery ? r.query : b.query;
                t.hasQuery = r.hasQuery || b.hasQuery;
            } else {
                t.path = removeDotSegments(r.path[0] == '/' ? r.path : mergePaths(b, r.path));
                t.query = r.query;
                t.hasQuery = r.hasQuery;
            }
        }
        t.hasAuthority = true;
    }
    std::string text = t.scheme + ":";
    if (t.hasAuthority) text += "//" + t.authority;
    text += t.path;
    if (t.hasQuery) text += "?" + t.query;
    return KvSimpleString(text.c_str(), static_cast<unsigned int>(text.size()));
}

int KvURL::toURLencode(char const* src, char* dst, unsigned int len) {
    if (dst == nullptr || len == 0) return -1;
    std::memset(dst, 0, len);
    if (src == nullptr) return 0;
    unsigned int written = 0;
    for (unsigned char const* p = reinterpret_cast<unsigned char const*>(src); *p != 0; ++p) {
        if (keptByURLencode(*p)) {
            if (!putByte(dst, len, written, static_cast<char>(*p))) return -1;
            continue;
        }
        if (!putByte(dst, len, written, '%') || !putByte(dst, len, written, kLowerHex[*p >> 4]) ||
            !putByte(dst, len, written, kLowerHex[*p & 0x0F])) {
            return -1;
        }
    }
    return 0;
}

int KvURL::URLdecode(char const* src, char* dst, unsigned int len) {
    if (dst == nullptr || len == 0) return -1;
    std::memset(dst, 0, len);
    if (src == nullptr) return 0;
    unsigned int written = 0;
    char const* p = src;
    while (*p != '\0') {
        char c = *p;
        // The second digit is looked at only when the first exists, so the
        // walk never passes the terminator.
        if (c == '%' && isHexDigit(static_cast<unsigned char>(p[1])) &&
            isHexDigit(static_cast<unsigned char>(p[2]))) {
            c = static_cast<char>(charToInt(p[1]) * 16 + charToInt(p[2]));
            p += 3;
        } else {
            ++p;
        }
        if (!putByte(dst, len, written, c)) return -1;
    }
    return 0;
}

}  // namespace QZ_HTTP
