/*
 * Gives authentication schemes a shared method word and reference calls that count nothing.
 */
#include "auth/KvAuthenticator.h"

namespace QZ_HTTP {

KvAuthenticator::KvAuthenticator() {}

char const* KvAuthenticator::QueryMethod() { return methodName.c_str(); }

KvAuthenticator* KvAuthenticator::Addref() { return this; }

// Zero here doesn't mean destroyed; the owner must still delete the object.
int KvAuthenticator::Release() { return 0; }

KvAuthenticator::~KvAuthenticator() {}

}  // namespace QZ_HTTP
