#include "base/KvQoDownloadUtil.h"

#include <stdio.h>
#include <string.h>

#include "base/KvConvert.h"

namespace QZ_HTTP {

namespace {

// Room for the decimal text of any unsigned long, as the conversion is specified.
const int kNumberBufferSize = 64;

unsigned int swap32(unsigned int v) {
    return ((v & 0xFFu) << 24) | ((v & 0xFF00u) << 8) | ((v >> 8) & 0xFF00u) | (v >> 24);
}

unsigned short swap16(unsigned short v) {
    return static_cast<unsigned short>(((v & 0xFFu) << 8) | (v >> 8));
}

// Copies s and replaces each byte in [from, to] by itself plus delta; bytes are compared
// as plain ASCII ranges, so bytes of 0x80 and above never match.
KvSimpleString mapRange(KvSimpleString const& s, char from, char to, int delta) {
    KvSimpleString result(s);
    for (unsigned int i = 0; i < result.length(); ++i) {
        char c = result[i];
        if (c >= from && c <= to) result[i] = static_cast<char>(c + delta);
    }
    return result;
}

}  // namespace

void KvQoDownloadUtil::asciiToUnicode(char* out, KvSimpleString text) {
    unsigned int n = text.length();
    // Little-endian units: the character, then 0; on a big-endian build, the other way round.
    int low = isBigEndian() ? 1 : 0;
    for (unsigned int i = 0; i < n; ++i) {
        out[2 * static_cast<size_t>(i) + low] = text[i];
        out[2 * static_cast<size_t>(i) + 1 - low] = 0;
    }
}

KvSimpleString KvQoDownloadUtil::upperCase(KvSimpleString const& s) {
    return mapRange(s, 'a', 'z', 'A' - 'a');
}

KvSimpleString KvQoDownloadUtil::lowerCase(KvSimpleString const& s) {
    return mapRange(s, 'A', 'Z', 'a' - 'A');
}

KvSimpleString KvQoDownloadUtil::ulToString(unsigned int v) {
    char buf[kNumberBufferSize];
    snprintf(buf, sizeof buf, "%lu", static_cast<unsigned long>(v));
    return KvSimpleString(buf, KvSimpleString::npos);
}

int KvQoDownloadUtil::hexToInt(KvSimpleString const& s) {
    // Accumulated unsigned so that overflow wraps modulo 2^32 instead of being undefined.
    unsigned int value = 0;
    for (unsigned int i = 0; i < s.length(); ++i) {
        value = value * 16 + static_cast<unsigned int>(charToInt(s[i]));
    }
    return static_cast<int>(value);
}

KvSimpleString KvQoDownloadUtil::strTrim(KvSimpleString const& s) {
    unsigned int n = s.length();
    unsigned int start = 0;
    while (start < n && isAsciiSpace(s[start])) ++start;
    if (start == n) return KvSimpleString();
    // s[start] is not blank, so the backward walk stops at start at the latest.
    unsigned int end = n - 1;
    while (isAsciiSpace(s[end])) --end;
    return s.substr(start, end - start + 1);
}

bool KvQoDownloadUtil::isBigEndian() {
#if defined(__BYTE_ORDER__) && __BYTE_ORDER__ == __ORDER_BIG_ENDIAN__
    return true;
#else
    return false;
#endif
}

unsigned int KvQoDownloadUtil::toBigEndian(unsigned int v) { return isBigEndian() ? v : swap32(v); }

unsigned short KvQoDownloadUtil::toBigEndian(unsigned short v) {
    return isBigEndian() ? v : swap16(v);
}

unsigned int KvQoDownloadUtil::toLittleEndian(unsigned int v) {
    return isBigEndian() ? swap32(v) : v;
}

unsigned short KvQoDownloadUtil::toLittleEndian(unsigned short v) {
    return isBigEndian() ? swap16(v) : v;
}

}  // namespace QZ_HTTP
