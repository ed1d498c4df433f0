#include "base/KvConvert.h"

#include <cstring>

namespace {

// The 64 Base64 characters of RFC 4648 followed by the pad character at index 64.
constexpr char kBase64Alphabet[] =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/=";
const int kBase64Pad = 64;
// Longest input whose Base64 text (4/3 of it) still fits an int length.
const size_t kMaxBase64Input = 0x5FFFFFF0u;

// Decoding table indexed by the unsigned input byte: the 6-bit value of each alphabet
// character, -1 for every other byte (the pad included), so such bytes are skipped.
struct Base64DecodeTable {
    signed char value[256];
    constexpr Base64DecodeTable() : value() {
        for (int i = 0; i < 256; ++i) value[i] = -1;
        for (int i = 0; i < kBase64Pad; ++i) {
            value[static_cast<unsigned char>(kBase64Alphabet[i])] = static_cast<signed char>(i);
        }
    }
};
constexpr Base64DecodeTable kBase64Decode;

}  // namespace

// Identification text carried in the library's initialised data; nothing reads it, so it
// is kept by external linkage and the used attribute.
extern "C" {
__attribute__((used)) char qzhttp_state_ident[] = "$State: KV_VERSION_SZ-Build_KV_BUILD_SZ $";
}

namespace QZ_HTTP {

char const* KvGetVersion() { return "1.0.0.0000"; }

void base64_encode(char const* data, char* out, int len) {
    unsigned char const* in = reinterpret_cast<unsigned char const*>(data);
    for (int i = 0, o = 0; i < len; i += 3, o += 4) {
        int rest = len - i;
        unsigned int group = static_cast<unsigned int>(in[i]) << 16;
        if (rest > 1) group |= static_cast<unsigned int>(in[i + 1]) << 8;
        if (rest > 2) group |= in[i + 2];
        out[o] = kBase64Alphabet[(group >> 18) & 0x3F];
        out[o + 1] = kBase64Alphabet[(group >> 12) & 0x3F];
        out[o + 2] = kBase64Alphabet[rest > 1 ? (group >> 6) & 0x3F : kBase64Pad];
        out[o + 3] = kBase64Alphabet[rest > 2 ? group & 0x3F : kBase64Pad];
    }
}

int base64_decode(char const* data, char* out, int len) {
    unsigned char const* in = reinterpret_cast<unsigned char const*>(data);
    unsigned int accumulator = 0;  // unsigned: the left shifts may drop high bits freely
    int pending = 0;
    int written = 0;
    for (int i = 0; i < len; ++i) {
        int value = kBase64Decode.value[in[i]];
        if (value < 0) continue;
        accumulator = (accumulator << 6) | static_cast<unsigned int>(value);
        pending += 6;
        if (pending >= 8) {
            pending -= 8;
            out[written++] = static_cast<char>((accumulator >> pending) & 0xFF);
        }
    }
    return written;
}

KvSimpleString base64String(void const* data, size_t n) {
    if (n == 0 || n > kMaxBase64Input) return KvSimpleString();
    size_t const length = 4 * ((n + 2) / 3);  // at most INT_MAX for n up to kMaxBase64Input
    // Room for the whole text, which is then encoded in place.
    KvSimpleString text;
    text.append(static_cast<int>(length), '\0');
    base64_encode(static_cast<char const*>(data), &text[0], static_cast<int>(n));
    return text;
}

int charToInt(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    return 0;
}

bool sameTextNoCase(std::string_view text, char const* word) {
    size_t i = 0;
    for (; i < text.size() && word[i] != '\0'; ++i)
        if (toLowerAscii(text[i]) != toLowerAscii(word[i])) return false;
    return i == text.size() && word[i] == '\0';
}

bool hasListToken(char const* list, size_t length, char const* token) {
    size_t const n = std::strlen(token);
    size_t at = 0;
    while (at <= length) {
        size_t end = at;
        while (end < length && list[end] != ',') ++end;
        size_t b = at, e = end;
        while (b < e && isAsciiSpace(list[b])) ++b;
        while (e > b && isAsciiSpace(list[e - 1])) --e;
        bool same = e - b == n;
        for (size_t i = 0; same && i < n; ++i)
            same = toLowerAscii(list[b + i]) == toLowerAscii(token[i]);
        if (same) return true;
        at = end + 1;
    }
    return false;
}

}  // namespace QZ_HTTP
