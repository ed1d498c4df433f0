#ifndef QZHTTP_AUTH_KVDIGESTAUTHENTICATOR_H
#define QZHTTP_AUTH_KVDIGESTAUTHENTICATOR_H

#include "auth/KvAuthenticator.h"

namespace QZ_HTTP {

// New NUL-terminated copy of [begin, end); the caller owns it (delete[]).
char* strdupdelim(char const* begin, char const* end);
// Number of leading space, tab, CR and LF characters of s.
int skip_lws(char const* s);

// One challenge parameter the Digest scheme takes, and where its value goes.
struct DigestParam {
    char name[256];  // NUL-terminated, at most 255 characters
    char** target;
};

// The Digest scheme of RFC 2617 without qop (the RFC 2069 computation, MD5).
class KvDigestAuthenticator : public KvAuthenticator {
public:
    KvDigestAuthenticator();
    KvDigestAuthenticator(KvDigestAuthenticator const&) = delete;
    KvDigestAuthenticator& operator=(KvDigestAuthenticator const&) = delete;

    // challenge is the whole challenge value, beginning with the word "Digest".
    // Returns the length of result on success, 0 on failure (result unchanged).
    int authenticate(char const* challenge, char const* username, char const* password,
                     char const* requestMethod, char const* uri, KvSimpleString& result,
                     void* reserved) override;
    ~KvDigestAuthenticator() override;

private:
    void _discardValues();
    bool _parseParams(char const* p);

    char* realm;
    char* opaque;
    char* nonce;
    DigestParam params[3];
};

}  // namespace QZ_HTTP

#endif
