#ifndef QZHTTP_NET_KVTLSTRANSPORT_H
#define QZHTTP_NET_KVTLSTRANSPORT_H

#include <string>

#include "base/KvSimpleString.h"
#include "net/KvTransport.h"

// OpenSSL's connection and session types, declared here so that this header needs no
// OpenSSL headers.
struct ssl_st;
struct ssl_session_st;

namespace QZ_HTTP {

// A TLS client session over a connected stream descriptor, which it closes in close().
// The descriptor stays in blocking mode: the session's own BIO passes MSG_DONTWAIT to
// recv and send for NoWait calls and MSG_NOSIGNAL to every send, so that a peer that has
// gone gives an error, never SIGPIPE. Each object is used by one thread at a time.
class KvTlsTransport final : public KvTransport {
public:
    // Why setting up or running the handshake failed.
    enum Failure {
        FailNone = 0,
        FailHandshake = 1,   // not TLS, no common protocol or cipher, cut short
        FailCertificate = 2  // the peer's certificate was not accepted, or the CA file
    };

    // A session for fd towards host (a DNS name or an IP literal, brackets allowed).
    // verifyPeer != 0: the chain is checked against caFile (a PEM bundle) when it is
    // non-empty, else against the system's trust store, and the certificate must name
    // host. The CAs of a file are parsed once and serve later sessions while the file
    // holds the same bytes (it is read again for each session to compare); a changed file
    // is loaded anew. Null on failure, with failure and text telling why; fd is left alone
    // then.
    static KvTlsTransport* create(int fd, char const* host, char const* caFile, int verifyPeer,
                                  Failure& failure, KvSimpleString& text);
    ~KvTlsTransport() override;

    // One step of the client handshake: 1 done, or WantRead, WantWrite, Interrupted, or
    // Failed (failure() and errorText() tell why). Wait blocks until it is done.
    int handshake(Mode mode);
    Failure failure() const { return m_failure; }
    // Before the handshake: offers the session of an earlier connection to the same
    // server (made with the same settings) for resumption, which the server may grant or
    // not. The transport takes a reference of its own.
    void offerSession(ssl_session_st* session);
    // The session as it stands, for a later connection: a new reference for the caller,
    // or null when it cannot be resumed.
    ssl_session_st* resumableSession() const;
    // Whether the handshake resumed the offered session.
    bool isResumed() const;
    // Before the handshake: the application protocols to offer by ALPN, most wanted first
    // ("h2", "http/1.1"). False (nothing offered) for an empty list, an empty name or one
    // over 255 bytes.
    bool setAlpnProtocols(char const* const* names, int count);
    // After the handshake: the protocol the server chose ("h2"); empty when it chose none.
    KvSimpleString alpnSelected() const;
    // OpenSSL's text of the last failure ("certificate has expired", "wrong version
    // number"); empty when there was none.
    KvSimpleString const& errorText() const { return m_errorText; }

    int send(void const* data, int length, Mode mode, int flags) override;
    int receive(void* data, int length, Mode mode, int flags) override;
    int peek(void* data, int length, Mode mode) override;
    int waitReadable(long long deadline) override;
    int waitWritable(long long deadline) override;
    // Sends close_notify when the session is up (without blocking, best effort) and
    // closes the descriptor.
    int close() override;

    int getDescriptor() const { return m_fd; }
    int descriptor() const override { return m_fd; }

    // What the BIO of the session shares with this transport: the descriptor, whether
    // the current call may block, and the errno of its last failed system call.
    struct Channel {
        int fd;
        bool noWait;
        int lastErrno;
    };

private:
    KvTlsTransport(int fd, ssl_st* ssl);
    KvTlsTransport(KvTlsTransport const&) = delete;
    KvTlsTransport& operator=(KvTlsTransport const&) = delete;

    void _begin(bool noWait);
    bool _awaitWanted(int outcome, Mode mode);
    // The outcome of an SSL call that returned r <= 0 (records a failure).
    int _outcome(int r, bool reading);
    // Records why the session failed from OpenSSL's error queue and the verify result.
    void _fail(int sslError);

    int m_fd;
    ssl_st* m_ssl;
    Channel m_channel;
    // The session has failed: no close_notify then.
    bool m_failed;
    Failure m_failure;
    KvSimpleString m_errorText;
    // The ALPN list in its wire form (each name after its length byte).
    std::string m_alpn;
};

}  // namespace QZ_HTTP

#endif
