// KvDownloader::save against scripted loopback servers: a file replaced only by a
// download that succeeds, resuming after cuts, the answers that refuse a resume, a part
// whose body is longer or shorter than its range, the mode, owner and links of a replaced
// file, and a full disk (a small tmpfs, and /dev/full).

#include <gtest/gtest.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include "download/KvDownloader.h"
#include "download/KvDownloaderConfig.h"
#include "support/ChunkedCoding.h"
#include "support/ReplaceWatch.h"
#include "support/ScriptedServer.h"
#include "support/TimeScale.h"

using namespace QZ_HTTP;
using qztest::ScriptedServer;
using qztest::ServerScript;
namespace fs = std::filesystem;

namespace {

// A linear congruential generator with a fixed seed: the same n gives the same bytes in each run,
// and a shorter body is a prefix of a longer one. The bytes come from the upper bits of x, as the
// low bits of such a generator repeat after a short period. Unsigned overflow wraps, which the
// generator needs.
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
    // For a whole of 3000 bytes and first 1000 this gives "bytes 1000-2999/3000". A range passed
    // in is sent as it is, even a wrong one, while the body and Content-Length stay those of the
    // real rest. first has to lie below the size of whole: at the size the range would be
    // backwards, and beyond it substr throws.
    if (range.empty())
        range = "bytes " + std::to_string(first) + "-" + std::to_string(whole.size() - 1) + "/" +
                std::to_string(whole.size());
    std::string rest = whole.substr(first);
    return "HTTP/1.1 206 Partial Content\r\nContent-Range: " + range +
           "\r\nContent-Length: " + std::to_string(rest.size()) + "\r\n\r\n" + rest;
}

// Closing after the bytes matters for the cut and the unframed responses: without it the client
// would wait for more until its time-out. It also means that each request needs its own script.
ServerScript answer(std::string const& bytes) {
    return ServerScript().waitFor("\r\n\r\n").send(bytes).close();
}

std::string url(ScriptedServer const& s) {
    return "http://127.0.0.1:" + std::to_string(s.port()) + "/file.bin";
}

