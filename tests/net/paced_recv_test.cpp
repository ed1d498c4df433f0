// KvSocket::recvPaced: a whole receive whose time-out starts over after every `pace`
// bytes, over loopback, and its refusal by a SOCKS socket without a tunnel.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "NetTestUtil.h"
#include "net/KvSocket.h"
#include "net/KvSocketS.h"
#include "support/ScriptedSocksServer.h"

using QZ_HTTP::KvSocket;
using QZ_HTTP::KvSocketS;
using namespace qztest;

namespace {

const unsigned kTimeOut = 1;  // seconds: the shortest time-out there is
const int kPace = 100;

struct Got {
    int n;
    int error;
    std::string bytes;
    double seconds;
};

// Runs one paced receive into a buffer of exactly `length` bytes and records what it left behind.
// The clock is read right after the call, so the later bookkeeping does not count.
Got pacedRecv(KvSocket& s, int length, int pace) {
    std::string buf(length, '\0');
    Stopwatch w;
    Got g;
    g.n = s.recvPaced(&buf[0], length, pace);
    g.seconds = w.seconds();
    g.error = lastError(s);
    // A negative count would turn into a huge size in substr and yield the whole buffer, so it is
    // clamped to an empty string.
    g.bytes = buf.substr(0, g.n > 0 ? g.n : 0);
    return g;
}

}  // namespace

TEST(PacedRecv, EndsAsAWholeReceiveDoes) {
    std::string body = pattern(30000, 3);
    // `n` and `error` are checked together because a short count alone is ambiguous: an early
    // close gives 10 of 100 bytes with error 0, a reset gives 300 of 1000 with ErrRecv. The 300 ms
    // before the reset let the client take the bytes first, as a reset can discard data not yet
    // read.
    struct Case {
        char const* name;
        ServerScript script;
        int length;
        int n;
        int error;
    } const cases[] = {
        {"all in pieces", ServerScript().sendSlowly(body, 7000, 5), 30000, 30000, 0},
        {"more than asked", ServerScript().send(body), 1000, 1000, 0},
        {"peer closes early", ServerScript().send(body.substr(0, 10)).close(), 100, 10, 0},
        {"reset after some bytes", ServerScript().send(body.substr(0, 300)).pause(300).reset(),
         1000, 300, KvSocket::ErrRecv},
        {"nothing asked", ServerScript().send(body), 0, 0, 0},
    };
    for (unsigned timeOut : {0u, 2u}) {
        for (auto const& c : cases) {
            SCOPED_TRACE(std::string(c.name) + (timeOut ? ", time-out" : ", no time-out"));
            ScriptedServer server{c.script};
            SocketPtr s = connectTo(server, timeOut);
            ASSERT_TRUE(s);
            Got g = pacedRecv(*s, c.length, kPace);
            EXPECT_EQ(c.n, g.n);
            EXPECT_EQ(c.error, g.error);
            EXPECT_EQ(body.substr(0, c.n), g.bytes);
        }
    }
}

TEST(PacedRecv, LeavesWhatWasNotAskedForOnTheSocket) {
    ScriptedServer server{ServerScript().send(pattern(5000, 4))};
    SocketPtr s = connectTo(server, kTimeOut);
    ASSERT_TRUE(s);
    // 4000 is a whole number of paces (40 of 100), and the receive must stop there without reading
    // ahead, or the 1000 bytes read next would come up short.
    Got g = pacedRecv(*s, 4000, kPace);
    EXPECT_EQ(4000, g.n);
    char rest[1000];
    EXPECT_EQ(1000, s->recv(rest, sizeof rest, 1, 0));
    EXPECT_EQ(pattern(5000, 4).substr(4000), std::string(rest, sizeof rest));
}

