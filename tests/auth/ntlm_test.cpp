#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <string>
#include <vector>

#include "auth/KvNTLMAuthenticator.h"

using QZ_HTTP::KvNTLMAuthenticator;
using QZ_HTTP::KvSimpleString;

namespace {

typedef std::vector<unsigned char> Bytes;

// Base64 through libcrypto's EVP codec, independent of the library's own.
Bytes fromBase64(std::string const& text) {
    Bytes out(text.size() / 4 * 3 + 3);
    int n = EVP_DecodeBlock(out.data(), reinterpret_cast<unsigned char const*>(text.data()),
                            static_cast<int>(text.size()));
    if (n < 0) return Bytes();
    if (!text.empty() && text.back() == '=') --n;
    if (text.size() > 1 && text[text.size() - 2] == '=') --n;
    out.resize(n);
    return out;
}

std::string toBase64(Bytes const& data) {
    std::string out(4 * ((data.size() + 2) / 3) + 1, '\0');
    int const n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(&out[0]), data.data(),
                                  static_cast<int>(data.size()));
    out.resize(n);
    return out;
}

Bytes fromHex(std::string const& hex) {
    Bytes out;
    for (size_t i = 0; i + 1 < hex.size(); i += 2) {
        out.push_back(static_cast<unsigned char>(std::stoi(hex.substr(i, 2), nullptr, 16)));
    }
    return out;
}

Bytes bytesOf(std::string const& s) { return Bytes(s.begin(), s.end()); }

Bytes utf16le(std::string const& s) {
    Bytes out;
    for (unsigned char c : s) {
        out.push_back(c);
        out.push_back(0);
    }
    return out;
}

unsigned int get16(Bytes const& m, size_t at) { return m.at(at) | (m.at(at + 1) << 8); }

unsigned int get32(Bytes const& m, size_t at) {
    return get16(m, at) | (static_cast<unsigned int>(get16(m, at + 2)) << 16);
}

Bytes slice(Bytes const& m, size_t at, size_t n) {
    if (at + n > m.size()) return Bytes();
    return Bytes(m.begin() + at, m.begin() + at + n);
}

// A type-2 message: signature, type 2, empty target name, flags, nonce, then
// extra bytes (a zero context and more) that the client has no need to read.
std::string type2(unsigned int flags, std::string const& nonceHex, size_t size = 48) {
    Bytes m(size, 0);
    std::string const sig("NTLMSSP");
    std::copy(sig.begin(), sig.end(), m.begin());
    m[8] = 2;
    for (int i = 0; i < 4; ++i) m[20 + i] = static_cast<unsigned char>(flags >> (8 * i));
    Bytes const nonce = fromHex(nonceHex);
    std::copy(nonce.begin(), nonce.end(), m.begin() + 24);
    return toBase64(m);
}

Bytes msg1(std::string const& domain, std::string const& host) {
    KvNTLMAuthenticator ntlm;
    KvSimpleString const b64 =
        ntlm.getMsg1(KvSimpleString(domain.c_str()), KvSimpleString(host.c_str()));
    return fromBase64(b64.c_str());
}

void expectHeader(Bytes const& m, unsigned int type) {
    ASSERT_GE(m.size(), 12u);
    EXPECT_EQ(bytesOf(std::string("NTLMSSP\0", 8)), slice(m, 0, 8));
    EXPECT_EQ(type, get32(m, 8));
}

TEST(NTLMType1, EmptyDomainAndWorkstation) {
    KvNTLMAuthenticator ntlm;
    KvSimpleString const b64 = ntlm.getMsg1(KvSimpleString(""), KvSimpleString(""));
    EXPECT_EQ(44u, b64.length());
    Bytes const m = fromBase64(b64.c_str());
    ASSERT_EQ(32u, m.size());
    expectHeader(m, 1);
    EXPECT_EQ(0xB203u, get32(m, 12));
    EXPECT_EQ(0u, get32(m, 16));  // domain length and maximum length
    EXPECT_EQ(32u, get32(m, 20));
    EXPECT_EQ(0u, get32(m, 24));  // workstation
    EXPECT_EQ(32u, get32(m, 28));
}

TEST(NTLMType1, ExactBytesWithDomainAndWorkstation) {
    // Workstation first at 32, then the domain; both upper-cased (ASCII letters only).
    Bytes const expected = fromHex(
        "4e544c4d5353500001000000"  // "NTLMSSP\0", type 1
        "03b20000"                  // flags 0xB203
        "0400040023000000"          // domain: 4, 4, offset 35
        "0300030020000000"          // workstation: 3, 3, offset 32
        "575331"                    // "WS1"
        "444f4de9");                // "DOM\xe9"
    EXPECT_EQ(expected, msg1("dOm\xe9", "ws1"));
}

