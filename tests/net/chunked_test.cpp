// KvChunkedInputSocketStream: the chunked transfer coding (RFC 9112 section 7.1) over loopback.

#include <gtest/gtest.h>
#include <stdio.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "NetTestUtil.h"
#include "net/KvChunkedInputSocketStream.h"
#include "support/ChunkedCoding.h"

using QZ_HTTP::KvChunkedInputSocketStream;
using namespace qztest;

namespace {

const int kRing = 4096;
const int kMaxLine = KvChunkedInputSocketStream::kMaxLine;

// The chunked coding of body in chunks whose sizes cycle through `sizes`.
std::string encode(std::string const& body, std::vector<size_t> const& sizes) {
    return chunksOf(body, sizes) + "0\r\n\r\n";
}

struct Body {
    SocketPtr socket;
    std::unique_ptr<KvChunkedInputSocketStream> in;
};

Body open(ScriptedServer const& server, unsigned timeOut, int size = kRing, int length = 0) {
    Body b;
    b.socket = connectTo(server, timeOut);
    if (b.socket) b.in.reset(new KvChunkedInputSocketStream(b.socket.get(), length, size));
    return b;
}

// Plays `wire` whole, or one byte per send.
ServerScript play(std::string const& wire, bool bytewise) {
    ServerScript s;
    if (bytewise) {
        s.sendSlowly(wire, 1, 0);
    } else {
        s.send(wire);
    }
    return s;
}

struct Valid {
    char const* name;
    std::string wire;
    std::string body;
};

std::vector<Valid> validCases() {
    std::string big = pattern(10000, 3);
    std::string many = pattern(2500, 4);
    std::string huge = pattern(150000, 5);
    std::string padded = "5;";
    padded += std::string(kMaxLine - 4, 'x') + "\r\n";  // kMaxLine bytes with its CR LF
    return {
        {"one chunk", "5\r\nhello\r\n0\r\n\r\n", "hello"},
        {"no chunk", "0\r\n\r\n", ""},
        {"upper hex", "A\r\n0123456789\r\n0\r\n\r\n", "0123456789"},
        {"lower hex", "a\r\n0123456789\r\n0\r\n\r\n", "0123456789"},
        {"leading zeros", "0005\r\nhello\r\n000000000\r\n\r\n", "hello"},
        {"extension", "5;name=value\r\nhello\r\n0\r\n\r\n", "hello"},
        {"quoted extension", "5;a=\"b c;d\"\r\nhello\r\n0;x\r\n\r\n", "hello"},
        {"blank before extension", "5 ;name=value\r\nhello\r\n0\r\n\r\n", "hello"},
        {"tab before extension", "5\t;n\r\nhello\r\n0\r\n\r\n", "hello"},
        {"text after a space", "5 ext\r\nhello\r\n0\r\n\r\n", "hello"},
        {"longest size line", padded + "hello\r\n0\r\n\r\n", "hello"},
        {"trailer fields", "5\r\nhello\r\n0\r\nExpires: never\r\nX: y\r\n\r\n", "hello"},
        // A bare LF ends a line as CR LF does.
        {"bare LF line ends", "5\nhello\n6;x\n world\n0\nX: y\n\n", "hello world"},
        {"bare LF after data", "5\r\nhello\n0\r\n\r\n", "hello"},
        {"bare LF trailer end", "5\r\nhello\r\n0\r\nX: y\r\n\n", "hello"},
        {"chunk larger than the ring", encode(big, {10000}), big},
        {"many small chunks", encode(many, {1, 2, 3, 17, 40, 7}), many},
        {"many chunks", encode(huge, {1, 300, 4095, 4096, 4097, 77, 1000}), huge},
    };
}

}  // namespace

class ChunkedValid : public ::testing::TestWithParam<bool> {};

