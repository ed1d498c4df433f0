#include "net/KvSocketS.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "support/ScriptedSocksServer.h"

using QZ_HTTP::KvSimpleString;
using QZ_HTTP::KvSocket;
using QZ_HTTP::KvSocketS;
using qztest::hexBytes;
using qztest::ScriptedSocksServer;
using qztest::SocksScript;

namespace {

// Short enough that a silent proxy costs a test one second.
const unsigned int kTestTimeOut = 1;

// Gives tests the stored code and the version, so that every value of the
// code table and every reply of checkResult can be read back.
class ProbeSocketS : public KvSocketS {
public:
    ProbeSocketS(unsigned short proxyPort, char const* user, char const* password)
        : KvSocketS("127.0.0.1", proxyPort, user, password) {
        setHandshakeTimeOut(kTestTimeOut);
    }
    using KvSocketS::setLastErrorCode;
    using KvSocketS::setVersion;
};

struct Released {
    void operator()(KvSocket* s) const { s->release(); }
};
using SocketPtr = std::unique_ptr<ProbeSocketS, Released>;

SocketPtr makeSocket(unsigned short proxyPort, char const* user = nullptr,
                     char const* password = nullptr) {
    return SocketPtr(new ProbeSocketS(proxyPort, user, password));
}

int lastCode(KvSocket& s) {
    int code = 1;
    s.getLastError(code);
    return code;
}

std::string lastMessage(KvSocket& s) {
    KvSimpleString text;
    s.getLastError(text);
    return text.c_str();
}

// The destination of most tests: 127.0.0.1, port 8080 (0x1f90).
char const* const kDest = "127.0.0.1";
const unsigned short kDestPort = 8080;
const std::string kV4Request = hexBytes("04 01 1f 90 7f 00 00 01 00");
const std::string kV4Granted = hexBytes("00 5a 00 00 00 00 00 00");
const std::string kV4Rejected = hexBytes("00 5b 00 00 00 00 00 00");
const std::string kV5GreetingNone = hexBytes("05 01 00");
const std::string kV5GreetingPassword = hexBytes("05 01 02");
const std::string kV5ChooseNone = hexBytes("05 00");
const std::string kV5Request = hexBytes("05 01 00 01 7f 00 00 01 1f 90");
const std::string kV5Succeeded = hexBytes("05 00 00 01 00 00 00 00 00 00");
const std::string kHttpStart = "HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n";

std::string v5Reply(int code) {
    std::string r = kV5Succeeded;
    r[1] = static_cast<char>(code);
    return r;
}

// A first connection that refuses SOCKS 4, as a SOCKS 5 proxy with
// authentication does.
SocksScript refusedV4() { return SocksScript().expect(kV4Request).send(kV4Rejected); }

std::string recvText(KvSocket& s, size_t n) {
    std::string buf(n, '\0');
    int got = s.recv(&buf[0], static_cast<int>(n), 1, 0);
    buf.resize(got > 0 ? static_cast<size_t>(got) : 0);
    return buf;
}

// A name this machine cannot resolve, which is only safe to look up when no
// packet can leave the machine.
#define REQUIRE_PRIVATE_NETWORK()                                                  \
    if (!qztest::onlyLoopbackNetwork())                                            \
    GTEST_SKIP() << "needs a private network namespace (unshare --net): the name " \
                    "lookup would leave the machine"

// Replies arrive whole, or one byte per segment (the client must gather them).
class SocksSplit : public ::testing::TestWithParam<bool> {};
INSTANTIATE_TEST_SUITE_P(Delivery, SocksSplit, ::testing::Values(false, true),
                         [](::testing::TestParamInfo<bool> const& info) {
                             return info.param ? "ByteByByte" : "Whole";
                         });

TEST_P(SocksSplit, Socks4GrantedUsesOneConnectionAndPassesData) {
    ScriptedSocksServer server(
        {SocksScript().expect(kV4Request).send(kV4Granted).expect("ping").send("pong").hold()},
        GetParam());
    SocketPtr s = makeSocket(server.port());
    ASSERT_EQ(1, s->Connect(kDest, kDestPort));
    EXPECT_EQ(0, lastCode(*s));
    EXPECT_EQ(4, s->getVersion());
    EXPECT_EQ(1, s->isTunnelReady());
    // The handshake time-out stays until the caller sets its own.
    EXPECT_EQ(kTestTimeOut, s->getTimeOut());
    EXPECT_EQ(4, s->send("ping", 4, 1, 0));
    EXPECT_EQ("pong", recvText(*s, 4));
    s->close();
    EXPECT_EQ(std::vector<std::string>(), server.finish());
    EXPECT_EQ(1, server.connections());
}

// A SOCKS-5-only proxy refuses or drops the SOCKS 4 request; the second
// connection carries SOCKS 5, and the bytes after its reply are the tunnel's.
TEST_P(SocksSplit, Socks5OnlyProxyGetsASecondConnection) {
    struct Case {
        char const* name;
        std::string answer;  // to the SOCKS 4 request, then the proxy closes
    } const cases[] = {
        {"two bytes as microsocks sends", hexBytes("05 ff")},
        {"dropped without a word", ""},
        {"rejected with status 91", kV4Rejected},
        {"granted, but short", hexBytes("00 5a 00")},
    };
    for (Case const& c : cases) {
        SCOPED_TRACE(c.name);
        ScriptedSocksServer server(
            {SocksScript().expect(kV4Request).send(c.answer), SocksScript()
                                                                  .expect(kV5GreetingNone)
                                                                  .send(kV5ChooseNone)
                                                                  .expect(kV5Request)
                                                                  .send(kV5Succeeded + kHttpStart)
                                                                  .hold()},
            GetParam());
        SocketPtr s = makeSocket(server.port());
        ASSERT_EQ(1, s->Connect(kDest, kDestPort));
        EXPECT_EQ(5, s->getVersion());
        EXPECT_EQ(kHttpStart, recvText(*s, kHttpStart.size()));
        s->close();
        EXPECT_EQ(std::vector<std::string>(), server.finish());
        EXPECT_EQ(2, server.connections());
    }
}

TEST(KvSocketS, SilentSocks4ProxyHoldsTheHandshakeForTheTimeOut) {
    ScriptedSocksServer server(
        {SocksScript().expect(kV4Request).hold(), SocksScript()
                                                      .expect(kV5GreetingNone)
                                                      .send(kV5ChooseNone)
                                                      .expect(kV5Request)
                                                      .send(kV5Succeeded)
                                                      .hold()});
    SocketPtr s = makeSocket(server.port());
    auto start = std::chrono::steady_clock::now();
    ASSERT_EQ(1, s->Connect(kDest, kDestPort));
    double seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    EXPECT_GE(seconds, kTestTimeOut - 0.05);
    EXPECT_LT(seconds, kTestTimeOut + 2.0);
    EXPECT_EQ(5, s->getVersion());
    s->close();
    EXPECT_EQ(std::vector<std::string>(), server.finish());
}

TEST(KvSocketS, HandshakeTimeOutDefaultsToTwoMinutes) {
    KvSocket* s = KvSocket::CreateInstance("127.0.0.1", 1080, nullptr, nullptr);
    KvSocketS* socks = dynamic_cast<KvSocketS*>(s);
    ASSERT_NE(nullptr, socks);
    EXPECT_EQ(120u, socks->getHandshakeTimeOut());
    EXPECT_EQ(0, socks->isTunnelReady());
    s->release();
}

TEST(KvSocketS, CreateInstanceGivesASocksSocketOnlyForAProxyHost) {
    struct Case {
        char const* host;
        bool socks;
    } const cases[] = {{"127.0.0.1", true}, {"proxy", true}, {"", false}, {nullptr, false}};
    for (Case const& c : cases) {
        SCOPED_TRACE(c.host ? c.host : "(null)");
        KvSocket* s = KvSocket::CreateInstance(c.host, 1080, "user", "password");
        ASSERT_NE(nullptr, s);
        EXPECT_EQ(c.socks, dynamic_cast<KvSocketS*>(s) != nullptr);
        s->release();
    }
}

// The SOCKS 4 refusals: Connect reports -51 after the SOCKS 5 attempt has
// failed too; checkResult names the finer reason of the SOCKS 4 reply.
TEST(KvSocketS, Socks4StatusesFail) {
    struct Case {
        std::string reply;
        int code;
        char const* message;
    } const cases[] = {
        {hexBytes("00 5b 00 00 00 00 00 00"), -51, "General SockS Proxy failure"},
        {hexBytes("00 5c 00 00 00 00 00 00"), -53, "can't connect to host through proxy"},
        {hexBytes("00 5d 00 00 00 00 00 00"), -54, "Access denied (Username/Password error?)"},
        {hexBytes("04 5d 00 00 00 00 00 00"), -54, "Access denied (Username/Password error?)"},
        {hexBytes("05 5a 00 00 00 00 00 00"), -51, "General SockS Proxy failure"},
        {hexBytes("05 5c 00 00 00 00 00 00"), -51, "General SockS Proxy failure"},
    };
    for (Case const& c : cases) {
        SCOPED_TRACE(qztest::toHex(c.reply));
        ScriptedSocksServer server({SocksScript().expect(kV4Request).send(c.reply),
                                    SocksScript().expect(kV5GreetingNone)});
        SocketPtr s = makeSocket(server.port());
        EXPECT_EQ(0, s->Connect(kDest, kDestPort));
        EXPECT_EQ(-51, lastCode(*s));
        EXPECT_EQ("General SockS Proxy failure", lastMessage(*s));
        EXPECT_EQ(0, s->isTunnelReady());
        EXPECT_EQ(std::vector<std::string>(), server.finish());

        std::string reply = c.reply;
        s->setVersion(4);
        EXPECT_FALSE(s->checkResult(&reply[0]));
        EXPECT_EQ(c.code, lastCode(*s));
        EXPECT_EQ(c.message, lastMessage(*s));
    }
}

TEST(KvSocketS, Socks4ReplyVersionByteMayBeZeroOrFour) {
    for (char const* hex : {"00 5a 01 02 03 04 05 06", "04 5a 00 00 00 00 00 00"}) {
        SocketPtr s = makeSocket(1);
        s->setVersion(4);
        std::string reply = hexBytes(hex);
        EXPECT_TRUE(s->checkResult(&reply[0])) << hex;
    }
}

TEST(KvSocketS, CheckResultWithoutAVersionIsFatal) {
    SocketPtr s = makeSocket(1);
    std::string reply = kV5Succeeded;
    EXPECT_FALSE(s->checkResult(&reply[0]));
    EXPECT_EQ(-2, lastCode(*s));
    EXPECT_EQ("Fatal error", lastMessage(*s));
}

TEST(KvSocketS, EverySocks5ReplyCode) {
    struct Case {
        std::string reply;
        int code;
        char const* message;
    } const cases[] = {
        {v5Reply(1), -51, "General SockS Proxy failure"},
        {v5Reply(2), -55, "connection not allowed by ruleset"},
        {v5Reply(3), -56, "Network unreachable"},
        {v5Reply(4), -57, "Host unreachable"},
        {v5Reply(5), -58, "Connection refused"},
        {v5Reply(6), -59, "TTL expired"},
        {v5Reply(7), -60, "Command not supported"},
        {v5Reply(8), -61, "Address type not supported"},
        {v5Reply(9), -51, "General SockS Proxy failure"},
        {v5Reply(0xff), -51, "General SockS Proxy failure"},
        {hexBytes("04 00 00 01 00 00 00 00 00 00"), -51, "General SockS Proxy failure"},
    };
    for (Case const& c : cases) {
        SCOPED_TRACE(qztest::toHex(c.reply));
        ScriptedSocksServer server({refusedV4(), SocksScript()
                                                     .expect(kV5GreetingNone)
                                                     .send(kV5ChooseNone)
                                                     .expect(kV5Request)
                                                     .send(c.reply)
                                                     .expectClose()});
        SocketPtr s = makeSocket(server.port());
        EXPECT_EQ(0, s->Connect(kDest, kDestPort));
        EXPECT_EQ(-51, lastCode(*s));
        EXPECT_EQ(5, s->getVersion());
        EXPECT_EQ(0, s->send("x", 1, 1, 0));
        EXPECT_EQ(-52, lastCode(*s));
        EXPECT_EQ(std::vector<std::string>(), server.finish());

        std::string reply = c.reply;
        EXPECT_FALSE(s->checkResult(&reply[0]));
        EXPECT_EQ(c.code, lastCode(*s));
        EXPECT_EQ(c.message, lastMessage(*s));
    }
}

// The reply's length follows its address type; what comes after it belongs
// to the tunnel (here the start of an HTTP response).
TEST_P(SocksSplit, Socks5ReplyIsReadWholeByAddressType) {
    struct Case {
        char const* name;
        std::string reply;
    } const cases[] = {
        {"IPv4", hexBytes("05 00 00 01 7f 00 00 01 04 38")},
        {"domain name", hexBytes("05 00 00 03 0d") + "proxy.example" + hexBytes("04 38")},
        {"longest domain name",
         hexBytes("05 00 00 03 ff") + std::string(255, 'n') + hexBytes("04 38")},
        {"IPv6", hexBytes("05 00 00 04 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 01 04 38")},
    };
    for (Case const& c : cases) {
        SCOPED_TRACE(c.name);
        ScriptedSocksServer server({refusedV4(), SocksScript()
                                                     .expect(kV5GreetingNone)
                                                     .send(kV5ChooseNone)
                                                     .expect(kV5Request)
                                                     .send(c.reply + kHttpStart)
                                                     .hold()},
                                   GetParam());
        SocketPtr s = makeSocket(server.port());
        ASSERT_EQ(1, s->Connect(kDest, kDestPort));
        EXPECT_EQ(kHttpStart, recvText(*s, kHttpStart.size()));
        s->close();
        EXPECT_EQ(std::vector<std::string>(), server.finish());
    }
}

TEST(KvSocketS, Socks5ReplyWithUnknownAddressTypeFails) {
    ScriptedSocksServer server({refusedV4(), SocksScript()
                                                 .expect(kV5GreetingNone)
                                                 .send(kV5ChooseNone)
                                                 .expect(kV5Request)
                                                 .send(hexBytes("05 00 00 02 00 00 00 00 00 00"))
                                                 .expectClose()});
    SocketPtr s = makeSocket(server.port());
    EXPECT_EQ(0, s->Connect(kDest, kDestPort));
    EXPECT_EQ(-51, lastCode(*s));
    EXPECT_EQ(std::vector<std::string>(), server.finish());
}

TEST_P(SocksSplit, Socks5WithUserNameAndPassword) {
    ScriptedSocksServer server(
        {refusedV4(), SocksScript()
                          .expect(kV5GreetingPassword)
                          .send(hexBytes("05 02"))
                          .expect(hexBytes("01 05") + "alice" + hexBytes("06") + "secret")
                          .send(hexBytes("01 00"))
                          .expect(kV5Request)
                          .send(kV5Succeeded)
                          .hold()},
        GetParam());
    SocketPtr s = makeSocket(server.port(), "alice", "secret");
    ASSERT_EQ(1, s->Connect(kDest, kDestPort));
    EXPECT_EQ(5, s->getVersion());
    s->close();
    EXPECT_EQ(std::vector<std::string>(), server.finish());
}

// Connect hides the reason behind -51; the negotiation itself names it.
TEST(KvSocketS, Socks5MethodNegotiation) {
    std::string const longName(256, 'u');
    std::string const longestName(255, 'u');
    std::string const longestPassword(255, 'p');
    struct Case {
        char const* name;
        std::string user, password;
        std::string greeting, choice;
        bool sendsCredentials;
        std::string credentials, status;
        bool ok;
        int code;
    } const cases[] = {
        {"no authentication", "", "", kV5GreetingNone, kV5ChooseNone, false, "", "", true, 0},
        {"user name without password offers method 0", "alice", "", kV5GreetingNone, kV5ChooseNone,
         false, "", "", true, 0},
        {"no acceptable method", "", "", kV5GreetingNone, hexBytes("05 ff"), false, "", "", false,
         -62},
        {"method 1 is not offered", "", "", kV5GreetingNone, hexBytes("05 01"), false, "", "",
         false, -62},
        {"answer in version 4", "", "", kV5GreetingNone, hexBytes("04 00"), false, "", "", false,
         -62},
        {"answer cut short", "", "", kV5GreetingNone, hexBytes("05"), false, "", "", false, -62},
        {"credentials accepted", "alice", "secret", kV5GreetingPassword, hexBytes("05 02"), true,
         hexBytes("01 05") + "alice" + hexBytes("06") + "secret", hexBytes("01 00"), true, 0},
        {"status version byte ignored", "alice", "secret", kV5GreetingPassword, hexBytes("05 02"),
         true, hexBytes("01 05") + "alice" + hexBytes("06") + "secret", hexBytes("05 00"), true, 0},
        {"credentials refused", "alice", "wrong", kV5GreetingPassword, hexBytes("05 02"), true,
         hexBytes("01 05") + "alice" + hexBytes("05") + "wrong", hexBytes("01 01"), false, -63},
        {"status cut short", "alice", "secret", kV5GreetingPassword, hexBytes("05 02"), true,
         hexBytes("01 05") + "alice" + hexBytes("06") + "secret", hexBytes("01"), false, -63},
        {"method 2 chosen with an empty password", "alice", "", kV5GreetingNone, hexBytes("05 02"),
         false, "", "", false, -63},
        {"method 2 chosen without credentials", "", "", kV5GreetingNone, hexBytes("05 02"), false,
         "", "", false, -63},
        {"user name over 255 bytes", longName, "secret", kV5GreetingPassword, hexBytes("05 02"),
         false, "", "", false, -63},
        {"longest user name and password", longestName, longestPassword, kV5GreetingPassword,
         hexBytes("05 02"), true,
         hexBytes("01 ff") + longestName + hexBytes("ff") + longestPassword, hexBytes("01 00"),
         true, 0},
    };
    for (Case const& c : cases) {
        SCOPED_TRACE(c.name);
        SocksScript script = SocksScript().expect(c.greeting).send(c.choice);
        if (c.sendsCredentials) script.expect(c.credentials).send(c.status);
        // A proxy that cuts an answer short closes at once; otherwise it
        // waits for the client, who must not send more after a failure.
        bool cutShort = c.choice.size() < 2 || (c.sendsCredentials && c.status.size() < 2);
        if (!cutShort) {
            if (c.ok) {
                script.hold();
            } else {
                script.expectClose();
            }
        }
        ScriptedSocksServer server({script});
        SocketPtr s = makeSocket(server.port(), c.user.c_str(), c.password.c_str());
        ASSERT_EQ(1, s->KvSocket::Connect("127.0.0.1", server.port()));
        EXPECT_EQ(c.ok, s->authenticationV5());
        if (!c.ok) {
            EXPECT_EQ(c.code, lastCode(*s));
        }
        s->close();
        EXPECT_EQ(std::vector<std::string>(), server.finish());
    }
}

TEST(KvSocketS, Socks5FailuresEndConnectWithMinus51) {
    struct Case {
        char const* name;
        char const* user;
        char const* password;
        SocksScript second;
    } const cases[] = {
        {"method refused", nullptr, nullptr,
         SocksScript().expect(kV5GreetingNone).send(hexBytes("05 ff")).expectClose()},
        {"credentials refused", "alice", "wrong",
         SocksScript()
             .expect(kV5GreetingPassword)
             .send(hexBytes("05 02"))
             .expect(hexBytes("01 05") + "alice" + hexBytes("05") + "wrong")
             .send(hexBytes("01 01"))
             .expectClose()},
        {"method 2 chosen with an empty password", "alice", "",
         SocksScript().expect(kV5GreetingNone).send(hexBytes("05 02")).expectClose()},
        {"reply never comes", nullptr, nullptr,
         SocksScript().expect(kV5GreetingNone).send(kV5ChooseNone).expect(kV5Request).hold()},
    };
    for (Case const& c : cases) {
        SCOPED_TRACE(c.name);
        ScriptedSocksServer server({refusedV4(), c.second});
        SocketPtr s = makeSocket(server.port(), c.user, c.password);
        EXPECT_EQ(0, s->Connect(kDest, kDestPort));
        EXPECT_EQ(-51, lastCode(*s));
        EXPECT_EQ("General SockS Proxy failure", lastMessage(*s));
        EXPECT_EQ(0, s->isTunnelReady());
        EXPECT_EQ(std::vector<std::string>(), server.finish());
    }
}

TEST(KvSocketS, SendAndRecvBeforeConnectAreRefused) {
    SocketPtr s = makeSocket(1);
    char buf[4] = {'d', 'a', 't', 'a'};
    EXPECT_EQ(0, s->send(buf, 4, 1, 0));
    EXPECT_EQ(-52, lastCode(*s));
    EXPECT_EQ("Connection to host through proxy was not built", lastMessage(*s));
    EXPECT_EQ(0, s->recv(buf, 4, 1, 0));
    EXPECT_EQ(-52, lastCode(*s));
}

// A reconnection that fails leaves no tunnel behind, so data cannot go to
// the proxy itself.
TEST(KvSocketS, FailedReconnectionClosesTheTunnel) {
    ScriptedSocksServer server({SocksScript().expect(kV4Request).send(kV4Granted).hold(),
                                refusedV4(), SocksScript().expect(kV5GreetingNone)});
    SocketPtr s = makeSocket(server.port());
    ASSERT_EQ(1, s->Connect(kDest, kDestPort));
    s->close();
    EXPECT_EQ(0, s->Connect(kDest, kDestPort));
    EXPECT_EQ(0, s->isTunnelReady());
    EXPECT_EQ(0, s->send("x", 1, 1, 0));
    EXPECT_EQ(-52, lastCode(*s));
    EXPECT_EQ(std::vector<std::string>(), server.finish());
}

TEST(KvSocketS, UnreachableProxyKeepsThePlainSocketsCode) {
    // A port that was just free: nothing listens there.
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    ASSERT_GE(fd, 0);
    sockaddr_in addr = {};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof(addr);
    ASSERT_EQ(0, ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)));
    ASSERT_EQ(0, ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len));
    ::close(fd);
    SocketPtr s = makeSocket(ntohs(addr.sin_port));
    EXPECT_EQ(0, s->Connect(kDest, kDestPort));
    EXPECT_EQ(-7, lastCode(*s));
    EXPECT_EQ("Can't connect to server", lastMessage(*s));
}

