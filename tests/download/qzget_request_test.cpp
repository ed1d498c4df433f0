// qzget's requests against a scripted loopback server: the bytes the server receives for
// -X, -H, -I, -d and its kin, --json and -T (from a file and from standard input), -u
// with Basic up front or negotiated, a URL without a path; and what is written for the
// responses: the body of every status without -f, nothing with it, -I's head, -J's file
// name and -w's text. The expected bytes are those curl sends and writes for the same
// command lines.

#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "base/KvConvert.h"
#include "support/PeerProcess.h"
#include "support/QzgetRunner.h"
#include "support/ScriptedServer.h"

using qztest::QzgetRun;
using qztest::ScriptedServer;
using qztest::ServerScript;

namespace {

class QzgetRequest : public ::testing::Test {
protected:
    void SetUp() override {
        QZ_REQUIRE_QZGET();
        ASSERT_FALSE(dir.empty());
    }
    void TearDown() override { qztest::removeTree(dir); }

    QzgetRun run(std::string const& args) { return qztest::runQzget(dir, args); }
    std::string file(std::string const& name) { return qztest::readFile(dir + "/" + name); }
    bool exists(std::string const& name) {
        FILE* f = std::fopen((dir + "/" + name).c_str(), "rb");
        if (f != nullptr) std::fclose(f);
        return f != nullptr;
    }

