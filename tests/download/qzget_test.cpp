// Runs the qzget example program against a scripted loopback server: the body
// lands in the output file byte for byte, failures print the result code and
// its text and exit non-zero, bad options are usage errors. https against the
// in-process TLS server: --cacert trusts the test CA, -k/--insecure skip the check,
// and without either the test CA is unknown (error 32 with OpenSSL's reason).

#include <dirent.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdio>
#include <string>
#include <vector>

#include "support/PeerProcess.h"
#include "support/QzgetRunner.h"
#include "support/ScriptedServer.h"
#include "support/TestCertificates.h"
#include "support/TlsTestServer.h"

using qztest::QzgetRun;
using qztest::ScriptedServer;
using qztest::ServerScript;

namespace {

class Qzget : public ::testing::Test {
protected:
    void SetUp() override {
        QZ_REQUIRE_QZGET();
        ASSERT_FALSE(dir.empty());
    }
    void TearDown() override { qztest::removeTree(dir); }

    // Runs qzget in dir with args (already quoted for the shell).
    QzgetRun run(std::string const& args) { return qztest::runQzget(dir, args); }

    std::string dir = qztest::makeTempDir("qz-qzget");
};

bool exists(std::string const& path) {
    struct stat st;
    return ::stat(path.c_str(), &st) == 0;
}

// The names in folder that begin with prefix.
std::vector<std::string> namesStartingWith(std::string const& folder, std::string const& prefix) {
    std::vector<std::string> names;
    DIR* d = ::opendir(folder.c_str());
    if (d == nullptr) return names;
    while (dirent* e = ::readdir(d))
        if (std::string(e->d_name).compare(0, prefix.size(), prefix) == 0)
            names.push_back(e->d_name);
    ::closedir(d);
    return names;
}

ServerScript answer(std::string const& bytes) {
    return ServerScript().waitFor("\r\n\r\n").send(bytes).close();
}

std::string url(ScriptedServer const& s, char const* path) {
    return "http://127.0.0.1:" + std::to_string(s.port()) + path;
}

TEST_F(Qzget, WritesTheBodyToTheFile) {
    std::string body(200000, '\0');
    for (size_t i = 0; i < body.size(); ++i) body[i] = static_cast<char>(i * 7);
    ScriptedServer server(answer(
        "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body));
    QzgetRun r = run("-s -m 2 -A qz-agent -o " + dir + "/out.bin " + url(server, "/f.bin"));
    EXPECT_EQ(0, r.exitCode) << r.err;
    EXPECT_TRUE(qztest::readFile(dir + "/out.bin") == body);
    EXPECT_NE(std::string::npos, server.received(0).find("\r\nUser-Agent: qz-agent\r\n"));
}

TEST_F(Qzget, ProxyAndCredentialsOptions) {
    ScriptedServer server(
        {answer("HTTP/1.1 401 Unauthorized\r\nWWW-Authenticate: Basic realm=\"r\"\r\n"
                "Content-Length: 0\r\n\r\n"),
         answer("HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok")});
    std::string proxy = "127.0.0.1:" + std::to_string(server.port());
    QzgetRun r =
        run("-x " + proxy + " --anyauth -u user:pass --no-encode http://origin.invalid/a/b");
    EXPECT_EQ(0, r.exitCode) << r.err;
    EXPECT_EQ("ok", r.out);
    EXPECT_EQ(0u, server.received(0).find("GET http://origin.invalid:80/a/b HTTP/1.1\r\n"));
    EXPECT_NE(std::string::npos,
              server.received(1).find("\r\nAuthorization: Basic dXNlcjpwYXNz\r\n"));
}

TEST_F(Qzget, FailureReportsCodeAndText) {
    ScriptedServer server(answer("HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\n\r\n"));
    QzgetRun r = run("-f -o " + dir + "/out.bin " + url(server, "/missing"));
    EXPECT_EQ(22, r.exitCode);
    EXPECT_NE(std::string::npos, r.err.find("404")) << r.err;
    EXPECT_NE(std::string::npos, r.err.find("Not Found")) << r.err;
    // A failed request leaves no output file behind, nor its temporary file.
    EXPECT_FALSE(exists(dir + "/out.bin"));
    EXPECT_TRUE(namesStartingWith(dir, "out.bin").empty());
}

// -L follows redirects, to standard output and with -o; --max-redirs bounds them (0: a
// redirect is 47, as curl); without -L the 3xx is the answer, its body written.
TEST_F(Qzget, FollowsRedirectsWithL) {
    std::string const hop = "HTTP/1.1 302 Found\r\nLocation: /next\r\nContent-Length: 0\r\n\r\n";
    std::string const last = "HTTP/1.1 200 OK\r\nContent-Length: 4\r\n\r\ndone";
    struct Case {
        char const* name;
        std::string args;
        int exitCode;
        char const* error;  // in standard error
    } const cases[] = {
        {"without -L", "", 0, ""},
        {"-L", "-L", 0, ""},
        {"--location to a file", "--location -o OUT", 0, ""},
        {"--max-redirs 1", "-L --max-redirs 1", 0, ""},
        {"--max-redirs 0", "-L --max-redirs 0", 47, "error 33"},
    };
    for (Case const& c : cases) {
        SCOPED_TRACE(c.name);
        ScriptedServer server({answer(hop), answer(last)});
        std::string args = c.args;
        size_t out = args.find("OUT");
        if (out != std::string::npos) args.replace(out, 3, dir + "/out.bin");
        QzgetRun r = run("-sS " + args + " " + url(server, "/first"));
        EXPECT_EQ(c.exitCode, r.exitCode) << r.err;
        EXPECT_NE(std::string::npos, r.err.find(c.error)) << r.err;
        if (c.exitCode == 0) {
            EXPECT_EQ(c.args.empty() ? "" : "done",
                      out != std::string::npos ? qztest::readFile(dir + "/out.bin") : r.out);
        }
    }
    // More hops than --max-redirs allows: 33, exit 47.
    ScriptedServer server({answer(hop), answer(hop), answer(last)});
    QzgetRun r = run("-sS -L --max-redirs 1 " + url(server, "/first"));
    EXPECT_EQ(47, r.exitCode);
    EXPECT_NE(std::string::npos, r.err.find("error 33")) << r.err;
}

// -C - appends the rest of the body to the file there, asking for it with Range.
TEST_F(Qzget, ContinueAtResumesTheOutputFile) {
    std::string const out = dir + "/out.bin";
    {
        FILE* f = std::fopen(out.c_str(), "wb");
        ASSERT_NE(nullptr, f);
        std::fputs("0123", f);
        std::fclose(f);
    }
    ScriptedServer server(
        answer("HTTP/1.1 206 Partial Content\r\nContent-Range: bytes 4-9/10\r\nContent-Length: "
               "6\r\n\r\n456789"));
    QzgetRun r = run("-s --continue-at - -o " + out + " " + url(server, "/f.bin"));
    EXPECT_EQ(0, r.exitCode) << r.err;
    EXPECT_EQ("0123456789", qztest::readFile(out));
    EXPECT_NE(std::string::npos, server.received(0).find("\r\nRange: bytes=4-\r\n"));
    // A server that ignores the range: 34, exit 33, the file as it was.
    ScriptedServer plain(answer("HTTP/1.1 200 OK\r\nContent-Length: 3\r\n\r\nabc"));
    r = run("-sS -C - -o " + out + " " + url(plain, "/f.bin"));
    EXPECT_EQ(33, r.exitCode);
    EXPECT_NE(std::string::npos, r.err.find("error 34")) << r.err;
    EXPECT_EQ("0123456789", qztest::readFile(out));
}

TEST_F(Qzget, UsageErrors) {
    EXPECT_EQ(2, run("").exitCode);
    EXPECT_EQ(2, run("--bogus http://127.0.0.1/f").exitCode);
    EXPECT_EQ(2, run("-x ftp://nocolon http://127.0.0.1/f").exitCode);
    EXPECT_EQ(2, run("-m abc http://127.0.0.1/f").exitCode);
    EXPECT_EQ(2, run("-o").exitCode);
    EXPECT_EQ(2, run("-C - http://127.0.0.1/f").exitCode);  // -C needs -o FILE
    EXPECT_EQ(2, run("-C abc -o x http://127.0.0.1/f").exitCode);
    EXPECT_EQ(2, run("-C -1 -o x http://127.0.0.1/f").exitCode);
    EXPECT_EQ(2, run("-L --max-redirs many http://127.0.0.1/f").exitCode);
    QzgetRun help = run("-h");
    EXPECT_EQ(0, help.exitCode);
    std::string text = help.out;
    for (char const* option :
         {"-o", "-x", "-u", "-U", "-m", "-A", "--no-encode", "--cacert", "-k", "--auth",
          "--insecure", "-L", "--location", "--max-redirs", "-C", "--continue-at", "-s", "-h"})
        EXPECT_TRUE(text.find(std::string(" ") + option + " ") != std::string::npos ||
                    text.find(std::string(" ") + option + ",") != std::string::npos)
            << option;
}

TEST_F(Qzget, HttpsCertificateOptions) {
    qztest::TestCertificates certs;
    ASSERT_TRUE(certs.ok()) << certs.error();
    std::string body(70000, '\0');
    for (size_t i = 0; i < body.size(); ++i) body[i] = static_cast<char>(i * 13 + 5);
    qztest::TlsServerScript script;
    script.send =
        "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
    script.end = qztest::TlsServerScript::WaitClose;  // records the request until qzget closes
    qztest::TlsTestServer server(certs.server(), script);
    ASSERT_TRUE(server.listening());
    std::string const out = dir + "/out.bin";
    std::string const target = "https://localhost:" + std::to_string(server.port()) + "/f.bin";
    struct Case {
        char const* name;
        std::string options;
        int exitCode;
        char const* reason;  // on standard error when the download fails
    } const cases[] = {
        {"--cacert", "--cacert " + certs.ca().cert, 0, nullptr},
        {"the system's store", "", 60, "unable to get local issuer certificate"},
        {"-k", "-k", 0, nullptr},
        {"--insecure", "--insecure", 0, nullptr},
    };
    for (Case const& c : cases) {
        SCOPED_TRACE(c.name);
        std::remove(out.c_str());
        QzgetRun r = run("-sS " + c.options + " -o " + out + " " + target);
        EXPECT_EQ(c.exitCode, r.exitCode) << r.err;
        if (c.exitCode == 0) {
            EXPECT_TRUE(qztest::readFile(out) == body);
        } else {
            EXPECT_NE(std::string::npos, r.err.find("qzget: error 32: ")) << r.err;
            EXPECT_NE(std::string::npos, r.err.find(c.reason)) << r.err;
            EXPECT_FALSE(exists(out));
        }
    }
    // The downloads that got through asked for the path in origin form.
    ASSERT_TRUE(server.waitEnded(4, 5000));
    for (int i : {0, 2, 3}) EXPECT_EQ(0u, server.received(i).find("GET /f.bin HTTP/1.1\r\n")) << i;
}

}  // namespace
