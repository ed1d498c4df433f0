#include "http/KvConnector.h"

#include "net/KvAwait.h"

#include "base/KvQoDownloadUtil.h"
#include "download/KvDownloaderConfig.h"
#include "http/KvRequestWriter.h"
#include "http/KvResult.h"
#include "http/KvURL.h"
#include "net/KvSocket.h"
#include "net/KvSocketS.h"

namespace QZ_HTTP {

KvConnector::KvConnector(KvURL* target, KvDownloaderConfig* settings)
    : url(target), config(settings) {
    int const useProxy = config->isUseProxy();
    KvDownloaderConfig::ProxyType const type = config->getProxyType();
    bool const httpProxy = useProxy && type == KvDownloaderConfig::HttpProxy;
    tls = url->getProtocol() == "https";
    path = !httpProxy ? Direct : tls ? Tunnel : HttpProxy;
    KvSimpleString proxy = config->getProxy();
    _makeSocket();
    if (httpProxy) {
        host = proxy;
        port = config->getProxyPort();
    } else {
        host = url->getHost();
        port = url->getPort();
    }
}

void KvConnector::_makeSocket() {
    KvSimpleString proxy = config->getProxy();
    if (config->isUseProxy() && config->getProxyType() == KvDownloaderConfig::SocksProxy) {
        KvSimpleString user = config->getProxyUsername();
        KvSimpleString password = config->getProxyPassword();
        sock = KvSocket::CreateInstance(proxy.c_str(),
                                        static_cast<unsigned short>(config->getProxyPort()),
                                        user.c_str(), password.c_str());
        KvSocketS* socks = dynamic_cast<KvSocketS*>(sock);
        if (socks != nullptr) {
            socks->setVersionChoice(config->getSocksVersion());
            socks->setRemoteName(config->isSocksRemoteName());
        }
    } else {
        sock = KvSocket::CreateInstance(nullptr, 0, nullptr, nullptr);
    }
    sock->setReceiveBuffer(config->getReceiveBuffer());
    sock->setReceiveStart(config->getReceiveStart());
}

void KvConnector::renew() {
    if (sock != nullptr) sock->release();
    sock = nullptr;
    _makeSocket();
    tunnelOpen = false;
}

KvConnector::~KvConnector() {
    if (sock != nullptr) sock->release();
}

void KvConnector::adopt(KvSocket* kept) {
    if (sock != nullptr) sock->release();
    sock = kept;
    tunnelOpen = tunnels();
}

int KvConnector::open() { return runBlocking(openAsync()); }

KvTask<int> KvConnector::openAsync() {
    lastError = 0;
    if (sock == nullptr) co_return 0;
    sock->close();
    KvSimpleString name = host;
    unsigned int open = name.find('[');
    if (open != KvSimpleString::npos) {
        // An IPv6 literal is connected to without its brackets.
        unsigned int close = name.find(']', open + 1);
        unsigned int count =
            (close == KvSimpleString::npos) ? KvSimpleString::npos : close - open - 1;
        name = name.substr(open + 1, count);
    }
    tunnelOpen = false;
    failure = 0;
    int const connected =
        co_await sock->connectAsync(name.c_str(), static_cast<unsigned short>(port));
    if (!connected) {
        lastError = ResultConnect;
        failure = sock->getConnectFailure();
        if (failure == KvSocket::ConnectOk) failure = KvSocket::ConnectOther;
        co_return 0;
    }
    // Through an HTTP proxy TLS waits for the tunnel; else it starts at once.
    if (tls && !tunnels()) co_return co_await startTlsAsync();
    co_return 1;
}

int KvConnector::startTls() { return runBlocking(startTlsAsync()); }

KvTask<int> KvConnector::startTlsAsync() {
    tlsError = KvSimpleString();
    lastError = 0;
    KvSimpleString caFile = config->getCAFile();
    KvSimpleString const host = url->getHost();
    int const secured =
        co_await sock->startTlsAsync(host.c_str(), caFile.c_str(), config->isVerifyPeer());
    if (secured) co_return 1;
    tlsError = sock->getTlsErrorText();
    int code = 0;
    sock->getLastError(code);
    if (code == KvSocket::ErrTimeout) {
        lastError = ResultTimeOut;
    } else if (code == KvSocket::ErrTlsCertificate) {
        lastError = ResultTlsCertificate;
    } else {
        lastError = ResultTlsHandshake;
    }
    co_return 0;
}

KvSimpleString KvConnector::authority() const {
    KvSimpleString text = url->getHost();
    text += ":";
    text += KvQoDownloadUtil::ulToString(static_cast<unsigned int>(url->getPort()));
    return text;
}

KvSimpleString KvConnector::connectRequest(KvRequest const& request,
                                           KvSimpleString const& proxyAuthorization) const {
    KvRequestWriter::Plan plan;
    plan.authority = authority();
    char const* agent = config->getAgentStr();
    plan.userAgent = (agent != nullptr) ? agent : KvDownloaderConfig::kDefaultAgent;
    plan.proxyAuthorization = proxyAuthorization;
    return KvRequestWriter::writeConnect(request, plan);
}

}  // namespace QZ_HTTP
