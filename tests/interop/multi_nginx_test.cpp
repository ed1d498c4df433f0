// KvMulti against nginx: 1000 transfers of files of assorted sizes (0 bytes to 3 MiB)
// with at most 50 connections at once, every body byte for byte. nginx logs each request
// with its connection's number and the count of client connections open at that moment
// ($connection, $connections_active): never more than 50, one connection per transfer
// without keep-alive, and fewer connections than transfers with it.

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "download/KvDownloaderConfig.h"
#include "download/KvMulti.h"
#include "support/MultiTransfers.h"
#include "support/Nginx.h"
#include "support/TimeScale.h"

using QZ_HTTP::KvDownloaderConfig;
using QZ_HTTP::KvMulti;
using qztest::Transfer;
using qztest::TransferSet;

namespace {

const int kTransfers = 1000;
const int kMaxConnections = 50;
const unsigned int kTimeOut = 30;

// The sizes of the files, cycled through by the transfers.
std::vector<size_t> fileSizes() {
    std::vector<size_t> sizes = {
        0,     1,      2,      100,    1023,   1024,           1025,     4095,
        4096,  4097,   8191,   16384,  16385,  32768,          65535,    65536,
        65537, 100000, 131072, 262143, 500000, (1u << 20) + 1, 2u << 20, (3u << 20) + 7};
    for (size_t i = 0; sizes.size() < 40; ++i) sizes.push_back(777 * i + 13);
    return sizes;
}

struct KeepCase {
    char const* name;
    int keepAlive;
};

void PrintTo(KeepCase const& c, std::ostream* os) { *os << c.name; }

class MultiNginx : public ::testing::TestWithParam<KeepCase> {};

TEST_P(MultiNginx, ThousandTransfersUnderFiftyConnections) {
    QZ_REQUIRE_PEER(qztest::Nginx::binary());
    qztest::Nginx nginx;
    std::vector<std::string> files;
    std::vector<size_t> const sizes = fileSizes();
    for (size_t i = 0; i < sizes.size(); ++i) {
        files.push_back(qztest::patternBytes(sizes[i], static_cast<unsigned>(i) + 500));
        ASSERT_TRUE(nginx.addFile("/f/" + std::to_string(i) + ".bin", files.back()));
    }
    nginx.addHttpConfig(
        "log_format qzmulti '$connection $connections_active $connection_requests $status "
        "$request';");
    nginx.addServerConfig("access_log " + nginx.dir() + "/multi.log qzmulti;");
    ASSERT_TRUE(nginx.start()) << nginx.errorLog();

    KvDownloaderConfig config;
    config.setKeepAlive(GetParam().keepAlive);
    KvMulti multi(&config);
    multi.setMaxPerHost(0);
    multi.setMaxConnections(kMaxConnections);
    TransferSet set(multi);
    for (int i = 0; i < kTransfers; ++i) {
        size_t const f = static_cast<size_t>(i) % files.size();
        set.add(nginx.url("/f/" + std::to_string(f) + ".bin"), &files[f], kTimeOut);
    }
    ASSERT_TRUE(set.runAll(300 * qztest::timeScale()));
    int exact = 0;
    for (size_t i = 0; i < set.size(); ++i) {
        Transfer& t = set[i];
        if (t.doneCalls == 1 && t.result == 0 && t.response.getStatus() == 200 && t.sink.exact())
            ++exact;
        else
            ADD_FAILURE() << t.describe();
    }
    EXPECT_EQ(kTransfers, exact);

    // "CONNECTION ACTIVE REQUESTS-ON-IT STATUS GET /f/N.bin HTTP/1.1"
    std::vector<std::string> lines;
    for (int waited = 0; waited < 5000; waited += 50) {
        lines.clear();
        std::istringstream log(qztest::readFile(nginx.dir() + "/multi.log"));
        std::string line;
        while (std::getline(log, line))
            if (line.find(" GET /f/") != std::string::npos) lines.push_back(line);
        if (lines.size() >= static_cast<size_t>(kTransfers)) break;
        usleep(50 * 1000);
    }
    ASSERT_EQ(static_cast<size_t>(kTransfers), lines.size());
    std::set<long long> connections;
    int mostActive = 0;
    for (std::string const& line : lines) {
        std::istringstream fields(line);
        long long connection = 0;
        int active = 0;
        fields >> connection >> active;
        connections.insert(connection);
        mostActive = std::max(mostActive, active);
    }
    EXPECT_LE(mostActive, kMaxConnections);
    // The limit was used, not a smaller one (the default per host, say).
    EXPECT_GT(mostActive, kMaxConnections / 2);
    if (GetParam().keepAlive) {
        EXPECT_LT(connections.size(), static_cast<size_t>(kTransfers));
    } else {
        EXPECT_EQ(static_cast<size_t>(kTransfers), connections.size());
    }
}

INSTANTIATE_TEST_SUITE_P(KeepAlive, MultiNginx,
                         ::testing::Values(KeepCase{"Off", 0}, KeepCase{"On", 1}),
                         [](auto const& info) { return std::string(info.param.name); });

}  // namespace
