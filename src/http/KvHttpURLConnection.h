#ifndef QZHTTP_HTTP_KVHTTPURLCONNECTION_H
#define QZHTTP_HTTP_KVHTTPURLCONNECTION_H

#include <memory>
#include <string>

#include "base/KvSimpleString.h"
#include "base/KvTask.h"
#include "http/KvAuthNegotiator.h"
#include "http/KvConnector.h"
#include "http/KvRequest.h"
#include "http/KvResult.h"
#include "http/KvURLConnection.h"

// OpenSSL's session type (see KvTlsTransport).
struct ssl_session_st;

namespace QZ_HTTP {

class KvConnectionPool;
class KvH2Connection;
class KvH2Stream;
class KvHttpHeadPhaser;
class KvSocket;

// One HTTP/1.1 exchange for one URL (http or https): sends the request, reads the head,
// answers 401/407 challenges (NTLM, Digest, Basic) and hands out the body stream. An
// https URL runs TLS over the connection (through an HTTP proxy, over a CONNECT tunnel).
// Redirections are not followed here: KvDownloader follows them with a new connection
// when asked to.
// The route, the socket, the tunnel and TLS are a KvConnector's; the credentials of each
// side (server, HTTP proxy) a KvAuthNegotiator's; connect() steps through named states.
//
// Without a request (setRequest) the exchange is the classic GET: a 200 (or a 206 to a
// range asked for) gives the body stream, any other final status is the failure code.
// With one, its method, header lines and body are sent (KvRequestWriter), and every final
// response gives a body stream (an empty one where the response has no body: to HEAD, and
// for 204, 304 and 1xx), 401 and 407 included once the negotiation has nothing left.
class KvHttpURLConnection : public KvURLConnection {
public:
    // Codes of lastError set by the connection itself (HTTP statuses aside), names of
    // the library's result codes (KvResult).
    static constexpr KvResult ErrNoResponse = ResultNoResponse;      // nothing reached yet
    static constexpr KvResult ErrConnect = ResultConnect;            // connecting failed
    static constexpr KvResult ErrSend = ResultSend;                  // the request not sent whole
    static constexpr KvResult ErrNoHead = ResultNoHead;              // no response head arrived
    static constexpr KvResult ErrBadHead = ResultBadHead;            // the head is not valid HTTP
    static constexpr KvResult ErrHeadTooLarge = ResultHeadTooLarge;  // over kMaxHeadSize
    // More than kMaxInterimHeads interim (1xx) heads.
    static constexpr KvResult ErrTooManyInterim = ResultTooManyInterim;
    static constexpr KvResult ErrMethod = ResultMethod;  // a method other than GET was set
    // The time-out struck while sending, reading the head or in the TLS handshake.
    static constexpr KvResult ErrTimeOut = ResultTimeOut;
    static constexpr KvResult ErrTlsHandshake = ResultTlsHandshake;  // the handshake failed
    // The server's certificate was not accepted.
    static constexpr KvResult ErrTlsCertificate = ResultTlsCertificate;
    // A head is read byte by byte into memory; no real server sends one this
    // large, so a bigger one is refused rather than held.
    static const unsigned int kMaxHeadSize = 64 * 1024;
    // A peer could keep a request waiting forever with interim (1xx) heads.
    static const int kMaxInterimHeads = 32;

    // Request methods known by name; only GET is ever sent.
    static char const* methods[7];

