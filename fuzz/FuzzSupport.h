#ifndef QZHTTP_FUZZ_FUZZSUPPORT_H
#define QZHTTP_FUZZ_FUZZSUPPORT_H

// Peers and helpers shared by the fuzz targets: a loopback TCP peer that plays
// one scripted reply per connection, a KvSocket over any descriptor (one end of
// a socket pair), a writer thread that feeds bytes in pieces, and a reference
// decoder of the chunked coding. With QZFUZZ_DEBUG set in the environment the
// stream and SOCKS targets print the case they run (for a crash input).

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/KvSimpleString.h"
#include "net/KvSocket.h"

// Fails the run on a broken invariant, in release builds too.
#define FUZZ_CHECK(cond)                                                                  \
    do {                                                                                  \
        if (!(cond)) {                                                                    \
            std::fprintf(stderr, "%s:%d: check failed: %s\n", __FILE__, __LINE__, #cond); \
            std::abort();                                                                 \
        }                                                                                 \
    } while (0)

namespace qzfuzz {

// A TCP server on 127.0.0.1 (port picked by the kernel) running on a thread of
// its own. Connection i receives replies[i] (the last reply again for later
// connections when repeatLast is set, nothing otherwise), sent as soon as the
// connection is accepted, while whatever the client sends is read and dropped.
// After the reply the peer half-closes and reads until the client closes, so a
// client never waits for a time-out and the peer never resets the connection.
class LoopbackPeer {
public:
    LoopbackPeer(std::vector<std::string> replies, bool repeatLast);
    ~LoopbackPeer();

    unsigned short port() const { return m_port; }
    int connections() const { return m_accepted.load(); }
    // Bytes received on connection i (complete once the peer has been stopped).
    std::string received(size_t i);
    // Whether connection i ended in a reset: a client that closes with bytes left
    // unread resets the connection, and the bytes it sent last may then be lost.
    bool wasReset(size_t i);
    // Ends the thread; safe to call twice.
    void stop();

private:
    LoopbackPeer(LoopbackPeer const&) = delete;
    LoopbackPeer& operator=(LoopbackPeer const&) = delete;

    void _run();
    // Plays one connection; false when the peer is being stopped.
    bool _serve(int fd, std::string const& reply, std::string& got, bool& reset);

    std::vector<std::string> m_replies;
    bool m_repeatLast;
    int m_listenFd;
    int m_wake[2];
    unsigned short m_port;
    std::atomic<int> m_accepted;
    std::mutex m_mutex;
    std::vector<std::string> m_received;
    std::vector<bool> m_reset;
    std::thread m_thread;
};

// A plain KvSocket that reads and writes fd; the socket owns fd from now on.
// The caller holds the one reference.
QZ_HTTP::KvSocket* socketOnDescriptor(int fd);

// Writes data to fd in pieces of the given sizes (cycled; 0 counts as 1), then
// closes fd. Runs on a thread of its own so that the reader sees the pieces as
// they come.
class PieceWriter {
public:
    PieceWriter(int fd, std::string data, std::vector<size_t> pieces);
    ~PieceWriter();  // joins

private:
    std::thread m_thread;
};

// Reference decoder of a chunked body as the library's chunked stream accepts
// it: size lines of at most maxLine bytes with their line end (CR LF or a bare
// LF), hexadecimal sizes up to 63 bits ending at a blank, tab or ";", each chunk
// followed by CR LF or LF, the last chunk (size 0) followed by trailer lines up
// to an empty line (a trailer cut short still counts as complete). True with the body in `body`
// when the framing is complete and sound; false with the bytes decoded up to the break.
bool decodeChunked(std::string const& wire, size_t maxLine, std::string& body);

// True when loopback is the only network interface (inside `unshare --net`): a
// name that does not resolve then sends no packet off the machine.
bool onlyLoopback();

// Hexadecimal dump of at most 64 bytes, for messages.
std::string hex(std::string const& bytes);

// The bytes of a library string.
inline std::string str(QZ_HTTP::KvSimpleString const& s) {
    return std::string(s.c_str(), s.length());
}

// Byte-exact: the constructors taking a char pointer stop at a NUL byte.
inline QZ_HTTP::KvSimpleString kv(std::string const& s) {
    QZ_HTTP::KvSimpleString out;
    for (char c : s) out += c;
    return out;
}

}  // namespace qzfuzz

#endif
