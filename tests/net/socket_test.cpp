// KvSocket over real loopback connections.

#include <gtest/gtest.h>
#include <net/if.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <pthread.h>
#include <signal.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <string>
#include <thread>

#include "NetTestUtil.h"
#include "base/KvSimpleString.h"
#include "net/KvSocket.h"

using QZ_HTTP::KvSimpleString;
using QZ_HTTP::KvSocket;
using namespace qztest;

namespace {

// Exposes the stored code and counts destructions.
class ProbeSocket : public KvSocket {
public:
    explicit ProbeSocket(int* destroyed = nullptr) : m_destroyed(destroyed) {}
    ~ProbeSocket() override {
        if (m_destroyed) ++*m_destroyed;
    }
    void store(int code) { setLastErrorCode(code); }
    // Reads the code as it stands. getLastError would not do here, since it replaces a stored code
    // that has no text of its own.
    int stored() const { return lastErrorCode(); }

private:
    // Borrowed, not owned: the destructor writes through it, so the counter must outlive the
    // socket. Null turns the counting off.
    int* m_destroyed;
};

// A port on which nothing listens: bound once by the kernel's choice, then closed.
unsigned short unusedPort() {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in sa;
    // Zeroing also leaves sin_port at 0, which makes bind pick a free port. getsockname then
    // writes that port into sa, in network byte order, hence the ntohs on return. The socket never
    // listens, so a later connect to the port is refused.
    memset(&sa, 0, sizeof(sa));
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof(sa);
    ::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof(sa));
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len);
    ::close(fd);
    return ntohs(sa.sin_port);
}

// True when loopback is the only interface: a failing lookup cannot leave the machine.
bool onlyLoopback() {
    struct if_nameindex* list = if_nameindex();
    // A failed listing counts as "other interfaces may exist", so the caller skips its lookup
    // instead of risking a real one.
    if (!list) return false;
    bool only = true;
    // The array ends with an entry whose index is 0, not with a null pointer, and it must go back
    // through if_freenameindex.
    for (struct if_nameindex* i = list; i->if_index != 0; ++i) {
        if (strcmp(i->if_name, "lo") != 0) only = false;
    }
    if_freenameindex(list);
    return only;
}

// The listeners in these tests bind to port 0, so the port a client needs must be read back from
// the descriptor. The address is read as a sockaddr_in, which fits because they all bind to
// 127.0.0.1.
unsigned short localPort(KvSocket& s) {
    sockaddr_storage ss;
    socklen_t len = sizeof(ss);
    ::getsockname(s.getDescriptor(), reinterpret_cast<sockaddr*>(&ss), &len);
    return ntohs(reinterpret_cast<sockaddr_in*>(&ss)->sin_port);
}

}  // namespace

TEST(SocketErrors, MessagesOfEveryCode) {
    // Indexed by the negated code: entry 0 is code 0, entry 13 ("Timeout") is code -13, and the
    // last, entry 18, is code -18. A new text must keep this order, and the loop bound below must
    // grow with it. The comparison is exact, so the odd spelling and spacing count too.
    static char const* const kExpected[] = {
        "No error",
        "Unknown Error",
        "Fatal error",
        "Can't bind to the given address/port/protocal",
        "can't Listen",
        "can't resolve server ip ,may be dns error or the server is not exist at all",
        "Must call WSAStartup() first (win32-only) ",
        "Can't connect to server",
        "Create socket failed",
        "Bind failed",
        "Send failed",
        "Recv failed",
        "Accept failed",
        "Timeout",
        "Connection reset by peer",
        "Invalid package",
        "Invalid data",
        "TLS handshake failed",
        "TLS certificate not accepted",
    };
    ProbeSocket s;
    for (int i = 0; i <= 18; ++i) {
        s.store(-i);
        KvSimpleString text;
        EXPECT_EQ(1, s.getLastError(text));
        EXPECT_STREQ(kExpected[i], text.c_str()) << "code " << -i;
        // 1 is none of the codes tried here, so a call that wrote nothing would show. As the text
        // was fetched first, this also checks that fetching it leaves a named code unchanged.
        int code = 1;
        EXPECT_EQ(1, s.getLastError(code));
        EXPECT_EQ(-i, code);
    }
}

