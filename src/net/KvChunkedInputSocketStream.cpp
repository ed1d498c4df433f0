#include "net/KvChunkedInputSocketStream.h"

namespace QZ_HTTP {

KvChunkedInputSocketStream::KvChunkedInputSocketStream(KvSocket* socket, long long length, int size)
    : KvInputSocketStream(socket, length, size) {}

void KvChunkedInputSocketStream::_feedArrived() {
    // Each look waits, within the time-out, for at least one byte, as a receive of one
    // byte would; bytes after the framing (chunk data, the next response) stay put.
    char look[kLineLook];
    int seen = socket->peekAvailable(look, kLineLook);
    int used = seen > 0 ? decoder.feed(look, seen) : 0;
    if (seen <= 0 || (used > 0 && socket->recv(look, used, 1, 0) != used)) decoder.endOfInput();
}

int KvChunkedInputSocketStream::_bodyRoom(int cap) {
    for (;;) {
        switch (decoder.state()) {
            case KvChunkDecoder::Data: {
                long long left = decoder.dataLeft();
                return left < cap ? static_cast<int>(left) : cap;
            }
            case KvChunkDecoder::Done:
                ended = 1;
                return 0;
            case KvChunkDecoder::Error:
                _endBody();
                return 0;
            default:
                _feedArrived();
                break;
        }
    }
}

void KvChunkedInputSocketStream::_tookBody(int n) { decoder.tookData(n); }

}  // namespace QZ_HTTP
