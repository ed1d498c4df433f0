#ifndef QZHTTP_BASE_KVCONVERT_H
#define QZHTTP_BASE_KVCONVERT_H

#include <stddef.h>

#include <string_view>

#include "base/KvSimpleString.h"

namespace QZ_HTTP {

// The library's version text, "1.0.0.0000".
char const* KvGetVersion();

// Writes exactly 4 * ceil(len / 3) Base64 characters to out, no terminator.
void base64_encode(char const* data, char* out, int len);
// Decodes len characters, skipping every byte outside the alphabet; returns bytes written.
int base64_decode(char const* data, char* out, int len);
// The Base64 text of n bytes as a string; empty when it would not fit an int length.
KvSimpleString base64String(void const* data, size_t n);
// Value of one hexadecimal digit; any other character gives 0.
int charToInt(char c);

// Blank of HTTP texts: space, tab, CR or LF.
inline bool isAsciiSpace(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }
// ASCII lower case, every other byte as it is (no locale).
inline char toLowerAscii(char c) {
    return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
}
inline bool isAsciiDigit(char c) { return c >= '0' && c <= '9'; }
// Equal texts, ASCII letters compared without regard to case (header names, tokens).
bool sameTextNoCase(std::string_view text, char const* word);

// Whether the comma-separated list (of a header value: "close, Upgrade", "auth,auth-int")
// holds token, ASCII case ignored and blanks around each item dropped.
bool hasListToken(char const* list, size_t length, char const* token);

}  // namespace QZ_HTTP

#endif