TEST(SocketErrors, UnnamedCodesBecomeFatal) {
    // -19 is the first value past the last code with a text, -18. The others lie further out or on
    // the positive side.
    for (int stored : {-19, -40, -51, 7, 1}) {
        ProbeSocket s;
        s.store(stored);
        int code = 0;
        s.getLastError(code);
        EXPECT_EQ(KvSocket::ErrFatal, code) << stored;
        EXPECT_EQ(KvSocket::ErrFatal, s.stored()) << stored;
        // The first getLastError has already turned the stored code into ErrFatal, so it is stored
        // again to give the text overload the unnamed code as well.
        s.store(stored);
        KvSimpleString text;
        s.getLastError(text);
        EXPECT_STREQ("Fatal error", text.c_str());
        EXPECT_EQ(KvSocket::ErrFatal, s.stored());
    }
}

TEST(SocketBasics, NewSocketAndFactory) {
    struct Args {
        char const* host;
        char const* user;
    } const cases[] = {{nullptr, nullptr}, {"", nullptr}, {"", "user"}};
    for (auto const& c : cases) {
        SocketPtr s(KvSocket::CreateInstance(c.host, 1080, c.user, c.user));
        ASSERT_TRUE(s);
        EXPECT_EQ(-1, s->getDescriptor());
        EXPECT_EQ(0u, s->getTimeOut());
        EXPECT_EQ(0, lastError(*s));
    }
}

TEST(SocketBasics, ReferenceCounting) {
    int destroyed = 0;
    // On the heap and held by a raw pointer, because the last release destroys the object. The
    // count starts at 1, which is why addRef gives 2, and s must not be used after the release
    // that returns 0.
    KvSocket* s = new ProbeSocket(&destroyed);
    EXPECT_EQ(2, s->addRef());
    EXPECT_EQ(1, s->release());
    EXPECT_EQ(0, destroyed);
    EXPECT_EQ(0, s->release());
    EXPECT_EQ(1, destroyed);
}

TEST(SocketBasics, OperationsThatDoNothing) {
    KvSocket s;
    char buf[4] = {};
    KvSimpleString addr;
    unsigned int port = 0;
    EXPECT_EQ(0, s.recvFrom(buf, 4, addr, port, 0));
    EXPECT_EQ(0, s.sendTo(buf, 4, 80, "127.0.0.1", 0));
    EXPECT_EQ(0, s.getOpts(1, buf, 4, 0));
    EXPECT_EQ(1, s.close());
    EXPECT_EQ(-1, s.getDescriptor());
}

TEST(SocketConnect, SendAndReceiveOverIPv4) {
    ScriptedServer server(ServerScript().waitFor("ping").send("pong!").close());
    SocketPtr s = connectTo(server);
    ASSERT_TRUE(s);
    EXPECT_EQ(0, lastError(*s));
    EXPECT_EQ(4, s->send("ping", 4, 1, 0));
    // Zeroed so that the five received bytes end in a terminator for the string comparison; recv
    // is only asked for bytes and its count is checked separately.
    char buf[16] = {};
    EXPECT_EQ(5, s->recv(buf, 16, 1, 0));  // whole: until the peer closed
    EXPECT_EQ(0, lastError(*s));
    EXPECT_STREQ("pong!", buf);
    EXPECT_EQ("ping", server.received(0));
}

