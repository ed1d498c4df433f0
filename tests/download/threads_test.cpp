// KvDownloader::get on 8 threads at once, each with its own downloader, its own
// settings and its own peers: directly, through an HTTP proxy (scripted),
// through a scripted SOCKS 4 proxy and, when microsocks is installed, through a
// real SOCKS 5 proxy shared by all threads. Every body must arrive byte-exact.
// The same over https, each thread with a TLS server of its own.
// scripts/test also runs this under ThreadSanitizer.

#include <gtest/gtest.h>

#include <condition_variable>
#include <cstdio>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "download/KvDownloader.h"
#include "download/KvDownloaderConfig.h"
#include "support/ChunkedCoding.h"
#include "support/PeerProcess.h"
#include "support/ScriptedServer.h"
#include "support/ScriptedSocksServer.h"
#include "support/TestCertificates.h"
#include "support/TlsTestServer.h"

using namespace QZ_HTTP;
using qztest::ScriptedServer;
using qztest::ScriptedSocksServer;
using qztest::ServerScript;
using qztest::SocksScript;

namespace {

const int kThreads = 8;
const int kRounds = 2;  // downloads per thread and route
const size_t kBodySize = 192 * 1024 + 7;
const unsigned int kTimeOut = 10;
// Destination port the scripted SOCKS proxy is asked for; nothing listens there.
const unsigned short kSocksDestination = 8080;

enum class Route { Direct, HttpProxy, Socks4, Socks5 };

char const* name(Route r) {
    switch (r) {
        case Route::Direct:
            return "direct";
        case Route::HttpProxy:
            return "HTTP proxy";
        case Route::Socks4:
            return "scripted SOCKS 4";
        default:
            return "microsocks";
    }
}

// A body of its own per thread, so that bytes crossing between threads show.
std::string bodyOf(int thread) {
    std::string s(kBodySize, '\0');
    unsigned x = 2654435761u * static_cast<unsigned>(thread + 1);
    for (char& c : s) {
        x = x * 1103515245u + 12345u;
        c = static_cast<char>(x >> 16);
    }
    return s;
}

std::string responseOf(int thread, std::string const& body) {
    if (thread % 2 == 0)
        return "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" +
               body;
    return qztest::chunkedResponse(body, 10000);
}

ServerScript answer(std::string const& bytes) {
    return ServerScript().waitFor("\r\n\r\n").send(bytes).close();
}

// Waits until every thread is ready, so that the downloads overlap.
class StartLine {
public:
    explicit StartLine(int n) : m_waiting(n) {}
    void arrive() {
        std::unique_lock<std::mutex> lock(m_mutex);
        if (--m_waiting == 0) m_go.notify_all();
        m_go.wait(lock, [this] { return m_waiting == 0; });
    }

private:
    std::mutex m_mutex;
    std::condition_variable m_go;
    int m_waiting;
};

struct Worker {
    int index = 0;
    std::string body;
    std::unique_ptr<ScriptedServer> origin;      // direct and SOCKS 5 downloads
    std::unique_ptr<ScriptedServer> httpProxy;   // answers in place of the origin
    std::unique_ptr<ScriptedSocksServer> socks;  // SOCKS 4 proxy and origin in one
    std::vector<std::string> failures;           // written by this worker's thread only
};

void download(Worker& w, Route route, unsigned short microsocksPort) {
    KvDownloaderConfig config;
    std::string path = "/t" + std::to_string(w.index) + ".bin";
    std::string url = "http://127.0.0.1:" + std::to_string(w.origin->port()) + path;
    if (route != Route::Direct) {
        config.setUseProxy(1);
        config.setProxy("127.0.0.1");
    }
    if (route == Route::HttpProxy) {
        config.setProxyType(KvDownloaderConfig::HttpProxy);
        config.setProxyPort(w.httpProxy->port());
    } else if (route == Route::Socks4) {
        config.setProxyType(KvDownloaderConfig::SocksProxy);
        config.setProxyPort(w.socks->port());
        url = "http://127.0.0.1:" + std::to_string(kSocksDestination) + path;
    } else if (route == Route::Socks5) {
        config.setProxyType(KvDownloaderConfig::SocksProxy);
        config.setProxyPort(microsocksPort);
    }
    KvDownloader downloader(&config);
    // One byte more than the body: it must keep its filler.
    std::vector<unsigned char> buffer(kBodySize + 1, 0xA5);
    long long bodyBytes = -1;
    int code = downloader.get(KvSimpleString(url.c_str()), buffer.data(),
                              static_cast<int>(buffer.size()), kTimeOut, bodyBytes);
    std::string where = std::string(name(route)) + ", thread " + std::to_string(w.index) + ": ";
    if (code != 0) {
        w.failures.push_back(where + "result " + std::to_string(code));
        return;
    }
    if (bodyBytes != static_cast<long long>(kBodySize) ||
        w.body.compare(0, kBodySize, reinterpret_cast<char*>(buffer.data()), kBodySize) != 0 ||
        buffer[kBodySize] != 0xA5) {
        w.failures.push_back(where + "body differs (" + std::to_string(bodyBytes) + " bytes)");
    }
}

}  // namespace

