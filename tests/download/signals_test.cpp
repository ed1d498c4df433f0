// Signals in the caller's process: a download interrupted by a burst of
// SIGALRM (every millisecond, handler installed without SA_RESTART) still
// completes byte-exact, and sending to a peer that has gone never raises
// SIGPIPE.

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/time.h>

#include <atomic>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "download/KvDownloader.h"
#include "download/KvDownloaderConfig.h"
#include "net/KvSocket.h"
#include "support/ChunkedCoding.h"
#include "support/ScriptedServer.h"

using namespace QZ_HTTP;
using qztest::ScriptedServer;
using qztest::ServerScript;

namespace {

std::atomic<int> g_alarms{0};
std::atomic<int> g_pipes{0};

extern "C" void onAlarm(int) { g_alarms.fetch_add(1, std::memory_order_relaxed); }
extern "C" void onPipe(int) { g_pipes.fetch_add(1, std::memory_order_relaxed); }

// Installs a handler for sig without SA_RESTART, so that every blocking call the
// signal meets is interrupted (EINTR); restores the old one at the end.
class Handler {
public:
    Handler(int sig, void (*fn)(int)) : m_sig(sig) {
        struct sigaction sa = {};
        sa.sa_handler = fn;
        sigemptyset(&sa.sa_mask);
        sa.sa_flags = 0;
        sigaction(sig, &sa, &m_old);
    }
    ~Handler() { sigaction(m_sig, &m_old, nullptr); }

private:
    int m_sig;
    struct sigaction m_old;
};

// Blocks sig in the calling thread while it lives: threads started meanwhile
// (the scripted server's) inherit the mask, so the signal goes to the test thread.
class Blocked {
public:
    explicit Blocked(int sig) {
        sigset_t set;
        sigemptyset(&set);
        sigaddset(&set, sig);
        pthread_sigmask(SIG_BLOCK, &set, &m_old);
    }
    ~Blocked() { pthread_sigmask(SIG_SETMASK, &m_old, nullptr); }

private:
    sigset_t m_old;
};

// SIGALRM every millisecond while it lives.
class AlarmBurst {
public:
    AlarmBurst() { arm(1000); }
    ~AlarmBurst() { arm(0); }

private:
    static void arm(long us) {
        itimerval t = {};
        t.it_interval.tv_usec = us;
        t.it_value.tv_usec = us;
        setitimer(ITIMER_REAL, &t, nullptr);
    }
};

std::string bodyOf(size_t n) {
    std::string s(n, '\0');
    for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>((i * 131) >> 3);
    return s;
}

struct Case {
    char const* name;
    bool chunked;
    unsigned int timeOut;  // 0: blocking receives; else the polling path
};

const Case kCases[] = {
    {"length, no time-out", false, 0},
    {"length, time-out", false, 5},
    {"chunked, no time-out", true, 0},
    {"chunked, time-out", true, 5},
};

}  // namespace

TEST(DownloadSignals, BurstOfAlarmsDuringADownload) {
    std::string const body = bodyOf(60000);
    Handler alarm(SIGALRM, onAlarm);
    for (Case const& c : kCases) {
        SCOPED_TRACE(c.name);
        std::string response =
            c.chunked ? qztest::chunkedResponse(body, 3000)
                      : "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(body.size()) +
                            "\r\n\r\n" + body;
        std::unique_ptr<ScriptedServer> server;
        {
            Blocked blocked(SIGALRM);
            // Slowly, so that the client waits (and is interrupted) many times: the
            // head a few bytes at a time, the body in pieces.
            server.reset(new ScriptedServer(ServerScript()
                                                .waitFor("\r\n\r\n")
                                                .sendSlowly(response.substr(0, 100), 3, 2)
                                                .sendSlowly(response.substr(100), 2000, 3)
                                                .close()));
        }
        KvDownloaderConfig config;
        KvDownloader d(&config);
        std::vector<unsigned char> buffer(body.size() + 1, 0);
        long long bodyBytes = -1;
        std::string url = "http://127.0.0.1:" + std::to_string(server->port()) + "/f";
        int before = g_alarms.load();
        int code;
        {
            AlarmBurst burst;
            code = d.get(KvSimpleString(url.c_str()), buffer.data(),
                         static_cast<int>(buffer.size()), c.timeOut, bodyBytes);
        }
        EXPECT_EQ(0, code);
        EXPECT_EQ(static_cast<long long>(body.size()), bodyBytes);
        EXPECT_EQ(
            0, body.compare(0, body.size(), reinterpret_cast<char*>(buffer.data()), body.size()));
        // The signals did arrive while the download waited.
        EXPECT_GT(g_alarms.load() - before, 20);
    }
}

TEST(DownloadSignals, SendToAClosedPeerRaisesNoSigpipe) {
    Handler pipe(SIGPIPE, onPipe);
    std::string const big(1 << 20, 'x');
    for (unsigned int timeOut : {0u, 2u}) {
        SCOPED_TRACE(timeOut);
        // The peer resets the connection at once: every later send fails.
        ScriptedServer server{ServerScript().reset()};
        KvSocket* s = KvSocket::CreateInstance(nullptr, 0, nullptr, nullptr);
        ASSERT_EQ(1, s->Connect(server.host(), server.port()));
        s->setTimeOut(timeOut);
        ASSERT_TRUE(server.waitEnded(0, 2000));
        int last = 1;
        for (int i = 0; i < 4; ++i) last = s->send(big.data(), static_cast<int>(big.size()), 1, 0);
        EXPECT_LT(last, static_cast<int>(big.size()));
        int code = 0;
        s->getLastError(code);
        EXPECT_EQ(KvSocket::ErrSend, code);
        s->release();
    }
    // A download whose request meets a closed connection fails with its code alone.
    ScriptedServer gone{ServerScript().reset()};
    KvDownloaderConfig config;
    KvDownloader d(&config);
    unsigned char buffer[16];
    std::string url = "http://127.0.0.1:" + std::to_string(gone.port()) + "/f";
    int code = d.get(KvSimpleString(url.c_str()), buffer, sizeof buffer, 2);
    EXPECT_TRUE(code == 23 || code == 24) << code;
    EXPECT_EQ(0, g_pipes.load());
}