TEST(SocketConnect, IPv6Loopback) {
    ScriptedServer server(ServerScript().waitFor("six").send("ok").close(),
                          ScriptedServer::Family::IPv6);
    if (!server.listening()) GTEST_SKIP() << "no IPv6 loopback here";
    // Connecting with and without a time-out goes two different ways, so both are tried. The
    // script is played anew for each connection, so one server serves both rounds.
    for (unsigned int timeOut : {0u, 2u}) {
        SocketPtr s = connectTo(server, timeOut);
        ASSERT_TRUE(s);
        EXPECT_EQ(3, s->send("six", 3, 1, 0));
        char buf[8] = {};
        EXPECT_EQ(2, s->recv(buf, 8, 1, 0));
        EXPECT_STREQ("ok", buf);
    }
}

TEST(SocketConnect, LocalhostName) {
    ScriptedServer server(ServerScript().send("hi").close());
    SocketPtr s(KvSocket::CreateInstance(nullptr, 0, nullptr, nullptr));
    ASSERT_EQ(1, s->Connect("localhost", server.port()));
    char buf[4] = {};
    EXPECT_EQ(2, s->recv(buf, 4, 1, 0));
}

TEST(SocketConnect, RefusedPort) {
    SocketPtr s(KvSocket::CreateInstance(nullptr, 0, nullptr, nullptr));
    EXPECT_EQ(0, s->Connect("127.0.0.1", unusedPort()));
    EXPECT_EQ(KvSocket::ErrConnect, lastError(*s));
    // A failed Connect must not leave a half-made descriptor behind.
    EXPECT_EQ(-1, s->getDescriptor());
    KvSimpleString text;
    s->getLastError(text);
    EXPECT_STREQ("Can't connect to server", text.c_str());
}

TEST(SocketConnect, MissingHostDoesNotResolve) {
    // The cast gives both elements the type char const*. A bare nullptr beside a string literal
    // would leave the list without one element type to deduce.
    for (char const* host : {static_cast<char const*>(nullptr), ""}) {
        SocketPtr s(KvSocket::CreateInstance(nullptr, 0, nullptr, nullptr));
        EXPECT_EQ(0, s->Connect(host, 80));
        EXPECT_EQ(KvSocket::ErrResolve, lastError(*s));
    }
}

TEST(SocketConnect, NameThatDoesNotResolve) {
    if (!onlyLoopback()) GTEST_SKIP() << "run in a private network namespace (see scripts/test)";
    SocketPtr s(KvSocket::CreateInstance(nullptr, 0, nullptr, nullptr));
    // The .invalid top-level domain is reserved, so no real host can have this name.
    EXPECT_EQ(0, s->Connect("no-such-host.invalid", 80));
    EXPECT_EQ(KvSocket::ErrResolve, lastError(*s));
    KvSimpleString text;
    s->getLastError(text);
    EXPECT_STREQ("can't resolve server ip ,may be dns error or the server is not exist at all",
                 text.c_str());
}

TEST(SocketConnect, ReconnectClosesTheOldConnection) {
    // The script does not close, so connection 0 can end only from the client's side. That makes
    // waitEnded(0) below proof that the second Connect dropped the first connection.
    ScriptedServer server(ServerScript().send("x"));
    SocketPtr s = connectTo(server);
    ASSERT_TRUE(s);
    ASSERT_EQ(1, s->Connect(server.host(), server.port()));
    EXPECT_TRUE(server.waitEnded(0, 2000));  // the server saw the first one close
    EXPECT_TRUE(server.waitForConnections(2, 2000));
    EXPECT_NE(-1, s->getDescriptor());
}

TEST(SocketTransfer, ZeroLengthMovesNothing) {
    ScriptedServer server(ServerScript().send("data"));
    for (unsigned int timeOut : {0u, 1u}) {
        ProbeSocket s;
        ASSERT_EQ(1, s.Connect(server.host(), server.port()));
        // Set after Connect, so both rounds connect in the same way and only the transfers differ.
        s.setTimeOut(timeOut);
        char buf[4];
        s.store(KvSocket::ErrRecv);  // a transfer of nothing clears an old failure
        EXPECT_EQ(0, s.recv(buf, 0, 1, 0));
        EXPECT_EQ(0, s.stored());
        s.store(KvSocket::ErrSend);
        EXPECT_EQ(0, s.send(buf, 0, 1, 0));
        EXPECT_EQ(0, s.stored());
    }
}

