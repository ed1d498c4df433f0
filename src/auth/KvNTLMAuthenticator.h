#ifndef QZHTTP_AUTH_KVNTLMAUTHENTICATOR_H
#define QZHTTP_AUTH_KVNTLMAUTHENTICATOR_H

#include "auth/KvAuthenticator.h"

// DES key schedule of libcrypto (DES_key_schedule); declared here so that this
// header does not pull in OpenSSL's headers.
struct DES_ks;

namespace QZ_HTTP {

typedef ::DES_ks des_ks_struct;

// The NTLM scheme: builds the type-1 and type-3 messages as Base64, in two
// profiles. The classic one (getMsg1, getMsg3, the default) answers with the
// NTLMv1 LM and NT responses; the modern one (getMsg1v2, getMsg3v2) answers with
// the NTLMv2 and LMv2 responses of MS-NLMP 3.3.2.
class KvNTLMAuthenticator : public KvAuthenticator {
public:
    KvNTLMAuthenticator();

    // NTLM works through getMsg1/getMsg3: does nothing and returns 0.
    int authenticate(char const* challenge, char const* username, char const* password,
                     char const* requestMethod, char const* uri, KvSimpleString& result,
                     void* reserved) override;
    ~KvNTLMAuthenticator() override;

    // Base64 text of the type-1 (negotiate) message.
    virtual KvSimpleString getMsg1(KvSimpleString domain, KvSimpleString host);
    // Base64 text of the type-3 (authenticate) message answering type2 (Base64
    // text of the server's type-2 message). Returns the empty string when type2
    // decodes to fewer than 40 bytes: no answer can be built then.
    virtual KvSimpleString getMsg3(KvSimpleString domain, KvSimpleString host, KvSimpleString user,
                                   KvSimpleString password, KvSimpleString type2);

    // Base64 text of the type-1 message of the modern profile: the flags of a
    // current client (Unicode, NTLM, extended session security, request target,
    // which asks the server for its target information, always sign), no
    // domain or workstation.
    virtual KvSimpleString getMsg1v2();
    // Base64 text of the type-3 message with the NTLMv2 and LMv2 responses to
    // type2 (Base64 text of the server's type-2 message). Texts go as UTF-16LE,
    // the user upper-cased (ASCII letters) for the key only, the domain as given;
    // no MIC, no session key exchange. The timestamp is the server's
    // MsvAvTimestamp when its target information has one, else the challenge
    // source's. Returns the empty string when no answer can be built: a type-2
    // message that is not one (signature, type, fewer than 48 bytes), target
    // information outside the message or not a list of AV pairs ending in
    // MsvAvEOL, a response or text longer than a 16-bit length field, or no
    // random bytes.
    virtual KvSimpleString getMsg3v2(KvSimpleString domain, KvSimpleString host,
                                     KvSimpleString user, KvSimpleString password,
                                     KvSimpleString type2);

    // Gives the 8-byte client challenge and the timestamp (FILETIME: 100 ns
    // units since 1601-01-01 UTC) of getMsg3v2.
    typedef void (*ChallengeSource)(unsigned char clientChallenge[8], unsigned long long* fileTime);
    // Process-wide, meant for tests that pin both values; nullptr (the start)
    // restores the default: OpenSSL's RAND_bytes and the current time. The
    // pointer is swapped atomically; a test sets it before it builds messages.
    static void setChallengeSource(ChallengeSource source);

private:
    // Spreads 7 key bytes over an 8-byte DES key and builds its schedule.
    void _setup_des_key(unsigned char* key56, des_ks_struct* ks);
    // One DES-ECB encryption of plain (8 bytes) under the key made from key56 (7 bytes).
    void _encrypt_block(unsigned char* key56, unsigned char* plain, unsigned char* result);
    // Three DES-ECB encryptions of plain (8 bytes) under keys (21 bytes) into results (24 bytes).
    void _calc_resp(unsigned char* keys, unsigned char* plain, unsigned char* results);
    // LM and NT responses (24 bytes each) of password to the 8-byte nonce.
    void _lmResponse(KvSimpleString const& password, unsigned char* nonce, unsigned char* response);
    void _ntResponse(KvSimpleString const& password, unsigned char* nonce, unsigned char* response);
};

}  // namespace QZ_HTTP

#endif
