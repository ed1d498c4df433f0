// KvContentDecoder: the first byte picks a chain of codings and a small limit, the rest
// is the encoded body, fed whole, in pieces of random sizes and one byte at a time. Each
// way decodes the same body, or fails each way with a prefix of the longest output; the output
// never passes the limit nor comes in pieces above 64 KiB, and a decoder that failed keeps its
// code.

#include <string>
#include <vector>

#include "FuzzSupport.h"
#include "http/KvContentDecoder.h"
#include "http/KvResult.h"

using QZ_HTTP::KvContentDecoder;

namespace {

using Coding = KvContentDecoder::Coding;
const Coding Gzip = KvContentDecoder::Gzip;
const Coding Deflate = KvContentDecoder::Deflate;
const Coding Brotli = KvContentDecoder::Brotli;
const Coding Zstd = KvContentDecoder::Zstd;

// In decoding order. The low 4 bits of the first byte pick one.
std::vector<Coding> const kChains[16] = {
    {Gzip},
    {Deflate},
    {Brotli},
    {Zstd},
    {Gzip},
    {Deflate},
    {Brotli},
    {Zstd},
    {Gzip, Gzip},
    {Brotli, Gzip},
    {Zstd, Deflate},
    {Deflate, Brotli},
    {Gzip, Zstd},
    {},
    {Zstd, Brotli, Gzip},
    {Deflate, Gzip, Zstd, Brotli},
};

class Keep : public KvContentDecoder::Output {
public:
    int write(char const* data, int n) override {
        FUZZ_CHECK(n > 0 && n <= KvContentDecoder::kBlockSize);
        got.append(data, static_cast<size_t>(n));
        return 0;
    }
    std::string got;
};

struct Outcome {
    int result;
    std::string got;
};

// Pieces of the sizes cycled from `pieces` (empty: whole).
Outcome feed(std::vector<Coding> const& chain, long long limit, std::string const& body,
             std::vector<size_t> const& pieces) {
    Keep keep;
    KvContentDecoder decoder(chain, keep, limit);
    int result = 0;
    size_t at = 0, p = 0;
    while (at < body.size() && result == 0) {
        size_t n = pieces.empty() ? body.size() : pieces[p++ % pieces.size()];
        if (n > body.size() - at) n = body.size() - at;
        result = decoder.write(body.data() + at, n);
        at += n;
    }
    if (result == 0) result = decoder.finish();
    FUZZ_CHECK(decoder.decodedBytes() == static_cast<long long>(keep.got.size()));
    FUZZ_CHECK(static_cast<long long>(keep.got.size()) <= limit);
    FUZZ_CHECK(result == 0 || result == QZ_HTTP::ResultBadEncoding ||
               result == QZ_HTTP::ResultDecodedTooLarge);
    // Past the limit the output holds its bytes exactly, unless an inner stream of a
    // chain grew too large first.
    FUZZ_CHECK(result != QZ_HTTP::ResultDecodedTooLarge ||
               static_cast<long long>(keep.got.size()) == limit || chain.size() > 1);
    // A failed decoder keeps its code and hands out nothing more.
    if (result != 0) {
        size_t had = keep.got.size();
        FUZZ_CHECK(decoder.write("\x1f\x8b", 2) == result);
        FUZZ_CHECK(decoder.finish() == result);
        FUZZ_CHECK(keep.got.size() == had);
    }
    return {result, keep.got};
}

bool isPrefix(std::string const& a, std::string const& b) {
    return a.size() <= b.size() && b.compare(0, a.size(), a) == 0;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(uint8_t const* data, size_t size) {
    if (size == 0) return 0;
    std::vector<Coding> const& chain = kChains[data[0] & 15];
    // 1 KiB to 128 KiB.
    long long limit = 1LL << (10 + (data[0] >> 5));
    std::string body(reinterpret_cast<char const*>(data) + 1, size - 1);

    // Piece sizes from the body itself, so that an input always runs the same way.
    std::vector<size_t> pieces;
    unsigned int x = 2166136261u;
    for (unsigned char c : body) x = (x ^ c) * 16777619u;
    for (int i = 0; i < 6; ++i) {
        x = x * 1103515245u + 12345u;
        pieces.push_back(1 + (x >> 8) % 700);
    }

    Outcome whole = feed(chain, limit, body, {});
    if (getenv("QZFUZZ_DEBUG"))
        fprintf(stderr, "chain %u limit %lld body %s -> %d, %zu bytes\n", data[0] & 15u, limit,
                qzfuzz::hex(body).c_str(), whole.result, whole.got.size());
    Outcome split = feed(chain, limit, body, pieces);
    Outcome bytes = feed(chain, limit, body, {1});
    // A body decodes the same however it is cut.
    bool const decoded = whole.result == 0;
    FUZZ_CHECK((split.result == 0) == decoded && (bytes.result == 0) == decoded);
    if (decoded) {
        FUZZ_CHECK(split.got == whole.got && bytes.got == whole.got);
    } else {
        // A failure may show some bytes of output earlier or later, never other bytes;
        // and a decoder that holds output back (br) may meet a fault before the limit
        // when fed whole, after it when fed in pieces: then 38 one way, 39 the other.
        std::string const* longest = &whole.got;
        for (Outcome const* o : {&split, &bytes})
            if (o->got.size() > longest->size()) longest = &o->got;
        for (Outcome const* o : {&whole, &split, &bytes}) FUZZ_CHECK(isPrefix(o->got, *longest));
    }
    return 0;
}