TEST(SocketTransfer, PeerClosesEarly) {
    // 10 of 100 bytes, then the peer closes: a short count and no error.
    ScriptedServer server(ServerScript().send("0123456789").pause(100).close());
    for (unsigned int timeOut : {0u, 2u}) {
        // whole 1 asks recv to go on until the count is reached or the peer closes; whole 0 asks
        // for a single pass. The server's pause before closing keeps the data and the close apart,
        // so a call that stops at the first bytes behaves differently from one that waits for the
        // end.
        for (int whole : {1, 0}) {
            SocketPtr s = connectTo(server, timeOut);
            ASSERT_TRUE(s);
            char buf[100];
            int n = s->recv(buf, 100, whole, 0);
            EXPECT_EQ(0, lastError(*s));
            // Of the four combinations only whole 0 without a time-out may return early, since TCP
            // can hand over the 10 bytes in pieces. With a time-out even a single pass goes on
            // until the close, so the count is exactly 10.
            if (whole || timeOut) {
                EXPECT_EQ(10, n) << "time-out " << timeOut << " whole " << whole;
            } else {
                EXPECT_GT(n, 0);  // one pass: what the first receive got
                EXPECT_LE(n, 10);
            }
        }
        SocketPtr s = connectTo(server, timeOut);
        ASSERT_TRUE(s);
        char buf[100];
        if (timeOut) {
            EXPECT_EQ(10, s->recvWithTimeOut(buf, 100, 0));
        }
    }
}

TEST(SocketTransfer, WholeReceiveGathersPieces) {
    std::string body = pattern(20000);
    // The server waits for the client to close, so it is the full count of 20000 bytes that must
    // end the receive, not the end of the connection.
    ScriptedServer server(ServerScript().sendSlowly(body, 3000, 20).waitForClose());
    for (unsigned int timeOut : {0u, 2u}) {
        SocketPtr s = connectTo(server, timeOut);
        ASSERT_TRUE(s);
        std::string buf(body.size(), '\0');
        EXPECT_EQ(static_cast<int>(body.size()), s->recv(&buf[0], buf.size(), 1, 0));
        EXPECT_EQ(body, buf);
    }
}

TEST(SocketTimeOut, SilentPeer) {
    // The braces matter: with parentheses, the line would declare a function named server instead
    // of creating an object.
    ScriptedServer server{ServerScript()};  // accepts, then says nothing
    SocketPtr s = connectTo(server, 1);
    ASSERT_TRUE(s);
    char buf[10];
    Stopwatch w;
    EXPECT_EQ(0, s->recv(buf, 10, 1, 0));
    double t = w.seconds();
    EXPECT_EQ(KvSocket::ErrTimeout, lastError(*s));
    KvSimpleString text;
    s->getLastError(text);
    EXPECT_STREQ("Timeout", text.c_str());
    // The lower bound leaves a little room for timer rounding below 1 s. The upper one allows for
    // a slow machine but stays under 2 s, so a second full wait would be noticed.
    EXPECT_GE(t, 0.95);
    EXPECT_LT(t, 1.6);
}

