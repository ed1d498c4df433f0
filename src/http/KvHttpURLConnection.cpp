#include "http/KvHttpURLConnection.h"

#include <climits>
#include <cstring>
#include <memory>
#include <new>
#include <string>
#include <string_view>

#include "base/KvConvert.h"
#include "base/KvQoDownloadUtil.h"
#include "download/KvDownloaderConfig.h"
#include "http/KvConnectionPool.h"
#include "http/KvContentDecoder.h"
#include "http/KvH2Connection.h"
#include "http/KvH2InputStream.h"
#include "http/KvHttpHeadPhaser.h"
#include "http/KvRequestWriter.h"
#include "http/KvURL.h"
#include "net/KvAwait.h"
#include "net/KvChunkedInputSocketStream.h"
#include "net/KvHeadScanner.h"
#include "net/KvInputSocketStream.h"
#include "net/KvSocket.h"
#include "net/KvTransport.h"

namespace QZ_HTTP {

namespace {

// A request body goes out in pieces of this size (a chunk each when it is chunked), with
// room before a piece for its chunk-size line and after it for the CR LF.
const size_t kUploadBlock = 128 * 1024;
const size_t kChunkLineRoom = 2 * sizeof(size_t) + 2;
// Progress callbacks are called at most this often (and once at the end).
const long long kProgressEveryMs = 100;
// Ring buffer of a body stream: large enough for a few socket reads.
const int kBodyBufferSize = 4096;
// Piece size when a challenge body is read and dropped.
const int kJunkBlock = 1024;
// Bytes of a head looked at in one go.
const int kHeadLook = 4096;
const int kDigest = KvHttpHeadPhaser::kSchemeDigest;
const int kBasic = KvHttpHeadPhaser::kSchemeBasic;

// The head with the value of each Authorization and Proxy-Authorization line replaced
// by "***", for a trace.
KvSimpleString maskCredentials(KvSimpleString const& head) {
    std::string text(head.c_str(), head.length());
    std::string out;
    size_t start = 0;
    while (start < text.size()) {
        size_t end = text.find('\n', start);
        end = (end == std::string::npos) ? text.size() : end + 1;
        std::string line = text.substr(start, end - start);
        size_t colon = line.find(':');
        std::string name = line.substr(0, colon == std::string::npos ? 0 : colon);
        for (char& c : name) c = toLowerAscii(c);
        if (name == "authorization" || name == "proxy-authorization") {
            bool crlf = line.size() >= 2 && line.compare(line.size() - 2, 2, "\r\n") == 0;
            line = line.substr(0, colon + 1) + " ***" + (crlf ? "\r\n" : "\n");
        }
        out += line;
        start = end;
    }
    return KvSimpleString(out.c_str(), static_cast<unsigned int>(out.size()));
}

}  // namespace

char const* KvHttpURLConnection::methods[7] = {"GET", "POST",   "HEAD", "OPTIONS",
                                               "PUT", "DELETE", "TRACE"};

KvHttpURLConnection::KvHttpURLConnection(KvURL* url, KvDownloaderConfig* config)
    : KvURLConnection(url, config),
      connector(url, config),
      headPhaser(nullptr),
      resume(Open),
      wwwSide(false, config),
      proxySide(true, config),
      socketTimeOut(0),
      rangeStart(0),
      serverCredentials(1),
      deadline(LLONG_MAX),
      keepAlive(config->isKeepAlive()),
      reusing(0),
      headStarted(0),
      servedByKept(0),
      request(nullptr),
      body(nullptr),
      bodySent(1),
      finalHead(-1),
      noBody(0),
      keepable(1),
      connectFailure(0),
      httpVersion(config->getHttpVersion()) {
    lastError = ErrNoResponse;
    headPhaser = new KvHttpHeadPhaser(KvSimpleString());
    wwwSide.setPreemptive(config->getPreemptiveBasic() && !config->getUsername().empty());
    // A proxy in between would not keep the server's NTLM connection.
    wwwSide.setNtlmAllowed(!(connector.viaHttpProxy() && !connector.tunnels()));
    wwwSide.setPeerHost(url->getHost());
    _refreshAuthFlags();
    contentType = config->getContentType();
}

KvHttpURLConnection::~KvHttpURLConnection() {
    _settleHttp2Opening();
    delete headPhaser;
}

// The exchange runs as a loop over named states: each handler does one step and names
// the next, until the body stream is made (Done) or the call failed (Failed, lastError
// set). A second call does nothing unless _checkKeepAlive() asked for one more request.
int KvHttpURLConnection::connect() { return runBlocking(connectAsync()); }

KvTask<int> KvHttpURLConnection::connectAsync() {
    State state = resume;
    int status = 0;  // of the head the next Dispatch acts on
    while (state != Done && state != Failed) {
        switch (state) {
            case Open:
            case Reuse:
                state = co_await _beginAttempt(state == Open ? 1 : 0);
                break;
            case Tunnel:
                state = co_await _openTunnel();
                break;
            case Send: {
                _adoptHttp2();
                if (h2) {
                    state = _sendRequestH2() ? ReadHead : Failed;
                    break;
                }
                int const sent = co_await _sendRequest();
                if (!sent) {
                    state = _startOverIfStale() ? Open : Failed;
                } else if (finalHead >= 0) {
                    // The final head came while the body awaited a 100.
                    status = finalHead;
                    state = Dispatch;
                } else {
                    state = ReadHead;
                }
                break;
            }
            case ReadHead:
                if (h2) {
                    status = co_await _readHeadH2();
                    state = status >= 0 ? Dispatch : _startOverH2() ? Open : Failed;
                    break;
                }
                status = co_await _readHead();
                state = status >= 0 ? Dispatch : _startOverIfStale() ? Open : Failed;
                break;
            case Dispatch:
                if (reusing) servedByKept = 1;
                reusing = 0;
                if (h2 && _needsHttp11(status)) {
                    // NTLM and Negotiate authenticate a connection, which HTTP/2 shares:
                    // the request goes again over HTTP/1.1.
                    _fallBackToHttp11();
                    state = Open;
                    break;
                }
                if (!_noteNtlmOutcome(status)) {
                    state = Failed;
                    break;
                }
                state = co_await _handleStatus(status);
                break;
            case Done:
            case Failed:
                break;
        }
    }
    resume = Failed;
    _settleHttp2Opening();
    co_return state == Done ? 1 : 0;
}

// The start of each request: the socket's time-outs, the body made ready to go again, a
// new connection when one is needed. Then the tunnel, when there is none yet, or the send.
KvTask<KvHttpURLConnection::State> KvHttpURLConnection::_beginAttempt(int reconnect) {
    // The time-out bounds the connect and a SOCKS handshake too; a kept connection
    // takes this call's time-out, none included.
    if (socketTimeOut != 0 || reusing) connector.socket()->setTimeOut(socketTimeOut);
    connector.socket()->setDeadline(deadline);
    // A body that cannot go again fails the call before a new connection is opened
    // for it.
    if (body != nullptr && !_ntlmNegotiating() && !_prepareBody()) co_return Failed;
    if (reconnect) {
        _dropHttp2();
        if (_http2Wanted()) {
            int const found = co_await _findHttp2();
            if (found) {
                if (_methodRefused()) co_return Failed;
                co_return Send;
            }
        }
        connector.socket()->setAlpnH2(_http2Wanted() && connector.usesTls());
        int const opened = co_await _reopenSocketAsync();
        if (!opened) co_return Failed;
    }
    if (_methodRefused()) co_return Failed;
    co_return (connector.tunnels() && !connector.tunnelReady()) ? Tunnel : Send;
}

// The classic exchange sends GET only; 0 with lastError set for another method.
bool KvHttpURLConnection::_methodRefused() {
    if (request != nullptr || method.empty() || method == "GET") return false;
    lastError = ErrMethod;
    return true;
}

// A kept connection that the server closed while it was idle fails before any byte of the
// response: the request goes once more, over a new connection whose authentication starts
// afresh. A time-out or a response begun is final.
bool KvHttpURLConnection::_startOverIfStale() {
    if (!reusing) return false;
    reusing = 0;
    bool stale = lastError == ErrSend || (lastError == ErrNoHead && !headStarted);
    if (!stale) return false;
    _refreshAuthFlags();
    lastError = ErrNoResponse;
    return true;
}

void KvHttpURLConnection::offerTlsSession(ssl_session_st* session) {
    if (connector.socket() != nullptr) connector.socket()->offerTlsSession(session);
}

ssl_session_st* KvHttpURLConnection::getTlsSession() {
    return connector.socket() != nullptr ? connector.socket()->getTlsSession() : nullptr;
}

int KvHttpURLConnection::isTlsResumed() {
    return connector.socket() != nullptr && connector.socket()->isTlsResumed();
}

void KvHttpURLConnection::adoptConnection(KeptConnection const& kept) {
    if (kept.socket == nullptr) return;
    connector.adopt(kept.socket);
    resume = Reuse;
    reusing = 1;
    if (kept.wwwNtlm) wwwSide.adoptEstablished(kept.cachePrincipal);
    if (kept.proxyNtlm) proxySide.adoptEstablished(kept.cachePrincipal);
}

// The tokens of the Connection line (and Proxy-Connection, from an HTTP proxy) decide:
// "close" ends the connection, HTTP/1.0 keeps it only with "keep-alive".
bool KvHttpURLConnection::_responseKeepsConnection() {
    bool close = false;
    bool keep = false;
    char const* names[] = {"Connection", "Proxy-Connection"};
    int const count = (connector.viaHttpProxy() && !connector.tunnels()) ? 2 : 1;
    for (int n = 0; n < count; ++n) {
        KvSimpleString value = headPhaser->getProperty(names[n]);
        close = close || hasListToken(value.c_str(), value.length(), "close");
        keep = keep || hasListToken(value.c_str(), value.length(), "keep-alive");
    }
    if (close) return false;
    KvSimpleString version = headPhaser->getHttpVersion();
    return version == "HTTP/1.0" ? keep : true;
}

KvHttpURLConnection::KeptConnection KvHttpURLConnection::releaseConnection() {
    KeptConnection kept;
    // An HTTP/2 connection stays in the pool that shares it.
    if (h2) return kept;
    if (!keepAlive || connector.socket() == nullptr || inputStream == nullptr || !keepable)
        return kept;
    // Only a body read to its framed end leaves the connection at the next response.
    if (!inputStream->eof() || inputStream->bad()) return kept;
    // A response without a body by rule (to HEAD, 204, 304) ends with its head, whatever
    // its framing lines say.
    if (!noBody) {
        if (!headPhaser->isChunked() && !headPhaser->hasContentLength()) return kept;
        // Both a chunked coding and a length: a peer (or one in between) may have read
        // the body by the other, and the next response on this connection could be forged.
        if (headPhaser->isChunked() && headPhaser->hasContentLength()) return kept;
    }
    if (!_responseKeepsConnection()) return kept;
    connector.socket()->addRef();
    kept.socket = connector.socket();
    kept.wwwNtlm = wwwSide.ntlmStep() == KvAuthNegotiator::NtlmEstablished;
    kept.proxyNtlm = proxySide.ntlmStep() == KvAuthNegotiator::NtlmEstablished;
    kept.cachePrincipal = wwwSide.authenticatedPrincipal().empty()
                              ? proxySide.authenticatedPrincipal()
                              : wwwSide.authenticatedPrincipal();
    // "Keep-Alive: timeout=5, max=100"
    std::string hint = headPhaser->getProperty("Keep-Alive").c_str();
    for (char& c : hint) c = toLowerAscii(c);
    size_t at = hint.find("timeout=");
    if (at != std::string::npos) {
        int seconds = 0;
        for (size_t i = at + 8; i < hint.size() && hint[i] >= '0' && hint[i] <= '9'; ++i) {
            seconds = seconds * 10 + (hint[i] - '0');
            if (seconds > 86400) break;
        }
        kept.idleSeconds = seconds;
    }
    return kept;
}

// A type-3 message that is not refused has authenticated the connection; so has a
// Negotiate token, once the peer's last token proved who it is. 0, with lastError the
// side's challenge status, when that proof failed: the response is not taken.
int KvHttpURLConnection::_noteNtlmOutcome(int status) {
    if (!proxySide.noteOutcome(status, *headPhaser)) {
        lastError = 407;
        return 0;
    }
    if (!wwwSide.noteOutcome(status, *headPhaser)) {
        lastError = 401;
        return 0;
    }
    return 1;
}

KvSimpleString KvHttpURLConnection::getAuthErrorText() {
    return proxySide.errorText().empty() ? wwwSide.errorText() : proxySide.errorText();
}

// Asks the HTTP proxy for a tunnel to the server, answering its challenges as for any
// request, then runs TLS through it: Send when the tunnel and TLS are up, Open or Reuse
// when a 407 was answered, Failed with lastError set (the proxy's status when it refused
// the tunnel). With a request set, a refusal that is final is the response (Done): its
// body is read from the proxy, and the connection is not kept.
KvTask<KvHttpURLConnection::State> KvHttpURLConnection::_openTunnel() {
    int const asked = co_await _sendText(_createConnectRequest());
    if (!asked) co_return Failed;
    int status = co_await _readHead();
    if (status < 0 || !_noteNtlmOutcome(status)) co_return Failed;
    if (status == 407 && !(request != nullptr && request->hasHeader("Proxy-Authorization"))) {
        State next = co_await _answerChallenge(proxySide);
        if (next != Failed) co_return next;
    }
    if (status < 200 || status > 299) {
        lastError = status < 100 ? static_cast<int>(ErrBadHead) : status;
        if (request == nullptr || status < 100) co_return Failed;
        keepable = 0;
        co_return _bodyStream(status) ? Done : Failed;
    }
    connector.setTunnelReady();
    co_return co_await _startTls() ? Send : Failed;
}

KvSimpleString KvHttpURLConnection::_authority() { return connector.authority(); }

KvSimpleString KvHttpURLConnection::_createConnectRequest() {
    return connector.connectRequest(_request(), proxySide.authValue());
}

KvTask<int> KvHttpURLConnection::_startTls() {
    int const secured = co_await connector.startTlsAsync();
    if (secured) co_return 1;
    lastError = connector.error();
    co_return 0;
}

KvSimpleString KvHttpURLConnection::getTlsErrorText() { return connector.tlsErrorText(); }

KvRequest const& KvHttpURLConnection::_request() {
    return request != nullptr ? *request : seedRequest;
}

KvSimpleString KvHttpURLConnection::_method() { return _request().getMethod(); }

void KvHttpURLConnection::setRequest(KvRequest const* r, KvRequestBodyReader* b) {
    request = r;
    body = (r != nullptr && r->getBodyKind() != KvRequest::BodyNone) ? b : nullptr;
}

// The next request of either side is an NTLM type-1 message: it goes without its body
// (Content-Length: 0), since the handshake's type-3 request will carry it, and a body
// sent now would only have to be sent again (and a source that cannot rewind would fail).
bool KvHttpURLConnection::_ntlmNegotiating() {
    return (serverCredentials && wwwSide.ntlmNegotiating()) ||
           (!connector.tunnels() && proxySide.ntlmNegotiating());
}

// Opens the body for its first send, or starts it over for a later one. 0 with lastError
// set when it cannot: 35 for a body file that cannot be opened, 40 for a body that cannot
// start over.
int KvHttpURLConnection::_prepareBody() {
    if (!body->isOpen()) {
        if (body->open()) return 1;
        lastError = ResultFile;
        return 0;
    }
    if (body->rewind()) return 1;
    lastError = ResultBodyNotResent;
    return 0;
}

// Sends the request head and its body (prepared by connect()). With "Expect: 100-continue"
// the body waits for the 100; a final status that comes instead leaves the body unsent
// (finalHead).
KvTask<int> KvHttpURLConnection::_sendRequest() {
    finalHead = -1;
    bodySent = 1;
    bool const withBody = body != nullptr && !_ntlmNegotiating();
    int const headSent = co_await _sendText(_createRequestHeader());
    if (!headSent) co_return 0;
    if (!withBody) co_return 1;
    if (hasListToken(_request().getHeader("Expect").c_str(),
                     _request().getHeader("Expect").length(), "100-continue")) {
        int go = co_await _awaitContinue();
        if (go < 0) co_return 0;
        if (go == 0) {
            bodySent = 0;
            co_return 1;
        }
    }
    int const bodyDone = co_await _sendBody();
    if (bodyDone) co_return 1;
    // A peer may answer once the head is in (a 401, a 407, a 413) and close on the rest of
    // the body: its answer, read before the reset, is the final head all the same.
    if (lastError != ErrSend) co_return 0;
    int const status = co_await _readHead();
    lastError = ErrSend;
    if (status < 0) co_return 0;
    finalHead = status;
    bodySent = 0;
    co_return 1;
}

// 1: the body may go (a 100 came, or kContinueWaitMs passed without a byte); 0: a final
// head came instead (finalHead holds its status); -1: failed, lastError set.
KvTask<int> KvHttpURLConnection::_awaitContinue() {
    unsigned int const timeOut = connector.socket()->getTimeOut();
    long long const callerDeadline = connector.socket()->getDeadline();
    long long const end = nowMs() + kContinueWaitMs;
    for (int interim = 0; interim <= kMaxInterimHeads; ++interim) {
        // A timed wait of its own, within the caller's deadline.
        connector.socket()->setTimeOut(1);
        connector.socket()->setDeadline(end < callerDeadline ? end : callerDeadline);
        char first = 0;
        int seen = co_await connector.socket()->peekAvailableAsync(&first, 1);
        connector.socket()->setTimeOut(timeOut);
        connector.socket()->setDeadline(callerDeadline);
        if (seen <= 0) {
            int code = 0;
            connector.socket()->getLastError(code);
            if (code == KvSocket::ErrTimeout && nowMs() < callerDeadline) co_return 1;
            lastError = code == KvSocket::ErrTimeout ? ErrTimeOut : ErrNoHead;
            co_return -1;
        }
        int status = co_await _nextHead();
        if (status < 0) co_return -1;
        if (status == 100) co_return 1;
        if (status < 100 || status > 199 || status == 101) {
            finalHead = status;
            co_return 0;
        }
    }
    lastError = ErrTooManyInterim;
    co_return -1;
}

// Sends the body whole, framed as the head said (chunked when its length is unknown),
// calling the upload progress as it goes. 0 with lastError set when it could not: 23 (or
// 30) for a failed send or a body that failed to read, 36 when the progress said stop.
KvTask<int> KvHttpURLConnection::_sendBody() {
    std::unique_ptr<char[]> block(new (std::nothrow) char[kChunkLineRoom + kUploadBlock + 2]);
    if (!block) {
        lastError = ResultAlloc;
        co_return 0;
    }
    char* const data = block.get() + kChunkLineRoom;
    long long const total = body->length();
    bool const chunked = total < 0;
    KvRequest::Progress const& progress = _request().getUploadProgress();
    long long moved = 0;
    long long lastCall = nowMs();
    for (;;) {
        long n = body->read(data, kUploadBlock);
        if (n < 0) {
            lastError = ErrSend;
            co_return 0;
        }
        char const* out = data;
        size_t length = static_cast<size_t>(n);
        if (chunked) {
            if (n == 0) {
                out = KvRequestWriter::kLastChunk;
                length = std::strlen(KvRequestWriter::kLastChunk);
            } else {
                std::string line = KvRequestWriter::chunkSizeLine(length);
                std::memcpy(data - line.size(), line.data(), line.size());
                std::memcpy(data + length, KvRequestWriter::kChunkEnd, 2);
                out = data - line.size();
                length += line.size() + 2;
            }
        }
        int sent = static_cast<int>(length);
        if (length > 0)
            sent = co_await connector.socket()->sendAsync(out, static_cast<int>(length), 1, 0);
        if (sent != static_cast<int>(length)) {
            int code = 0;
            connector.socket()->getLastError(code);
            lastError = (code == KvSocket::ErrTimeout) ? ErrTimeOut : ErrSend;
            co_return 0;
        }
        if (n == 0) break;
        moved += n;
        if (progress && nowMs() - lastCall >= kProgressEveryMs) {
            lastCall = nowMs();
            if (!progress(moved, total)) {
                lastError = ResultStopped;
                co_return 0;
            }
        }
    }
    if (progress && !progress(moved, total)) {
        lastError = ResultStopped;
        co_return 0;
    }
    co_return 1;
}

// Sends a request text whole; 0 with lastError set when it could not be.
KvTask<int> KvHttpURLConnection::_sendText(KvSimpleString const& text) {
    _trace(0, text);
    int length = static_cast<int>(text.length());
    int sent = co_await connector.socket()->sendAsync(text.c_str(), length, 1, 0);
    if (sent == length) co_return 1;
    // A partial send also counts as a time-out when that is what stopped it.
    int code = 0;
    connector.socket()->getLastError(code);
    lastError = (code == KvSocket::ErrTimeout) ? ErrTimeOut : ErrSend;
    co_return 0;
}

// Reads heads until one that is not interim (every 1xx but 101 Switching Protocols, which
// is final here) and parses it into headPhaser. Returns its status, or -1 with lastError
// set.
KvTask<int> KvHttpURLConnection::_readHead() {
    for (int interim = 0;; ++interim) {
        if (interim > kMaxInterimHeads) {
            lastError = ErrTooManyInterim;
            co_return -1;
        }
        int status = co_await _nextHead();
        if (status < 0) co_return -1;
        if (status < 100 || status > 199 || status == 101) co_return status;
    }
}

// Reads one head, interim or not, into headPhaser: its status, or -1 with lastError set.
KvTask<int> KvHttpURLConnection::_nextHead() {
    KvSimpleString head = co_await _recvResponseHeaderAsync(connector.socket());
    if (head.empty()) {
        if (lastError != ErrTimeOut && lastError != ErrHeadTooLarge) lastError = ErrNoHead;
        co_return -1;
    }
    _trace(1, head);
    headPhaser->init(head);
    if (!headPhaser->isValid()) {
        lastError = ErrBadHead;
        co_return -1;
    }
    int status = headPhaser->getResponseCode();
    // A negative code (a status line such as "HTTP/1.1 -01 x") is no status, and must
    // not be taken for the failure mark of this function.
    if (status < 0) {
        lastError = ErrBadHead;
        co_return -1;
    }
    co_return status;
}

// Acts on the status of a final head: Done when the body stream was made, Open or Reuse
// when a challenge is answered, else Failed with lastError set.
KvTask<KvHttpURLConnection::State> KvHttpURLConnection::_handleStatus(int status) {
    if (request != nullptr) co_return co_await _answerFinal(status);
    switch (status) {
        case 200:
            co_return _createInputStream() ? Done : Failed;
        case 206:
            // A part is a body only when one was asked for.
            if (rangeStart > 0) co_return _createInputStream() ? Done : Failed;
            lastError = status;
            co_return Failed;
        case 401:
            if (serverCredentials) co_return co_await _answerChallenge(wwwSide);
            lastError = status;
            co_return Failed;
        case 407:
            // Only an HTTP proxy may ask for the proxy credentials; from an
            // origin server (or through SOCKS) a 407 is a final status.
            if (connector.viaHttpProxy() && !connector.tunnels())
                co_return co_await _answerChallenge(proxySide);
            lastError = status;
            co_return Failed;
        default:
            // A status line whose code is no number would read as 0, which a
            // caller would take for success.
            lastError = (status < 100) ? static_cast<int>(ErrBadHead) : status;
            co_return Failed;
    }
}

// With a request: a 401 or 407 goes to the negotiation unless the caller answers that
// side itself; any status the negotiation does not answer is the response.
KvTask<KvHttpURLConnection::State> KvHttpURLConnection::_answerFinal(int status) {
    if (status < 100) {
        lastError = ErrBadHead;
        co_return Failed;
    }
    State next = Failed;
    if (status == 401 && serverCredentials && !request->hasHeader("Authorization")) {
        next = co_await _answerChallenge(wwwSide);
    } else if (status == 407 && connector.viaHttpProxy() && !connector.tunnels() &&
               !request->hasHeader("Proxy-Authorization")) {
        next = co_await _answerChallenge(proxySide);
    }
    // The unsent body was promised by the head: that connection cannot go on.
    if (next == Reuse && !bodySent) co_return Open;
    if (next != Failed) co_return next;
    lastError = status;
    co_return _bodyStream(status) ? Done : Failed;
}

// The body stream of a final response; an empty one when the response has none: to
// HEAD, and for 1xx, 204 and 304, whatever the head says of a length.
int KvHttpURLConnection::_bodyStream(int status) {
    noBody =
        _method() == "HEAD" || (status >= 100 && status <= 199) || status == 204 || status == 304;
    // A connection that switched protocols, or whose request body was not sent whole,
    // carries no next request.
    if (status == 101 || !bodySent) keepable = 0;
    if (!noBody) return _createInputStream();
    if (h2) {
        inputStream = new KvH2InputStream(h2Stream, 0, socketTimeOut, deadline);
        return 1;
    }
    inputStream = new KvInputSocketStream(connector.socket(), 0, kBodyBufferSize, 1);
    return 1;
}

KvInputStream* KvHttpURLConnection::getInputStream() { return inputStream; }

int KvHttpURLConnection::setRequestMethod(char* m) {
    method = m;
    if (method != "GET" && method != "POST") {
        method = "";
        return 0;
    }
    return 1;
}

int KvHttpURLConnection::setContentType(char* t) {
    contentType = t;
    return 1;
}

void KvHttpURLConnection::setSocketTimeOut(unsigned int seconds) { socketTimeOut = seconds; }

void KvHttpURLConnection::setRangeStart(long long first) { rangeStart = first > 0 ? first : 0; }

void KvHttpURLConnection::setServerCredentials(int on) { serverCredentials = on; }

void KvHttpURLConnection::setDeadline(long long ms) { deadline = ms; }

long long KvHttpURLConnection::nowMs() { return KvTransport::nowMs(); }

void KvHttpURLConnection::_trace(int incoming, KvSimpleString const& head) {
    KvDownloaderConfig::HeadTrace const& trace = config->getHeadTrace();
    if (trace) trace(incoming, incoming ? head : maskCredentials(head));
}

KvHttpHeadPhaser* KvHttpURLConnection::getHeadPhaser() { return headPhaser; }

// The absolute URL for an HTTP proxy, else the path and file name.
KvSimpleString KvHttpURLConnection::_requestTarget() {
    return (connector.viaHttpProxy() && !connector.tunnels()) ? url->getURL()
                                                              : url->getPath() + url->getFilename();
}

KvSimpleString KvHttpURLConnection::constructRequestLine() {
    KvSimpleString line = method;
    line += " ";
    line += _requestTarget();
    line += " ";
    if (method == "GET") line += "HTTP/1.1\r\n";
    return line;
}

KvSimpleString KvHttpURLConnection::_createRequestHeader() {
    KvRequestWriter::Plan plan;
    plan.target = _requestTarget();
    plan.authority = _authority();
    char const* agent = config->getAgentStr();
    plan.userAgent = (agent != nullptr) ? agent : KvDownloaderConfig::kDefaultAgent;
    plan.rangeStart = rangeStart;
    // A range of an encoded body could not be appended to the decoded file: a request
    // for a range asks for the body as it is.
    if (config->isAcceptEncoding())
        plan.acceptEncoding = (rangeStart > 0 || _request().hasHeader("Range"))
                                  ? KvSimpleString("identity")
                                  : KvSimpleString(KvContentDecoder::offered());
    // Inside a tunnel the request reaches the server alone: the proxy's lines stay out.
    if (!connector.tunnels()) plan.proxyAuthorization = proxySide.authValue();
    if (serverCredentials) plan.serverAuthorization = wwwSide.authValue();
    plan.insideTunnel = connector.tunnels();
    plan.proxyConnection = !connector.tunnels();
    // An NTLM handshake with either peer needs the connection kept open.
    bool ntlm = wwwSide.ntlmStep() != KvAuthNegotiator::NtlmIdle ||
                proxySide.ntlmStep() != KvAuthNegotiator::NtlmIdle;
    plan.connection = (ntlm || keepAlive) ? KvRequestWriter::KeepAlive : KvRequestWriter::Close;
    if (body != nullptr) {
        // The length of the opened body (the one sent); before that, the request's.
        long long length = body->isOpen() ? body->length() : _request().getBodyLength();
        if (_ntlmNegotiating()) length = 0;
        plan.framing = KvRequestWriter::framingFor(length);
        plan.contentLength = length;
    }
    return KvRequestWriter::write(_request(), plan);
}

KvSimpleString KvHttpURLConnection::_recvResponseHeader(KvSocket* s) {
    return runBlocking(_recvResponseHeaderAsync(s));
}

KvTask<KvSimpleString> KvHttpURLConnection::_recvResponseHeaderAsync(KvSocket* s) {
    if (s == nullptr) co_return KvSimpleString();
    KvHeadScanner scanner(kMaxHeadSize);
    char look[kHeadLook];
    headStarted = 0;
    while (scanner.state() == KvHeadScanner::Scanning) {
        // Waits, within the time-out, for bytes, looks at them in place and then takes
        // exactly those that belong to this head: the body stays on the socket.
        int seen = co_await s->peekAvailableAsync(look, sizeof look);
        if (seen > 0) headStarted = 1;
        int count = seen > 0 ? static_cast<int>(scanner.feed(look, static_cast<size_t>(seen))) : 0;
        bool took = seen > 0;
        if (took) took = co_await s->recvAsync(look, count, 1, 0) == count;
        if (!took) {
            int code = 0;
            s->getLastError(code);
            if (code == KvSocket::ErrTimeout) lastError = ErrTimeOut;
            co_return KvSimpleString();
        }
    }
    if (scanner.state() == KvHeadScanner::TooLarge) {
        lastError = ErrHeadTooLarge;
        co_return KvSimpleString();
    }
    co_return scanner.head();
}

int KvHttpURLConnection::_reopenSocket() { return runBlocking(_reopenSocketAsync()); }

KvTask<int> KvHttpURLConnection::_reopenSocketAsync() {
    int const opened = co_await connector.openAsync();
    connectFailure = connector.connectFailure();
    if (!opened && connector.error() != 0) lastError = connector.error();
    co_return opened;
}

int KvHttpURLConnection::_createInputStream() {
    long long length = headPhaser->getContentLength64();
    if (h2) {
        inputStream = new KvH2InputStream(h2Stream, headPhaser->hasContentLength() ? length : -1,
                                          socketTimeOut, deadline);
        return 1;
    }
    if (headPhaser->isChunked()) {
        inputStream = new KvChunkedInputSocketStream(connector.socket(), length, kBodyBufferSize);
    } else {
        // A Content-Length number, 0 included, gives the exact length; a head without
        // one (or whose value is no number) leaves the body to run until the server closes.
        inputStream = new KvInputSocketStream(connector.socket(), length, kBodyBufferSize,
                                              headPhaser->hasContentLength());
    }
    return 1;
}

void KvHttpURLConnection::_throwJunk() { runBlocking(_throwJunkAsync()); }

KvTask<int> KvHttpURLConnection::_throwJunkAsync() {
    // A chunked challenge body has no length to count; it is decoded and
    // dropped so that the next request does not read it as a head.
    if (headPhaser->isChunked()) {
        co_await _drainChunked();
        co_return 0;
    }
    if (!_checkContentLength()) co_return 0;
    long long remaining = headPhaser->getContentLength64();
    char scratch[kJunkBlock];
    while (remaining > 0) {
        int piece = remaining < kJunkBlock ? static_cast<int>(remaining) : kJunkBlock;
        int n = co_await connector.socket()->recvAsync(scratch, piece, 1, 0);
        if (n <= 0) break;
        remaining -= n;
    }
    co_return 0;
}

KvTask<int> KvHttpURLConnection::_drainChunked() {
    KvChunkedInputSocketStream body(connector.socket(), 0, kBodyBufferSize);
    char scratch[kJunkBlock];
    while (!body.eof() && !body.bad() && !body.fail()) {
        co_await body.readAsync(scratch, kJunkBlock);
    }
    co_return 0;
}

int KvHttpURLConnection::_checkContentLength() {
    if (headPhaser->getContentLength64() != 0) return 1;
    // Empty-body rule: a side whose handshake is past its type-2 message is
    // left with Basic alone, when it offered Basic (else with nothing).
    KvAuthNegotiator* side = proxySide.ntlmStep() >= KvAuthNegotiator::NtlmAuthenticate ? &proxySide
                             : wwwSide.ntlmStep() >= KvAuthNegotiator::NtlmAuthenticate ? &wwwSide
                                                                                        : nullptr;
    if (side != nullptr) {
        _refreshAuthFlags();
        side->keepBasicOnly();
    }
    return 0;
}

void KvHttpURLConnection::_modifyURL(KvSimpleString location) {
    KvSimpleString target = KvQoDownloadUtil::strTrim(location);
    if (target.empty() || target[0] != '/') {
        url->init(target, 1);
        return;
    }
    KvSimpleString text = url->getProtocol();
    text += "://";
    text += url->getHost();
    text += ":";
    text += KvQoDownloadUtil::ulToString(static_cast<unsigned int>(url->getPort()));
    text += target;
    url->init(text, 1);
}

void KvHttpURLConnection::_checkKeepAlive() {
    if (wwwSide.ntlmStep() == KvAuthNegotiator::NtlmEstablished ||
        proxySide.ntlmStep() == KvAuthNegotiator::NtlmEstablished) {
        // A challenge without a body leaves nothing to drop, and the next request goes
        // over a new connection.
        bool const empty = !headPhaser->isChunked() && headPhaser->getContentLength64() == 0;
        resume = empty ? Open : Reuse;
        _throwJunk();
    } else {
        resume = Open;
    }
}

// ---- Authentication negotiation -------------------------------------------

void KvHttpURLConnection::_refreshAuthFlags() {
    wwwSide.reset();
    proxySide.reset();
}

// A 401 or 407: the side's negotiator answers it. The next request goes over the same
// connection (Reuse) or a new one (Open); Failed, with lastError set to the status, when
// no scheme is left.
KvTask<KvHttpURLConnection::State> KvHttpURLConnection::_answerChallenge(KvAuthNegotiator& side) {
    // The request the answer is for: the CONNECT of a tunnel, the absolute URL of a
    // proxied GET, or the path of a GET to the server.
    bool const connectRequest = side.isProxy() && connector.tunnels();
    KvSimpleString const requestMethod = connectRequest ? KvSimpleString("CONNECT") : _method();
    KvSimpleString const uri = connectRequest   ? _authority()
                               : side.isProxy() ? url->getURL()
                                                : url->getPath() + url->getFilename();
    // A challenge whose answer goes over this connection has its body dropped, so that the
    // next request finds the connection at its next response: the NTLM type-2 message's
    // before the answer (as the negotiator would call its drop), a Negotiate
    // continuation's after it (the drop it asks for is only noted: it has to wait for
    // the body to arrive).
    bool const droppedFirst = side.dropsChallengeBody();
    if (droppedFirst) co_await _throwJunkAsync();
    bool dropAfter = false;
    KvAuthNegotiator::Step step = side.answer(*headPhaser, requestMethod, uri, [&] {
        if (!droppedFirst) dropAfter = true;
    });
    if (dropAfter) co_await _throwJunkAsync();
    int const next = side.scheme();
    if (!side.isProxy() && (next == kDigest || next == kBasic) &&
        proxySide.ntlmStep() == KvAuthNegotiator::NtlmEstablished) {
        // The new connection needs its own proxy NTLM handshake.
        proxySide.restartNtlm();
    }
    switch (step) {
        case KvAuthNegotiator::SameConnection:
            co_return Reuse;
        case KvAuthNegotiator::NewConnection:
            co_return Open;
        case KvAuthNegotiator::Final:
            break;
    }
    lastError = side.isProxy() ? 407 : 401;
    co_return Failed;
}

// ---- HTTP/2 -----------------------------------------------------------------

namespace {

// The request body as DATA of its stream, with the upload progress as over HTTP/1.1: false
// from the callback resets the stream, and the exchange ends with 36.
class H2RequestBody : public KvH2BodySource {
public:
    H2RequestBody(KvRequestBodyReader* body, KvRequest::Progress const& progress)
        : body(body), progress(progress) {}
    long read(char* buf, size_t length, bool& last) override {
        long const n = body->read(buf, length);
        if (n < 0) return Failed;
        last = n == 0;
        moved += n;
        if (progress) {
            long long const now = KvHttpURLConnection::nowMs();
            if (last || now - lastCall >= kProgressEveryMs) {
                lastCall = now;
                if (!progress(moved, body->length())) {
                    stopped = true;
                    return Failed;
                }
            }
        }
        return n;
    }
    bool stopped = false;

private:
    KvRequestBodyReader* body;
    KvRequest::Progress const& progress;
    long long moved = 0;
    long long lastCall = 0;
};

}  // namespace

void KvHttpURLConnection::shareHttp2(KvConnectionPool* pool, unsigned long settings,
                                     std::string const& target) {
    h2Pool = pool;
    h2Settings = settings;
    h2Target = target;
}

// HTTP/2 goes to the server itself (over TLS, a CONNECT tunnel or SOCKS included), not to
// an HTTP proxy that forwards plain requests; without TLS only with prior knowledge.
bool KvHttpURLConnection::_http2Wanted() {
    if (httpVersion == KvDownloaderConfig::Http11 || forceHttp11) return false;
    if (connector.viaHttpProxy() && !connector.tunnels()) return false;
    return connector.usesTls() || httpVersion == KvDownloaderConfig::Http2PriorKnowledge;
}

// The pool's HTTP/2 connection to the target, waiting while another exchange opens one;
// 0 (and this exchange opens the next, for the others to share) when there is none.
KvTask<int> KvHttpURLConnection::_findHttp2() {
    if (h2Pool == nullptr) co_return 0;
    for (;;) {
        std::shared_ptr<KvH2Connection> found = h2Pool->findHttp2(h2Settings, h2Target);
        if (found) {
            h2 = std::move(found);
            servedByKept = 1;
            co_return 1;
        }
        if (!h2Pool->openingHttp2(h2Settings, h2Target)) break;
        long long due = deadline;
        if (socketTimeOut != 0) {
            long long const byTimeOut = nowMs() + static_cast<long long>(socketTimeOut) * 1000;
            if (byTimeOut < due) due = byTimeOut;
        }
        // Without an event loop (-1), or when the time is up (0), a connection of its own.
        int const told = co_await KvAwaitSignal{&h2Pool->http2Signal(), due};
        if (told <= 0) break;
    }
    h2Pool->beginHttp2(h2Settings, h2Target);
    h2Opening = true;
    co_return 0;
}

void KvHttpURLConnection::_settleHttp2Opening() {
    if (!h2Opening) return;
    h2Opening = false;
    h2Pool->endHttp2(h2Settings, h2Target, h2);
}

// Before a request on a connection just made: HTTP/2 when TLS chose "h2" by ALPN, or
// with prior knowledge on a plain one. The socket then belongs to the HTTP/2 connection.
void KvHttpURLConnection::_adoptHttp2() {
    if (h2 || !_http2Wanted()) {
        _settleHttp2Opening();
        return;
    }
    KvSocket* s = connector.socket();
    bool const chosen = connector.usesTls() ? s->getAlpnSelected() == "h2" : true;
    if (chosen) {
        h2 = std::make_shared<KvH2Connection>(s);
        connector.renew();
    }
    _settleHttp2Opening();
}

// HTTP/1.1 from now on; the origin's HTTP/2 connection goes when it is idle now.
void KvHttpURLConnection::_fallBackToHttp11() {
    forceHttp11 = 1;
    _dropHttp2();
    if (h2Pool != nullptr) h2Pool->dropIdleHttp2(h2Settings, h2Target);
}

void KvHttpURLConnection::_dropHttp2() {
    h2Stream.reset();
    h2.reset();
}

// The request as a stream: the header lines the HTTP/1.1 writer makes (Host gives
// :authority, the connection's own lines are dropped by the session), the body as DATA.
int KvHttpURLConnection::_sendRequestH2() {
    h2Stream.reset();
    KvSimpleString const text = _createRequestHeader();
    std::string const head(text.c_str(), text.length());
    KvH2Fields fields;
    size_t at = head.find('\n');
    while (at != std::string::npos && at + 1 < head.size()) {
        size_t const start = at + 1;
        at = head.find('\n', start);
        std::string_view line(head.data() + start,
                              (at == std::string::npos ? head.size() : at) - start);
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        size_t const colon = line.find(':');
        if (line.empty() || colon == std::string_view::npos) continue;
        size_t value = colon + 1;
        while (value < line.size() && (line[value] == ' ' || line[value] == '\t')) ++value;
        fields.push_back(
            KvH2Field{std::string(line.substr(0, colon)), std::string(line.substr(value))});
    }
    std::string const method = _method().c_str();
    std::string const path = _requestTarget().c_str();
    std::string const authority = _authority().c_str();
    char const* scheme = connector.usesTls() ? "https" : "http";
    h2Stream = std::make_shared<KvH2Stream>(h2);
    KvH2BodySource* source = nullptr;
    if (body != nullptr && !_ntlmNegotiating()) {
        h2Stream->body.reset(new H2RequestBody(body, _request().getUploadProgress()));
        source = h2Stream->body.get();
    }
    int32_t const id = h2->submit(method.c_str(), scheme, authority.c_str(), path.c_str(), fields,
                                  source, *h2Stream);
    if (id <= 0) {
        lastError = ErrSend;
        return 0;
    }
    bodySent = 1;
    finalHead = -1;
    headStarted = 0;
    if (!config->getHeadTrace()) return 1;
    // The trace shows the head as HTTP/2 sends it: the pseudo-header fields first.
    std::string shown = ":method: " + method + "\r\n:scheme: " + scheme +
                        "\r\n:authority: " + authority + "\r\n:path: " + path + "\r\n";
    for (KvH2Field const& f : fields) {
        std::string name = f.name;
        for (char& c : name) c = toLowerAscii(c);
        if (name == "host" || name == "connection" || name == "proxy-connection" ||
            name == "keep-alive")
            continue;
        shown += name + ": " + f.value + "\r\n";
    }
    shown += "\r\n";
    _trace(0, KvSimpleString(shown.c_str(), static_cast<unsigned int>(shown.size())));
    return 1;
}

// The next final head of the stream (interim ones skipped) into headPhaser: its status,
// or -1 with lastError set.
KvTask<int> KvHttpURLConnection::_readHeadH2() {
    for (int interim = 0;; ++interim) {
        if (interim > kMaxInterimHeads) {
            lastError = ErrTooManyInterim;
            co_return -1;
        }
        // The time-out counts from here: bytes of other streams do not extend it.
        long long due = deadline;
        if (socketTimeOut != 0) {
            long long const byTimeOut = nowMs() + static_cast<long long>(socketTimeOut) * 1000;
            if (byTimeOut < due) due = byTimeOut;
        }
        while (h2Stream->headsTaken == h2Stream->heads.size() && !h2Stream->ended) {
            int const moved = co_await h2->progress(*h2Stream, due, socketTimeOut);
            // What came meanwhile counts, whatever else the wait says.
            if (h2Stream->headsTaken < h2Stream->heads.size() || h2Stream->ended) break;
            if (moved == 0) {
                lastError = ErrTimeOut;
                co_return -1;
            }
            if (moved < 0) {
                lastError = ErrNoHead;
                co_return -1;
            }
        }
        if (h2Stream->headsTaken == h2Stream->heads.size()) break;
        int const status = _takeHeadH2();
        if (status < 100 || status > 199 || status == 101) co_return status;
    }
    // The stream ended without a final head.
    switch (h2Stream->abort) {
        case KvH2StreamHandler::Reset:
            lastError = ResultStreamReset;
            break;
        case KvH2StreamHandler::HeadTooLarge:
            lastError = ErrHeadTooLarge;
            break;
        case KvH2StreamHandler::TooManyInterim:
            lastError = ErrTooManyInterim;
            break;
        case KvH2StreamHandler::Malformed:
            lastError = ErrBadHead;
            break;
        case KvH2StreamHandler::BodyFailed:
            lastError = static_cast<H2RequestBody*>(h2Stream->body.get())->stopped ? ResultStopped
                                                                                   : ErrSend;
            break;
        default:
            // A malformed frame or HPACK block failed the session: no valid HTTP/2.
            lastError = h2->h2().failed() ? ErrBadHead : ErrNoHead;
            break;
    }
    co_return -1;
}

// Writes the stream's next head as an HTTP/1.1-style head ("HTTP/2 200" and its lines),
// so that the status, the challenges and the framing read as for HTTP/1.1.
int KvHttpURLConnection::_takeHeadH2() {
    KvH2Stream::Head const& head = h2Stream->heads[h2Stream->headsTaken++];
    std::string text = "HTTP/2 " + std::to_string(head.status) + "\r\n";
    for (KvH2Field const& f : head.fields)
        text.append(f.name).append(": ").append(f.value).append("\r\n");
    text += "\r\n";
    KvSimpleString const shown(text.c_str(), static_cast<unsigned int>(text.size()));
    _trace(1, shown);
    headStarted = 1;
    headPhaser->init(shown);
    return head.status;
}

// A stream the connection did not process (a GOAWAY above it, REFUSED_STREAM, a
// connection gone before it went) goes once more over a new connection; one that must
// go over HTTP/1.1 goes so.
bool KvHttpURLConnection::_startOverH2() {
    int const why = h2Stream ? h2Stream->abort : 0;
    if (why == KvH2StreamHandler::Http11Required) {
        _fallBackToHttp11();
    } else if (why == KvH2StreamHandler::Refused && !h2Retried) {
        h2Retried = 1;
    } else {
        return false;
    }
    _dropHttp2();
    lastError = ErrNoResponse;
    return true;
}

// A challenge over HTTP/2 that the negotiation would answer with NTLM. (A proxy's 407
// never comes over HTTP/2: HTTP/2 goes to the server, inside a tunnel at most.)
bool KvHttpURLConnection::_needsHttp11(int status) {
    if (status != 401 || !serverCredentials) return false;
    if (request != nullptr && request->hasHeader("Authorization")) return false;
    int const schemes = config->getServerAuthSchemes();
    // Negotiate authenticates the connection too, with or without a user name (the
    // caller's tickets).
    bool const negotiate = config->isNegotiate() && (schemes & KvDownloaderConfig::AuthNegotiate) &&
                           !headPhaser->getNegotiate(false).empty();
    bool const ntlm = !config->getUsername().empty() && (schemes & KvDownloaderConfig::AuthNtlm) &&
                      !headPhaser->getAuthHeader(KvHttpHeadPhaser::kSchemeNtlm).empty();
    return negotiate || ntlm;
}

}  // namespace QZ_HTTP