// Every valid body, sent whole or byte by byte, read with read() and with get(): the exact
// bytes, a clean end, and nothing taken from the socket beyond the body.
TEST_P(ChunkedValid, DecodesAndStopsAtTheEnd) {
    bool bytewise = GetParam();
    for (Valid const& c : validCases()) {
        if (bytewise && c.wire.size() > 20000) continue;  // keep the suite fast
        ScriptedServer server{play(c.wire + "NEXT", bytewise)};
        for (int block : {1, 1000, 65536}) {
            Body b = open(server, 2);
            ASSERT_TRUE(b.in);
            std::string got = block == 1 ? getAll(*b.in) : readAll(*b.in, block);
            EXPECT_EQ(c.body, got) << c.name << " block " << block;
            EXPECT_TRUE(b.in->eof()) << c.name;
            EXPECT_FALSE(b.in->bad()) << c.name;
            EXPECT_TRUE(b.in->good()) << c.name;
            EXPECT_FALSE(b.in->isTimeout()) << c.name;
            char next[5] = {};
            EXPECT_EQ(4, b.socket->recv(next, 4, 1, 0)) << c.name;
            EXPECT_STREQ("NEXT", next) << c.name;
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Delivery, ChunkedValid, ::testing::Values(false, true),
                         [](::testing::TestParamInfo<bool> const& p) {
                             return p.param ? "ByteByByte" : "Whole";
                         });

TEST(Chunked, SmallRingsWrap) {
    std::string body = pattern(3000, 9);
    std::string wire = encode(body, {1, 5, 64, 700, 13});
    ScriptedServer server{ServerScript().send(wire).close()};
    for (int size : {2, 3, 8, 100}) {
        for (int block : {1, 3, 1000}) {
            Body b = open(server, 2, size);
            ASSERT_TRUE(b.in);
            std::string got = block == 1 ? getAll(*b.in) : readAll(*b.in, block);
            EXPECT_EQ(body, got) << "ring " << size << " block " << block;
            EXPECT_FALSE(b.in->bad());
        }
    }
}

TEST(Chunked, ContentLengthIsOnlyReported) {
    ScriptedServer server{ServerScript().send("3\r\nabc\r\n0\r\n\r\n")};
    Body b = open(server, 2, kRing, 100);
    ASSERT_TRUE(b.in);
    EXPECT_EQ("abc", readAll(*b.in, 64));
    EXPECT_FALSE(b.in->bad());
    EXPECT_EQ(100, b.in->getLength());
}

TEST(Chunked, NoSocket) {
    KvChunkedInputSocketStream in(nullptr, 0, kRing);
    EXPECT_TRUE(in.eof());
    EXPECT_TRUE(in.bad());
    EXPECT_TRUE(in.fail());
    EXPECT_EQ(-1, in.get());
}

struct Broken {
    char const* name;
    std::string wire;
    std::string readable;  // what read() still hands out before the stream breaks
};

class ChunkedMalformed : public ::testing::TestWithParam<bool> {};

// Framing errors break the stream at once: the peer then stays silent and open, so a
// stream that missed the error would wait for the 2-second time-out instead.
TEST_P(ChunkedMalformed, BreaksWithoutWaiting) {
    bool bytewise = GetParam();
    std::string tooLong = "5;" + std::string(kMaxLine - 2, 'x');
    std::string oneTooLong = "5;" + std::string(kMaxLine - 3, 'x') + "\r\n";
    Broken const cases[] = {
        {"not hex", "zz\r\nhello\r\n", ""},
        {"empty size", "\r\nhello\r\n", ""},
        {"only an extension", ";x=y\r\nhello\r\n", ""},
        {"digit then junk", "5x\r\nhello\r\n", ""},
        {"sign", "-5\r\nhello\r\n", ""},
        {"plus sign", "+5\r\nhello\r\n", ""},
        {"0x prefix", "0x5\r\nhello\r\n", ""},
        {"size beyond 63 bits", "8000000000000000\r\nhello\r\n", ""},
        {"size far beyond 63 bits", "FFFFFFFFFFFFFFFFFFFF\r\nhello\r\n", ""},
        {"line without CR LF", tooLong, ""},
        {"line one byte too long", oneTooLong + "hello\r\n", ""},
        {"junk after data", "5\r\nhelloXY0\r\n\r\n", "hello"},
        {"bare LF after blanks only", " \nhello\n", ""},
        {"bad size ended by a bare LF", "5x\nhello\n", ""},
        {"bad second size", "3\r\nabc\r\nzz\r\n", "abc"},
    };
    for (Broken const& c : cases) {
        ScriptedServer server{play(c.wire, bytewise)};
        Body b = open(server, 2);
        ASSERT_TRUE(b.in);
        Stopwatch w;
        std::string got = readAll(*b.in, 4096);
        EXPECT_LT(w.seconds(), 1.0) << c.name;
        EXPECT_EQ(c.readable, got) << c.name;
        EXPECT_TRUE(b.in->bad()) << c.name;
        EXPECT_FALSE(b.in->isTimeout()) << c.name;
        EXPECT_FALSE(b.in->good()) << c.name;
        EXPECT_EQ(-1, b.in->get()) << c.name;
    }
}

INSTANTIATE_TEST_SUITE_P(Delivery, ChunkedMalformed, ::testing::Values(false, true),
                         [](::testing::TestParamInfo<bool> const& p) {
                             return p.param ? "ByteByByte" : "Whole";
                         });

TEST(Chunked, TruncatedBodyIsBroken) {
    Broken const cases[] = {
        {"nothing at all", "", ""},
        {"inside a size line", "5", ""},
        {"before the data", "5\r\n", ""},
        {"inside a chunk", "5\r\nhel", "hel"},
        {"before the CR LF", "5\r\nhello", "hello"},
        {"inside the CR LF", "5\r\nhello\r", "hello"},
        {"before the last chunk", "5\r\nhello\r\n", "hello"},
    };
    for (bool reset : {false, true}) {
        for (Broken const& c : cases) {
            ServerScript script = ServerScript().send(c.wire).pause(20);
            if (reset) {
                script.reset();
            } else {
                script.close();
            }
            ScriptedServer server{script};
            Body b = open(server, 2);
            ASSERT_TRUE(b.in);
            std::string got = readAll(*b.in, 4096);
            EXPECT_TRUE(b.in->bad()) << c.name << " reset " << reset;
            EXPECT_FALSE(b.in->isTimeout()) << c.name;
            if (!reset) {
                EXPECT_EQ(c.readable, got) << c.name;
            }
        }
    }
}

TEST(Chunked, EndAfterTheLastChunkIsTolerated) {
    // The body is complete once the last chunk is read; a missing final line end is not
    // an error.
    for (char const* wire : {"5\r\nhello\r\n0\r\n", "5\r\nhello\r\n0\r\nX-Trailer: y"}) {
        ScriptedServer server{ServerScript().send(wire).close()};
        Body b = open(server, 2);
        ASSERT_TRUE(b.in);
        EXPECT_EQ("hello", readAll(*b.in, 100)) << wire;
        EXPECT_FALSE(b.in->bad()) << wire;
        EXPECT_TRUE(b.in->eof()) << wire;
    }
}

TEST(Chunked, TimeOutSetsBadAndTimeout) {
    for (char const* wire : {"5", "5\r\nhel"}) {
        ScriptedServer server{ServerScript().send(wire)};
        Body b = open(server, 1);
        ASSERT_TRUE(b.in);
        Stopwatch w;
        readAll(*b.in, 100);
        EXPECT_LT(w.seconds(), 1.6);
        EXPECT_TRUE(b.in->bad()) << wire;
        EXPECT_TRUE(b.in->isTimeout()) << wire;
    }
}
