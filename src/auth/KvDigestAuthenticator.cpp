#include "auth/KvDigestAuthenticator.h"

#include <climits>
#include <cstring>
#include <string>

#include "base/KvConvert.h"

#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
#include <openssl/md5.h>
#pragma GCC diagnostic pop

namespace QZ_HTTP {

namespace {

// Length of the scheme word "Digest" that begins every challenge value.
const size_t kSchemeWordLength = 6;
// Characters of an MD5 digest written in hexadecimal.
const size_t kHexDigestLength = 32;
// The length is returned as an int.
const size_t kMaxResultLength = static_cast<size_t>(INT_MAX);

// A value holding a control character could add lines to our request header.
bool hasControlChar(char const* s) {
    for (; s != nullptr && *s != '\0'; ++s) {
        unsigned char const c = static_cast<unsigned char>(*s);
        if (c < 0x20 || c == 0x7F) return true;
    }
    return false;
}

// Reads name="value" at s into *target. Returns the characters consumed up to
// and including the closing quote, 0 when s does not start with name, -1 when
// the name is not followed by "=" and a closed quoted value.
int getQuotedParam(char const* s, char const* name, char** target) {
    size_t const nameLen = strlen(name);
    for (size_t i = 0; i < nameLen; ++i) {
        if (toLowerAscii(s[i]) != name[i]) return 0;  // also stops at the end of s
    }
    char const* p = s + nameLen;
    if (*p == '\0') return -1;
    p += skip_lws(p);
    if (*p != '=') return -1;
    if (*++p == '\0') return -1;
    p += skip_lws(p);
    if (*p != '"') return -1;
    if (*++p == '\0') return -1;
    char const* const end = strchr(p, '"');
    if (end == nullptr) return -1;
    delete[] * target;  // a repeated parameter replaces the earlier value
    *target = strdupdelim(p, end);
    return static_cast<int>(end + 1 - s);
}

// Writes the 16 digest bytes as 32 lowercase hexadecimal characters and a NUL.
void hexDigest(char* out, unsigned char const* digest) {
    static char const kDigits[] = "0123456789abcdef";
    for (int i = 0; i < MD5_DIGEST_LENGTH; ++i) {
        out[2 * i] = kDigits[digest[i] >> 4];
        out[2 * i + 1] = kDigits[digest[i] & 0x0F];
    }
    out[kHexDigestLength] = '\0';
}

// MD5 over the pieces joined by colons, as 32 hexadecimal characters into out.
void md5Hex(char* out, char const* const* pieces, int count) {
    unsigned char digest[MD5_DIGEST_LENGTH];
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
    MD5_CTX ctx;
    MD5_Init(&ctx);
    for (int i = 0; i < count; ++i) {
        if (i > 0) MD5_Update(&ctx, ":", 1);
        MD5_Update(&ctx, pieces[i], strlen(pieces[i]));
    }
    MD5_Final(digest, &ctx);
#pragma GCC diagnostic pop
    hexDigest(out, digest);
}

// Moves p past an unknown parameter's "=" and quoted value. Returns null when
// the text ends first.
char const* skipOtherParam(char const* p) {
    p = strchr(p, '=');
    if (p == nullptr || *++p == '\0') return nullptr;
    p += skip_lws(p);
    if (*p == '"') {
        p = strchr(p + 1, '"');
        if (p == nullptr) return nullptr;
        ++p;
    }
    return p;
}

void appendParam(std::string& out, char const* name, char const* value) {
    if (!out.empty()) out += ", ";
    out += name;
    out += "=\"";
    out += value;
    out += '"';
}

}  // namespace

char* strdupdelim(char const* begin, char const* end) {
    size_t const n = static_cast<size_t>(end - begin);
    char* copy = new char[n + 1];
    memcpy(copy, begin, n);
    copy[n] = '\0';
    return copy;
}

int skip_lws(char const* s) {
    int n = 0;
    while (isAsciiSpace(s[n])) ++n;
    return n;
}

KvDigestAuthenticator::KvDigestAuthenticator() : realm(nullptr), opaque(nullptr), nonce(nullptr) {
    char const* const names[3] = {"realm", "opaque", "nonce"};
    char** const targets[3] = {&realm, &opaque, &nonce};
    for (int i = 0; i < 3; ++i) {
        strncpy(params[i].name, names[i], sizeof(params[i].name) - 1);
        params[i].name[sizeof(params[i].name) - 1] = '\0';
        params[i].target = targets[i];
    }
}

void KvDigestAuthenticator::_discardValues() {
    delete[] realm;
    delete[] opaque;
    delete[] nonce;
    realm = opaque = nonce = nullptr;
}

// Takes realm, opaque and nonce out of the parameter list at p. Returns false
// when one of them is malformed.
bool KvDigestAuthenticator::_parseParams(char const* p) {
    for (;;) {
        p += skip_lws(p);
        int matched = 0;
        for (DigestParam& param : params) {
            matched = getQuotedParam(p, param.name, param.target);
            if (matched < 0) return false;
            if (matched > 0) break;
        }
        if (matched > 0) {
            p += matched;
        } else {
            p = skipOtherParam(p);
            if (p == nullptr) return true;
        }
        p = strchr(p, ',');
        if (p == nullptr || *++p == '\0') return true;
    }
}

int KvDigestAuthenticator::authenticate(char const* challenge, char const* username,
                                        char const* password, char const* requestMethod,
                                        char const* uri, KvSimpleString& result,
                                        void* /*reserved*/) {
    _discardValues();
    if (challenge == nullptr) return 0;
    if (strlen(challenge) > kSchemeWordLength && !_parseParams(challenge + kSchemeWordLength)) {
        _discardValues();
        return 0;
    }
    if (realm == nullptr || nonce == nullptr || username == nullptr || password == nullptr ||
        requestMethod == nullptr || uri == nullptr || hasControlChar(realm) ||
        hasControlChar(nonce) || hasControlChar(opaque)) {
        _discardValues();
        return 0;
    }

    char ha1[kHexDigestLength + 1], ha2[kHexDigestLength + 1], response[kHexDigestLength + 1];
    char const* const a1[] = {username, realm, password};
    char const* const a2[] = {requestMethod, uri};
    md5Hex(ha1, a1, 3);
    md5Hex(ha2, a2, 2);
    char const* const answer[] = {ha1, nonce, ha2};
    md5Hex(response, answer, 3);

    std::string text;
    appendParam(text, "username", username);
    appendParam(text, "realm", realm);
    appendParam(text, "nonce", nonce);
    appendParam(text, "uri", uri);
    appendParam(text, "response", response);
    if (opaque != nullptr) appendParam(text, "opaque", opaque);
    if (text.size() > kMaxResultLength) return 0;

    result.assign(text.data(), text.data() + text.size());
    return static_cast<int>(result.length());
}

KvDigestAuthenticator::~KvDigestAuthenticator() { _discardValues(); }

}  // namespace QZ_HTTP
