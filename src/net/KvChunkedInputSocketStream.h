#ifndef QZHTTP_NET_KVCHUNKEDINPUTSOCKETSTREAM_H
#define QZHTTP_NET_KVCHUNKEDINPUTSOCKETSTREAM_H

#include "net/KvInputSocketStream.h"

namespace QZ_HTTP {

// Response body in the chunked transfer coding (RFC 9112 section 7.1), decoded
// into the ring of KvInputSocketStream. Malformed framing, or a body that ends
// before its last chunk (size 0), sets bad(). Trailer fields after the last
// chunk are read and dropped.
class KvChunkedInputSocketStream : public KvInputSocketStream {
public:
    // Longest chunk-size or trailer line accepted, its CR LF included: far above any
    // real extension, and it bounds what a hostile peer can make us buffer.
    static const int kMaxLine = 4096;
    // Bytes a size line looks at in one go: far more than a chunk size and its CR LF,
    // so one look usually finds the line end without copying much chunk data.
    static const int kLineLook = 128;

    KvChunkedInputSocketStream(KvSocket* socket, long long length, int size);

protected:
    void _recvmore() override;
    int _recvdirect(char* to, int want) override;

    // Reads the next size line once the current chunk is done; false when no chunk data
    // follows: after the last chunk (its trailer read, `ended` set) or a broken stream.
    bool _nextChunk();

    // Reads the next chunk-size line into chunkRemaining; false (stream broken) when the
    // line is malformed or the socket stops.
    bool _getChunkedSize();
    // Reads one line up to its CR LF into `line` (without the CR LF). 1: a line; 0: the
    // socket delivered nothing more; -1: no CR LF within kMaxLine bytes.
    int _readLine(char* line, int& lineLength);
    // Consumes the CR LF that follows a chunk's data; false (stream broken) otherwise.
    bool _readChunkEnd();
    // Reads the trailer section after the last chunk, up to its empty line.
    void _skipTrailer();
    // Breaks the stream: bad(), isTimeout() when the socket timed out, no more receives.
    void _fail();

    long long chunkRemaining;
};

}  // namespace QZ_HTTP

#endif