TEST(NTLMType1, DomainOnly) {
    Bytes const m = msg1("dom", "");
    ASSERT_EQ(35u, m.size());
    EXPECT_EQ(3u, get16(m, 16));
    EXPECT_EQ(3u, get16(m, 18));
    EXPECT_EQ(32u, get32(m, 20));
    EXPECT_EQ(0u, get16(m, 24));
    EXPECT_EQ(32u, get32(m, 28));
    EXPECT_EQ(bytesOf("DOM"), slice(m, 32, 3));
}

struct Type3Case {
    char const* domain;
    char const* host;
    char const* user;
    char const* password;
    unsigned int flags;  // the type-2 flags field
    char const* nonce;
    bool oem;        // texts expected as 8-bit
    char const* lm;  // expected LM and NT responses
    char const* nt;
};

// LM and NT responses computed by python3-impacket 0.10 (impacket.ntlm:
// compute_lmhash, compute_nthash, get_ntlmv1_response; for the 8-bit password
// the LM key was upper-cased in ASCII only and fed to the same DES routine).
// SecREt01 with nonce 0123456789abcdef is also the well-known published example.
const Type3Case kType3Cases[] = {
    {"Dom", "Ws", "User", "SecREt01", 0x8206, "0123456789abcdef", true,
     "c337cd5cbd44fc9782a667af6d427c6de67c20c2d3e77c56",
     "25a98c1c31e81847466b29b2df4680f39958fb8c213a9cc6"},
    {"Dom", "Ws", "User", "SecREt01", 0x8201, "0123456789abcdef", false,
     "c337cd5cbd44fc9782a667af6d427c6de67c20c2d3e77c56",
     "25a98c1c31e81847466b29b2df4680f39958fb8c213a9cc6"},
    // Empty password: LM key of 14 zero bytes, NT hash = MD4 of no data.
    {"", "", "u", "", 0x00028207, "0123456789abcdef", false,
     "bada4716c630d691180e163fbdd87cde5f3231384d879388",
     "3a2eb2b1b13b01b8491ab00c070dd7e1da0b98040b02c03f"},
    // Over 14 characters: LM takes the first 14, NT all. Only the low 16 bits
    // of the flags decide the text form.
    {"dom", "host", "J\xe9r", "ThisIsAVeryLongPassword1", 0x00818206, "a1b2c3d4e5f60718", true,
     "09475e6b449ffd2ce9ab835ff0a7d01f385ac9dfa9b58faf",
     "83377a89ea060c4875e34ac066e452ed4fe5c561d909408b"},
    // Bytes above 0x7F: unchanged by the upper-casing, widened with a 0 byte.
    {"D\xc4", "", "usr", "p\xe4ss\xff", 0x8205, "0123456789abcdef", false,
     "674db76337f0d28093c75440547d94b75f3231384d879388",
     "6eb4c2104996447aba91e77fa76aed198e977ee81f3a0680"},
};

Bytes msg3(Type3Case const& c, std::string const& challenge) {
    KvNTLMAuthenticator ntlm;
    KvSimpleString const b64 =
        ntlm.getMsg3(KvSimpleString(c.domain), KvSimpleString(c.host), KvSimpleString(c.user),
                     KvSimpleString(c.password), KvSimpleString(challenge.c_str()));
    return fromBase64(b64.c_str());
}

void expectField(Bytes const& m, size_t at, size_t length, size_t offset) {
    EXPECT_EQ(length, get16(m, at)) << "field at " << at;
    EXPECT_EQ(length, get16(m, at + 2)) << "field at " << at;
    EXPECT_EQ(offset, get32(m, at + 4)) << "field at " << at;
}

