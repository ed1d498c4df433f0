#ifndef QZHTTP_HTTP_KVURLCONNECTION_H
#define QZHTTP_HTTP_KVURLCONNECTION_H

#include "base/KvSimpleString.h"

namespace QZ_HTTP {

class KvURL;
class KvDownloaderConfig;
class KvInputStream;

// Abstract connection for one URL: connect() runs the exchange, the body is
// then read from getInputStream(); getLastError() tells why connect() failed.
class KvURLConnection {
public:
    KvURLConnection(KvURL* url, KvDownloaderConfig* config);
    virtual ~KvURLConnection();
    virtual int getLastError();
    virtual KvURL* getURL();
    virtual int connect() = 0;
    virtual KvInputStream* getInputStream() = 0;
    virtual int setRequestMethod(char* method) = 0;
    virtual int setContentType(char* type) = 0;
    virtual void setSocketTimeOut(unsigned int seconds) = 0;
    // Why the last TLS handshake failed, as OpenSSL words it ("certificate has expired",
    // "hostname mismatch"); empty when no handshake failed.
    virtual KvSimpleString getTlsErrorText();

protected:
    KvURL* url;                  // not owned
    KvDownloaderConfig* config;  // not owned
    KvInputStream* inputStream;  // body stream, owned by whoever takes it
    int lastError;

private:
    KvURLConnection(KvURLConnection const&) = delete;
    KvURLConnection& operator=(KvURLConnection const&) = delete;
};

}  // namespace QZ_HTTP

#endif
