#include "auth/KvNTLMAuthenticator.h"

#include <atomic>
#include <cctype>
#include <chrono>
#include <cstring>
#include <vector>

#include "base/KvConvert.h"
#include "base/KvQoDownloadUtil.h"

#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
#include <openssl/des.h>
#include <openssl/md4.h>
#pragma GCC diagnostic pop
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/rand.h>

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

// The modern profile (NTLMv2, MS-NLMP 3.3.2).
const unsigned int kFlagUnicode = 0x00000001;
const unsigned int kFlagRequestTarget = 0x00000004;
const unsigned int kFlagNtlm = 0x00000200;
const unsigned int kFlagAlwaysSign = 0x00008000;
const unsigned int kFlagExtendedSessionSecurity = 0x00080000;
const unsigned int kFlagTargetInfo = 0x00800000;
const unsigned int kType1v2Flags =
    kFlagUnicode | kFlagRequestTarget | kFlagNtlm | kFlagAlwaysSign | kFlagExtendedSessionSecurity;
// Type-2 flags that the type-3 message echoes when the server set them.
const unsigned int kType3v2Echoed = kType1v2Flags | kFlagTargetInfo;
// Header up to the end of the TargetInfo fields.
const unsigned int kType2v2MinSize = 48;
const unsigned int kType2TargetInfoOffset = 40;
const unsigned int kMd5Size = 16;
const unsigned int kAvHeaderSize = 4;
const unsigned short kAvEol = 0;
const unsigned short kAvTimestamp = 7;
const unsigned int kTimestampSize = 8;
// Blob header: RespType 1, HiRespType 1, six reserved zero bytes.
const unsigned char kBlobHeader[8] = {1, 1, 0, 0, 0, 0, 0, 0};
// Response and text lengths are 16-bit fields.
const size_t kMaxFieldBytes = 0xFFFF;
// 100 ns units from 1601-01-01 to 1970-01-01.
const unsigned long long kFileTimeOfUnixEpoch = 116444736000000000ULL;

std::atomic<KvNTLMAuthenticator::ChallengeSource> g_challengeSource{nullptr};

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

// The bytes of the server's Base64 type-2 message in `out`; their count, or -1 when the
// text is too long to be a message.
int decodeType2(KvSimpleString const& type2, std::vector<unsigned char>& out) {
    if (type2.length() > kMaxMessageBytes) return -1;
    out.assign((type2.length() + 3) / 4 * 3 + 1, 0);
    return base64_decode(type2.c_str(), reinterpret_cast<char*>(out.data()),
                         static_cast<int>(type2.length()));
}

// A text as placed in the type-3 payload: 8-bit as is, or widened to UTF-16LE.
std::vector<unsigned char> payloadText(KvSimpleString const& text, bool oem) {
    if (oem) return std::vector<unsigned char>(text.c_str(), text.c_str() + text.length());
    return utf16le(text);
}

unsigned int get16(unsigned char const* at) { return at[0] | (at[1] << 8); }

unsigned int get32(unsigned char const* at) {
    return get16(at) | (static_cast<unsigned int>(get16(at + 2)) << 16);
}

// MD4 of the UTF-16LE password (the NT hash): 16 bytes into hash.
void ntHash(KvSimpleString const& password, unsigned char* hash) {
    std::vector<unsigned char> const wide = utf16le(password);
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
    MD4_CTX ctx;
    MD4_Init(&ctx);
    MD4_Update(&ctx, wide.data(), wide.size());
    MD4_Final(hash, &ctx);
#pragma GCC diagnostic pop
}

// HMAC-MD5 of data under key into out (16 bytes); false when libcrypto fails.
bool hmacMd5(unsigned char const* key, size_t keyLength, std::vector<unsigned char> const& data,
             unsigned char* out) {
    unsigned int n = 0;
    return HMAC(EVP_md5(), key, static_cast<int>(keyLength), data.data(), data.size(), out, &n) !=
               nullptr &&
           n == kMd5Size;
}

// The parts of a type-2 message that the NTLMv2 answer needs.
struct Type2v2 {
    unsigned char serverChallenge[kNonceSize] = {};
    unsigned int flags = 0;
    std::vector<unsigned char> targetInfo;  // AV pairs as sent
    bool hasTimestamp = false;
    unsigned char timestamp[kTimestampSize] = {};
};