TEST(PacedRecv, APeerThatKeepsThePaceOutlastsOneTimeOut) {
    // 100 bytes every 400 ms: 400 bytes take 1.2 s, longer than the time-out, yet every
    // 100 of them come within one. A plain whole receive gives up after one time-out.
    std::string body = pattern(400, 5);
    ScriptedServer server{ServerScript().sendSlowly(body, kPace, 400)};
    SocketPtr s = connectTo(server, kTimeOut);
    ASSERT_TRUE(s);
    Got g = pacedRecv(*s, 400, kPace);
    EXPECT_EQ(400, g.n);
    EXPECT_EQ(0, g.error);
    EXPECT_EQ(body, g.bytes);
    EXPECT_GT(g.seconds, 1.0);

    // The same script on a new connection, read without pacing: pieces sent at about 0, 400 and
    // 800 ms arrive before the second is up, yet the count is 0, where a paced receive returns
    // what it got.
    SocketPtr control = connectTo(server, kTimeOut);
    ASSERT_TRUE(control);
    char buf[400];
    EXPECT_EQ(0, control->recv(buf, 400, 1, 0));
    EXPECT_EQ(KvSocket::ErrTimeout, lastError(*control));
}

TEST(PacedRecv, ATrickleBelowThePaceTimesOut) {
    // 10 bytes every 250 ms never make 100 within a second: bytes keep coming, yet the
    // time-out strikes once, and what came before it is returned.
    std::string body = pattern(400, 6);
    ScriptedServer server{ServerScript().sendSlowly(body, 10, 250)};
    SocketPtr s = connectTo(server, kTimeOut);
    ASSERT_TRUE(s);
    Got g = pacedRecv(*s, 400, kPace);
    EXPECT_EQ(KvSocket::ErrTimeout, g.error);
    // Pieces at about 0, 250, 500 and 750 ms make some 40 bytes in the first second; 30 leaves
    // room for a slow machine.
    EXPECT_GE(g.n, 30);
    EXPECT_LT(g.n, kPace);
    EXPECT_EQ(body.substr(0, g.n), g.bytes);
    EXPECT_GT(g.seconds, 0.9);
    // A second time-out would end near 2 s, so this bound shows that an unfinished pace does not
    // restart the clock.
    EXPECT_LT(g.seconds, 1.6);
}

TEST(PacedRecv, SilentPeerTimesOutOnce) {
    ScriptedServer server{ServerScript().send("abc")};
    SocketPtr s = connectTo(server, kTimeOut);
    ASSERT_TRUE(s);
    // Three bytes fall far short of the 4095 pace, so the first time-out must end the call.
    Got g = pacedRecv(*s, 100000, 4095);
    EXPECT_EQ(3, g.n);
    EXPECT_EQ("abc", g.bytes);
    EXPECT_EQ(KvSocket::ErrTimeout, g.error);
    EXPECT_GT(g.seconds, 0.9);
    EXPECT_LT(g.seconds, 1.6);
}

TEST(PacedRecv, SocksSocketNeedsItsTunnel) {
    const std::string granted = hexBytes("00 5a 00 00 00 00 00 00");
    std::string body = pattern(20000, 7);
    ScriptedSocksServer proxy(
        {SocksScript().expect(hexBytes("04 01 1f 90 7f 00 00 01 00")).send(granted).send(body)});
    SocketPtr s(KvSocket::CreateInstance("127.0.0.1", proxy.port(), nullptr, nullptr));
    static_cast<KvSocketS*>(s.get())->setHandshakeTimeOut(kTimeOut);
    char buf[4];
    // Before Connect the refusal must be the same with and without a time-out: a count of 0 and
    // the no-tunnel error.
    for (unsigned timeOut : {0u, kTimeOut}) {
        s->setTimeOut(timeOut);
        EXPECT_EQ(0, s->recvPaced(buf, sizeof buf, kPace));
        EXPECT_EQ(KvSocketS::ErrSocksNoTunnel, lastError(*s));
    }
    ASSERT_EQ(1, s->Connect("127.0.0.1", 8080));
    s->setTimeOut(kTimeOut);
    // 20000 is four paces of 4095 and a last stretch of 3620, so the receive must also finish on
    // less than a full pace.
    Got g = pacedRecv(*s, 20000, 4095);
    EXPECT_EQ(20000, g.n);
    EXPECT_EQ(body, g.bytes);
    EXPECT_EQ(0, g.error);
    s->close();
    EXPECT_EQ(std::vector<std::string>(), proxy.finish());
}
