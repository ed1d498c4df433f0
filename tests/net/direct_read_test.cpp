// Reads of a ring's worth or more go from the socket straight into the reader's buffer.
// Whatever the block size, and so whichever path the bytes take, a body stream must hand
// out the same bytes, end in the same states, and leave the same bytes on the socket.

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include "NetTestUtil.h"
#include "net/KvChunkedInputSocketStream.h"
#include "net/KvInputSocketStream.h"
#include "support/CaseName.h"
#include "support/ChunkedCoding.h"

using QZ_HTTP::KvChunkedInputSocketStream;
using QZ_HTTP::KvInputSocketStream;
using QZ_HTTP::KvInputStream;
using namespace qztest;

namespace {

const int kRing = 4096;  // what the HTTP connection passes
const int kBig = 1 << 20;
const int kBodySize = 100000;
const std::string kNext = "NEXT";  // what the next reader of the socket expects

struct Outcome {
    std::string bytes;
    bool eof, bad, fail, timeout;
    std::string left;  // bytes still on the socket after the body (when the case has some)
};

struct Case {
    char const* name;
    ServerScript script;
    bool chunked;
    int length;
    unsigned timeOut;
    std::string arrived;  // the body bytes the peer sends
    bool bad, timeout;
    bool hasNext;  // kNext follows the body on the socket
};

void PrintTo(Case const& c, std::ostream* os) { *os << c.name; }

// How a stream is opened, and whether kNext should follow its body on the socket.
struct Stream {
    bool chunked;
    int length;
    unsigned timeOut;
    bool hasNext;
};

std::string body() { return pattern(kBodySize, 11); }

std::vector<Case> cases() {
    std::string b = body();
    std::string half = b.substr(0, 50000);
    std::string wire = chunksOf(b, {5000, 4096, 4095, 1, 70000, 300, 4097});
    std::string cut = chunksOf(b, {30000, 70000});
    cut = cut.substr(0, cut.find(b.substr(50000, 16)));  // inside the second chunk
    return {
        {"length, more on the socket", ServerScript().send(b + kNext), false, kBodySize, 0, b,
         false, false, true},
        {"length, pieces and pauses", ServerScript().sendSlowly(b + kNext, 7000, 2), false,
         kBodySize, 2, b, false, false, true},
        {"until close", ServerScript().send(b).close(), false, 0, 2, b, false, false, false},
        {"closes before the length", ServerScript().send(half).close(), false, kBodySize, 2, half,
         true, false, false},
        {"reset, length", ServerScript().send(half).pause(300).reset(), false, kBodySize, 2, half,
         true, false, false},
        {"reset, no length", ServerScript().send(half).pause(300).reset(), false, 0, 0, half, true,
         false, false},
        {"silent, length", ServerScript().send(half), false, kBodySize, 1, half, true, true, false},
        {"silent, no length", ServerScript().send(half), false, 0, 1, half, true, true, false},
        {"chunks of every size", ServerScript().send(wire + "0\r\n\r\n" + kNext), true, 0, 2, b,
         false, false, true},
        {"chunks, trailer", ServerScript().send(wire + "0\r\nX-A: 1\r\nX-B: 2\r\n\r\n" + kNext),
         true, 0, 0, b, false, false, true},
        {"chunks, pieces and pauses",
         ServerScript().sendSlowly(wire + "0\r\n\r\n" + kNext, 6000, 2), true, 0, 2, b, false,
         false, true},
        {"chunk cut by a close", ServerScript().send(cut).close(), true, 0, 2, half, true, false,
         false},
        {"chunk cut by a reset", ServerScript().send(cut).pause(300).reset(), true, 0, 2, half,
         true, false, false},
        {"silent inside a chunk", ServerScript().send(cut), true, 0, 1, half, true, true, false},
        {"no CR LF after a chunk",
         ServerScript().send(hexSize(kBodySize) + "\r\n" + b + "XY0\r\n\r\n").close(), true, 0, 2,
         b, true, false, false},
        {"bad size line after chunks", ServerScript().send(wire + "zz\r\n").close(), true, 0, 2, b,
         true, false, false},
    };
}

// Reads the whole body in blocks of `block` bytes (1: with get()).
Outcome readBody(ScriptedServer const& server, Stream const& c, int block) {
    Outcome o{};
    SocketPtr s = connectTo(server, c.timeOut);
    if (!s) return o;
    std::unique_ptr<KvInputStream> in;
    if (c.chunked) {
        in.reset(new KvChunkedInputSocketStream(s.get(), c.length, kRing));
    } else {
        in.reset(new KvInputSocketStream(s.get(), c.length, kRing));
    }
    o.bytes = block == 1 ? getAll(*in) : readAll(*in, block);
    o.eof = in->eof();
    o.bad = in->bad();
    o.fail = in->fail();
    o.timeout = in->isTimeout();
    if (c.hasNext) {
        char next[16] = {};
        int n = s->recv(next, static_cast<int>(kNext.size()), 1, 0);
        o.left.assign(next, n > 0 ? n : 0);
    }
    return o;
}

class DirectRead : public ::testing::TestWithParam<Case> {};

INSTANTIATE_TEST_SUITE_P(Bodies, DirectRead, ::testing::ValuesIn(cases()), qztest::CaseName());

}  // namespace

