// qzget -o against scripted loopback servers: the file it replaces keeps its mode (also
// while the body arrives), a new file gets 0666 minus the umask, a symbolic link stays and
// the file it leads to gets the body, and a device stays a device.

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "support/PeerProcess.h"
#include "support/QzgetRunner.h"
#include "support/ReplaceWatch.h"
#include "support/ScriptedServer.h"
#include "support/TimeScale.h"

using qztest::QzgetRun;
using qztest::ScriptedServer;
using qztest::ServerScript;
namespace fs = std::filesystem;

namespace {

std::string const kOld = "the earlier contents";

std::string body(size_t n) {
    std::string s(n, '\0');
    for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>(i * 13 + i / 256);
    return s;
}

std::string ok(std::string const& b) {
    return "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(b.size()) + "\r\n\r\n" + b;
}

ServerScript answer(std::string const& bytes) {
    return ServerScript().waitFor("\r\n\r\n").send(bytes).close();
}

std::string url(ScriptedServer const& s) {
    return "http://127.0.0.1:" + std::to_string(s.port()) + "/f.bin";
}

int modeOf(std::string const& path) {
    struct stat st;
    return ::stat(path.c_str(), &st) == 0 ? static_cast<int>(st.st_mode & 07777) : -1;
}

void writeFile(std::string const& path, std::string const& bytes) {
    FILE* f = std::fopen(path.c_str(), "wb");
    ASSERT_NE(nullptr, f);
    ASSERT_EQ(bytes.size(), std::fwrite(bytes.data(), 1, bytes.size(), f));
    ASSERT_EQ(0, std::fclose(f));
}

std::vector<std::string> sortedEntries(std::string const& folder) {
    std::vector<std::string> names;
    for (auto const& e : fs::directory_iterator(folder)) names.push_back(e.path().filename());
    std::sort(names.begin(), names.end());
    return names;
}

class QzgetOutput : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_FALSE(qztest::qzgetPath().empty()) << "qzget was not built";
        ASSERT_FALSE(dir.empty());
        work = dir + "/work";
        ASSERT_TRUE(fs::create_directory(work));
        path = work + "/out.bin";
        // qzget inherits the umask: 022 makes a new file 0644.
        oldMask = ::umask(022);
    }
    void TearDown() override {
        ::umask(oldMask);
        qztest::removeTree(dir);
    }

    // qzget runs in dir (its stdout.txt and stderr.txt land there), the output goes to work.
    QzgetRun run(std::string const& args) { return qztest::runQzget(dir, args); }

    std::string dir = qztest::makeTempDir("qz-qzget-out");
    std::string work, path;
    mode_t oldMask = 022;
};

TEST_F(QzgetOutput, AReplacedFileKeepsItsMode) {
    std::string const b = body(70000);
    for (int mode : {0600, 0640, 0444, 0755}) {
        SCOPED_TRACE("mode " + std::to_string(mode));
        writeFile(path, kOld);
        ASSERT_EQ(0, ::chmod(path.c_str(), static_cast<mode_t>(mode)));
        ScriptedServer server(answer(ok(b)));
        QzgetRun r = run("-s -o work/out.bin " + url(server));
        EXPECT_EQ(0, r.exitCode) << r.err;
        EXPECT_TRUE(qztest::readFile(path) == b);
        EXPECT_EQ(mode, modeOf(path));
        EXPECT_EQ(std::vector<std::string>{"out.bin"}, sortedEntries(work));
    }
}

