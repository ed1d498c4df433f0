#ifndef QZHTTP_NET_KVSOCKETS_H
#define QZHTTP_NET_KVSOCKETS_H

#include "base/KvSimpleString.h"
#include "net/KvSocket.h"

namespace QZ_HTTP {

// A socket that reaches its destination through a SOCKS proxy. Connect tries
// SOCKS 4 (4a for a name that does not resolve locally) and then SOCKS 5 with
// an optional user name and password (RFC 1928, RFC 1929) on a new connection,
// unless setVersionChoice asks for one of them only. Data passes only once a handshake has
// completed.
class KvSocketS : public KvSocket {
public:
    // SOCKS error codes, below those of the plain socket.
    enum {
        ErrSocksGeneral = -51,
        ErrSocksNoTunnel = -52,
        ErrSocksCantConnect = -53,
        ErrSocksAccessDenied = -54,
        ErrSocksRuleset = -55,
        ErrSocksNetUnreachable = -56,
        ErrSocksHostUnreachable = -57,
        ErrSocksRefused = -58,
        ErrSocksTtlExpired = -59,
        ErrSocksCommand = -60,
        ErrSocksAddressType = -61,
        ErrSocksNoMethod = -62,
        ErrSocksAuthFailed = -63
    };

    // Seconds that each read of a handshake reply may take when the caller has set
    // no time-out: long enough for a proxy that must itself resolve and connect to
    // a slow destination.
    static const unsigned int kHandshakeTimeOut = 120;
    // Longest name a request carries: the SOCKS 5 name length is one byte.
    static const unsigned int kMaxNameLength = 255;
    // Longest user name or password of RFC 1929 (one length byte each).
    static const unsigned int kMaxCredentialLength = 255;

    KvSocketS(char const* proxyHost, unsigned short proxyPort, char const* proxyUser,
              char const* proxyPassword);
    ~KvSocketS() override;

    int getLastError(int& code) override;
    int getLastError(KvSimpleString& text) override;
    // Remembered as the caller's time-out, which Connect honours (see there).
    int setTimeOut(unsigned int seconds) override;
    // With a time-out set, everything Connect does ends within it, and the time-out is
    // the tunnel's again afterwards; without one each handshake reply may take the
    // handshake time-out, which then stays on the tunnel until the caller sets one.
    int Connect(char const* host, unsigned short port) override;
    int recv(void* buffer, int length, int whole, int flags) override;
    int send(void const* buffer, int length, int whole, int flags) override;
    int recvPaced(void* buffer, int length, int pace) override;
    int peekAvailable(void* buffer, int length) override;
    // TLS through the tunnel; without one it fails with ErrSocksNoTunnel (-52).
    int startTls(char const* host, char const* caFile, int verifyPeer) override;
    // The steps of the calls above (each call runs its step to the end); transfers go
    // through the tunnel, and fail with ErrSocksNoTunnel without one.
    KvTask<int> connectAsync(char const* host, unsigned short port) override;
    KvTask<int> recvAsync(void* buffer, int length, int whole, int flags) override;
    KvTask<int> sendAsync(void const* buffer, int length, int whole, int flags) override;
    KvTask<int> recvPacedAsync(void* buffer, int length, int pace) override;
    KvTask<int> peekAvailableAsync(void* buffer, int length) override;
    KvTask<int> startTlsAsync(char const* host, char const* caFile, int verifyPeer) override;

    // Probes the proxy with a SOCKS request of the given version; 4 or 5 when
    // the proxy answers in that version, else 0 (and -51 is stored).
    int checkVersion(int version);
    // SOCKS 5 method negotiation and, when chosen, the RFC 1929 exchange.
    bool authenticationV5();
    // Judges a proxy reply by the current version; stores a code on failure.
    bool checkResult(char* reply);

    // 0 (the default): SOCKS 4, then SOCKS 5; 4 or 5: that version only.
    void setVersionChoice(int version) { m_versionChoice = version; }
    int getVersionChoice() const { return m_versionChoice; }
    // 1: a host name goes to the proxy to resolve (SOCKS 4a, a SOCKS 5 domain address)
    // without a lookup here; an IPv4 literal still goes as an address. 0 (the default):
    // the name is resolved here, and goes to the proxy only when that fails.
    void setRemoteName(int on) { m_remoteName = on; }
    int isRemoteName() const { return m_remoteName; }

    // The handshake time-out; tests lower it so that a silent proxy does not
    // hold them for two minutes.
    void setHandshakeTimeOut(unsigned int seconds) { m_handshakeTimeOut = seconds; }
    unsigned int getHandshakeTimeOut() const { return m_handshakeTimeOut; }
    // SOCKS version of the current or last handshake attempt (0 before any).
    int getVersion() const { return m_version; }
    int isTunnelReady() const { return m_tunnelReady; }

protected:
    void setVersion(int version) { m_version = version; }

private:
    struct Destination;

    // Each step's wait: the caller's time-out, or the handshake's without one.
    unsigned int _handshakeWait() const {
        return m_callerTimeOut ? m_callerTimeOut : m_handshakeTimeOut;
    }
    KvTask<int> _openTunnel(char const* host, unsigned short port);
    KvTask<int> _connectProxy();
    KvTask<int> _resolveDestination(char const* host, unsigned short port, Destination& dest);
    KvTask<int> _handshakeV4(Destination const& dest);
    KvTask<int> _handshakeV5(Destination const& dest);
    KvTask<int> _recvV5Reply();
    KvTask<int> _authenticationV5();
    KvTask<int> _sendAll(unsigned char const* data, unsigned int length);
    KvTask<int> _recvAll(unsigned char* data, unsigned int length);

    KvSimpleString m_proxyHost;
    unsigned short m_proxyPort;
    KvSimpleString m_user;
    KvSimpleString m_password;
    int m_tunnelReady;
    int m_version;
    unsigned int m_handshakeTimeOut;
    // The time-out the caller last set (0: none); the handshake changes only the socket's.
    unsigned int m_callerTimeOut;
    int m_versionChoice;
    int m_remoteName;
};

}  // namespace QZ_HTTP

#endif
