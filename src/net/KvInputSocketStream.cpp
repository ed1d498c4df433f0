#include "net/KvInputSocketStream.h"

#include <limits.h>
#include <stdint.h>
#include <string.h>

#include <new>

#include "net/KvAwait.h"

namespace QZ_HTTP {

namespace {

// Page size of the placement rule of large receives, and the cache line the bounce
// placement keeps.
const uintptr_t kPage = 4096;
const uintptr_t kLine = 64;

}  // namespace

KvInputSocketStream::KvInputSocketStream(KvSocket* socket, long long length, int size)
    : KvInputSocketStream(socket, length, size, length > 0) {}

KvInputSocketStream::KvInputSocketStream(KvSocket* socket, long long length, int size,
                                         int exactLength)
    : socket(socket),
      data(nullptr),
      size(size),
      readPos(0),
      writePos(0),
      ended(0),
      broken(NotBroken),
      hasPutback(0),
      putbackChar(0),
      length(length),
      received(0),
      exact(exactLength != 0),
      lastCount(0),
      timeout(0),
      bounce(nullptr) {
    if (!socket) {
        eofState = badState = failState = 1;
        ended = 1;
        return;
    }
    socket->addRef();
    // The ring keeps one slot free: with fewer than two slots it could never hold a
    // byte, and every body would read as empty and complete.
    if (size >= kMinSize && length >= 0) data = new (std::nothrow) char[size];
    if (!data) {
        eofState = badState = failState = 1;
        ended = 1;
    }
}

KvInputSocketStream::~KvInputSocketStream() {
    if (socket) socket->release();
    delete[] data;
    delete[] bounce;
}

int KvInputSocketStream::_freeRun() const {
    if (writePos < readPos) return readPos - writePos - 1;
    return size - writePos - (readPos == 0 ? 1 : 0);
}

void KvInputSocketStream::_endBody() {
    int err = 0;
    socket->getLastError(err);
    if (err != KvSocket::ErrNone) {
        // A failed receive (a reset, say) may have cut the body short, also when its
        // length is unknown.
        broken = err == KvSocket::ErrTimeout ? BrokenByTimeout : Broken;
    } else if (_cutShort()) {
        broken = Broken;
    }
    ended = 1;
}

void KvInputSocketStream::_reportEnd() {
    eofState = 1;
    if (broken != NotBroken) badState = 1;
    if (broken == BrokenByTimeout) timeout = 1;
}

bool KvInputSocketStream::_knownComplete() const { return exact && received >= length; }

bool KvInputSocketStream::_cutShort() const { return exact && received < length; }

KvTask<int> KvInputSocketStream::_bodyRoom(int cap) {
    if (!exact) co_return cap;
    long long left = length - received;
    co_return left < cap ? static_cast<int>(left) : cap;
}

KvTask<int> KvInputSocketStream::_recvmore() {
    if (ended) co_return 0;
    while (_rewindsub(writePos, readPos) < size - 1) {
        int room = co_await _bodyRoom(_freeRun());
        if (room <= 0) co_return 0;  // the body is over
        // One time-out for the refill; the bytes before a failure stay in the ring.
        int n = co_await socket->recvPacedAsync(data + writePos, room, room);
        if (n > 0) {
            received += n;
            writePos = _rewindadd(writePos, n);
            _tookBody(n);
        }
        if (n < room) {
            _endBody();
            co_return 0;
        }
    }
    co_return 0;
}

KvTask<int> KvInputSocketStream::_recvdirect(char* to, int want) {
    if (want > kDirectPiece) want = kDirectPiece;
    want = co_await _bodyRoom(want);
    if (want <= 0) co_return 0;  // the body is over
    co_return co_await _recvbody(to, want);
}

KvTask<int> KvInputSocketStream::_recvbody(char* to, int want) {
    // The time-out starts over after each ring's worth of bytes, as it would with the
    // refills of the ring.
    int n = co_await socket->recvPacedAsync(to, want, size - 1);
    if (n > 0) {
        received += n;
        _tookBody(n);
    }
    if (n < want) _endBody();
    co_return n > 0 ? n : 0;
}

bool KvInputSocketStream::_slowPlace(char const* to) const {
    // The kernel copies what it holds, sendfile's page-cache pages above all, with body
    // byte k at offset k of its page; the copy runs at a fraction of its speed when the
    // destination is a little ahead of that in the page (each load then seems to hit a
    // store just made, 4K aliasing). Over TLS the kernel copies into OpenSSL's buffers.
    uintptr_t ahead = (reinterpret_cast<uintptr_t>(to) - static_cast<uintptr_t>(received)) % kPage;
    return ahead != 0 && ahead < kPage / 2 && !socket->isTls();
}

KvTask<int> KvInputSocketStream::_recvbounced(char* to, int want) {
    if (!bounce) bounce = new (std::nothrow) char[kBouncePiece + 2 * kPage];
    if (!bounce) co_return co_await _recvdirect(to, want);
    if (want > kBouncePiece) want = kBouncePiece;
    want = co_await _bodyRoom(want);
    if (want <= 0) co_return 0;  // the body is over
    // Body byte k goes half a page behind its place in the caller's buffer, so that
    // neither the kernel's copy into the bounce nor the copy out of it runs just ahead
    // of its source.
    uintptr_t base = reinterpret_cast<uintptr_t>(bounce);
    uintptr_t page = (base + kPage - 1) & ~(kPage - 1);
    uintptr_t ahead = (reinterpret_cast<uintptr_t>(to) - static_cast<uintptr_t>(received)) % kPage;
    uintptr_t shift = ((ahead + kPage / 2) % kPage) & ~(kLine - 1);
    char* at = bounce + (page - base) + (static_cast<uintptr_t>(received) + shift) % kPage;
    int n = co_await _recvbody(at, want);
    memcpy(to, at, static_cast<size_t>(n));
    co_return n;
}

bool KvInputSocketStream::_fill() {
    if (readPos != writePos) return true;
    return runBlocking(_fillAsync()) != 0;
}

KvTask<int> KvInputSocketStream::_fillAsync() {
    if (readPos == writePos) {
        // An empty ring starts over at 0, so the refill gets one contiguous run of
        // size - 1 bytes: one receive instead of two around the wrap.
        readPos = writePos = 0;
        co_await _recvmore();
        if (readPos == writePos) {
            _reportEnd();
            co_return 0;
        }
    }
    co_return 1;
}

int KvInputSocketStream::get() {
    if (badState || eofState) return -1;
    if (hasPutback) {
        hasPutback = 0;
        return static_cast<unsigned char>(putbackChar);
    }
    if (!_fill()) return -1;
    int c = static_cast<unsigned char>(data[readPos]);
    readPos = _rewindadd(readPos, 1);
    return c;
}

int KvInputSocketStream::peek() {
    if (badState || eofState) return -1;
    if (hasPutback) return static_cast<unsigned char>(putbackChar);
    if (!_fill()) return -1;
    return static_cast<unsigned char>(data[readPos]);
}

KvInputStream& KvInputSocketStream::putback(char c) {
    if (badState || eofState || hasPutback) return *this;
    hasPutback = 1;
    putbackChar = c;
    return *this;
}

KvInputStream& KvInputSocketStream::ignore(int n, int delim) {
    if (n < 0) {
        failState = 1;
        return *this;
    }
    if (badState || eofState) return *this;
    lastCount = 0;
    while (lastCount < n) {
        int c = get();
        if (c == -1) break;
        ++lastCount;
        if (c == delim) break;
    }
    return *this;
}

KvInputStream& KvInputSocketStream::getline(char* buf, int len, char delim) {
    if (!buf || len <= 0) {
        failState = 1;
        return *this;
    }
    if (badState || eofState) return *this;
    lastCount = 0;
    int stored = 0;
    int const end = static_cast<unsigned char>(delim);
    while (stored < len - 1) {
        int c = get();
        if (c == -1) break;
        ++lastCount;
        if (c == end) break;
        buf[stored++] = static_cast<char>(c);
    }
    buf[stored] = '\0';
    return *this;
}

KvInputStream& KvInputSocketStream::read(char* buf, int len) {
    runBlocking(readAsync(buf, len));
    return *this;
}

int KvInputSocketStream::_startRead(char* buf, int len) {
    lastCount = 0;
    if (!buf || len <= 0) {
        failState = 1;
        return -1;
    }
    if (badState || eofState) return -1;
    if (!hasPutback) return 0;
    buf[0] = putbackChar;
    hasPutback = 0;
    return 1;
}

KvTask<int> KvInputSocketStream::readAsync(char* buf, int len) {
    int stored = _startRead(buf, len);
    if (stored < 0) co_return 0;
    while (stored < len) {
        // The ring would only pass the bytes through when it is empty and a ring's worth
        // or more is missing: those go from the socket straight into buf.
        if (readPos == writePos && !ended && len - stored >= size) {
            char* to = buf + stored;
            int n = 0;
            if (_slowPlace(to))
                n = co_await _recvbounced(to, len - stored);
            else
                n = co_await _recvdirect(to, len - stored);
            if (n > 0) {
                stored += n;
                continue;
            }
        }
        int const filled = co_await _fillAsync();
        if (!filled) break;
        stored += _takeFromRing(buf + stored, len - stored);
    }
    lastCount = stored;
    co_return stored;
}

int KvInputSocketStream::_takeFromRing(char* to, int want) {
    int taken = 0;
    while (taken < want && readPos != writePos) {
        // The contiguous run from readPos: up to writePos, or to the end when it wraps.
        int run = (writePos > readPos ? writePos : size) - readPos;
        if (run > want - taken) run = want - taken;
        memcpy(to + taken, data + readPos, run);
        readPos = _rewindadd(readPos, run);
        taken += run;
    }
    return taken;
}

KvTask<int> KvInputSocketStream::readSomeAsync(char* buf, int len) {
    int stored = _startRead(buf, len);
    if (stored < 0) co_return 0;
    stored += _takeFromRing(buf + stored, len - stored);
    if (stored == 0 && !ended) {
        int room = co_await _bodyRoom(len);
        if (room > 0) {
            int n = co_await socket->recvSomeAsync(buf, room);
            if (n > 0) {
                received += n;
                _tookBody(n);
                stored = n;
            } else {
                _endBody();
            }
        } else {
            ended = 1;
        }
    }
    // The end is told with the last bytes when it is known without waiting: an exact
    // length complete, a last chunk already read, a break.
    if (readPos == writePos && !hasPutback) {
        if (!ended && _knownComplete()) ended = 1;
        if (ended) _reportEnd();
    }
    lastCount = stored;
    co_return stored;
}

int KvInputSocketStream::gcount() { return lastCount; }

int KvInputSocketStream::getLength() {
    if (length > INT_MAX) return INT_MAX;
    if (length < INT_MIN) return INT_MIN;
    return static_cast<int>(length);
}

long long KvInputSocketStream::getLength64() { return length; }

int KvInputSocketStream::isTimeout() { return timeout; }

}  // namespace QZ_HTTP
