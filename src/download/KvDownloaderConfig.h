#ifndef QZHTTP_DOWNLOAD_KVDOWNLOADERCONFIG_H
#define QZHTTP_DOWNLOAD_KVDOWNLOADERCONFIG_H

#include <functional>

#include "base/KvSimpleString.h"

namespace QZ_HTTP {

class KvSimpleOStream;

// Settings of downloads: credentials, proxy, User-Agent and switches. A plain
// holder read by the downloader and the connection; it must outlive both.
class KvDownloaderConfig {
public:
    enum ProxyType { HttpProxy = 0, SocksProxy = 1 };
    // How 401 and 407 challenges are answered. ClassicAuth (the default): NTLMv1 and the
    // RFC 2069 Digest answer. ModernAuth: NTLMv2, and Digest with qop=auth, MD5-sess and
    // SHA-256 (RFC 7616) where the challenge asks for them.
    enum { ClassicAuth = 0, ModernAuth = 1 };
    // The User-Agent text of a new configuration, and of a request whose
    // configuration holds none.
    static char const kDefaultAgent[];

    KvDownloaderConfig();
    ~KvDownloaderConfig();

    void setUsername(KvSimpleString username);
    KvSimpleString getUsername();
    void setPassword(KvSimpleString password);
    KvSimpleString getPassword();
    void setProxyType(ProxyType type);
    ProxyType getProxyType();
    void setProxy(KvSimpleString proxy);
    KvSimpleString getProxy();
    void setProxyPort(int port);
    int getProxyPort();
    void setProxyUsername(KvSimpleString username);
    KvSimpleString getProxyUsername();
    void setProxyPassword(KvSimpleString password);
    KvSimpleString getProxyPassword();
    void setUseProxy(int on);
    int isUseProxy();
    void setUseCache(int on);
    int isUseCache();
    // A caller's flag: the library does not read it (resume is the argument of
    // KvDownloader::save).
    void setUseResume(int on);
    int isUseResume();
    void setEncodeURL(int on);
    int isEncodeURL();
    // Null or empty text keeps the current value.
    void setAgentStr(char const* text);
    char const* getAgentStr();
    // Null or empty text keeps the current value; a "/" is appended unless the
    // text already ends in "/" or "\\".
    void setCacheDir(char const* dir);
    char const* getCacheDir();
    // Returns 0 and keeps the current value for a null text, else 1.
    int setContentType(char const* text);
    KvSimpleString getContentType();
    // https: a PEM bundle of the certificate authorities to trust instead of the
    // system's store; empty (the default) means the system's store.
    void setCAFile(KvSimpleString path);
    KvSimpleString getCAFile();
    // https: 1 (the default) checks the server's certificate chain and host name; 0
    // checks neither, so that anyone between us and the server can read and change the
    // transfer unnoticed. Only for tests and private servers whose traffic is not secret.
    void setVerifyPeer(int on);
    int isVerifyPeer();
    // ClassicAuth or ModernAuth, for both sides (server and proxy).
    void setAuthProfile(int profile);
    int getAuthProfile();

    // Schemes of the negotiation (setServerAuthSchemes, setProxyAuthSchemes), as bits of a
    // mask; AuthNegotiate is answered only when setNegotiate is on as well.
    static constexpr int AuthBasic = 1;
    static constexpr int AuthDigest = 2;
    static constexpr int AuthNtlm = 4;
    static constexpr int AuthNegotiate = 8;
    static constexpr int AuthAll = AuthBasic | AuthDigest | AuthNtlm | AuthNegotiate;

    // 0 (the default): the server's credentials go out only in answer to a 401. 1: they go
    // as Basic with the first request to the server the caller named (for APIs that answer
    // a request without credentials with 404 rather than 401); a 401 then starts the
    // negotiation with the other schemes it offers. Over plain http this sends the
    // password in clear text to anyone on the way, before the server asked for anything.
    void setPreemptiveBasic(int on);
    int getPreemptiveBasic();
    // Which schemes answer the server's 401 and the proxy's 407 challenges: a mask of
    // AuthBasic, AuthDigest, AuthNtlm, AuthNegotiate (AuthAll, the default: every one). A challenge
    // whose schemes are all outside the mask is final. Preemptive Basic is the setting above,
    // whatever the mask.
    void setServerAuthSchemes(int mask);
    int getServerAuthSchemes();
    void setProxyAuthSchemes(int mask);
    int getProxyAuthSchemes();

