// qzget's command line against scripted loopback servers and proxies: outputs (-o, -O,
// -i, -D), messages (-v with credentials masked, -s, -S), -f and the exit-code table,
// credentials (-u, user:pw@ in the URL), proxies (-x with each scheme, -U, the
// environment, no_proxy), time bounds (-m, --connect-timeout), --retry, URL escaping,
// several URLs, the progress meter under a pseudo-terminal, --help against the man page
// and the install of the program and its man page.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <regex>
#include <set>
#include <string>
#include <vector>

#include "base/KvConvert.h"
#include "support/FullListener.h"
#include "support/PeerProcess.h"
#include "support/QzgetRunner.h"
#include "support/ScriptedServer.h"
#include "support/ScriptedSocksServer.h"
#include "support/TestCertificates.h"
#include "support/TimeScale.h"

using qztest::hexBytes;
using qztest::QzgetRun;
using qztest::ScriptedServer;
using qztest::ServerScript;
using qztest::SocksScript;
using qztest::timeScale;

namespace {

class QzgetCli : public ::testing::Test {
protected:
    void SetUp() override {
        QZ_REQUIRE_QZGET();
        ASSERT_FALSE(dir.empty());
    }
    void TearDown() override { qztest::removeTree(dir); }

    QzgetRun run(std::string const& args, std::string const& environment = "") {
        return qztest::runQzget(dir, args, environment);
    }
    std::string file(std::string const& name) { return qztest::readFile(dir + "/" + name); }
    bool exists(std::string const& name) {
        FILE* f = std::fopen((dir + "/" + name).c_str(), "rb");
        if (f != nullptr) std::fclose(f);
        return f != nullptr;
    }