TEST(KvSocketS, ErrorCodesReadBack) {
    struct Case {
        int stored;
        int code;
        char const* message;
    } const cases[] = {
        {0, 0, "No error"},
        {-13, -13, "Timeout"},
        {-16, -16, "Invalid data"},
        {-17, -17, "TLS handshake failed"},
        {-18, -18, "TLS certificate not accepted"},
        {-19, -2, "Fatal error"},
        {-30, -2, "Fatal error"},
        {-50, -2, "Fatal error"},
        {7, -2, "Fatal error"},
        {-51, -51, "General SockS Proxy failure"},
        {-52, -52, "Connection to host through proxy was not built"},
        {-53, -53, "can't connect to host through proxy"},
        {-54, -54, "Access denied (Username/Password error?)"},
        {-55, -55, "connection not allowed by ruleset"},
        {-56, -56, "Network unreachable"},
        {-57, -57, "Host unreachable"},
        {-58, -58, "Connection refused"},
        {-59, -59, "TTL expired"},
        {-60, -60, "Command not supported"},
        {-61, -61, "Address type not supported"},
        {-62, -62, "No acceptable authentication methods"},
        {-63, -63, "authentication failed"},
        {-64, -2, "Fatal error"},
        {-70, -2, "Fatal error"},
    };
    for (Case const& c : cases) {
        SCOPED_TRACE(c.stored);
        SocketPtr s = makeSocket(1);
        s->setLastErrorCode(c.stored);
        EXPECT_EQ(c.message, lastMessage(*s));
        s->setLastErrorCode(c.stored);
        EXPECT_EQ(c.code, lastCode(*s));
        // The replacement by -2 is stored too.
        EXPECT_EQ(c.code, lastCode(*s));
    }
}