// Reads the decoded type-2 message m (n bytes); false when it is malformed.
// Only the header, the challenge and the TargetInfo field are read: the other
// fields (target name, context, version) may hold anything.
bool parseType2v2(unsigned char const* m, size_t n, Type2v2& out) {
    if (n < kType2v2MinSize || memcmp(m, kSignature, sizeof(kSignature)) != 0 || get32(m + 8) != 2)
        return false;
    out.flags = get32(m + kType2FlagsOffset);
    memcpy(out.serverChallenge, m + kType2NonceOffset, kNonceSize);
    size_t const length = get16(m + kType2TargetInfoOffset);
    if (length == 0) return true;  // no target information: an empty list in the blob
    size_t const offset = get32(m + kType2TargetInfoOffset + 4);
    if (offset > n || length > n - offset) return false;
    unsigned char const* info = m + offset;
    // AV pairs: id, length, value; the list must end in MsvAvEOL within the field.
    for (size_t at = 0;;) {
        if (length - at < kAvHeaderSize) return false;
        unsigned int const id = get16(info + at), avLength = get16(info + at + 2);
        at += kAvHeaderSize;
        if (id == kAvEol) break;
        if (length - at < avLength) return false;
        if (id == kAvTimestamp) {
            if (avLength != kTimestampSize) return false;
            memcpy(out.timestamp, info + at, kTimestampSize);
            out.hasTimestamp = true;
        }
        at += avLength;
    }
    out.targetInfo.assign(info, info + length);
    return true;
}

// The client challenge and the timestamp: from the installed source, else
// random bytes and the current time. False when no random bytes could be had.
bool challengeAndTime(unsigned char* clientChallenge, unsigned long long* fileTime) {
    KvNTLMAuthenticator::ChallengeSource const source = g_challengeSource.load();
    if (source != nullptr) {
        source(clientChallenge, fileTime);
        return true;
    }
    if (RAND_bytes(clientChallenge, kNonceSize) != 1) return false;
    auto const since1970 = std::chrono::duration_cast<std::chrono::nanoseconds>(
        std::chrono::system_clock::now().time_since_epoch());
    *fileTime = kFileTimeOfUnixEpoch + static_cast<unsigned long long>(since1970.count() / 100);
    return true;
}

