#ifndef QZHTTP_HTTP_KVCONTENTDECODER_H
#define QZHTTP_HTTP_KVCONTENTDECODER_H

#include <stddef.h>

#include <memory>
#include <vector>

#include "base/KvSimpleString.h"

namespace QZ_HTTP {

// Undoes the content codings of a response body (Content-Encoding: gzip, deflate, br,
// zstd) as its bytes arrive:
//
//   std::vector<KvContentDecoder::Coding> chain;
//   int rc = KvContentDecoder::plan(response.getHeaders("Content-Encoding"), chain);
//   KvContentDecoder decoder(chain, output, maxDecodedBytes);
//   for each piece of the encoded body:  rc = decoder.write(data, n);   (stop at rc != 0)
//   at the end of the encoded body:      rc = decoder.finish();
//
// Decoded bytes go to the output as they are produced, in pieces of at most kBlockSize
// bytes, each only once the output took the one before: memory stays within the windows
// of the decoders (32 KiB for gzip and deflate, at most 16 MiB for br, 8 MiB for zstd)
// plus one block per coding, whatever the ratio of the body.
//
// Results (KvResult): 0; 38 (ResultBadEncoding) for a corrupt or truncated stream, data
// after its end, or a zstd frame that needs a window above 8 MiB; 39
// (ResultDecodedTooLarge) when the decoded body would exceed the limit (the output then
// has received exactly the limit's bytes; see the constructor for chains); or the code
// the output returned. After a
// failure every call returns that code again.
class KvContentDecoder {
public:
    // In decoding order (see plan).
    enum Coding { Gzip = 1, Deflate = 2, Brotli = 3, Zstd = 4 };

    // Where the decoded bytes go: write returns 0 to go on, else a code that ends the
    // decoding with it.
    class Output {
    public:
        virtual ~Output();
        // The next n > 0 decoded bytes.
        virtual int write(char const* data, int n) = 0;
    };

    // At most this many codings in the Content-Encoding lines of one response (a longer
    // chain is no real body: it only makes the client work).
    static constexpr int kMaxCodings = 5;
    // Largest piece handed to the output, and the block each coding decodes into.
    static constexpr int kBlockSize = 64 * 1024;
    // zstd frames may ask for a window of at most 2^23 bytes (8 MiB), as HTTP's use of
    // zstd requires of senders; a frame that needs more is refused.
    static constexpr int kZstdWindowLogMax = 23;

    // Reads every Content-Encoding line of a response (comma lists, ASCII case ignored,
    // blanks around items dropped, empty items skipped; "identity" skipped, "x-gzip" is
    // gzip) into chain, in decoding order: the coding listed last, applied last, comes
    // first. 0, or 38 for more than kMaxCodings codings, a coding this build does not
    // decode (see isBuilt) or any other text. An empty chain: the body is not encoded.
    static int plan(std::vector<KvSimpleString> const& contentEncodingLines,
                    std::vector<Coding>& chain);
    // The value of an Accept-Encoding line offering what this build decodes: "gzip,
    // deflate, br, zstd", without "br" or "zstd" when built without them.
    static char const* offered();
    static bool isBuilt(Coding coding);

    // chain as plan gives it (codings this build lacks make every write 38); output is
    // not owned and must outlive the decoder; maxDecodedBytes 0 means no limit, else it
    // bounds the decoded body, and in a chain also each inner stream, to the limit and
    // an eighth (39 then comes with less than the limit handed over): a chain cannot
    // make the client decode without end a body that decodes to little. An empty chain
    // passes the bytes through, counted against the limit. When memory for the decoders
    // is short, every write returns 1 (ResultAlloc).
    KvContentDecoder(std::vector<Coding> const& chain, Output& output, long long maxDecodedBytes);
    ~KvContentDecoder();
    KvContentDecoder(KvContentDecoder const&) = delete;
    KvContentDecoder& operator=(KvContentDecoder const&) = delete;

    // The next n >= 0 bytes of the encoded body, decoded and handed on before it returns.
    int write(char const* data, size_t n);
    // The encoded body ended here: 0 when every coding's stream ended at its end, 38
    // when one is cut short. A body without any byte is an empty body (0). gzip may hold
    // several members one after the other (all are decoded), zstd several frames.
    int finish();
    // Decoded bytes handed to the output so far.
    long long decodedBytes() const { return decoded; }

    // The decoder of one coding (defined where it is used).
    class Stage;

private:
    int _push(size_t stage, unsigned char const* data, size_t n);
    int _deliver(unsigned char const* data, size_t n);

    std::vector<std::unique_ptr<Stage>> stages;
    Output& output;
    long long maxBytes;
    long long innerMax = 0;  // bound of an inner stream of a chain; 0: none
    long long decoded = 0;
    int failure = 0;
};

}  // namespace QZ_HTTP

#endif