TEST(SocketTimeOut, PartThenSilence) {
    ScriptedServer server(ServerScript().send("0123456789"));
    SocketPtr a = connectTo(server, 1);
    ASSERT_TRUE(a);
    char buf[100];
    // Called directly, the time-out variant returns the error code itself, whereas recv returns a
    // count of 0 and only stores the code.
    EXPECT_EQ(KvSocket::ErrTimeout, a->recvWithTimeOut(buf, 100, 0));
    EXPECT_EQ(KvSocket::ErrTimeout, lastError(*a));
    // The first call may already have taken the ten bytes off its socket, so a new connection,
    // with the script played again, is needed to try recv on the same input.
    SocketPtr b = connectTo(server, 1);
    ASSERT_TRUE(b);
    EXPECT_EQ(0, b->recv(buf, 100, 1, 0));  // bytes of the failed pass are not counted
    EXPECT_EQ(KvSocket::ErrTimeout, lastError(*b));
}

TEST(SocketTimeOut, BoundsTheWholeCallNotEachWait) {
    // A byte every 300 ms never lets one wait expire, yet the call ends after 1 s.
    ServerScript trickle;
    // 20 bytes spread over 20 x 300 ms = 6 s: too few to fill the 100 asked for, and too slow to
    // finish within the time-out, so neither the count nor the end of the script can stop the call
    // before 1 s. About four bytes arrive by then.
    for (int i = 0; i < 20; ++i) trickle.send("x").pause(300);
    ScriptedServer server(trickle);
    SocketPtr s = connectTo(server, 1);
    ASSERT_TRUE(s);
    char buf[100];
    Stopwatch w;
    EXPECT_EQ(KvSocket::ErrTimeout, s->recvWithTimeOut(buf, 100, 0));
    double t = w.seconds();
    EXPECT_GE(t, 0.95);
    EXPECT_LT(t, 1.6);
}

TEST(SocketTimeOut, SendToPeerThatDoesNotRead) {
    // A peer accepted by hand that never reads: the buffers fill and the send times out.
    KvSocket listener;
    ASSERT_EQ(1, listener.createListener());
    ASSERT_EQ(1, listener.bind(0, "127.0.0.1"));
    ASSERT_EQ(1, listener.listen(4));
    SocketPtr s(KvSocket::CreateInstance(nullptr, 0, nullptr, nullptr));
    // Connect succeeds before accept is called, because the kernel completes the handshake for a
    // listening socket and queues the connection. One thread can therefore play both sides.
    ASSERT_EQ(1, s->Connect("127.0.0.1", localPort(listener)));
    SocketPtr peer(listener.accept(nullptr));
    ASSERT_TRUE(peer);
    s->setTimeOut(1);
    // 32 MiB, meant to be far more than the two sockets' buffers take in while nobody reads.
    std::string big(32 << 20, 'b');
    Stopwatch w;
    int n = s->send(big.data(), big.size(), 1, 0);
    double t = w.seconds();
    // The kernel did take part of the data, but a pass that times out reports none of it. A caller
    // can't tell from the 0 how much the peer may still receive.
    EXPECT_EQ(0, n);
    EXPECT_EQ(KvSocket::ErrTimeout, lastError(*s));
    EXPECT_GE(t, 0.95);
    EXPECT_LT(t, 2.0);
}

TEST(SocketTransfer, SendToClosedPeerRaisesNoSignal) {
    // SIGPIPE keeps its default action: without MSG_NOSIGNAL this test would die.
    struct sigaction old;
    struct sigaction dfl;
    // Clears the flags and the signal mask too, so that only the default action is installed. The
    // previous action is kept in old and put back at the end.
    memset(&dfl, 0, sizeof(dfl));
    dfl.sa_handler = SIG_DFL;
    sigaction(SIGPIPE, &dfl, &old);
    for (bool reset : {false, true}) {
        for (unsigned int timeOut : {0u, 1u}) {
            ServerScript script;
            script.waitFor("hello");
            if (reset) {
                script.reset();
            } else {
                script.close();
            }
            ScriptedServer server(script);
            SocketPtr s = connectTo(server, timeOut);
            ASSERT_TRUE(s);
            ASSERT_EQ(5, s->send("hello", 5, 1, 0));
            // Sending must not start before the peer has gone, or the blocks could still be
            // accepted by a live connection.
            ASSERT_TRUE(server.waitEnded(0, 2000));
            std::string block(65536, 'z');
            int n = 0;
            // The first send after an orderly close can still succeed: the kernel takes the data,
            // and only the peer's answering reset makes a later send fail. The short sleep gives
            // that reset time to arrive, and the limit of 50 rounds keeps the test from looping
            // forever.
            for (int i = 0; i < 50; ++i) {
                n = s->send(block.data(), block.size(), 1, 0);
                if (n < static_cast<int>(block.size())) break;
                usleep(10000);
            }
            EXPECT_LT(n, static_cast<int>(block.size())) << "reset " << reset;
            EXPECT_EQ(KvSocket::ErrSend, lastError(*s)) << "reset " << reset;
        }
    }
    sigaction(SIGPIPE, &old, nullptr);
}