TEST(NTLMType3, LayoutAndResponses) {
    for (Type3Case const& c : kType3Cases) {
        SCOPED_TRACE(std::string(c.user) + " / " + c.password);
        Bytes const m = msg3(c, type2(c.flags, c.nonce));
        Bytes (*form)(std::string const&) = c.oem ? bytesOf : utf16le;
        Bytes const d = form(c.domain), u = form(c.user), h = form(c.host);
        size_t const s = d.size() + u.size() + h.size();
        ASSERT_EQ(112 + s, m.size());
        expectHeader(m, 3);
        expectField(m, 12, 24, 64 + s);
        expectField(m, 20, 24, 64 + s + 24);
        expectField(m, 28, d.size(), 64);
        expectField(m, 36, u.size(), 64 + d.size());
        expectField(m, 44, h.size(), 64 + d.size() + u.size());
        EXPECT_EQ(0u, get32(m, 52));
        EXPECT_EQ(m.size(), get32(m, 56));
        EXPECT_EQ(0x8201u, get32(m, 60));
        EXPECT_EQ(d, slice(m, 64, d.size()));  // not upper-cased
        EXPECT_EQ(u, slice(m, 64 + d.size(), u.size()));
        EXPECT_EQ(h, slice(m, 64 + d.size() + u.size(), h.size()));
        EXPECT_EQ(fromHex(c.lm), slice(m, 64 + s, 24));
        EXPECT_EQ(fromHex(c.nt), slice(m, 64 + s + 24, 24));
    }
}

TEST(NTLMType3, PasswordIsUpperCasedForLmOnly) {
    Type3Case lower = kType3Cases[0], upper = kType3Cases[0];
    lower.password = "secret01";
    upper.password = "SECRET01";
    std::string const challenge = type2(0x8206, "0123456789abcdef");
    Bytes const a = msg3(lower, challenge), b = msg3(upper, challenge);
    ASSERT_EQ(a.size(), b.size());
    size_t const lm = a.size() - 48, nt = a.size() - 24;
    EXPECT_EQ(fromHex(kType3Cases[0].lm), slice(a, lm, 24));  // same LM key as SecREt01
    EXPECT_EQ(slice(a, lm, 24), slice(b, lm, 24));
    EXPECT_NE(slice(a, nt, 24), slice(b, nt, 24));
}

TEST(NTLMType3, ExactlyFortyBytesOfType2Suffice) {
    Bytes const m = msg3(kType3Cases[0], type2(0x8206, "0123456789abcdef", 40));
    ASSERT_EQ(112u + 9u, m.size());
    EXPECT_EQ(fromHex(kType3Cases[0].nt), slice(m, m.size() - 24, 24));
}

TEST(NTLMType3, ShortType2IsRefused) {
    std::string const full = type2(0x8206, "0123456789abcdef", 40);
    Bytes raw = fromBase64(full);
    raw.resize(39);
    char const* const challenges[] = {"", "TlRMTVNTUAACAAAA", "!!!!", "===="};
    KvNTLMAuthenticator ntlm;
    for (char const* challenge : challenges) {
        EXPECT_TRUE(ntlm.getMsg3("d", "h", "u", "p", challenge).empty()) << challenge;
    }
    EXPECT_TRUE(ntlm.getMsg3("d", "h", "u", "p", toBase64(raw).c_str()).empty());
}

TEST(NTLMType3, LongTextsAreCarriedWhole) {
    std::string const user(40000, 'u');  // 80000 bytes as UTF-16: length field wraps
    Type3Case c = kType3Cases[1];
    c.user = user.c_str();
    Bytes const m = msg3(c, type2(0x8201, "0123456789abcdef"));
    size_t const s = 6 + 80000 + 4;
    ASSERT_EQ(112 + s, m.size());
    EXPECT_EQ(80000u & 0xFFFF, get16(m, 36));
    EXPECT_EQ(64u + 6u, get32(m, 40));
    EXPECT_EQ(m.size(), get32(m, 56));
    EXPECT_EQ(fromHex(c.nt), slice(m, 64 + s + 24, 24));
}

// ---- the modern profile: NTLMv2 and LMv2 (MS-NLMP 3.3.2)

// The example of MS-NLMP 4.2.4: its target information (MsvAvNbDomainName
// "Domain", MsvAvNbComputerName "Server", MsvAvEOL) and its NTOWFv2 key.
char const kAvPairs424[] =
    "02000c0044006f006d00610069006e00"
    "01000c0053006500720076006500720000000000";
char const kResponseKeyNT424[] = "0c868a403bfd7a93a3001ef22ef02e3f";
char const kServerChallenge424[] = "0123456789abcdef";

// What the pinned challenge source hands out.
Bytes g_clientChallenge(8, 0xaa);
unsigned long long g_fileTime = 0;

void pinnedSource(unsigned char clientChallenge[8], unsigned long long* fileTime) {
    std::copy(g_clientChallenge.begin(), g_clientChallenge.end(), clientChallenge);
    *fileTime = g_fileTime;
}

void append(Bytes& to, Bytes const& more) { to.insert(to.end(), more.begin(), more.end()); }

