#ifndef QZHTTP_NET_KVH2SESSION_H
#define QZHTTP_NET_KVH2SESSION_H

#include <stddef.h>
#include <stdint.h>

#include <map>
#include <string>
#include <vector>

// nghttp2's session type, declared here so that this header needs no nghttp2 header.
struct nghttp2_session;

namespace QZ_HTTP {

// One header field of an HTTP/2 head: a lower-case name and its value.
struct KvH2Field {
    std::string name;
    std::string value;
};
typedef std::vector<KvH2Field> KvH2Fields;

// What a stream tells its caller. Every call names the stream; a handler may serve many.
// After onEnd or onAbort the stream is over and its handler is not called again for it.
// The calls come from inside KvH2Session::receive, takeOutput, endOfInput or submit; a
// handler may call the session's submit, consumed, resume and cancel from them.
class KvH2StreamHandler {
public:
    // Why a stream ended without a whole response.
    enum Abort {
        Reset = 1,           // the peer reset it (RST_STREAM; errorCode is the peer's code)
        Http11Required = 2,  // RST_STREAM or GOAWAY with HTTP_1_1_REQUIRED: repeat over HTTP/1.1
        Refused = 3,         // not processed by the peer (above a GOAWAY's last stream id,
                             // REFUSED_STREAM, or never sent): safe to repeat on a new connection
        SessionFailed = 4,   // the connection failed or ended while the stream was open
        BodyFailed = 5,      // the request body's source failed (the stream was reset)
        HeadTooLarge = 6,    // a head over KvH2Session::kMaxHeadSize (the stream was reset)
        TooManyInterim = 7,  // more than KvH2Session::kMaxInterimHeads 1xx heads (reset)
        Malformed = 8        // the response broke HTTP/2's rules (a bad field, a body
                             // longer or shorter than its content-length): reset by us
    };

    virtual ~KvH2StreamHandler() {}
    // A response head: an interim one (1xx; more may follow) or the final one. The fields
    // hold no pseudo-header.
    virtual void onHead(int32_t stream, int status, KvH2Fields const& fields) = 0;
    // A piece of the body as it arrived; the bytes are valid during the call only. Every
    // byte given here is to be reported with KvH2Session::consumed once taken (before or
    // after the stream ends), else the peer runs out of window.
    virtual void onData(int32_t stream, char const* data, size_t length) = 0;
    // The response is whole; trailers holds the trailer fields (often none).
    virtual void onEnd(int32_t stream, KvH2Fields const& trailers) = 0;
    virtual void onAbort(int32_t stream, Abort why, uint32_t errorCode) = 0;
};

// Where a request body comes from.
class KvH2BodySource {
public:
    enum { Deferred = -1, Failed = -2 };
    virtual ~KvH2BodySource() {}
    // Copies up to length bytes of the body to buf and returns their number (0 allowed
    // with last set), sets last on the final piece; or Deferred (nothing now: call
    // KvH2Session::resume when there is), or Failed (the stream is reset).
    virtual long read(char* buf, size_t length, bool& last) = 0;
};

// A client HTTP/2 session over nghttp2 that holds no connection: the caller moves the
// bytes. It reads what arrived with receive(), sends what takeOutput() shows and reports
// it with sent(), and waits for the connection as wantsRead() and wantsWrite() say:
//
//     KvH2Session h2;                       // its preface and SETTINGS are pending
//     int32_t id = h2.submit("GET", "https", "example.com", "/", fields, nullptr, &handler);
//     while (h2.wantsRead() || h2.wantsWrite()) {
//         while (h2.wantsWrite()) {         // send first: the peer waits for it
//             char const* out; size_t n = h2.takeOutput(out);
//             n = write what can go of out[0, n); h2.sent(n);  (the rest stays pending)
//         }
//         read what arrived: h2.receive(buf, got), or h2.endOfInput() at its end
//     }                                     // the handlers have heard of every stream
//
// Settings sent: no server push, stream and connection windows of kWindowSize. Windows
// grow back only as consumed() reports the bytes taken, so that a slow consumer slows
// its stream, not the memory. The peer's SETTINGS_MAX_CONCURRENT_STREAMS is kept:
// streams submitted beyond it wait (queuedStreams()) and open as others close.
// A malformed frame, a bad HPACK block or a flow-control breach ends the session with a
// GOAWAY: failed() is then true, error() holds the HTTP/2 code and errorText() says why,
// and every open stream ends with SessionFailed. Not thread safe; one thread at a time.
class KvH2Session {
public:
    // HTTP/2 error codes (RFC 9113 section 7) that callers look at.
    enum ErrorCode {
        NoError = 0x0,
        ProtocolError = 0x1,
        InternalError = 0x2,
        FlowControlError = 0x3,
        FrameSizeError = 0x6,
        RefusedStream = 0x7,
        Cancel = 0x8,
        CompressionError = 0x9,
        Http11RequiredCode = 0xd
    };
    // What submit returns instead of a stream id.
    enum SubmitError {
        NotAllowed = -1,  // no new stream on this session (GOAWAY, failed, ids spent)
        BadField = -2,    // a name or value that HTTP/2 cannot carry (CR, LF, NUL, ...)
        NoMemory = -3
    };

