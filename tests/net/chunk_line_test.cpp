// Chunk-size and trailer lines are read by looking at the bytes that have arrived
// (KvSocket::peekAvailable) and taking exactly those of the line. The decoded bytes, the
// states, the time-out per wait and the bytes left on the socket are those of a reader
// that took one byte per receive.

#include <gtest/gtest.h>

#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include "NetTestUtil.h"
#include "net/KvChunkedInputSocketStream.h"
#include "net/KvSocketS.h"
#include "support/ScriptedSocksServer.h"

using QZ_HTTP::KvChunkedInputSocketStream;
using QZ_HTTP::KvSocket;
using QZ_HTTP::KvSocketS;
using namespace qztest;

namespace {

const int kRing = 4096;
const int kMaxLine = KvChunkedInputSocketStream::kMaxLine;
const std::string kNext = "NEXT";

enum class Delivery { Whole, ByteByByte, LineEndsSplit };

// Plays the wire whole, one byte per segment, or cut between every CR and its LF (a
// pause makes each piece a segment of its own).
ServerScript play(std::string const& wire, Delivery d) {
    ServerScript s;
    if (d == Delivery::Whole) return s.send(wire);
    if (d == Delivery::ByteByByte) return s.sendSlowly(wire, 1, 0);
    size_t from = 0;
    for (size_t cr = wire.find("\r\n"); cr != std::string::npos; cr = wire.find("\r\n", cr + 1)) {
        s.send(wire.substr(from, cr + 1 - from)).pause(3);
        from = cr + 1;
    }
    return s.send(wire.substr(from));
}

struct Line {
    char const* name;
    std::string wire;  // a chunked body
    std::string body;  // its bytes, or what read() hands out before it breaks
    bool bad;
    size_t taken;  // bytes of wire taken off the socket in all
};

std::vector<Line> lines() {
    std::string longest = "5;" + std::string(kMaxLine - 4, 'x') + "\r\n";  // kMaxLine bytes
    std::string tooLong = "5;" + std::string(kMaxLine - 3, 'x') + "\r\n";  // one more
    std::string crs = "5;a\rb\r\r\n";  // CRs that do not end the line
    std::string trailer = "0\r\nX-A: 1\r\nX-Long: " + std::string(kMaxLine - 12, 'y') + "\r\n\r\n";
    std::string longestLf = "5;" + std::string(kMaxLine - 3, 'x') + "\n";  // kMaxLine bytes
    std::string tooLongLf = "5;" + std::string(kMaxLine - 2, 'x') + "\n";  // one more
    std::string body = "hello";
    std::vector<Line> v = {
        {"short", "5\r\nhello\r\n0\r\n\r\n", body, false, 0},
        {"extension", "5;name=\"v a l\"\r\nhello\r\n0;last\r\n\r\n", body, false, 0},
        {"CRs inside the line", crs + "hello\r\n0\r\n\r\n", body, false, 0},
        {"longest line", longest + "hello\r\n0\r\n\r\n", body, false, 0},
        {"trailer fields", "5\r\nhello\r\n" + trailer, body, false, 0},
        {"many chunks", "1\r\nh\r\n1\r\ne\r\n3\r\nllo\r\n0\r\n\r\n", body, false, 0},
        // Bare LF line ends: the stream stops right after the LF that ends the body.
        {"bare LF lines", "5\nhello\n0\n\n", body, false, 0},
        {"bare LF extension and trailer", "5;a=b\nhello\n0\nX-A: 1\nX-B: 2\n\n", body, false, 0},
        {"bare LF ends a CR LF trailer", "5\r\nhello\r\n0\r\nX-A: 1\r\n\n", body, false, 0},
        {"longest bare LF line", longestLf + "hello\n0\n\n", body, false, 0},
        {"bare LF line over the limit", tooLongLf + "hello\n0\n\n", "", true, kMaxLine},
        // A line over the limit is taken up to the limit, and no further.
        {"line over the limit", tooLong + "hello\r\n0\r\n\r\n", "", true, kMaxLine},
        {"bad second line", "5\r\nhello\r\nzz\r\nab", body, true, 14},
    };
    for (Line& l : v) {
        if (l.taken == 0) l.taken = l.wire.size();
    }
    return v;
}

struct Body {
    SocketPtr socket;
    std::unique_ptr<KvChunkedInputSocketStream> in;
};

Body open(ScriptedServer const& server, unsigned timeOut) {
    Body b;
    b.socket = connectTo(server, timeOut);
    if (b.socket) b.in.reset(new KvChunkedInputSocketStream(b.socket.get(), 0, kRing));
    return b;
}

void PrintTo(Delivery d, std::ostream* os) {
    *os << (d == Delivery::Whole ? "whole" : d == Delivery::ByteByByte ? "bytewise" : "split");
}

class ChunkLines : public ::testing::TestWithParam<Delivery> {};

INSTANTIATE_TEST_SUITE_P(Delivery, ChunkLines,
                         ::testing::Values(Delivery::Whole, Delivery::ByteByByte,
                                           Delivery::LineEndsSplit),
                         [](::testing::TestParamInfo<Delivery> const& p) {
                             return p.param == Delivery::Whole        ? "Whole"
                                    : p.param == Delivery::ByteByByte ? "ByteByByte"
                                                                      : "LineEndsSplit";
                         });

}  // namespace

