// The content decoder: the Content-Encoding lines read into a chain, every coding decoded
// exactly (whole, split at every byte, one byte at a time), gzip members and zstd frames
// one after the other, chains, truncated and corrupt streams, the zstd window bound, the
// decoded-size limit to the byte, the output's own codes, and a 10 GiB gzip bomb refused
// in bounded memory. The encoded bodies come from the reference encoders (zlib,
// libbrotlienc, libzstd); the expected text is each test's own input.

#include "http/KvContentDecoder.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "http/KvResult.h"
#include "support/ContentCodings.h"

using namespace QZ_HTTP;

namespace {

using Chain = std::vector<KvContentDecoder::Coding>;
const KvContentDecoder::Coding Gzip = KvContentDecoder::Gzip;
const KvContentDecoder::Coding Deflate = KvContentDecoder::Deflate;
const KvContentDecoder::Coding Brotli = KvContentDecoder::Brotli;
const KvContentDecoder::Coding Zstd = KvContentDecoder::Zstd;

// Keeps what it gets, and the largest piece; fails with failWith once it holds failAfter
// bytes or more.
class Collect : public KvContentDecoder::Output {
public:
    int write(char const* data, int n) override {
        EXPECT_GT(n, 0);
        if (n > largest) largest = n;
        ++pieces;
        if (failWith != 0 && static_cast<long long>(got.size()) >= failAfter) return failWith;
        got.append(data, static_cast<size_t>(n));
        return 0;
    }
    std::string got;
    int largest = 0;
    int pieces = 0;
    int failWith = 0;
    long long failAfter = 0;
};

struct Outcome {
    int write = 0;  // the first failing write's code, else 0
    int finish = 0;
    std::string got;
};

// Feeds encoded in pieces that end at the given offsets (and at its end), then finishes.
Outcome decode(Chain const& chain, std::string const& encoded, std::vector<size_t> cuts = {},
               long long limit = 0) {
    Collect out;
    KvContentDecoder decoder(chain, out, limit);
    Outcome o;
    cuts.push_back(encoded.size());
    size_t at = 0;
    for (size_t cut : cuts) {
        o.write = decoder.write(encoded.data() + at, cut - at);
        at = cut;
        if (o.write != 0) break;
    }
    o.finish = decoder.finish();
    o.got = out.got;
    EXPECT_EQ(static_cast<long long>(out.got.size()), decoder.decodedBytes());
    EXPECT_LE(out.largest, KvContentDecoder::kBlockSize);
    return o;
}

// Text that compresses somewhat, as a page would: words from a small list, numbered lines.
std::string text(size_t size) {
    static char const* const words[] = {"alpha",  "beta",   "gamma", "delta",  "body",
                                        "coding", "window", "zstd",  "brotli", "gzip"};
    std::string s;
    unsigned int x = 12345;
    while (s.size() < size) {
        x = x * 1103515245u + 12345u;
        s += words[(x >> 16) % 10];
        s += (x >> 8) % 7 == 0 ? "\n" : " ";
        if ((x >> 4) % 97 == 0) s += std::to_string(x);
    }
    s.resize(size);
    return s;
}

// Bytes that do not compress.
std::string noise(size_t size) {
    std::string s(size, '\0');
    unsigned long long x = 88172645463325252ull;
    for (char& c : s) {
        x ^= x << 13;
        x ^= x >> 7;
        x ^= x << 17;
        c = static_cast<char>(x >> 24);
    }
    return s;
}

struct Coded {
    char const* name;  // Content-Encoding name, or raw-deflate
    KvContentDecoder::Coding coding;
};

// Every coding this build decodes, with its encoder's name.
std::vector<Coded> builtCodings() {
    std::vector<Coded> all = {{"gzip", Gzip},
                              {"deflate", Deflate},
                              {"raw-deflate", Deflate},
                              {"br", Brotli},
                              {"zstd", Zstd}};
    std::vector<Coded> built;
    for (Coded const& c : all)
        if (KvContentDecoder::isBuilt(c.coding)) built.push_back(c);
    return built;
}

std::string names(Chain const& chain) {
    std::string s;
    for (KvContentDecoder::Coding c : chain) s += std::to_string(static_cast<int>(c)) + " ";
    return s;
}

TEST(KvContentDecoder, PlanReadsTheLinesInDecodingOrder) {
    struct Case {
        std::vector<KvSimpleString> lines;
        int result;
        Chain chain;
    } const cases[] = {
        {{}, 0, {}},
        {{""}, 0, {}},
        {{"identity"}, 0, {}},
        {{"gzip"}, 0, {Gzip}},
        {{"GZip"}, 0, {Gzip}},
        {{"x-gzip"}, 0, {Gzip}},
        {{"deflate"}, 0, {Deflate}},
        {{" \tgzip , deflate\t"}, 0, {Deflate, Gzip}},
        {{"gzip", "deflate"}, 0, {Deflate, Gzip}},
        {{"identity, gzip,identity"}, 0, {Gzip}},
        {{"gzip,,deflate,"}, 0, {Deflate, Gzip}},
        {{"gzip, gzip, gzip, gzip, gzip"}, 0, {Gzip, Gzip, Gzip, Gzip, Gzip}},
        {{"gzip, gzip, gzip", "gzip, gzip"}, 0, {Gzip, Gzip, Gzip, Gzip, Gzip}},
        {{"gzip, identity, gzip, gzip, gzip, gzip"}, 0, {Gzip, Gzip, Gzip, Gzip, Gzip}},
        {{"gzip, gzip, gzip, gzip, gzip, gzip"}, 38, {}},
        {{"gzip, gzip, gzip", "gzip, gzip, gzip"}, 38, {}},
        {{"compress"}, 38, {}},
        {{"gzip;q=1"}, 38, {}},
        {{"gzipx"}, 38, {}},
        {{"gzip deflate"}, 38, {}},
        {{"gzip", "bzip2"}, 38, {}},
    };
    for (Case const& c : cases) {
        Chain chain = {Zstd};  // replaced, also on failure
        EXPECT_EQ(c.result, KvContentDecoder::plan(c.lines, chain))
            << (c.lines.empty() ? "" : c.lines[0].c_str());
        EXPECT_EQ(names(c.chain), names(chain)) << (c.lines.empty() ? "" : c.lines[0].c_str());
    }
    // br and zstd: decoded when built, else not offered and refused.
    struct Optional {
        char const* line;
        KvContentDecoder::Coding coding;
    } const optional[] = {{"br", Brotli}, {"BR", Brotli}, {"zstd", Zstd}, {"Zstd", Zstd}};
    for (Optional const& o : optional) {
        Chain chain;
        bool built = KvContentDecoder::isBuilt(o.coding);
        EXPECT_EQ(built ? 0 : 38, KvContentDecoder::plan({o.line}, chain)) << o.line;
        EXPECT_EQ(built ? names({o.coding}) : "", names(chain)) << o.line;
    }
}

TEST(KvContentDecoder, OffersWhatTheBuildHas) {
    std::string expected = "gzip, deflate";
#ifdef QZHTTP_HAVE_BROTLI
    expected += ", br";
    EXPECT_TRUE(KvContentDecoder::isBuilt(Brotli));
#else
    EXPECT_FALSE(KvContentDecoder::isBuilt(Brotli));
#endif
#ifdef QZHTTP_HAVE_ZSTD
    expected += ", zstd";
    EXPECT_TRUE(KvContentDecoder::isBuilt(Zstd));
#else
    EXPECT_FALSE(KvContentDecoder::isBuilt(Zstd));
#endif
    EXPECT_EQ(expected, KvContentDecoder::offered());
    // What is offered is what plan takes.
    Chain chain;
    EXPECT_EQ(0, KvContentDecoder::plan({KvContentDecoder::offered()}, chain));
}

TEST(KvContentDecoder, EveryCodingDecodesExactly) {
    // Empty, one byte, a line, several output blocks of text, and noise (which the
    // encoders store rather than compress).
    std::string const inputs[] = {"", "x", "Hello, compressed world!\n", text(300000),
                                  noise(200000)};
    for (Coded const& c : builtCodings()) {
        for (std::string const& plain : inputs) {
            std::string encoded = qztest::encode(c.name, plain);
            Outcome o = decode({c.coding}, encoded);
            EXPECT_EQ(0, o.write) << c.name << " " << plain.size();
            EXPECT_EQ(0, o.finish) << c.name << " " << plain.size();
            EXPECT_TRUE(o.got == plain) << c.name << " " << plain.size() << " got " << o.got.size();
        }
    }
}

TEST(KvContentDecoder, EverySplitOfASmallBody) {
    std::string plain = text(700);
    for (Coded const& c : builtCodings()) {
        std::string encoded = qztest::encode(c.name, plain);
        for (size_t cut = 0; cut <= encoded.size(); ++cut) {
            Outcome o = decode({c.coding}, encoded, {cut});
            ASSERT_EQ(0, o.write + o.finish) << c.name << " cut at " << cut;
            ASSERT_TRUE(o.got == plain) << c.name << " cut at " << cut;
        }
        std::vector<size_t> everyByte;
        for (size_t i = 1; i < encoded.size(); ++i) everyByte.push_back(i);
        Outcome o = decode({c.coding}, encoded, everyByte);
        EXPECT_EQ(0, o.write + o.finish) << c.name << " byte by byte";
        EXPECT_TRUE(o.got == plain) << c.name << " byte by byte";
    }
}

// "deflate" is zlib-wrapped by its definition, yet some servers send raw deflate: both
// decode, told apart by the first two bytes.
TEST(KvContentDecoder, DeflateTakesZlibAndRaw) {
    std::string plain = text(5000);
    std::string const bodies[] = {qztest::zlibOf(plain, 9), qztest::zlibOf(plain, 1),
                                  qztest::rawDeflateOf(plain, 9), qztest::rawDeflateOf(plain, 0),
                                  qztest::rawDeflateOf(plain, 1)};
    for (std::string const& encoded : bodies) {
        for (size_t cut : {size_t(1), size_t(2), size_t(3)}) {
            Outcome o = decode({Deflate}, encoded, {cut});
            EXPECT_EQ(0, o.write + o.finish) << std::hex << int(encoded[0] & 0xff);
            EXPECT_TRUE(o.got == plain);
        }
    }
    // gzip is no deflate.
    Outcome o = decode({Deflate}, qztest::gzipOf(plain));
    EXPECT_EQ(38, o.write);
}

TEST(KvContentDecoder, GzipMembersAndZstdFramesFollowEachOther) {
    std::string a = text(40000), b = "second member\n", c = noise(70000);
    std::string gz = qztest::gzipOf(a) + qztest::gzipOf(b) + qztest::gzipOf("") + qztest::gzipOf(c);
    Outcome o = decode({Gzip}, gz);
    EXPECT_EQ(0, o.write + o.finish);
    EXPECT_TRUE(o.got == a + b + c);
    // Split at each member's boundary and one byte either side.
    size_t edge = qztest::gzipOf(a).size();
    for (size_t cut : {edge - 1, edge, edge + 1}) {
        o = decode({Gzip}, gz, {cut});
        EXPECT_EQ(0, o.write + o.finish) << cut;
        EXPECT_TRUE(o.got == a + b + c) << cut;
    }
    if (KvContentDecoder::isBuilt(Zstd)) {
        std::string zs = qztest::zstdOf(a) + qztest::zstdOf(b) + qztest::zstdOf(c);
        o = decode({Zstd}, zs, {qztest::zstdOf(a).size()});
        EXPECT_EQ(0, o.write + o.finish);
        EXPECT_TRUE(o.got == a + b + c);
    }
}

// Bytes after the end of a stream are no body: garbage after a gzip member (no second
// member's header), anything after the end of a zlib, raw deflate or br stream, and
// anything after a zstd frame that is no frame.
TEST(KvContentDecoder, BytesAfterTheEndAreRefused) {
    std::string plain = text(3000);
    for (Coded const& c : builtCodings()) {
        for (std::string tail :
             {std::string("x"), std::string("\0\0\0\0", 4), std::string("garbage!")}) {
            std::string encoded = qztest::encode(c.name, plain);
            Outcome o = decode({c.coding}, encoded + tail);
            EXPECT_EQ(38, o.write ? o.write : o.finish) << c.name << " tail " << tail.size();
            // Apart, after the stream: the same.
            o = decode({c.coding}, encoded + tail, {encoded.size()});
            EXPECT_EQ(38, o.write ? o.write : o.finish) << c.name << " tail " << tail.size();
            EXPECT_TRUE(o.got == plain) << c.name;
        }
    }
}

TEST(KvContentDecoder, TruncatedStreamsAreRefused) {
    std::string plain = text(100000);
    for (Coded const& c : builtCodings()) {
        std::string encoded = qztest::encode(c.name, plain);
        for (size_t keep : {size_t(1), size_t(2), size_t(5), encoded.size() / 2, encoded.size() - 4,
                            encoded.size() - 1}) {
            Outcome o = decode({c.coding}, encoded.substr(0, keep));
            EXPECT_EQ(0, o.write) << c.name << " " << keep;
            EXPECT_EQ(38, o.finish) << c.name << " " << keep;
            EXPECT_TRUE(plain.compare(0, o.got.size(), o.got) == 0) << c.name << " " << keep;
        }
    }
    // A second gzip member cut short after its 10-byte header.
    Outcome o = decode({Gzip}, qztest::gzipOf("one") + qztest::gzipOf("two").substr(0, 10));
    EXPECT_EQ(38, o.finish);
    EXPECT_EQ("one", o.got);
}

TEST(KvContentDecoder, CorruptStreamsAreRefused) {
    std::string plain = text(50000);
    // Bytes that are none of the codings.
    std::string const junk[] = {"This is plain text, not compressed at all.",
                                std::string(64, '\xff'), "\x1f\x8b\x09garbage"};
    for (Coded const& c : builtCodings()) {
        for (std::string const& j : junk) {
            Outcome o = decode({c.coding}, j);
            EXPECT_EQ(38, o.write ? o.write : o.finish) << c.name << " " << j.substr(0, 8);
        }
        // A byte changed inside the stream: gzip, zlib and our zstd frames carry a checksum
        // of the content, so every change is caught; raw deflate and br have none, so
        // these are changed where their structure breaks.
        std::string encoded = qztest::encode(c.name, plain);
        std::string bad = encoded;
        bool checked = std::string(c.name) != "raw-deflate" && std::string(c.name) != "br";
        if (checked) {
            for (size_t at : {encoded.size() / 3, encoded.size() / 2, encoded.size() - 5}) {
                bad = encoded;
                bad[at] = static_cast<char>(bad[at] ^ 0x20);
                Outcome o = decode({c.coding}, bad);
                EXPECT_EQ(38, o.write ? o.write : o.finish) << c.name << " at " << at;
            }
        }
    }
    // Structure: a raw deflate block of the reserved type 3; a br stream whose first byte
    // names a window of the reserved size (WBITS 0x11 pattern).
    EXPECT_EQ(38, decode({Deflate}, std::string("\x07\x00\x00\x00", 4)).write);
    if (KvContentDecoder::isBuilt(Brotli)) {
        Outcome o = decode({Brotli}, std::string("\x11\x00\x00\x00", 4));
        EXPECT_EQ(38, o.write ? o.write : o.finish);
    }
}

#ifdef QZHTTP_HAVE_ZSTD
// The window size a zstd frame header announces (RFC 8878, 3.1.1.1): the descriptor byte
// after the magic number and the frame header descriptor, unless the frame is a single
// segment (then the window is the content size; 0 here).
unsigned long long announcedWindow(std::string const& frame) {
    if (frame.size() < 6 || (frame[4] & 0x20) != 0) return 0;
    unsigned int descriptor = static_cast<unsigned char>(frame[5]);
    unsigned long long base = 1ull << (10 + (descriptor >> 3));
    return base + (base / 8) * (descriptor & 7);
}

// Skippable frames (magic 0x184D2A5?, a 4-byte size, that many bytes) belong to the
// format and are skipped; the frames of libzstd's formats before 1.0 (magic 0xFD2FB526
// of v0.6, say) do not, and are refused.
TEST(KvContentDecoder, ZstdSkipsSkippableFramesAndRefusesOldFormats) {
    std::string plain = text(5000);
    std::string skippable = std::string("\x53\x2a\x4d\x18\x05\x00\x00\x00hello", 13);
    std::string encoded = skippable + qztest::zstdOf(plain) + skippable;
    for (size_t cut : {size_t(0), size_t(1), size_t(3), size_t(13), size_t(14)}) {
        Outcome o = decode({Zstd}, encoded, {cut});
        EXPECT_EQ(0, o.write + o.finish) << cut;
        EXPECT_TRUE(o.got == plain) << cut;
    }
    std::string const old[] = {std::string("\x26\xb5\x2f\xfd\x00\xc4\xe9\x74", 8),
                               std::string("\x27\xb5\x2f\xfd", 4),
                               qztest::zstdOf("a") + std::string("\x26\xb5\x2f\xfd", 4)};
    for (std::string const& frame : old) {
        Outcome o = decode({Zstd}, frame);
        EXPECT_EQ(38, o.write) << frame.size();
        o = decode({Zstd}, frame, {1, 2, 3});
        EXPECT_EQ(38, o.write) << frame.size();
    }
}

// zstd frames may ask for at most 8 MiB of window; one that announces 16 MiB is refused
// before it is decoded, whatever its content.
TEST(KvContentDecoder, ZstdWindowAboveEightMiBIsRefused) {
    std::string plain = text(200000);
    for (int windowLog : {23, 24, 27}) {
        std::string encoded = qztest::zstdOf(plain, windowLog);
        ASSERT_EQ(1ull << windowLog, announcedWindow(encoded)) << "the fixture's frame header";
        Outcome o = decode({Zstd}, encoded);
        if (windowLog <= KvContentDecoder::kZstdWindowLogMax) {
            EXPECT_EQ(0, o.write + o.finish);
            EXPECT_TRUE(o.got == plain);
        } else {
            EXPECT_EQ(38, o.write) << windowLog;
            EXPECT_EQ("", o.got);
        }
    }
}
#endif

// "Content-Encoding: gzip, br" means gzip applied first and br last: br decodes first.
TEST(KvContentDecoder, ChainsDecodeInReverseOrder) {
    std::string plain = text(150000);
    struct Case {
        std::vector<KvSimpleString> lines;
        std::vector<std::string> applied;  // encoders in order of application
    };
    std::vector<Case> cases = {{{"gzip, deflate"}, {"gzip", "deflate"}},
                               {{"deflate", "gzip"}, {"deflate", "gzip"}},
                               {{"gzip, identity, gzip"}, {"gzip", "gzip"}}};
    if (KvContentDecoder::isBuilt(Brotli)) cases.push_back({{"gzip, br"}, {"gzip", "br"}});
    if (KvContentDecoder::isBuilt(Brotli) && KvContentDecoder::isBuilt(Zstd)) {
        cases.push_back({{"br", "zstd, gzip"}, {"br", "zstd", "gzip"}});
        cases.push_back(
            {{"zstd, deflate, br, gzip, zstd"}, {"zstd", "deflate", "br", "gzip", "zstd"}});
    }
    for (Case const& c : cases) {
        std::string encoded = plain;
        for (std::string const& name : c.applied) encoded = qztest::encode(name, encoded);
        Chain chain;
        ASSERT_EQ(0, KvContentDecoder::plan(c.lines, chain));
        for (size_t cut : {size_t(0), encoded.size() / 2}) {
            Outcome o = decode(chain, encoded, {cut});
            EXPECT_EQ(0, o.write + o.finish) << c.lines[0].c_str();
            EXPECT_TRUE(o.got == plain) << c.lines[0].c_str();
        }
        // The wrong order is corrupt.
        Chain reversed(chain.rbegin(), chain.rend());
        if (reversed != chain) {
            Outcome o = decode(reversed, encoded);
            EXPECT_EQ(38, o.write ? o.write : o.finish) << c.lines[0].c_str();
        }
        // A truncated outer stream leaves the inner cut too.
        Outcome o = decode(chain, encoded.substr(0, encoded.size() - 1));
        EXPECT_EQ(38, o.write ? o.write : o.finish) << c.lines[0].c_str();
    }
}

// limit N: a body of N bytes passes; one of N + 1 gives 39 with exactly N bytes handed on.
TEST(KvContentDecoder, TheLimitCountsDecodedBytesExactly) {
    size_t const n = 200001;
    std::string plain = text(n);
    for (Coded const& c : builtCodings()) {
        std::string encoded = qztest::encode(c.name, plain);
        Outcome o = decode({c.coding}, encoded, {}, n);
        EXPECT_EQ(0, o.write + o.finish) << c.name;
        EXPECT_EQ(n, o.got.size()) << c.name;
        for (long long limit : {static_cast<long long>(n) - 1, 65536LL, 1LL}) {
            o = decode({c.coding}, encoded, {encoded.size() / 2}, limit);
            EXPECT_EQ(39, o.write) << c.name << " " << limit;
            EXPECT_EQ(39, o.finish) << c.name << " " << limit;
            EXPECT_EQ(static_cast<size_t>(limit), o.got.size()) << c.name << " " << limit;
            EXPECT_TRUE(plain.compare(0, o.got.size(), o.got) == 0) << c.name;
        }
    }
    // Without codings the bytes pass as they are, counted all the same.
    Outcome o = decode({}, plain, {1000}, n - 1);
    EXPECT_EQ(39, o.write);
    EXPECT_EQ(n - 1, o.got.size());
    o = decode({}, plain, {1000}, 0);
    EXPECT_EQ(0, o.write + o.finish);
    EXPECT_TRUE(o.got == plain);
}

// In a chain an inner stream may pass the limit by an eighth (and a block), which a body
// that does not compress never needs; one that decodes to little from a huge inner
// stream (a hundred thousand empty gzip members) is stopped all the same.
TEST(KvContentDecoder, TheLimitBoundsTheInnerStreamsOfAChain) {
    std::string plain = noise(100000);
    std::string stored = qztest::gzipOf(qztest::gzipOf(plain, 0), 0);
    Outcome o = decode({Gzip, Gzip}, stored, {}, 100000);
    EXPECT_EQ(0, o.write + o.finish);
    EXPECT_TRUE(o.got == plain);

    std::string empties;
    for (int i = 0; i < 100000; ++i) empties += qztest::gzipOf("");
    std::string outer = qztest::gzipOf(empties, 9);
    EXPECT_LT(outer.size(), 20000u);
    o = decode({Gzip, Gzip}, outer, {}, 0);
    EXPECT_EQ(0, o.write + o.finish);
    EXPECT_EQ("", o.got);
    long long const limit = 1000;
    o = decode({Gzip, Gzip}, outer, {}, limit);
    EXPECT_EQ(39, o.write);
    EXPECT_EQ("", o.got);
}

TEST(KvContentDecoder, TheOutputsCodeEndsTheDecoding) {
    std::string plain = text(400000);
    std::string encoded = qztest::gzipOf(plain);
    Collect out;
    out.failWith = 35;
    out.failAfter = 70000;
    KvContentDecoder decoder({Gzip}, out, 0);
    EXPECT_EQ(35, decoder.write(encoded.data(), encoded.size()));
    // Whole pieces before the refused one, no more output after it.
    EXPECT_EQ(2 * KvContentDecoder::kBlockSize, static_cast<int>(out.got.size()));
    int pieces = out.pieces;
    EXPECT_EQ(35, decoder.write(encoded.data(), 10));
    EXPECT_EQ(35, decoder.finish());
    EXPECT_EQ(pieces, out.pieces);
    EXPECT_EQ(static_cast<long long>(out.got.size()), decoder.decodedBytes());
}

// The peak resident memory grows by this much at most while a bomb is refused: the
// windows and blocks of the decoder, not the body.
const long long kBombMemoryBound = 32LL << 20;

long long statusKiB(char const* field) {
    std::ifstream in("/proc/self/status");
    std::string line;
    size_t n = std::strlen(field);
    while (std::getline(in, line))
        if (line.compare(0, n, field) == 0 && line[n] == ':') return std::stoll(line.substr(n + 1));
    return -1;
}

// A gzip member of `segments` MiB of zeros, produced piece by piece: zlib deflates one
// MiB of zeros after a full flush (which forgets the history) into the same bytes each
// time, so the member is its head and first segment, the second segment repeated, the
// empty final block and the trailer (CRC-32 and size of all the zeros).
class ZeroBomb {
public:
    static constexpr size_t kSegment = 1 << 20;

