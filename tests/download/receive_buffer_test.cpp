// KvDownloaderConfig::setReceiveBuffer: the connection a transfer opens has that socket
// receive buffer. What the kernel holds is read with ss (iproute2) while the body arrives:
// it reports twice the size asked for (socket(7): the kernel doubles it for its own
// bookkeeping), at most twice net.core.rmem_max.
// KvDownloaderConfig::setReceiveStart: the buffer starts large enough for the window asked
// for (again twice it, at most net.ipv4.tcp_rmem's largest) and still grows.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

#include "support/MultiTransfers.h"

using namespace qztest::multi;

namespace {

// The "rb" figures (the receive buffers) ss reports for the TCP connections to
// 127.0.0.1:port: those of this end, the server's own sockets having that port as theirs.
std::vector<long> receiveBuffersTo(unsigned short port) {
    std::string const command = "ss -tmnH dst 127.0.0.1:" + std::to_string(port) + " 2>/dev/null";
    std::vector<long> found;
    std::FILE* p = popen(command.c_str(), "r");
    if (p == nullptr) return found;
    char line[1024];
    while (std::fgets(line, sizeof line, p) != nullptr) {
        std::string const text = line;
        size_t const at = text.find("skmem:(");
        if (at == std::string::npos) continue;
        size_t const rb = text.find(",rb", at);
        if (rb != std::string::npos) found.push_back(std::stol(text.substr(rb + 3)));
    }
    pclose(p);
    return found;
}

long rmemMax() {
    std::ifstream in("/proc/sys/net/core/rmem_max");
    long value = 0;
    in >> value;
    return value;
}

// The largest receive buffer the kernel grows a connection's to (net.ipv4.tcp_rmem's third).
long tcpRmemLargest() {
    std::ifstream in("/proc/sys/net/ipv4/tcp_rmem");
    long least = 0, start = 0, largest = 0;
    in >> least >> start >> largest;
    return largest;
}

// The receive buffer of the one connection to port when the first piece of the body
// arrives, and again once three quarters of it have.
struct Seen {
    std::vector<long> first;
    std::vector<long> late;
};

void watch(qztest::CheckedSink& sink, unsigned short port, long long body, Seen& seen) {
    sink.onWrite = [&sink, port, body, &seen](char const*, int) {
        if (sink.bytes() == 0) seen.first = receiveBuffersTo(port);
        if (seen.late.empty() && 4 * sink.bytes() >= 3 * body) seen.late = receiveBuffersTo(port);
        return 0;
    };
}

}  // namespace

TEST(ReceiveBuffer, TheConnectionHasTheBufferAskedFor) {
    long const cap = rmemMax();
    ASSERT_GT(cap, 0);
    HttpServer server(qztest::patternHandler());
    ASSERT_TRUE(server.listening());
    std::string const expected = qztest::patternBytes(70000, 3);
    for (int asked : {50000, 100000}) {
        SCOPED_TRACE("asked for " + std::to_string(asked));
        KvDownloaderConfig config;
        config.setReceiveBuffer(asked);
        EXPECT_EQ(asked, config.getReceiveBuffer());
        QZ_HTTP::KvDownloader downloader(&config);
        QZ_HTTP::KvRequest request(
            QZ_HTTP::KvSimpleString(server.url(qztest::patternPath(3, 70000)).c_str()));
        QZ_HTTP::KvResponse response;
        qztest::CheckedSink sink(&expected);
        std::vector<long> seen;
        bool looked = false;
        sink.onWrite = [&](char const*, int) {
            if (!looked) seen = receiveBuffersTo(server.port());
            looked = true;
            return 0;
        };
        EXPECT_EQ(0, downloader.perform(request, response, sink, kTimeOut));
        EXPECT_TRUE(sink.exact()) << sink.mismatch();
        long const want = 2 * (asked < cap ? asked : cap);
        EXPECT_EQ(std::vector<long>{want}, seen);
    }
}

TEST(ReceiveBuffer, ANegativeSizeLeavesTheSystemsBuffer) {
    KvDownloaderConfig config;
    EXPECT_EQ(0, config.getReceiveBuffer());
    config.setReceiveBuffer(-4096);
    EXPECT_EQ(0, config.getReceiveBuffer());
    config.setReceiveBuffer(8192);
    config.setReceiveBuffer(0);
    EXPECT_EQ(0, config.getReceiveBuffer());
}

