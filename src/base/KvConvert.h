#ifndef QZHTTP_BASE_KVCONVERT_H
#define QZHTTP_BASE_KVCONVERT_H

namespace QZ_HTTP {

// The library's version text, "1.0.0.0000".
char const* KvGetVersion();

// Writes exactly 4 * ceil(len / 3) Base64 characters to out, no terminator.
void base64_encode(char const* data, char* out, int len);
// Decodes len characters, skipping every byte outside the alphabet; returns bytes written.
int base64_decode(char const* data, char* out, int len);
// Value of one hexadecimal digit; any other character gives 0.
int charToInt(char c);

}  // namespace QZ_HTTP

#endif