    std::string dir = qztest::makeTempDir("qz-qzget-cli");
};

ServerScript answer(std::string const& bytes) {
    return ServerScript().waitFor("\r\n\r\n").send(bytes).close();
}

std::string ok(std::string const& body) {
    return "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
}

std::string const kNotFound = "HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\n\r\n";
std::string const kBasicChallenge =
    "HTTP/1.1 401 Unauthorized\r\nWWW-Authenticate: Basic realm=\"r\"\r\nContent-Length: "
    "0\r\n\r\n";

std::string base(ScriptedServer const& s) { return "http://127.0.0.1:" + std::to_string(s.port()); }

std::string base64(std::string const& in) {
    return QZ_HTTP::base64String(in.data(), in.size()).str();
}

bool has(std::string const& text, std::string const& part) {
    return text.find(part) != std::string::npos;
}

// The first line of what a connection received.
std::string requestLine(ScriptedServer const& s, int i) {
    std::string r = s.received(i);
    return r.substr(0, r.find("\r\n"));
}

// -o, -O (names from the URL, unsafe ones refused), -i and -D.
TEST_F(QzgetCli, OutputOptions) {
    std::string const head = "HTTP/1.1 200 OK\r\nContent-Length: 4\r\nX-Test: yes\r\n\r\n";
    struct Case {
        char const* name;
        std::string args;  // PATH is replaced by the server's URL with this path
        char const* path;
        int exitCode;
        char const* file;  // where the body lands ("" for standard output)
        std::string content;
        std::string stdoutText;
    } const cases[] = {
        {"-o", "-o out.txt PATH", "/a/f.txt", 0, "out.txt", "body", ""},
        {"--output", "--output out2.txt PATH", "/f.txt", 0, "out2.txt", "body", ""},
        {"-o -", "-o - PATH", "/f.txt", 0, "", "", "body"},
        {"-O", "-O PATH", "/dir/na%20me.txt?q=1", 0, "na me.txt", "body", ""},
        {"--remote-name", "--remote-name PATH", "/x/y.bin", 0, "y.bin", "body", ""},
        {"-O ..", "-O PATH", "/a/..", 23, "", "", ""},
        {"-O %2e%2e", "-O PATH", "/a/%2e%2e", 23, "", "", ""},
        {"-O with an escaped slash", "-O PATH", "/a/b%2Fc", 23, "", "", ""},
        {"-O with an escaped ../", "-O PATH", "/a/..%2Fc", 23, "", "", ""},
        {"-O with an escaped NUL", "-O PATH", "/a/b%00c", 23, "", "", ""},
        {"-O empty name", "-O PATH", "/?x=1", 23, "", "", ""},
        {"-O on a file named -", "-O PATH", "/a/-", 0, "-", "body", ""},
        {"-O on a file named - with a query", "-O PATH", "/%2D?q", 0, "-", "body", ""},
        {"-i", "-i PATH", "/f.txt", 0, "", "", head + "body"},
        {"--include to a file", "--include -o inc.txt PATH", "/f.txt", 0, "inc.txt", head + "body",
         ""},
        {"-D", "-D heads.txt -o out3.txt PATH", "/f.txt", 0, "heads.txt", head, ""},
        {"--dump-header -", "--dump-header - PATH", "/f.txt", 0, "", "", head + "body"},
    };
    // qzget runs in dir/work, which has a folder b: a name wrongly taken as "b/c" or "../c"
    // would be written to dir/work/b/c or dir/c.
    ASSERT_EQ(0, ::mkdir((dir + "/work").c_str(), 0700));
    ASSERT_EQ(0, ::mkdir((dir + "/work/b").c_str(), 0700));
    for (Case const& c : cases) {
        SCOPED_TRACE(c.name);
        ScriptedServer server(answer(head + "body"));
        std::string args = c.args;
        args.replace(args.find("PATH"), 4, "'" + base(server) + c.path + "'");
        QzgetRun r = qztest::runQzget(dir + "/work", "-s " + args);
        EXPECT_EQ(c.exitCode, r.exitCode) << r.err;
        EXPECT_EQ(c.stdoutText, r.out);
        if (*c.file != '\0') {
            EXPECT_EQ(c.content, file(std::string("work/") + c.file));
        }
        if (c.exitCode == 23) {
            EXPECT_EQ(0, server.connections());
        }
    }
    // The refused names wrote nothing anywhere, the parent folder included.
    EXPECT_FALSE(exists("c"));
    EXPECT_FALSE(exists("work/b/c"));
}

// -v shows both heads with "> " and "< ", never a password: not from -u, not from the URL,
// not in Authorization. URL credentials go to the server but stay out of the request line
// and the Host line.
TEST_F(QzgetCli, VerboseMasksCredentials) {
    struct Case {
        char const* name;
        std::string options;
        std::string userinfo;
        std::string credentials;  // what the Authorization line carries
    } const cases[] = {
        {"-u", "-u alice:s3cr3tpw", "", "alice:s3cr3tpw"},
        {"--user", "--user alice:s3cr3tpw", "", "alice:s3cr3tpw"},
        {"user:pw@ in the URL", "", "bob:hun%40ter2@", "bob:hun@ter2"},
        {"-u overrides the URL", "-u alice:s3cr3tpw", "bob:hunter2@", "alice:s3cr3tpw"},
        {"the host follows the last @", "", "bob:hun@ter2@", "bob:hun@ter2"},
    };
    for (Case const& c : cases) {
        SCOPED_TRACE(c.name);
        ScriptedServer server({answer(kBasicChallenge), answer(ok("secret body"))});
        std::string url =
            "http://" + c.userinfo + "127.0.0.1:" + std::to_string(server.port()) + "/private";
        // --anyauth: the credentials answer the 401 (plain -u would send Basic up front).
        QzgetRun r = run("-v --anyauth " + c.options + " '" + url + "'");
        EXPECT_EQ(0, r.exitCode) << r.err;
        EXPECT_EQ("secret body", r.out);
        ASSERT_TRUE(server.waitEnded(1, 5000));
        std::string second = server.received(1);
        EXPECT_TRUE(has(second, "\r\nAuthorization: Basic " + base64(c.credentials) + "\r\n"))
            << second;
        for (int i = 0; i < 2; ++i) {
            EXPECT_EQ("GET /private HTTP/1.1", requestLine(server, i));
            EXPECT_TRUE(has(server.received(i),
                            "\r\nHost: 127.0.0.1:" + std::to_string(server.port()) + "\r\n"))
                << server.received(i);
        }
        EXPECT_TRUE(has(r.err, "> GET /private HTTP/1.1\n")) << r.err;
        EXPECT_TRUE(has(r.err, "< HTTP/1.1 401 Unauthorized\n")) << r.err;
        EXPECT_TRUE(has(r.err, "< HTTP/1.1 200 OK\n")) << r.err;
        EXPECT_TRUE(has(r.err, "> Authorization: ***\n")) << r.err;
        for (char const* secret :
             {"s3cr3tpw", "hunter2", "hun%40ter2", "hun@ter2", "bob:", "alice:"})
            EXPECT_FALSE(has(r.err, secret)) << secret << "\n" << r.err;
        EXPECT_FALSE(has(r.err, base64(c.credentials))) << r.err;
    }
    // A failing URL with credentials is reported without them.
    ScriptedServer server(answer(kNotFound));
    QzgetRun r =
        run("-f 'http://bob:hunter2@127.0.0.1:" + std::to_string(server.port()) + "/gone'");
    EXPECT_EQ(22, r.exitCode);
    EXPECT_TRUE(has(r.err, "qzget: error 404: ")) << r.err;
    EXPECT_TRUE(has(r.err, "http://127.0.0.1:" + std::to_string(server.port()) + "/gone")) << r.err;
    EXPECT_FALSE(has(r.err, "hunter2")) << r.err;
    EXPECT_FALSE(has(r.err, "bob")) << r.err;
}

// -s hides the message, -S brings it back, -f turns a status of 400 or more into 22 (a
// 401 or 407 into 67) and writes nothing; without -f that status is a success and its body
// is written, as curl does; the bundled short form works as curl's.
TEST_F(QzgetCli, SilentShowErrorAndFail) {
    std::string const goneWithBody = "HTTP/1.1 404 Not Found\r\nContent-Length: 4\r\n\r\ngone";
    struct Case {
        char const* name;
        char const* options;
        std::string response;
        int exitCode;
        bool message;
        std::string out;
    } const cases[] = {
        {"404 without -f", "", goneWithBody, 0, false, "gone"},
        {"-f -s 404", "-f -s", goneWithBody, 22, false, ""},
        {"--fail --silent 404", "--fail --silent", kNotFound, 22, false, ""},
        {"-f -s -S 404", "-f -s -S", kNotFound, 22, true, ""},
        {"-fsS 404", "-fsS", goneWithBody, 22, true, ""},
        {"--fail --silent --show-error", "--fail --silent --show-error", kNotFound, 22, true, ""},
        {"-f 404", "-f", kNotFound, 22, true, ""},
        {"--fail 500", "--fail", "HTTP/1.1 500 Internal Server Error\r\nContent-Length: 0\r\n\r\n",
         22, true, ""},
        {"-fs 404", "-fs", kNotFound, 22, false, ""},
        {"-f 401", "-f", kBasicChallenge, 67, true, ""},
        {"-f 200", "-f", ok("fine"), 0, false, "fine"},
    };
    for (Case const& c : cases) {
        SCOPED_TRACE(c.name);
        ScriptedServer server(answer(c.response));
        QzgetRun r = run(std::string(c.options) + " " + base(server) + "/f");
        EXPECT_EQ(c.exitCode, r.exitCode) << r.err;
        EXPECT_EQ(c.message, has(r.err, "qzget: error ")) << r.err;
        if (!c.message) {
            EXPECT_EQ("", r.err);
        }
        EXPECT_EQ(c.out, r.out);
    }
}

// One row per exit code that can be provoked on loopback.
TEST_F(QzgetCli, ExitCodes) {
    ScriptedServer garbage(answer("NOT HTTP AT ALL\r\n\r\n"));
    ScriptedServer cut(answer("HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\nabc"));
    ScriptedServer silentClose(ServerScript().waitFor("\r\n\r\n").close());
    ScriptedServer notFound(answer(kNotFound));
    ScriptedServer challenge(answer(kBasicChallenge));
    ScriptedServer moved(
        answer("HTTP/1.1 302 Found\r\nLocation: /next\r\nContent-Length: 0\r\n\r\n"));
    ScriptedServer silent(ServerScript().waitFor("\r\n\r\n"));
    ScriptedServer tlsGarbage(
        ServerScript().pause(50).send("HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n").close());
    ScriptedServer ignoresRange(answer(ok("whole")));
    ScriptedServer created(answer("HTTP/1.1 201 Created\r\nContent-Length: 3\r\n\r\nnew"));
    unsigned short closedPort = qztest::freeLoopbackPort();
    ASSERT_TRUE(qztest::writeFile(dir + "/part.bin", "wh"));
    struct Case {
        char const* name;
        std::string args;
        int exitCode;
    } const cases[] = {
        {"ok", "http://127.0.0.1:" + std::to_string(ignoresRange.port()) + "/f", 0},
        {"unsupported protocol", "ftp://127.0.0.1/f", 1},
        {"usage", "--no-such-option http://127.0.0.1/f", 2},
        {"malformed URL", "http://127.0.0.1:99999/f", 3},
        {"proxy not resolved", "-x http://proxy.qzget-test.invalid:3128 http://127.0.0.1/f", 5},
        {"host not resolved", "http://host.qzget-test.invalid/f", 6},
        {"connect refused", "http://127.0.0.1:" + std::to_string(closedPort) + "/f", 7},
        {"not HTTP", base(garbage) + "/f", 8},
        {"cut body", base(cut) + "/f", 18},
        {"-f 404", "-f " + base(notFound) + "/f", 22},
        {"write error", "-o " + dir + "/no/such/dir/f " + base(ignoresRange) + "/f", 23},
        {"time-out", "-m 1 " + base(silent) + "/f", 28},
        {"range refused", "-C - -o part.bin " + base(ignoresRange) + "/f", 33},
        {"TLS handshake", "https://127.0.0.1:" + std::to_string(tlsGarbage.port()) + "/f", 35},
        {"redirect loop", "-L " + base(moved) + "/next", 47},
        {"empty reply", base(silentClose) + "/f", 52},
        {"read error", "-d @" + dir + "/no/such/file " + base(ignoresRange) + "/f", 26},
        {"authentication with -f", "-f " + base(challenge) + "/f", 67},
        // Without -f every status is a success, as with curl.
        {"authentication without -f", base(challenge) + "/f", 0},
        {"404 without -f", base(notFound) + "/f", 0},
        {"redirect not followed", base(moved) + "/f", 0},
        {"a 2xx but 200", base(created) + "/f", 0},
    };
    for (Case const& c : cases) {
        SCOPED_TRACE(c.name);
        auto start = std::chrono::steady_clock::now();
        QzgetRun r = run("-sS " + c.args);
        EXPECT_EQ(c.exitCode, r.exitCode) << r.err;
        EXPECT_EQ(c.exitCode != 0, has(r.err, "qzget: ")) << r.err;
        EXPECT_LT(std::chrono::steady_clock::now() - start,
                  std::chrono::duration<double>(10 * timeScale()));
    }
    EXPECT_EQ("wh", file("part.bin"));  // the refused range left the file as it was
}

// Every 2xx status writes its body and exits 0, as curl: standard output or the output
// file gets it (after the head with -i). With -C, resuming through save, a status other
// than 200 and 206 writes nothing (22) and creates no file.
TEST_F(QzgetCli, OtherSuccessStatusesWriteTheirBody) {
    std::string const old = "the file as it was before";
    struct Case {
        char const* name;
        std::string head;   // the body "new body" follows
        char const* where;  // -o out.bin, -C - -o new.bin (no such file) or standard output
        int exitCode;
        std::string file;  // out.bin afterwards
        std::string out;   // standard output
    } const cases[] = {
        {"201", "HTTP/1.1 201 Created\r\nContent-Length: 8\r\n\r\n", "-o out.bin", 0, "new body",
         ""},
        {"203", "HTTP/1.1 203 Non-Authoritative Information\r\nContent-Length: 8\r\n\r\n",
         "-o out.bin", 0, "new body", ""},
        {"206 not asked for",
         "HTTP/1.1 206 Partial Content\r\nContent-Range: bytes 0-7/20\r\nContent-Length: "
         "8\r\n\r\n",
         "-o out.bin", 0, "new body", ""},
        {"226", "HTTP/1.1 226 IM Used\r\nContent-Length: 8\r\n\r\n", "-o out.bin", 0, "new body",
         ""},
        {"201 to standard output", "HTTP/1.1 201 Created\r\nContent-Length: 8\r\n\r\n", "", 0, old,
         "new body"},
        {"201 with -i", "HTTP/1.1 201 Created\r\nContent-Length: 8\r\n\r\n", "-i -o out.bin", 0,
         "HTTP/1.1 201 Created\r\nContent-Length: 8\r\n\r\nnew body", ""},
        {"201 with -C - and no file", "HTTP/1.1 201 Created\r\nContent-Length: 8\r\n\r\n",
         "-C - -o new.bin", 22, old, ""},
        {"chunked 201", "HTTP/1.1 201 Created\r\nTransfer-Encoding: chunked\r\n\r\n8\r\n",
         "-o out.bin", 0, "new body", ""},
        // No body by definition: the output is the empty body.
        {"204", "HTTP/1.1 204 No Content\r\n\r\n", "-o out.bin", 0, "", ""},
        {"205", "HTTP/1.1 205 Reset Content\r\nContent-Length: 0\r\n\r\n", "-o out.bin", 0, "", ""},
    };
    for (Case const& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_TRUE(qztest::writeFile(dir + "/out.bin", old));
        std::remove((dir + "/new.bin").c_str());
        bool chunked = has(c.head, "chunked");
        bool empty = has(c.head, " 204 ") || has(c.head, " 205 ");
        ScriptedServer server(
            answer(c.head + (empty ? "" : "new body") + (chunked ? "\r\n0\r\n\r\n" : "")));
        QzgetRun r = run(std::string("-sS ") + c.where + " " + base(server) + "/f");
        EXPECT_EQ(c.exitCode, r.exitCode) << r.err;
        EXPECT_EQ(c.file, file("out.bin"));
        EXPECT_EQ(c.out, r.out);
        EXPECT_FALSE(exists("new.bin"));
        if (c.exitCode != 0) {
            std::string status = c.head.substr(9, 3);
            EXPECT_TRUE(has(r.err, "qzget: error " + status + ": ")) << r.err;
        }
        EXPECT_EQ(1, server.connections());
    }
}

// The words of /proc/PID/cmdline, or none when it cannot be read.
std::vector<std::string> commandLine(pid_t pid) {
    std::string text = qztest::readFile("/proc/" + std::to_string(pid) + "/cmdline");
    std::vector<std::string> words;
    size_t start = 0;
    while (start < text.size()) {
        size_t end = text.find('\0', start);
        if (end == std::string::npos) end = text.size();
        words.push_back(text.substr(start, end - start));
        start = end + 1;
    }
    return words;
}

// While a slow download runs, /proc/PID/cmdline (what ps shows other users) holds no
// password: each form that carries one has it overwritten with '*', one per byte, and the
// credentials still reach the server or proxy.
TEST_F(QzgetCli, PasswordsLeaveTheCommandLine) {
    std::string const proxyChallenge =
        "HTTP/1.1 407 Proxy Authentication Required\r\nProxy-Authenticate: Basic "
        "realm=\"p\"\r\nContent-Length: 0\r\n\r\n";
    std::string const stars(9, '*');  // "s3cr3t-pw" and "s3cr@t-pw" are 9 bytes
    struct Case {
        char const* name;
        std::string args;   // SERVER: 127.0.0.1:port of the scripted server
        std::string shown;  // the word of the command line that carried the password
        std::string challenge;
        std::string authorization;  // the line the second request carries
    } const cases[] = {
        {"-u", "--anyauth -u alice:s3cr3t-pw http://SERVER/f", "alice:" + stars, kBasicChallenge,
         "Authorization: Basic " + base64("alice:s3cr3t-pw")},
        {"--user", "--anyauth --user alice:s3cr3t-pw http://SERVER/f", "alice:" + stars,
         kBasicChallenge, "Authorization: Basic " + base64("alice:s3cr3t-pw")},
        {"-u bundled", "--anyauth -Sualice:s3cr3t-pw http://SERVER/f", "-Sualice:" + stars,
         kBasicChallenge, "Authorization: Basic " + base64("alice:s3cr3t-pw")},
        {"user:pw@ in the URL", "--anyauth http://bob:s3cr3t-pw@SERVER/f",
         "http://bob:" + stars + "@SERVER/f", kBasicChallenge,
         "Authorization: Basic " + base64("bob:s3cr3t-pw")},
        {"an @ in the URL's password", "--anyauth http://bob:s3cr@t-pw@SERVER/f",
         "http://bob:" + stars + "@SERVER/f", kBasicChallenge,
         "Authorization: Basic " + base64("bob:s3cr@t-pw")},
        {"-x USER:PASS@", "-x http://pu:s3cr3t-pw@SERVER http://origin.invalid/f",
         "http://pu:" + stars + "@SERVER", proxyChallenge,
         "Proxy-Authorization: Basic " + base64("pu:s3cr3t-pw")},
        {"--proxy USER:PASS@ without a scheme",
         "--proxy pu:s3cr3t-pw@SERVER http://origin.invalid/f", "pu:" + stars + "@SERVER",
         proxyChallenge, "Proxy-Authorization: Basic " + base64("pu:s3cr3t-pw")},
        {"-U", "-U ann:s3cr3t-pw -x SERVER http://origin.invalid/f", "ann:" + stars, proxyChallenge,
         "Proxy-Authorization: Basic " + base64("ann:s3cr3t-pw")},
        {"--proxy-user", "--proxy-user ann:s3cr3t-pw -x SERVER http://origin.invalid/f",
         "ann:" + stars, proxyChallenge, "Proxy-Authorization: Basic " + base64("ann:s3cr3t-pw")},
        // The scripted server speaks no SOCKS: the handshake stalls while the command line
        // is read, and ends when the server closes.
        {"--socks USER:PASS@", "--socks pu:s3cr3t-pw@SERVER http://origin.invalid/f",
         "pu:" + stars + "@SERVER", "", ""},
    };
    std::string const body(60, 'b');
    for (Case const& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<ServerScript> scripts;
        if (!c.challenge.empty()) {
            scripts.push_back(answer(c.challenge));
            scripts.push_back(ServerScript()
                                  .waitFor("\r\n\r\n")
                                  .send("HTTP/1.1 200 OK\r\nContent-Length: 60\r\n\r\n")
                                  .sendSlowly(body, 10, static_cast<int>(100 * timeScale()))
                                  .close());
        } else {
            scripts.push_back(ServerScript().pause(static_cast<int>(800 * timeScale())).close());
        }
        ScriptedServer server(scripts);
        std::string const address = "127.0.0.1:" + std::to_string(server.port());
        auto place = [&](std::string text) {
            for (size_t at; (at = text.find("SERVER")) != std::string::npos;)
                text.replace(at, 6, address);
            return text;
        };
        std::vector<std::string> words = {"-s", "-o", "out.bin"};
        std::string args = place(c.args);
        for (size_t start = 0; start < args.size();) {
            size_t space = args.find(' ', start);
            if (space == std::string::npos) space = args.size();
            words.push_back(args.substr(start, space - start));
            start = space + 1;
        }
        pid_t pid = qztest::startQzget(dir, words);
        ASSERT_GT(pid, 0);
        // The last connection is made long after the arguments were read; its body (or the
        // stalled handshake) takes most of a second.
        int last = static_cast<int>(scripts.size());
        bool connected = server.waitForConnections(last, static_cast<int>(5000 * timeScale()));
        std::vector<std::string> seen = commandLine(pid);
        QzgetRun r = qztest::waitQzget(pid, dir);
        ASSERT_TRUE(connected) << r.err;
        ASSERT_FALSE(seen.empty());
        EXPECT_EQ(words.size() + 1, seen.size());
        std::string all;
        for (std::string const& w : seen) all += w + " ";
        EXPECT_EQ(1, std::count(seen.begin(), seen.end(), place(c.shown))) << all;
        for (char const* secret : {"s3cr", "t-pw", "3t-", "@t-"})
            EXPECT_FALSE(has(all, secret)) << secret << ": " << all;
        if (c.challenge.empty()) continue;
        EXPECT_EQ(0, r.exitCode) << r.err;
        EXPECT_EQ(body, file("out.bin"));
        ASSERT_TRUE(server.waitEnded(1, 5000));
        EXPECT_TRUE(has(server.received(1), "\r\n" + c.authorization + "\r\n"))
            << server.received(1);
    }
}

// Command lines that curl takes run, with curl's meaning where qzget can give it.
TEST_F(QzgetCli, CurlCommandLines) {
    std::string const part =
        "HTTP/1.1 206 Partial Content\r\nContent-Range: bytes 4-9/10\r\nContent-Length: "
        "6\r\n\r\n456789";
    struct Case {
        char const* name;
        std::string args;         // URL: the scripted server's URL
        std::string environment;  // PROXY: 127.0.0.1:port of a scripted proxy
        std::string response;     // of the server
        int exitCode;
        std::string file;  // part.bin afterwards (it holds "0123" before)
        std::string stdoutText;
        char const* range;  // the Range line the server received; "" none; null: no request
        char const* error;  // in standard error
    } const cases[] = {
        {"-C - with -i", "-C - -i -o part.bin URL", "", part, 0, "0123456789",
         part.substr(0, part.size() - 6), "Range: bytes=4-", ""},
        {"-C N where the file ends", "-C 4 -o part.bin URL", "", part, 0, "0123456789", "",
         "Range: bytes=4-", ""},
        {"--continue-at N with -i", "--continue-at 4 -i -o part.bin URL", "", part, 0, "0123456789",
         part.substr(0, part.size() - 6), "Range: bytes=4-", ""},
        {"-C 0: the whole body", "-C 0 -o part.bin URL", "", ok("whole"), 0, "whole", "", "", ""},
        {"-C N before the file's end", "-C 2 -o part.bin URL", "", part, 33, "0123", "", nullptr,
         "holds 4 bytes"},
        {"-C N past the file's end", "-C 7 -o part.bin URL", "", part, 33, "0123", "", nullptr,
         "holds 4 bytes"},
        {"-C N to standard output", "-C 4 URL", "", part, 33, "0123", "", nullptr, "needs -o FILE"},
        {"-C N and no file", "-C 4 -o none.bin URL", "", part, 33, "0123", "", nullptr,
         "no file none.bin"},
        {"more -o than URLs", "-o part.bin -o other.bin URL", "", ok("one"), 0, "one", "", "",
         "qzget: warning: got more output options than URLs"},
        {"more -O than URLs", "-o part.bin -O URL", "", ok("one"), 0, "one", "", "",
         "qzget: warning: got more output options than URLs"},
        {"--retry 1000", "--retry 1000 -o part.bin URL", "", ok("retried"), 0, "retried", "", "",
         ""},
        {"--proxy \"\" over http_proxy", "--proxy '' -o part.bin URL", "http_proxy=http://PROXY",
         ok("direct"), 0, "direct", "", "", ""},
        {"-x \"\" over all_proxy", "-x '' -o part.bin URL", "all_proxy=http://PROXY", ok("direct"),
         0, "direct", "", "", ""},
        {"-x \"\" after -x", "-x PROXY -x '' -o part.bin URL", "", ok("direct"), 0, "direct", "",
         "", ""},
    };
    for (Case const& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_TRUE(qztest::writeFile(dir + "/part.bin", "0123"));
        std::remove((dir + "/other.bin").c_str());
        ScriptedServer server(answer(c.response));
        ScriptedServer proxy(answer(ok("from the proxy")));
        std::string const proxyAddress = "127.0.0.1:" + std::to_string(proxy.port());
        std::string args = c.args, environment = c.environment;
        args.replace(args.find("URL"), 3, base(server) + "/f");
        for (std::string* text : {&args, &environment}) {
            size_t at = text->find("PROXY");
            if (at != std::string::npos) text->replace(at, 5, proxyAddress);
        }
        QzgetRun r = run("-S " + args, environment);
        EXPECT_EQ(c.exitCode, r.exitCode) << r.err;
        EXPECT_EQ(c.file, file("part.bin"));
        EXPECT_EQ(c.stdoutText, r.out);
        EXPECT_TRUE(has(r.err, c.error)) << r.err;
        EXPECT_FALSE(exists("other.bin"));
        EXPECT_FALSE(exists("f"));
        EXPECT_EQ(0, proxy.connections());
        if (c.range == nullptr) {
            EXPECT_EQ(0, server.connections());
            continue;
        }
        ASSERT_TRUE(server.waitEnded(0, 5000));
        std::string request = server.received(0);
        EXPECT_EQ(0u, request.find("GET /f HTTP/1.1\r\n")) << request;
        if (*c.range != '\0') {
            EXPECT_TRUE(has(request, std::string("\r\n") + c.range + "\r\n")) << request;
        } else {
            EXPECT_FALSE(has(request, "\r\nRange:")) << request;
        }
    }
    // -s keeps the warning to itself.
    ScriptedServer server(answer(ok("one")));
    QzgetRun r = run("-s -o part.bin -o other.bin " + base(server) + "/f");
    EXPECT_EQ(0, r.exitCode);
    EXPECT_EQ("", r.err);
    EXPECT_EQ("one", file("part.bin"));
}

// How each scripted SOCKS proxy below ends once the CONNECT is granted: the origin's
// response to the request, then the connection held open.
SocksScript& answerViaSocks(SocksScript& s) { return s.send(ok("via socks")).hold(); }

// A SOCKS 4 proxy: CONNECT to 127.0.0.1:8080, or (4a, remoteName) to "localhost", granted.
SocksScript socks4Script(bool remoteName = false) {
    std::string const target = remoteName
                                   ? hexBytes("00 00 00 01 00") + "localhost" + std::string(1, '\0')
                                   : hexBytes("7f 00 00 01 00");
    SocksScript s;
    s.expect(hexBytes("04 01 1f 90") + target).send(hexBytes("00 5a 00 00 00 00 00 00"));
    return answerViaSocks(s);
}

// The user and password sub-negotiation of SOCKS 5.
std::string socks5Login(std::string const& user, std::string const& password) {
    return hexBytes("01") + static_cast<char>(user.size()) + user +
           static_cast<char>(password.size()) + password;
}

// A SOCKS 5 proxy: no authentication, or (login: socks5Login's bytes) user and password;
// then CONNECT to 127.0.0.1:8080, or (remoteName) to "localhost", granted.
SocksScript socks5Script(std::string const& login, bool remoteName) {
    SocksScript s;
    if (login.empty()) {
        s.expect(hexBytes("05 01 00")).send(hexBytes("05 00"));
    } else {
        s.expect(hexBytes("05 01 02"))
            .send(hexBytes("05 02"))
            .expect(login)
            .send(hexBytes("01 00"));
    }
    std::string const target =
        remoteName ? hexBytes("03 09") + "localhost" : hexBytes("01 7f 00 00 01");
    s.expect(hexBytes("05 01 00") + target + hexBytes("1f 90"))
        .send(hexBytes("05 00 00 01 00 00 00 00 00 00"));
    return answerViaSocks(s);
}

// -x with each scheme against a scripted SOCKS proxy: the handshake bytes say which
// version, whether the name went to the proxy and the credentials from the proxy URL or -U.
TEST_F(QzgetCli, SocksProxySchemes) {
    struct Case {
        char const* name;
        std::string proxyArgs;  // PROXY is replaced by 127.0.0.1:port of the proxy
        SocksScript script;
    } const cases[] = {
        {"socks4://", "-x socks4://PROXY", socks4Script()},
        {"socks4a://", "-x socks4a://PROXY", socks4Script(true)},
        {"socks5://", "-x socks5://PROXY", socks5Script("", false)},
        {"socks5h://", "-x socks5h://PROXY", socks5Script("", true)},
        {"socks5h:// with user:pw@", "--proxy socks5h://us%65r:p%40ss@PROXY",
         socks5Script(socks5Login("user", "p@ss"), true)},
        {"-U overrides the proxy URL", "-x socks5h://user:wrong@PROXY -U ann:pw",
         socks5Script(socks5Login("ann", "pw"), true)},
        {"--socks alias", "--socks PROXY", socks4Script()},
    };
    for (Case const& c : cases) {
        SCOPED_TRACE(c.name);
        qztest::ScriptedSocksServer proxy({c.script});
        std::string args = c.proxyArgs;
        args.replace(args.find("PROXY"), 5, "127.0.0.1:" + std::to_string(proxy.port()));
        QzgetRun r = run("-sS " + args + " http://localhost:8080/f");
        EXPECT_EQ(0, r.exitCode) << r.err;
        EXPECT_EQ("via socks", r.out);
        std::vector<std::string> failures = proxy.finish();
        EXPECT_TRUE(failures.empty()) << failures.front();
    }
}

// -x with an HTTP proxy: http:// and bare forms, IPv6 literals, credentials from the proxy
// URL (percent-decoded) or -U, answering the proxy's 407.
TEST_F(QzgetCli, HttpProxy) {
    std::string const challenge =
        "HTTP/1.1 407 Proxy Authentication Required\r\nProxy-Authenticate: Basic "
        "realm=\"p\"\r\nContent-Length: 0\r\n\r\n";
    struct Case {
        char const* name;
        std::string proxy;  // PORT is replaced by the proxy's port
        ScriptedServer::Family family;
        std::string credentials;  // of Proxy-Authorization; empty: no challenge
    } const cases[] = {
        {"bare host:port", "127.0.0.1:PORT", ScriptedServer::Family::IPv4, ""},
        {"http://", "http://127.0.0.1:PORT/", ScriptedServer::Family::IPv4, ""},
        {"IPv6 literal", "http://[::1]:PORT", ScriptedServer::Family::IPv6, ""},
        {"user:pw@", "http://pu:p%3Aw@127.0.0.1:PORT", ScriptedServer::Family::IPv4, "pu:p:w"},
        {"-U", "-U ann:pw http://127.0.0.1:PORT", ScriptedServer::Family::IPv4, "ann:pw"},
        {"-U overrides", "-U ann:pw http://pu:pw@127.0.0.1:PORT", ScriptedServer::Family::IPv4,
         "ann:pw"},
    };
    for (Case const& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<ServerScript> scripts;
        if (!c.credentials.empty()) scripts.push_back(answer(challenge));
        scripts.push_back(answer(ok("proxied")));
        ScriptedServer proxy(scripts, c.family);
        if (!proxy.listening()) continue;  // no IPv6 here
        std::string arg = c.proxy;
        arg.replace(arg.find("PORT"), 4, std::to_string(proxy.port()));
        size_t space = arg.rfind(' ');
        std::string options = space == std::string::npos ? "" : arg.substr(0, space + 1);
        QzgetRun r = run("-sS -v " + options + "-x " + arg.substr(space + 1) +
                         " http://origin.qzget-test.invalid/a?b=1");
        EXPECT_EQ(0, r.exitCode) << r.err;
        EXPECT_EQ("proxied", r.out);
        int last = c.credentials.empty() ? 0 : 1;
        ASSERT_TRUE(proxy.waitEnded(last, 5000));
        EXPECT_EQ("GET http://origin.qzget-test.invalid:80/a?b=1 HTTP/1.1",
                  requestLine(proxy, last));
        if (!c.credentials.empty()) {
            EXPECT_TRUE(has(proxy.received(1),
                            "\r\nProxy-Authorization: Basic " + base64(c.credentials) + "\r\n"))
                << proxy.received(1);
            EXPECT_TRUE(has(r.err, "> Proxy-Authorization: ***\n")) << r.err;
            EXPECT_FALSE(has(r.err, base64(c.credentials))) << r.err;
            EXPECT_FALSE(has(r.err, "pw")) << r.err;
        }
    }
    // A scheme qzget cannot speak is a usage error.
    EXPECT_EQ(2, run("-x ftp://127.0.0.1:21 http://127.0.0.1/f").exitCode);
    EXPECT_EQ(2, run("-x http://127.0.0.1:99999 http://127.0.0.1/f").exitCode);
    // A refused value that holds credentials is named without them.
    struct Refused {
        char const* args;
        char const* option;  // in the message
    } const refused[] = {
        {"-x http://u:s3cret@h:99999", "--proxy"},
        {"--proxy socks5h://u:s3cret@h:0", "--proxy"},
        {"-xu:s3cret@h:99999", "--proxy"},
        {"--socks u:s3cret@h:99999", "--socks"},
        {"--proxy=http://u:s3cret@h:99999", "--proxy"},
    };
    for (Refused const& c : refused) {
        SCOPED_TRACE(c.args);
        QzgetRun r = run(std::string(c.args) + " http://127.0.0.1/f");
        EXPECT_EQ(2, r.exitCode) << r.err;
        EXPECT_TRUE(has(r.err, c.option)) << r.err;
        EXPECT_FALSE(has(r.err, "s3cret")) << r.err;
    }
}

// Proxies from the environment as curl reads them, no_proxy included.
TEST_F(QzgetCli, EnvironmentProxies) {
    struct Case {
        char const* name;
        std::string environment;  // PROXY is replaced by the proxy's address
        char const* host;         // of the URL; "" for the direct server
        bool proxied;
    } const cases[] = {
        {"http_proxy", "http_proxy=http://PROXY", "", true},
        {"HTTP_PROXY is not read", "HTTP_PROXY=http://PROXY", "", false},
        {"https_proxy is not for http", "https_proxy=http://PROXY", "", false},
        {"all_proxy", "all_proxy=PROXY", "", true},
        {"ALL_PROXY", "ALL_PROXY=http://PROXY", "", true},
        {"no_proxy host", "http_proxy=http://PROXY no_proxy=other,127.0.0.1", "", false},
        {"NO_PROXY with a port", "http_proxy=http://PROXY NO_PROXY=127.0.0.1:1", "", false},
        {"no_proxy *", "http_proxy=http://PROXY no_proxy=*", "", false},
        {"no_proxy domain", "http_proxy=http://PROXY no_proxy=Example.Invalid",
         "a.b.example.invalid", false},
        {"no_proxy .domain", "http_proxy=http://PROXY no_proxy=.example.invalid",
         "A.example.INVALID", false},
        {"no_proxy other domain", "http_proxy=http://PROXY no_proxy=ample.invalid",
         "a.example.invalid", true},
        // An IP literal matches only the same address, never by suffix.
        {"no_proxy 0.0.1", "http_proxy=http://PROXY no_proxy=0.0.1", "", true},
        {"no_proxy .0.0.1", "http_proxy=http://PROXY no_proxy=.0.0.1", "", true},
        {"no_proxy 27.0.0.1", "http_proxy=http://PROXY no_proxy=27.0.0.1", "", true},
        {"no_proxy 1", "http_proxy=http://PROXY no_proxy=1", "", true},
        {"no_proxy 127.0.0.2", "http_proxy=http://PROXY no_proxy=127.0.0.2", "", true},
        {"no_proxy ::1", "http_proxy=http://PROXY no_proxy=::1", "", true},
        {"no_proxy .127.0.0.1", "http_proxy=http://PROXY no_proxy=.127.0.0.1", "", false},
        {"no_proxy 127.0.0.1 among others", "http_proxy=http://PROXY no_proxy=0.0.1,127.0.0.1", "",
         false},
        {"no_proxy [::ffff:127.0.0.1] is another address",
         "http_proxy=http://PROXY no_proxy=[::ffff:127.0.0.1]", "", true},
        {"-x wins over the environment", "http_proxy=http://127.0.0.1:1", "", true},
    };
    for (Case const& c : cases) {
        SCOPED_TRACE(c.name);
        ScriptedServer proxy(answer(ok("from proxy")));
        ScriptedServer direct(answer(ok("direct")));
        std::string address = "127.0.0.1:" + std::to_string(proxy.port());
        std::string environment = c.environment;
        size_t at = environment.find("PROXY", environment.find('='));
        if (at != std::string::npos) environment.replace(at, 5, address);
        std::string options = std::string(c.name).find("-x") == 0 ? "-x " + address + " " : "";
        std::string url =
            *c.host != '\0' ? std::string("http://") + c.host + "/f" : base(direct) + "/f";
        QzgetRun r = run("-sS " + options + url, environment);
        if (*c.host != '\0' && !c.proxied) {
            EXPECT_EQ(6, r.exitCode) << r.err;  // went direct: the name does not resolve
        } else {
            EXPECT_EQ(0, r.exitCode) << r.err;
            EXPECT_EQ(c.proxied ? "from proxy" : "direct", r.out);
        }
        EXPECT_EQ(c.proxied ? 1 : 0, proxy.connections());
    }
    // https URLs take https_proxy (or HTTPS_PROXY) and ask it for a tunnel.
    for (char const* name : {"https_proxy", "HTTPS_PROXY"}) {
        SCOPED_TRACE(name);
        ScriptedServer proxy(answer("HTTP/1.1 403 Forbidden\r\nContent-Length: 0\r\n\r\n"));
        QzgetRun r = run("-s https://tunnel.qzget-test.invalid/f",
                         std::string(name) + "=http://127.0.0.1:" + std::to_string(proxy.port()));
        EXPECT_NE(0, r.exitCode);
        ASSERT_TRUE(proxy.waitEnded(0, 5000));
        EXPECT_EQ("CONNECT tunnel.qzget-test.invalid:443 HTTP/1.1", requestLine(proxy, 0));
    }
}

TEST_F(QzgetCli, UserAgent) {
    for (char const* option : {"-A", "--user-agent"}) {
        SCOPED_TRACE(option);
        ScriptedServer server(answer(ok("x")));
        QzgetRun r = run(std::string(option) + " 'qz test/1.0' " + base(server) + "/f");
        EXPECT_EQ(0, r.exitCode) << r.err;
        EXPECT_TRUE(has(server.received(0), "\r\nUser-Agent: qz test/1.0\r\n"));
    }
}

// -m bounds the whole transfer, a body that trickles on included; --connect-timeout a
// connect that gets no answer.
TEST_F(QzgetCli, TimeBounds) {
    qztest::FullListener full;
    ScriptedServer trickle(ServerScript()
                               .waitFor("\r\n\r\n")
                               .send("HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\n")
                               .sendSlowly(std::string(100, 'x'), 1, 100));
    struct Case {
        char const* name;
        std::string args;
        bool needsFull;
    } const cases[] = {
        {"-m on a trickling body", "-m 1 " + base(trickle) + "/f", false},
        {"--max-time", "--max-time 1 -o out.bin " + base(trickle) + "/f", false},
        {"--connect-timeout",
         "--connect-timeout 1 http://127.0.0.1:" + std::to_string(full.port()) + "/f", true},
    };
    for (Case const& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.needsFull && !full.full()) continue;
        auto start = std::chrono::steady_clock::now();
        QzgetRun r = run("-sS " + c.args);
        auto took = std::chrono::steady_clock::now() - start;
        EXPECT_EQ(28, r.exitCode) << r.err;
        EXPECT_GE(took, std::chrono::milliseconds(900));
        EXPECT_LT(took, std::chrono::duration<double>(4 * timeScale()));
    }
    EXPECT_FALSE(exists("out.bin"));
}