    KvHttpURLConnection(KvURL* url, KvDownloaderConfig* config);
    ~KvHttpURLConnection() override;
    // 1 when a 200 response (or a 206 to a range asked for) was reached and its body
    // stream made, else 0.
    int connect() override;
    // The step behind connect(), which runs it to its end: the whole exchange as one
    // resumable step, whose waits an event loop may take (KvWaitDriver).
    KvTask<int> connectAsync();
    KvInputStream* getInputStream() override;
    int setRequestMethod(char* method) override;
    int setContentType(char* type) override;
    void setSocketTimeOut(unsigned int seconds) override;
    KvSimpleString getTlsErrorText() override;
    // Why Negotiate failed on a side, the proxy's first (the GSSAPI message); empty when
    // it did not. A side may have gone on with another scheme since.
    KvSimpleString getAuthErrorText();
    // first > 0: the request asks for the body from byte first on ("Range: bytes=first-")
    // and a 206 answer is taken as the body, like a 200. Set before connect().
    void setRangeStart(long long first);
    // 0: the server's user name and password are not used (a 401 is then final); for a
    // host the caller did not name. The proxy's credentials are not affected.
    void setServerCredentials(int on);
    // Every wait of the exchange ends at this monotonic millisecond at the latest
    // (nowMs; LLONG_MAX, the default: no such end). Set before connect().
    void setDeadline(long long ms);
    // The monotonic clock of deadlines, in milliseconds (KvTransport::nowMs).
    static long long nowMs();
    // The head of the last response read (the final one after connect()); owned by
    // the connection.
    KvHttpHeadPhaser* getHeadPhaser();
    // Sends request (not owned; it must outlive the connection) instead of the classic
    // GET, its body read through body (not owned; opened at the first send, started over
    // for each later one: a body that cannot start over fails the call with 40). Set
    // before connect().
    void setRequest(KvRequest const* request, KvRequestBodyReader* body);
    // After connect() failed with ErrConnect: why (KvSocket::ConnectFailure: 1 the name
    // did not resolve, 2 refused, 3 timed out, 4 other); else 0.
    int getConnectFailure() { return connectFailure; }
    // How long a request that says "Expect: 100-continue" waits for the 100 (or a final
    // status) before its body goes anyway.
    static const int kContinueWaitMs = 1000;

    // What a finished exchange leaves to the next one to the same target when keep-alive
    // is on (KvDownloaderConfig::setKeepAlive).
    struct KeptConnection {
        KvSocket* socket = nullptr;  // one reference; null: nothing is kept
        int wwwNtlm = 0;             // the server's NTLM or Negotiate handshake authenticated it
        int proxyNtlm = 0;           // the HTTP proxy's NTLM or Negotiate handshake did
        int idleSeconds = 0;         // the server's Keep-Alive timeout; 0: not said
        // Negotiate with the ticket cache of this principal authenticated it; empty: none.
        KvSimpleString cachePrincipal;
    };
    // Sends the first request over a kept connection, taking over its reference, instead
    // of opening one. When that connection turns out closed before any byte of the
    // response arrived (the send fails, or the read ends at once), the request goes once
    // more over a new connection. Set before connect().
    void adoptConnection(KeptConnection const& kept);
    // After the body stream was read to its end: the connection, with a reference for
    // the caller, when keep-alive is on and the response lets it stay open (HTTP/1.1
    // without "Connection: close", HTTP/1.0 with "Connection: keep-alive", a body of known
    // length or chunked); else an empty KeptConnection.
    KeptConnection releaseConnection();
    // 1 when the final response came over a connection given to adoptConnection.
    int isServedByKept() { return servedByKept; }
    // https: offers the TLS session of an earlier connection to this server, made with
    // the same settings, to the handshakes of new connections (the server may resume it).
    // Set before connect().
    void offerTlsSession(ssl_session_st* session);
    // The TLS session of the connection (a new reference for the caller), or null.
    ssl_session_st* getTlsSession();
    // Whether the last TLS handshake resumed the offered session.
    int isTlsResumed();
    // HTTP/2 (KvDownloaderConfig::setHttpVersion): the exchange goes as a stream over the
    // pool's connection to target when there is one, waits for one being opened, or opens
    // one that the pool then lends to the others. Set before connect(); without it each
    // exchange has an HTTP/2 connection of its own.
    void shareHttp2(KvConnectionPool* pool, unsigned long settings, std::string const& target);
    // 1 when the final response came over HTTP/2.
    int isHttp2() { return h2 != nullptr; }

    KvSimpleString constructRequestLine();
    KvSimpleString _createRequestHeader();
    KvSimpleString _recvResponseHeader(KvSocket* s);
    KvTask<KvSimpleString> _recvResponseHeaderAsync(KvSocket* s);
    int _reopenSocket();
    KvTask<int> _reopenSocketAsync();
    int _createInputStream();
    void _throwJunk();
    KvTask<int> _throwJunkAsync();
    int _checkContentLength();
    void _modifyURL(KvSimpleString location);
    void _checkKeepAlive();

private:
    // The steps of connect(); each handler names the one that follows.
    enum State {
        Open,      // a new connection (and its tunnel) for the next request
        Reuse,     // the next request over the connection there is
        Tunnel,    // the CONNECT exchange with the HTTP proxy, then TLS
        Send,      // the request head and its body
        ReadHead,  // the response head, interim ones skipped
        Dispatch,  // acting on the final status: the body stream, a challenge, a failure
        Done,      // the body stream is made
        Failed     // no body stream: lastError tells why
    };