    // 0 (the default): a Negotiate challenge (RFC 4559) is not answered. 1: on either side
    // it is answered first, before NTLM, Digest and Basic, with an SPNEGO token through
    // GSSAPI for the service principal service@host (setServiceName; host: the server's
    // name as the URL gives it, or the proxy's name). With no user name set on that side
    // the caller's Kerberos credentials go (the ticket cache that KRB5CCNAME or the
    // default names); with a user name, a ticket is obtained with it and the password.
    // When GSSAPI fails (no ticket, unknown service, wrong password) the side goes on
    // with the next scheme the challenge offers; the message is the exchange's
    // getAuthErrorText(). GSSAPI may ask the KDC for a ticket, blocking the call meanwhile.
    void setNegotiate(int on);
    int isNegotiate();
    // The service part of the server's and the proxy's principal; "HTTP" by default.
    // Empty text restores the default.
    void setServiceName(KvSimpleString service);
    KvSimpleString getServiceName();
    void setProxyServiceName(KvSimpleString service);
    KvSimpleString getProxyServiceName();
    // 0 (the default): the peer gets no right to act with our credentials. 1: Negotiate
    // delegates them (GSS_C_DELEG_FLAG), for a peer that must reach other services as us;
    // only towards a peer trusted so far.
    void setNegotiateDelegation(int on);
    int getNegotiateDelegation();

    // 0 (the default): a 3xx is the final status. max > 0: KvDownloader follows a 301,
    // 302, 303, 307 or 308 that carries a Location, up to max hops (then result 33). A
    // negative value counts as 0.
    void setFollowRedirects(int max);
    int getFollowRedirects();

    // 0 (the default): every request says "Connection: Close" and its connection ends
    // with it. 1: KvDownloader keeps a connection whose response was read to its end and
    // that the server leaves open, and sends the next request to the same target (scheme,
    // host, port, through the same settings) over it; see KvDownloader.
    void setKeepAlive(int on);
    int isKeepAlive();

    // SOCKS proxy: 0 (the default) tries SOCKS 4 and then SOCKS 5; 4 or 5 speaks that
    // version only. Other values count as 0.
    void setSocksVersion(int version);
    int getSocksVersion();
    // SOCKS proxy: 0 (the default) resolves the host name here and sends the proxy an
    // address (a name that does not resolve here goes to the proxy as before); 1 sends the
    // name itself (SOCKS 4a, or a SOCKS 5 domain address) for the proxy to resolve.
    void setSocksRemoteName(int on);
    int isSocksRemoteName();

    // 0 (the default): no bound on a whole call. seconds > 0: each KvDownloader call
    // (every hop, challenge and the body included) ends within that many seconds, with
    // a time-out code (30, or 13 in the body) when it strikes; a call's own time-out
    // (each wait) is then at most this much.
    void setMaxTime(unsigned int seconds);
    unsigned int getMaxTime();

    // The receive buffer of each new connection's socket, in bytes (SO_RCVBUF, set before
    // it connects; the kernel may cap it at net.core.rmem_max). 0 (the default): the
    // system's, which grows as a transfer needs. A fixed size turns that growth off and
    // caps the connection's window: it helps many transfers at once over a short path
    // whose reader is the bottleneck (the sender's queue drains into the buffers at once
    // instead of at each window update), and slows a transfer over a long path whose
    // window needs more. A negative value counts as 0.
    void setReceiveBuffer(int bytes);
    int getReceiveBuffer();

