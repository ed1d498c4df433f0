#include "net/KvChunkedInputSocketStream.h"

namespace QZ_HTTP {

KvChunkedInputSocketStream::KvChunkedInputSocketStream(KvSocket* socket, long long length, int size)
    : KvInputSocketStream(socket, length, size) {}

KvTask<int> KvChunkedInputSocketStream::_feedArrived() {
    // Each look waits, within the time-out, for at least one byte, as a receive of one
    // byte would; bytes after the framing (chunk data, the next response) stay put.
    char look[kLineLook];
    int seen = co_await socket->peekAvailableAsync(look, kLineLook);
    int used = seen > 0 ? decoder.feed(look, seen) : 0;
    bool fed = seen > 0;
    if (fed && used > 0) fed = co_await socket->recvAsync(look, used, 1, 0) == used;
    if (!fed) decoder.endOfInput();
    co_return 0;
}

KvTask<int> KvChunkedInputSocketStream::_bodyRoom(int cap) {
    for (;;) {
        switch (decoder.state()) {
            case KvChunkDecoder::Data: {
                long long left = decoder.dataLeft();
                co_return left < cap ? static_cast<int>(left) : cap;
            }
            case KvChunkDecoder::Done:
                ended = 1;
                co_return 0;
            case KvChunkDecoder::Error:
                _endBody();
                co_return 0;
            default:
                co_await _feedArrived();
                break;
        }
    }
}

void KvChunkedInputSocketStream::_tookBody(int n) { decoder.tookData(n); }

}  // namespace QZ_HTTP
