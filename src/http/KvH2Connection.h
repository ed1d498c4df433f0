#ifndef QZHTTP_HTTP_KVH2CONNECTION_H
#define QZHTTP_HTTP_KVH2CONNECTION_H

#include <stddef.h>
#include <stdint.h>

#include <memory>
#include <string>
#include <vector>

#include "base/KvTask.h"
#include "net/KvAwait.h"
#include "net/KvH2Session.h"

namespace QZ_HTTP {

class KvSocket;
class KvH2Connection;

// One request over an HTTP/2 connection, as its exchange sees it: the heads that came,
// the body bytes not yet taken, and how the stream ended. Filled by the connection's
// session (from whichever step reads the connection), read by the exchange's step.
class KvH2Stream : public KvH2StreamHandler {
public:
    struct Head {
        int status;
        KvH2Fields fields;
    };
    // The stream of connection (see KvH2Connection::submit).
    explicit KvH2Stream(std::shared_ptr<KvH2Connection> connection);
    // Leaves the stream (KvH2Connection::leave).
    ~KvH2Stream() override;
    KvH2Stream(KvH2Stream const&) = delete;
    KvH2Stream& operator=(KvH2Stream const&) = delete;

    std::shared_ptr<KvH2Connection> const connection;
    int32_t id = 0;
    std::vector<Head> heads;  // in arrival order; taken by the exchange
    size_t headsTaken = 0;
    std::string data;  // body bytes from dataTaken on wait for the reader
    size_t dataTaken = 0;
    bool ended = false;  // the response is whole (or the stream aborted)
    int abort = 0;       // KvH2StreamHandler::Abort, 0: whole
    uint32_t errorCode = 0;
    std::unique_ptr<KvH2BodySource> body;  // the request body's source, or null
    KvWaitSignal news;     // the step of this stream waits here while another drives
    bool touched = false;  // something came for it in the driver's round
    // The reader's buffer while its own step drives a round: body bytes go straight there
    // (up to room; the rest to data), sparing a copy through the queue.
    char* direct = nullptr;
    size_t directRoom = 0;
    size_t directPlaced = 0;

    void onHead(int32_t stream, int status, KvH2Fields const& fields) override;
    void onData(int32_t stream, char const* bytes, size_t length) override;
    void onEnd(int32_t stream, KvH2Fields const& trailers) override;
    void onAbort(int32_t stream, Abort why, uint32_t code) override;
    size_t pending() const { return data.size() - dataTaken; }
};

// An HTTP/2 connection shared by the exchanges of one origin: the socket and the session
// over it (KvH2Session holds no connection: this class moves its bytes). Each exchange
// opens a stream (submit) and, whenever it needs something from the peer, calls
// progress(): one step at a time reads and writes the connection for all of them (the
// driver), the others wait on their stream's signal, given when a round brings something
// for the stream or the driver leaves and another is to drive. Held by shared_ptr by the
// exchanges and the pool that lends it out.
class KvH2Connection : public std::enable_shared_from_this<KvH2Connection>, private KvBeforeWait {
public:
    // Takes one reference of socket, connected (and past TLS) with HTTP/2 chosen.
    explicit KvH2Connection(KvSocket* socket);
    ~KvH2Connection();
    KvH2Connection(KvH2Connection const&) = delete;
    KvH2Connection& operator=(KvH2Connection const&) = delete;

    // Starts a request on a stream (see KvH2Session::submit); the stream's id, or < 0.
    int32_t submit(char const* method, char const* scheme, char const* authority, char const* path,
                   KvH2Fields const& fields, KvH2BodySource* body, KvH2Stream& stream);
    // The reader took n bytes of the stream: window to give back.
    void consumed(KvH2Stream& stream, size_t n);
    // The exchange leaves the stream: reset when it is not over, its window given back.
    void leave(KvH2Stream& stream);

    // Moves the connection on once: sends what is pending and reads what arrives, or,
    // when another step does that now, waits for its round. 1: something may have come,
    // look again; 0: the deadline came (monotonic ms), the socket's time-out being
    // timeOutSeconds (0: none); -1: the connection is gone (its streams have ended).
    // stream: the caller's, woken when something comes for it. While this step drives,
    // the stream's bytes may go to stream.direct (see KvH2Stream); the step does not wait
    // between placing them there and going on.
    KvTask<int> progress(KvH2Stream& stream, long long deadline, unsigned int timeOutSeconds);
    // Something came for stream in this round: its step is woken after it.
    void touch(KvH2Stream& stream);

    // New streams may go on it: not failed, closed, or told to go away.
    bool usable() const;
    // Streams open or waiting to open.
    int streams() const { return session.activeStreams() + session.queuedStreams(); }
    // Reads, without waiting, what the peer sent while no step read it (a GOAWAY, a
    // close); for an idle connection before it is lent out again.
    void poll();
    KvSocket* socket() const { return sock; }
    KvH2Session& h2() { return session; }

private:
    KvTask<int> _round(long long deadline, unsigned int timeOutSeconds);
    KvTask<int> _flush();
    void _flushNow();
    // Under a driver, _flushNow once before it waits: the HEADERS of the streams its turn
    // opens go out together. In the blocking calls, now.
    void _flushSoon();
    void beforeWait() override;
    // The connection cannot go on: closed, its streams ended.
    void _broken();
    // After a round (or when a stream leaves): wakes the streams something came for and,
    // unless the driver goes on driving, one more waiting stream to drive next.
    void _handOver(KvH2Stream* own, bool ownDrivesOn);

    KvSocket* sock;  // one reference
    KvH2Session session;
    bool driving = false;
    bool sending = false;  // a send of the driver is under way
    bool closed = false;
    std::unique_ptr<char[]> inBuffer;
    std::vector<KvH2Stream*> members;    // the streams submitted and not yet left
    KvH2Stream* directStream = nullptr;  // the driver's own, while its round runs
    std::vector<KvH2Stream*> touchedStreams;
    friend struct KvH2DriveGuard;
    friend class KvH2Stream;
};

}  // namespace QZ_HTTP

#endif
