// KvTcpTransport's primitives over a loopback pair, and a substitute transport on a
// connected KvSocket carrying every timed and untimed transfer of the socket.

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include <functional>
#include <memory>
#include <string>
#include <thread>

#include "NetTestUtil.h"
#include "net/KvSocket.h"
#include "net/KvTcpTransport.h"
#include "net/KvTransport.h"

using QZ_HTTP::KvSocket;
using QZ_HTTP::KvTcpTransport;
using QZ_HTTP::KvTransport;
using namespace qztest;

namespace {

// Both ends of a loopback TCP connection: the client's descriptor goes to the transport,
// the peer's stays here.
struct LoopbackPair {
    int client = -1;
    int peer = -1;

    LoopbackPair() {
        int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in sa;
        memset(&sa, 0, sizeof(sa));
        sa.sin_family = AF_INET;
        sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof(sa);
        if (listener < 0 || ::bind(listener, reinterpret_cast<sockaddr*>(&sa), len) != 0 ||
            ::listen(listener, 1) != 0 ||
            ::getsockname(listener, reinterpret_cast<sockaddr*>(&sa), &len) != 0) {
            if (listener >= 0) ::close(listener);
            return;
        }
        client = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (client >= 0 && ::connect(client, reinterpret_cast<sockaddr*>(&sa), len) == 0)
            peer = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
        ::close(listener);
    }
    ~LoopbackPair() {
        if (peer >= 0) ::close(peer);
    }
};

void peerSend(int peer, std::string const& bytes) {
    ASSERT_EQ(static_cast<ssize_t>(bytes.size()), ::send(peer, bytes.data(), bytes.size(), 0));
}

// A close with a reset: linger on, time 0.
void peerReset(int& peer) {
    linger l = {1, 0};
    ::setsockopt(peer, SOL_SOCKET, SO_LINGER, &l, sizeof(l));
    ::close(peer);
    peer = -1;
}

std::string text(std::string const& buf, int n) { return n > 0 ? buf.substr(0, n) : ""; }

// "" when the milliseconds since `start` lie in [low, high), else what they were.
std::string tookBetween(long long start, long long low, long long high) {
    long long ms = KvTransport::nowMs() - start;
    return ms >= low && ms < high ? "" : "took " + std::to_string(ms) + " ms";
}

// Waits up to `ms` for the transport to be readable (else writable); `out` is empty when
// the wait took from `low` to below `high` ms.
int timedWait(KvTcpTransport& t, bool readable, long long ms, long long low, long long high,
              std::string& out) {
    long long start = KvTransport::nowMs();
    int w = readable ? t.waitReadable(start + ms) : t.waitWritable(start + ms);
    out = tookBetween(start, low, high);
    return w;
}

struct PrimitiveCase {
    char const* name;
    // What the peer does first.
    std::function<void(int& peer)> before;
    // The calls on the transport: their outcome, and what they yielded in `out`.
    std::function<int(KvTcpTransport& t, int peer, std::string& out)> call;
    int expected;
    std::string expectedOut;
};

// gtest prints a parameter by its name, not by its bytes, whose padding is uninitialised
// (memcheck reports it).
void PrintTo(PrimitiveCase const& c, std::ostream* os) { *os << c.name; }

void nothing(int&) {}

std::vector<PrimitiveCase> primitiveCases() {
    using T = KvTransport;
    return {
        {"ReceiveWithNothingArrived", nothing,
         [](KvTcpTransport& t, int, std::string&) {
             char buf[16];
             return t.receive(buf, sizeof buf, T::NoWait, 0);
         },
         T::WantRead, ""},
        {"PeekWithNothingArrived", nothing,
         [](KvTcpTransport& t, int, std::string&) {
             char buf[16];
             return t.peek(buf, sizeof buf, T::NoWait);
         },
         T::WantRead, ""},
        {"PeekLeavesTheBytes", [](int& peer) { peerSend(peer, "abc"); },
         [](KvTcpTransport& t, int, std::string& out) {
             std::string buf(16, '\0');
             int seen = t.peek(&buf[0], 16, T::Wait);
             out = text(buf, seen) + "|";
             int got = t.receive(&buf[0], 16, T::NoWait, 0);
             out += text(buf, got);
             return got;
         },
         3, "abc|abc"},
        {"WaitAllGathersPieces", [](int& peer) { peerSend(peer, "ab"); },
         [](KvTcpTransport& t, int peer, std::string& out) {
             std::thread later([peer] {
                 usleep(50000);
                 peerSend(peer, "cd");
             });
             std::string buf(4, '\0');
             int got = t.receive(&buf[0], 4, T::WaitAll, 0);
             later.join();
             out = text(buf, got);
             return got;
         },
         4, "abcd"},
        {"SendReachesThePeer", nothing,
         [](KvTcpTransport& t, int peer, std::string& out) {
             int sent = t.send("hello", 5, T::NoWait, 0);
             std::string buf(16, '\0');
             out = text(buf, static_cast<int>(::recv(peer, &buf[0], 16, 0)));
             return sent;
         },
         5, "hello"},
        {"ReceiveAfterThePeerClosed", [](int& peer) { ::shutdown(peer, SHUT_WR); },
         [](KvTcpTransport& t, int, std::string&) {
             char buf[16];
             return t.receive(buf, sizeof buf, T::Wait, 0);
         },
         0, ""},
        {"PeekAfterThePeerClosed", [](int& peer) { ::shutdown(peer, SHUT_WR); },
         [](KvTcpTransport& t, int, std::string&) {
             char buf[16];
             return t.peek(buf, sizeof buf, T::Wait);
         },
         0, ""},
        {"ReceiveAfterAReset", peerReset,
         [](KvTcpTransport& t, int, std::string&) {
             char buf[16];
             return t.receive(buf, sizeof buf, T::Wait, 0);
         },
         T::Failed, ""},
        {"SendUntilTheBuffersFill", nothing,
         [](KvTcpTransport& t, int, std::string& out) {
             std::string block(1 << 16, 'x');
             int r = 1;
             for (int i = 0; i < 4096 && r > 0; ++i)
                 r = t.send(block.data(), static_cast<int>(block.size()), T::NoWait, 0);
             long long start = KvTransport::nowMs();
             int w = t.waitWritable(start + 150);
             out = std::to_string(w) + " " + tookBetween(start, 140, 1000);
             return r;
         },
         T::WantWrite, "0 "},
        {"WritableWhenThereIsRoom", nothing,
         [](KvTcpTransport& t, int, std::string& out) {
             return timedWait(t, false, 5000, 0, 500, out);
         },
         1, ""},
        {"ReadableWhenBytesArrived", [](int& peer) { peerSend(peer, "x"); },
         [](KvTcpTransport& t, int, std::string& out) {
             return timedWait(t, true, 5000, 0, 500, out);
         },
         1, ""},
        {"ReadableWhenThePeerClosed", [](int& peer) { ::shutdown(peer, SHUT_WR); },
         [](KvTcpTransport& t, int, std::string& out) {
             return timedWait(t, true, 5000, 0, 500, out);
         },
         1, ""},
        {"WaitReadableHonoursItsDeadline", nothing,
         [](KvTcpTransport& t, int, std::string& out) {
             return timedWait(t, true, 150, 140, 1000, out);
         },
         0, ""},
        {"SignalEndsAReceive", nothing,
         [](KvTcpTransport& t, int, std::string&) {
             Interrupter signals;
             char buf[16];
             return t.receive(buf, sizeof buf, T::Wait, 0);
         },
         T::Interrupted, ""},
        {"SignalEndsAWait", nothing,
         [](KvTcpTransport& t, int, std::string&) {
             Interrupter signals;
             return t.waitReadable(KvTransport::nowMs() + 10000);
         },
         T::Interrupted, ""},
        {"CloseEndsTheConnection", nothing,
         [](KvTcpTransport& t, int peer, std::string& out) {
             t.close();
             char buf[16];
             // The peer sees the end; the transport moves nothing and does not wait.
             out = std::to_string(::recv(peer, buf, sizeof buf, 0)) + " " +
                   std::to_string(t.peek(buf, sizeof buf, T::NoWait)) + " " +
                   std::to_string(t.waitReadable(KvTransport::nowMs() + 5000)) + " " +
                   std::to_string(t.getDescriptor());
             return t.receive(buf, sizeof buf, T::NoWait, 0);
         },
         T::Failed, "0 -4 -4 -1"},
    };
}

class TcpTransportPrimitive : public ::testing::TestWithParam<PrimitiveCase> {};

TEST_P(TcpTransportPrimitive, Outcome) {
    PrimitiveCase const& c = GetParam();
    LoopbackPair pair;
    ASSERT_GE(pair.peer, 0);
    KvTcpTransport t(pair.client);
    c.before(pair.peer);
    std::string out;
    EXPECT_EQ(c.expected, c.call(t, pair.peer, out));
    EXPECT_EQ(c.expectedOut, out);
    t.close();
}

INSTANTIATE_TEST_SUITE_P(Cases, TcpTransportPrimitive, ::testing::ValuesIn(primitiveCases()),
                         [](auto const& info) { return std::string(info.param.name); });

// Each byte on the wire is the byte of the socket's caller XOR kMask.
const char kMask = 0x5A;

std::string masked(std::string s) {
    for (char& c : s) c ^= kMask;
    return s;
}

// What the substitute transport saw, kept outside it since the socket deletes it.
struct Seen {
    int sends = 0, receives = 0, peeks = 0, readableWaits = 0, writableWaits = 0, closes = 0;
    bool destroyed = false;
};

// Stands where a TLS session would: it changes the bytes both ways over the TCP transport
// it wraps, and, as SSL_read may, asks for a writable connection before each receive
// without waiting, so that the socket must wait for writable during a read.
class MaskingTransport : public KvTransport {
public:
    MaskingTransport(KvTransport* inner, Seen& seen) : m_inner(inner), m_seen(seen) {}
    ~MaskingTransport() override {
        delete m_inner;
        m_seen.destroyed = true;
    }