// A missing file reads as an empty string, so tests that expect no file look at entries() instead.
std::string readFile(std::string const& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// The stream is a temporary, so the bytes are flushed and the file closed when the statement ends.
// An existing file is truncated in place and keeps its mode and owner.
void writeFile(std::string const& path, std::string const& bytes) {
    std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
}

// Names in a folder: a temporary file left behind shows here.
std::vector<std::string> entries(std::string const& dir) {
    // The order of a directory iterator is unspecified, so a test that expects more than one name
    // sorts them first.
    std::vector<std::string> names;
    for (auto const& e : fs::directory_iterator(dir)) names.push_back(e.path().filename());
    return names;
}

// The permission bits of path (its links followed), -1 when there is no such file.
int modeOf(std::string const& path) {
    // The mask 07777 keeps the set-user-ID, set-group-ID and sticky bits along with the nine
    // permission bits.
    struct stat st;
    return ::stat(path.c_str(), &st) == 0 ? static_cast<int>(st.st_mode & 07777) : -1;
}

// The process's umask for one scope.
class Umask {
public:
    // umask returns the mask it replaces, which the destructor puts back, also when a failed
    // ASSERT leaves the test early. The mask belongs to the whole process, so it applies to
    // threads started in the scope as well.
    explicit Umask(mode_t mask) : old(::umask(mask)) {}
    ~Umask() { ::umask(old); }

private:
    mode_t old;
};

// Each test gets a new folder, in which out.bin is the usual target and does not exist at first.
// The folder holds nothing else, so a temporary file left by a save can be found by listing it.
class Save : public ::testing::Test {
protected:
    void SetUp() override {
        // mkdtemp writes the name it chose into this array, so it cannot be a string literal.
        char pattern[] = "/tmp/qz-save-XXXXXX";
        ASSERT_NE(nullptr, ::mkdtemp(pattern));
        dir = pattern;
        path = dir + "/out.bin";
    }
    void TearDown() override {
        // The tmpfs has to go first, because a folder that is a mount point cannot be removed. The
        // lazy unmount also works while something in it is still open.
        if (mounted) ::umount2(dir.c_str(), MNT_DETACH);
        std::error_code ignored;
        fs::remove_all(dir, ignored);
    }

    int save(std::string const& u, int resume, std::string const& target = "") {
        KvDownloader d(&config);
        // The count is reset to a value no save should report, so a result left from an earlier
        // call cannot pass for a new one. The downloader is new each time too: a resume has
        // nothing but the file on disk to go by.
        bytes = -1;
        return d.save(KvSimpleString(u.c_str()), (target.empty() ? path : target).c_str(), 2, bytes,
                      resume);
    }

    KvDownloaderConfig config;
    std::string dir, path;
    long long bytes = -1;
    // Set once the mount has succeeded, so that TearDown does not unmount a folder that was never
    // mounted.
    bool mounted = false;
};

TEST_F(Save, ReplacesTheFileWhenTheDownloadSucceeds) {
    std::string const b = body(300 * 1024 + 7);
    for (bool earlier : {false, true}) {
        SCOPED_TRACE(earlier ? "over an earlier file" : "new file");
        // In the second round the file of the first round is overwritten with kOld, so a save that
        // did nothing could not pass.
        if (earlier) writeFile(path, kOld);
        ScriptedServer server(answer(ok(b)));
        ASSERT_EQ(0, save(url(server), 0));
        EXPECT_EQ(static_cast<long long>(b.size()), bytes);
        // Compared inside EXPECT_TRUE so that a failure does not print 300 KiB of binary data.
        EXPECT_TRUE(readFile(path) == b);
        EXPECT_EQ(std::vector<std::string>{"out.bin"}, entries(dir));
    }
}

TEST_F(Save, AFailedDownloadLeavesTheEarlierFile) {
    std::string const b = body(5000);
    // The cut response is the first 3000 bytes of head and body together, with a Content-Length of
    // 5000, so the body ends early: 7 (ErrRead). The empty response is a connection closed before
    // any head: 24 (ErrNoHead).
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
            // A resume gives 34 for the cut response because the 200 already refuses the range,
            // before the missing bytes matter.
            EXPECT_EQ(resume && c.code == 7 ? 34 : c.code, code);
            EXPECT_EQ(kOld, readFile(path));
            EXPECT_EQ(std::vector<std::string>{"out.bin"}, entries(dir));
        }
    }
    // Without an earlier file a failed save leaves none.
    fs::remove(path);
    // A plain save drops what arrived of a cut body, so the folder is empty. A save with resume
    // keeps it, as the next test shows.
    ScriptedServer server(answer(ok(b).substr(0, 3000)));
    EXPECT_EQ(7, save(url(server), 0));
    EXPECT_TRUE(entries(dir).empty());
    // A URL without a host fails with 2 (ErrURL) and creates no file.
    EXPECT_EQ(2, save("http://", 0));
    EXPECT_TRUE(entries(dir).empty());
}

