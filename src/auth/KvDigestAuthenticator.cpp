#include "auth/KvDigestAuthenticator.h"

#include <climits>
#include <cstdio>
#include <cstring>
#include <initializer_list>
#include <string>

#include "base/KvConvert.h"

#include <openssl/evp.h>
#include <openssl/rand.h>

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

bool isControl(unsigned char c) { return c < 0x20 || c == 0x7F; }

// A value holding a control character could add lines to our request header.
bool hasControlChar(char const* s) {
    for (; s != nullptr && *s != '\0'; ++s) {
        if (isControl(static_cast<unsigned char>(*s))) return true;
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

// Writes the n bytes as 2 * n lower-case hexadecimal characters, no terminator.
void writeHex(char* out, unsigned char const* bytes, size_t n) {
    static char const kDigits[] = "0123456789abcdef";
    for (size_t i = 0; i < n; ++i) {
        out[2 * i] = kDigits[bytes[i] >> 4];
        out[2 * i + 1] = kDigits[bytes[i] & 0x0F];
    }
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
    writeHex(out, digest, MD5_DIGEST_LENGTH);
    out[kHexDigestLength] = '\0';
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

// --- The modern profile ---

// The token characters of RFC 9110 section 5.6.2.
bool isTchar(unsigned char c) {
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
    return c != '\0' && strchr("!#$%&'*+-.^_`|~", c) != nullptr;
}

bool equalsNoCase(std::string const& a, char const* b) {
    size_t const n = strlen(b);
    if (a.size() != n) return false;
    for (size_t i = 0; i < n; ++i) {
        if (toLowerAscii(a[i]) != toLowerAscii(b[i])) return false;
    }
    return true;
}

// The parameters of one challenge that the modern profile uses.
struct ParsedChallenge {
    enum { kRealm, kNonce, kOpaque, kQop, kAlgorithm, kStale, kCount };
    std::string values[kCount];
    bool present[kCount] = {};
};

char const* const kParamNames[ParsedChallenge::kCount] = {"realm", "nonce",     "opaque",
                                                          "qop",   "algorithm", "stale"};

// Reads a quoted string at p (just after the opening quote) into value. Returns the position
// after the closing quote, null when the text ends first or a character is a control one.
char const* readQuoted(char const* p, std::string& value) {
    for (;;) {
        unsigned char c = static_cast<unsigned char>(*p);
        if (c == '\0') return nullptr;
        if (c == '"') return p + 1;
        if (c == '\\') {
            c = static_cast<unsigned char>(*++p);
            if (c == '\0') return nullptr;
        }
        if (isControl(c)) return nullptr;
        value += static_cast<char>(c);
        ++p;
    }
}

// Parses the challenge value at s into out; false when it is malformed or repeats a
// parameter used here. One pass over the text.
bool parseChallenge(char const* s, ParsedChallenge& out) {
    if (s == nullptr) return false;
    char const* p = s + skip_lws(s);
    static char const kWord[] = "digest";
    for (size_t i = 0; i + 1 < sizeof(kWord); ++i, ++p) {
        if (toLowerAscii(*p) != kWord[i]) return false;  // also stops at the end of s
    }
    if (*p != '\0' && !isAsciiSpace(*p)) return false;
    std::string name, value;
    bool first = true;
    for (;;) {
        p += skip_lws(p);
        if (*p == ',') {  // empty list elements are allowed
            ++p;
            continue;
        }
        if (*p == '\0') return true;
        char const* const nameBegin = p;
        while (isTchar(static_cast<unsigned char>(*p))) ++p;
        if (p == nameBegin) return false;
        name.assign(nameBegin, p);
        int const blanks = skip_lws(p);
        p += blanks;
        if (*p != '=') {
            // After a comma a token alone, or followed by a blank and more, is the scheme
            // word of the next challenge; anything else is malformed.
            bool const nextScheme = *p == '\0' || *p == ',' || blanks > 0;
            return !first && nextScheme;
        }
        first = false;
        ++p;
        p += skip_lws(p);
        value.clear();
        if (*p == '"') {
            p = readQuoted(p + 1, value);
            if (p == nullptr) return false;
        } else {
            char const* const valueBegin = p;
            while (isTchar(static_cast<unsigned char>(*p))) ++p;
            if (p == valueBegin) return false;
            value.assign(valueBegin, p);
        }
        for (int i = 0; i < ParsedChallenge::kCount; ++i) {
            if (!equalsNoCase(name, kParamNames[i])) continue;
            if (out.present[i]) return false;  // which of the two would the server mean?
            out.present[i] = true;
            out.values[i].swap(value);
            break;
        }
        p += skip_lws(p);
        if (*p == ',') {
            ++p;
        } else if (*p != '\0') {
            return false;
        }
    }
}

// Whether the comma-separated qop list offers "auth".
bool offersAuth(std::string const& list) { return hasListToken(list.data(), list.size(), "auth"); }

// The strength of a parsed challenge, as ChallengeInfo::strength counts it.
int strengthOf(ParsedChallenge const& c) {
    if (!c.present[ParsedChallenge::kRealm] || !c.present[ParsedChallenge::kNonce]) return 0;
    bool const hasQop = c.present[ParsedChallenge::kQop];
    if (hasQop && !offersAuth(c.values[ParsedChallenge::kQop])) return 0;
    if (!c.present[ParsedChallenge::kAlgorithm]) return 1;
    std::string const& alg = c.values[ParsedChallenge::kAlgorithm];
    if (equalsNoCase(alg, "MD5")) return 1;
    if (!hasQop) return 0;  // the classic form knows MD5 alone
    if (equalsNoCase(alg, "MD5-sess")) return 2;
    if (equalsNoCase(alg, "SHA-256")) return 3;
    if (equalsNoCase(alg, "SHA-256-sess")) return 4;
    return 0;
}

void appendHex(std::string& out, unsigned char const* bytes, size_t n) {
    size_t const at = out.size();
    out.resize(at + 2 * n);
    writeHex(&out[at], bytes, n);
}

// The hash of the pieces joined by colons, in lower-case hex; false when OpenSSL fails.
bool hashHex(EVP_MD const* md, std::initializer_list<std::string const*> pieces, std::string& out) {
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    if (ctx == nullptr) return false;
    bool ok = md != nullptr && EVP_DigestInit_ex(ctx, md, nullptr) == 1;
    bool first = true;
    for (std::string const* piece : pieces) {
        if (!first) ok = ok && EVP_DigestUpdate(ctx, ":", 1) == 1;
        first = false;
        ok = ok && EVP_DigestUpdate(ctx, piece->data(), piece->size()) == 1;
    }
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int n = 0;
    ok = ok && EVP_DigestFinal_ex(ctx, digest, &n) == 1;
    EVP_MD_CTX_free(ctx);
    if (!ok) return false;
    out.clear();
    appendHex(out, digest, n);
    return true;
}

// name="value" with " and \ escaped, after a comma unless it is the first parameter.
void appendQuoted(std::string& out, char const* name, std::string const& value) {
    if (!out.empty()) out += ", ";
    out += name;
    out += "=\"";
    for (char c : value) {
        if (c == '"' || c == '\\') out += '\\';
        out += c;
    }
    out += '"';
}

void appendBare(std::string& out, char const* name, std::string const& value) {
    out += ", ";
    out += name;
    out += '=';
    out += value;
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

KvDigestAuthenticator::ChallengeInfo KvDigestAuthenticator::inspect(char const* challenge) {
    ChallengeInfo info{0, false, false, KvSimpleString(), KvSimpleString()};
    ParsedChallenge parsed;
    if (!parseChallenge(challenge, parsed)) return info;
    std::string const& realm = parsed.values[ParsedChallenge::kRealm];
    std::string const& nonce = parsed.values[ParsedChallenge::kNonce];
    if (realm.size() > kMaxResultLength || nonce.size() > kMaxResultLength) return info;
    info.strength = strengthOf(parsed);
    info.stale = equalsNoCase(parsed.values[ParsedChallenge::kStale], "true");
    info.qopAuth =
        parsed.present[ParsedChallenge::kQop] && offersAuth(parsed.values[ParsedChallenge::kQop]);
    info.realm.assign(realm.data(), realm.data() + realm.size());
    info.nonce.assign(nonce.data(), nonce.data() + nonce.size());
    return info;
}

int KvDigestAuthenticator::answerModern(char const* challenge, char const* username,
                                        char const* password, char const* method, char const* uri,
                                        unsigned int nonceCount, char const* cnonce,
                                        KvSimpleString& result) const {
    if (username == nullptr || password == nullptr || method == nullptr || uri == nullptr ||
        hasControlChar(username) || hasControlChar(uri)) {
        return 0;
    }
    ParsedChallenge parsed;
    if (!parseChallenge(challenge, parsed)) return 0;
    int const strength = strengthOf(parsed);
    if (strength == 0) return 0;
    bool const withQop = parsed.present[ParsedChallenge::kQop];
    if (withQop && (cnonce == nullptr || *cnonce == '\0' || hasControlChar(cnonce))) return 0;

    std::string const user(username), pass(password), meth(method), path(uri);
    std::string const& realm = parsed.values[ParsedChallenge::kRealm];
    std::string const& nonce = parsed.values[ParsedChallenge::kNonce];
    EVP_MD const* const md = strength >= 3 ? EVP_sha256() : EVP_md5();
    std::string ha1, ha2, response;
    if (!hashHex(md, {&user, &realm, &pass}, ha1) || !hashHex(md, {&meth, &path}, ha2)) return 0;

    std::string text;
    appendQuoted(text, "username", user);
    appendQuoted(text, "realm", realm);
    appendQuoted(text, "nonce", nonce);
    appendQuoted(text, "uri", path);
    if (withQop) {
        std::string const cn(cnonce), qop("auth");
        char nc[9];
        snprintf(nc, sizeof(nc), "%08x", nonceCount);
        std::string const ncText(nc);
        if (strength == 2 || strength == 4) {
            std::string const base = ha1;
            if (!hashHex(md, {&base, &nonce, &cn}, ha1)) return 0;
        }
        if (!hashHex(md, {&ha1, &nonce, &ncText, &cn, &qop, &ha2}, response)) return 0;
        if (parsed.present[ParsedChallenge::kAlgorithm]) {
            appendBare(text, "algorithm", parsed.values[ParsedChallenge::kAlgorithm]);
        }
        appendQuoted(text, "response", response);
        appendBare(text, "qop", qop);
        appendBare(text, "nc", ncText);
        appendQuoted(text, "cnonce", cn);
    } else {
        if (!hashHex(md, {&ha1, &nonce, &ha2}, response)) return 0;
        appendQuoted(text, "response", response);
    }
    if (parsed.present[ParsedChallenge::kOpaque]) {
        appendQuoted(text, "opaque", parsed.values[ParsedChallenge::kOpaque]);
    }
    if (text.size() > kMaxResultLength) return 0;
    result.assign(text.data(), text.data() + text.size());
    return 1;
}

KvSimpleString KvDigestAuthenticator::makeCnonce() {
    unsigned char bytes[16];
    if (RAND_bytes(bytes, sizeof(bytes)) != 1) return KvSimpleString();
    std::string text;
    appendHex(text, bytes, sizeof(bytes));
    return KvSimpleString(text.c_str());
}

KvDigestAuthenticator::~KvDigestAuthenticator() { _discardValues(); }

}  // namespace QZ_HTTP
