#include "http/KvContentDecoder.h"

#include <zlib.h>

#include <climits>
#include <new>
#include <string_view>

#ifdef QZHTTP_HAVE_BROTLI
#include <brotli/decode.h>
#endif
#ifdef QZHTTP_HAVE_ZSTD
#include <zstd.h>
#include <zstd_errors.h>
#endif

#include "base/KvConvert.h"
#include "http/KvResult.h"

namespace QZ_HTTP {

// One coding's decoder. run decodes from in (advancing it) into out, at most cap bytes,
// and adds what it wrote to produced; it consumes input, produces output or fails (38).
// Output still held inside comes out of the next call, with or without input.
class KvContentDecoder::Stage {
public:
    virtual ~Stage() {}
    virtual bool ready() const = 0;  // set up (false: out of memory)
    virtual int run(unsigned char const*& in, size_t& inLen, unsigned char* out, size_t cap,
                    size_t& produced) = 0;
    // The stream may end here: no byte arrived yet, or its last one closed it.
    virtual bool complete() const = 0;

    std::unique_ptr<unsigned char[]> block{new (std::nothrow) unsigned char[kBlockSize]};
    long long producedTotal = 0;
};

namespace {

// zlib takes uInt lengths; a larger piece goes in several calls.
const size_t kZlibPieceMax = 1u << 30;

// gzip (windowBits 16 + 15) and deflate: zlib-wrapped (15) or raw (-15).
class ZlibStage : public KvContentDecoder::Stage {
public:
    enum Kind { GzipMembers, ZlibOrRaw };
    // Fresh: no byte yet. FirstByte (deflate): its first byte held until the second tells
    // a zlib header from raw data. Inflating: inside a stream (a gzip member). Ended: its
    // last byte arrived.
    enum State { Fresh, FirstByte, Inflating, Ended };

    explicit ZlibStage(Kind kind) : kind(kind) {
        if (kind == GzipMembers) initialised = inflateInit2(&z, 16 + MAX_WBITS) == Z_OK;
    }
    ~ZlibStage() override {
        if (initialised) inflateEnd(&z);
    }
    bool ready() const override { return kind == ZlibOrRaw || initialised; }
    bool complete() const override { return state == Fresh || state == Ended; }

    int run(unsigned char const*& in, size_t& inLen, unsigned char* out, size_t cap,
            size_t& produced) override {
        if (inLen == 0)
            return state == Inflating ? _inflate(in, inLen, out, cap, produced) : ResultOk;
        switch (state) {
            case Fresh:
                if (kind == GzipMembers) break;
                firstByte = *in++;
                --inLen;
                state = FirstByte;
                return ResultOk;
            case FirstByte: {
                int windowBits = isZlibHeader(firstByte, in[0]) ? MAX_WBITS : -MAX_WBITS;
                if (inflateInit2(&z, windowBits) != Z_OK) return ResultAlloc;
                initialised = true;
                state = Inflating;
                unsigned char const* held = &firstByte;
                size_t heldLen = 1;
                int result = _inflate(held, heldLen, out, cap, produced);
                if (result != ResultOk) return result;
                break;
            }
            case Inflating:
                break;
            case Ended:
                // Another gzip member may follow, whose header inflate judges. A zlib or
                // raw deflate stream has one end: anything after it is garbage.
                if (kind != GzipMembers || inflateReset(&z) != Z_OK) return ResultBadEncoding;
                break;
        }
        state = Inflating;
        return _inflate(in, inLen, out, cap, produced);
    }

private:
    // A zlib header: method 8 (deflate) with a window of at most 32 KiB, and a first
    // 16 bits that are a multiple of 31. Raw deflate's first byte cannot pass as that
    // unless its padding bits are set, which encoders leave clear.
    static bool isZlibHeader(unsigned char b0, unsigned char b1) {
        return (b0 & 0x0f) == 8 && (b0 >> 4) <= 7 && ((b0 << 8) | b1) % 31 == 0;
    }

