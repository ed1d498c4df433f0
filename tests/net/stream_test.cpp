// KvInputSocketStream: ring buffer, reading operations and state flags over loopback.

#include <gtest/gtest.h>
#include <unistd.h>

#include <memory>
#include <string>

#include "NetTestUtil.h"
#include "net/KvInputSocketStream.h"

using QZ_HTTP::KvInputSocketStream;
using QZ_HTTP::KvSocket;
using namespace qztest;

namespace {

const int kRing = 4096;  // what the HTTP connection passes

// A stream over a fresh connection to the server; the stream shares the socket.
struct Body {
    SocketPtr socket;
    std::unique_ptr<KvInputSocketStream> in;
};

Body open(ScriptedServer const& server, int length, int size = kRing, unsigned timeOut = 0) {
    Body b;
    b.socket = connectTo(server, timeOut);
    if (b.socket) b.in.reset(new KvInputSocketStream(b.socket.get(), length, size));
    return b;
}

void expectCleanEnd(KvInputSocketStream& in) {
    EXPECT_TRUE(in.eof());
    EXPECT_FALSE(in.bad());
    EXPECT_FALSE(in.fail());
    EXPECT_TRUE(in.good());  // the end alone does not spoil the stream
    EXPECT_FALSE(in.isTimeout());
}

}  // namespace

TEST(SocketStreamConstruct, BrokenFromTheStart) {
    struct Case {
        bool socket;
        int length;
        int size;
    } const cases[] = {{false, 10, kRing}, {true, 10, 0}, {true, 10, -1}, {true, -1, kRing}};
    ScriptedServer server{ServerScript().send("0123456789")};
    for (auto const& c : cases) {
        SocketPtr s = connectTo(server);
        ASSERT_TRUE(s);
        KvInputSocketStream in(c.socket ? s.get() : nullptr, c.length, c.size);
        EXPECT_TRUE(in.eof());
        EXPECT_TRUE(in.bad());
        EXPECT_TRUE(in.fail());
        EXPECT_FALSE(in.good());
        char buf[4];
        EXPECT_EQ(-1, in.get());
        EXPECT_EQ(-1, in.peek());
        in.read(buf, 4);
        EXPECT_EQ(0, in.gcount());
        EXPECT_EQ(c.length, in.getLength());
    }
}

TEST(SocketStreamConstruct, HoldsOneSocketReference) {
    ScriptedServer server{ServerScript()};
    KvSocket* s = KvSocket::CreateInstance(nullptr, 0, nullptr, nullptr);
    ASSERT_EQ(1, s->Connect(server.host(), server.port()));
    {
        KvInputSocketStream in(s, 0, kRing);
        EXPECT_EQ(3, s->addRef());  // ours, the stream's, this one
        EXPECT_EQ(2, s->release());
    }
    EXPECT_EQ(0, s->release());  // the stream let go of its reference
}

TEST(SocketStreamBody, ByteExactBodiesOfSeveralSizes) {
    int const sizes[] = {1, 10, 4094, 4095, 4096, 4097, 8190, 10000, 100003};
    int const blocks[] = {1, 7, 1024, 4096, 65536};
    for (int n : sizes) {
        std::string body = pattern(n, n);
        // Known length: the server keeps the connection open, the length ends the body.
        ScriptedServer known{ServerScript().send(body)};
        ScriptedServer closing{ServerScript().send(body).close()};
        for (int block : blocks) {
            for (bool byLength : {true, false}) {
                Body b = byLength ? open(known, n) : open(closing, 0);
                ASSERT_TRUE(b.in);
                std::string got = block == 1 ? getAll(*b.in) : readAll(*b.in, block);
                EXPECT_EQ(body, got)
                    << "size " << n << " block " << block << " length " << byLength;
                expectCleanEnd(*b.in);
            }
        }
    }
}

TEST(SocketStreamBody, RingWrapsWithSmallBuffers) {
    std::string body = pattern(5000, 7);
    ScriptedServer server{ServerScript().sendSlowly(body, 1500, 5).close()};
    for (int size : {2, 3, 8, 100}) {
        for (int block : {1, 3, 5, 99}) {
            Body b = open(server, block % 2 ? 5000 : 0, size);
            ASSERT_TRUE(b.in);
            std::string got = block == 1 ? getAll(*b.in) : readAll(*b.in, block);
            EXPECT_EQ(body, got) << "ring " << size << " block " << block;
            expectCleanEnd(*b.in);
        }
    }
}