// --retry tries again after a 503 or a refused connect, with a back-off, and not after
// a 404.
TEST_F(QzgetCli, Retry) {
    std::string const unavailable = "HTTP/1.1 503 Service Unavailable\r\nContent-Length: 0\r\n\r\n";
    {
        ScriptedServer server({answer(unavailable), answer(ok("second time"))});
        auto start = std::chrono::steady_clock::now();
        QzgetRun r = run("--retry 2 -o out.txt " + base(server) + "/f");
        EXPECT_EQ(0, r.exitCode) << r.err;
        EXPECT_EQ("second time", file("out.txt"));
        EXPECT_EQ(2, server.connections());
        EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(900));
        EXPECT_TRUE(has(r.err, "retrying")) << r.err;
    }
    {
        ScriptedServer server({answer(unavailable)});
        QzgetRun r = run("-s " + base(server) + "/f");
        EXPECT_EQ(0, r.exitCode);  // without -f, as curl
        EXPECT_EQ(1, server.connections());
    }
    {
        ScriptedServer server({answer(unavailable)});
        QzgetRun r = run("-sf --retry 1 " + base(server) + "/f");
        EXPECT_EQ(22, r.exitCode);
        EXPECT_EQ(2, server.connections());
    }
    {
        ScriptedServer server({answer(kNotFound), answer(ok("never"))});
        QzgetRun r = run("-s --retry 3 " + base(server) + "/f");
        EXPECT_EQ(0, r.exitCode);
        EXPECT_EQ(1, server.connections());
    }
    {
        unsigned short closed = qztest::freeLoopbackPort();
        auto start = std::chrono::steady_clock::now();
        QzgetRun r = run("-s --retry 1 http://127.0.0.1:" + std::to_string(closed) + "/f");
        EXPECT_EQ(7, r.exitCode);
        EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(900));
    }
}

