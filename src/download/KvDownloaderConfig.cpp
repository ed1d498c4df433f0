#include "download/KvDownloaderConfig.h"

#include <cstring>
#include <string>
#include <utility>

#include "base/KvSimpleOStream.h"

namespace QZ_HTTP {

namespace {

char const kDefaultCacheDir[] = "qocache/";
// Stands for a password in dump; its length tells nothing about the password.
char const kPasswordMask[] = "********";
char const kDefaultService[] = "HTTP";

char* dupText(char const* text) {
    size_t n = std::strlen(text) + 1;
    char* copy = new char[n];
    std::memcpy(copy, text, n);
    return copy;
}

}  // namespace

char const KvDownloaderConfig::kDefaultAgent[] = "Mozilla/4.0 (compatible;MSIE 5.0; Windows 98)";

KvDownloaderConfig::KvDownloaderConfig()
    : agentStr(dupText(kDefaultAgent)),
      cacheDir(dupText(kDefaultCacheDir)),
      proxyType(HttpProxy),
      verifyPeer(1),
      authProfile(ClassicAuth),
      followRedirects(0),
      keepAlive(0),
      socksVersion(0),
      socksRemoteName(0),
      maxTime(0),
      proxyPort(0),
      useProxy(0),
      useCache(1),
      useResume(1),
      encodeURL(1) {}

KvDownloaderConfig::~KvDownloaderConfig() {
    delete[] agentStr;
    delete[] cacheDir;
}

void KvDownloaderConfig::setUsername(KvSimpleString v) { change(username, v); }
KvSimpleString KvDownloaderConfig::getUsername() { return username; }
void KvDownloaderConfig::setPassword(KvSimpleString v) { change(password, v); }
KvSimpleString KvDownloaderConfig::getPassword() { return password; }
void KvDownloaderConfig::setProxyType(ProxyType type) { change(proxyType, type); }
KvDownloaderConfig::ProxyType KvDownloaderConfig::getProxyType() { return proxyType; }
void KvDownloaderConfig::setProxy(KvSimpleString v) { change(proxy, v); }
KvSimpleString KvDownloaderConfig::getProxy() { return proxy; }
void KvDownloaderConfig::setProxyPort(int port) { change(proxyPort, port); }
int KvDownloaderConfig::getProxyPort() { return proxyPort; }
void KvDownloaderConfig::setProxyUsername(KvSimpleString v) { change(proxyUsername, v); }
KvSimpleString KvDownloaderConfig::getProxyUsername() { return proxyUsername; }
void KvDownloaderConfig::setProxyPassword(KvSimpleString v) { change(proxyPassword, v); }
KvSimpleString KvDownloaderConfig::getProxyPassword() { return proxyPassword; }
void KvDownloaderConfig::setUseProxy(int on) { change(useProxy, on); }
int KvDownloaderConfig::isUseProxy() { return useProxy; }
void KvDownloaderConfig::setUseCache(int on) { useCache = on; }
int KvDownloaderConfig::isUseCache() { return useCache; }
void KvDownloaderConfig::setUseResume(int on) { useResume = on; }
int KvDownloaderConfig::isUseResume() { return useResume; }
void KvDownloaderConfig::setEncodeURL(int on) { encodeURL = on; }
int KvDownloaderConfig::isEncodeURL() { return encodeURL; }

void KvDownloaderConfig::setAgentStr(char const* text) {
    if (text == nullptr || *text == '\0') return;
    char* copy = dupText(text);
    delete[] agentStr;
    agentStr = copy;
}

char const* KvDownloaderConfig::getAgentStr() { return agentStr; }

void KvDownloaderConfig::setCacheDir(char const* dir) {
    if (dir == nullptr || *dir == '\0') return;
    size_t n = std::strlen(dir);
    char* copy = new char[n + 2];
    std::memcpy(copy, dir, n + 1);
    if (dir[n - 1] != '/' && dir[n - 1] != '\\') {
        copy[n] = '/';
        copy[n + 1] = '\0';
    }
    delete[] cacheDir;
    cacheDir = copy;
}

char const* KvDownloaderConfig::getCacheDir() { return cacheDir; }

int KvDownloaderConfig::setContentType(char const* text) {
    if (text == nullptr) return 0;
    contentType = text;
    return 1;
}

KvSimpleString KvDownloaderConfig::getContentType() { return contentType; }

void KvDownloaderConfig::setCAFile(KvSimpleString v) { change(caFile, v); }
KvSimpleString KvDownloaderConfig::getCAFile() { return caFile; }
void KvDownloaderConfig::setVerifyPeer(int on) { change(verifyPeer, on); }
int KvDownloaderConfig::isVerifyPeer() { return verifyPeer; }
void KvDownloaderConfig::setAuthProfile(int profile) { change(authProfile, profile); }
int KvDownloaderConfig::getAuthProfile() { return authProfile; }
void KvDownloaderConfig::setPreemptiveBasic(int on) { preemptiveBasic = on ? 1 : 0; }
int KvDownloaderConfig::getPreemptiveBasic() { return preemptiveBasic; }
void KvDownloaderConfig::setServerAuthSchemes(int mask) {
    change(serverAuthSchemes, mask & AuthAll);
}
int KvDownloaderConfig::getServerAuthSchemes() { return serverAuthSchemes; }
void KvDownloaderConfig::setProxyAuthSchemes(int mask) { change(proxyAuthSchemes, mask & AuthAll); }
int KvDownloaderConfig::getProxyAuthSchemes() { return proxyAuthSchemes; }
void KvDownloaderConfig::setNegotiate(int on) { change(negotiate, on ? 1 : 0); }
int KvDownloaderConfig::isNegotiate() { return negotiate; }
void KvDownloaderConfig::setServiceName(KvSimpleString v) { change(serviceName, v); }
KvSimpleString KvDownloaderConfig::getServiceName() {
    return serviceName.empty() ? KvSimpleString(kDefaultService) : serviceName;
}
void KvDownloaderConfig::setProxyServiceName(KvSimpleString v) { change(proxyServiceName, v); }
KvSimpleString KvDownloaderConfig::getProxyServiceName() {
    return proxyServiceName.empty() ? KvSimpleString(kDefaultService) : proxyServiceName;
}
void KvDownloaderConfig::setNegotiateDelegation(int on) { change(negotiateDelegation, on ? 1 : 0); }
int KvDownloaderConfig::getNegotiateDelegation() { return negotiateDelegation; }
void KvDownloaderConfig::setFollowRedirects(int max) { followRedirects = max > 0 ? max : 0; }
int KvDownloaderConfig::getFollowRedirects() { return followRedirects; }
void KvDownloaderConfig::setKeepAlive(int on) { keepAlive = on ? 1 : 0; }
int KvDownloaderConfig::isKeepAlive() { return keepAlive; }
void KvDownloaderConfig::setSocksVersion(int version) {
    change(socksVersion, (version == 4 || version == 5) ? version : 0);
}
int KvDownloaderConfig::getSocksVersion() { return socksVersion; }
void KvDownloaderConfig::setSocksRemoteName(int on) { change(socksRemoteName, on ? 1 : 0); }
int KvDownloaderConfig::isSocksRemoteName() { return socksRemoteName; }
unsigned long KvDownloaderConfig::getConnectionRevision() { return connectionRevision; }

void KvDownloaderConfig::setMaxTime(unsigned int seconds) { maxTime = seconds; }
unsigned int KvDownloaderConfig::getMaxTime() { return maxTime; }
void KvDownloaderConfig::setReceiveBuffer(int bytes) { receiveBuffer = bytes > 0 ? bytes : 0; }
int KvDownloaderConfig::getReceiveBuffer() { return receiveBuffer; }

void KvDownloaderConfig::setReceiveStart(int bytes) { receiveStart = bytes < 0 ? -1 : bytes; }
int KvDownloaderConfig::getReceiveStart() { return receiveStart; }
void KvDownloaderConfig::setAcceptEncoding(int on) { acceptEncoding = on ? 1 : 0; }
int KvDownloaderConfig::isAcceptEncoding() { return acceptEncoding; }
void KvDownloaderConfig::setMaxDecodedBytes(long long max) { maxDecodedBytes = max > 0 ? max : 0; }
long long KvDownloaderConfig::getMaxDecodedBytes() { return maxDecodedBytes; }
void KvDownloaderConfig::setHttpVersion(int version) {
    change(httpVersion, (version == Http2 || version == Http2PriorKnowledge) ? version : 0);
}
int KvDownloaderConfig::getHttpVersion() { return httpVersion; }
void KvDownloaderConfig::setHeadTrace(HeadTrace trace) { headTrace = std::move(trace); }
KvDownloaderConfig::HeadTrace const& KvDownloaderConfig::getHeadTrace() { return headTrace; }

void KvDownloaderConfig::dump(KvSimpleOStream& os) {
    char const* proxyMask = proxyPassword.empty() ? "" : kPasswordMask;
    char const* wwwMask = password.empty() ? "" : kPasswordMask;
    os << "KvDownloaderConfig Dump : " << endl;
    os << "proxy : " << proxy << endl;
    os << "proxy type : " << (proxyType == SocksProxy ? "SOCKS" : "HTTP") << endl;
    os << "proxy port : " << proxyPort << endl;
    os << "proxy username : " << proxyUsername << endl;
    os << "proxy password : " << proxyMask << endl;
    os << "www username : " << username << endl;
    os << "www password : " << wwwMask << endl;
    os << "use proxy : " << useProxy << endl;
    os << "use cache : " << useCache << endl;
    os << "use resume : " << useResume << endl;
    os << "ca file : " << caFile << endl;
    os << "verify peer : " << verifyPeer << endl;
    os << "auth profile : " << (authProfile == ModernAuth ? "modern" : "classic") << endl;
    os << "negotiate : " << negotiate << endl;
    os << "service name : " << getServiceName() << endl;
    os << "proxy service name : " << getProxyServiceName() << endl;
    os << "negotiate delegation : " << negotiateDelegation << endl;
    os << "follow redirects : " << followRedirects << endl;
    os << "keep alive : " << keepAlive << endl;
    os << "socks version : " << socksVersion << endl;
    os << "socks remote name : " << socksRemoteName << endl;
    os << "max time : " << std::to_string(maxTime).c_str() << endl;
    os << "accept encoding : " << acceptEncoding << endl;
    os << "max decoded bytes : " << std::to_string(maxDecodedBytes).c_str() << endl;
    os << "http version : "
       << (httpVersion == Http2                 ? "2"
           : httpVersion == Http2PriorKnowledge ? "2 (prior knowledge)"
                                                : "1.1")
       << endl;
    os << "receive buffer : " << receiveBuffer << endl;
    os << "receive start : " << receiveStart << endl;
}

}  // namespace QZ_HTTP