TEST(DownloadThreads, EightDownloadsAtOnceEachByteExact) {
    // A real SOCKS 5 proxy shared by all threads, when installed.
    std::string microsocks = qztest::findProgram("microsocks");
    qztest::PeerProcess socks5;
    unsigned short socks5Port = 0;
    if (!microsocks.empty()) {
        socks5Port = qztest::freeLoopbackPort();
        ASSERT_TRUE(
            socks5.start({microsocks, "-i", "127.0.0.1", "-p", std::to_string(socks5Port)}));
        ASSERT_TRUE(socks5.waitForPort(socks5Port, 5000)) << socks5.log();
    } else if (qztest::interopRequired()) {
        FAIL() << "microsocks is not installed";
    }
    std::vector<Route> routes = {Route::Direct, Route::HttpProxy, Route::Socks4};
    if (socks5Port != 0) routes.push_back(Route::Socks5);

    std::vector<Worker> workers(kThreads);
    std::string const v4 = qztest::hexBytes("04 01 1f 90 7f 00 00 01 00");
    std::string const granted = qztest::hexBytes("00 5a 00 00 00 00 00 00");
    for (int i = 0; i < kThreads; ++i) {
        Worker& w = workers[i];
        w.index = i;
        w.body = bodyOf(i);
        std::string r = responseOf(i, w.body);
        w.origin.reset(new ScriptedServer(answer(r)));
        w.httpProxy.reset(new ScriptedServer(answer(r)));
        std::vector<SocksScript> scripts(kRounds,
                                         SocksScript().expect(v4).send(granted + r).hold());
        w.socks.reset(new ScriptedSocksServer(scripts));
    }

    StartLine start(kThreads);
    std::vector<std::thread> threads;
    for (Worker& w : workers) {
        threads.emplace_back([&w, &start, &routes, socks5Port] {
            start.arrive();
            for (int round = 0; round < kRounds; ++round)
                for (Route r : routes) download(w, r, socks5Port);
        });
    }
    for (std::thread& t : threads) t.join();

    for (Worker& w : workers) {
        for (std::string const& f : w.failures) ADD_FAILURE() << f;
        for (std::string const& p : w.socks->finish())
            ADD_FAILURE() << "thread " << w.index << ": " << p;
        // The HTTP proxy got absolute URIs naming the origin.
        std::string expected = "GET http://127.0.0.1:" + std::to_string(w.origin->port()) + "/t" +
                               std::to_string(w.index) + ".bin HTTP/1.1\r\n";
        for (int c = 0; c < kRounds; ++c)
            EXPECT_EQ(0u, w.httpProxy->received(c).rfind(expected, 0)) << w.httpProxy->received(c);
    }
}

// https on 8 threads at once: every thread its own TLS server (one connection after
// another) and its own body, all trusting the same CA file; several downloads each.
TEST(DownloadThreads, EightHttpsDownloadsAtOnceEachByteExact) {
    qztest::TestCertificates certs;
    ASSERT_TRUE(certs.ok()) << certs.error();
    const int kHttpsRounds = 3;
    std::vector<std::string> bodies;
    std::vector<std::unique_ptr<qztest::TlsTestServer>> servers;
    for (int i = 0; i < kThreads; ++i) {
        bodies.push_back(bodyOf(i));
        qztest::TlsServerScript script;
        script.send = responseOf(i, bodies.back());
        script.end = qztest::TlsServerScript::WaitClose;  // records the request until the close
        servers.emplace_back(new qztest::TlsTestServer(certs.server(), script));
        ASSERT_TRUE(servers.back()->listening());
    }

    std::vector<std::vector<std::string>> failures(kThreads);  // one list per thread
    StartLine start(kThreads);
    std::vector<std::thread> threads;
    for (int i = 0; i < kThreads; ++i) {
        threads.emplace_back([&, i] {
            start.arrive();
            for (int round = 0; round < kHttpsRounds; ++round) {
                KvDownloaderConfig config;
                config.setCAFile(KvSimpleString(certs.ca().cert.c_str()));
                KvDownloader downloader(&config);
                std::string const url = "https://localhost:" + std::to_string(servers[i]->port()) +
                                        "/t" + std::to_string(i) + ".bin";
                std::vector<unsigned char> buffer(kBodySize + 1, 0xA5);
                long long bodyBytes = -1;
                int code = downloader.get(KvSimpleString(url.c_str()), buffer.data(),
                                          static_cast<int>(buffer.size()), kTimeOut, bodyBytes);
                std::string const where =
                    "thread " + std::to_string(i) + ", round " + std::to_string(round) + ": ";
                if (code != 0)
                    failures[i].push_back(where + "result " + std::to_string(code));
                else if (bodyBytes != static_cast<long long>(kBodySize) ||
                         bodies[i].compare(0, kBodySize, reinterpret_cast<char*>(buffer.data()),
                                           kBodySize) != 0 ||
                         buffer[kBodySize] != 0xA5)
                    failures[i].push_back(where + "body differs (" + std::to_string(bodyBytes) +
                                          " bytes)");
            }
        });
    }
    for (std::thread& t : threads) t.join();

    for (int i = 0; i < kThreads; ++i) {
        for (std::string const& f : failures[i]) ADD_FAILURE() << f;
        qztest::TlsTestServer const& server = *servers[i];
        ASSERT_TRUE(server.waitEnded(kHttpsRounds, 5000)) << "thread " << i;
        for (std::string const& f : server.failures()) ADD_FAILURE() << "thread " << i << ": " << f;
        std::string const expected = "GET /t" + std::to_string(i) + ".bin HTTP/1.1\r\n";
        for (int c = 0; c < kHttpsRounds; ++c) {
            EXPECT_EQ(0u, server.received(c).rfind(expected, 0)) << server.received(c);
            EXPECT_EQ("localhost", server.sni(c));
        }
    }
}
