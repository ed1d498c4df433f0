#include "auth/KvNTLMAuthenticator.h"

#include <cctype>
#include <cstring>
#include <vector>

#include "base/KvConvert.h"
#include "base/KvQoDownloadUtil.h"

#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
#include <openssl/des.h>
#include <openssl/md4.h>
#pragma GCC diagnostic pop

namespace QZ_HTTP {

namespace {

const unsigned int kType1HeaderSize = 32;
const unsigned int kType3HeaderSize = 64;
// Bytes of the type-2 message that are read: header up to the end of the nonce.
const unsigned int kType2MinSize = 40;
const unsigned int kType2FlagsOffset = 20;
const unsigned int kType2NonceOffset = 24;
const unsigned int kNonceSize = 8;
const unsigned int kResponseSize = 24;
const unsigned int kHashSize = 21;  // three 7-byte DES keys
// The LM hash takes at most this many password characters.
const unsigned int kLmPasswordLength = 14;
const unsigned int kType1Flags = 0xB203;
const unsigned int kType3Flags = 0x8201;
// Type-2 flags asking for 8-bit (OEM) texts: always sign, NTLM, request target, OEM.
const unsigned short kOemFlags = 0x8206;
// Messages whose Base64 text would not fit an int length are not built.
const size_t kMaxMessageBytes = 0x5FFFFFF0u;
// The fixed plaintext of the LAN Manager hash.
const unsigned char kLmMagic[8] = {'K', 'G', 'S', '!', '@', '#', '$', '%'};
const char kSignature[8] = "NTLMSSP";

void put16(unsigned char* at, size_t v) {
    unsigned short const le =
        KvQoDownloadUtil::toLittleEndian(static_cast<unsigned short>(v & 0xFFFF));
    memcpy(at, &le, sizeof(le));
}

void put32(unsigned char* at, size_t v) {
    unsigned int const le =
        KvQoDownloadUtil::toLittleEndian(static_cast<unsigned int>(v & 0xFFFFFFFFu));
    memcpy(at, &le, sizeof(le));
}

// Field group of a text or response: length, length again, offset.
void putField(unsigned char* at, size_t length, size_t offset) {
    put16(at, length);
    put16(at + 2, length);
    put32(at + 4, offset);
}

// The text's bytes as 16-bit little-endian units, no character-set conversion.
std::vector<unsigned char> utf16le(KvSimpleString const& text) {
    std::vector<unsigned char> wide(2 * static_cast<size_t>(text.length()));
    if (!wide.empty()) KvQoDownloadUtil::asciiToUnicode(reinterpret_cast<char*>(wide.data()), text);
    return wide;
}

// A text as placed in the type-3 payload: 8-bit as is, or widened to UTF-16LE.
std::vector<unsigned char> payloadText(KvSimpleString const& text, bool oem) {
    if (oem) return std::vector<unsigned char>(text.c_str(), text.c_str() + text.length());
    return utf16le(text);
}

}  // namespace

KvNTLMAuthenticator::KvNTLMAuthenticator() {}

int KvNTLMAuthenticator::authenticate(char const* /*challenge*/, char const* /*username*/,
                                      char const* /*password*/, char const* /*requestMethod*/,
                                      char const* /*uri*/, KvSimpleString& /*result*/,
                                      void* /*reserved*/) {
    return 0;
}

KvNTLMAuthenticator::~KvNTLMAuthenticator() {}

KvSimpleString KvNTLMAuthenticator::getMsg1(KvSimpleString domain, KvSimpleString host) {
    KvSimpleString const d = KvQoDownloadUtil::upperCase(domain);
    KvSimpleString const h = KvQoDownloadUtil::upperCase(host);
    size_t const dLen = d.length(), hLen = h.length();
    if (dLen + hLen > kMaxMessageBytes) return KvSimpleString();

    std::vector<unsigned char> msg(kType1HeaderSize + hLen + dLen, 0);
    memcpy(msg.data(), kSignature, sizeof(kSignature));
    put32(&msg[8], 1);
    put32(&msg[12], kType1Flags);
    putField(&msg[16], dLen, kType1HeaderSize + hLen);
    putField(&msg[24], hLen, kType1HeaderSize);
    memcpy(msg.data() + kType1HeaderSize, h.c_str(), hLen);
    memcpy(msg.data() + kType1HeaderSize + hLen, d.c_str(), dLen);
    return base64String(msg.data(), msg.size());
}

void KvNTLMAuthenticator::_setup_des_key(unsigned char* key56, des_ks_struct* ks) {
    DES_cblock key;
    key[0] = key56[0];
    for (int i = 1; i < 7; ++i) {
        key[i] = static_cast<unsigned char>(((key56[i - 1] << (8 - i)) | (key56[i] >> i)) & 0xFF);
    }
    key[7] = static_cast<unsigned char>((key56[6] << 1) & 0xFF);
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
    DES_set_odd_parity(&key);
    DES_set_key(&key, ks);
#pragma GCC diagnostic pop
}

void KvNTLMAuthenticator::_encrypt_block(unsigned char* key56, unsigned char* plain,
                                         unsigned char* result) {
    DES_key_schedule ks;
    _setup_des_key(key56, &ks);
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
    DES_ecb_encrypt(reinterpret_cast<const_DES_cblock*>(plain),
                    reinterpret_cast<DES_cblock*>(result), &ks, DES_ENCRYPT);
#pragma GCC diagnostic pop
}

void KvNTLMAuthenticator::_calc_resp(unsigned char* keys, unsigned char* plain,
                                     unsigned char* results) {
    for (int i = 0; i < 3; ++i) _encrypt_block(keys + 7 * i, plain, results + 8 * i);
}

KvSimpleString KvNTLMAuthenticator::getMsg3(KvSimpleString domain, KvSimpleString host,
                                            KvSimpleString user, KvSimpleString password,
                                            KvSimpleString type2) {
    // The server's type-2 message: without its first 40 bytes there is no nonce.
    if (type2.length() > kMaxMessageBytes) return KvSimpleString();
    std::vector<unsigned char> challenge((type2.length() + 3) / 4 * 3 + 1);
    int const decoded = base64_decode(type2.c_str(), reinterpret_cast<char*>(challenge.data()),
                                      static_cast<int>(type2.length()));
    if (decoded < static_cast<int>(kType2MinSize)) return KvSimpleString();
    unsigned char nonce[kNonceSize];
    memcpy(nonce, &challenge[kType2NonceOffset], kNonceSize);
    unsigned short const flags = static_cast<unsigned short>(
        challenge[kType2FlagsOffset] | (challenge[kType2FlagsOffset + 1] << 8));

    unsigned char lmResp[kResponseSize], ntResp[kResponseSize];
    _lmResponse(password, nonce, lmResp);
    _ntResponse(password, nonce, ntResp);

    bool const oem = flags == kOemFlags;
    std::vector<unsigned char> const d = payloadText(domain, oem);
    std::vector<unsigned char> const u = payloadText(user, oem);
    std::vector<unsigned char> const h = payloadText(host, oem);
    size_t const s = d.size() + u.size() + h.size();
    if (s > kMaxMessageBytes) return KvSimpleString();

    std::vector<unsigned char> msg(kType3HeaderSize + s + 2 * kResponseSize, 0);
    memcpy(msg.data(), kSignature, sizeof(kSignature));
    put32(&msg[8], 3);
    putField(&msg[12], kResponseSize, kType3HeaderSize + s);
    putField(&msg[20], kResponseSize, kType3HeaderSize + s + kResponseSize);
    putField(&msg[28], d.size(), kType3HeaderSize);
    putField(&msg[36], u.size(), kType3HeaderSize + d.size());
    putField(&msg[44], h.size(), kType3HeaderSize + d.size() + u.size());
    put32(&msg[52], 0);
    put32(&msg[56], msg.size());
    put32(&msg[60], kType3Flags);
    unsigned char* p = msg.data() + kType3HeaderSize;
    if (!d.empty()) memcpy(p, d.data(), d.size());
    if (!u.empty()) memcpy(p + d.size(), u.data(), u.size());
    if (!h.empty()) memcpy(p + d.size() + u.size(), h.data(), h.size());
    memcpy(p + s, lmResp, kResponseSize);
    memcpy(p + s + kResponseSize, ntResp, kResponseSize);
    return base64String(msg.data(), msg.size());
}

void KvNTLMAuthenticator::_lmResponse(KvSimpleString const& password, unsigned char* nonce,
                                      unsigned char* response) {
    unsigned char pw[kLmPasswordLength] = {0};
    for (unsigned int i = 0; i < kLmPasswordLength && i < password.length(); ++i) {
        pw[i] = static_cast<unsigned char>(toupper(static_cast<unsigned char>(password[i])));
    }
    unsigned char hash[kHashSize] = {0};
    unsigned char magic[sizeof(kLmMagic)];  // DES takes its plaintext through a non-const pointer
    memcpy(magic, kLmMagic, sizeof(magic));
    for (int half = 0; half < 2; ++half) _encrypt_block(pw + 7 * half, magic, hash + 8 * half);
    _calc_resp(hash, nonce, response);
}

void KvNTLMAuthenticator::_ntResponse(KvSimpleString const& password, unsigned char* nonce,
                                      unsigned char* response) {
    std::vector<unsigned char> const wide = utf16le(password);
    unsigned char hash[kHashSize] = {0};
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
    MD4_CTX ctx;
    MD4_Init(&ctx);
    MD4_Update(&ctx, wide.data(), wide.size());
    MD4_Final(hash, &ctx);
#pragma GCC diagnostic pop
    _calc_resp(hash, nonce, response);
}

}  // namespace QZ_HTTP