// A download cut twice and resumed twice ends byte for byte; each resume asks for the
// bytes from the end of the file on.
TEST_F(Save, ResumedAfterCutsAtSeveralPoints) {
    std::string const b = body(256 * 1024 + 3);
    // The cuts reach from a single byte to an uneven position late in the body. The second cut
    // lies in the middle of what is left: for 4096 of 262147 bytes that is 4096 + 258051 / 2 =
    // 133121.
    for (size_t cut : {size_t(1), size_t(4096), size_t(65536), size_t(200001)}) {
        SCOPED_TRACE("cut at " + std::to_string(cut));
        fs::remove(path);
        size_t const second = cut + (b.size() - cut) / 2;
        std::string const whole = ok(b);
        // Taking the body's size off the end leaves the head, which still announces the full
        // length. That is what lets the client see a body cut after it as incomplete.
        std::string const head = whole.substr(0, whole.size() - b.size());
        std::string const rest = part(b, cut);
        std::string const restHead = rest.substr(0, rest.size() - (b.size() - cut));
        ScriptedServer server({answer(head + b.substr(0, cut)),
                               answer(restHead + b.substr(cut, second - cut)),
                               answer(part(b, second))});
        // The resume flag is set although there is no file yet. The request then has no Range
        // header, and the bytes that arrived before the cut are kept for the next call.
        ASSERT_EQ(7, save(url(server), 1));
        EXPECT_EQ(static_cast<long long>(cut), bytes);
        EXPECT_TRUE(readFile(path) == b.substr(0, cut));
        ASSERT_EQ(7, save(url(server), 1));
        EXPECT_TRUE(readFile(path) == b.substr(0, second));
        ASSERT_EQ(0, save(url(server), 1));
        // The count covers the bytes of this call, not the size of the file.
        EXPECT_EQ(static_cast<long long>(b.size() - second), bytes);
        EXPECT_TRUE(readFile(path) == b) << "size " << readFile(path).size();
        ASSERT_TRUE(server.waitEnded(2, 2000));
        EXPECT_EQ(std::string::npos, server.received(0).find("Range:"));
        // The line ends on both sides make the match exact: for a cut at 1, "bytes=1-" could not
        // be mistaken for a longer number or a range with an end.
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
    // The file holds 1000 bytes, so the request is for byte 1000 on. A usable 206 has to start
    // there and run to the end of its total: 1000-2999/4000 stops short and is refused. A 416
    // whose total is 1000 means the file is already complete and counts as success; with a total
    // of 999 the file does not match, and the 416 is the result.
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
        // The count is 0 and not the -1 set before the call: it is filled in for refused resumes
        // too.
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
    // The redirect has neither a length nor chunks, so its empty body ends with the close.
    ScriptedServer server(
        {answer("HTTP/1.1 302 Found\r\nLocation: /moved.bin\r\n\r\n"), answer(part(b, 1200))});
    config.setFollowRedirects(2);
    ASSERT_EQ(0, save(url(server), 1));
    EXPECT_TRUE(readFile(path) == b);
    ASSERT_TRUE(server.waitEnded(1, 2000));
    EXPECT_EQ(0u, server.received(1).find("GET /moved.bin HTTP/1.1\r\n"));
    // The range is sent again at the new URL. Without it the second server answer could not be
    // appended at byte 1200.
    EXPECT_NE(std::string::npos, server.received(1).find("\r\nRange: bytes=1200-\r\n"));
}

TEST_F(Save, FilesThatCannotBeOpened) {
    std::string const b = body(100);
    ScriptedServer server({answer(ok(b))});
    EXPECT_EQ(35, save(url(server), 0, dir + "/no/such/folder/out.bin"));
    EXPECT_EQ(35, save(url(server), 1, dir + "/no/such/folder/out.bin"));
    EXPECT_EQ(35, save(url(server), 0, dir));  // a folder
    // Called directly because the fixture's save() turns an empty target into the usual path,
    // which would hide the case.
    KvDownloader d(&config);
    long long n = -1;
    EXPECT_EQ(35, d.save(KvSimpleString(url(server).c_str()), "", 2, n, 0));
    EXPECT_EQ(35, d.save(KvSimpleString(url(server).c_str()), nullptr, 2, n, 0));
}

TEST_F(Save, DevFullGives35) {
    // /dev/full opens normally and fails on writing with "no space left", so this 35 comes from
    // the write and not from the opening.
    std::string const b = body(100 * 1024);
    ScriptedServer server(answer(ok(b)));
    EXPECT_EQ(35, save(url(server), 0, "/dev/full"));
}

// A tmpfs of 64 KiB: a body that does not fit gives 35; a plain save leaves the earlier
// file, a resume keeps every byte that fitted.
TEST_F(Save, FullDisk) {
    // The skip keeps the suite usable for ordinary users, who may not mount.
    if (::geteuid() != 0) GTEST_SKIP() << "mounting a tmpfs needs root";
    ASSERT_EQ(0, ::mount("tmpfs", dir.c_str(), "tmpfs", 0, "size=64k")) << std::strerror(errno);
    mounted = true;
    // Four times the size of the tmpfs, so the body cannot fit whatever the file system needs for
    // itself.
    std::string const b = body(256 * 1024);
    writeFile(path, b.substr(0, 1000));
    {
        // The temporary file and the earlier one share the 64 KiB. When the space runs out, the
        // temporary file has to be removed and the 1000 bytes have to be untouched.
        ScriptedServer server(answer(ok(b)));
        EXPECT_EQ(35, save(url(server), 0));
        EXPECT_TRUE(readFile(path) == b.substr(0, 1000));
        EXPECT_EQ(std::vector<std::string>{"out.bin"}, entries(dir));
    }
    {
        ScriptedServer server(answer(part(b, 1000)));
        EXPECT_EQ(35, save(url(server), 1));
        std::string const kept = readFile(path);
        // How much fits is not fixed, so the test checks bounds: something was appended, but not
        // everything. What is kept has to be an exact prefix of the body, or a later resume would
        // continue a damaged file.
        EXPECT_GT(kept.size(), 1000u);
        EXPECT_LT(kept.size(), b.size());
        EXPECT_TRUE(kept == b.substr(0, kept.size()));
        EXPECT_EQ(static_cast<long long>(kept.size() - 1000), bytes);
    }
}

// A file of 10 bytes resumed with a 206 for bytes 10-19 of 20 whose body does not keep to
// its range: a Content-Length other than 10 is refused from the head, a longer chunked or
// close-delimited body has only the range appended (34), a shorter one is kept (7).
TEST_F(Save, APartIsAppendedNoFurtherThanItsRange) {
    // The head stops before its blank line, so each helper below can add its own framing and end
    // it.
    std::string const head = "HTTP/1.1 206 Partial Content\r\nContent-Range: bytes 10-19/20\r\n";
    // n body bytes: the range's ten, then bytes that belong to no part of the file.
    auto bodyOf = [](size_t n) {
        // The range's bytes are capitals and the surplus is lower case, so a byte too many is easy
        // to see in the file: n = 11 gives "ABCDEFGHIJk", n = 5 gives "ABCDE".
        std::string b = "ABCDEFGHIJ";
        while (b.size() < n) b += static_cast<char>('a' + b.size() % 26);
        return b.substr(0, n);
    };
    // The announced length and the bytes sent are separate, which allows a Content-Length of 30
    // with a body of 10.
    auto withLength = [&](size_t length, size_t n) {
        return head + "Content-Length: " + std::to_string(length) + "\r\n\r\n" + bodyOf(n);
    };
    auto chunked = [&](size_t n) {
        return head + "Transfer-Encoding: chunked\r\n\r\n" + qztest::chunksOf(bodyOf(n), {7}) +
               "0\r\n\r\n";
    };
    // With neither a length nor chunks, the close is the only end of the body. Too few or too many
    // bytes show just by comparing with the Content-Range.
    auto untilClose = [&](size_t n) { return head + "\r\n" + bodyOf(n); };
    // file is the expected content afterwards and bytes the number appended. A surplus body still
    // completes the file but reports 34, so the caller learns that the answer did not keep to its
    // range.
    struct Case {
        char const* name;
        std::string response;
        int code;
        std::string file;
        long long bytes;
    } const cases[] = {
        {"Content-Length 30, 30 bytes", withLength(30, 30), 34, "0123456789", 0},
        {"Content-Length 30, 10 bytes", withLength(30, 10), 34, "0123456789", 0},
        {"Content-Length 11, 11 bytes", withLength(11, 11), 34, "0123456789", 0},
        {"Content-Length 5, 5 bytes", withLength(5, 5), 34, "0123456789", 0},
        {"Content-Length 10, 10 bytes", withLength(10, 10), 0, "0123456789ABCDEFGHIJ", 10},
        {"chunked, 30 bytes", chunked(30), 34, "0123456789ABCDEFGHIJ", 10},
        {"chunked, 60 bytes", chunked(60), 34, "0123456789ABCDEFGHIJ", 10},
        {"chunked, 11 bytes", chunked(11), 34, "0123456789ABCDEFGHIJ", 10},
        {"chunked, 10 bytes", chunked(10), 0, "0123456789ABCDEFGHIJ", 10},
        {"chunked, 5 bytes", chunked(5), 7, "0123456789ABCDE", 5},
        {"until close, 30 bytes", untilClose(30), 34, "0123456789ABCDEFGHIJ", 10},
        {"until close, 60 bytes", untilClose(60), 34, "0123456789ABCDEFGHIJ", 10},
        {"until close, 11 bytes", untilClose(11), 34, "0123456789ABCDEFGHIJ", 10},
        {"until close, 10 bytes", untilClose(10), 0, "0123456789ABCDEFGHIJ", 10},
        {"until close, 5 bytes", untilClose(5), 7, "0123456789ABCDE", 5},
    };
    for (Case const& c : cases) {
        SCOPED_TRACE(c.name);
        writeFile(path, "0123456789");
        ScriptedServer server(answer(c.response));
        EXPECT_EQ(c.code, save(url(server), 1));
        EXPECT_EQ(c.file, readFile(path));
        EXPECT_EQ(c.bytes, bytes);
        EXPECT_EQ(std::vector<std::string>{"out.bin"}, entries(dir));
        ASSERT_TRUE(server.waitEnded(0, 2000));
        EXPECT_NE(std::string::npos, server.received(0).find("\r\nRange: bytes=10-\r\n"));
    }
}

// A part that ended short of its range is kept; the next resume asks for the rest.
TEST_F(Save, AShortPartIsKeptForTheNextResume) {
    for (bool chunked : {false, true}) {
        SCOPED_TRACE(chunked ? "chunked" : "until close");
        writeFile(path, "0123456789");
        // Both forms end properly after five of the ten bytes: one by its last chunk, the other by
        // the close. The framing reports no error, so the shortness has to be found from the
        // range.
        std::string const first =
            std::string("HTTP/1.1 206 Partial Content\r\nContent-Range: bytes 10-19/20\r\n") +
            (chunked ? "Transfer-Encoding: chunked\r\n\r\n5\r\nABCDE\r\n0\r\n\r\n" : "\r\nABCDE");
        std::string const second =
            "HTTP/1.1 206 Partial Content\r\nContent-Range: bytes 15-19/20\r\n"
            "Content-Length: 5\r\n\r\nFGHIJ";
        ScriptedServer server({answer(first), answer(second)});
        EXPECT_EQ(7, save(url(server), 1));
        EXPECT_EQ("0123456789ABCDE", readFile(path));
        EXPECT_EQ(0, save(url(server), 1));
        EXPECT_EQ("0123456789ABCDEFGHIJ", readFile(path));
        ASSERT_TRUE(server.waitEnded(1, 2000));
        // The offset follows the file on disk: ten old bytes and five appended ones give 15.
        EXPECT_NE(std::string::npos, server.received(1).find("\r\nRange: bytes=15-\r\n"));
    }
}

// With a umask of 022 a new file would be 0644: a replaced file keeps its own mode.
TEST_F(Save, AReplacedFileKeepsItsMode) {
    Umask mask(022);
    std::string const b = body(5000);
    // 0666 has write bits that the umask would remove from a new file, and 0444 may not be written
    // by its owner. Both have to come through a replacement unchanged.
    for (int mode : {0600, 0640, 0604, 0700, 0755, 0444, 0666}) {
        // The three octal digits are worked out by hand as to_string prints decimal: 0640 is 416,
        // and 416 / 64 = 6, 416 / 8 % 8 = 4, 416 % 8 = 0.
        SCOPED_TRACE("mode 0" + std::to_string(mode / 64) + std::to_string(mode / 8 % 8) +
                     std::to_string(mode % 8));
        // The chmod to 0600 at the end of the round is there for this line: without it an ordinary
        // user could not open the file again after the 0444 row.
        writeFile(path, kOld);
        ASSERT_EQ(0, ::chmod(path.c_str(), static_cast<mode_t>(mode)));
        ScriptedServer server(answer(ok(b)));
        ASSERT_EQ(0, save(url(server), 0));
        EXPECT_TRUE(readFile(path) == b);
        EXPECT_EQ(mode, modeOf(path));
        EXPECT_EQ(std::vector<std::string>{"out.bin"}, entries(dir));
        ::chmod(path.c_str(), 0600);
    }
}

TEST_F(Save, ANewFileGets0666LessTheUmask) {
    std::string const b = body(3000);
    // The mode is 0666 without the bits of the mask: 027 leaves 0640. With 0222 the new file is
    // 0444, and the body still has to get into it, since permissions are checked when a file is
    // opened and not at each write.
    struct Case {
        mode_t mask;
        int mode;
    } const cases[] = {{022, 0644}, {077, 0600}, {0, 0666}, {027, 0640}, {0222, 0444}};
    for (Case const& c : cases) {
        for (int resume : {0, 1}) {
            // The mask is printed in decimal here, so 022 shows as 18.
            SCOPED_TRACE("umask " + std::to_string(c.mask) + (resume ? " (resume)" : ""));
            fs::remove(path);
            // Made inside the loop so that each round restores the mask before the next one sets
            // its own.
            Umask mask(c.mask);
            ScriptedServer server(answer(ok(b)));
            ASSERT_EQ(0, save(url(server), resume));
            EXPECT_TRUE(readFile(path) == b);
            EXPECT_EQ(c.mode, modeOf(path));
            EXPECT_EQ(std::vector<std::string>{"out.bin"}, entries(dir));
        }
    }
}

// The temporary file beside a 0600 file is 0600 from the first look on, while the body is
// still arriving (the server pauses half way); the file keeps its old bytes meanwhile.
TEST_F(Save, AReplacedFileKeepsItsModeWhileTheBodyArrives) {
    Umask mask(022);
    writeFile(path, kOld);
    ASSERT_EQ(0, ::chmod(path.c_str(), 0600));
    std::string const b = body(1024 * 1024);
    std::string const whole = ok(b);
    // Half of the body's size is taken off the end, so the first part sent is the head and the
    // first 512 KiB.
    size_t const half = whole.size() - b.size() / 2;
    int const pauseMs = static_cast<int>(1500 * qztest::timeScale());
    ScriptedServer server(ServerScript()
                              .waitFor("\r\n\r\n")
                              .send(whole.substr(0, half))
                              .pause(pauseMs)
                              .send(whole.substr(half))
                              .close());
    // -1 stands for a download still running. The value is atomic because the download thread
    // writes it while the watching code reads it.
    std::atomic<int> result(-1);
    // A time-out well past the pause.
    unsigned int const timeOut = static_cast<unsigned int>(pauseMs / 1000 + 10);
    // save blocks until the download is over, so it runs in a thread of its own while this one
    // watches the folder. The thread uses the test's variables by reference and has to be joined
    // before they go.
    std::thread download([&] {
        KvDownloader d(&config);
        long long n = 0;
        result = d.save(KvSimpleString(url(server).c_str()), path.c_str(), timeOut, n, 0);
    });
    // The watch looks for a temporary file with a quarter of the body. Half has been sent before
    // the pause, so that size can be reached while the server is silent. The lambda lets the watch
    // end when the download is over.
    qztest::ReplaceWatch const w =
        qztest::watchReplace(dir, "out.bin", b.size() / 4, pauseMs, [&] { return result != -1; });
    download.join();
    EXPECT_TRUE(w.sawPart) << "no temporary file with a quarter of the body";
    // The loop would pass with no modes at all; sawPart above rules out that the temporary file
    // was never seen.
    for (int m : w.modes) EXPECT_EQ(0600, m);
    EXPECT_EQ(kOld, w.during);
    EXPECT_EQ(0, result.load());
    EXPECT_TRUE(readFile(path) == b);
    EXPECT_EQ(0600, modeOf(path));
}

TEST_F(Save, AReplacedFileKeepsItsOwnerAndGroup) {
    if (::geteuid() != 0) GTEST_SKIP() << "giving a file to another user needs root";
    std::string const b = body(2000);
    // The rows change both owner and group, only one of them, or neither, and include modes with
    // the set-user-ID and set-group-ID bits.
    struct Case {
        uid_t uid;
        gid_t gid;
        int mode;
    } const cases[] = {
        {4242, 4343, 0640}, {4242, 4343, 04755}, {0, 4343, 02750}, {4242, 0, 0600}, {0, 0, 0644}};
    for (Case const& c : cases) {
        SCOPED_TRACE(std::to_string(c.uid) + ":" + std::to_string(c.gid) + " mode " +
                     std::to_string(c.mode));
        writeFile(path, kOld);
        ASSERT_EQ(0, ::chown(path.c_str(), c.uid, c.gid));
        // The order matters: chown can clear the set-user-ID and set-group-ID bits, so the mode is
        // set last. The same holds for code that gives a new file its owner and mode.
        ASSERT_EQ(0, ::chmod(path.c_str(), static_cast<mode_t>(c.mode)));
        ScriptedServer server(answer(ok(b)));
        ASSERT_EQ(0, save(url(server), 0));
        struct stat st;
        ASSERT_EQ(0, ::stat(path.c_str(), &st));
        EXPECT_EQ(c.uid, st.st_uid);
        EXPECT_EQ(c.gid, st.st_gid);
        EXPECT_EQ(c.mode, static_cast<int>(st.st_mode & 07777));
        EXPECT_TRUE(readFile(path) == b);
    }
}

// A target that is a symbolic link: the link stays as it is, the file it leads to gets the
// body (and keeps its mode), and no temporary file is left in either folder.
TEST_F(Save, ASymbolicLinkStaysAndItsFileIsReplaced) {
    Umask mask(022);
    std::string const b = body(4000);
    std::string const real = dir + "/real";
    ASSERT_TRUE(fs::create_directory(real));
    struct Case {
        char const* name;
        // Link names are relative to the test's folder, but what a link holds is resolved from the
        // link's own folder: real/hop holding "data.bin" leads to real/data.bin.
        std::vector<std::pair<std::string, std::string>> links;  // link, what it holds
        std::string file;                                        // where the body lands
        bool existing;
        int resume;
    } const cases[] = {
        {"relative", {{"out.bin", "real/data.bin"}}, "real/data.bin", true, 0},
        {"absolute", {{"out.bin", real + "/data.bin"}}, "real/data.bin", true, 0},
        {"two links",
         {{"out.bin", "real/hop"}, {"real/hop", "data.bin"}},
         "real/data.bin",
         true,
         0},
        {"dangling", {{"out.bin", "real/new.bin"}}, "real/new.bin", false, 0},
        {"resumed", {{"out.bin", "real/data.bin"}}, "real/data.bin", true, 1},
    };
    for (Case const& c : cases) {
        SCOPED_TRACE(c.name);
        // The folder is emptied for each row. Removing a link takes away the link and not its
        // file, so real/ has to be cleared separately from out.bin.
        for (auto const& e : fs::directory_iterator(real)) fs::remove(e.path());
        fs::remove(path);
        std::string const file = dir + "/" + c.file;
        if (c.existing) {
            // For the resume, the first 1000 bytes of the body.
            writeFile(file, c.resume ? b.substr(0, 1000) : kOld);
            ASSERT_EQ(0, ::chmod(file.c_str(), 0600));
        }
        for (auto const& link : c.links)
            ASSERT_EQ(0, ::symlink(link.second.c_str(), (dir + "/" + link.first).c_str()));
        ScriptedServer server(answer(c.resume ? part(b, 1000) : ok(b)));
        ASSERT_EQ(0, save(url(server), c.resume));
        for (auto const& link : c.links) {
            std::error_code ec;
            EXPECT_TRUE(fs::is_symlink(dir + "/" + link.first)) << link.first;
            // The stored text is compared, so a link rewritten to another path with the same
            // destination would fail as well.
            EXPECT_EQ(link.second, fs::read_symlink(dir + "/" + link.first, ec).string());
        }
        EXPECT_TRUE(readFile(file) == b);
        // An existing file keeps its 0600. The dangling link's file is new and gets 0666 less the
        // umask of 022, which is 0644.
        EXPECT_EQ(c.existing ? 0600 : 0644, modeOf(file));
        std::vector<std::string> inReal = entries(real);
        std::sort(inReal.begin(), inReal.end());
        // substr(5) takes off "real/". The row with two links has the second link in that folder
        // too, hence the other list.
        std::vector<std::string> expected = {c.file.substr(5)};
        if (c.links.size() > 1) expected = {"data.bin", "hop"};
        EXPECT_EQ(expected, inReal);
        std::vector<std::string> inDir = entries(dir);
        std::sort(inDir.begin(), inDir.end());
        EXPECT_EQ((std::vector<std::string>{"out.bin", "real"}), inDir);
    }
}

// A device stays a device: the body is written into it, no file replaces it.
TEST_F(Save, ADeviceIsWrittenAsItIs) {
    std::string const null = dir + "/null";
    // Character device 1, 3 is the null device on Linux. Creating the node needs a privilege that
    // even root may lack in a container, so a failure skips the test.
    if (::mknod(null.c_str(), S_IFCHR | 0666, makedev(1, 3)) != 0)
        GTEST_SKIP() << "no device node here: " << std::strerror(errno);
    std::string const b = body(20000);
    ASSERT_EQ(0, ::symlink("null", path.c_str()));
    // The device is named once directly and once through the link out.bin, which has to survive as
    // well.
    for (std::string const& target : {null, path}) {
        SCOPED_TRACE(target);
        // A device has no earlier bytes to continue from, so with resume set a plain 200 is
        // accepted here, where an ordinary file with content would give 34.
        for (int resume : {0, 1}) {
            ScriptedServer server(answer(ok(b)));
            ASSERT_EQ(0, save(url(server), resume, target));
            EXPECT_EQ(static_cast<long long>(b.size()), bytes);
            struct stat st;
            ASSERT_EQ(0, ::stat(null.c_str(), &st));
            // Had the save renamed a temporary file over its target, this would now be a regular
            // file.
            EXPECT_TRUE(S_ISCHR(st.st_mode));
            EXPECT_TRUE(fs::is_symlink(path));
            std::vector<std::string> names = entries(dir);
            std::sort(names.begin(), names.end());
            EXPECT_EQ((std::vector<std::string>{"null", "out.bin"}), names);
        }
    }
}

}  // namespace
