// Compressed bodies from real servers through the public calls with setAcceptEncoding(1):
// nginx's gzip filter (chunked), Apache's mod_brotli and mod_deflate (br, or gzip when the
// caller's line asks only for it), a resumed save from nginx (the range goes out asking for
// identity, as nginx's log shows), two encoded bodies over one kept connection (nginx's
// $connection), and the default, which sends no Accept-Encoding line. Expected bodies are
// the files the tests wrote.

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "download/KvDownloader.h"
#include "download/KvDownloaderConfig.h"
#include "download/KvMulti.h"
#include "http/KvContentDecoder.h"
#include "http/KvRequest.h"
#include "http/KvResponse.h"
#include "support/EncodingPeers.h"
#include "support/KeepSink.h"
#include "support/Nginx.h"
#include "support/PeerProcess.h"

using namespace QZ_HTTP;

namespace {

const unsigned int kTimeOut = 20;
// nginx writes a log line once its response has gone out: a few seconds at most.
const int kLogWaitMs = 5000;

std::string page(size_t n, int seed = 0) {
    std::string s;
    for (int i = 0; s.size() < n; ++i)
        s += "line " + std::to_string(i * 3 + seed) + " of a page served compressed\n";
    s.resize(n);
    return s;
}

using qztest::KeepSink;

// nginx with gzip for *.txt and a log of what each request asked for:
// "ACCEPT-ENCODING|RANGE|STATUS|CONNECTION|CONTENT-ENCODING".
class EncodingDownloadNginx : public ::testing::Test {
protected:
    void SetUp() override {
        QZ_REQUIRE_PEER(qztest::Nginx::binary());
        qztest::enableNginxGzip(nginx);
        // log_format belongs to nginx's http block and access_log to a server block, hence the two
        // different calls, both made before start(). The order of the variables is what field()
        // counts on: 0 is Accept-Encoding, 1 Range, 2 the status, 3 the connection, 4 the
        // response's Content-Encoding. nginx writes "-" for a header that is absent, which the
        // tests compare against.
        nginx.addHttpConfig(
            "log_format qzenc '$http_accept_encoding|$http_range|$status|$connection|"
            "$sent_http_content_encoding';");
        nginx.addServerConfig("access_log " + nginx.dir() + "/enc.log qzenc;");
        ASSERT_TRUE(nginx.addFile("/page.txt", plain));
        ASSERT_TRUE(nginx.start()) << nginx.errorLog();
    }