TEST(SocketTransfer, ResetByPeerFailsTheReceive) {
    ScriptedServer server(ServerScript().send("abc").pause(50).reset());
    for (int i = 0; i < 2; ++i) {
        // The index serves twice: as the time-out (0, then 1) and as the number of the connection
        // to wait for below.
        unsigned int timeOut = i;
        SocketPtr s = connectTo(server, timeOut);
        ASSERT_TRUE(s);
        ASSERT_TRUE(server.waitForConnections(i + 1, 2000));
        // The reset must have happened before recv starts, so that both rounds read from a
        // connection already cut.
        ASSERT_TRUE(server.waitEnded(i, 2000));
        char buf[100];
        int n = s->recv(buf, 100, 1, 0);
        // Whether the three bytes sent before the reset are still delivered is left open; what
        // matters is that the cut shows as ErrRecv and not as a normal end.
        EXPECT_LE(n, 3);
        EXPECT_EQ(KvSocket::ErrRecv, lastError(*s)) << "time-out " << timeOut;
    }
}

TEST(SocketTransfer, UnconnectedSocketFails) {
    KvSocket s;
    char buf[4] = {};
    EXPECT_EQ(0, s.send(buf, 4, 1, 0));
    EXPECT_EQ(KvSocket::ErrSend, lastError(s));
    EXPECT_EQ(0, s.recv(buf, 4, 1, 0));
    EXPECT_EQ(KvSocket::ErrRecv, lastError(s));
    s.setTimeOut(1);
    Stopwatch w;
    EXPECT_EQ(KvSocket::ErrSend, s.sendWithTimeOut(buf, 4, 0));
    EXPECT_EQ(KvSocket::ErrRecv, s.recvWithTimeOut(buf, 4, 0));
    EXPECT_LT(w.seconds(), 0.5);  // no wait on a missing descriptor
}

TEST(SocketSignals, InterruptedCallsAreRetried) {
    std::string body = pattern(3000);
    // The two pauses leave the receive blocked for 400 ms and again for 300 ms, so signals strike
    // both before the first byte and in the middle of the data.
    ScriptedServer server(ServerScript().pause(400).send(body).pause(300).send("end").close());
    for (unsigned int timeOut : {0u, 2u}) {
        SocketPtr s = connectTo(server, timeOut);
        ASSERT_TRUE(s);
        std::string buf(body.size() + 3, '\0');
        int n;
        {
            // The inner block limits the signals to this one call; they stop before the results
            // are checked.
            Interrupter irq;
            n = s->recv(&buf[0], buf.size(), 1, 0);
        }
        // Guards the test itself: without at least four signals it could pass although nothing was
        // interrupted.
        EXPECT_GT(g_signals.load(), 3) << "time-out " << timeOut;
        EXPECT_EQ(static_cast<int>(buf.size()), n) << "time-out " << timeOut;
        EXPECT_EQ(0, lastError(*s));
        EXPECT_EQ(body + "end", buf);
    }
}

