#ifndef QZHTTP_AUTH_KVAUTHENTICATOR_H
#define QZHTTP_AUTH_KVAUTHENTICATOR_H

#include "base/KvSimpleString.h"

namespace QZ_HTTP {

// Common interface of the HTTP authentication schemes. An authenticator only
// produces the credentials text that follows the scheme word in an
// "Authorization: " or "Proxy-Authorization: " line; it sends nothing.
class KvAuthenticator {
public:
    KvAuthenticator();

    // Builds the credentials text into result. Returns its length on success,
    // 0 on failure (result then keeps its previous value).
    virtual int authenticate(char const* challenge, char const* username, char const* password,
                             char const* requestMethod, char const* uri, KvSimpleString& result,
                             void* reserved) = 0;
    // The scheme's method word; valid while the object lives.
    virtual char const* QueryMethod();
    // Keeps no count: returns this object unchanged.
    virtual KvAuthenticator* Addref();
    // Keeps no count: returns 0 and never destroys the object.
    virtual int Release();
    virtual ~KvAuthenticator();

protected:
    KvSimpleString methodName;
};

}  // namespace QZ_HTTP

#endif