void putLe(Bytes& m, size_t at, unsigned long long v, int bytes) {
    for (int i = 0; i < bytes; ++i) m.at(at + i) = static_cast<unsigned char>(v >> (8 * i));
}

// A type-2 message of 48 bytes plus the target information placed at 56 (after 8
// bytes of version), its TargetInfo field as given (or pointing at it).
Bytes type2v2(Bytes const& targetInfo, unsigned int flags = 0x00898205) {
    Bytes m(56, 0);
    std::string const sig("NTLMSSP");
    std::copy(sig.begin(), sig.end(), m.begin());
    m[8] = 2;
    putLe(m, 12, 0, 2);
    putLe(m, 16, 0x7777, 4);  // bogus target name offset: not read
    putLe(m, 20, flags, 4);
    Bytes const challenge = fromHex(kServerChallenge424);
    std::copy(challenge.begin(), challenge.end(), m.begin() + 24);
    putLe(m, 40, targetInfo.size(), 2);
    putLe(m, 42, targetInfo.size(), 2);
    putLe(m, 44, 56, 4);
    append(m, targetInfo);
    return m;
}

// Decoded type-3 message of the modern profile with its fields read.
struct Type3v2 {
    Bytes m;
    Bytes lm, nt, domain, user, host;
};

Bytes fieldOf(Bytes const& m, size_t at) { return slice(m, get32(m, at + 4), get16(m, at)); }

Type3v2 msg3v2(Bytes const& challenge, std::string const& domain = "Domain",
               std::string const& user = "User", std::string const& host = "",
               std::string const& password = "Password") {
    KvNTLMAuthenticator ntlm;
    Type3v2 t;
    t.m = fromBase64(ntlm.getMsg3v2(domain.c_str(), host.c_str(), user.c_str(), password.c_str(),
                                    toBase64(challenge).c_str())
                         .c_str());
    if (t.m.size() < 64) return t;
    t.lm = fieldOf(t.m, 12);
    t.nt = fieldOf(t.m, 20);
    t.domain = fieldOf(t.m, 28);
    t.user = fieldOf(t.m, 36);
    t.host = fieldOf(t.m, 44);
    return t;
}

Bytes hmacMd5(Bytes const& key, Bytes const& data) {
    unsigned char out[16];
    unsigned int n = 0;
    HMAC(EVP_md5(), key.data(), static_cast<int>(key.size()), data.data(), data.size(), out, &n);
    return Bytes(out, out + n);
}

// The blob of the NT response: header, timestamp, client challenge, zeros, AV pairs, zeros.
Bytes blob(Bytes const& timestamp, Bytes const& clientChallenge, Bytes const& avPairs) {
    Bytes b = fromHex("0101000000000000");
    append(b, timestamp);
    append(b, clientChallenge);
    append(b, Bytes(4, 0));
    append(b, avPairs);
    append(b, Bytes(4, 0));
    return b;
}

class NTLMv2 : public ::testing::Test {
protected:
    void SetUp() override {
        g_clientChallenge = fromHex("aaaaaaaaaaaaaaaa");
        g_fileTime = 0;
        KvNTLMAuthenticator::setChallengeSource(pinnedSource);
    }
    void TearDown() override { KvNTLMAuthenticator::setChallengeSource(nullptr); }
};

TEST(NTLMType1v2, FlagsOfACurrentClientAndNoTexts) {
    KvNTLMAuthenticator ntlm;
    Bytes const m = fromBase64(ntlm.getMsg1v2().c_str());
    ASSERT_EQ(32u, m.size());
    expectHeader(m, 1);
    // Unicode 0x1, request target 0x4, NTLM 0x200, always sign 0x8000,
    // extended session security 0x80000.
    EXPECT_EQ(0x00088205u, get32(m, 12));
    expectField(m, 16, 0, 32);
    expectField(m, 24, 0, 32);
}

TEST_F(NTLMv2, KnownAnswerOfMsNlmp424) {
    Bytes const avPairs = fromHex(kAvPairs424);
    Type3v2 const t = msg3v2(type2v2(avPairs));
    Bytes const clientChallenge = fromHex("aaaaaaaaaaaaaaaa");
    Bytes expectedNt = fromHex("68cd0ab851e51c96aabc927bebef6a1c");
    append(expectedNt, blob(Bytes(8, 0), clientChallenge, avPairs));
    EXPECT_EQ(expectedNt, t.nt);
    EXPECT_EQ(fromHex("86c35097ac9cec102554764a57cccc19aaaaaaaaaaaaaaaa"), t.lm);
}

