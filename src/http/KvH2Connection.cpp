#include "http/KvH2Connection.h"

#include <cstring>
#include <utility>

#include "net/KvSocket.h"
#include "net/KvTransport.h"

namespace QZ_HTTP {

namespace {

// Bytes read from the connection in one go: a few TLS records.
const int kReadBlock = 64 * 1024;

}  // namespace

KvH2Stream::KvH2Stream(std::shared_ptr<KvH2Connection> c) : connection(std::move(c)) {}

KvH2Stream::~KvH2Stream() { connection->leave(*this); }

void KvH2Stream::onHead(int32_t, int status, KvH2Fields const& fields) {
    heads.push_back(Head{status, fields});
    connection->touch(*this);
}

void KvH2Stream::onData(int32_t, char const* bytes, size_t length) {
    if (direct != nullptr && connection->directStream == this && pending() == 0) {
        size_t const room = directRoom - directPlaced;
        size_t const n = length < room ? length : room;
        std::memcpy(direct + directPlaced, bytes, n);
        directPlaced += n;
        bytes += n;
        length -= n;
        connection->touch(*this);
        if (length == 0) return;
    }
    // What the reader took is dropped before the buffer grows.
    if (dataTaken > 0 && dataTaken == data.size()) {
        data.clear();
        dataTaken = 0;
    } else if (dataTaken > (1u << 20) && dataTaken > data.size() / 2) {
        data.erase(0, dataTaken);
        dataTaken = 0;
    }
    data.append(bytes, length);
    connection->touch(*this);
}

void KvH2Stream::onEnd(int32_t, KvH2Fields const&) {
    ended = true;
    connection->touch(*this);
}

void KvH2Stream::onAbort(int32_t, Abort why, uint32_t code) {
    ended = true;
    abort = why;
    errorCode = code;
    connection->touch(*this);
}

KvH2Connection::KvH2Connection(KvSocket* socket) : sock(socket), inBuffer(new char[kReadBlock]) {
    sock->addRef();
}

KvH2Connection::~KvH2Connection() {
    if (queuedOn != nullptr) queuedOn->forget(this);
    sock->close();
    sock->release();
}

int32_t KvH2Connection::submit(char const* method, char const* scheme, char const* authority,
                               char const* path, KvH2Fields const& fields, KvH2BodySource* body,
                               KvH2Stream& stream) {
    stream.id = session.submit(method, scheme, authority, path, fields, body, &stream);
    if (stream.id > 0) members.push_back(&stream);
    _flushSoon();
    return stream.id;
}

void KvH2Connection::consumed(KvH2Stream& stream, size_t n) {
    session.consumed(stream.id, n);
    _flushNow();
}

// The driver may be waiting to read, and the peer waits for what the session has to
// send (a new stream's HEADERS, a WINDOW_UPDATE): it goes now, as far as the connection
// takes it without waiting; the rest is the driver's.
void KvH2Connection::_flushNow() {
    if (closed || sending) return;
    KvTransport* t = sock->getTransport();
    while (t != nullptr && session.wantsWrite()) {
        char const* out = nullptr;
        size_t const n = session.takeOutput(out);
        if (n == 0) break;
        int const put = t->send(out, static_cast<int>(n), KvTransport::NoWait, 0);
        if (put <= 0) break;
        session.sent(static_cast<size_t>(put));
    }
}

void KvH2Connection::_flushSoon() {
    KvWaitDriver* driver = KvWaitDriver::current();
    if (driver != nullptr)
        driver->later(this);
    else
        _flushNow();
}

void KvH2Connection::beforeWait() { _flushNow(); }

void KvH2Connection::touch(KvH2Stream& stream) {
    if (stream.touched) return;
    stream.touched = true;
    touchedStreams.push_back(&stream);
}

namespace {

void dropFrom(std::vector<KvH2Stream*>& list, KvH2Stream* stream) {
    for (size_t i = 0; i < list.size(); ++i) {
        if (list[i] != stream) continue;
        list.erase(list.begin() + static_cast<std::ptrdiff_t>(i));
        return;
    }
}

}  // namespace

void KvH2Connection::_handOver(KvH2Stream* own, bool ownDrivesOn) {
    bool handed = false;
    std::vector<KvH2Stream*> woken;
    woken.swap(touchedStreams);
    for (KvH2Stream* s : woken) {
        s->touched = false;
        if (s != own && s->news.notifyLive()) handed = true;
    }
    if (closed) {
        // Every stream has ended with the connection: each step finds out.
        for (KvH2Stream* s : members) s->news.notifyLive();
        return;
    }
    if (driving || ownDrivesOn || handed) return;
    for (KvH2Stream* s : members) {
        if (s != own && s->news.notifyLive()) return;
    }
}

void KvH2Connection::leave(KvH2Stream& stream) {
    dropFrom(members, &stream);
    if (stream.touched) dropFrom(touchedStreams, &stream);
    stream.touched = false;
    // A step waiting for the driver's round may need this one's successor to drive.
    if (!driving) _handOver(&stream, false);
    if (stream.id <= 0) return;
    // Bytes that came and were never taken still count against the connection's window.
    session.consumed(stream.id, stream.pending());
    stream.dataTaken = stream.data.size();
    session.cancel(stream.id);
    stream.id = 0;
}

bool KvH2Connection::usable() const {
    return !closed && !session.failed() && !session.goAwayReceived() &&
           sock->getTransport() != nullptr;
}

// The driver's mark, in its step's frame: a step ended while it drives (a transfer
// cancelled) leaves the connection to the next one; cut in the middle of a send, the
// connection's framing is lost, and with it the connection.
struct KvH2DriveGuard {
    std::shared_ptr<KvH2Connection> connection;
    KvH2Stream* own;
    bool drivesOn = false;  // the round moved nothing of its own stream: it drives again
    ~KvH2DriveGuard() {
        if (connection->sending) connection->_broken();
        connection->sending = false;
        connection->driving = false;
        connection->directStream = nullptr;
        connection->_handOver(own, drivesOn);
    }
};

KvTask<int> KvH2Connection::progress(KvH2Stream& stream, long long deadline,
                                     unsigned int timeOutSeconds) {
    if (driving) {
        int const woken = co_await KvAwaitSignal{&stream.news, deadline};
        // Without an event loop no other step can drive: this one would wait forever.
        co_return woken < 0 ? -1 : woken;
    }
    driving = true;
    KvH2DriveGuard guard{shared_from_this(), &stream};
    directStream = &stream;
    int const moved = co_await _round(deadline, timeOutSeconds);
    guard.drivesOn = moved == 1 && !stream.touched && !closed;
    co_return moved;
}

KvTask<int> KvH2Connection::_flush() {
    while (!closed && session.wantsWrite()) {
        char const* out = nullptr;
        size_t const n = session.takeOutput(out);
        if (n == 0) break;
        sending = true;
        int const length = static_cast<int>(n);
        int const sent = co_await sock->sendAsync(out, length, 1, 0);
        sending = false;
        if (sent != length) {
            _broken();
            co_return -1;
        }
        session.sent(n);
    }
    co_return closed ? -1 : 1;
}

KvTask<int> KvH2Connection::_round(long long deadline, unsigned int timeOutSeconds) {
    if (closed) co_return -1;
    sock->setTimeOut(timeOutSeconds);
    sock->setDeadline(deadline);
    int const flushed = co_await _flush();
    if (flushed < 0) co_return -1;
    if (!session.wantsRead()) {
        // Nothing more can come: the session has ended (failed, or gone away and done).
        _broken();
        co_return -1;
    }
    int const got = co_await sock->recvSomeAsync(inBuffer.get(), kReadBlock);
    if (got > 0) {
        session.receive(inBuffer.get(), static_cast<size_t>(got));
        // Acknowledgements and window updates go at once, as far as the connection takes
        // them without waiting (the driver's bytes may lie in its reader's buffer, which
        // is its own only while it runs); the rest goes first in the next round.
        if (session.failed()) _broken();
        _flushNow();
        co_return 1;
    }
    int code = 0;
    sock->getLastError(code);
    if (code == KvSocket::ErrTimeout) co_return 0;
    _broken();
    co_return 1;
}

void KvH2Connection::poll() {
    if (closed || driving) return;
    KvTransport* t = sock->getTransport();
    if (t == nullptr) {
        _broken();
        return;
    }
    for (;;) {
        int const got = t->receive(inBuffer.get(), kReadBlock, KvTransport::NoWait, 0);
        if (got > 0) {
            session.receive(inBuffer.get(), static_cast<size_t>(got));
            if (session.failed()) {
                _broken();
                break;
            }
            continue;
        }
        if (got == KvTransport::Interrupted) continue;
        if (got == KvTransport::WantRead || got == KvTransport::WantWrite) break;
        _broken();
        break;
    }
    if (!touchedStreams.empty() || closed) _handOver(nullptr, false);
}

void KvH2Connection::_broken() {
    if (closed) return;
    closed = true;
    session.endOfInput();
    sock->close();
}

}  // namespace QZ_HTTP