TEST(SocketStreamBody, RingHoldsAtMostSizeLessOne) {
    // The first get() fills the ring: 4095 bytes leave the socket, the rest stays there.
    ScriptedServer server{ServerScript().send(pattern(5000))};
    Body b = open(server, 0);
    ASSERT_TRUE(b.in);
    EXPECT_TRUE(server.waitForConnections(1, 2000));
    usleep(50000);  // let all 5000 bytes arrive
    EXPECT_NE(-1, b.in->get());
    char rest[5000];
    EXPECT_EQ(5000 - 4095, b.socket->recv(rest, sizeof(rest), 0, 0));
}

TEST(SocketStreamBody, KnownLengthLeavesTheRestOnTheSocket) {
    ScriptedServer server{ServerScript().send("0123456789abcde")};
    Body b = open(server, 10);
    ASSERT_TRUE(b.in);
    char buf[32] = {};
    b.in->read(buf, 32);
    EXPECT_EQ(10, b.in->gcount());
    EXPECT_STREQ("0123456789", buf);
    EXPECT_EQ(-1, b.in->get());
    expectCleanEnd(*b.in);
    char rest[8] = {};
    EXPECT_EQ(5, b.socket->recv(rest, 5, 1, 0));
    EXPECT_STREQ("abcde", rest);
}

TEST(SocketStreamBody, UnknownLengthRunsToClose) {
    ScriptedServer server{ServerScript().send("abc").pause(100).send("def").close()};
    Body b = open(server, 0);
    ASSERT_TRUE(b.in);
    EXPECT_EQ("abcdef", readAll(*b.in, 100));
    expectCleanEnd(*b.in);
    EXPECT_EQ(0, b.in->getLength());
}

TEST(SocketStreamBroken, PeerClosesBeforeTheLength) {
    ScriptedServer server{ServerScript().send("0123").close()};
    {
        Body b = open(server, 10);
        ASSERT_TRUE(b.in);
        char buf[10];
        b.in->read(buf, 10);
        EXPECT_EQ(4, b.in->gcount());
        EXPECT_EQ("0123", std::string(buf, 4));
        EXPECT_TRUE(b.in->eof());
        EXPECT_TRUE(b.in->bad());
        EXPECT_FALSE(b.in->good());
        EXPECT_FALSE(b.in->isTimeout());
    }
    {
        // Byte by byte: every byte the refill got before the close comes out, and the
        // stream breaks only at the read after the last of them.
        Body b = open(server, 10);
        ASSERT_TRUE(b.in);
        for (char c : std::string("0123")) {
            EXPECT_EQ(c, b.in->get());
            EXPECT_FALSE(b.in->bad());
            EXPECT_FALSE(b.in->eof());
        }
        EXPECT_EQ(-1, b.in->get());
        EXPECT_TRUE(b.in->bad());
        EXPECT_TRUE(b.in->eof());
    }
}

TEST(SocketStreamBroken, TimeOut) {
    // Part of the body, then silence, with and without a known length.
    ScriptedServer server{ServerScript().send("0123")};
    for (int length : {10, 0}) {
        Body b = open(server, length, kRing, 1);
        ASSERT_TRUE(b.in);
        Stopwatch w;
        std::string got = readAll(*b.in, 100);
        EXPECT_LT(w.seconds(), 1.6);
        EXPECT_TRUE(b.in->bad()) << length;
        EXPECT_TRUE(b.in->isTimeout()) << length;
        EXPECT_FALSE(b.in->good());
        EXPECT_EQ(-1, b.in->get());
    }
}

TEST(SocketStreamBroken, ResetIsNotAnEnd) {
    // A reset cuts a body whose length is unknown: that is a failure, not its end.
    ScriptedServer server{ServerScript().send(pattern(3000)).pause(100).reset()};
    Body b = open(server, 0);
    ASSERT_TRUE(b.in);
    ASSERT_TRUE(server.waitEnded(0, 2000));
    readAll(*b.in, 1024);
    EXPECT_TRUE(b.in->bad());
    EXPECT_FALSE(b.in->isTimeout());
}

