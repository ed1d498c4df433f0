// Bodies past 2 and 4 GiB are read to their ends with their exact byte counts, by
// KvDownloader::get and by qzget. They move gigabytes over loopback, so they run
// only when QZHTTP_LONG_TESTS is set (scripts/test sets it for one build).

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "download/KvDownloader.h"
#include "download/KvDownloaderConfig.h"
#include "support/PeerProcess.h"
#include "support/QzgetRunner.h"
#include "support/ScriptedServer.h"

using namespace QZ_HTTP;
using qztest::ScriptedServer;
using qztest::ServerScript;

namespace {

const long long kMiB = 1LL << 20;
const long long kGiB = 1LL << 30;

bool longTestsWanted() {
    char const* v = std::getenv("QZHTTP_LONG_TESTS");
    return v != nullptr && *v != '\0' && std::string(v) != "0";
}

// One MiB whose bytes tell their position within it.
std::string const& block() {
    static std::string const b = [] {
        std::string s(kMiB, '\0');
        for (size_t i = 0; i < s.size(); ++i) s[i] = static_cast<char>(i * 13 + i / 251);
        return s;
    }();
    return b;
}

std::string url(ScriptedServer const& s) {
    return "http://127.0.0.1:" + std::to_string(s.port()) + "/big.bin";
}

// Content-Length body of `mib` MiB.
ServerScript lengthBody(long long mib) {
    return ServerScript()
        .waitFor("\r\n\r\n")
        .send("HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(mib * kMiB) + "\r\n\r\n")
        .sendRepeated(block(), mib)
        .close();
}

// Chunked body of `mib` MiB in one chunk, so that the chunk size itself is past 32 bits.
ServerScript chunkedBody(long long mib) {
    char size[32];
    std::snprintf(size, sizeof size, "%llx\r\n", mib * kMiB);
    return ServerScript()
        .waitFor("\r\n\r\n")
        .send(std::string("HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n") + size)
        .sendRepeated(block(), mib)
        .send("\r\n0\r\n\r\n")
        .close();
}

class LargeBody : public ::testing::Test {
protected:
    void SetUp() override {
        if (!longTestsWanted()) GTEST_SKIP() << "set QZHTTP_LONG_TESTS=1 to run";
    }

    // get with a 1 MiB buffer: the count covers the bytes that did not fit.
    void expectGet(ServerScript const& script, long long expected) {
        ScriptedServer server(script);
        KvDownloaderConfig config;
        KvDownloader d(&config);
        std::vector<unsigned char> buffer(kMiB);
        long long bodyBytes = -1;
        int rc = d.get(KvSimpleString(url(server).c_str()), buffer.data(),
                       static_cast<int>(buffer.size()), 10, bodyBytes);
        EXPECT_EQ(0, rc);
        EXPECT_EQ(expected, bodyBytes);
        EXPECT_TRUE(std::string(buffer.begin(), buffer.end()) == block());
    }
};

TEST_F(LargeBody, ThreeGiBWithContentLength) { expectGet(lengthBody(3 * 1024), 3 * kGiB); }

TEST_F(LargeBody, FourAndAHalfGiBChunked) { expectGet(chunkedBody(4608), 4 * kGiB + kGiB / 2); }

#ifdef QZ_HAVE_QZGET
// qzget writes every byte: its standard output is counted here.
TEST_F(LargeBody, QzgetWritesThreeGiB) {
    QZ_REQUIRE_QZGET();
    std::string const qzget = qztest::qzgetPath();
    ScriptedServer server(lengthBody(3 * 1024));
    std::string const cmd = qzget + " -s -m 10 " + url(server);
    FILE* out = popen(cmd.c_str(), "r");
    ASSERT_NE(nullptr, out);
    std::vector<char> piece(kMiB);
    long long total = 0;
    size_t n;
    while ((n = std::fread(piece.data(), 1, piece.size(), out)) > 0) total += n;
    EXPECT_EQ(0, pclose(out));
    EXPECT_EQ(3 * kGiB, total);
}
#endif

}  // namespace
