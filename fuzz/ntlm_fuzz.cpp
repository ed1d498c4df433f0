// The NTLM type-3 builder from a random type-2 text (and the type-1 builder):
// the message decodes to the layout of the type-3 message, its texts in 8-bit
// or UTF-16LE form as the type-2 flags ask, no message comes from a type-2
// message shorter than its nonce, and the builder is a pure function.
// The NTLMv2 builder (pinned client challenge and time) answers the same type-2
// text with nothing or with the Base64 text of a type-3 message whose fields lie
// within it and whose NTLMv2 blob carries the type-2's target information.

#include <fuzzer/FuzzedDataProvider.h>

#include <string>

#include "FuzzSupport.h"
#include "auth/KvNTLMAuthenticator.h"

using namespace QZ_HTTP;
using qzfuzz::kv;
using qzfuzz::str;

namespace {

// Lenient Base64 decoding written here: bytes outside the alphabet are skipped.
std::string fromBase64(std::string const& text) {
    static std::string const kAlphabet =
        "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    unsigned int acc = 0;
    int bits = 0;
    for (char c : text) {
        size_t v = kAlphabet.find(c);
        if (c == '\0' || v == std::string::npos) continue;
        acc = (acc << 6) | static_cast<unsigned int>(v);
        bits += 6;
        if (bits >= 8) {
            bits -= 8;
            out += static_cast<char>((acc >> bits) & 0xFF);
        }
    }
    return out;
}

unsigned int le16(std::string const& m, size_t at) {
    return static_cast<unsigned char>(m[at]) | static_cast<unsigned char>(m[at + 1]) << 8;
}

unsigned int le32(std::string const& m, size_t at) { return le16(m, at) | le16(m, at + 2) << 16; }

std::string wide(std::string const& s) {
    std::string out;
    for (char c : s) {
        out += c;
        out += '\0';
    }
    return out;
}

void checkField(std::string const& m, size_t at, size_t length, size_t offset) {
    FUZZ_CHECK(le16(m, at) == (length & 0xFFFF) && le16(m, at + 2) == (length & 0xFFFF));
    FUZZ_CHECK(le32(m, at + 4) == offset);
}

void checkType3(std::string const& text, std::string const& domain, std::string const& host,
                std::string const& user, bool oem) {
    // Base64 of the whole message: only alphabet characters and padding.
    FUZZ_CHECK(text.size() % 4 == 0);
    std::string m = fromBase64(text);
    std::string d = oem ? domain : wide(domain);
    std::string u = oem ? user : wide(user);
    std::string h = oem ? host : wide(host);
    size_t s = d.size() + u.size() + h.size();
    FUZZ_CHECK(m.size() == 64 + s + 48);
    FUZZ_CHECK(m.compare(0, 8, std::string("NTLMSSP\0", 8)) == 0);
    FUZZ_CHECK(le32(m, 8) == 3);
    checkField(m, 12, 24, 64 + s);
    checkField(m, 20, 24, 64 + s + 24);
    checkField(m, 28, d.size(), 64);
    checkField(m, 36, u.size(), 64 + d.size());
    checkField(m, 44, h.size(), 64 + d.size() + u.size());
    FUZZ_CHECK(le32(m, 52) == 0);
    FUZZ_CHECK(le32(m, 56) == m.size());
    FUZZ_CHECK(le32(m, 60) == 0x8201);
    FUZZ_CHECK(m.compare(64, s, d + u + h) == 0);
}

void checkType1(std::string const& text, std::string const& domain, std::string const& host) {
    std::string m = fromBase64(text);
    FUZZ_CHECK(m.size() == 32 + domain.size() + host.size());
    FUZZ_CHECK(m.compare(0, 8, std::string("NTLMSSP\0", 8)) == 0);
    FUZZ_CHECK(le32(m, 8) == 1 && le32(m, 12) == 0xB203);
    checkField(m, 16, domain.size(), 32 + host.size());
    checkField(m, 24, host.size(), 32);
}

void pinnedSource(unsigned char clientChallenge[8], unsigned long long* fileTime) {
    for (int i = 0; i < 8; ++i) clientChallenge[i] = static_cast<unsigned char>(0xa0 + i);
    *fileTime = 0x0123456789abcdefULL;
}

bool isBase64(std::string const& text) {
    if (text.size() % 4 != 0) return false;
    size_t const pad = text.find('=');
    if (pad != std::string::npos && pad + 2 < text.size()) return false;
    for (size_t i = 0; i < text.size(); ++i) {
        char const c = text[i];
        bool const alpha = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') ||
                           (c >= '0' && c <= '9') || c == '+' || c == '/';
        if (!(alpha || (c == '=' && i >= pad))) return false;
    }
    return true;
}

// The bytes of the field group (length, maximum length, offset) at at, which lie
// within m; the library writes the maximum length equal to the length.
std::string fieldWithin(std::string const& m, size_t at, bool ours = true) {
    size_t const length = le16(m, at), offset = le32(m, at + 4);
    if (ours) FUZZ_CHECK(le16(m, at + 2) == length);
    FUZZ_CHECK(offset <= m.size() && length <= m.size() - offset);
    return m.substr(offset, length);
}

void checkType3v2(std::string const& text, std::string const& type2, std::string const& domain,
                  std::string const& host, std::string const& user) {
    // Only a type-2 message (signature, type 2, fields up to TargetInfo) is answered.
    FUZZ_CHECK(type2.size() >= 48 && type2.compare(0, 8, std::string("NTLMSSP\0", 8)) == 0 &&
               le32(type2, 8) == 2);
    FUZZ_CHECK(isBase64(text));
    std::string const m = fromBase64(text);
    FUZZ_CHECK(m.size() >= 64 && m.compare(0, 8, std::string("NTLMSSP\0", 8)) == 0);
    FUZZ_CHECK(le32(m, 8) == 3);
    std::string const lm = fieldWithin(m, 12), nt = fieldWithin(m, 20);
    FUZZ_CHECK(fieldWithin(m, 28) == wide(domain));
    FUZZ_CHECK(fieldWithin(m, 36) == wide(user));
    FUZZ_CHECK(fieldWithin(m, 44) == wide(host));
    FUZZ_CHECK(fieldWithin(m, 52).empty());  // no session key
    size_t const texts = 2 * (domain.size() + user.size() + host.size());
    FUZZ_CHECK(m.size() == 64 + texts + lm.size() + nt.size());
    std::string const clientChallenge = "\xa0\xa1\xa2\xa3\xa4\xa5\xa6\xa7";
    FUZZ_CHECK(lm.size() == 24 && lm.substr(16) == clientChallenge);
    // NTProofStr, then the blob: 01 01, zeros, timestamp, client challenge, zeros,
    // the target information as sent (empty when its length is 0), zeros.
    size_t const infoLength = le16(type2, 40);
    std::string const info = infoLength == 0 ? std::string() : fieldWithin(type2, 40, false);
    FUZZ_CHECK(nt.size() == 16 + 28 + info.size() + 4);
    FUZZ_CHECK(nt.compare(16, 8, std::string("\x01\x01\0\0\0\0\0\0", 8)) == 0);
    FUZZ_CHECK(nt.compare(32, 8, clientChallenge) == 0);
    FUZZ_CHECK(nt.compare(44, info.size(), info) == 0);
    FUZZ_CHECK(le32(nt, 40) == 0 && le32(nt, nt.size() - 4) == 0);
}

std::string upper(std::string s) {
    for (char& c : s)
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    return s;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(uint8_t const* data, size_t size) {
    FuzzedDataProvider fdp(data, size);
    std::string domain = fdp.ConsumeRandomLengthString(64);
    std::string host = fdp.ConsumeRandomLengthString(64);
    std::string user = fdp.ConsumeRandomLengthString(64);
    std::string password = fdp.ConsumeRandomLengthString(64);
    std::string type2 = fdp.ConsumeRemainingBytesAsString();

    KvNTLMAuthenticator ntlm;
    std::string msg3 = str(ntlm.getMsg3(kv(domain), kv(host), kv(user), kv(password), kv(type2)));
    std::string decoded = fromBase64(type2);
    if (decoded.size() < 40) {
        FUZZ_CHECK(msg3.empty());  // no nonce, no answer
    } else {
        bool oem = le16(decoded, 20) == 0x8206;
        checkType3(msg3, domain, host, user, oem);
        // The answer depends on the arguments alone; only the nonce of the type-2
        // message enters the responses.
        FUZZ_CHECK(str(ntlm.getMsg3(kv(domain), kv(host), kv(user), kv(password), kv(type2))) ==
                   msg3);
        std::string m = fromBase64(msg3);
        size_t tail = m.size() - 48;
        std::string responses = m.substr(tail);
        KvNTLMAuthenticator other;
        std::string again =
            fromBase64(str(other.getMsg3(kv(""), kv(""), kv(""), kv(password), kv(type2))));
        FUZZ_CHECK(again.size() == 112 && again.substr(64) == responses);
    }

    KvNTLMAuthenticator::setChallengeSource(pinnedSource);
    std::string msg3v2 =
        str(ntlm.getMsg3v2(kv(domain), kv(host), kv(user), kv(password), kv(type2)));
    bool const plainType2 = decoded.size() >= 48 &&
                            decoded.compare(0, 8, std::string("NTLMSSP\0", 8)) == 0 &&
                            le32(decoded, 8) == 2 && le16(decoded, 40) == 0;
    if (plainType2) FUZZ_CHECK(!msg3v2.empty());  // no target information: an empty list
    if (!msg3v2.empty()) {
        checkType3v2(msg3v2, decoded, domain, host, user);
        // With the client challenge and time pinned the answer is a pure function.
        FUZZ_CHECK(str(ntlm.getMsg3v2(kv(domain), kv(host), kv(user), kv(password), kv(type2))) ==
                   msg3v2);
    }

    std::string msg1 = str(ntlm.getMsg1(kv(domain), kv(host)));
    checkType1(msg1, upper(domain), upper(host));
    return 0;
}