// The exact request line: the URL as typed, only bytes that cannot stand in a URL
// escaped; --no-encode leaves the rest to the library, which escapes only space, control
// bytes and bytes from 0x7F.
TEST_F(QzgetCli, UrlEscaping) {
    struct Case {
        char const* name;
        char const* options;
        std::string path;  // as typed
        std::string sent;  // in the request line
    } const cases[] = {
        {"query kept", "", "/p?a=1&b=2", "/p?a=1&b=2"},
        {"reserved kept", "", "/a;b,c/d:e@f!$'()*+=", "/a;b,c/d:e@f!$'()*+="},
        {"escapes kept", "", "/x%41y%2Fz", "/x%41y%2Fz"},
        {"space and quote", "", "/a b/c\"d", "/a%20b/c%22d"},
        {"unsafe ASCII", "", "/<>\\^`{|}", "/%3C%3E%5C%5E%60%7B%7C%7D"},
        {"bytes from 0x80", "", "/caf\xc3\xa9", "/caf%C3%A9"},
        {"lone percent", "", "/50%", "/50%25"},
        {"tilde", "", "/~user", "/~user"},
        {"fragment dropped", "", "/p?q=1#frag", "/p?q=1"},
        {"--no-encode query", "--no-encode", "/p?a=1&b=2", "/p?a=1&b=2"},
        {"--no-encode escapes", "--no-encode", "/x%41y", "/x%41y"},
        // Bytes that cannot stand in a URL at all are escaped whatever the options say.
        {"--no-encode space", "--no-encode", "/a b", "/a%20b"},
        {"--no-encode unsafe ASCII", "--no-encode", "/<>^`{|}~", "/<>^`{|}~"},
    };
    for (Case const& c : cases) {
        SCOPED_TRACE(c.name);
        ScriptedServer server(answer(ok("x")));
        std::string url = base(server) + c.path;
        // Single quotes for the shell; the path holds one only where it is escaped.
        std::string quoted;
        for (char ch : url) quoted += ch == '\'' ? std::string("'\\''") : std::string(1, ch);
        QzgetRun r = run(std::string("-sS ") + c.options + " '" + quoted + "'");
        EXPECT_EQ(0, r.exitCode) << r.err;
        ASSERT_TRUE(server.waitForConnections(1, 2000));
        EXPECT_EQ("GET " + c.sent + " HTTP/1.1", requestLine(server, 0));
    }
}

