#ifndef QZHTTP_NET_KVSOCKET_H
#define QZHTTP_NET_KVSOCKET_H

#include "base/KvSimpleString.h"
#include "base/KvTask.h"
#include "net/KvTransport.h"

// OpenSSL's session type (see KvTlsTransport).
struct ssl_session_st;

namespace QZ_HTTP {

// Reference-counted TCP client socket whose connect and transfers are bounded
// by a time-out in whole seconds (0: none). Obtained from CreateInstance;
// holders call release() instead of deleting. The bytes of a connection go through
// its transport (a KvTcpTransport once connected or accepted), which another one,
// a TLS session for instance, may replace.
class KvSocket {
public:
    // Error codes stored in the last-error member (messages via getLastError).
    enum {
        ErrNone = 0,
        ErrUnknown = -1,
        ErrFatal = -2,
        ErrBind3 = -3,
        ErrListen = -4,
        ErrResolve = -5,
        ErrStartup = -6,
        ErrConnect = -7,
        ErrCreate = -8,
        ErrBind = -9,
        ErrSend = -10,
        ErrRecv = -11,
        ErrAccept = -12,
        ErrTimeout = -13,
        ErrReset = -14,
        ErrPackage = -15,
        ErrData = -16,
        ErrTlsHandshake = -17,   // the peer does not speak TLS, nothing in common, cut short
        ErrTlsCertificate = -18  // the peer's certificate was not accepted, or the CA file
    };

    // Why the last Connect failed (getConnectFailure).
    enum ConnectFailure {
        ConnectOk = 0,           // connected, or no Connect yet
        ConnectNotResolved = 1,  // the host name did not resolve
        ConnectRefused = 2,      // the peer refused the connection (ECONNREFUSED)
        ConnectTimedOut = 3,     // the time-out struck, or the kernel gave up (ETIMEDOUT)
        ConnectOther = 4         // unreachable, or another failure
    };
    // A KvSocketS tunnelling through the proxy when proxyHost is non-empty, else a plain socket.
    static KvSocket* CreateInstance(char const* proxyHost, unsigned short proxyPort,
                                    char const* proxyUser, char const* proxyPassword);

    KvSocket();

    virtual int bind(unsigned int port, char const* address);
    virtual KvSocket* accept(KvSimpleString* peerAddress);
    virtual int getLastError(int& code);
    virtual int getLastError(KvSimpleString& text);
    virtual int close();
    // Connects to each address of the host in turn until one answers. With a time-out set
    // the attempts together end within it (ErrConnect when it strikes); without one each
    // waits as long as the kernel lets it. The connection has Nagle's algorithm off
    // (TCP_NODELAY): each write leaves at once.
    virtual int Connect(char const* host, unsigned short port);
    // After a Connect that failed: one of ConnectFailure (of the last address tried when the
    // name has several); ConnectOk after one that succeeded. Through a SOCKS proxy it tells
    // of the connection to the proxy; a refusal by the proxy itself is ConnectOther.
    int getConnectFailure() const { return m_connectFailure; }
    virtual int setOpts(int option, void const* value, int length, int reserved);
    virtual int getOpts(int option, void const* value, int length, int reserved);
    virtual int setTimeOut(unsigned int seconds);
    virtual int listen(int backlog);
    virtual int recv(void* buffer, int length, int whole, int flags);
    virtual int recvFrom(void* buffer, int length, KvSimpleString& address, unsigned int& port,
                         int flags);
    virtual int send(void const* buffer, int length, int whole, int flags);
    virtual int sendTo(void const* buffer, int length, unsigned int port, char const* address,
                       int flags);
    virtual int addRef();
    virtual int release();
    virtual ~KvSocket();
    virtual int sendWithTimeOut(void const* buffer, int length, int flags);
    virtual int recvWithTimeOut(void* buffer, int length, int flags);

    // The steps behind Connect, send, recv, recvPaced, peekAvailable and startTls, which
    // run them to their end: the same transfers as resumable steps (KvTask), whose waits
    // an event loop may take (KvWaitDriver). A subclass overrides these.
    virtual KvTask<int> connectAsync(char const* host, unsigned short port);
    virtual KvTask<int> sendAsync(void const* buffer, int length, int whole, int flags);
    virtual KvTask<int> recvAsync(void* buffer, int length, int whole, int flags);
    virtual KvTask<int> recvPacedAsync(void* buffer, int length, int pace);
    virtual KvTask<int> peekAvailableAsync(void* buffer, int length);
    virtual KvTask<int> startTlsAsync(char const* host, char const* caFile, int verifyPeer);
    // Receives what has arrived, up to length: waits (within the time-out) for the first
    // byte, not for more. Returns the bytes received, 0 when the peer has closed (last
    // error 0) or on a failure (last error -13, -11).
    KvTask<int> recvSomeAsync(void* buffer, int length);