    explicit ZeroBomb(long long segments) : segments(segments) {
        z_stream z{};
        EXPECT_EQ(Z_OK, deflateInit2(&z, 9, Z_DEFLATED, 16 + MAX_WBITS, 9, Z_DEFAULT_STRATEGY));
        std::string zeros(kSegment, '\0');
        std::string seg[3];
        for (std::string& s : seg) s = deflateSegment(z, zeros);
        deflateEnd(&z);
        head = seg[0];
        repeat = seg[1];
        EXPECT_EQ(seg[1], seg[2]) << "deflate did not repeat itself";
        unsigned long one = crc32(0, reinterpret_cast<Bytef const*>(zeros.data()), kSegment);
        unsigned long crc = 0;
        for (long long i = 0; i < segments; ++i) crc = crc32_combine(crc, one, kSegment);
        unsigned long long size = static_cast<unsigned long long>(segments) * kSegment;
        tail = std::string("\x03\x00", 2);  // final fixed-Huffman block with only its end
        for (int i = 0; i < 4; ++i) tail += static_cast<char>((crc >> (8 * i)) & 0xff);
        for (int i = 0; i < 4; ++i) tail += static_cast<char>((size >> (8 * i)) & 0xff);
    }

    // The next piece of the member; empty at its end.
    std::string const& next() {
        ++served;
        if (served == 1) return head;
        if (served <= segments) return repeat;
        return served == segments + 1 ? tail : none;
    }
    long long encodedSize() const {
        return static_cast<long long>(head.size() + (segments - 1) * repeat.size() + tail.size());
    }

private:
    static std::string deflateSegment(z_stream& z, std::string const& zeros) {
        std::string out(deflateBound(&z, zeros.size()) + 64, '\0');
        z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(zeros.data()));
        z.avail_in = static_cast<uInt>(zeros.size());
        z.next_out = reinterpret_cast<Bytef*>(&out[0]);
        z.avail_out = static_cast<uInt>(out.size());
        EXPECT_EQ(Z_OK, deflate(&z, Z_FULL_FLUSH));
        EXPECT_EQ(0u, z.avail_in);
        out.resize(out.size() - z.avail_out);
        return out;
    }