// Several URLs in turn, each -o with the next URL, the rest to standard output; the exit
// code is that of the last failure.
TEST_F(QzgetCli, SeveralUrls) {
    ScriptedServer server({answer(ok("one")), answer(ok("two")), answer(ok("three")),
                           answer(kNotFound), answer(ok("five"))});
    std::string b = base(server);
    QzgetRun r = run("-s -o 1.txt -o 2.txt " + b + "/1 " + b + "/2 " + b + "/3");
    EXPECT_EQ(0, r.exitCode) << r.err;
    EXPECT_EQ("one", file("1.txt"));
    EXPECT_EQ("two", file("2.txt"));
    EXPECT_EQ("three", r.out);
    for (int i = 0; i < 3; ++i)
        EXPECT_EQ("GET /" + std::to_string(i + 1) + " HTTP/1.1", requestLine(server, i));
    r = run("-sSf -O -O " + b + "/x4.txt " + b + "/x5.txt");
    EXPECT_EQ(22, r.exitCode);
    EXPECT_FALSE(exists("x4.txt"));
    EXPECT_EQ("five", file("x5.txt"));
}

// Several URLs to one server go over one kept connection, one request after the other;
// with -Z and one lane too, whose multi keeps the connection for the lane's next URL.
TEST_F(QzgetCli, SeveralUrlsShareOneConnection) {
    for (char const* options : {"-s", "-s -Z --parallel-max 1"}) {
        SCOPED_TRACE(options);
        ScriptedServer server(ServerScript()
                                  .waitFor("\r\n\r\n")
                                  .send(ok("one"))
                                  .waitFor("\r\n\r\n")
                                  .send(ok("two"))
                                  .waitFor("\r\n\r\n")
                                  .send(ok("three")));
        std::string b = base(server);
        QzgetRun r =
            run(std::string(options) + " -o 1.txt -o 2.txt " + b + "/1 " + b + "/2 " + b + "/3");
        EXPECT_EQ(0, r.exitCode) << r.err;
        EXPECT_EQ("one", file("1.txt"));
        EXPECT_EQ("two", file("2.txt"));
        EXPECT_EQ("three", r.out);
        EXPECT_EQ(1, server.connections());
        std::string const wire = server.received(0);
        EXPECT_NE(std::string::npos, wire.find("GET /3 HTTP/1.1\r\n")) << wire;
        EXPECT_EQ(std::string::npos, wire.find("Connection: Close")) << wire;
    }
}

