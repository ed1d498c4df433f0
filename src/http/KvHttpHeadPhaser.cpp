#include "http/KvHttpHeadPhaser.h"

#include <cerrno>
#include <climits>
#include <cstdlib>

#include "base/KvConvert.h"
#include "base/KvQoDownloadUtil.h"

namespace QZ_HTTP {

namespace {

// Digits of an HTTP status code, read just before the second space of the status line.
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

// Base-10 strtoll of text; false when the value does not fit in 63 bits (either sign).
bool toInt64(KvSimpleString const& text, long long& value) {
    errno = 0;
    value = std::strtoll(text.c_str(), nullptr, 10);
    return errno != ERANGE;
}

// True when text begins (after blanks) with a number that strtoll reads.
bool isNumber(KvSimpleString const& text) {
    char* end = nullptr;
    std::strtoll(text.c_str(), &end, 10);
    return end != text.c_str();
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
    unsigned int lineEnd = header.find("\r\n", 0);
    if (lineEnd == npos) return;
    if (!_parseStatusLine(header.substr(0, lineEnd))) return;
    valid = 1;
    _parseHeaderLines(header, lineEnd + 2);
    // Read once here: a body length that cannot be held exactly would be cut short or read
    // past, and a value that is no number counts as none.
    KvSimpleString const length = getProperty("Content-Length");
    if (!toInt64(length, contentLength)) {
        valid = 0;
        contentLength = 0;
        return;
    }
    contentLengthGiven = isNumber(length) ? 1 : 0;

    for (int i = 0; i < kSchemeSlots; ++i) {
        authHeaders[i] = "";
        proxyAuthHeaders[i] = "";
    }
    if (responseCode == 401) _fileChallenges("www-authenticate", authHeaders);
    if (responseCode == 407) _fileChallenges("proxy-authenticate", proxyAuthHeaders);
}

// Splits "version code reason"; a line without a second space is refused.
int KvHttpHeadPhaser::_parseStatusLine(KvSimpleString const& statusLine) {
    unsigned int first = statusLine.find(' ', 0);
    if (first == npos) return 0;
    httpVersion = statusLine.substr(0, first);
    unsigned int second = statusLine.find(' ', first + 1);
    if (second == npos) return 0;
    // A second space closer than three characters to the line start leaves
    // fewer digits; nothing before the line is read.
    unsigned int codeStart = second >= kCodeDigits ? second - kCodeDigits : 0;
    responseCode = toInt(statusLine.substr(codeStart, second - codeStart));
    responseString = statusLine.substr(second + 1, npos);
    return 1;
}

// Stores "name: value" lines from start on; the first line without a colon
// (the closing empty line, a folded continuation) ends the header. The lines are kept as
// they came and each field points at its name and value, trimmed of blanks.
void KvHttpHeadPhaser::_parseHeaderLines(KvSimpleString const& header, unsigned int start) {
    // A parser refilled for every response (any number of interim 100 heads) keeps no
    // more room than its largest head needs.
    lines.assign(header.c_str() + start, header.length() - start);
    fields.clear();
    char const* text = lines.data();
    size_t const n = lines.size();
    auto trim = [text](size_t& at, size_t& length) {
        while (length > 0 && isAsciiSpace(text[at])) {
            ++at;
            --length;
        }
        while (length > 0 && isAsciiSpace(text[at + length - 1])) --length;
    };
    size_t at = 0;
    while (at + 1 < n) {
        size_t lineEnd = lines.find("\r\n", at);
        size_t colon = lines.find(':', at);
        if (colon == std::string::npos || lineEnd == std::string::npos || colon >= lineEnd) return;
        Field f{at, colon - at, colon + 1, lineEnd - colon - 1};
        trim(f.nameAt, f.nameLength);
        trim(f.valueAt, f.valueLength);
        fields.push_back(f);
        at = lineEnd + 2;
    }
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

int KvHttpHeadPhaser::isValid() { return valid; }

KvSimpleString KvHttpHeadPhaser::getHttpVersion() { return valid ? httpVersion : KvSimpleString(); }

int KvHttpHeadPhaser::getResponseCode() { return valid ? responseCode : 0; }

KvSimpleString KvHttpHeadPhaser::getResponseString() {
    return valid ? responseString : KvSimpleString();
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

int KvHttpHeadPhaser::isChunked() {
    return KvQoDownloadUtil::lowerCase(getProperty("Transfer-Encoding")) == "chunked" ? 1 : 0;
}

KvSimpleString KvHttpHeadPhaser::getAuthHeader(int scheme) {
    if (scheme < kSchemeNtlm || scheme > kSchemeBasic) return KvSimpleString();
    return authHeaders[scheme];
}

KvSimpleString KvHttpHeadPhaser::getProxyAuthHeader(int scheme) {
    if (scheme < kSchemeNtlm || scheme > kSchemeBasic) return KvSimpleString();
    return proxyAuthHeaders[scheme];
}

}  // namespace QZ_HTTP
