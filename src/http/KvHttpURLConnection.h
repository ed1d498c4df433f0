#ifndef QZHTTP_HTTP_KVHTTPURLCONNECTION_H
#define QZHTTP_HTTP_KVHTTPURLCONNECTION_H

#include "base/KvSimpleString.h"
#include "http/KvURLConnection.h"

namespace QZ_HTTP {

class KvHttpHeadPhaser;
class KvSocket;
class KvBasicAuthenticator;
class KvDigestAuthenticator;
class KvNTLMAuthenticator;

// One HTTP/1.1 GET exchange for one URL: sends the request, reads the head,
// answers 401/407 challenges (NTLM, Digest, Basic) and, on 200, hands out
// the body stream. Redirections are not followed.
class KvHttpURLConnection : public KvURLConnection {
public:
    // Request methods known by name; only GET is ever sent.
    static char const* methods[7];

    KvHttpURLConnection(KvURL* url, KvDownloaderConfig* config);
    ~KvHttpURLConnection() override;
    // 1 when a 200 response was reached and its body stream made, else 0.
    int connect() override;
    KvInputStream* getInputStream() override;
    int setRequestMethod(char* method) override;
    int setContentType(char* type) override;
    void setSocketTimeOut(unsigned int seconds) override;

    KvSimpleString constructRequestLine();
    KvSimpleString _createRequestHeader();
    KvSimpleString _recvResponseHeader(KvSocket* s);
    int _reopenSocket();
    int _createInputStream();
    void _throwJunk();
    int _checkContentLength();
    void _modifyURL(KvSimpleString location);
    void _checkKeepAlive();

private:
    void _refreshAuthFlags();
    void _wwwAuth();
    void _proxyAuth();
    KvSimpleString _getWWWAuthString();
    KvSimpleString _getProxyAuthString();
    void _getWWWDigestAuthString();
    void _getProxyDigestAuthString();
    KvSimpleString _getNtlmMsg1(KvSimpleString username);
    KvSimpleString _getNtlmMsg3(KvSimpleString username, KvSimpleString password,
                                KvSimpleString challenge);

    int viaHttpProxy;
    KvSimpleString wwwDigestAnswer;
    KvSimpleString proxyDigestAnswer;
    KvHttpHeadPhaser* headPhaser;  // owned
    KvSocket* socket;              // one reference held
    KvSimpleString connectHost;
    int connectPort;
    int retry;
    int reopen;
    KvBasicAuthenticator* basicAuth;    // owned
    KvDigestAuthenticator* digestAuth;  // owned
    KvNTLMAuthenticator* ntlmAuth;      // owned
    int wwwSchemes[4];                  // [0] fresh, [1] NTLM, [2] Digest, [3] Basic usable
    int proxySchemes[4];                // the same for the proxy
    int wwwNtlmStep;                    // NTLM handshake step with the server, 0 to 3
    int proxyNtlmStep;                  // the same with the proxy
    KvSimpleString method;
    KvSimpleString contentType;
    unsigned int socketTimeOut;
};

}  // namespace QZ_HTTP

#endif