    // Stream and connection window: large enough for a fast link with a long round trip
    // (10 MiB is the least that such links need).
    static const int32_t kWindowSize = 16 << 20;
    // Largest response head or trailer (names, values and 32 bytes per field, as HTTP/2
    // counts them), as for an HTTP/1 head.
    static const size_t kMaxHeadSize = 64 * 1024;
    // Most interim (1xx) heads before the final one, as for HTTP/1.
    static const int kMaxInterimHeads = 32;

    KvH2Session();
    // Calls no handler: streams still open end silently.
    ~KvH2Session();

    // Starts a request. fields are the caller's header lines in HTTP/1 form: names are
    // lower-cased; a Host line gives :authority (in place of authority); Connection,
    // Keep-Alive, Proxy-Connection, Transfer-Encoding, Upgrade and the lines Connection
    // names are dropped, and so is TE unless it says "trailers". body null: no body
    // (END_STREAM on the HEADERS). handler (and body) must live until the stream ends.
    // Returns the stream id (> 0) or a SubmitError.
    int32_t submit(char const* method, char const* scheme, char const* authority, char const* path,
                   KvH2Fields const& fields, KvH2BodySource* body, KvH2StreamHandler* handler);
    // The body source of the stream has bytes again after it said Deferred.
    void resume(int32_t stream);
    // The caller took n bytes that onData gave for the stream: window to give back.
    void consumed(int32_t stream, size_t n);
    // Resets the stream (CANCEL); its handler is not called again. A stream whose response
    // is whole but whose request body has not all gone is reset too.
    void cancel(int32_t stream);
    // Ends the session politely (GOAWAY NO_ERROR): open streams may finish, no new ones.
    void shutdown();

    // Bytes received from the peer, in any split. 0, or a negative nghttp2 error once the
    // session has failed (failed() then).
    int receive(char const* data, size_t length);
    // The peer closed the connection (or it broke): open streams end with SessionFailed,
    // streams not sent yet with Refused.
    void endOfInput();

    bool wantsRead() const;
    bool wantsWrite() const;
    // The bytes to send next (their number; 0: nothing now), in data. They stay valid
    // until sent() has reported them all or the session is destroyed, receive() included.
    size_t takeOutput(char const*& data);
    // n bytes of what takeOutput showed went out; the rest stays pending.
    void sent(size_t n);

    // The peer's SETTINGS have arrived (its limits below are known).
    bool peerSettingsReceived() const { return m_peerSettings; }
    // The peer's SETTINGS_MAX_CONCURRENT_STREAMS (until its SETTINGS arrive: 100, which
    // nghttp2 assumes).
    uint32_t maxConcurrentStreams() const;
    // Streams opened (their HEADERS sent) and not yet closed.
    int activeStreams() const { return m_active; }
    // Streams submitted whose HEADERS wait (for the peer's limit or for output).
    int queuedStreams() const { return m_queued; }

    bool goAwayReceived() const { return m_goAway; }
    // The peer's GOAWAY: its last stream id and error code.
    int32_t lastStreamId() const { return m_lastStreamId; }
    uint32_t goAwayError() const { return m_goAwayError; }

    bool failed() const { return m_failed; }
    // The HTTP/2 code of the failure (the code of the GOAWAY sent, or InternalError).
    uint32_t error() const { return m_error; }
    std::string const& errorText() const { return m_errorText; }

private:
    KvH2Session(KvH2Session const&) = delete;
    KvH2Session& operator=(KvH2Session const&) = delete;

    struct Stream;
    friend struct KvH2Callbacks;

    Stream* _stream(int32_t id) const;
    // Ends a stream once (abort 0: whole, with its trailers): calls its handler unless it
    // has none. nghttp2 may still hold the stream; the record goes when it closes.
    void _end(Stream* s, int abort, uint32_t code, KvH2Fields const& trailers);
    // Every stream not ended yet ends: SessionFailed when it was sent, Refused if not.
    void _endAll(uint32_t code);
    // The session failed: records why and ends every stream.
    void _fail(uint32_t code, std::string const& text);
    // Takes nghttp2's output into the pending bytes (a large piece is kept where nghttp2
    // wrote it; small ones are gathered in m_buffer).
    void _fill();
    // nghttp2 has begun to terminate the session (a GOAWAY with an error is queued).
    void _checkTerminated();

    nghttp2_session* m_session;
    std::map<int32_t, Stream*> m_streams;
    // Pending output: m_buffer[m_bufferSent, size) first, then the piece nghttp2 holds.
    std::string m_buffer;
    size_t m_bufferSent;
    uint8_t const* m_direct;
    size_t m_directLength;
    bool m_peerSettings;
    int m_active;
    int m_queued;
    bool m_goAway;
    int32_t m_lastStreamId;
    uint32_t m_goAwayError;
    bool m_shutdown;
    bool m_inputEnded;
    bool m_failed;
    uint32_t m_error;
    std::string m_errorText;
    std::string m_lastLibError;
};

}  // namespace QZ_HTTP

#endif