    long long segments;
    long long served = 0;
    std::string head, repeat, tail, none;
};

// Counts and drops, looking for bytes other than zero.
class Count : public KvContentDecoder::Output {
public:
    int write(char const* data, int n) override {
        if (n > largest) largest = n;
        bytes += n;
        // A sample of each piece: the whole of it would cost more than the decoding.
        for (int i = 0; i < n; i += 4093) nonZero = nonZero || data[i] != 0;
        nonZero = nonZero || data[n - 1] != 0;
        return 0;
    }
    long long bytes = 0;
    int largest = 0;
    bool nonZero = false;
};

// The bomb's construction is a valid gzip member: zlib's own inflate takes it whole.
TEST(KvContentDecoder, ZeroBombIsValidGzip) {
    ZeroBomb bomb(4);
    z_stream z{};
    ASSERT_EQ(Z_OK, inflateInit2(&z, 16 + MAX_WBITS));
    std::string out(1 << 16, '\0');
    long long total = 0;
    int rc = Z_OK;
    for (std::string const* piece = &bomb.next(); !piece->empty(); piece = &bomb.next()) {
        z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(piece->data()));
        z.avail_in = static_cast<uInt>(piece->size());
        while (z.avail_in > 0 && rc == Z_OK) {
            z.next_out = reinterpret_cast<Bytef*>(&out[0]);
            z.avail_out = static_cast<uInt>(out.size());
            rc = inflate(&z, Z_NO_FLUSH);
            size_t got = out.size() - z.avail_out;
            EXPECT_EQ(std::string::npos, out.substr(0, got).find_first_not_of('\0'));
            total += static_cast<long long>(got);
        }
    }
    EXPECT_EQ(Z_STREAM_END, rc);
    EXPECT_EQ(4LL << 20, total);
    inflateEnd(&z);
    // And so is it for the decoder, in the same pieces.
    ZeroBomb again(4);
    Count count;
    KvContentDecoder decoder({Gzip}, count, 0);
    for (std::string const* piece = &again.next(); !piece->empty(); piece = &again.next())
        ASSERT_EQ(0, decoder.write(piece->data(), piece->size()));
    EXPECT_EQ(0, decoder.finish());
    EXPECT_EQ(4LL << 20, count.bytes);
    EXPECT_FALSE(count.nonZero);
}

