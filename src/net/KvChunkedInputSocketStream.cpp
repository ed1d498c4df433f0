#include "net/KvChunkedInputSocketStream.h"

#include <ctype.h>
#include <limits.h>

#include "base/KvConvert.h"

namespace QZ_HTTP {

namespace {

bool isLineSpace(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

// Chunk size of a size line: the trimmed text up to its first blank or ";" (what follows
// is a chunk extension) must be one or more hexadecimal digits whose value fits in 63
// bits. -1 when it is not.
long long parseChunkSize(char const* line, int n) {
    int begin = 0;
    while (begin < n && isLineSpace(line[begin])) ++begin;
    int end = begin;
    while (end < n && line[end] != ' ' && line[end] != '\t' && line[end] != ';') ++end;
    if (end == begin) return -1;
    long long value = 0;
    for (int i = begin; i < end; ++i) {
        if (!isxdigit(static_cast<unsigned char>(line[i]))) return -1;
        if (value > (LLONG_MAX - 15) / 16) return -1;
        value = value * 16 + charToInt(line[i]);
    }
    return value;
}

}  // namespace

KvChunkedInputSocketStream::KvChunkedInputSocketStream(KvSocket* socket, long long length,
                                                       int size)
    : KvInputSocketStream(socket, length, size), chunkRemaining(0) {}

void KvChunkedInputSocketStream::_fail() {
    badState = 1;
    int err = 0;
    socket->getLastError(err);
    if (err == KvSocket::ErrTimeout) timeout = 1;
    ended = 1;
}

int KvChunkedInputSocketStream::_readLine(char* line, int& lineLength) {
    // Looks at the bytes that have arrived and takes exactly those up to the first CR LF,
    // so that nothing after the line leaves the socket; each look waits for at least one
    // byte within the time-out, as a receive of one byte would.
    int n = 0;
    while (n < kMaxLine) {
        int look = kMaxLine - n < kLineLook ? kMaxLine - n : kLineLook;
        int seen = socket->peekAvailable(line + n, look);
        if (seen <= 0) return 0;
        int take = seen;
        // A CR taken by the previous look may end the line with this look's first byte.
        for (int i = n > 0 ? n - 1 : 0; i + 1 < n + seen; ++i) {
            if (line[i] == '\r' && line[i + 1] == '\n') {
                take = i + 2 - n;
                break;
            }
        }
        if (socket->recv(line + n, take, 1, 0) != take) return 0;
        n += take;
        if (n >= 2 && line[n - 2] == '\r' && line[n - 1] == '\n') {
            lineLength = n - 2;
            return 1;
        }
    }
    return -1;
}

bool KvChunkedInputSocketStream::_getChunkedSize() {
    char line[kMaxLine];
    int n = 0;
    if (_readLine(line, n) != 1) {
        _fail();
        return false;
    }
    long long value = parseChunkSize(line, n);
    if (value < 0) {
        _fail();
        return false;
    }
    chunkRemaining = value;
    return true;
}

bool KvChunkedInputSocketStream::_readChunkEnd() {
    char crlf[2];
    if (socket->recv(crlf, 2, 1, 0) != 2 || crlf[0] != '\r' || crlf[1] != '\n') {
        _fail();
        return false;
    }
    return true;
}

void KvChunkedInputSocketStream::_skipTrailer() {
    // The body is complete here: a peer that stops inside the trailer breaks nothing.
    char line[kMaxLine];
    int n = 0;
    while (_readLine(line, n) == 1 && n > 0) {
    }
}

bool KvChunkedInputSocketStream::_nextChunk() {
    if (chunkRemaining > 0) return true;
    if (!_getChunkedSize()) return false;
    if (chunkRemaining == 0) {  // the last chunk
        _skipTrailer();
        ended = 1;
        return false;
    }
    return true;
}

int KvChunkedInputSocketStream::_recvdirect(char* to, int want) {
    if (!_nextChunk()) return 0;
    if (want > kDirectPiece) want = kDirectPiece;
    if (want > chunkRemaining) want = static_cast<int>(chunkRemaining);
    int n = socket->recvPaced(to, want, size - 1);
    if (n > 0) {
        received += n;
        chunkRemaining -= n;
    }
    // Any end before the last chunk is a truncated body, whatever length was announced.
    if (n < want) {
        _fail();
    } else if (chunkRemaining == 0) {
        _readChunkEnd();
    }
    return n > 0 ? n : 0;
}

void KvChunkedInputSocketStream::_recvmore() {
    if (ended) return;
    while (_rewindsub(writePos, readPos) < size - 1) {
        int room = _freeRun();
        if (!_nextChunk()) return;
        if (room > chunkRemaining) room = static_cast<int>(chunkRemaining);
        int n = socket->recv(data + writePos, room, 1, 0);
        if (n > 0) {
            received += n;
            chunkRemaining -= n;
            writePos = _rewindadd(writePos, n);
        }
        // Any end before the last chunk is a truncated body, whatever length was announced.
        if (n < room) {
            _fail();
            return;
        }
        if (chunkRemaining == 0 && !_readChunkEnd()) return;
    }
}

}  // namespace QZ_HTTP
