/*
 * Holds what connections have in common: borrowed URL and config pointers that the destructor
 * leaves alone, and defaults that subclasses may override.
 */
#include "http/KvURLConnection.h"

namespace QZ_HTTP {

KvURLConnection::KvURLConnection(KvURL* url, KvDownloaderConfig* config)
    : url(url), config(config), inputStream(nullptr), lastError(0) {}

KvURLConnection::~KvURLConnection() {}

int KvURLConnection::getLastError() { return lastError; }

KvURL* KvURLConnection::getURL() { return url; }

KvSimpleString KvURLConnection::getTlsErrorText() { return KvSimpleString(); }

}  // namespace QZ_HTTP
