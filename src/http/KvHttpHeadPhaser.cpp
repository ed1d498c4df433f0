#include "http/KvHttpHeadPhaser.h"

#include <climits>
#include <cstdlib>
#include <string_view>

#include "base/KvConvert.h"
#include "base/KvQoDownloadUtil.h"

namespace QZ_HTTP {

namespace {

// Digits of an HTTP status code.
const unsigned int kCodeDigits = 3;

const unsigned int npos = KvSimpleString::npos;

// Unit word that precedes the first byte position of a Content-Range value.
const char kRangeUnit[] = "bytes";

// Base-10 strtol of text, saturated to the range of int: a length or position
// too large for an int must not wrap around to a small or negative one.
int toInt(KvSimpleString const& text) {
    long value = std::strtol(text.c_str(), nullptr, 10);
    if (value > INT_MAX) return INT_MAX;
    if (value < INT_MIN) return INT_MIN;
    return static_cast<int>(value);
}

// text without the blanks (isAsciiSpace) at either end.
std::string_view trimmed(std::string_view text) {
    while (!text.empty() && isAsciiSpace(text.front())) text.remove_prefix(1);
    while (!text.empty() && isAsciiSpace(text.back())) text.remove_suffix(1);
    return text;
}

// One or more decimal digits and nothing else, of a value that fits in 63 bits.
bool decimal(std::string_view text, long long& value) {
    value = 0;
    if (text.empty()) return false;
    for (char c : text) {
        if (!isAsciiDigit(c) || value > (LLONG_MAX - (c - '0')) / 10) return false;
        value = value * 10 + (c - '0');
    }
    return true;
}

bool beginsWith(KvSimpleString const& text, char const* word) { return text.find(word, 0) == 0; }

// Header names are equal when their texts are, ASCII letters compared without regard to
// case, up to the first NUL as strcmp compares: the same answer as comparing lower-case
// copies, without making one per header and lookup.
bool sameName(char const* a, size_t aLength, char const* b) {
    for (size_t i = 0;; ++i, ++b) {
        char x = i < aLength ? toLowerAscii(a[i]) : '\0';
        if (x != toLowerAscii(*b)) return false;
        if (x == '\0') return true;
    }
}

}  // namespace

KvHttpHeadPhaser::KvHttpHeadPhaser(KvSimpleString const& header) : responseCode(0), valid(0) {
    init(header);
}

void KvHttpHeadPhaser::init(KvSimpleString const& header) {
    valid = 0;
    contentLength = 0;
    contentLengthGiven = 0;
    chunked = 0;
    std::string_view const text(header.c_str(), header.length());
    size_t const lineEnd = text.find('\n');
    if (lineEnd == std::string_view::npos) return;
    size_t const statusEnd = lineEnd > 0 && text[lineEnd - 1] == '\r' ? lineEnd - 1 : lineEnd;
    if (!_parseStatusLine(text.substr(0, statusEnd))) return;
    _parseHeaderLines(text, lineEnd + 1);
    // The body's framing is read once here; a head whose framing cannot be trusted is not
    // valid at all.
    if (!_readFraming()) {
        contentLength = 0;
        contentLengthGiven = 0;
        chunked = 0;
        return;
    }
    valid = 1;

    for (int i = 0; i < kSchemeSlots; ++i) {
        authHeaders[i] = "";
        proxyAuthHeaders[i] = "";
    }
    if (responseCode == 401) _fileChallenges("www-authenticate", authHeaders);
    if (responseCode == 407) _fileChallenges("proxy-authenticate", proxyAuthHeaders);
}

// Splits "version code reason": the code is exactly three digits, followed by a space
// and the reason (which may be empty) or by the end of the line.
int KvHttpHeadPhaser::_parseStatusLine(std::string_view statusLine) {
    size_t const first = statusLine.find(' ');
    if (first == std::string_view::npos) return 0;
    size_t const codeAt = first + 1;
    if (statusLine.size() < codeAt + kCodeDigits) return 0;
    int code = 0;
    for (size_t i = codeAt; i < codeAt + kCodeDigits; ++i) {
        if (!isAsciiDigit(statusLine[i])) return 0;
        code = code * 10 + (statusLine[i] - '0');
    }
    size_t const after = codeAt + kCodeDigits;
    if (after < statusLine.size() && statusLine[after] != ' ') return 0;
    httpVersion = KvSimpleString(statusLine.substr(0, first));
    responseCode = code;
    responseString =
        after < statusLine.size() ? KvSimpleString(statusLine.substr(after + 1)) : KvSimpleString();
    return 1;
}

// Stores "name: value" lines from start on, each ended by CR LF or a bare LF; the empty
// line, or a line without a colon, ends the header. A line that begins with a blank
// continues the previous field's value (joined with one space). Names and values are kept
// trimmed of blanks, one after the other in `lines`, and each field points at its own.
void KvHttpHeadPhaser::_parseHeaderLines(std::string_view text, size_t start) {
    // A parser refilled for every response (any number of interim heads) keeps no more
    // room than its largest head needs.
    lines.clear();
    fields.clear();
    size_t at = start;
    while (at < text.size()) {
        size_t const lf = text.find('\n', at);
        if (lf == std::string_view::npos) return;  // a line without its end is lost
        size_t const end = lf > at && text[lf - 1] == '\r' ? lf - 1 : lf;
        std::string_view const line = text.substr(at, end - at);
        at = lf + 1;
        if (line.empty()) return;
        if ((line[0] == ' ' || line[0] == '\t') && !fields.empty()) {
            // A folded line. (One before any field has nothing to continue: it is read as a
            // field of its own, its name trimmed.)
            std::string_view const more = trimmed(line);
            if (more.empty()) continue;
            Field& last = fields.back();  // its value ends `lines`
            if (last.valueLength > 0) lines += ' ';
            lines.append(more.data(), more.size());
            last.valueLength = lines.size() - last.valueAt;
            continue;
        }
        size_t const colon = line.find(':');
        if (colon == std::string_view::npos) return;
        std::string_view const name = trimmed(line.substr(0, colon));
        std::string_view const value = trimmed(line.substr(colon + 1));
        Field const f{lines.size(), name.size(), lines.size() + name.size(), value.size()};
        lines.append(name.data(), name.size());
        lines.append(value.data(), value.size());
        fields.push_back(f);
    }
}

// Content-Length: every value in every line (a comma-separated list, as two lines joined
// would give) must be decimal digits, and all the same number; equal values count as one.
// Transfer-Encoding: only "chunked" alone is a coding that can be read; any other list
// leaves the body's end unknown. Either fault makes the head invalid.
bool KvHttpHeadPhaser::_readFraming() {
    int codings = 0;
    bool onlyChunked = true;
    for (size_t i = 0; i < fields.size(); ++i) {
        bool const length = _named(i, "content-length");
        if (!length && !_named(i, "transfer-encoding")) continue;
        std::string_view rest(lines.data() + fields[i].valueAt, fields[i].valueLength);
        for (;;) {
            size_t const comma = rest.find(',');
            std::string_view const item = trimmed(rest.substr(0, comma));
            if (length) {
                long long value = 0;
                if (!decimal(item, value)) return false;
                if (contentLengthGiven && value != contentLength) return false;
                contentLength = value;
                contentLengthGiven = 1;
            } else if (!item.empty()) {  // empty list elements are no coding
                ++codings;
                onlyChunked = onlyChunked && sameTextNoCase(item, "chunked");
            }
            if (comma == std::string_view::npos) break;
            rest.remove_prefix(comma + 1);
        }
    }
    if (codings == 0) return true;
    if (codings > 1 || !onlyChunked) return false;
    chunked = 1;
    return true;
}

bool KvHttpHeadPhaser::_named(size_t i, char const* name) const {
    return sameName(lines.data() + fields[i].nameAt, fields[i].nameLength, name);
}

KvSimpleString KvHttpHeadPhaser::_value(size_t i) const {
    return KvSimpleString(
        std::string_view(lines.data() + fields[i].valueAt, fields[i].valueLength));
}

// Files the value of every header named headerName (lower case) under the
// scheme word it begins with; a later challenge of a scheme replaces an earlier one.
void KvHttpHeadPhaser::_fileChallenges(char const* headerName, KvSimpleString* slots) {
    for (size_t i = 0; i < fields.size(); ++i) {
        if (!_named(i, headerName)) continue;
        KvSimpleString const value = _value(i);
        KvSimpleString lower = KvQoDownloadUtil::lowerCase(value);
        if (beginsWith(lower, "basic")) {
            slots[kSchemeBasic] = value;
        } else if (beginsWith(lower, "digest")) {
            slots[kSchemeDigest] = value;
        } else if (beginsWith(lower, "ntlm")) {  // same answer as an upper-case "NTLM" test
            slots[kSchemeNtlm] = value;
        }
    }
}

KvSimpleString KvHttpHeadPhaser::getDigestChallenge(int proxy, unsigned int index) {
    if (!valid || responseCode != (proxy ? 407 : 401)) return KvSimpleString();
    char const* headerName = proxy ? "proxy-authenticate" : "www-authenticate";
    for (size_t i = 0; i < fields.size(); ++i) {
        if (!_named(i, headerName)) continue;
        KvSimpleString const value = _value(i);
        if (!beginsWith(KvQoDownloadUtil::lowerCase(value), "digest")) continue;
        if (index-- == 0) return value;
    }
    return KvSimpleString();
}

KvSimpleString KvHttpHeadPhaser::getNegotiate(int proxy) {
    if (!valid) return KvSimpleString();
    char const* headerName = proxy ? "proxy-authenticate" : "www-authenticate";
    for (size_t i = 0; i < fields.size(); ++i) {
        if (!_named(i, headerName)) continue;
        KvSimpleString const value = _value(i);
        KvSimpleString const lower = KvQoDownloadUtil::lowerCase(value);
        // The word alone or followed by a blank: not "NegotiateX".
        if (!beginsWith(lower, "negotiate")) continue;
        if (value.length() == 9 || isAsciiSpace(value[9])) return value;
    }
    return KvSimpleString();
}

int KvHttpHeadPhaser::isValid() { return valid; }

KvSimpleString KvHttpHeadPhaser::getHttpVersion() { return valid ? httpVersion : KvSimpleString(); }

int KvHttpHeadPhaser::getResponseCode() { return valid ? responseCode : 0; }

KvSimpleString KvHttpHeadPhaser::getResponseString() {
    return valid ? responseString : KvSimpleString();
}

unsigned int KvHttpHeadPhaser::getFieldCount() {
    return valid ? static_cast<unsigned int>(fields.size()) : 0;
}

KvSimpleString KvHttpHeadPhaser::getFieldName(unsigned int i) {
    if (i >= getFieldCount()) return KvSimpleString();
    return KvSimpleString(std::string_view(lines.data() + fields[i].nameAt, fields[i].nameLength));
}

KvSimpleString KvHttpHeadPhaser::getFieldValue(unsigned int i) {
    return i < getFieldCount() ? _value(i) : KvSimpleString();
}

std::string_view KvHttpHeadPhaser::fieldName(unsigned int i) const {
    if (!valid || i >= fields.size()) return std::string_view();
    return std::string_view(lines.data() + fields[i].nameAt, fields[i].nameLength);
}

std::string_view KvHttpHeadPhaser::fieldValue(unsigned int i) const {
    if (!valid || i >= fields.size()) return std::string_view();
    return std::string_view(lines.data() + fields[i].valueAt, fields[i].valueLength);
}

KvSimpleString KvHttpHeadPhaser::getProperty(KvSimpleString const& name) {
    if (!valid) return KvSimpleString();
    for (size_t i = 0; i < fields.size(); ++i) {
        if (_named(i, name.c_str())) return _value(i);
    }
    return KvSimpleString();
}

int KvHttpHeadPhaser::getContentLength() {
    if (contentLength > INT_MAX) return INT_MAX;
    if (contentLength < INT_MIN) return INT_MIN;
    return static_cast<int>(contentLength);
}

long long KvHttpHeadPhaser::getContentLength64() { return contentLength; }

int KvHttpHeadPhaser::hasContentLength() { return contentLengthGiven; }

// "bytes 500-999/1000" gives 500. A value without the unit "bytes" reads as 0.
int KvHttpHeadPhaser::getContentRange() {
    KvSimpleString value = getProperty("Content-Range");
    if (value.empty()) return 0;
    KvSimpleString lower = KvQoDownloadUtil::lowerCase(value);
    unsigned int unit = lower.find(kRangeUnit, 0);
    if (unit == npos) return 0;
    KvSimpleString rest = lower.substr(unit + sizeof kRangeUnit - 1, npos);
    unsigned int dash = rest.find('-', 0);
    unsigned int slash = rest.find('/', 0);
    unsigned int cut = dash < slash ? dash : slash;
    return toInt(KvQoDownloadUtil::strTrim(rest.substr(0, cut)));
}

namespace {

// A whole decimal number of at most 18 digits (no overflow) at text[at], which must be
// followed by a byte that is no digit or by the end; advances at past it. False when there
// is none.
bool takeNumber(KvSimpleString const& text, unsigned int& at, long long& value) {
    unsigned int start = at;
    value = 0;
    while (at < text.length() && text[at] >= '0' && text[at] <= '9' && at - start < 18) {
        value = value * 10 + (text[at] - '0');
        ++at;
    }
    return at > start && (at == text.length() || text[at] < '0' || text[at] > '9');
}

}  // namespace

int KvHttpHeadPhaser::getContentRange64(long long& first, long long& last, long long& total) {
    first = last = total = -1;
    KvSimpleString value = KvQoDownloadUtil::strTrim(getProperty("Content-Range"));
    KvSimpleString lower = KvQoDownloadUtil::lowerCase(value);
    if (lower.find("bytes ", 0) != 0) return 0;
    KvSimpleString rest = KvQoDownloadUtil::strTrim(lower.substr(6, npos));
    unsigned int at = 0;
    if (rest.length() > 2 && rest[0] == '*' && rest[1] == '/') {
        at = 2;
        long long t = 0;
        if (!takeNumber(rest, at, t) || at != rest.length()) return 0;
        total = t;
        return 2;
    }
    long long a = 0, b = 0, t = -1;
    if (!takeNumber(rest, at, a) || at >= rest.length() || rest[at] != '-') return 0;
    ++at;
    if (!takeNumber(rest, at, b) || at >= rest.length() || rest[at] != '/' || b < a) return 0;
    ++at;
    if (at + 1 == rest.length() && rest[at] == '*') {
        at = rest.length();
    } else if (!takeNumber(rest, at, t) || at != rest.length() || t <= b) {
        return 0;
    }
    first = a;
    last = b;
    total = t;
    return 1;
}

KvSimpleString KvHttpHeadPhaser::getEtag() { return getProperty("ETag"); }

KvSimpleString KvHttpHeadPhaser::getLastModified() { return getProperty("Last-Modified"); }

KvSimpleString KvHttpHeadPhaser::getLocation() { return getProperty("Location"); }

int KvHttpHeadPhaser::isChunked() { return valid ? chunked : 0; }

KvSimpleString KvHttpHeadPhaser::getAuthHeader(int scheme) {
    if (scheme < kSchemeNtlm || scheme > kSchemeBasic) return KvSimpleString();
    return authHeaders[scheme];
}

KvSimpleString KvHttpHeadPhaser::getProxyAuthHeader(int scheme) {
    if (scheme < kSchemeNtlm || scheme > kSchemeBasic) return KvSimpleString();
    return proxyAuthHeaders[scheme];
}

}  // namespace QZ_HTTP