TEST(SocketSignals, InterruptedSendsAreRetried) {
    // A peer that starts reading late: the send blocks (or polls) while signals arrive.
    std::string big = pattern(8 << 20);
    for (unsigned int timeOut : {0u, 5u}) {
        KvSocket listener;
        ASSERT_EQ(1, listener.createListener());
        ASSERT_EQ(1, listener.bind(0, "127.0.0.1"));
        ASSERT_EQ(1, listener.listen(4));
        SocketPtr s(KvSocket::CreateInstance(nullptr, 0, nullptr, nullptr));
        ASSERT_EQ(1, s->Connect("127.0.0.1", localPort(listener)));
        SocketPtr peer(listener.accept(nullptr));
        ASSERT_TRUE(peer);
        // Set only after connecting. The 5 s of the second round leave ample room for the reader's
        // 400 ms delay, so a time-out here would mean that the signals upset the waiting.
        s->setTimeOut(timeOut);
        std::string got(big.size(), '\0');
        std::thread reader([&] {
            usleep(400000);
            peer->recv(&got[0], got.size(), 1, 0);
        });
        int n;
        {
            Interrupter irq;
            n = s->send(big.data(), big.size(), 1, 0);
        }
        // got is written by the reader thread, so it may be compared only after the join.
        reader.join();
        EXPECT_GT(g_signals.load(), 3) << "time-out " << timeOut;
        EXPECT_EQ(static_cast<int>(big.size()), n) << "time-out " << timeOut;
        EXPECT_EQ(0, lastError(*s));
        // Compared as a plain truth value, so a failure does not print two strings of 8 MiB.
        EXPECT_TRUE(got == big);
    }
}

TEST(SocketSignals, TimeOutHoldsUnderSignals) {
    ScriptedServer server{ServerScript()};
    SocketPtr s = connectTo(server, 1);
    ASSERT_TRUE(s);
    char buf[8];
    Stopwatch w;
    int n;
    {
        // If each interrupted wait began again with the full second, steady signals would keep
        // pushing the end away. The upper bound on the time below catches that.
        Interrupter irq;
        n = s->recv(buf, 8, 1, 0);
    }
    double t = w.seconds();
    EXPECT_EQ(0, n);
    EXPECT_EQ(KvSocket::ErrTimeout, lastError(*s));
    EXPECT_GE(t, 0.95);
    EXPECT_LT(t, 1.6);
}

TEST(SocketServer, BindListenAccept) {
    KvSocket listener;
    ASSERT_EQ(1, listener.createListener());
    ASSERT_EQ(1, listener.bind(0, "127.0.0.1"));
    ASSERT_EQ(1, listener.listen(4));
    unsigned short port = localPort(listener);
    SocketPtr client(KvSocket::CreateInstance(nullptr, 0, nullptr, nullptr));
    ASSERT_EQ(1, client->Connect("127.0.0.1", port));
    // Starts with other text to show that accept replaces the content instead of adding to it.
    KvSimpleString peer("stale");
    SocketPtr accepted(listener.accept(&peer));
    ASSERT_TRUE(accepted);
    EXPECT_STREQ("127.0.0.1", peer.c_str());
    EXPECT_EQ(0u, accepted->getTimeOut());
    EXPECT_EQ(3, accepted->send("abc", 3, 1, 0));
    char buf[4] = {};
    EXPECT_EQ(3, client->recv(buf, 3, 1, 0));
    EXPECT_STREQ("abc", buf);
}

TEST(SocketServer, FailuresWithoutDescriptor) {
    KvSocket s;
    // Each failing call overwrites the code left by the one before, so a single socket can go
    // through all three.
    EXPECT_EQ(0, s.bind(0, nullptr));
    EXPECT_EQ(KvSocket::ErrBind, lastError(s));
    EXPECT_EQ(0, s.listen(1));
    EXPECT_EQ(KvSocket::ErrListen, lastError(s));
    KvSimpleString peer;
    EXPECT_EQ(nullptr, s.accept(&peer));
    EXPECT_EQ(KvSocket::ErrAccept, lastError(s));
    // A second bind of one descriptor fails.
    KvSocket other;
    ASSERT_EQ(1, other.createListener());
    ASSERT_EQ(1, other.bind(0, "127.0.0.1"));
    EXPECT_EQ(0, other.bind(0, "127.0.0.1"));
    EXPECT_EQ(KvSocket::ErrBind, lastError(other));
}

