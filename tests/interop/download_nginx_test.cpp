// Downloads from Debian's nginx on loopback: static files of several sizes,
// a 404, a 302 and a chunked response (ssi on), through KvDownloader::get and
// through the connection and its body stream.

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "auth_peers.h"
#include "download/KvDownloader.h"
#include "download/KvDownloaderConfig.h"
#include "http/KvURL.h"
#include "http/KvURLConnection.h"
#include "net/KvChunkedInputSocketStream.h"
#include "net/KvInputStream.h"
#include "support/Nginx.h"

using namespace QZ_HTTP;
using qztest::randomBytes;

namespace {

// Checks downloads against an nginx that the fixture fills, configures and starts anew for each
// test. Two routes are exercised: KvDownloader::get writes into a caller's buffer and reports a
// status, while streamBody opens a connection and drains its body stream block by block. The
// expected bytes stay in the fixture, so results are compared with what was handed to nginx.
const unsigned int kTimeOut = 5;

// Text without SSI directives, so that nginx passes it through unchanged.
std::string textLines(size_t n) {
    std::string s;
    // Whole lines are added until n is reached or passed, then resize cuts the surplus. For n = 20
    // the first line gives 19 bytes, the second makes 38, and the cut leaves 20.
    for (int i = 0; s.size() < n; ++i) s += "line " + std::to_string(i) + " of the page\n";
    s.resize(n);
    return s;
}

// Reads a whole body through the connection API; empty optional-like flag on failure.
bool streamBody(std::string const& url, KvDownloaderConfig& config, std::string& body,
                bool& chunked, int& error) {
    std::unique_ptr<KvURL> u(KvURL::create(KvSimpleString(url.c_str()), 1));
    if (!u) return false;
    // Declared after the URL and before the stream, so destruction runs stream, connection, URL.
    std::unique_ptr<KvURLConnection> c(u->openConnection(&config));
    c->setSocketTimeOut(kTimeOut);
    if (!c->connect()) {
        // The only place that sets error: with a null URL or a bad read the caller's value stays,
        // so a printed 0 points to one of those.
        error = c->getLastError();
        return false;
    }
    std::unique_ptr<KvInputStream> in(c->getInputStream());
    // The class of the returned stream tells whether the connection chose chunked decoding.
    chunked = dynamic_cast<KvChunkedInputSocketStream*>(in.get()) != nullptr;
    char block[8192];
    while (!in->eof()) {
        in->read(block, sizeof block);
        // A read may deliver less than the block, so only gcount() bytes count. They are kept even
        // when the check below then reports failure.
        body.append(block, static_cast<size_t>(in->gcount()));
        if (in->bad()) return false;
    }
    return true;
}

class NginxDownload : public ::testing::Test {
protected:
    void SetUp() override {
        QZ_REQUIRE_PEER(qztest::Nginx::binary());
        // LargeFileStreamsThroughTheConnection takes its file as files[2], so the order matters.
        // Its 17 extra bytes make the size no multiple of streamBody's 8192-byte block.
        files = {{"/empty.bin", ""},
                 {"/data/3000.bin", randomBytes(3000, 1)},
                 {"/data/big.bin", randomBytes(5 * 1024 * 1024 + 17, 2)}};
        for (auto const& f : files) ASSERT_TRUE(nginx.addFile(f.first, f.second));
        page = textLines(135 * 1024);
        ASSERT_TRUE(nginx.addFile("/ssi/page.html", page));
        nginx.addServerConfig("location /ssi/ { ssi on; }");
        nginx.addServerConfig("location = /old { return 302 /data/3000.bin; }");
        ASSERT_TRUE(nginx.start()) << nginx.errorLog();
    }

    qztest::Nginx nginx;
    std::vector<std::pair<std::string, std::string>> files;
    std::string page;
    KvDownloaderConfig config;
};

TEST_F(NginxDownload, StaticFilesArriveByteForByte) {
    KvDownloader downloader(&config);
    for (auto const& f : files) {
        SCOPED_TRACE(f.first);
        // The 64 spare bytes hold a known pattern. The empty file thus still has a buffer, and its
        // check falls on buffer[0].
        std::vector<unsigned char> buffer(f.second.size() + 64, 0xEE);
        long long bodyBytes = -1;
        int result = downloader.get(KvSimpleString(nginx.url(f.first).c_str()), buffer.data(),
                                    static_cast<int>(buffer.size()), kTimeOut, bodyBytes);
        ASSERT_EQ(0, result);
        EXPECT_EQ(static_cast<long long>(f.second.size()), bodyBytes);
        EXPECT_EQ(f.second, std::string(buffer.begin(), buffer.begin() + f.second.size()));
        EXPECT_EQ(0xEE, buffer[f.second.size()]);  // nothing written past the body
    }
}

TEST_F(NginxDownload, LargeFileStreamsThroughTheConnection) {
    std::string body;
    // Starts as the opposite of the expected value, so a flag that was never set fails the test.
    bool chunked = true;
    int error = 0;
    ASSERT_TRUE(streamBody(nginx.url("/data/big.bin"), config, body, chunked, error)) << error;
    EXPECT_FALSE(chunked);
    EXPECT_TRUE(body == files[2].second);
}

TEST_F(NginxDownload, ErrorStatusesAreResults) {
    KvDownloader downloader(&config);
    unsigned char buffer[16];
    EXPECT_EQ(404, downloader.get(KvSimpleString(nginx.url("/missing.bin").c_str()), buffer,
                                  sizeof buffer, kTimeOut));
    // The target of /old exists, so getting 302 here shows that the redirect is returned, not
    // followed.
    EXPECT_EQ(302, downloader.get(KvSimpleString(nginx.url("/old").c_str()), buffer, sizeof buffer,
                                  kTimeOut));
}

TEST_F(NginxDownload, ChunkedResponseIsDecoded) {
    std::string body;
    bool chunked = false;
    int error = 0;
    ASSERT_TRUE(streamBody(nginx.url("/ssi/page.html"), config, body, chunked, error)) << error;
    EXPECT_TRUE(chunked);
    EXPECT_TRUE(body == page);
}

}  // namespace