    std::string dir = qztest::makeTempDir("qz-qzget-request");
};

std::string base(ScriptedServer const& s) { return "http://127.0.0.1:" + std::to_string(s.port()); }

bool has(std::string const& text, std::string const& part) {
    return text.find(part) != std::string::npos;
}

std::string const kOk = "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok";

// The head of a received request (up to its blank line) and what follows it.
std::string headOf(std::string const& request) {
    return request.substr(0, request.find("\r\n\r\n") + 2);
}
std::string bodyOf(std::string const& request) {
    size_t end = request.find("\r\n\r\n");
    return end == std::string::npos ? "" : request.substr(end + 4);
}

// A chunked body decoded; "<bad>" when it is no chunked coding ending in its last chunk.
std::string unchunked(std::string coded) {
    std::string body;
    for (;;) {
        size_t eol = coded.find("\r\n");
        if (eol == std::string::npos) return "<bad>";
        size_t size = std::stoul(coded.substr(0, eol), nullptr, 16);
        if (size == 0) return coded.substr(eol) == "\r\n\r\n" ? body : "<bad>";
        if (coded.size() < eol + 2 + size + 2) return "<bad>";
        body += coded.substr(eol + 2, size);
        coded.erase(0, eol + 2 + size + 2);
    }
}

// The method, the header lines and the body of the request, as the server received them.
TEST_F(QzgetRequest, RequestBytes) {
    ASSERT_TRUE(qztest::writeFile(dir + "/f.txt", "a\r\nb\nc"));
    ASSERT_TRUE(qztest::writeFile(dir + "/up load.txt", "upload body"));
    std::string const okHead = kOk.substr(0, kOk.size() - 2);
    struct Case {
        char const* name;
        std::string args;                  // before the URL
        std::string path;                  // of the URL
        std::string line;                  // the request line
        std::vector<std::string> lines;    // header lines it has
        std::vector<std::string> missing;  // names of lines it has not
        std::string body;
        std::string out;  // what qzget wrote
    } const cases[] = {
        {"-X and -H",
         "-X PATCH -H 'X-Token: abc' -H 'X-Empty;'",
         "/h",
         "PATCH /h HTTP/1.1",
         {"X-Token: abc", "X-Empty:"},
         {"Content-Length:"},
         "",
         "ok"},
        {"-H Name: removes the library's line",
         "-H 'User-Agent:' -H 'Accept:'",
         "/h",
         "GET /h HTTP/1.1",
         {},
         {"User-Agent:", "Accept:"},
         "",
         "ok"},
        {"-H replaces the library's line",
         "-H 'User-Agent: mine/2'",
         "/h",
         "GET /h HTTP/1.1",
         {"User-Agent: mine/2"},
         {},
         "",
         "ok"},
        {"a bearer token",
         "-H 'Authorization: Bearer t0k'",
         "/api",
         "GET /api HTTP/1.1",
         {"Authorization: Bearer t0k"},
         {},
         "",
         "ok"},
        {"two -d",
         "-d a=1 -d b=2",
         "/p",
         "POST /p HTTP/1.1",
         {"Content-Type: application/x-www-form-urlencoded", "Content-Length: 7"},
         {},
         "a=1&b=2",
         "ok"},
        {"-d @file without CR and LF",
         "-d @f.txt",
         "/p",
         "POST /p HTTP/1.1",
         {"Content-Length: 3"},
         {},
         "abc",
         "ok"},
        {"--data-binary @file as it is",
         "--data-binary @f.txt",
         "/p",
         "POST /p HTTP/1.1",
         {"Content-Length: 6"},
         {},
         "a\r\nb\nc",
         "ok"},
        {"--data-raw keeps @",
         "--data-raw @f.txt",
         "/p",
         "POST /p HTTP/1.1",
         {"Content-Length: 6"},
         {},
         "@f.txt",
         "ok"},
        {"--json",
         "--json '{\"a\":1}'",
         "/j",
         "POST /j HTTP/1.1",
         {"Content-Type: application/json", "Accept: application/json", "Content-Length: 7"},
         {},
         "{\"a\":1}",
         "ok"},
        {"-d with -X PUT",
         "-X PUT -d x",
         "/p",
         "PUT /p HTTP/1.1",
         {"Content-Length: 1"},
         {},
         "x",
         "ok"},
        {"-T FILE to a folder",
         "-T 'up load.txt'",
         "/dir/",
         "PUT /dir/up%20load.txt HTTP/1.1",
         {"Content-Length: 11"},
         {"Transfer-Encoding:"},
         "upload body",
         "ok"},
        {"-T FILE to a name",
         "-T f.txt",
         "/dir/name",
         "PUT /dir/name HTTP/1.1",
         {"Content-Length: 6"},
         {},
         "a\r\nb\nc",
         "ok"},
        {"-I writes the head, reads no body",
         "-I",
         "/f",
         "HEAD /f HTTP/1.1",
         {},
         {"Content-Length:"},
         "",
         okHead},
        {"a URL without a path", "", "", "GET / HTTP/1.1", {}, {}, "", "ok"},
        {"a URL ending in /", "", "/dir/", "GET /dir/ HTTP/1.1", {}, {}, "", "ok"},
    };
    for (Case const& c : cases) {
        SCOPED_TRACE(c.name);
        ScriptedServer server(ServerScript().waitFor("\r\n\r\n" + c.body).send(kOk).close());
        QzgetRun r = run("-sS -o out.txt " + c.args + " " + base(server) + c.path);
        EXPECT_EQ(0, r.exitCode) << r.err;
        std::string received = server.received(0);
        std::string head = headOf(received);
        EXPECT_EQ(c.line, head.substr(0, head.find("\r\n")));
        for (std::string const& line : c.lines)
            EXPECT_TRUE(has(head, "\r\n" + line + "\r\n")) << line << "\n" << head;
        for (std::string const& name : c.missing)
            EXPECT_FALSE(has(head, "\r\n" + name)) << name << "\n" << head;
        EXPECT_EQ(c.body, bodyOf(received));
        EXPECT_EQ(c.out, file("out.txt"));
    }
}

// -T - sends standard input chunked, to the URL as given.
TEST_F(QzgetRequest, UploadFromStandardInput) {
    std::string const body(70000, 'u');
    ASSERT_TRUE(qztest::writeFile(dir + "/in.bin", body));
    ScriptedServer server(ServerScript().waitFor("\r\n0\r\n\r\n").send(kOk).close());
    QzgetRun r = run("-sS -o out.txt -T - " + base(server) + "/dir/ < in.bin");
    EXPECT_EQ(0, r.exitCode) << r.err;
    std::string received = server.received(0);
    std::string head = headOf(received);
    EXPECT_EQ("PUT /dir/ HTTP/1.1", head.substr(0, head.find("\r\n")));
    EXPECT_TRUE(has(head, "\r\nTransfer-Encoding: chunked\r\n")) << head;
    EXPECT_FALSE(has(head, "Content-Length")) << head;
    EXPECT_TRUE(unchunked(bodyOf(received)) == body);
    EXPECT_EQ("ok", file("out.txt"));
}

// Through a 401 the body goes again whole: a file starts over; standard input cannot, and
// the library sends no short body but fails (40): exit 65, as curl's "send failed rewind".
TEST_F(QzgetRequest, BodiesThroughA401) {
    std::string const challenge =
        "HTTP/1.1 401 Unauthorized\r\nWWW-Authenticate: Basic realm=\"r\"\r\nContent-Length: "
        "0\r\n\r\n";
    std::string const body(5000, 'p');
    ASSERT_TRUE(qztest::writeFile(dir + "/put.bin", body));
    {
        ScriptedServer server({ServerScript().waitFor("\r\n\r\n" + body).send(challenge).close(),
                               ServerScript().waitFor("\r\n\r\n" + body).send(kOk).close()});
        QzgetRun r = run("-sS -o out.txt --anyauth -u a:b -T put.bin " + base(server) + "/up");
        EXPECT_EQ(0, r.exitCode) << r.err;
        ASSERT_EQ(2, server.connections());
        EXPECT_TRUE(bodyOf(server.received(1)) == body);
        EXPECT_TRUE(has(server.received(1), "\r\nAuthorization: Basic YTpi\r\n"));
        EXPECT_EQ("ok", file("out.txt"));
    }
    {
        ScriptedServer server(ServerScript().waitFor("\r\n0\r\n\r\n").send(challenge).close());
        QzgetRun r = run("-sS -o out2.txt --anyauth -u a:b -T - " + base(server) + "/up < put.bin");
        EXPECT_EQ(65, r.exitCode) << r.err;
        EXPECT_EQ(1, server.connections());
        EXPECT_TRUE(has(r.err, "qzget: error 40: ")) << r.err;
        EXPECT_FALSE(exists("out2.txt"));
    }
}

// -u sends Basic with the first request, as curl does; --anyauth sends nothing until the
// server's 401 names its scheme.
TEST_F(QzgetRequest, CredentialsUpFrontOrNegotiated) {
    std::string const basic =
        "Authorization: Basic " + QZ_HTTP::base64String("alice:s3cret", 12).str();
    std::string const challenge =
        "HTTP/1.1 401 Unauthorized\r\nWWW-Authenticate: Basic realm=\"r\"\r\nContent-Length: "
        "0\r\n\r\n";
    {
        ScriptedServer server(ServerScript().waitFor("\r\n\r\n").send(kOk).close());
        QzgetRun r = run("-sS -o out.txt -u alice:s3cret " + base(server) + "/f");
        EXPECT_EQ(0, r.exitCode) << r.err;
        EXPECT_EQ(1, server.connections());
        EXPECT_TRUE(has(server.received(0), "\r\n" + basic + "\r\n")) << server.received(0);
    }
    {
        ScriptedServer server({ServerScript().waitFor("\r\n\r\n").send(challenge).close(),
                               ServerScript().waitFor("\r\n\r\n").send(kOk).close()});
        QzgetRun r = run("-sS -o out.txt --anyauth -u alice:s3cret " + base(server) + "/f");
        EXPECT_EQ(0, r.exitCode) << r.err;
        ASSERT_EQ(2, server.connections());
        EXPECT_FALSE(has(server.received(0), "Authorization:")) << server.received(0);
        EXPECT_TRUE(has(server.received(1), "\r\n" + basic + "\r\n")) << server.received(1);
        EXPECT_EQ("ok", file("out.txt"));
    }
}

// Without -f every status writes its body and exits 0, as curl; with -f a status of 400
// or above writes nothing and exits 22 (401: 67), leaving an earlier file as it was.
TEST_F(QzgetRequest, BodiesOfEveryStatus) {
    std::string const old = "the file as it was";
    struct Case {
        char const* name;
        std::string response;
        char const* options;
        int exitCode;
        std::string file;  // out.txt afterwards
    } const cases[] = {
        {"404", "HTTP/1.1 404 Not Found\r\nContent-Length: 8\r\n\r\nnot here", "", 0, "not here"},
        {"404 with -f", "HTTP/1.1 404 Not Found\r\nContent-Length: 8\r\n\r\nnot here", "-f", 22,
         old},
        {"500 chunked",
         "HTTP/1.1 500 Oops\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nerr\r\n0\r\n\r\n", "", 0,
         "err"},
        {"500 with -f", "HTTP/1.1 500 Oops\r\nContent-Length: 3\r\n\r\nerr", "-f", 22, old},
        {"401 with -f", "HTTP/1.1 401 No\r\nContent-Length: 2\r\n\r\nno", "-f", 67, old},
        {"401", "HTTP/1.1 401 No\r\nContent-Length: 2\r\n\r\nno", "", 0, "no"},
        {"302 without -L", "HTTP/1.1 302 Found\r\nLocation: /x\r\nContent-Length: 5\r\n\r\nmoved",
         "", 0, "moved"},
        {"302 without -L, with -f",
         "HTTP/1.1 302 Found\r\nLocation: /x\r\nContent-Length: 5\r\n\r\nmoved", "-f", 0, "moved"},
        {"201", "HTTP/1.1 201 Created\r\nContent-Length: 7\r\n\r\ncreated", "", 0, "created"},
        {"204", "HTTP/1.1 204 No Content\r\n\r\n", "", 0, ""},
    };
    for (Case const& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_TRUE(qztest::writeFile(dir + "/out.txt", old));
        ScriptedServer server(ServerScript().waitFor("\r\n\r\n").send(c.response).close());
        QzgetRun r = run(std::string("-sS -o out.txt ") + c.options + " " + base(server) + "/f");
        EXPECT_EQ(c.exitCode, r.exitCode) << r.err;
        EXPECT_EQ(c.file, file("out.txt"));
        if (c.exitCode == 0) {
            EXPECT_EQ("", r.err);
        } else {
            EXPECT_TRUE(has(r.err, "qzget: error ")) << r.err;
        }
    }
    // To standard output.
    ScriptedServer server(ServerScript()
                              .waitFor("\r\n\r\n")
                              .send("HTTP/1.1 404 Not Found\r\nContent-Length: 8\r\n\r\nnot here")
                              .close());
    QzgetRun r = run("-sS " + base(server) + "/f");
    EXPECT_EQ(0, r.exitCode) << r.err;
    EXPECT_EQ("not here", r.out);
}

// -J takes the Content-Disposition name without its path; it never replaces a file (23);
// without the header the URL's name is used.
TEST_F(QzgetRequest, RemoteHeaderName) {
    std::string const named =
        "HTTP/1.1 200 OK\r\nContent-Disposition: attachment; filename=\"../up/report.txt\"\r\n"
        "Content-Length: 6\r\n\r\nreport";
    {
        ScriptedServer server(ServerScript().waitFor("\r\n\r\n").send(named).close());
        QzgetRun r = run("-sS -OJ " + base(server) + "/download.cgi");
        EXPECT_EQ(0, r.exitCode) << r.err;
        EXPECT_EQ("report", file("report.txt"));
        EXPECT_FALSE(exists("download.cgi"));
    }
    {
        ASSERT_TRUE(qztest::writeFile(dir + "/report.txt", "mine"));
        ScriptedServer server(ServerScript().waitFor("\r\n\r\n").send(named).close());
        QzgetRun r = run("-sS -O -J " + base(server) + "/download.cgi");
        EXPECT_EQ(23, r.exitCode) << r.err;
        EXPECT_EQ("mine", file("report.txt"));
        EXPECT_TRUE(has(r.err, "report.txt")) << r.err;
    }
    {
        ScriptedServer server(ServerScript().waitFor("\r\n\r\n").send(kOk).close());
        QzgetRun r = run("-sS -OJ " + base(server) + "/plain.txt");
        EXPECT_EQ(0, r.exitCode) << r.err;
        EXPECT_EQ("ok", file("plain.txt"));
    }
    {
        // -f: nothing written, not even the new file.
        ScriptedServer server(ServerScript()
                                  .waitFor("\r\n\r\n")
                                  .send("HTTP/1.1 404 Not Found\r\nContent-Disposition: "
                                        "attachment; filename=gone.txt\r\n"
                                        "Content-Length: 2\r\n\r\nno")
                                  .close());
        QzgetRun r = run("-sSf -OJ " + base(server) + "/x");
        EXPECT_EQ(22, r.exitCode) << r.err;
        EXPECT_FALSE(exists("gone.txt"));
        EXPECT_FALSE(exists("x"));
    }
}

// -w after the transfer, on standard output; a failed connect has 000 and its exit code.
TEST_F(QzgetRequest, WriteOut) {
    ScriptedServer server(ServerScript()
                              .waitFor("\r\n\r\nabc")
                              .send("HTTP/1.1 404 Not Found\r\nContent-Type: "
                                    "text/plain\r\nContent-Length: 8\r\n\r\nnot here")
                              .close());
    QzgetRun r =
        run("-sS -o out.txt -d abc -w '%{http_code} %{size_download} %{size_upload} "
            "%{content_type} %{num_redirects} %{exitcode} %{url_effective}\\n' " +
            base(server) + "/w");
    EXPECT_EQ(0, r.exitCode) << r.err;
    EXPECT_EQ("404 8 3 text/plain 0 0 " + base(server) + "/w\n", r.out);

    unsigned short closed = qztest::freeLoopbackPort();
    r = run("-s -w '%{http_code} %{exitcode}\\n' http://127.0.0.1:" + std::to_string(closed) + "/");
    EXPECT_EQ(7, r.exitCode);
    EXPECT_EQ("000 7\n", r.out);

    // @FILE: the format from a file; a redirect followed counts.
    ASSERT_TRUE(qztest::writeFile(dir + "/format.txt", "%{num_redirects} %{url_effective}\\n"));
    ScriptedServer moved(
        {ServerScript()
             .waitFor("\r\n\r\n")
             .send("HTTP/1.1 302 Found\r\nLocation: /next\r\nContent-Length: 0\r\n\r\n")
             .close(),
         ServerScript().waitFor("\r\n\r\n").send(kOk).close()});
    r = run("-sSL -o out.txt -w @format.txt " + base(moved) + "/first");
    EXPECT_EQ(0, r.exitCode) << r.err;
    EXPECT_EQ("1 " + base(moved) + "/next\n", r.out);
    EXPECT_EQ("ok", file("out.txt"));
}

}  // namespace
