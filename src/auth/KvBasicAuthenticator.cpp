#include "auth/KvBasicAuthenticator.h"

#include <cstring>
#include <vector>

#include "base/KvConvert.h"

namespace QZ_HTTP {

namespace {

// Longer credentials than this cannot be encoded (4/3 growth stays below INT_MAX).
// base64String refuses the same lengths, but only once they have been copied into
// one buffer, and its empty text would then replace result.
const size_t kMaxCredentialBytes = 0x5FFFFFF0u;

}  // namespace

KvBasicAuthenticator::KvBasicAuthenticator() { methodName = "BASIC"; }

int KvBasicAuthenticator::authenticate(char const* /*challenge*/, char const* username,
                                       char const* password, char const* /*requestMethod*/,
                                       char const* /*uri*/, KvSimpleString& result,
                                       void* /*reserved*/) {
    if (username == nullptr || password == nullptr) return 0;
    size_t const userLen = strlen(username);
    size_t const passLen = strlen(password);
    if (userLen >= kMaxCredentialBytes || passLen > kMaxCredentialBytes - userLen - 1) return 0;
    size_t const n = userLen + 1 + passLen;

    // "username:password" without terminator is what gets encoded.
    std::vector<char> plain(n);
    memcpy(plain.data(), username, userLen);
    plain[userLen] = ':';
    memcpy(plain.data() + userLen + 1, password, passLen);
    result = base64String(plain.data(), n);
    return static_cast<int>(result.length());
}

KvBasicAuthenticator::~KvBasicAuthenticator() {}

}  // namespace QZ_HTTP