TEST_P(ChunkLines, TakeExactlyTheLine) {
    for (Line const& l : lines()) {
        SCOPED_TRACE(l.name);
        std::string wire = l.wire + kNext;
        ScriptedServer server{play(wire, GetParam())};
        for (int block : {1, 1000, 1 << 20}) {
            SCOPED_TRACE("block " + std::to_string(block));
            Body b = open(server, 2);
            ASSERT_TRUE(b.in);
            std::string got = block == 1 ? getAll(*b.in) : readAll(*b.in, block);
            if (l.bad && block == 1) {
                // get() hands out one byte of what the breaking refill brought.
                EXPECT_EQ(l.body.substr(0, got.size()), got);
            } else {
                EXPECT_EQ(l.body, got);
            }
            EXPECT_EQ(l.bad, b.in->bad());
            EXPECT_FALSE(b.in->isTimeout());
            // The next reader finds the rest of the wire where the stream stopped.
            std::string rest = wire.substr(l.taken);
            std::string left(rest.size(), '\0');
            EXPECT_EQ(static_cast<int>(rest.size()),
                      b.socket->recv(&left[0], static_cast<int>(rest.size()), 1, 0));
            EXPECT_EQ(rest, left);
        }
    }
}

TEST(ChunkLine, TimeOutBoundsEachWaitNotTheLine) {
    // One byte of the size line every 400 ms: the line takes 1.6 s, longer than the 1 s
    // time-out, yet no byte keeps the reader waiting that long.
    ScriptedServer slow{ServerScript().sendSlowly("5;x\r\n", 1, 400).send("hello\r\n0\r\n\r\n")};
    Body b = open(slow, 1);
    ASSERT_TRUE(b.in);
    Stopwatch w;
    EXPECT_EQ("hello", readAll(*b.in, 100));
    EXPECT_GT(w.seconds(), 1.4);
    EXPECT_FALSE(b.in->bad());

    // A pause of more than the time-out inside a line breaks the stream with isTimeout.
    ScriptedServer stalled{ServerScript().send("5;").pause(1500).send("x\r\nhello\r\n0\r\n\r\n")};
    Body s = open(stalled, 1);
    ASSERT_TRUE(s.in);
    Stopwatch w2;
    EXPECT_EQ("", readAll(*s.in, 100));
    EXPECT_LT(w2.seconds(), 1.4);
    EXPECT_TRUE(s.in->bad());
    EXPECT_TRUE(s.in->isTimeout());
}

TEST(PeekAvailable, LooksWithoutTaking) {
    ScriptedServer server{ServerScript().send("abcdef").pause(300).send("gh").close()};
    SocketPtr s = connectTo(server, 2);
    ASSERT_TRUE(s);
    ASSERT_TRUE(server.waitForConnections(1, 2000));
    char buf[16] = {};
    int seen = s->peekAvailable(buf, 3);
    EXPECT_EQ(3, seen);
    EXPECT_EQ("abc", std::string(buf, 3));
    EXPECT_EQ(0, lastError(*s));
    char got[6];
    ASSERT_EQ(6, s->recv(got, 6, 1, 0));  // the looked-at bytes are still there
    EXPECT_EQ("abcdef", std::string(got, 6));
    Stopwatch w;
    seen = s->peekAvailable(buf, sizeof buf);  // waits for the next bytes
    EXPECT_EQ(2, seen);
    EXPECT_GT(w.seconds(), 0.2);
    ASSERT_EQ(2, s->recv(got, 2, 1, 0));
    EXPECT_EQ(0, s->peekAvailable(buf, sizeof buf));  // closed
    EXPECT_EQ(0, lastError(*s));
    EXPECT_EQ(0, s->peekAvailable(buf, 0));
}

TEST(PeekAvailable, FailuresLeaveTheirCode) {
    char buf[8];
    for (unsigned timeOut : {0u, 1u}) {
        ScriptedServer reset{ServerScript().pause(100).reset()};
        SocketPtr r = connectTo(reset, timeOut);
        ASSERT_TRUE(r);
        EXPECT_EQ(0, r->peekAvailable(buf, sizeof buf)) << timeOut;
        EXPECT_EQ(KvSocket::ErrRecv, lastError(*r)) << timeOut;
    }
    ScriptedServer silent{ServerScript()};
    SocketPtr s = connectTo(silent, 1);
    ASSERT_TRUE(s);
    Stopwatch w;
    EXPECT_EQ(0, s->peekAvailable(buf, sizeof buf));
    EXPECT_EQ(KvSocket::ErrTimeout, lastError(*s));
    EXPECT_GT(w.seconds(), 0.9);
    EXPECT_LT(w.seconds(), 1.6);
}

TEST(PeekAvailable, ChunkedBodyThroughASocksTunnel) {
    const std::string request = hexBytes("04 01 1f 90 7f 00 00 01 00");
    const std::string granted = hexBytes("00 5a 00 00 00 00 00 00");
    std::string body = pattern(10000, 21);
    std::string wire = "2710;x\r\n" + body + "\r\n0\r\n\r\n" + kNext;
    ScriptedSocksServer proxy({SocksScript().expect(request).send(granted).send(wire).hold()});
    SocketPtr s(KvSocket::CreateInstance("127.0.0.1", proxy.port(), nullptr, nullptr));
    char buf[4];
    EXPECT_EQ(0, s->peekAvailable(buf, sizeof buf));  // no tunnel yet
    EXPECT_EQ(KvSocketS::ErrSocksNoTunnel, lastError(*s));
    static_cast<KvSocketS*>(s.get())->setHandshakeTimeOut(1);
    ASSERT_EQ(1, s->Connect("127.0.0.1", 8080));
    s->setTimeOut(2);
    {
        KvChunkedInputSocketStream in(s.get(), 0, kRing);
        EXPECT_EQ(body, readAll(in, 1 << 16));
        EXPECT_FALSE(in.bad());
    }
    char next[4];
    EXPECT_EQ(4, s->recv(next, 4, 1, 0));
    EXPECT_EQ(kNext, std::string(next, 4));
    s->close();
    EXPECT_EQ(std::vector<std::string>(), proxy.finish());
}
