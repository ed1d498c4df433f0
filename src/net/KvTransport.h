#ifndef QZHTTP_NET_KVTRANSPORT_H
#define QZHTTP_NET_KVTRANSPORT_H

namespace QZ_HTTP {

// What carries the bytes of a connected KvSocket: a plain descriptor today, a TLS session
// over it later. Each call makes one attempt and says how it went; the waiting, retrying
// and time-outs are the socket's, built on these calls. A transfer returns the bytes it
// moved (> 0), 0 when the peer has closed (receive and peek), or an outcome below. The
// connection is the transport's to close: close() ends it, the destructor does not (so
// that another transport can take the connection over).
class KvTransport {
public:
    // Outcomes of a call that moved nothing.
    enum {
        Interrupted = -1,  // a signal came first: call again
        WantRead = -2,     // it can go on once the connection is readable
        WantWrite = -3,    // it can go on once the connection is writable
        Failed = -4        // the connection has failed or is closed here
    };
    // How long a transfer may block.
    enum Mode {
        NoWait = 0,  // not at all: WantRead or WantWrite instead
        Wait = 1,    // until something has moved
        WaitAll = 2  // until all of it has moved, unless the peer closes or a signal comes
    };

    virtual ~KvTransport() {}

    // `flags` are the MSG_* flags a caller of the socket gave; a transport that does not
    // hand its transfers to the kernel as they are ignores them.
    virtual int send(void const* data, int length, Mode mode, int flags) = 0;
    virtual int receive(void* data, int length, Mode mode, int flags) = 0;
    // Copies up to length of the bytes that have arrived without taking them off (a TLS
    // transport keeps them for the next receive).
    virtual int peek(void* data, int length, Mode mode) = 0;
    // Waits, at the latest until `deadline` (monotonic milliseconds, see nowMs), until a
    // receive (a send) can make progress without blocking: bytes the transport holds
    // already count, and so do the peer's close and a failure. 1 ready, 0 the deadline
    // has come, or Interrupted or Failed. A deadline more than INT_MAX ms ahead may end
    // early with 0; the caller then waits again.
    virtual int waitReadable(long long deadline) = 0;
    virtual int waitWritable(long long deadline) = 0;
    // Ends the connection; transfers fail after it. Returns 1.
    virtual int close() = 0;
    // The descriptor whose readiness the waits above watch (an event loop waits on it in
    // their place); -1 when there is none.
    virtual int descriptor() const { return -1; }

    // Milliseconds on the monotonic clock, which a step of the wall clock does not move.
    static long long nowMs();
    // A number no other transport of the process has had: an event loop tells by it
    // whether the descriptor it watches still belongs to the same connection.
    unsigned long long serial() const { return m_serial; }

private:
    static unsigned long long nextSerial();
    unsigned long long const m_serial = nextSerial();
};

}  // namespace QZ_HTTP

#endif