// 10 GiB of zeros in about 10 MiB of gzip: refused with 39 at the 1 GiB limit, exactly,
// with the peak resident memory grown by little more than the decoder's blocks.
TEST(KvContentDecoder, GzipBombIsRefusedAtTheLimitInBoundedMemory) {
    long long const limit = 1LL << 30;
    ZeroBomb bomb(10 * 1024);
    EXPECT_GT(bomb.encodedSize(), 9LL << 20);
    EXPECT_LT(bomb.encodedSize(), 12LL << 20);
    // Resets the peak to the present (Linux 4.0 on), so that what an earlier test used
    // does not hide what this one uses.
    {
        std::ofstream reset("/proc/self/clear_refs");
        reset << "5";
    }
    long long before = statusKiB("VmHWM");
    ASSERT_GT(before, 0);
    ASSERT_LE(before, statusKiB("VmRSS") + 1024) << "the peak was not reset";

    Count count;
    long long fed = 0;
    int result = 0;
    {
        KvContentDecoder decoder({Gzip}, count, limit);
        for (std::string const* piece = &bomb.next(); !piece->empty() && result == 0;
             piece = &bomb.next()) {
            result = decoder.write(piece->data(), piece->size());
            fed += static_cast<long long>(piece->size());
        }
        EXPECT_EQ(39, result);
        EXPECT_EQ(39, decoder.finish());
    }
    long long after = statusKiB("VmHWM");
    EXPECT_EQ(limit, count.bytes);
    EXPECT_FALSE(count.nonZero);
    EXPECT_LE(count.largest, KvContentDecoder::kBlockSize);
    // Refused after about a tenth of the encoded body.
    EXPECT_LT(fed, bomb.encodedSize() / 8);
    EXPECT_LT((after - before) * 1024, kBombMemoryBound)
        << "peak resident memory grew from " << before << " KiB to " << after << " KiB";
}

}  // namespace
