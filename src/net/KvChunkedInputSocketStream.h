#ifndef QZHTTP_NET_KVCHUNKEDINPUTSOCKETSTREAM_H
#define QZHTTP_NET_KVCHUNKEDINPUTSOCKETSTREAM_H

#include "net/KvChunkDecoder.h"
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
    static const int kMaxLine = KvChunkDecoder::kMaxLine;
    // Bytes the framing looks at in one go: far more than a chunk size and its CR LF,
    // so one look usually finds the line end without copying much chunk data.
    static const int kLineLook = 128;

    KvChunkedInputSocketStream(KvSocket* socket, long long length, int size);

protected:
    // Chunk data bytes that may be taken next, at most `cap`; reads the framing up to the
    // next chunk's data first. 0 after the last chunk (`ended` set) or a broken stream.
    KvTask<int> _bodyRoom(int cap) override;
    void _tookBody(int n) override;
    // Any end before the last chunk is a truncated body, whatever length was announced.
    bool _cutShort() const override { return true; }
    bool _knownComplete() const override { return decoder.state() == KvChunkDecoder::Done; }

    // Feeds the decoder the framing bytes that have arrived and takes exactly those it
    // consumed off the socket; a socket that delivers nothing more ends its input.
    KvTask<int> _feedArrived();

    KvChunkDecoder decoder;
};

}  // namespace QZ_HTTP

#endif
