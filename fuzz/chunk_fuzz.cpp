// KvChunkDecoder fed the fuzz bytes whole, in pieces of random size (taking chunk data
// in random portions) and one byte at a time: the same data, state and consumed bytes
// each way, a finished decoder that stays finished, and, once the input ends, the
// verdict of the reference decoder.

#include <fuzzer/FuzzedDataProvider.h>

#include <string>
#include <vector>

#include "FuzzSupport.h"
#include "net/KvChunkDecoder.h"

using QZ_HTTP::KvChunkDecoder;

namespace {

// Room for a few lines at the line limit.
const size_t kMaxWire = 16 * 1024;

struct Outcome {
    std::string data;
    KvChunkDecoder::State state;
    size_t consumed;
    long long left;
    bool operator==(Outcome const& o) const {
        return data == o.data && state == o.state && consumed == o.consumed && left == o.left;
    }
};

Outcome snapshot(KvChunkDecoder const& d, std::string const& data, size_t consumed) {
    return {data, d.state(), consumed, d.dataLeft()};
}

// Feeds wire in pieces cycled from `pieces` (empty: whole), taking chunk data in portions
// cycled from `takes` (empty: all a piece holds). Leaves `d` as the wire left it.
Outcome feed(KvChunkDecoder& d, std::string const& wire, std::vector<size_t> const& pieces,
             std::vector<size_t> const& takes) {
    std::string data;
    size_t at = 0;
    size_t end = 0;
    size_t p = 0, t = 0;
    while (end < wire.size()) {
        size_t piece = pieces.empty() ? wire.size() : pieces[p++ % pieces.size()];
        end = piece < wire.size() - end ? end + piece : wire.size();
        while (at < end && !d.finished()) {
            KvChunkDecoder::State before = d.state();
            if (before == KvChunkDecoder::Data) {
                long long left = d.dataLeft();
                FUZZ_CHECK(left > 0);
                long long take =
                    takes.empty() ? left : static_cast<long long>(takes[t++ % takes.size()]);
                if (take > left) take = left;
                if (take > static_cast<long long>(end - at))
                    take = static_cast<long long>(end - at);
                data.append(wire, at, static_cast<size_t>(take));
                d.tookData(take);
                at += static_cast<size_t>(take);
                FUZZ_CHECK(d.state() ==
                           (take == left ? KvChunkDecoder::DataEnd : KvChunkDecoder::Data));
                continue;
            }
            int fed = static_cast<int>(end - at);
            int n = d.feed(wire.data() + at, fed);
            FUZZ_CHECK(n >= 0 && n <= fed);
            // Framing is consumed whole unless data or the end comes first.
            FUZZ_CHECK(n == fed || d.state() == KvChunkDecoder::Data || d.finished());
            FUZZ_CHECK(n > 0);  // a line or the CR LF after data always takes its first byte
            at += static_cast<size_t>(n);
        }
        FUZZ_CHECK((d.state() == KvChunkDecoder::Data) == (d.dataLeft() > 0));
    }
    FUZZ_CHECK(data.size() <= at && at <= wire.size());
    return snapshot(d, data, at);
}

// A finished decoder consumes nothing and changes no more.
void checkFinal(KvChunkDecoder& d) {
    if (!d.finished()) return;
    KvChunkDecoder::State s = d.state();
    FUZZ_CHECK(d.feed("5\r\nhello\r\n0\r\n\r\n", 15) == 0);
    d.tookData(1);
    d.endOfInput();
    FUZZ_CHECK(d.state() == s && d.dataLeft() == 0);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(uint8_t const* data, size_t size) {
    FuzzedDataProvider fdp(data, size);
    std::vector<size_t> pieces, takes;
    int nPieces = fdp.ConsumeIntegralInRange<int>(1, 8);
    for (int i = 0; i < nPieces; ++i) pieces.push_back(fdp.ConsumeIntegralInRange<size_t>(1, 5000));
    int nTakes = fdp.ConsumeIntegralInRange<int>(1, 8);
    for (int i = 0; i < nTakes; ++i) takes.push_back(fdp.ConsumeIntegralInRange<size_t>(1, 5000));
    std::string wire = fdp.ConsumeRemainingBytesAsString();
    if (wire.size() > kMaxWire) wire.resize(kMaxWire);

    KvChunkDecoder whole, split, bytes;
    Outcome w = feed(whole, wire, {}, {});
    if (getenv("QZFUZZ_DEBUG"))
        fprintf(stderr, "wire %s -> data %s state %d consumed %zu left %lld\n",
                qzfuzz::hex(wire).c_str(), qzfuzz::hex(w.data).c_str(), w.state, w.consumed,
                w.left);
    FUZZ_CHECK(feed(split, wire, pieces, takes) == w);
    FUZZ_CHECK(feed(bytes, wire, {1}, {1}) == w);
    for (KvChunkDecoder* d : {&whole, &split, &bytes}) checkFinal(*d);
    // Bytes after the end of a body are never looked at.
    if (w.state == KvChunkDecoder::Done) {
        KvChunkDecoder again;
        std::string cut = wire.substr(0, w.consumed);
        FUZZ_CHECK(feed(again, cut + "0\r\n\r\n", pieces, takes) == w);
    }

    // The input ends here: all three reach the same verdict, the reference decoder's.
    for (KvChunkDecoder* d : {&whole, &split, &bytes}) {
        d->endOfInput();
        FUZZ_CHECK(d->finished() && d->state() == whole.state());
        checkFinal(*d);
    }
    std::string body;
    bool sound = qzfuzz::decodeChunked(wire, KvChunkDecoder::kMaxLine, body);
    FUZZ_CHECK(sound == (whole.state() == KvChunkDecoder::Done));
    // Also a broken body hands out what the reference decodes before the break.
    FUZZ_CHECK(w.data == body);
    return 0;
}