    KvSimpleString _requestTarget();
    KvRequest const& _request();
    KvSimpleString _method();
    KvTask<int> _sendText(KvSimpleString const& text);
    bool _ntlmNegotiating();
    int _prepareBody();
    KvTask<int> _awaitContinue();
    KvTask<int> _sendBody();
    KvTask<int> _nextHead();
    KvTask<State> _beginAttempt(int reconnect);
    KvTask<State> _answerFinal(int status);
    int _bodyStream(int status);
    bool _startOverIfStale();
    bool _methodRefused();
    bool _responseKeepsConnection();
    // Hands a head to the settings' trace, if any; a request's credentials masked.
    void _trace(int incoming, KvSimpleString const& head);
    KvTask<int> _sendRequest();
    KvTask<State> _openTunnel();
    KvSimpleString _createConnectRequest();
    KvTask<int> _startTls();
    int _noteNtlmOutcome(int status);
    KvTask<int> _readHead();
    KvTask<State> _handleStatus(int status);
    KvTask<int> _drainChunked();
    void _refreshAuthFlags();
    // A 401 or 407 answered by the side's negotiator.
    KvTask<State> _answerChallenge(KvAuthNegotiator& side);
    KvSimpleString _authority();
    // HTTP/2: whether the next connection is to offer it (or, with prior knowledge, speak
    // it); the pool's connection, when there is one; the switch to HTTP/2 once a new
    // connection chose it; the request as a stream; its heads.
    bool _http2Wanted();
    KvTask<int> _findHttp2();
    void _settleHttp2Opening();
    void _adoptHttp2();
    int _sendRequestH2();
    KvTask<int> _readHeadH2();
    int _takeHeadH2();
    bool _startOverH2();
    bool _needsHttp11(int status);
    void _dropHttp2();
    void _fallBackToHttp11();

    KvConnector connector;         // the route and the socket
    KvHttpHeadPhaser* headPhaser;  // owned
    State resume;  // where the next connect() starts: Open, Reuse, or Failed (nothing to do)
    KvAuthNegotiator wwwSide;    // the server's credentials (401)
    KvAuthNegotiator proxySide;  // the HTTP proxy's (407)
    KvSimpleString method;
    KvSimpleString contentType;
    unsigned int socketTimeOut;
    long long rangeStart;
    int serverCredentials;
    long long deadline;
    int keepAlive;    // the settings ask to keep connections
    int reusing;      // the connection is a kept one that has carried no response yet
    int headStarted;  // a byte of the last head read has arrived
    int servedByKept;
    KvRequest const seedRequest;         // the classic GET
    KvRequest const* request;            // the caller's request, or null
    KvRequestBodyReader* body;           // its body, or null
    int bodySent;                        // the last request's body went out whole (or it had none)
    int finalHead;                       // status of a final head read while awaiting a 100; -1
    int noBody;                          // the final response has no body by its status or method
    int keepable;                        // the connection may carry a next request
    int connectFailure;                  // KvSocket::ConnectFailure of a failed connect
    int httpVersion;                     // KvDownloaderConfig::HttpVersion asked for
    KvConnectionPool* h2Pool = nullptr;  // where HTTP/2 connections are shared, or null
    unsigned long h2Settings = 0;
    std::string h2Target;
    bool h2Opening = false;                // this exchange opens the pool's connection for h2Target
    std::shared_ptr<KvH2Connection> h2;    // the HTTP/2 connection the requests go over
    std::shared_ptr<KvH2Stream> h2Stream;  // the last request's stream
    int forceHttp11 = 0;  // HTTP/2 was refused for this request: HTTP/1.1 from now on
    int h2Retried = 0;    // a request refused by the connection went again once
};

}  // namespace QZ_HTTP

#endif