// While the server pauses half way, the temporary file beside a 0600 file is 0600 and the
// file still holds its old bytes; afterwards the file is 0600 with the new body.
TEST_F(QzgetOutput, AReplacedFileStays0600WhileTheBodyArrives) {
    writeFile(path, kOld);
    ASSERT_EQ(0, ::chmod(path.c_str(), 0600));
    std::string const b = body(1024 * 1024);
    std::string const whole = ok(b);
    size_t const half = whole.size() - b.size() / 2;
    int const pauseMs = static_cast<int>(2000 * qztest::timeScale());
    ScriptedServer server(ServerScript()
                              .waitFor("\r\n\r\n")
                              .send(whole.substr(0, half))
                              .pause(pauseMs)
                              .send(whole.substr(half))
                              .close());
    std::atomic<bool> done(false);
    QzgetRun r{-1, "", ""};
    std::thread child([&] {
        r = run("-s -o work/out.bin " + url(server));
        done = true;
    });
    // Until a quarter of the body is in the temporary file, during the pause (the body
    // reaches the file in blocks, so the first half is not all there yet).
    qztest::ReplaceWatch const w = qztest::watchReplace(work, "out.bin", b.size() / 4, 2 * pauseMs,
                                                        [&] { return done.load(); });
    child.join();
    EXPECT_TRUE(w.sawPart) << "no temporary file with a quarter of the body";
    for (int m : w.modes) EXPECT_EQ(0600, m);
    EXPECT_EQ(kOld, w.during);
    EXPECT_EQ(0, r.exitCode) << r.err;
    EXPECT_TRUE(qztest::readFile(path) == b);
    EXPECT_EQ(0600, modeOf(path));
}

TEST_F(QzgetOutput, ANewFileGets0666LessTheUmask) {
    std::string const b = body(1000);
    struct Case {
        mode_t mask;
        int mode;
    } const cases[] = {{022, 0644}, {077, 0600}, {027, 0640}};
    for (Case const& c : cases) {
        SCOPED_TRACE("umask " + std::to_string(c.mask));
        fs::remove(path);
        ::umask(c.mask);
        ScriptedServer server(answer(ok(b)));
        QzgetRun r = run("-s -o work/out.bin " + url(server));
        EXPECT_EQ(0, r.exitCode) << r.err;
        EXPECT_TRUE(qztest::readFile(path) == b);
        EXPECT_EQ(c.mode, modeOf(path));
    }
}

// -o names a link into another folder: the link stays, the file it leads to gets the body
// and keeps its mode, no temporary file is left in either folder.
TEST_F(QzgetOutput, ASymbolicLinkStaysAndItsFileGetsTheBody) {
    std::string const other = dir + "/other";
    ASSERT_TRUE(fs::create_directory(other));
    std::string const real = other + "/real.bin";
    writeFile(real, kOld);
    ASSERT_EQ(0, ::chmod(real.c_str(), 0600));
    ASSERT_EQ(0, ::symlink("../other/real.bin", path.c_str()));
    std::string const b = body(5000);
    ScriptedServer server(answer(ok(b)));
    QzgetRun r = run("-s -o work/out.bin " + url(server));
    EXPECT_EQ(0, r.exitCode) << r.err;
    EXPECT_TRUE(fs::is_symlink(path));
    EXPECT_EQ("../other/real.bin", fs::read_symlink(path).string());
    EXPECT_TRUE(qztest::readFile(real) == b);
    EXPECT_EQ(0600, modeOf(real));
    EXPECT_EQ(std::vector<std::string>{"out.bin"}, sortedEntries(work));
    EXPECT_EQ(std::vector<std::string>{"real.bin"}, sortedEntries(other));
}

// A failed download leaves the file, its mode and a link as they were.
TEST_F(QzgetOutput, AFailedDownloadLeavesTheFileAndItsMode) {
    writeFile(path, kOld);
    ASSERT_EQ(0, ::chmod(path.c_str(), 0600));
    ScriptedServer server(answer(ok(body(5000)).substr(0, 3000)));
    QzgetRun r = run("-s -o work/out.bin " + url(server));
    EXPECT_EQ(18, r.exitCode) << r.err;
    EXPECT_EQ(kOld, qztest::readFile(path));
    EXPECT_EQ(0600, modeOf(path));
    EXPECT_EQ(std::vector<std::string>{"out.bin"}, sortedEntries(work));
}

TEST_F(QzgetOutput, ADeviceStaysADevice) {
    std::string const null = work + "/null";
    if (::mknod(null.c_str(), S_IFCHR | 0666, makedev(1, 3)) != 0)
        GTEST_SKIP() << "no device node here: " << std::strerror(errno);
    ScriptedServer server(answer(ok(body(20000))));
    QzgetRun r = run("-s -o work/null " + url(server));
    EXPECT_EQ(0, r.exitCode) << r.err;
    struct stat st;
    ASSERT_EQ(0, ::stat(null.c_str(), &st));
    EXPECT_TRUE(S_ISCHR(st.st_mode));
    EXPECT_EQ(std::vector<std::string>{"null"}, sortedEntries(work));
}

}  // namespace
