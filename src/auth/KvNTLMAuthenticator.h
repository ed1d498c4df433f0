#ifndef QZHTTP_AUTH_KVNTLMAUTHENTICATOR_H
#define QZHTTP_AUTH_KVNTLMAUTHENTICATOR_H

#include "auth/KvAuthenticator.h"

// DES key schedule of libcrypto (DES_key_schedule); declared here so that this
// header does not pull in OpenSSL's headers.
struct DES_ks;

namespace QZ_HTTP {

typedef ::DES_ks des_ks_struct;

// The NTLM (version 1) scheme: builds the type-1 and type-3 messages as Base64.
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
