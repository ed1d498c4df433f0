// KvDownloader::save against scripted loopback servers: a file replaced only by a
// download that succeeds, resuming after cuts, the answers that refuse a resume, and
// a full disk (a small tmpfs, and /dev/full).

#include <gtest/gtest.h>
#include <sys/mount.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "download/KvDownloader.h"
#include "download/KvDownloaderConfig.h"
#include "support/ScriptedServer.h"

using namespace QZ_HTTP;
using qztest::ScriptedServer;
using qztest::ServerScript;
namespace fs = std::filesystem;

namespace {

std::string body(size_t n) {
    std::string s(n, '\0');
    unsigned int x = 12345;
    for (size_t i = 0; i < n; ++i) {
        x = x * 1103515245u + 12345u;
        s[i] = static_cast<char>(x >> 23);
    }
    return s;
}

std::string const kOld = "an earlier file that must survive";

std::string ok(std::string const& b) {
    return "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(b.size()) + "\r\n\r\n" + b;
}

// A 206 of whole from byte first on, its Content-Range as given (empty: the right one).
std::string part(std::string const& whole, size_t first, std::string range = "") {
    if (range.empty())
        range = "bytes " + std::to_string(first) + "-" + std::to_string(whole.size() - 1) + "/" +
                std::to_string(whole.size());
    std::string rest = whole.substr(first);
    return "HTTP/1.1 206 Partial Content\r\nContent-Range: " + range +
           "\r\nContent-Length: " + std::to_string(rest.size()) + "\r\n\r\n" + rest;
}

ServerScript answer(std::string const& bytes) {
    return ServerScript().waitFor("\r\n\r\n").send(bytes).close();
}

std::string url(ScriptedServer const& s) {
    return "http://127.0.0.1:" + std::to_string(s.port()) + "/file.bin";
}

std::string readFile(std::string const& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

void writeFile(std::string const& path, std::string const& bytes) {
    std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
}

// Names in a folder: a temporary file left behind shows here.
std::vector<std::string> entries(std::string const& dir) {
    std::vector<std::string> names;
    for (auto const& e : fs::directory_iterator(dir)) names.push_back(e.path().filename());
    return names;
}

class Save : public ::testing::Test {
protected:
    void SetUp() override {
        char pattern[] = "/tmp/qz-save-XXXXXX";
        ASSERT_NE(nullptr, ::mkdtemp(pattern));
        dir = pattern;
        path = dir + "/out.bin";
    }
    void TearDown() override {
        if (mounted) ::umount2(dir.c_str(), MNT_DETACH);
        std::error_code ignored;
        fs::remove_all(dir, ignored);
    }

    int save(std::string const& u, int resume, std::string const& target = "") {
        KvDownloader d(&config);
        bytes = -1;
        return d.save(KvSimpleString(u.c_str()), (target.empty() ? path : target).c_str(), 2, bytes,
                      resume);
    }

    KvDownloaderConfig config;
    std::string dir, path;
    long long bytes = -1;
    bool mounted = false;
};

TEST_F(Save, ReplacesTheFileWhenTheDownloadSucceeds) {
    std::string const b = body(300 * 1024 + 7);
    for (bool earlier : {false, true}) {
        SCOPED_TRACE(earlier ? "over an earlier file" : "new file");
        if (earlier) writeFile(path, kOld);
        ScriptedServer server(answer(ok(b)));
        ASSERT_EQ(0, save(url(server), 0));
        EXPECT_EQ(static_cast<long long>(b.size()), bytes);
        EXPECT_TRUE(readFile(path) == b);
        EXPECT_EQ(std::vector<std::string>{"out.bin"}, entries(dir));
    }
}

TEST_F(Save, AFailedDownloadLeavesTheEarlierFile) {
    std::string const b = body(5000);
    struct Case {
        char const* name;
        std::string response;
        int code;
    } const cases[] = {
        {"404", "HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\n\r\n", 404},
        {"cut body", ok(b).substr(0, 3000), 7},
        {"no response", "", 24},
    };
    for (int resume : {0, 1}) {
        for (Case const& c : cases) {
            SCOPED_TRACE(std::string(c.name) + (resume ? " (resume)" : ""));
            writeFile(path, kOld);
            ScriptedServer server(answer(c.response));
            // A resume of the earlier file gets a 404 too, or a cut 200: 34 for that.
            int code = save(url(server), resume);
            EXPECT_EQ(resume && c.code == 7 ? 34 : c.code, code);
            EXPECT_EQ(kOld, readFile(path));
            EXPECT_EQ(std::vector<std::string>{"out.bin"}, entries(dir));
        }
    }
    // Without an earlier file a failed save leaves none.
    fs::remove(path);
    ScriptedServer server(answer(ok(b).substr(0, 3000)));
    EXPECT_EQ(7, save(url(server), 0));
    EXPECT_TRUE(entries(dir).empty());
    EXPECT_EQ(2, save("http://", 0));
    EXPECT_TRUE(entries(dir).empty());
}

// A download cut twice and resumed twice ends byte for byte; each resume asks for the
// bytes from the end of the file on.
TEST_F(Save, ResumedAfterCutsAtSeveralPoints) {
    std::string const b = body(256 * 1024 + 3);
    for (size_t cut : {size_t(1), size_t(4096), size_t(65536), size_t(200001)}) {
        SCOPED_TRACE("cut at " + std::to_string(cut));
        fs::remove(path);
        size_t const second = cut + (b.size() - cut) / 2;
        std::string const whole = ok(b);
        std::string const head = whole.substr(0, whole.size() - b.size());
        std::string const rest = part(b, cut);
        std::string const restHead = rest.substr(0, rest.size() - (b.size() - cut));
        ScriptedServer server({answer(head + b.substr(0, cut)),
                               answer(restHead + b.substr(cut, second - cut)),
                               answer(part(b, second))});
        ASSERT_EQ(7, save(url(server), 1));
        EXPECT_EQ(static_cast<long long>(cut), bytes);
        EXPECT_TRUE(readFile(path) == b.substr(0, cut));
        ASSERT_EQ(7, save(url(server), 1));
        EXPECT_TRUE(readFile(path) == b.substr(0, second));
        ASSERT_EQ(0, save(url(server), 1));
        EXPECT_EQ(static_cast<long long>(b.size() - second), bytes);
        EXPECT_TRUE(readFile(path) == b) << "size " << readFile(path).size();
        ASSERT_TRUE(server.waitEnded(2, 2000));
        EXPECT_EQ(std::string::npos, server.received(0).find("Range:"));
        EXPECT_NE(std::string::npos,
                  server.received(1).find("\r\nRange: bytes=" + std::to_string(cut) + "-\r\n"));
        EXPECT_NE(std::string::npos,
                  server.received(2).find("\r\nRange: bytes=" + std::to_string(second) + "-\r\n"));
    }
}

// The answers to a resume of a file of 1000 bytes that append nothing.
TEST_F(Save, AnswersThatRefuseAResume) {
    std::string const b = body(3000);
    std::string const have = b.substr(0, 1000);
    struct Case {
        char const* name;
        std::string response;
        int code;
    } const cases[] = {
        {"200: ranges ignored", ok(b), 34},
        {"206 from another byte", part(b, 900, "bytes 900-2999/3000"), 34},
        {"206 whose total does not fit", part(b, 1000, "bytes 1000-2999/4000"), 34},
        {"206 without Content-Range", part(b, 1000, "none"), 34},
        {"416 of a whole file",
         "HTTP/1.1 416 Range Not Satisfiable\r\nContent-Range: bytes "
         "*/1000\r\nContent-Length: 0\r\n\r\n",
         0},
        {"416 of another size",
         "HTTP/1.1 416 Range Not Satisfiable\r\nContent-Range: bytes "
         "*/999\r\nContent-Length: 0\r\n\r\n",
         416},
        {"416 without Content-Range",
         "HTTP/1.1 416 Range Not Satisfiable\r\nContent-Length: 0\r\n\r\n", 416},
        {"404", "HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\n\r\n", 404},
    };
    for (Case const& c : cases) {
        SCOPED_TRACE(c.name);
        writeFile(path, have);
        ScriptedServer server(answer(c.response));
        EXPECT_EQ(c.code, save(url(server), 1));
        EXPECT_EQ(0, bytes);
        EXPECT_TRUE(readFile(path) == have);
    }
    // A 206 that is not asked for is no body: without resume it is the final status.
    writeFile(path, have);
    ScriptedServer server(answer(part(b, 1000)));
    EXPECT_EQ(206, save(url(server), 0));
    EXPECT_TRUE(readFile(path) == have);
}

TEST_F(Save, ResumeFollowsRedirectsWithItsRange) {
    std::string const b = body(3000);
    writeFile(path, b.substr(0, 1200));
    ScriptedServer server(
        {answer("HTTP/1.1 302 Found\r\nLocation: /moved.bin\r\n\r\n"), answer(part(b, 1200))});
    config.setFollowRedirects(2);
    ASSERT_EQ(0, save(url(server), 1));
    EXPECT_TRUE(readFile(path) == b);
    ASSERT_TRUE(server.waitEnded(1, 2000));
    EXPECT_EQ(0u, server.received(1).find("GET /moved.bin HTTP/1.1\r\n"));
    EXPECT_NE(std::string::npos, server.received(1).find("\r\nRange: bytes=1200-\r\n"));
}

TEST_F(Save, FilesThatCannotBeOpened) {
    std::string const b = body(100);
    ScriptedServer server({answer(ok(b))});
    EXPECT_EQ(35, save(url(server), 0, dir + "/no/such/folder/out.bin"));
    EXPECT_EQ(35, save(url(server), 1, dir + "/no/such/folder/out.bin"));
    EXPECT_EQ(35, save(url(server), 0, dir));  // a folder
    KvDownloader d(&config);
    long long n = -1;
    EXPECT_EQ(35, d.save(KvSimpleString(url(server).c_str()), "", 2, n, 0));
    EXPECT_EQ(35, d.save(KvSimpleString(url(server).c_str()), nullptr, 2, n, 0));
}

TEST_F(Save, DevFullGives35) {
    std::string const b = body(100 * 1024);
    ScriptedServer server(answer(ok(b)));
    EXPECT_EQ(35, save(url(server), 0, "/dev/full"));
}

// A tmpfs of 64 KiB: a body that does not fit gives 35; a plain save leaves the earlier
// file, a resume keeps every byte that fitted.
TEST_F(Save, FullDisk) {
    if (::geteuid() != 0) GTEST_SKIP() << "mounting a tmpfs needs root";
    ASSERT_EQ(0, ::mount("tmpfs", dir.c_str(), "tmpfs", 0, "size=64k")) << std::strerror(errno);
    mounted = true;
    std::string const b = body(256 * 1024);
    writeFile(path, b.substr(0, 1000));
    {
        ScriptedServer server(answer(ok(b)));
        EXPECT_EQ(35, save(url(server), 0));
        EXPECT_TRUE(readFile(path) == b.substr(0, 1000));
        EXPECT_EQ(std::vector<std::string>{"out.bin"}, entries(dir));
    }
    {
        ScriptedServer server(answer(part(b, 1000)));
        EXPECT_EQ(35, save(url(server), 1));
        std::string const kept = readFile(path);
        EXPECT_GT(kept.size(), 1000u);
        EXPECT_LT(kept.size(), b.size());
        EXPECT_TRUE(kept == b.substr(0, kept.size()));
        EXPECT_EQ(static_cast<long long>(kept.size() - 1000), bytes);
    }
}

}  // namespace