    int _inflate(unsigned char const*& in, size_t& inLen, unsigned char* out, size_t cap,
                 size_t& produced) {
        size_t piece = inLen < kZlibPieceMax ? inLen : kZlibPieceMax;
        z.next_in = const_cast<Bytef*>(in);
        z.avail_in = static_cast<uInt>(piece);
        z.next_out = out + produced;
        z.avail_out = static_cast<uInt>(cap - produced);
        int rc = inflate(&z, Z_NO_FLUSH);
        size_t used = piece - z.avail_in;
        in += used;
        inLen -= used;
        produced = cap - z.avail_out;
        if (rc == Z_STREAM_END) {
            state = Ended;
            return ResultOk;
        }
        // Z_BUF_ERROR: no progress possible with what there is, which is no fault.
        if (rc == Z_OK || rc == Z_BUF_ERROR) return ResultOk;
        return rc == Z_MEM_ERROR ? ResultAlloc : ResultBadEncoding;
    }

    Kind kind;
    State state = Fresh;
    z_stream z{};
    bool initialised = false;
    unsigned char firstByte = 0;
};

#ifdef QZHTTP_HAVE_BROTLI
class BrotliStage : public KvContentDecoder::Stage {
public:
    BrotliStage() : state(BrotliDecoderCreateInstance(nullptr, nullptr, nullptr)) {}
    ~BrotliStage() override {
        if (state != nullptr) BrotliDecoderDestroyInstance(state);
    }
    bool ready() const override { return state != nullptr; }
    bool complete() const override { return !started || ended; }

    int run(unsigned char const*& in, size_t& inLen, unsigned char* out, size_t cap,
            size_t& produced) override {
        if (ended) return inLen == 0 ? ResultOk : ResultBadEncoding;
        if (inLen > 0) started = true;
        size_t availOut = cap - produced;
        uint8_t* nextOut = out + produced;
        BrotliDecoderResult rc =
            BrotliDecoderDecompressStream(state, &inLen, &in, &availOut, &nextOut, nullptr);
        produced = cap - availOut;
        if (rc == BROTLI_DECODER_RESULT_ERROR) return ResultBadEncoding;
        if (rc == BROTLI_DECODER_RESULT_SUCCESS) {
            ended = true;
            if (inLen > 0) return ResultBadEncoding;
        }
        return ResultOk;
    }

private:
    BrotliDecoderState* state;
    bool started = false;
    bool ended = false;
};
#endif

#ifdef QZHTTP_HAVE_ZSTD
class ZstdStage : public KvContentDecoder::Stage {
public:
    ZstdStage() : dctx(ZSTD_createDCtx()) {
        if (dctx != nullptr &&
            ZSTD_isError(ZSTD_DCtx_setParameter(dctx, ZSTD_d_windowLogMax,
                                                KvContentDecoder::kZstdWindowLogMax))) {
            ZSTD_freeDCtx(dctx);
            dctx = nullptr;
        }
    }
    ~ZstdStage() override { ZSTD_freeDCtx(dctx); }
    bool ready() const override { return dctx != nullptr; }
    bool complete() const override { return !inFrame; }

    int run(unsigned char const*& in, size_t& inLen, unsigned char* out, size_t cap,
            size_t& produced) override {
        if (!_magicFits(in, inLen)) return ResultBadEncoding;
        ZSTD_inBuffer input = {in, inLen, 0};
        ZSTD_outBuffer output = {out, cap, produced};
        size_t rc = ZSTD_decompressStream(dctx, &output, &input);
        in += input.pos;
        inLen -= input.pos;
        produced = output.pos;
        if (ZSTD_isError(rc)) {
            return ZSTD_getErrorCode(rc) == ZSTD_error_memory_allocation ? ResultAlloc
                                                                         : ResultBadEncoding;
        }
        // 0: a frame ended and all of it is out; the next byte would begin another frame.
        if (rc == 0) {
            inFrame = false;
            magicSeen = 0;
        } else if (input.pos > 0) {
            inFrame = true;
            magicSeen = magicSeen + input.pos < 4 ? magicSeen + input.pos : 4;
        }
        return ResultOk;
    }

private:
    // Frames of RFC 8878 only, zstd frames and skippable ones: libzstd also decodes the
    // frames of its formats before 1.0, which no HTTP peer sends and which only widen
    // what a body can make the client run.
    bool _magicFits(unsigned char const* in, size_t inLen) {
        static unsigned char const kFrame[4] = {0x28, 0xb5, 0x2f, 0xfd};
        static unsigned char const kSkippable[4] = {0x50, 0x2a, 0x4d, 0x18};  // 0x5? first
        for (size_t at = magicSeen; at < 4 && at - magicSeen < inLen; ++at) {
            magic[at] = in[at - magicSeen];
            bool skippable = (magic[0] & 0xf0) == kSkippable[0];
            unsigned char want = skippable ? kSkippable[at] : kFrame[at];
            if (at == 0 ? !(skippable || magic[0] == want) : magic[at] != want) return false;
        }
        return true;
    }