TEST(KvSocketS, CheckVersionProbesTheProxy) {
    struct Case {
        int version;
        char const* request;
        char const* reply;
        int result;
    } const cases[] = {
        {4, "04 01 00 50 7f 00 00 01 00", "00 5a", 4},
        {4, "04 01 00 50 7f 00 00 01 00", "00 5b", 4},
        {5, "05 01 00 50 7f 00 00 01 00", "05 ff", 5},
        {4, "04 01 00 50 7f 00 00 01 00", "05 ff", 0},
        {5, "05 01 00 50 7f 00 00 01 00", "00 5a", 0},
        {5, "05 01 00 50 7f 00 00 01 00", "05", 0},
    };
    for (Case const& c : cases) {
        SCOPED_TRACE(std::string(c.request) + " -> " + c.reply);
        ScriptedSocksServer server(
            {SocksScript().expect(hexBytes(c.request)).send(hexBytes(c.reply))});
        SocketPtr s = makeSocket(server.port());
        EXPECT_EQ(c.result, s->checkVersion(c.version));
        if (c.result == 0) {
            EXPECT_EQ(-51, lastCode(*s));
        }
        EXPECT_EQ(std::vector<std::string>(), server.finish());
    }
}

// A name no request can carry is refused before the proxy hears of it.
TEST(KvSocketS, UnsendableNamesAreRefusedBeforeSending) {
    std::string const tooLong = std::string(252, 'a') + ".com";  // 256 bytes
    std::vector<char const*> hosts = {nullptr, ""};
    if (qztest::onlyLoopbackNetwork()) hosts.push_back(tooLong.c_str());
    for (char const* host : hosts) {
        SCOPED_TRACE(host ? std::to_string(strlen(host)) + " bytes" : "null");
        ScriptedSocksServer server({});
        SocketPtr s = makeSocket(server.port());
        EXPECT_EQ(0, s->Connect(host, kDestPort));
        EXPECT_EQ(-51, lastCode(*s));
        EXPECT_EQ(std::vector<std::string>(), server.finish());
        EXPECT_EQ(0, server.connections());
    }
}