    // Additions beyond the classic interface (tests and servers use them).
    // Creates an unconnected IPv4 stream descriptor for bind/listen/accept.
    int createListener();
    int getDescriptor() const { return m_fd; }
    unsigned int getTimeOut() const { return m_timeOut; }
    // The receive buffer (SO_RCVBUF) of the connections made from now on, in bytes; 0 (the
    // default) leaves the system's, which grows as a transfer needs.
    void setReceiveBuffer(int bytes) { m_receiveBuffer = bytes > 0 ? bytes : 0; }
    // The receive window the connections made from now on start with, in bytes, growing
    // from there as the system's start would (KvDownloaderConfig::setReceiveStart): 0 the
    // system's start, -1 kMultiReceiveStart under an event loop and the system's start in
    // the blocking calls. Not applied over a fixed setReceiveBuffer.
    void setReceiveStart(int bytes) { m_receiveStart = bytes < 0 ? -1 : bytes; }
    static const int kMultiReceiveStart = 1 << 20;
    // Receives length bytes (fewer when the peer closes) like recv with whole = 1, but
    // with a time-out that starts over each time another `pace` bytes have arrived: the
    // transfer fails only when fewer than `pace` bytes arrive within one time-out, as
    // with a series of recv calls of `pace` bytes each, so that one call can take a large
    // piece. Returns the bytes received, those before a failure included; the last error
    // says why fewer came (0: the peer closed). pace <= 0: one time-out for it all.
    virtual int recvPaced(void* buffer, int length, int pace);
    // Waits, within the time-out, until bytes have arrived and copies up to length of
    // them without taking them off the socket. Returns how many it copied; 0 when the
    // peer has closed (last error 0) or on a failure (last error -13, -11).
    virtual int peekAvailable(void* buffer, int length);

    // Ends every timed wait of this socket (those of a socket with a time-out set) at the
    // monotonic millisecond `deadline` (see KvTransport::nowMs) at the latest, whatever
    // the time-out; LLONG_MAX (the initial value) sets no such end. For a bound on a whole
    // exchange.
    void setDeadline(long long deadline) { m_deadline = deadline; }
    long long getDeadline() const { return m_deadline; }

    // Puts `transport` (owned from now on; null: none) in place of the current one on the
    // connection, which it carries on from there and closes in close(). The old transport
    // is deleted without closing the connection.
    void setTransport(KvTransport* transport);
    // Hands the current transport (null: none) to the caller, who then owns it and the
    // connection (the socket forgets its descriptor); transfers fail until another
    // transport is set or the socket connects.
    KvTransport* takeTransport();
    KvTransport* getTransport() const { return m_transport; }

    // Runs the TLS client handshake on the connected socket (a SOCKS socket: through its
    // tunnel) within the time-out (one deadline for the whole handshake; none: it blocks)
    // and carries the connection over TLS from then on. host names the server for SNI and
    // the certificate check: a DNS name, or an IPv4 or IPv6 literal (brackets allowed),
    // which is checked as an address and sent without SNI. verifyPeer != 0: the chain
    // must lead to a CA of caFile (a PEM bundle) when it is non-empty, else of the
    // system's trust store, and the certificate must name host; 0: neither is checked.
    // TLS 1.2 at least. Returns 1; 0 with the last error -17, -18 or -13 (the socket is
    // closed then, and getTlsErrorText tells OpenSSL's reason).
    virtual int startTls(char const* host, char const* caFile, int verifyPeer);
    // Whether the connection goes through TLS now.
    bool isTls() const;
    // Offers session (of an earlier connection to the same server, made with the same
    // settings; null: none) to the handshakes of later startTls calls for resumption. The
    // socket takes a reference of its own.
    void offerTlsSession(ssl_session_st* session);
    // The TLS session of the connection, for a later one: a new reference for the caller,
    // or null (no TLS, or a session that cannot be resumed).
    ssl_session_st* getTlsSession() const;
    // Whether the last startTls resumed the offered session.
    bool isTlsResumed() const;
    // on != 0: later startTls calls offer "h2" and "http/1.1" by ALPN (0, the default:
    // nothing is offered).
    void setAlpnH2(int on) { m_alpnH2 = on; }
    // The protocol the server chose by ALPN in the last handshake ("h2"); empty when none.
    KvSimpleString getAlpnSelected() const;
    // Whether a connection left idle is still fit for another request: it is connected
    // and nothing (no byte, no close, no failure) has come from the peer since. Does not
    // wait.
    bool isIdleIntact();
    // OpenSSL's text of the last failure of startTls ("certificate has expired",
    // "hostname mismatch", "wrong version number"; for a time-out or a socket without a
    // plain connection, a text of this library's); empty when it succeeded.
    KvSimpleString getTlsErrorText() const { return m_tlsError; }

protected:
    void setLastErrorCode(int code) { m_lastError = code; }
    void setConnectFailure(int failure) { m_connectFailure = failure; }
    int lastErrorCode() const { return m_lastError; }

private:
    KvSocket(KvSocket const&) = delete;
    KvSocket& operator=(KvSocket const&) = delete;

    int m_fd;
    // Carries the bytes of the connection on m_fd; null while there is none.
    KvTransport* m_transport;
    int m_lastError;
    unsigned int m_timeOut;
    int m_receiveBuffer = 0;
    int m_receiveStart = -1;
    int m_refCount;
    // The caller's end of every wait (setDeadline); LLONG_MAX when there is none.
    long long m_deadline;
    // OpenSSL's reason of the last failed startTls.
    KvSimpleString m_tlsError;
    // The session offered to startTls for resumption (one reference), or null.
    ssl_session_st* m_tlsOffer;
    int m_connectFailure;
    int m_alpnH2 = 0;

    // The deadline of a timed call starting now: m_timeOut ahead, within the cap (the cap
    // alone without a time-out).
    long long deadlineFromNow() const;
    // Whether transfers run timed: with a time-out, and always under an event loop (which
    // must never block in a system call).
    bool timedNow() const;
    KvTask<int> sendWithTimeOutAsync(void const* buffer, int length, int flags);
    KvTask<int> recvWithTimeOutAsync(void* buffer, int length, int flags);
    KvTask<int> _oneArrival(void* buffer, int length, bool look);
    // Makes fd, connected, this socket's connection with a transport of its own.
    void _attach(int fd);
    void _startReceiveWindow();
};

}  // namespace QZ_HTTP

#endif
