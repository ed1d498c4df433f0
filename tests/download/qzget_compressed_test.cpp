// qzget --compressed against nginx's gzip: the file written is the decoded body, and
// -w '%{size_download}' counts the bytes as they came (after the chunked framing, before the
// gzip decoding), the figure curl prints for the same request. Without the option no
// Accept-Encoding goes out and the body comes as it is.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "support/EncodingPeers.h"
#include "support/Nginx.h"
#include "support/PeerProcess.h"
#include "support/QzgetRunner.h"

namespace {

std::string page() {
    std::string text;
    for (int i = 0; text.size() < 200000; ++i) text += "line " + std::to_string(i) + " of a page\n";
    return text;
}

TEST(QzgetCompressed, WritesTheDecodedBodyAndCountsTheWireBytesAsCurl) {
    QZ_REQUIRE_PEER(qztest::Nginx::binary());
    std::string const curl = qztest::findProgram("curl");
    QZ_REQUIRE_PEER(curl);
    ASSERT_FALSE(qztest::qzgetPath().empty()) << "qzget was not built";
    qztest::Nginx nginx;
    qztest::enableNginxGzip(nginx);
    nginx.addHttpConfig("log_format qzenc '$request [$http_accept_encoding]';");
    nginx.addServerConfig("access_log " + nginx.dir() + "/enc.log qzenc;");
    std::string const plain = page();
    ASSERT_TRUE(nginx.addFile("/page.txt", plain));
    ASSERT_TRUE(nginx.start()) << nginx.errorLog();
    std::string const dir = qztest::makeTempDir("qz-qzget-gzip");
    std::string const url = nginx.url("/page.txt");

    qztest::QzgetRun ours =
        qztest::runQzget(dir, "-s --compressed -o ours.txt -w '%{size_download}' " + url);
    ASSERT_EQ(0, ours.exitCode) << ours.err;
    EXPECT_TRUE(qztest::readFile(dir + "/ours.txt") == plain);
    std::string const curlLine = "cd '" + dir + "' && " + curl +
                                 " -s --compressed -o curl.txt -w '%{size_download}' " + url +
                                 " > curl.out";
    ASSERT_EQ(0, std::system(curlLine.c_str()));
    EXPECT_TRUE(qztest::readFile(dir + "/curl.txt") == plain);
    EXPECT_EQ(qztest::readFile(dir + "/curl.out"), ours.out);
    EXPECT_LT(std::stoll(ours.out), static_cast<long long>(plain.size()) / 4) << ours.out;

    qztest::QzgetRun raw = qztest::runQzget(dir, "-s -o raw.txt -w '%{size_download}' " + url);
    ASSERT_EQ(0, raw.exitCode) << raw.err;
    EXPECT_TRUE(qztest::readFile(dir + "/raw.txt") == plain);
    EXPECT_EQ(std::to_string(plain.size()), raw.out);

    std::string const log = nginx.logOnceWritten("enc.log", 3);
    EXPECT_NE(std::string::npos, log.find("HTTP/1.1 [gzip, deflate, br, zstd]\n")) << log;
    EXPECT_NE(std::string::npos, log.find("HTTP/1.1 [-]\n")) << log;
    qztest::removeTree(dir);
}

}  // namespace