TEST(SocketStreamRead, PutbackAndPeek) {
    ScriptedServer server{ServerScript().send("ab").close()};
    Body b = open(server, 0);
    ASSERT_TRUE(b.in);
    EXPECT_EQ('a', b.in->peek());
    EXPECT_EQ('a', b.in->peek());
    EXPECT_EQ('a', b.in->get());
    b.in->putback('\xff');
    b.in->putback('y');  // one character only: ignored
    EXPECT_EQ(255, b.in->peek());
    EXPECT_EQ(255, b.in->get());  // as an unsigned byte
    EXPECT_EQ('b', b.in->get());
    b.in->putback('z');
    char buf[4] = {};
    b.in->read(buf, 4);  // the held character comes first
    EXPECT_EQ(1, b.in->gcount());
    EXPECT_EQ('z', buf[0]);
    EXPECT_TRUE(b.in->eof());
    b.in->putback('q');  // ignored after the end
    EXPECT_EQ(-1, b.in->get());
    EXPECT_EQ(-1, b.in->peek());
}

TEST(SocketStreamRead, Getline) {
    ScriptedServer server{ServerScript()
                              .send("line1\nabcdef\n\xff"
                                    "x\xfflast")
                              .close()};
    Body b = open(server, 0);
    ASSERT_TRUE(b.in);
    char buf[16];
    b.in->getline(buf, sizeof(buf), '\n');
    EXPECT_STREQ("line1", buf);
    EXPECT_EQ(6, b.in->gcount());  // the delimiter counts but is not stored
    b.in->getline(buf, 1, '\n');   // room for the terminator only: reads nothing
    EXPECT_STREQ("", buf);
    EXPECT_EQ(0, b.in->gcount());
    b.in->getline(buf, 4, '\n');  // stops after len - 1 characters
    EXPECT_STREQ("abc", buf);
    EXPECT_EQ(3, b.in->gcount());
    b.in->getline(buf, sizeof(buf), '\n');
    EXPECT_STREQ("def", buf);
    b.in->getline(buf, sizeof(buf), '\xff');  // the delimiter compared as a byte
    EXPECT_STREQ("", buf);
    EXPECT_EQ(1, b.in->gcount());
    b.in->getline(buf, sizeof(buf), '\xff');
    EXPECT_STREQ("x", buf);
    b.in->getline(buf, sizeof(buf), '\n');  // the last line has no delimiter
    EXPECT_STREQ("last", buf);
    EXPECT_EQ(4, b.in->gcount());
    expectCleanEnd(*b.in);
    buf[0] = 'k';
    b.in->getline(buf, sizeof(buf), '\n');  // after the end: buf untouched
    EXPECT_EQ('k', buf[0]);
}

TEST(SocketStreamRead, Ignore) {
    ScriptedServer server{ServerScript().send("ab\ncdefgh").close()};
    Body b = open(server, 0);
    ASSERT_TRUE(b.in);
    b.in->ignore(0, '\n');
    EXPECT_EQ(0, b.in->gcount());
    b.in->ignore(10, '\n');  // stops after the delimiter, which counts
    EXPECT_EQ(3, b.in->gcount());
    b.in->ignore(2, -1);
    EXPECT_EQ(2, b.in->gcount());
    EXPECT_EQ('e', b.in->get());
    b.in->ignore(100, -1);  // to the end
    EXPECT_EQ(3, b.in->gcount());
    expectCleanEnd(*b.in);
}

TEST(SocketStreamRead, BadArgumentsSetFailOnly) {
    ScriptedServer server{ServerScript().send("abcdef").close()};
    struct Case {
        char const* name;
        void (*call)(KvInputSocketStream&);
    } const cases[] = {
        {"read len 0",
         [](KvInputSocketStream& in) {
             char b[1];
             in.read(b, 0);
         }},
        {"read null", [](KvInputSocketStream& in) { in.read(nullptr, 4); }},
        {"getline len 0",
         [](KvInputSocketStream& in) {
             char b[1];
             in.getline(b, 0, '\n');
         }},
        {"getline null", [](KvInputSocketStream& in) { in.getline(nullptr, 4, '\n'); }},
        {"ignore negative", [](KvInputSocketStream& in) { in.ignore(-1, '\n'); }},
    };
    for (auto const& c : cases) {
        Body b = open(server, 0);
        ASSERT_TRUE(b.in);
        b.in->get();
        c.call(*b.in);
        EXPECT_TRUE(b.in->fail()) << c.name;
        EXPECT_FALSE(b.in->bad()) << c.name;
        EXPECT_FALSE(b.in->good()) << c.name;
        EXPECT_EQ(0, b.in->gcount()) << c.name;
        EXPECT_EQ("bcdef", readAll(*b.in, 64)) << c.name;  // still usable
    }
}