// The type-3 message in Base64: header, then the domain, user and workstation texts, then
// the LM and NT responses, with no session key. The callers have bounded the sizes.
KvSimpleString type3Message(std::vector<unsigned char> const& d,
                            std::vector<unsigned char> const& u,
                            std::vector<unsigned char> const& h, unsigned char const* lm,
                            size_t lmSize, unsigned char const* nt, size_t ntSize,
                            unsigned int flags) {
    size_t const s = d.size() + u.size() + h.size();
    std::vector<unsigned char> msg(kType3HeaderSize + s + lmSize + ntSize, 0);
    memcpy(msg.data(), kSignature, sizeof(kSignature));
    put32(&msg[8], 3);
    putField(&msg[12], lmSize, kType3HeaderSize + s);
    putField(&msg[20], ntSize, kType3HeaderSize + s + lmSize);
    putField(&msg[28], d.size(), kType3HeaderSize);
    putField(&msg[36], u.size(), kType3HeaderSize + d.size());
    putField(&msg[44], h.size(), kType3HeaderSize + d.size() + u.size());
    putField(&msg[52], 0, msg.size());  // no session key
    put32(&msg[60], flags);
    unsigned char* p = msg.data() + kType3HeaderSize;
    if (!d.empty()) memcpy(p, d.data(), d.size());
    if (!u.empty()) memcpy(p + d.size(), u.data(), u.size());
    if (!h.empty()) memcpy(p + d.size() + u.size(), h.data(), h.size());
    memcpy(p + s, lm, lmSize);
    memcpy(p + s + lmSize, nt, ntSize);
    return base64String(msg.data(), msg.size());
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

KvSimpleString KvNTLMAuthenticator::getMsg1v2() {
    unsigned char msg[kType1HeaderSize] = {0};
    memcpy(msg, kSignature, sizeof(kSignature));
    put32(&msg[8], 1);
    put32(&msg[12], kType1v2Flags);
    putField(&msg[16], 0, kType1HeaderSize);  // no domain
    putField(&msg[24], 0, kType1HeaderSize);  // no workstation
    return base64String(msg, sizeof(msg));
}

void KvNTLMAuthenticator::setChallengeSource(ChallengeSource source) {
    g_challengeSource.store(source);
}

KvSimpleString KvNTLMAuthenticator::getMsg3v2(KvSimpleString domain, KvSimpleString host,
                                              KvSimpleString user, KvSimpleString password,
                                              KvSimpleString type2) {
    std::vector<unsigned char> challenge;
    int const decoded = decodeType2(type2, challenge);
    Type2v2 t2;
    if (decoded < 0 || !parseType2v2(challenge.data(), static_cast<size_t>(decoded), t2))
        return KvSimpleString();

    std::vector<unsigned char> const d = utf16le(domain);
    std::vector<unsigned char> const u = utf16le(user);
    std::vector<unsigned char> const h = utf16le(host);
    // blob: header, timestamp, client challenge, 4 zero bytes, AV pairs, 4 zero bytes.
    size_t const blobSize = 8 + kTimestampSize + kNonceSize + 4 + t2.targetInfo.size() + 4;
    size_t const ntSize = kMd5Size + blobSize, lmSize = kMd5Size + kNonceSize;
    if (d.size() > kMaxFieldBytes || u.size() > kMaxFieldBytes || h.size() > kMaxFieldBytes ||
        ntSize > kMaxFieldBytes)
        return KvSimpleString();

    unsigned char clientChallenge[kNonceSize];
    unsigned long long fileTime = 0;
    if (!challengeAndTime(clientChallenge, &fileTime)) return KvSimpleString();
    unsigned char timestamp[kTimestampSize];
    if (t2.hasTimestamp) {
        memcpy(timestamp, t2.timestamp, kTimestampSize);
    } else {
        for (unsigned int i = 0; i < kTimestampSize; ++i)
            timestamp[i] = static_cast<unsigned char>((fileTime >> (8 * i)) & 0xFF);
    }

    // NTOWFv2 = HMAC-MD5(NT hash, UTF-16LE(UPPER(user) + domain)).
    unsigned char hash[kMd5Size], key[kMd5Size];
    ntHash(password, hash);
    std::vector<unsigned char> identity = utf16le(KvQoDownloadUtil::upperCase(user));
    identity.insert(identity.end(), d.begin(), d.end());
    if (!hmacMd5(hash, sizeof(hash), identity, key)) return KvSimpleString();

    // serverChallenge + blob, then NTProofStr; the NT response is NTProofStr + blob.
    std::vector<unsigned char> data(t2.serverChallenge, t2.serverChallenge + kNonceSize);
    data.insert(data.end(), kBlobHeader, kBlobHeader + sizeof(kBlobHeader));
    data.insert(data.end(), timestamp, timestamp + kTimestampSize);
    data.insert(data.end(), clientChallenge, clientChallenge + kNonceSize);
    data.insert(data.end(), 4, 0);
    data.insert(data.end(), t2.targetInfo.begin(), t2.targetInfo.end());
    data.insert(data.end(), 4, 0);
    std::vector<unsigned char> nt(kMd5Size);
    if (!hmacMd5(key, sizeof(key), data, nt.data())) return KvSimpleString();
    nt.insert(nt.end(), data.begin() + kNonceSize, data.end());
    // LMv2 = HMAC-MD5(NTOWFv2, serverChallenge + clientChallenge) + clientChallenge.
    std::vector<unsigned char> lm(kMd5Size);
    data.resize(kNonceSize);
    data.insert(data.end(), clientChallenge, clientChallenge + kNonceSize);
    if (!hmacMd5(key, sizeof(key), data, lm.data())) return KvSimpleString();
    lm.insert(lm.end(), clientChallenge, clientChallenge + kNonceSize);

    return type3Message(d, u, h, lm.data(), lmSize, nt.data(), ntSize,
                        (t2.flags & kType3v2Echoed) | kFlagUnicode | kFlagNtlm);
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
    std::vector<unsigned char> challenge;
    int const decoded = decodeType2(type2, challenge);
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
    if (d.size() + u.size() + h.size() > kMaxMessageBytes) return KvSimpleString();
    return type3Message(d, u, h, lmResp, kResponseSize, ntResp, kResponseSize, kType3Flags);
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
    unsigned char hash[kHashSize] = {0};  // the 16-byte NT hash padded with zeros
    ntHash(password, hash);
    _calc_resp(hash, nonce, response);
}

}  // namespace QZ_HTTP
