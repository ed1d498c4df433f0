// KvChunkDecoder: the chunked coding fed in every split, with the chunk data taken by the
// caller as the body streams take it.

#include "net/KvChunkDecoder.h"

#include <gtest/gtest.h>

#include <climits>
#include <string>
#include <vector>

using QZ_HTTP::KvChunkDecoder;

namespace {

const int kMaxLine = KvChunkDecoder::kMaxLine;
const std::string kNext = "NEXT";

struct Outcome {
    std::string data;
    KvChunkDecoder::State state;
    size_t consumed;  // framing and data
    long long left;
};

// Feeds `wire` cut at the positions in `cuts` (ascending), taking every data byte a piece
// holds as soon as the decoder is in Data; with `closed` the input then ends.
Outcome decode(std::string const& wire, std::vector<size_t> const& cuts, bool closed) {
    KvChunkDecoder d;
    Outcome o;
    o.consumed = 0;
    // Bytes a piece leaves unconsumed are fed again with the next one, as a stream that
    // peeks at its socket would.
    size_t at = 0;
    for (size_t i = 0; i <= cuts.size(); ++i) {
        size_t to = i < cuts.size() ? cuts[i] : wire.size();
        while (at < to && !d.finished()) {
            if (d.state() == KvChunkDecoder::Data) {
                long long take = d.dataLeft();
                if (take > static_cast<long long>(to - at)) take = static_cast<long long>(to - at);
                o.data.append(wire, at, static_cast<size_t>(take));
                d.tookData(take);
                at += static_cast<size_t>(take);
            } else {
                int n = d.feed(wire.data() + at, static_cast<int>(to - at));
                // Framing bytes are consumed until the decoder reaches data or its end.
                EXPECT_TRUE(n == static_cast<int>(to - at) || d.state() == KvChunkDecoder::Data ||
                            d.finished());
                EXPECT_GE(n, 0);
                EXPECT_LE(n, static_cast<int>(to - at));
                at += static_cast<size_t>(n);
            }
        }
    }
    o.consumed = at;
    if (closed) d.endOfInput();
    o.state = d.state();
    o.left = d.dataLeft();
    if (d.finished()) {
        // Final: nothing more is consumed, and nothing changes the outcome.
        EXPECT_EQ(0, d.feed("0\r\n\r\n", 5));
        d.endOfInput();
        d.tookData(1);
        EXPECT_EQ(o.state, d.state());
        EXPECT_EQ(0, d.dataLeft());
    }
    return o;
}

struct Case {
    char const* name;
    std::string taken;  // the bytes the decoder (or the caller, as data) consumes
    std::string rest;   // what follows and stays unconsumed
    std::string data;
    KvChunkDecoder::State state;
    bool closed;         // the input ends after the wire
    long long left = 0;  // dataLeft() at the end
};

std::vector<Case> cases() {
    using S = KvChunkDecoder;
    std::string longest = "5;" + std::string(kMaxLine - 4, 'x') + "\r\n";  // kMaxLine bytes
    std::string tooLong = "5;" + std::string(kMaxLine, 'x') + "\r\n";      // its end far over
    std::string crAtLimit = "5;" + std::string(kMaxLine - 3, 'x') + "\r";  // its LF one over
    std::string trailerLine = "X-Long: " + std::string(kMaxLine - 10, 'y') + "\r\n";
    std::string trailerOver = "X-Long: " + std::string(kMaxLine - 6, 'y');
    std::string fifteen = "0123456789abcde";
    std::string longestLf = "5;" + std::string(kMaxLine - 3, 'x') + "\n";  // kMaxLine bytes
    std::string tooLongLf = "5;" + std::string(kMaxLine - 2, 'x') + "\n";  // its LF one over
    return {
        {"one chunk", "5\r\nhello\r\n0\r\n\r\n", kNext, "hello", S::Done, false},
        {"no chunk", "0\r\n\r\n", kNext, "", S::Done, false},
        {"several chunks, both cases of hex",
         "1\r\nh\r\nA\r\n0123456789\r\nf\r\n" + fifteen + "\r\nF\r\n" + fifteen + "\r\n0\r\n\r\n",
         kNext, "h0123456789" + fifteen + fifteen, S::Done, false},
        {"leading zeros", "0005\r\nhello\r\n000000000\r\n\r\n", kNext, "hello", S::Done, false},
        {"extensions", "5;name=\"v a l\"\r\nhello\r\n0;last\r\n\r\n", kNext, "hello", S::Done,
         false},
        {"blank, tab and text after the size",
         "2 ;n=v\r\nab\r\n1\t;n\r\nc\r\n2 ext\r\nde\r\n0\r\n\r\n", kNext, "abcde", S::Done, false},
        {"leading blanks and a lone CR", " \t\r5\r\nhello\r\n0\r\n\r\n", kNext, "hello", S::Done,
         false},
        // A bare LF ends a line as CR LF does: size lines, the end of data, the trailer.
        {"bare LF line ends", "5\nhello\n0\n\n", kNext, "hello", S::Done, false},
        {"bare LF size lines, CR LF after data", "5\nhello\r\n3;x\nabc\r\n0\n\r\n", kNext,
         "helloabc", S::Done, false},
        {"CR LF size lines, bare LF after data", "5\r\nhello\n0\r\n\r\n", kNext, "hello", S::Done,
         false},
        {"bare LF trailer", "5\r\nhello\r\n0\r\nX: y\nZ: w\r\n\n", kNext, "hello", S::Done, false},
        {"bare LF after a trailer of CR LF lines", "0\r\nX: y\r\n\n", kNext, "", S::Done, false},
        {"CR LF after a trailer of bare LF lines", "0\nX: y\n\r\n", kNext, "", S::Done, false},
        {"longest size line, bare LF", longestLf + "hello\n0\n\n", kNext, "hello", S::Done, false},
        {"inside a bare LF trailer", "0\nX: y\n", "", "", S::Trailer, false},
        {"a lone CR line in the trailer is not empty", "0\r\n\r\r\n", "", "", S::Trailer, false},
        {"input ends after a bare LF last chunk", "5\nhello\n0\n", "", "hello", S::Done, true},
        {"CRs inside the line", "5;a\rb\r\r\nhello\r\n0\r\n\r\n", kNext, "hello", S::Done, false},
        {"longest size line", longest + "hello\r\n0\r\n\r\n", kNext, "hello", S::Done, false},
        {"trailer fields",
         "5\r\nhello\r\n0\r\nExpires: never\r\na\r\nX: \r\r\n" + trailerLine + "\r\n", kNext,
         "hello", S::Done, false},
        {"bytes after the end look like a chunk", "0\r\n\r\n", "5\r\nhello\r\n0\r\n\r\n", "",
         S::Done, false},
        {"largest size", "7FFFFFFFFFFFFFFF\r\nabc", "", "abc", S::Data, false, LLONG_MAX - 3},
        {"largest size, many zeros", "000000000000000000007fffffffffffffff;x\r\n", "", "", S::Data,
         false, LLONG_MAX},
        // The body is complete once its last chunk has come; the trailer cannot break it.
        {"trailer line over the limit", "0\r\n" + trailerOver.substr(0, kMaxLine),
         trailerOver.substr(kMaxLine) + "\r\n\r\n", "", S::Done, false},
        {"input ends inside the trailer", "5\r\nhello\r\n0\r\nX-Trailer: y", "", "hello", S::Done,
         true},
        {"input ends before the trailer's end", "0\r\n", "", "", S::Done, true},
        // Waiting for more.
        {"inside a size line", "5;ext", "", "", S::SizeLine, false},
        {"between CR and LF", "5\r", "", "", S::SizeLine, false},
        {"inside a chunk", "5\r\nhel", "", "hel", S::Data, false, 2},
        {"before the CR LF", "5\r\nhello", "", "hello", S::DataEnd, false},
        {"inside the CR LF", "5\r\nhello\r", "", "hello", S::DataEnd, false},
        {"inside the trailer", "0\r\nX: y\r\n", "", "", S::Trailer, false},
        // Broken framing: the line that breaks is consumed whole, up to the limit.
        {"not hex", "zz\r\n", "hello\r\n0\r\n\r\n", "", S::Error, false},
        {"empty size", "\r\n", "hello\r\n0\r\n\r\n", "", S::Error, false},
        {"only blanks", " \t\r\n", "hello\r\n0\r\n\r\n", "", S::Error, false},
        {"only an extension", ";x=y\r\n", "hello\r\n", "", S::Error, false},
        {"digit then junk", "5x\r\n", "hello\r\n", "", S::Error, false},
        {"sign", "-5\r\n", "hello\r\n", "", S::Error, false},
        {"plus sign", "+5\r\n", "hello\r\n", "", S::Error, false},
        {"0x prefix", "0x5\r\n", "hello\r\n", "", S::Error, false},
        {"bare LF after blanks only", " \t\n", "5\r\nhello\r\n0\r\n\r\n", "", S::Error, false},
        {"bare LF after an extension only", ";x\n", "hello\n", "", S::Error, false},
        {"bare LF ends a bad size", "5x\n", "hello\n", "", S::Error, false},
        {"size line without a bare LF", tooLongLf.substr(0, kMaxLine), tooLongLf.substr(kMaxLine),
         "", S::Error, false},
        {"CR inside the size", "5\r5\r\n", "hello\r\n", "", S::Error, false},
        {"size beyond 63 bits", "8000000000000000\r\n", "hello\r\n", "", S::Error, false},
        {"size of 64 bits", "10000000000000000\r\n", "hello\r\n", "", S::Error, false},
        {"size far beyond 63 bits", "FFFFFFFFFFFFFFFFFFFF;x\r\n", "hello\r\n", "", S::Error, false},
        {"size line without an end", tooLong.substr(0, kMaxLine), tooLong.substr(kMaxLine), "",
         S::Error, false},
        {"size line one byte too long", crAtLimit, "\nhello\r\n0\r\n\r\n", "", S::Error, false},
        {"junk after data", "5\r\nhelloX", "Y0\r\n\r\n", "hello", S::Error, false},
        {"bare LF after data, then an empty line", "5\r\nhello\n\r\n", "0\r\n\r\n", "hello",
         S::Error, false},
        {"CR CR LF after data", "5\r\nhello\r\r", "\n0\r\n\r\n", "hello", S::Error, false},
        {"CR then junk after data", "5\r\nhello\rX", "\n0\r\n\r\n", "hello", S::Error, false},
        {"bad second size", "3\r\nabc\r\nzz\r\n", "ab", "abc", S::Error, false},
        // Input that ends before the last chunk.
        {"nothing at all", "", "", "", S::Error, true},
        {"ends inside a size line", "5", "", "", S::Error, true},
        {"ends inside a chunk", "5\r\nhel", "", "hel", S::Error, true},
        {"ends inside the CR LF", "5\r\nhello\r", "", "hello", S::Error, true},
        {"ends before the last chunk", "5\r\nhello\r\n", "", "hello", S::Error, true},
        {"ends before the last chunk, bare LF", "5\nhello\n", "", "hello", S::Error, true},
    };
}

void expectOutcome(Case const& c, Outcome const& o, std::string const& how) {
    EXPECT_EQ(c.data, o.data) << how;
    EXPECT_EQ(c.state, o.state) << how;
    EXPECT_EQ(c.taken.size(), o.consumed) << how;
    EXPECT_EQ(c.left, o.left) << how;
}

}  // namespace

