/*
 * Feeds encoded bytes to the decoder, whose output reaches the wrapped sink through toInner.
 */
#include "download/KvDecodingSink.h"

namespace QZ_HTTP {

int KvDecodingSink::ToInner::write(char const* data, int n) { return sink.write(data, n); }

// Members initialise in declaration order, so toInner exists before decoder is given it.
KvDecodingSink::KvDecodingSink(std::vector<KvContentDecoder::Coding> const& chain,
                               KvBodySink& inner, long long maxDecodedBytes)
    : inner(inner), toInner(inner), decoder(chain, toInner, maxDecodedBytes) {}

KvDecodingSink::~KvDecodingSink() {}

int KvDecodingSink::begin(long long) { return inner.begin(-1); }

int KvDecodingSink::write(char const* data, int n) {
    // Without the check, the cast would turn -1 into a huge size_t.
    return decoder.write(data, n > 0 ? static_cast<size_t>(n) : 0);
}

int KvDecodingSink::finish() { return decoder.finish(); }

long long KvDecodingSink::decodedBytes() const { return decoder.decodedBytes(); }

}  // namespace QZ_HTTP