    ZSTD_DCtx* dctx;
    bool inFrame = false;
    // The first bytes of the frame under way, up to its 4-byte magic number.
    unsigned char magic[4] = {};
    size_t magicSeen = 0;
};
#endif

KvContentDecoder::Stage* makeStage(KvContentDecoder::Coding coding) {
    switch (coding) {
        case KvContentDecoder::Gzip:
            return new (std::nothrow) ZlibStage(ZlibStage::GzipMembers);
        case KvContentDecoder::Deflate:
            return new (std::nothrow) ZlibStage(ZlibStage::ZlibOrRaw);
#ifdef QZHTTP_HAVE_BROTLI
        case KvContentDecoder::Brotli:
            return new (std::nothrow) BrotliStage();
#endif
#ifdef QZHTTP_HAVE_ZSTD
        case KvContentDecoder::Zstd:
            return new (std::nothrow) ZstdStage();
#endif
        default:
            return nullptr;
    }
}

struct CodingName {
    char const* name;
    KvContentDecoder::Coding coding;
};

CodingName const kCodingNames[] = {
    {"gzip", KvContentDecoder::Gzip},       {"x-gzip", KvContentDecoder::Gzip},
    {"deflate", KvContentDecoder::Deflate}, {"br", KvContentDecoder::Brotli},
    {"zstd", KvContentDecoder::Zstd},
};

bool isListBlank(char c) { return c == ' ' || c == '\t'; }

// Appends the codings of one Content-Encoding value to listed, in listing order.
int readCodings(std::string_view value, std::vector<KvContentDecoder::Coding>& listed) {
    size_t at = 0;
    while (at <= value.size()) {
        size_t comma = value.find(',', at);
        if (comma == std::string_view::npos) comma = value.size();
        size_t begin = at, end = comma;
        while (begin < end && isListBlank(value[begin])) ++begin;
        while (end > begin && isListBlank(value[end - 1])) --end;
        at = comma + 1;
        std::string_view item = value.substr(begin, end - begin);
        if (item.empty() || sameTextNoCase(item, "identity")) continue;
        bool known = false;
        for (CodingName const& c : kCodingNames) {
            if (!sameTextNoCase(item, c.name)) continue;
            if (!KvContentDecoder::isBuilt(c.coding)) return ResultBadEncoding;
            if (listed.size() == static_cast<size_t>(KvContentDecoder::kMaxCodings))
                return ResultBadEncoding;
            listed.push_back(c.coding);
            known = true;
            break;
        }
        if (!known) return ResultBadEncoding;
    }
    return ResultOk;
}

}  // namespace

KvContentDecoder::Output::~Output() {}

int KvContentDecoder::plan(std::vector<KvSimpleString> const& contentEncodingLines,
                           std::vector<Coding>& chain) {
    std::vector<Coding> listed;
    chain.clear();
    for (KvSimpleString const& line : contentEncodingLines) {
        int result = readCodings(std::string_view(line.c_str(), line.length()), listed);
        if (result != ResultOk) return result;
    }
    chain.assign(listed.rbegin(), listed.rend());
    return ResultOk;
}

char const* KvContentDecoder::offered() {
#if defined(QZHTTP_HAVE_BROTLI) && defined(QZHTTP_HAVE_ZSTD)
    return "gzip, deflate, br, zstd";
#elif defined(QZHTTP_HAVE_BROTLI)
    return "gzip, deflate, br";
#elif defined(QZHTTP_HAVE_ZSTD)
    return "gzip, deflate, zstd";
#else
    return "gzip, deflate";
#endif
}

bool KvContentDecoder::isBuilt(Coding coding) {
    switch (coding) {
        case Gzip:
        case Deflate:
            return true;
        case Brotli:
#ifdef QZHTTP_HAVE_BROTLI
            return true;
#else
            return false;
#endif
        case Zstd:
#ifdef QZHTTP_HAVE_ZSTD
            return true;
#else
            return false;
#endif
    }
    return false;
}

KvContentDecoder::KvContentDecoder(std::vector<Coding> const& chain, Output& output,
                                   long long maxDecodedBytes)
    : output(output), maxBytes(maxDecodedBytes > 0 ? maxDecodedBytes : 0) {
    // No coding makes data larger by an eighth, so that an inner stream of a real body
    // stays below this even when the body is close to the limit and does not compress.
    if (maxBytes > 0 && maxBytes < LLONG_MAX / 2) innerMax = maxBytes + maxBytes / 8 + kBlockSize;
    for (Coding coding : chain) {
        if (!isBuilt(coding)) {
            failure = ResultBadEncoding;
            return;
        }
        std::unique_ptr<Stage> stage(makeStage(coding));
        if (!stage || !stage->ready() || !stage->block) {
            failure = ResultAlloc;
            return;
        }
        stages.push_back(std::move(stage));
    }
}

KvContentDecoder::~KvContentDecoder() {}

int KvContentDecoder::write(char const* data, size_t n) {
    if (failure == ResultOk && n > 0)
        failure = _push(0, reinterpret_cast<unsigned char const*>(data), n);
    return failure;
}

int KvContentDecoder::finish() {
    if (failure != ResultOk) return failure;
    // Every write pushed all it could through the chain: each stream has had all of
    // its input and must be at an end.
    for (std::unique_ptr<Stage> const& stage : stages)
        if (!stage->complete()) failure = ResultBadEncoding;
    return failure;
}

int KvContentDecoder::_push(size_t index, unsigned char const* data, size_t n) {
    if (index == stages.size()) return _deliver(data, n);
    Stage& stage = *stages[index];
    bool last = index + 1 == stages.size();
    for (;;) {
        size_t before = n;
        size_t produced = 0;
        int result = stage.run(data, n, stage.block.get(), kBlockSize, produced);
        // What came out before a fault goes on first, so that the output is the same
        // however the body was cut into pieces.
        if (produced > 0) {
            stage.producedTotal += static_cast<long long>(produced);
            // The final output is counted exactly where it is delivered.
            if (!last && innerMax > 0 && stage.producedTotal > innerMax)
                return ResultDecodedTooLarge;
            int pushed = _push(index + 1, stage.block.get(), produced);
            if (pushed != ResultOk) return pushed;
        }
        if (result != ResultOk) return result;
        // A block that came out full may have more behind it.
        if (n == 0 && produced < static_cast<size_t>(kBlockSize)) return ResultOk;
        if (produced == 0 && n == before) return ResultBadEncoding;
    }
}

int KvContentDecoder::_deliver(unsigned char const* data, size_t n) {
    int result = ResultOk;
    if (maxBytes > 0 && static_cast<long long>(n) > maxBytes - decoded) {
        n = static_cast<size_t>(maxBytes - decoded);
        result = ResultDecodedTooLarge;
    }
    while (n > 0) {
        int piece = n < static_cast<size_t>(kBlockSize) ? static_cast<int>(n) : kBlockSize;
        int rc = output.write(reinterpret_cast<char const*>(data), piece);
        if (rc != ResultOk) return rc;
        decoded += piece;
        data += piece;
        n -= static_cast<size_t>(piece);
    }
    return result;
}

}  // namespace QZ_HTTP