// Labels of 63 bytes joined by dots, `length` bytes in all.
std::string nameOfLength(size_t length) {
    std::string name;
    while (name.size() < length) name += (name.size() % 64 == 63) ? '.' : 'h';
    return name;
}

// A name that does not resolve here travels to the proxy: SOCKS 4a first,
// then SOCKS 5 address type 3.
TEST(KvSocketS, UnresolvedNameIsSentForTheProxyToResolve) {
    REQUIRE_PRIVATE_NETWORK();
    for (std::string const& name : {std::string("no-such-host.invalid"), nameOfLength(255)}) {
        SCOPED_TRACE(name.size());
        std::string const v4a = hexBytes("04 01 00 50 00 00 00 01 00") + name + hexBytes("00");
        std::string const v5 =
            hexBytes("05 01 00 03") + static_cast<char>(name.size()) + name + hexBytes("00 50");
        {
            ScriptedSocksServer server({SocksScript().expect(v4a).send(kV4Granted).hold()});
            SocketPtr s = makeSocket(server.port());
            EXPECT_EQ(1, s->Connect(name.c_str(), 80));
            EXPECT_EQ(4, s->getVersion());
            s->close();
            EXPECT_EQ(std::vector<std::string>(), server.finish());
        }
        {
            // dante takes 0.0.0.1 literally and refuses it.
            ScriptedSocksServer server(
                {SocksScript().expect(v4a).send(kV4Rejected), SocksScript()
                                                                  .expect(kV5GreetingNone)
                                                                  .send(kV5ChooseNone)
                                                                  .expect(v5)
                                                                  .send(kV5Succeeded)
                                                                  .hold()});
            SocketPtr s = makeSocket(server.port());
            EXPECT_EQ(1, s->Connect(name.c_str(), 80));
            EXPECT_EQ(5, s->getVersion());
            s->close();
            EXPECT_EQ(std::vector<std::string>(), server.finish());
        }
    }
}