// Every case fed whole, in two pieces cut at every point, and byte by byte: the same data,
// state and consumed bytes each way.
TEST(KvChunkDecoder, SameOutcomeInEverySplit) {
    for (Case const& c : cases()) {
        SCOPED_TRACE(c.name);
        std::string wire = c.taken + c.rest;
        expectOutcome(c, decode(wire, {}, c.closed), "whole");
        for (size_t cut = 1; cut < wire.size(); ++cut) {
            Outcome o = decode(wire, {cut}, c.closed);
            expectOutcome(c, o, "cut at " + std::to_string(cut));
            if (HasFailure()) break;  // one message, not thousands
        }
        std::vector<size_t> bytes;
        for (size_t i = 1; i < wire.size(); ++i) bytes.push_back(i);
        expectOutcome(c, decode(wire, bytes, c.closed), "byte by byte");
    }
}

// tookData() out of turn is the caller's error and breaks the decoding.
TEST(KvChunkDecoder, DataTakenOutOfTurnIsAnError) {
    struct Misuse {
        char const* name;
        std::string fed;  // framing
        long long first;  // data taken rightly, if any
        long long took;
    };
    Misuse const misuses[] = {
        {"before any size", "", 0, 1},
        {"inside a size line", "5", 0, 1},
        {"more than the chunk", "5\r\n", 0, 6},
        {"more than its rest", "5\r\n", 2, 4},
        {"nothing", "5\r\n", 0, 0},
        {"a negative count", "5\r\n", 0, -1},
        {"after the chunk", "5\r\n", 5, 1},
        {"in the trailer", "0\r\n", 0, 1},
    };
    for (Misuse const& m : misuses) {
        KvChunkDecoder d;
        int n = static_cast<int>(m.fed.size());
        EXPECT_EQ(n, d.feed(m.fed.data(), n)) << m.name;
        if (m.first > 0) d.tookData(m.first);
        EXPECT_NE(KvChunkDecoder::Error, d.state()) << m.name;
        d.tookData(m.took);
        EXPECT_EQ(KvChunkDecoder::Error, d.state()) << m.name;
        EXPECT_EQ(0, d.dataLeft()) << m.name;
        EXPECT_EQ(0, d.feed("0\r\n\r\n", 5)) << m.name;
    }
}