// --help names every option, the exit codes and works in long and short form; -V shows
// the versions.
TEST_F(QzgetCli, HelpAndVersion) {
    for (char const* option : {"-h", "--help"}) {
        QzgetRun r = run(option);
        EXPECT_EQ(0, r.exitCode);
        for (char const* name :
             {"-o, --output",   "-O, --remote-name", "-i, --include",    "-D, --dump-header",
              "-v, --verbose",  "-s, --silent",      "-S, --show-error", "-f, --fail",
              "-u, --user",     "-x, --proxy",       "-U, --proxy-user", "-A, --user-agent",
              "-m, --max-time", "--connect-timeout", "--retry",          "-L, --location",
              "--max-redirs",   "-C, --continue-at", "--cacert",         "-k, --insecure",
              "--auth",         "--no-encode",       "-h, --help",       "-V, --version",
              "--socks"})
            EXPECT_TRUE(has(r.out, name)) << name;
        EXPECT_TRUE(has(r.out, "\n   67  authentication not satisfied")) << r.out;
    }
    for (char const* option : {"-V", "--version"}) {
        QzgetRun r = run(option);
        EXPECT_EQ(0, r.exitCode);
        EXPECT_TRUE(std::regex_search(r.out, std::regex("^qzget [0-9]+\\.[0-9]+\\.[0-9]+ "
                                                        "\\(qzhttp [0-9.]+\\)\n")))
            << r.out;
        EXPECT_TRUE(has(r.out, "OpenSSL ")) << r.out;
    }
}

