#include "http/KvHttpURLConnection.h"

namespace QZ_HTTP {

char const* KvHttpURLConnection::methods[7] = {"GET", "POST",   "HEAD", "OPTIONS",
                                               "PUT", "DELETE", "TRACE"};

KvHttpURLConnection::KvHttpURLConnection(KvURL* url, KvDownloaderConfig* config)
    : KvURLConnection(url, config),
      viaHttpProxy(0),
      headPhaser(nullptr),
      socket(nullptr),
      connectPort(0),
      retry(1),
      reopen(1),
      basicAuth(nullptr),
      digestAuth(nullptr),
      ntlmAuth(nullptr),
      wwwSchemes{1, 0, 0, 0},
      proxySchemes{1, 0, 0, 0},
      wwwNtlmStep(0),
      proxyNtlmStep(0),
      socketTimeOut(0) {
    lastError = 20;
}

KvHttpURLConnection::~KvHttpURLConnection() {}

int KvHttpURLConnection::connect() { return 0; }
KvInputStream* KvHttpURLConnection::getInputStream() { return inputStream; }
int KvHttpURLConnection::setRequestMethod(char* m) {
    method = m;
    return 1;
}
int KvHttpURLConnection::setContentType(char* t) {
    contentType = t;
    return 1;
}
void KvHttpURLConnection::setSocketTimeOut(unsigned int seconds) { socketTimeOut = seconds; }
KvSimpleString KvHttpURLConnection::constructRequestLine() { return KvSimpleString(); }
KvSimpleString KvHttpURLConnection::_createRequestHeader() { return KvSimpleString(); }
KvSimpleString KvHttpURLConnection::_recvResponseHeader(KvSocket*) { return KvSimpleString(); }
int KvHttpURLConnection::_reopenSocket() { return 0; }
int KvHttpURLConnection::_createInputStream() { return 0; }
void KvHttpURLConnection::_throwJunk() {}
int KvHttpURLConnection::_checkContentLength() { return 0; }
void KvHttpURLConnection::_modifyURL(KvSimpleString) {}
void KvHttpURLConnection::_checkKeepAlive() {}
void KvHttpURLConnection::_refreshAuthFlags() {}
void KvHttpURLConnection::_wwwAuth() {}
void KvHttpURLConnection::_proxyAuth() {}
KvSimpleString KvHttpURLConnection::_getWWWAuthString() { return KvSimpleString(); }
KvSimpleString KvHttpURLConnection::_getProxyAuthString() { return KvSimpleString(); }
void KvHttpURLConnection::_getWWWDigestAuthString() {}
void KvHttpURLConnection::_getProxyDigestAuthString() {}
KvSimpleString KvHttpURLConnection::_getNtlmMsg1(KvSimpleString) { return KvSimpleString(); }
KvSimpleString KvHttpURLConnection::_getNtlmMsg3(KvSimpleString, KvSimpleString, KvSimpleString) {
    return KvSimpleString();
}

}  // namespace QZ_HTTP
