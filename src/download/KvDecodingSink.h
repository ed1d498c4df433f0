#ifndef QZHTTP_DOWNLOAD_KVDECODINGSINK_H
#define QZHTTP_DOWNLOAD_KVDECODINGSINK_H

#include <vector>

#include "download/KvDownloader.h"
#include "http/KvContentDecoder.h"

namespace QZ_HTTP {

// A body sink that undoes the content codings of the body it receives and hands the
// decoded body to another sink:
//
//   std::vector<KvContentDecoder::Coding> chain;
//   rc = KvContentDecoder::plan(response.getHeaders("Content-Encoding"), chain);
//   KvDecodingSink decoding(chain, sink, config.getMaxDecodedBytes());
//   rc = decoding.begin(length);  then decoding.write(...) per piece, then
//   rc = decoding.finish();       once the encoded body has ended
//
// begin tells the inner sink -1 (the decoded length is unknown whatever the encoded
// length). write and finish return the decoder's codes (KvContentDecoder: 38, 39) or
// the inner sink's.
class KvDecodingSink : public KvBodySink {
public:
    // inner is not owned and must outlive this sink; maxDecodedBytes 0: no limit.
    KvDecodingSink(std::vector<KvContentDecoder::Coding> const& chain, KvBodySink& inner,
                   long long maxDecodedBytes);
    ~KvDecodingSink() override;

    int begin(long long length) override;
    int write(char const* data, int n) override;
    // The encoded body has ended: 0, or 38 when a stream was cut short.
    int finish();
    // Decoded bytes handed to the inner sink.
    long long decodedBytes() const;

private:
    // The decoder's output: the inner sink.
    class ToInner : public KvContentDecoder::Output {
    public:
        explicit ToInner(KvBodySink& sink) : sink(sink) {}
        int write(char const* data, int n) override;

    private:
        KvBodySink& sink;
    };

    KvBodySink& inner;
    ToInner toInner;
    KvContentDecoder decoder;
};

}  // namespace QZ_HTTP

#endif