    // The log's lines, once there are at least n.
    std::vector<std::string> log(size_t n) {
        std::vector<std::string> lines;
        // Waits in steps of 20 ms until n lines are there. When the time runs out it returns what
        // it has, so callers must check the size before they index. More than n lines can come
        // back too, and the tests' exact counts would then catch an extra request.
        for (int waited = 0; waited <= kLogWaitMs; waited += 20) {
            // The whole log is read again on every pass, so lines from the previous pass must go
            // or they would be counted twice.
            lines.clear();
            std::string text = qztest::readFile(nginx.dir() + "/enc.log");
            // Only text ended by a newline counts as a line; one that nginx has half written is
            // left for the next pass.
            for (size_t at = 0, nl; (nl = text.find('\n', at)) != std::string::npos; at = nl + 1)
                lines.push_back(text.substr(at, nl - at));
            if (lines.size() >= n) break;
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        return lines;
    }

    // Skips i bars and returns the text up to the next one. For "gzip|-|200|7|gzip" and i = 2, at
    // moves from 0 to 5 to 7, the next bar is at 10, and the result is "200". For the last field
    // find() gives npos and substr() stops at the end of the line. i must stay within 0 to 4: past
    // the last bar, npos + 1 wraps to 0 and the search starts over.
    static std::string field(std::string const& line, int i) {
        size_t at = 0;
        for (int k = 0; k < i; ++k) at = line.find('|', at) + 1;
        return line.substr(at, line.find('|', at) - at);
    }

    std::string url() const { return nginx.url("/page.txt"); }

    // gtest builds a new fixture object for each test, so the line counts a test expects from
    // log() cover its own requests alone.
    qztest::Nginx nginx;
    std::string const plain = page(400000);
};

TEST_F(EncodingDownloadNginx, EveryCallDecodesTheChunkedGzipBody) {
    KvDownloaderConfig config;
    config.setAcceptEncoding(1);
    KvDownloader d(&config);
    KvSimpleString const u(url().c_str());

    KvRequest request(u);
    KvResponse response;
    KeepSink performed;
    ASSERT_EQ(0, d.perform(request, response, performed, kTimeOut));
    EXPECT_EQ("gzip", std::string(response.getHeader("Content-Encoding").c_str()));
    // The gzip filter compresses while it sends and can't state the length beforehand, so the body
    // comes in chunks.
    EXPECT_EQ("chunked", std::string(response.getHeader("Transfer-Encoding").c_str()));
    EXPECT_TRUE(performed.got == plain);
    // The two counters differ on purpose: body bytes are counted after decoding (400000 here),
    // wire bytes before it. A wire count under 100000 proves that the body really travelled
    // compressed.
    EXPECT_EQ(static_cast<long long>(plain.size()), response.getBodyBytes());
    EXPECT_GT(response.getWireBytes(), 0);
    EXPECT_LT(response.getWireBytes(), static_cast<long long>(plain.size() / 4));

    // The buffer has to hold the decoded body, not the compressed one. The ten spare bytes keep
    // the body from filling it exactly, and bodyBytes tells how much of it is valid.
    std::vector<unsigned char> buffer(plain.size() + 10, '#');
    long long bodyBytes = 0;
    EXPECT_EQ(0, d.get(u, buffer.data(), static_cast<int>(buffer.size()), kTimeOut, bodyBytes));
    EXPECT_EQ(static_cast<long long>(plain.size()), bodyBytes);
    EXPECT_TRUE(std::string(buffer.begin(), buffer.begin() + plain.size()) == plain);

    std::vector<unsigned char> body;
    EXPECT_EQ(0, d.get(u, body, kTimeOut));
    EXPECT_TRUE(std::string(body.begin(), body.end()) == plain);

    KeepSink streamed;
    EXPECT_EQ(0, d.stream(u, kTimeOut, streamed, bodyBytes));
    EXPECT_TRUE(streamed.got == plain);

    std::string dir = qztest::makeTempDir("qz-enc-nginx");
    EXPECT_EQ(0, d.save(u, (dir + "/page.txt").c_str(), kTimeOut, bodyBytes, 0));
    EXPECT_TRUE(qztest::readFile(dir + "/page.txt") == plain);
    qztest::removeTree(dir);

    // Five requests, each offered every coding and answered with gzip.
    std::vector<std::string> const lines = log(5);
    ASSERT_EQ(5u, lines.size());
    // The comparison below is exact, so the order of the codings matters: with both optional
    // decoders built, the line is "gzip, deflate, br, zstd". A coding this build can't decode must
    // not be offered.
    std::string offered = "gzip, deflate";
    if (KvContentDecoder::isBuilt(KvContentDecoder::Brotli)) offered += ", br";
    if (KvContentDecoder::isBuilt(KvContentDecoder::Zstd)) offered += ", zstd";
    for (std::string const& line : lines) {
        EXPECT_EQ(offered, field(line, 0)) << line;
        EXPECT_EQ("gzip", field(line, 4)) << line;
    }
}

TEST_F(EncodingDownloadNginx, ResumeAsksForIdentityAndAppendsTheRest) {
    std::string dir = qztest::makeTempDir("qz-enc-resume");
    std::string const path = dir + "/page.txt";
    // Splits the file at an offset that is no round number: the request must ask for
    // "bytes=123457-" and 276543 bytes are left to fetch.
    size_t const have = 123457;
    ASSERT_TRUE(qztest::writeFile(path, plain.substr(0, have)));
    KvDownloaderConfig config;
    config.setAcceptEncoding(1);
    KvDownloader d(&config);
    long long bodyBytes = 0;
    EXPECT_EQ(0, d.save(KvSimpleString(url().c_str()), path.c_str(), kTimeOut, bodyBytes, 1));
    // On a resume, bodyBytes counts only what was appended, not the length of the finished file.
    EXPECT_EQ(static_cast<long long>(plain.size() - have), bodyBytes);
    EXPECT_TRUE(qztest::readFile(path) == plain);
    qztest::removeTree(dir);
    std::vector<std::string> const lines = log(1);
    ASSERT_EQ(1u, lines.size());
    // Offsets in a Range refer to the encoded form of a body. The bytes on disk are plain text, so
    // a piece of a gzip body could not be appended to them; asking for identity keeps both in the
    // same units, although the config turns encodings on.
    EXPECT_EQ("identity", field(lines[0], 0)) << lines[0];
    EXPECT_EQ("bytes=" + std::to_string(have) + "-", field(lines[0], 1)) << lines[0];
    EXPECT_EQ("206", field(lines[0], 2)) << lines[0];
    EXPECT_EQ("-", field(lines[0], 4)) << lines[0];
}

TEST_F(EncodingDownloadNginx, KeptConnectionAfterEncodedBodies) {
    KvDownloaderConfig config;
    config.setAcceptEncoding(1);
    config.setKeepAlive(1);
    // One downloader has to serve both requests, since the kept connection is expected to carry
    // over from the first call to the second.
    KvDownloader d(&config);
    for (int i = 0; i < 2; ++i) {
        std::vector<unsigned char> body;
        EXPECT_EQ(0, d.get(KvSimpleString(url().c_str()), body, kTimeOut));
        EXPECT_TRUE(std::string(body.begin(), body.end()) == plain);
        // The first request (i = 0) opens the connection and must report 0, the second must report
        // 1.
        EXPECT_EQ(i, d.isLastReused());
    }
    std::vector<std::string> const lines = log(2);
    ASSERT_EQ(2u, lines.size());
    // $connection is nginx's serial number for a connection, so equal values show from the
    // server's side that both requests shared one. That works only if the first body was read to
    // the end of its last chunk; leftover bytes would be taken for the start of the next response.
    EXPECT_EQ(field(lines[0], 3), field(lines[1], 3));
    EXPECT_EQ("gzip", field(lines[1], 4));
}

TEST_F(EncodingDownloadNginx, DefaultSendsNoAcceptEncodingAndGetsThePlainFile) {
    KvDownloaderConfig config;
    KvDownloader d(&config);
    std::vector<unsigned char> body;
    EXPECT_EQ(0, d.get(KvSimpleString(url().c_str()), body, kTimeOut));
    EXPECT_TRUE(std::string(body.begin(), body.end()) == plain);
    std::vector<std::string> const lines = log(1);
    ASSERT_EQ(1u, lines.size());
    // "-" here means that the request had no Accept-Encoding line at all, not that it had one
    // naming identity.
    EXPECT_EQ("-", field(lines[0], 0)) << lines[0];
    EXPECT_EQ("-", field(lines[0], 4)) << lines[0];
}

TEST_F(EncodingDownloadNginx, MultiDecodesSeveralAtOnce) {
    KvDownloaderConfig config;
    config.setAcceptEncoding(1);
    KvMulti multi(&config);
    struct Transfer {
        KvRequest request;
        KvResponse response;
        KeepSink sink;
        // Stays -1 if the callback never runs, so a transfer that was not reported fails the check
        // for 0.
        int result = -1;
    };
    // The vector gets its full size here and must not grow afterwards: the callbacks hold
    // references to its elements, and a reallocation would leave them dangling.
    std::vector<Transfer> transfers(4);
    for (Transfer& t : transfers) {
        t.request.setURL(KvSimpleString(url().c_str()));
        multi.add(t.request, t.response, t.sink, kTimeOut, [&t](int result) { t.result = result; });
    }
    // Drives all four transfers from this one thread; the callbacks set the results, which are
    // read only after the loop has ended.
    while (multi.run(-1) > 0) {
    }
    for (Transfer const& t : transfers) {
        EXPECT_EQ(0, t.result);
        EXPECT_TRUE(t.sink.got == plain) << t.sink.got.size();
        EXPECT_EQ("gzip", std::string(t.response.getHeader("Content-Encoding").c_str()));
        EXPECT_LT(t.response.getWireBytes(), static_cast<long long>(plain.size() / 4));
    }
}

// Apache answers br to the library's line (which offers it) and gzip to a caller's line
// that offers gzip alone; both come out as the file.
TEST(EncodingDownloadApache, BrOrGzipAsOffered) {
    QZ_REQUIRE_PEER(qztest::ApacheCompress::binary());
    ASSERT_EQ("", qztest::ApacheCompress::missingModules());
    qztest::ApacheCompress apache;
    std::string const plain = page(300000, 1);
    ASSERT_TRUE(apache.addFile("/page.txt", plain));
    ASSERT_TRUE(apache.start()) << apache.errorLog();
    bool const br = KvContentDecoder::isBuilt(KvContentDecoder::Brotli);
    struct Case {
        char const* callersLine;  // nullptr: the library's
        char const* coding;
    } const cases[] = {{nullptr, br ? "br" : "gzip"}, {"gzip", "gzip"}, {"br", "br"}};
    KvDownloaderConfig config;
    config.setAcceptEncoding(1);
    for (Case const& c : cases) {
        if (std::string(c.coding) == "br" && !br) continue;
        SCOPED_TRACE(c.callersLine ? c.callersLine : "the library's line");
        KvDownloader d(&config);
        KvRequest request(KvSimpleString(apache.url("/page.txt").c_str()));
        // The caller's value has to take the place of the library's line. If the library's offer
        // went out as well, Apache could choose br and the "gzip" case would fail.
        if (c.callersLine) request.setHeader("Accept-Encoding", c.callersLine);
        KvResponse response;
        KeepSink sink;
        ASSERT_EQ(0, d.perform(request, response, sink, kTimeOut)) << apache.errorLog();
        EXPECT_EQ(c.coding, std::string(response.getHeader("Content-Encoding").c_str()));
        EXPECT_TRUE(sink.got == plain) << sink.got.size();
        EXPECT_EQ(static_cast<long long>(plain.size()), response.getBodyBytes());
        EXPECT_LT(response.getWireBytes(), static_cast<long long>(plain.size() / 4));
    }
    // get and save take the same br body.
    KvDownloader d(&config);
    std::vector<unsigned char> body;
    EXPECT_EQ(0, d.get(KvSimpleString(apache.url("/page.txt").c_str()), body, kTimeOut));
    EXPECT_TRUE(std::string(body.begin(), body.end()) == plain);
    std::string dir = qztest::makeTempDir("qz-enc-apache");
    long long bodyBytes = 0;
    // The file on disk must hold decoded text, and bodyBytes the decoded size of 300000 rather
    // than the size of the br body.
    EXPECT_EQ(0, d.save(KvSimpleString(apache.url("/page.txt").c_str()),
                        (dir + "/page.txt").c_str(), kTimeOut, bodyBytes, 0));
    EXPECT_TRUE(qztest::readFile(dir + "/page.txt") == plain);
    EXPECT_EQ(static_cast<long long>(plain.size()), bodyBytes);
    qztest::removeTree(dir);
}

}  // namespace