    // The receive window each new connection starts with, in bytes; the kernel goes on
    // growing it from there as from its own start (unlike setReceiveBuffer, which fixes the
    // buffer). The kernel grows a window with what its reader takes per round trip; a
    // connection that shares one reader with many others takes little per round trip and
    // would keep the system's start of about 64 KiB, paying a window update for each.
    // -1 (the default): 1 MiB for the connections of a KvMulti, the system's
    // start for the blocking calls; 0: the system's start everywhere; > 0: that start
    // everywhere (the kernel caps it at half of net.ipv4.tcp_rmem's largest). A fixed
    // setReceiveBuffer takes precedence. Other negative values count as -1.
    void setReceiveStart(int bytes);
    int getReceiveStart();

    // 0 (the default): requests send no Accept-Encoding line and bodies are handed over
    // as they came. 1: requests offer every content coding this build decodes
    // (KvContentDecoder::offered(), "gzip, deflate, br, zstd") and the body of every
    // call is decoded (38 when its coding is corrupt or was not offered). Other values
    // count as 1.
    void setAcceptEncoding(int on);
    int isAcceptEncoding();
    // The most bytes a decoded body may have (39 past it), so that a small compressed
    // body cannot grow without bound; kDefaultMaxDecodedBytes (1 GiB) by default, 0 for
    // no limit. A negative value counts as 0.
    static constexpr long long kDefaultMaxDecodedBytes = 1LL << 30;
    void setMaxDecodedBytes(long long max);
    long long getMaxDecodedBytes();
    // The HTTP version asked for. Http11 (the default): HTTP/1.1, nothing offered. Http2:
    // over TLS, "h2" and "http/1.1" are offered by ALPN and the server's choice is used;
    // plain http stays HTTP/1.1. Http2PriorKnowledge: HTTP/2 without TLS too (the server
    // must speak it). Over HTTP/2 the transfers to one origin share one connection as
    // streams. Other values count as Http11.
    enum HttpVersion { Http11 = 0, Http2 = 2, Http2PriorKnowledge = 3 };
    void setHttpVersion(int version);
    int getHttpVersion();

    // Receives each request head as sent (incoming 0, a CONNECT included) and each
    // response head as received (incoming 1, interim heads included), whole with its
    // "\r\n" line ends; the value of every Authorization and Proxy-Authorization line
    // reads "***". Empty (the default): none. It runs on the downloading thread and must
    // not throw.
    using HeadTrace = std::function<void(int incoming, KvSimpleString const& head)>;
    void setHeadTrace(HeadTrace trace);
    HeadTrace const& getHeadTrace();

    // Counts the changes of the settings a connection is made with (credentials, proxy,
    // TLS, authentication profile, SOCKS choices): a kept connection serves only calls
    // with the revision it was made under. Setting a value it already has is no change.
    unsigned long getConnectionRevision();

    // Writes the settings as text lines; passwords appear only as a mask.
    void dump(KvSimpleOStream& os);

private:
    KvDownloaderConfig(KvDownloaderConfig const&) = delete;
    template <typename T>
    void change(T& field, T const& value) {
        if (field == value) return;
        field = value;
        ++connectionRevision;
    }
    KvDownloaderConfig& operator=(KvDownloaderConfig const&) = delete;

    char* agentStr;
    char* cacheDir;
    KvSimpleString username;
    KvSimpleString password;
    ProxyType proxyType;
    KvSimpleString proxy;
    KvSimpleString proxyUsername;
    KvSimpleString proxyPassword;
    KvSimpleString contentType;
    KvSimpleString caFile;
    int verifyPeer;
    int authProfile;
    int preemptiveBasic = 0;
    int serverAuthSchemes = AuthAll;
    int proxyAuthSchemes = AuthAll;
    int negotiate = 0;
    KvSimpleString serviceName;
    KvSimpleString proxyServiceName;
    int negotiateDelegation = 0;
    int followRedirects;
    int keepAlive;
    int socksVersion;
    int socksRemoteName;
    unsigned int maxTime;
    int receiveBuffer = 0;
    int receiveStart = -1;
    int acceptEncoding = 0;
    long long maxDecodedBytes = kDefaultMaxDecodedBytes;
    int httpVersion = Http11;
    HeadTrace headTrace;
    int proxyPort;
    int useProxy;
    int useCache;
    int useResume;
    int encodeURL;
    unsigned long connectionRevision = 0;
};

}  // namespace QZ_HTTP

#endif