TEST(SocketOptions, DescriptorTimeOuts) {
    ScriptedServer server{ServerScript()};
    SocketPtr s = connectTo(server);
    ASSERT_TRUE(s);
    // Asks the kernel instead of the KvSocket, and gives whole seconds only. tv starts at 0, so a
    // failed getsockopt can't pass for any of the values expected below.
    auto read = [&](int name) {
        timeval tv = {0, 0};
        socklen_t len = sizeof(tv);
        getsockopt(s->getDescriptor(), SOL_SOCKET, name, &tv, &len);
        return tv.tv_sec;
    };
    timeval tv = {7, 0};
    // The first argument picks the option: 1 sets the receive time-out and 2 the send time-out
    // from the timeval, 3 takes no value and sets both to 30 s, and 4 is refused with 0. By the
    // time 3 is tried the two hold 7 and 9, so reading 30 twice shows that both were replaced.
    EXPECT_EQ(1, s->setOpts(1, &tv, sizeof(tv), 0));
    EXPECT_EQ(7, read(SO_RCVTIMEO));
    tv.tv_sec = 9;
    EXPECT_EQ(1, s->setOpts(2, &tv, sizeof(tv), 0));
    EXPECT_EQ(9, read(SO_SNDTIMEO));
    EXPECT_EQ(1, s->setOpts(3, nullptr, 0, 0));
    EXPECT_EQ(30, read(SO_RCVTIMEO));
    EXPECT_EQ(30, read(SO_SNDTIMEO));
    EXPECT_EQ(0, s->setOpts(4, &tv, sizeof(tv), 0));
    EXPECT_EQ(0u, s->getTimeOut());  // the member is separate from these options
    KvSocket unconnected;
    // These options live on the descriptor, so without one there is nothing to set, not even for
    // option 3, which needs no value.
    EXPECT_EQ(0, unconnected.setOpts(1, &tv, sizeof(tv), 0));
    EXPECT_EQ(0, unconnected.setOpts(3, nullptr, 0, 0));
}

// A connection made by Connect has Nagle's algorithm off, with and without a time-out (two
// ways of connecting), over IPv4 and IPv6: the kernel reports TCP_NODELAY set.
TEST(SocketOptions, ConnectionsHaveNagleOff) {
    for (ScriptedServer::Family family :
         {ScriptedServer::Family::IPv4, ScriptedServer::Family::IPv6}) {
        ScriptedServer server{ServerScript(), family};
        if (!server.listening()) {
            // Only IPv6 may be absent on a machine. An IPv4 server that can't listen is a failure
            // and must not be skipped quietly.
            ASSERT_EQ(ScriptedServer::Family::IPv6, family);
            continue;  // no IPv6 loopback here
        }
        for (unsigned int timeOut : {0u, 2u}) {
            SCOPED_TRACE(testing::Message() << server.host() << ", time-out " << timeOut);
            SocketPtr s(KvSocket::CreateInstance(nullptr, 0, nullptr, nullptr));
            // Must come before Connect, because the time-out decides which way of connecting is
            // used.
            s->setTimeOut(timeOut);
            ASSERT_EQ(1, s->Connect(server.host(), server.port()));
            int value = -1;
            socklen_t len = sizeof(value);
            ASSERT_EQ(0, getsockopt(s->getDescriptor(), IPPROTO_TCP, TCP_NODELAY, &value, &len));
            EXPECT_EQ(1, value);
        }
    }
}
