// KvDownloader::save and redirects against Debian's nginx on loopback: real ranges
// (206 from several points, 416 for a whole file), a location that ignores Range, nginx's
// own redirects, a redirect from http to https, and the mode and link of a replaced or
// resumed file.

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include "auth_peers.h"
#include "download/KvDownloader.h"
#include "download/KvDownloaderConfig.h"
#include "support/Nginx.h"
#include "support/ScriptedServer.h"
#include "support/TestCertificates.h"

using namespace QZ_HTTP;
using qztest::randomBytes;

namespace {

const unsigned int kTimeOut = 5;

std::string readFile(std::string const& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

void writeFile(std::string const& path, std::string const& bytes) {
    std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
}

class NginxResume : public ::testing::Test {
protected:
    void SetUp() override {
        QZ_REQUIRE_PEER(qztest::Nginx::binary());
        char pattern[] = "/tmp/qz-resume-XXXXXX";
        ASSERT_NE(nullptr, ::mkdtemp(pattern));
        dir = pattern;
        path = dir + "/out.bin";
        ASSERT_TRUE(nginx.addFile("/data.bin", data));
        ASSERT_TRUE(nginx.addFile("/plain/data.bin", data));
        // max_ranges 0 makes nginx answer every Range with the whole file (200).
        nginx.addServerConfig("location /plain/ { max_ranges 0; }");
        nginx.addServerConfig("location = /old { return 301 /data.bin; }");
        nginx.addServerConfig("location = /older { return 302 /old; }");
        ASSERT_TRUE(nginx.start()) << nginx.errorLog();
    }
    void TearDown() override {
        std::error_code ignored;
        if (!dir.empty()) std::filesystem::remove_all(dir, ignored);
    }

    int save(std::string const& url, int resume) {
        KvDownloader d(&config);
        return d.save(KvSimpleString(url.c_str()), path.c_str(), kTimeOut, bytes, resume);
    }

    qztest::Nginx nginx;
    KvDownloaderConfig config;
    std::string const data = randomBytes(1024 * 1024 + 77, 7);
    std::string dir, path;
    long long bytes = -1;
};

TEST_F(NginxResume, RangesFromSeveralPoints) {
    for (size_t have : {size_t(1), size_t(4096), size_t(512 * 1024 + 3), data.size() - 1}) {
        SCOPED_TRACE("file of " + std::to_string(have) + " bytes");
        writeFile(path, data.substr(0, have));
        ASSERT_EQ(0, save(nginx.url("/data.bin"), 1)) << nginx.errorLog();
        EXPECT_EQ(static_cast<long long>(data.size() - have), bytes);
        EXPECT_TRUE(readFile(path) == data);
    }
}

TEST_F(NginxResume, AWholeFileGets416AndStaysAsItIs) {
    writeFile(path, data);
    EXPECT_EQ(0, save(nginx.url("/data.bin"), 1));
    EXPECT_EQ(0, bytes);
    EXPECT_TRUE(readFile(path) == data);
    // A file longer than the server's: 416 with another total, the file untouched.
    writeFile(path, data + "x");
    EXPECT_EQ(416, save(nginx.url("/data.bin"), 1));
    EXPECT_TRUE(readFile(path) == data + "x");
}

TEST_F(NginxResume, AServerThatIgnoresRangeGives34) {
    std::string const have = data.substr(0, 1000);
    writeFile(path, have);
    EXPECT_EQ(34, save(nginx.url("/plain/data.bin"), 1));
    EXPECT_TRUE(readFile(path) == have);
    // A plain save of the same location replaces the file.
    EXPECT_EQ(0, save(nginx.url("/plain/data.bin"), 0));
    EXPECT_TRUE(readFile(path) == data);
}

TEST_F(NginxResume, NginxRedirectsAreFollowedOnlyWhenAsked) {
    EXPECT_EQ(302, save(nginx.url("/older"), 0));
    EXPECT_FALSE(std::filesystem::exists(path));
    config.setFollowRedirects(1);
    EXPECT_EQ(33, save(nginx.url("/older"), 0));
    config.setFollowRedirects(2);
    KvDownloader d(&config);
    ASSERT_EQ(
        0, d.save(KvSimpleString(nginx.url("/older").c_str()), path.c_str(), kTimeOut, bytes, 0));
    EXPECT_TRUE(readFile(path) == data);
    EXPECT_EQ(nginx.url("/data.bin"), d.getLastURL().c_str());
}

// nginx's body replaces a 0600 file reached through a symbolic link: the link stays, the
// file keeps its mode (a new file would be 0644 under this umask); a resume of it too.
TEST_F(NginxResume, AReplacedFileKeepsItsModeAndItsLink) {
    mode_t const oldMask = ::umask(022);
    std::string const real = dir + "/real.bin";
    writeFile(real, "earlier");
    ASSERT_EQ(0, ::chmod(real.c_str(), 0600));
    ASSERT_EQ(0, ::symlink("real.bin", path.c_str()));
    struct stat st;
    EXPECT_EQ(0, save(nginx.url("/data.bin"), 0)) << nginx.errorLog();
    EXPECT_TRUE(std::filesystem::is_symlink(path));
    EXPECT_TRUE(readFile(real) == data);
    ASSERT_EQ(0, ::stat(real.c_str(), &st));
    EXPECT_EQ(0600, static_cast<int>(st.st_mode & 07777));
    writeFile(real, data.substr(0, 4096));
    EXPECT_EQ(0, save(nginx.url("/data.bin"), 1)) << nginx.errorLog();
    EXPECT_TRUE(std::filesystem::is_symlink(path));
    EXPECT_TRUE(readFile(real) == data);
    ASSERT_EQ(0, ::stat(real.c_str(), &st));
    EXPECT_EQ(0600, static_cast<int>(st.st_mode & 07777));
    ::umask(oldMask);
}

// A scripted http server sends the client to nginx over https; the server's credentials
// stay behind (another port), the body arrives whole.
TEST(RedirectToHttps, FromHttpToNginxWithTls) {
    QZ_REQUIRE_PEER(qztest::Nginx::binary());
    qztest::TestCertificates certs;
    ASSERT_TRUE(certs.ok()) << certs.error();
    std::string const data = randomBytes(200 * 1024 + 5, 9);
    qztest::Nginx nginx;
    nginx.setTls(certs.server());
    ASSERT_TRUE(nginx.addFile("/data.bin", data));
    ASSERT_TRUE(nginx.start()) << nginx.errorLog();
    std::string const target = nginx.url("/data.bin", "localhost");
    ASSERT_EQ(0u, target.find("https://"));
    qztest::ScriptedServer origin(qztest::ServerScript()
                                      .waitFor("\r\n\r\n")
                                      .send("HTTP/1.1 308 Permanent Redirect\r\nLocation: " +
                                            target + "\r\nContent-Length: 0\r\n\r\n")
                                      .close());
    KvDownloaderConfig config;
    config.setCAFile(KvSimpleString(certs.ca().cert.c_str()));
    config.setFollowRedirects(3);
    KvDownloader d(&config);
    std::string buffer(data.size() + 10, '\0');
    long long n = 0;
    std::string const start = "http://127.0.0.1:" + std::to_string(origin.port()) + "/x.bin";
    ASSERT_EQ(0, d.get(KvSimpleString(start.c_str()), reinterpret_cast<unsigned char*>(&buffer[0]),
                       static_cast<int>(buffer.size()), kTimeOut, n))
        << d.getTlsErrorText().c_str() << "\n"
        << nginx.errorLog();
    ASSERT_EQ(static_cast<long long>(data.size()), n);
    EXPECT_TRUE(buffer.substr(0, data.size()) == data);
    EXPECT_EQ(target, d.getLastURL().c_str());
}

}  // namespace
