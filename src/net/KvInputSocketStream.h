#ifndef QZHTTP_NET_KVINPUTSOCKETSTREAM_H
#define QZHTTP_NET_KVINPUTSOCKETSTREAM_H

#include "net/KvInputStream.h"
#include "net/KvSocket.h"

namespace QZ_HTTP {

// Response body read from a socket through a ring buffer. With a known length
// (length > 0) exactly that many bytes are read and a shorter body is broken
// (bad()); with length 0 the body runs until the peer closes, unless the length
// is marked exact (a "Content-Length: 0" body is empty at once). A socket time-out
// sets bad() and isTimeout(). A broken body hands out every byte that arrived
// before the break: bad() (with eof()) is set by the read that takes the last of
// them. A read of a ring's worth or more goes straight into the reader's buffer,
// or through a bounce buffer where the buffer's place in its page would slow the
// kernel's copy. The stream holds one reference on its socket.
class KvInputSocketStream : public KvInputStream {
public:
    // Smallest ring that can hold a byte (one slot always stays free); a smaller
    // size fails the construction like a size of 0.
    static const int kMinSize = 2;

    KvInputSocketStream(KvSocket* socket, long long length, int size);
    // exactLength non-zero: length is the body's exact length, 0 included.
    KvInputSocketStream(KvSocket* socket, long long length, int size, int exactLength);
    ~KvInputSocketStream() override;

    int get() override;
    int peek() override;
    KvInputStream& putback(char c) override;
    KvInputStream& ignore(int n, int delim) override;
    KvInputStream& getline(char* buf, int len, char delim) override;
    KvInputStream& read(char* buf, int len) override;
    int gcount() override;
    int getLength() override;
    long long getLength64() override;
    int isTimeout() override;
    // The step behind read (which runs it to its end).
    KvTask<int> readAsync(char* buf, int len);
    // Reads what has arrived, up to len: at least one byte unless the body is over or
    // broken, waiting for it within the socket's time-out, but not for more. Returns the
    // bytes placed (gcount() too); eof(), bad() and isTimeout() as for read.
    KvTask<int> readSomeAsync(char* buf, int len);

protected:
    // Body bytes that may be taken off the socket next, at most `cap` (cap > 0); 0 when
    // none follow, the body being complete or broken (`ended` may be set then). By
    // default what is left of an exact length.
    virtual KvTask<int> _bodyRoom(int cap);
    // Called after n > 0 body bytes were taken off the socket.
    virtual void _tookBody(int) {}
    // Whether the body is cut short if it ends now. By default when less than an exact
    // length has come.
    virtual bool _cutShort() const;
    // Whether the body is known to be complete without another look at the socket. By
    // default when an exact length has come.
    virtual bool _knownComplete() const;

    // Refills the ring from the socket; sets `ended` once the socket is done.
    KvTask<int> _recvmore();
    // Receives up to `want` body bytes straight into a reader's buffer while the ring is
    // empty, taking nothing past the body off the socket; sets `ended` as _recvmore does.
    // Returns the bytes placed; 0 when none come this way (the ring path then finds the
    // end).
    KvTask<int> _recvdirect(char* to, int want);
    // As _recvdirect, through the bounce buffer (straight when it cannot be had), in
    // pieces of kBouncePiece at most.
    KvTask<int> _recvbounced(char* to, int want);
    // Receives exactly `want` (> 0) body bytes at `to` unless the body ends first; the
    // count of the direct and bounced receives.
    KvTask<int> _recvbody(char* to, int want);
    // Whether the kernel would copy the next body bytes into `to` slowly, so that they
    // are better received into the bounce buffer and copied from there.
    bool _slowPlace(char const* to) const;
    // Ends the stream once the ring is drained: eof(), and bad() and isTimeout() as the
    // body's break says.
    void _reportEnd();

    // Largest direct receive. The time-out is paced by the ring's size, so this only
    // bounds the piece that one socket call moves.
    static const int kDirectPiece = 1024 * 1024;
    // Largest receive through the bounce buffer: small enough to stay in the cache
    // between the two copies.
    static const int kBouncePiece = 128 * 1024;

    // How the body broke, told by bad() and isTimeout() once the ring is drained.
    enum { NotBroken = 0, Broken = 1, BrokenByTimeout = 2 };

    int _rewindadd(int pos, int n) const { return (pos + n) % size; }
    int _rewindsub(int a, int b) const { return a - b < 0 ? a - b + size : a - b; }
    // Largest contiguous free run at writePos; one slot always stays free so that a full
    // ring never looks empty.
    int _freeRun() const;
    // Ends the stream where the body's bytes stop (a receive delivered less than asked,
    // or they are malformed): the socket's error, if any, breaks the stream (a time-out
    // counts as one), and so does a body cut short; the reader learns it once the bytes
    // before the break are read (_reportEnd).
    void _endBody();

    KvSocket* socket;
    char* data;
    int size;
    int readPos;
    int writePos;
    int ended;
    int broken;  // NotBroken, Broken or BrokenByTimeout, set where the body's bytes stop
    int hasPutback;
    char putbackChar;
    long long length;
    long long received;
    int exact;  // length is known (also when 0): no byte past it is read
    int lastCount;
    int timeout;
    // Where large receives land when the caller's buffer would be slow (see _slowPlace):
    // kBouncePiece bytes placed anywhere in a page; null until the first such receive.
    char* bounce;

private:
    KvInputSocketStream(KvInputSocketStream const&) = delete;
    KvInputSocketStream& operator=(KvInputSocketStream const&) = delete;
    // Makes a byte available at readPos; false when the body is over.
    bool _fill();
    KvTask<int> _fillAsync();
    // The start of a read: -1 when it reads nothing (no buffer: fail(); the stream is
    // over), else the bytes placed already (the put-back character).
    int _startRead(char* buf, int len);
    // Moves up to want bytes out of the ring; returns how many.
    int _takeFromRing(char* to, int want);
};

}  // namespace QZ_HTTP

#endif