TEST_F(NTLMv2, Type3Layout) {
    struct Case {
        char const* domain;
        char const* user;
        char const* host;
        unsigned int type2Flags;
        unsigned int type3Flags;  // expected: echoed ones plus Unicode and NTLM
    };
    Case const cases[] = {
        {"Domain", "User", "WS1", 0x00898205, 0x00888205},
        {"", "u", "", 0xe28a8235, 0x00888205},  // empty domain: empty field
        {"CORP", "J\xe9r", "h", 0x00000000, 0x00000201},
    };
    Bytes const avPairs = fromHex(kAvPairs424);
    for (Case const& c : cases) {
        SCOPED_TRACE(c.user);
        Type3v2 const t = msg3v2(type2v2(avPairs, c.type2Flags), c.domain, c.user, c.host);
        Bytes const d = utf16le(c.domain), u = utf16le(c.user), h = utf16le(c.host);
        size_t const s = d.size() + u.size() + h.size(), nt = 16 + 28 + avPairs.size() + 4;
        ASSERT_EQ(64 + s + 24 + nt, t.m.size());
        expectHeader(t.m, 3);
        expectField(t.m, 28, d.size(), 64);
        expectField(t.m, 36, u.size(), 64 + d.size());
        expectField(t.m, 44, h.size(), 64 + d.size() + u.size());
        expectField(t.m, 12, 24, 64 + s);
        expectField(t.m, 20, nt, 64 + s + 24);
        expectField(t.m, 52, 0, t.m.size());  // no session key
        EXPECT_EQ(c.type3Flags, get32(t.m, 60));
        EXPECT_EQ(d, t.domain);
        EXPECT_EQ(u, t.user);  // not upper-cased
        EXPECT_EQ(h, t.host);
    }
}

// The NTProofStr verifies under the NTOWFv2 key of 4.2.4 with the timestamp the
// server sent, or with the source's when it sent none.
TEST_F(NTLMv2, TimestampFromTheAvPairElseFromTheSource) {
    g_fileTime = 0x01d9a1b2c3d4e5f6ULL;
    g_clientChallenge = fromHex("0102030405060708");
    Bytes const fromSource = fromHex("f6e5d4c3b2a1d901");
    Bytes const fromServer = fromHex("1122334455667788");
    Bytes withTime = fromHex("07000800");
    append(withTime, fromServer);
    append(withTime, fromHex(kAvPairs424));
    struct Case {
        Bytes avPairs;
        Bytes timestamp;
    } const cases[] = {
        {fromHex(kAvPairs424), fromSource}, {withTime, fromServer}, {{}, fromSource}};
    for (Case const& c : cases) {
        Type3v2 const t = msg3v2(type2v2(c.avPairs));
        Bytes const b = blob(c.timestamp, g_clientChallenge, c.avPairs);
        ASSERT_EQ(16 + b.size(), t.nt.size());
        EXPECT_EQ(b, slice(t.nt, 16, b.size()));
        Bytes data = fromHex(kServerChallenge424);
        append(data, b);
        EXPECT_EQ(hmacMd5(fromHex(kResponseKeyNT424), data), slice(t.nt, 0, 16));
    }
}

TEST_F(NTLMv2, MalformedType2IsRefused) {
    Bytes const good = type2v2(fromHex(kAvPairs424));
    auto with = [&](size_t at, unsigned long long v, int bytes) {
        Bytes m = good;
        putLe(m, at, v, bytes);
        return m;
    };
    struct Case {
        char const* what;
        Bytes type2;
    } const cases[] = {
        {"no bytes", {}},
        {"47 bytes", slice(type2v2({}), 0, 47)},
        {"signature", with(0, 'X', 1)},
        {"message type", with(8, 3, 4)},
        {"target info offset past the end", with(44, good.size(), 4)},
        {"target info offset wraps", with(44, 0xFFFFFFF0u, 4)},
        {"target info longer than the message", with(40, 40, 2)},
        {"no MsvAvEOL", type2v2(slice(fromHex(kAvPairs424), 0, 32))},
        {"AV pair longer than the field", with(56 + 2, 0x00FF, 2)},
        {"timestamp of 4 bytes", type2v2(fromHex("070004001122334400000000"))},
    };
    for (Case const& c : cases) EXPECT_TRUE(msg3v2(c.type2).m.empty()) << c.what;
    EXPECT_EQ(64u + 12 + 8 + 24 + 16 + 28 + 36 + 4, msg3v2(good).m.size());  // the good one answers
}

}  // namespace