// Options as --help lists them, and the (code, text) pairs of its exit-code table.
struct HelpFacts {
    std::set<std::string> options;
    std::vector<std::pair<int, std::string>> exitCodes;
};

std::set<std::string> optionNames(std::string const& text) {
    std::set<std::string> names;
    std::regex option("(^|[ ,])(--?[A-Za-z][A-Za-z-]*)");
    for (auto it = std::sregex_iterator(text.begin(), text.end(), option);
         it != std::sregex_iterator(); ++it)
        names.insert((*it)[2]);
    return names;
}

// The man page's text with roff's escapes for "-" resolved and fonts dropped.
std::string plainRoff(std::string text) {
    text = std::regex_replace(text, std::regex("\\\\-"), "-");
    text = std::regex_replace(text, std::regex("\\\\f[BIRP]"), "");
    return text;
}

std::string section(std::string const& text, std::string const& name) {
    size_t start = text.find(".SH " + name + "\n");
    if (start == std::string::npos) return "";
    size_t end = text.find("\n.SH ", start + 1);
    return text.substr(start, end == std::string::npos ? std::string::npos : end - start);
}

// Every option of --help is in the man page and every option of the man page in --help;
// the exit-code tables are the same.
TEST_F(QzgetCli, ManPageMatchesHelp) {
    QzgetRun r = run("--help");
    ASSERT_EQ(0, r.exitCode);
    std::string man =
        plainRoff(qztest::readFile(std::string(QZ_SOURCE_DIR) + "/examples/qzget/qzget.1"));
    ASSERT_FALSE(man.empty());

    HelpFacts help;
    size_t options = r.out.find("options:\n"), env = r.out.find("\nenvironment");
    ASSERT_NE(std::string::npos, options);
    std::string optionText = r.out.substr(options, env - options);
    size_t lineStart = 0;
    while (lineStart < optionText.size()) {
        size_t end = optionText.find('\n', lineStart);
        std::string line = optionText.substr(lineStart, end - lineStart);
        lineStart = end == std::string::npos ? optionText.size() : end + 1;
        // The option column ends at the first run of two blanks after it.
        size_t first = line.find_first_not_of(' ');
        size_t column = first == std::string::npos ? 0 : line.find("  ", first);
        for (std::string const& name : optionNames(line.substr(0, column)))
            help.options.insert(name);
    }
    std::regex codeLine("\n +([0-9]+)  ([^\n]+)");
    std::string codes = r.out.substr(r.out.find("exit codes:"));
    for (auto it = std::sregex_iterator(codes.begin(), codes.end(), codeLine);
         it != std::sregex_iterator(); ++it)
        help.exitCodes.emplace_back(std::stoi((*it)[1]), (*it)[2]);
    EXPECT_GE(help.options.size(), 40u);
    EXPECT_GE(help.exitCodes.size(), 20u);

    std::set<std::string> manOptions;
    std::string manOptionText = section(man, "OPTIONS");
    std::regex tagLine("\n\\.TP\n\\.BR? ([^\n]+)");
    for (auto it = std::sregex_iterator(manOptionText.begin(), manOptionText.end(), tagLine);
         it != std::sregex_iterator(); ++it) {
        std::string tag = std::regex_replace(std::string((*it)[1]), std::regex("\""), " ");
        for (std::string const& name : optionNames(" " + tag)) manOptions.insert(name);
    }
    EXPECT_EQ(help.options, manOptions);

    std::vector<std::pair<int, std::string>> manCodes;
    std::string status = section(man, "EXIT STATUS");
    std::regex codeEntry("\n\\.TP\n\\.B ([0-9]+)\n([^\n]+)");
    for (auto it = std::sregex_iterator(status.begin(), status.end(), codeEntry);
         it != std::sregex_iterator(); ++it)
        manCodes.emplace_back(std::stoi((*it)[1]), (*it)[2]);
    EXPECT_EQ(help.exitCodes, manCodes);
}