    int send(void const* data, int length, Mode mode, int flags) override {
        ++m_seen.sends;
        std::string wire = masked(std::string(static_cast<char const*>(data), length));
        return m_inner->send(wire.data(), length, mode, flags);
    }
    int receive(void* data, int length, Mode mode, int flags) override {
        ++m_seen.receives;
        if (mode == NoWait && m_wantWrite) return WantWrite;
        m_wantWrite = true;
        int r = m_inner->receive(data, length, mode, flags);
        unmask(data, r);
        return r;
    }
    int peek(void* data, int length, Mode mode) override {
        ++m_seen.peeks;
        int r = m_inner->peek(data, length, mode);
        unmask(data, r);
        return r;
    }
    int waitReadable(long long deadline) override {
        ++m_seen.readableWaits;
        return m_inner->waitReadable(deadline);
    }
    int waitWritable(long long deadline) override {
        ++m_seen.writableWaits;
        m_wantWrite = false;
        return m_inner->waitWritable(deadline);
    }
    int close() override {
        ++m_seen.closes;
        return m_inner->close();
    }

private:
    static void unmask(void* data, int n) {
        char* p = static_cast<char*>(data);
        for (int i = 0; i < n; ++i) p[i] ^= kMask;
    }

    KvTransport* m_inner;
    Seen& m_seen;
    bool m_wantWrite = true;
};

// The substitute carries a connection of its own, not the socket's (whose server stays
// silent): a transfer or a wait that went to the socket's descriptor would find nothing
// there, and the bytes would come unmasked.
TEST(SocketTransport, SubstituteCarriesEveryTransfer) {
    std::string const body = pattern(3000, 7);
    std::string const reply = "hello" + body;
    for (unsigned int timeOut : {0u, 2u}) {
        SCOPED_TRACE("time-out " + std::to_string(timeOut));
        ScriptedServer server{ServerScript()};
        SocketPtr s = connectTo(server, timeOut);
        ASSERT_TRUE(s);
        LoopbackPair pair;
        ASSERT_GE(pair.peer, 0);
        std::unique_ptr<KvTransport> original(s->takeTransport());
        Seen seen;
        s->setTransport(new MaskingTransport(new KvTcpTransport(pair.client), seen));

        // The peer reads the request, then answers in two parts, each late, so that the
        // socket has to wait for both.
        std::string request(3, '\0');
        std::thread peer([&] {
            ::recv(pair.peer, &request[0], request.size(), MSG_WAITALL);
            usleep(100000);
            peerSend(pair.peer, masked(reply.substr(0, 1000)));
            usleep(100000);
            peerSend(pair.peer, masked(reply.substr(1000)));
        });
        EXPECT_EQ(3, s->send("GET", 3, 1, 0));
        char first[4];
        int seenBytes = s->peekAvailable(first, sizeof first);
        EXPECT_GT(seenBytes, 0) << lastError(*s);
        EXPECT_EQ(reply.substr(0, seenBytes), std::string(first, seenBytes > 0 ? seenBytes : 0));
        char head[5] = {};
        EXPECT_EQ(5, s->recv(head, 5, 1, 0));
        EXPECT_EQ("hello", std::string(head, 5));
        std::string rest(body.size(), '\0');
        EXPECT_EQ(static_cast<int>(body.size()), s->recvPaced(&rest[0], rest.size(), 1000));
        EXPECT_EQ(body, rest);
        EXPECT_EQ(KvSocket::ErrNone, lastError(*s));
        peer.join();
        EXPECT_EQ(masked("GET"), request);

        EXPECT_GE(seen.sends, 1);
        EXPECT_GE(seen.peeks, 1);
        EXPECT_GE(seen.receives, 2);
        // A timed receive that is asked for a writable connection waits for it.
        if (timeOut) {
            EXPECT_GE(seen.writableWaits, 1);
        }
        // The socket closes the connection through the transport and deletes it.
        s->close();
        EXPECT_EQ(1, seen.closes);
        EXPECT_TRUE(seen.destroyed);
        char end;
        EXPECT_EQ(0, ::recv(pair.peer, &end, 1, 0));
        original->close();
    }
}

TEST(SocketTransport, OnlyAConnectedSocketHasOne) {
    KvSocket unconnected;
    EXPECT_EQ(nullptr, unconnected.getTransport());
    ScriptedServer server{ServerScript()};
    SocketPtr s = connectTo(server);
    ASSERT_TRUE(s);
    KvTransport* t = s->getTransport();
    ASSERT_NE(nullptr, t);
    EXPECT_EQ(s->getDescriptor(), dynamic_cast<KvTcpTransport&>(*t).getDescriptor());
    // Without a transport the socket's transfers fail at once, the descriptor still open.
    KvTransport* taken = s->takeTransport();
    char buf[4];
    EXPECT_EQ(0, s->recv(buf, sizeof buf, 1, 0));
    EXPECT_EQ(KvSocket::ErrRecv, lastError(*s));
    EXPECT_EQ(0, s->send("abcd", 4, 1, 0));
    EXPECT_EQ(KvSocket::ErrSend, lastError(*s));
    s->setTransport(taken);
    EXPECT_EQ(4, s->send("abcd", 4, 1, 0));
    s->close();
    EXPECT_EQ(nullptr, s->getTransport());
    EXPECT_EQ(-1, s->getDescriptor());
}

}  // namespace