TEST_P(DirectRead, EveryBlockSizeGivesTheSameResult) {
    Case const& c = GetParam();
    ScriptedServer server{c.script};
    std::vector<int> blocks = {1000, kRing - 1, kRing, 65536, kBig};
    if (c.timeOut == 1) blocks = {1000, kBig};  // each waits out one time-out
    for (int block : blocks) {
        SCOPED_TRACE("block " + std::to_string(block));
        Outcome o = readBody(server, {c.chunked, c.length, c.timeOut, c.hasNext}, block);
        EXPECT_EQ(c.bad, o.bad);
        EXPECT_FALSE(o.fail);
        EXPECT_EQ(c.timeout, o.timeout);
        // Whatever the block size, a failure comes only after every byte that arrived
        // before it (those the ring held and those of a failing refill), at the end.
        EXPECT_TRUE(o.eof);
        EXPECT_EQ(c.arrived.size(), o.bytes.size());
        EXPECT_TRUE(c.arrived == o.bytes);
        if (c.hasNext) {
            EXPECT_EQ(kNext, o.left);
        }
    }
}

TEST(DirectReadStream, ByteByByteDeliveryThroughBothPaths) {
    // A chunked body and a plain one, one byte per segment, read in blocks that take the
    // direct path and the ring alike; each leaves the next bytes on the socket.
    std::string b = pattern(9000, 12);
    std::string wire = chunksOf(b, {4097, 1, 4200}) + "0\r\n\r\n";
    for (bool chunked : {false, true}) {
        ScriptedServer server{ServerScript().sendSlowly((chunked ? wire : b) + kNext, 1, 0)};
        Stream c{chunked, chunked ? 0 : 9000, 2, true};
        for (int block : {1, 1000, kRing, kBig}) {
            SCOPED_TRACE(std::string(chunked ? "chunked" : "plain") + " block " +
                         std::to_string(block));
            Outcome o = readBody(server, c, block);
            EXPECT_TRUE(b == o.bytes);
            EXPECT_TRUE(o.eof);
            EXPECT_FALSE(o.bad);
            EXPECT_EQ(kNext, o.left);
        }
    }
}

TEST(DirectReadStream, CountsAndPutbackAroundALargeRead) {
    std::string b = pattern(20000, 13);
    ScriptedServer server{ServerScript().send(b + kNext)};
    SocketPtr s = connectTo(server, 2);
    ASSERT_TRUE(s);
    KvInputSocketStream in(s.get(), 20000, kRing);
    EXPECT_EQ(static_cast<unsigned char>(b[0]), in.get());  // fills the ring: 4095 bytes
    std::vector<char> buf(30000, 'q');
    in.read(buf.data(), 5000);  // the ring's 4094, then 906 directly
    EXPECT_EQ(5000, in.gcount());
    EXPECT_EQ(b.substr(1, 5000), std::string(buf.data(), 5000));
    in.putback('p');
    in.read(buf.data(), 30000);  // the held character, then the rest straight
    EXPECT_EQ(1 + 20000 - 5001, in.gcount());
    EXPECT_EQ('p', buf[0]);
    EXPECT_EQ(b.substr(5001), std::string(buf.data() + 1, 20000 - 5001));
    EXPECT_EQ('q', buf[20000 - 5000]);  // nothing written past the count
    EXPECT_TRUE(in.eof());
    EXPECT_TRUE(in.good());
    in.read(buf.data(), 30000);
    EXPECT_EQ(0, in.gcount());
    char next[4];
    EXPECT_EQ(4, s->recv(next, 4, 1, 0));
    EXPECT_EQ(kNext, std::string(next, 4));
}

// The direct path's time-out starts over after every ring's worth of bytes, as the
// refills' did: 4095 bytes every 600 ms outlast a 1 s time-out, 2000 every 600 ms do not.
struct Pace {
    size_t piece;
    bool chunked;
    bool timesOut;
};

void PrintTo(Pace const& p, std::ostream* os) { *os << p.piece << (p.chunked ? " chunked" : ""); }

class DirectReadPace : public ::testing::TestWithParam<Pace> {};

INSTANTIATE_TEST_SUITE_P(Peers, DirectReadPace,
                         ::testing::Values(Pace{kRing - 1, false, false},
                                           Pace{kRing - 1, true, false}, Pace{2000, false, true},
                                           Pace{2000, true, true}),
                         [](::testing::TestParamInfo<Pace> const& p) {
                             return std::to_string(p.param.piece) +
                                    (p.param.chunked ? "Chunked" : "Plain");
                         });

TEST_P(DirectReadPace, TimeOutIsPacedByTheRing) {
    Pace const& p = GetParam();
    std::string b = pattern(3 * (kRing - 1), 14);
    std::string wire = p.chunked ? hexSize(b.size()) + "\r\n" + b + "\r\n0\r\n\r\n" : b;
    ScriptedServer server{ServerScript().sendSlowly(wire, p.piece, 600)};
    Stream c{p.chunked, p.chunked ? 0 : static_cast<int>(b.size()), 1, false};
    for (int block : {1000, kBig}) {
        SCOPED_TRACE("block " + std::to_string(block));
        Stopwatch w;
        Outcome o = readBody(server, c, block);
        EXPECT_EQ(p.timesOut, o.bad);
        EXPECT_EQ(p.timesOut, o.timeout);
        if (!p.timesOut) {
            EXPECT_TRUE(b == o.bytes);
            EXPECT_GT(w.seconds(), 1.0);  // longer than one time-out in all
        }
    }
}
