#ifndef QZHTTP_AUTH_KVBASICAUTHENTICATOR_H
#define QZHTTP_AUTH_KVBASICAUTHENTICATOR_H

#include "auth/KvAuthenticator.h"

namespace QZ_HTTP {

// The Basic scheme: Base64 of "username:password".
class KvBasicAuthenticator : public KvAuthenticator {
public:
    KvBasicAuthenticator();

    // Only username and password are read; both must be non-null.
    int authenticate(char const* challenge, char const* username, char const* password,
                     char const* requestMethod, char const* uri, KvSimpleString& result,
                     void* reserved) override;
    ~KvBasicAuthenticator() override;
};

}  // namespace QZ_HTTP

#endif