// cmake --install puts the program in bin/ and the man page in share/man/man1/.
TEST_F(QzgetCli, InstallsProgramAndManPage) {
    std::string prefix = dir + "/prefix";
    std::string cmd = "cmake --install '" + std::string(QZ_BINARY_DIR) + "' --prefix '" + prefix +
                      "' >'" + dir + "/install.log' 2>&1";
    ASSERT_EQ(0, std::system(cmd.c_str())) << file("install.log");
    EXPECT_FALSE(qztest::findProgram(prefix + "/bin/qzget").empty()) << file("install.log");
    std::string page = qztest::readFile(prefix + "/share/man/man1/qzget.1");
    EXPECT_EQ(qztest::readFile(std::string(QZ_SOURCE_DIR) + "/examples/qzget/qzget.1"), page);
    EXPECT_TRUE(has(page, ".SH EXIT STATUS"));
}

// The progress meter under a pseudo-terminal (script): total, percentage, rate, redrawn
// several times and ended with a newline; bytes and rate when the size is unknown; nothing
// with -s or without a terminal.
TEST_F(QzgetCli, ProgressMeter) {
    std::string script = qztest::findProgram("script");
    QZ_REQUIRE_PEER(script);
    std::string const body(40000, 'm');
    std::string const sized =
        "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n";
    std::string const unsized = "HTTP/1.1 200 OK\r\n\r\n";
    struct Case {
        char const* name;
        std::string head;
        char const* options;  // OUT: where the body goes
        bool meter;
        bool known;
    } const cases[] = {
        {"-o, known size", sized, "-o out.bin", true, true},
        {"standard output, known size", sized, "> out.bin", true, true},
        {"unknown size", unsized, "-o out.bin", true, false},
        {"-s", sized, "-s -o out.bin", false, true},
    };
    for (Case const& c : cases) {
        SCOPED_TRACE(c.name);
        ScriptedServer server(
            ServerScript().waitFor("\r\n\r\n").send(c.head).sendSlowly(body, 4000, 120).close());
        std::remove((dir + "/out.bin").c_str());
        std::string inner = qztest::cleanEnvironment() + " " + qztest::qzgetPath() + " " +
                            base(server) + "/f " + c.options;
        std::string cmd = "cd '" + dir + "' && " + script + " -qfec \"" + inner +
                          "\" /dev/null >'" + dir + "/tty.txt' 2>&1";
        int status = std::system(cmd.c_str());
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << file("tty.txt");
        EXPECT_TRUE(file("out.bin") == body);
        std::string tty = file("tty.txt");
        if (!c.meter) {
            EXPECT_EQ("", tty);
            continue;
        }
        size_t redraws = 0;
        for (char ch : tty) redraws += ch == '\r' ? 1 : 0;
        EXPECT_GE(redraws, 4u) << tty;
        EXPECT_TRUE(has(tty, "/s")) << tty;
        EXPECT_TRUE(has(tty, "39.1 KiB")) << tty;  // the bytes done at the end
        EXPECT_EQ(c.known, has(tty, "100%")) << tty;
        EXPECT_EQ(c.known, has(tty, "/ 39.1 KiB")) << tty;
        EXPECT_EQ(c.known, has(tty, "ETA")) << tty;
        ASSERT_FALSE(tty.empty());
        EXPECT_EQ('\n', tty.back()) << tty;
    }
    // Not a terminal: nothing on standard error.
    ScriptedServer server(answer(ok(body)));
    QzgetRun r = run(base(server) + "/f -o out.bin");
    EXPECT_EQ(0, r.exitCode);
    EXPECT_EQ("", r.err);
}

}  // namespace
