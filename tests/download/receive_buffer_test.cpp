// KvDownloaderConfig::setReceiveBuffer: the connection a transfer opens has that socket
// receive buffer. What the kernel holds is read with ss (iproute2) while the body arrives:
// it reports twice the size asked for (socket(7): the kernel doubles it for its own
// bookkeeping), at most twice net.core.rmem_max.

#include <gtest/gtest.h>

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