// localhost resolves through /etc/hosts and goes out as its address.
TEST(KvSocketS, LocallyResolvedNameIsSentAsAddress) {
    ScriptedSocksServer server(
        {SocksScript().expect(hexBytes("04 01 00 50 7f 00 00 01 00")).send(kV4Granted).hold()});
    SocketPtr s = makeSocket(server.port());
    EXPECT_EQ(1, s->Connect("localhost", 80));
    s->close();
    EXPECT_EQ(std::vector<std::string>(), server.finish());
}

// A chosen version is the only one spoken: SOCKS 5 goes out on the first connection,
// and a refused SOCKS 4 is final. With remote names on, localhost travels as a name
// (4a, or SOCKS 5 address type 3) and an address literal still as an address.
TEST(KvSocketS, VersionChoiceAndRemoteName) {
    std::string const v4aLocalhost =
        hexBytes("04 01 00 50 00 00 00 01 00") + "localhost" + hexBytes("00");
    std::string const v5Localhost = hexBytes("05 01 00 03 09") + "localhost" + hexBytes("00 50");
    struct Case {
        char const* name;
        int version;
        int remote;
        char const* host;
        std::vector<SocksScript> scripts;
        int connected;
        int connections;
    } const cases[] = {
        {"5 only",
         5,
         0,
         kDest,
         {SocksScript()
              .expect(kV5GreetingNone)
              .send(kV5ChooseNone)
              .expect(hexBytes("05 01 00 01 7f 00 00 01 00 50"))
              .send(kV5Succeeded)
              .hold()},
         1,
         1},
        {"4 only, refused",
         4,
         0,
         kDest,
         {SocksScript().expect(hexBytes("04 01 00 50 7f 00 00 01 00")).send(kV4Rejected)},
         0,
         1},
        {"4 only, remote name",
         4,
         1,
         "localhost",
         {SocksScript().expect(v4aLocalhost).send(kV4Granted).hold()},
         1,
         1},
        {"5 only, remote name",
         5,
         1,
         "localhost",
         {SocksScript()
              .expect(kV5GreetingNone)
              .send(kV5ChooseNone)
              .expect(v5Localhost)
              .send(kV5Succeeded)
              .hold()},
         1,
         1},
        {"both, remote name, literal",
         0,
         1,
         kDest,
         {SocksScript().expect(hexBytes("04 01 00 50 7f 00 00 01 00")).send(kV4Granted).hold()},
         1,
         1},
    };
    for (Case const& c : cases) {
        SCOPED_TRACE(c.name);
        ScriptedSocksServer server(c.scripts);
        SocketPtr s = makeSocket(server.port());
        s->setVersionChoice(c.version);
        s->setRemoteName(c.remote);
        EXPECT_EQ(c.connected, s->Connect(c.host, 80));
        if (c.connected) {
            EXPECT_EQ(c.version ? c.version : 4, s->getVersion());
        }
        s->close();
        EXPECT_EQ(std::vector<std::string>(), server.finish());
        EXPECT_EQ(c.connections, server.connections());
    }
}

}  // namespace