TEST(ReceiveStart, AMultisConnectionsStartAtAMegabyteAndTheBlockingCallsAtTheSystems) {
    long const largest = tcpRmemLargest();
    ASSERT_GT(largest, 0);
    long const megabyteStart = std::min(2L << 20, largest);
    HttpServer server(qztest::patternHandler());
    ASSERT_TRUE(server.listening());
    size_t const size = 1 << 20;
    std::string const expected = qztest::patternBytes(size, 5);
    std::string const url = server.url(qztest::patternPath(5, size));
    struct Case {
        char const* name;
        bool multi;
        int start;   // the setting; -2: left as it is
        bool large;  // a buffer of at least megabyteStart at the first piece
    };
    for (Case c : {Case{"multi, default", true, -2, true}, Case{"multi, 0", true, 0, false},
                   Case{"perform, default", false, -2, false},
                   Case{"perform, 1 MiB", false, 1 << 20, true}}) {
        SCOPED_TRACE(c.name);
        KvDownloaderConfig config;
        if (c.start != -2) config.setReceiveStart(c.start);
        Seen seen;
        if (c.multi) {
            KvMulti multi(&config);
            TransferSet set(multi);
            Transfer& t = set.make(url, &expected);
            watch(t.sink, server.port(), static_cast<long long>(size), seen);
            ASSERT_GT(set.start(t, kTimeOut), 0);
            ASSERT_TRUE(set.runAll());
            EXPECT_EQ(0, t.result);
            EXPECT_TRUE(t.sink.exact()) << t.sink.mismatch();
        } else {
            QZ_HTTP::KvDownloader downloader(&config);
            QZ_HTTP::KvRequest request(QZ_HTTP::KvSimpleString(url.c_str()));
            QZ_HTTP::KvResponse response;
            qztest::CheckedSink sink(&expected);
            watch(sink, server.port(), static_cast<long long>(size), seen);
            EXPECT_EQ(0, downloader.perform(request, response, sink, kTimeOut));
            EXPECT_TRUE(sink.exact()) << sink.mismatch();
        }
        ASSERT_EQ(1u, seen.first.size());
        if (c.large)
            EXPECT_GE(seen.first[0], megabyteStart);
        else
            EXPECT_LT(seen.first[0], megabyteStart);
    }
}

// Unlike a fixed buffer, a started one goes on growing: over a large body read at once the
// kernel grows it past its start, as it grows the system's.
TEST(ReceiveStart, TheBufferStillGrowsFromItsStart) {
    long const largest = tcpRmemLargest();
    ASSERT_GT(largest, 1 << 20) << "net.ipv4.tcp_rmem lets no buffer grow past 1 MiB";
    HttpServer server(qztest::patternHandler());
    ASSERT_TRUE(server.listening());
    size_t const size = 32 << 20;
    std::string const expected = qztest::patternBytes(size, 6);
    KvDownloaderConfig config;
    config.setReceiveStart(256 << 10);
    QZ_HTTP::KvDownloader downloader(&config);
    QZ_HTTP::KvRequest request(
        QZ_HTTP::KvSimpleString(server.url(qztest::patternPath(6, size)).c_str()));
    QZ_HTTP::KvResponse response;
    qztest::CheckedSink sink(&expected);
    Seen seen;
    watch(sink, server.port(), static_cast<long long>(size), seen);
    EXPECT_EQ(0, downloader.perform(request, response, sink, kTimeOut));
    EXPECT_TRUE(sink.exact()) << sink.mismatch();
    ASSERT_EQ(1u, seen.first.size());
    ASSERT_EQ(1u, seen.late.size());
    EXPECT_GE(seen.first[0], 2L * (256 << 10));
    EXPECT_GT(seen.late[0], seen.first[0]);
}

TEST(ReceiveStart, NegativeValuesMeanTheDefault) {
    KvDownloaderConfig config;
    EXPECT_EQ(-1, config.getReceiveStart());
    config.setReceiveStart(1 << 20);
    EXPECT_EQ(1 << 20, config.getReceiveStart());
    config.setReceiveStart(-7);
    EXPECT_EQ(-1, config.getReceiveStart());
    config.setReceiveStart(0);
    EXPECT_EQ(0, config.getReceiveStart());
}
