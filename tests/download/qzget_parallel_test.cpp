// qzget -Z (--parallel) and --parallel-max against loopback servers: the URLs run at once
// (a server holds each answer until the transfers meet, and counts the connections open
// at once), each with its own output, head lines, -w text and --retry; the exit code of
// mixed failures is curl's (the last transfer to fail, in the order they end: checked
// against curl -Z itself); the most lanes within the usual descriptor limit; the combined
// meter under a pseudo-terminal; and the usage errors of the new options. (A lane's kept
// connection serving its next URL: QzgetCli.SeveralUrlsShareOneConnection.)

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <map>
#include <mutex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "support/PeerProcess.h"
#include "support/QzgetRunner.h"
#include "support/ScriptedServer.h"
#include "support/TimeScale.h"

using qztest::QzgetRun;
using qztest::ScriptedServer;
using qztest::ServerScript;

namespace {

// An HTTP server on 127.0.0.1 (a port the kernel picks, a thread per connection) that
// answers "GET /NAME" with bodies[NAME] (404 for any other name) and closes. Each
// connection sends the head and the first body byte, then holds the rest until `meet`
// connections are open at once, or every one of `expected` connections has arrived (no
// partner is left to wait for), or 10 s passed (stretched by the time scale); a connection counts
// as open from its accept until the rest goes, so that the count never takes in a transfer that has
// already ended on the client's side.
class MeetingServer {
public:
    MeetingServer(std::map<std::string, std::string> bodies, int meet, int expected)
        : m_bodies(std::move(bodies)), m_meet(meet), m_expected(expected) {
        m_listen = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a = {};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof a;
        if (m_listen < 0 || ::bind(m_listen, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
            ::listen(m_listen, 512) != 0 ||
            ::getsockname(m_listen, reinterpret_cast<sockaddr*>(&a), &len) != 0)
            return;
        m_port = ntohs(a.sin_port);
        m_acceptor = std::thread([this] { acceptLoop(); });
    }
    ~MeetingServer() {
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            m_stopping = true;
        }
        m_changed.notify_all();
        if (m_acceptor.joinable()) m_acceptor.join();
        for (std::thread& t : m_handlers) t.join();
        if (m_listen >= 0) ::close(m_listen);
    }
    MeetingServer(MeetingServer const&) = delete;
    MeetingServer& operator=(MeetingServer const&) = delete;

    std::string base() const { return "http://127.0.0.1:" + std::to_string(m_port); }
    bool listening() const { return m_port != 0; }
    // The most connections that were open at once, and how many arrived.
    int maxOpen() const {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_maxOpen;
    }
    int arrived() const {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_arrived;
    }

private:
    void acceptLoop() {
        for (;;) {
            {
                std::lock_guard<std::mutex> lock(m_mutex);
                if (m_stopping) return;
            }
            pollfd p = {m_listen, POLLIN, 0};
            if (::poll(&p, 1, 50) <= 0) continue;
            int fd = ::accept4(m_listen, nullptr, nullptr, SOCK_CLOEXEC);
            if (fd < 0) continue;
            {
                std::lock_guard<std::mutex> lock(m_mutex);
                ++m_arrived;
                ++m_open;
                m_maxOpen = std::max(m_maxOpen, m_open);
            }
            m_changed.notify_all();
            m_handlers.emplace_back([this, fd] { serve(fd); });
        }
    }

    void serve(int fd) {
        std::string request;
        char buf[4096];
        while (request.find("\r\n\r\n") == std::string::npos) {
            pollfd p = {fd, POLLIN, 0};
            if (::poll(&p, 1, 10000) <= 0) break;
            ssize_t n = ::recv(fd, buf, sizeof buf, 0);
            if (n <= 0) break;
            request.append(buf, static_cast<size_t>(n));
        }
        std::string path = request.substr(0, request.find("\r\n"));
        path = path.substr(path.find(' ') + 1);
        path = path.substr(0, path.find(' '));
        auto found = m_bodies.find(path.substr(1));
        std::string const body = found != m_bodies.end() ? found->second : "";
        std::string const answer =
            std::string(found != m_bodies.end() ? "HTTP/1.1 200 OK" : "HTTP/1.1 404 Not Found") +
            "\r\nContent-Length: " + std::to_string(body.size()) + "\r\nX-Name: " + path.substr(1) +
            "\r\nConnection: close\r\n\r\n" + body;
        // The head and the first body byte go before the meeting, so that the transfers meet
        // with their outputs open; an answer without a body waits whole.
        size_t const early = body.empty() ? 0 : answer.size() - body.size() + 1;
        sendAll(fd, answer.substr(0, early));
        {
            std::unique_lock<std::mutex> lock(m_mutex);
            // Stretched under valgrind, where 300 connections take a while to arrive.
            auto const patience =
                std::chrono::milliseconds(static_cast<long long>(10000 * qztest::timeScale()));
            m_changed.wait_for(lock, patience, [this] {
                return m_open >= m_meet || m_arrived >= m_expected || m_stopping;
            });
            --m_open;
        }
        sendAll(fd, answer.substr(early));
        ::shutdown(fd, SHUT_WR);
        pollfd p = {fd, POLLIN, 0};
        while (::poll(&p, 1, 2000) > 0 && ::recv(fd, buf, sizeof buf, 0) > 0) {
        }
        ::close(fd);
    }

    static void sendAll(int fd, std::string const& bytes) {
        size_t sent = 0;
        while (sent < bytes.size()) {
            ssize_t n = ::send(fd, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
            if (n <= 0) return;
            sent += static_cast<size_t>(n);
        }
    }

    std::map<std::string, std::string> const m_bodies;
    int const m_meet;
    int const m_expected;
    int m_listen = -1;
    unsigned short m_port = 0;
    std::thread m_acceptor;
    std::vector<std::thread> m_handlers;  // of the acceptor thread until the destructor
    mutable std::mutex m_mutex;
    std::condition_variable m_changed;
    int m_open = 0;
    int m_maxOpen = 0;
    int m_arrived = 0;
    bool m_stopping = false;
};

class QzgetParallel : public ::testing::Test {
protected:
    void SetUp() override {
        QZ_REQUIRE_QZGET();
        ASSERT_FALSE(dir.empty());
    }
    void TearDown() override { qztest::removeTree(dir); }

    QzgetRun run(std::string const& args) { return qztest::runQzget(dir, args); }
    std::string file(std::string const& name) { return qztest::readFile(dir + "/" + name); }
    bool exists(std::string const& name) { return ::access((dir + "/" + name).c_str(), F_OK) == 0; }

    std::string dir = qztest::makeTempDir("qz-qzget-parallel");
};

// A body of n bytes that differs from every other of another seed.
std::string pattern(size_t n, int seed) {
    std::string body(n, '\0');
    for (size_t i = 0; i < n; ++i)
        body[i] = static_cast<char>((i * 31 + static_cast<size_t>(seed) * 7) % 251);
    return body;
}

std::string ok(std::string const& body) {
    return "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
}

ServerScript answer(std::string const& bytes, int holdMs = 0) {
    ServerScript s;
    s.waitFor("\r\n\r\n");
    if (holdMs > 0) s.pause(holdMs);
    return s.send(bytes).close();
}

std::string url(ScriptedServer const& s, std::string const& path) {
    return "http://127.0.0.1:" + std::to_string(s.port()) + path;
}

std::string refusedURL() {
    return "http://127.0.0.1:" + std::to_string(qztest::freeLoopbackPort()) + "/refused";
}

// The lines of text, in any order.
std::multiset<std::string> lines(std::string const& text) {
    std::multiset<std::string> all;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) all.insert(line);
    return all;
}

// Four URLs, each to its own output (three files of -o, one of -O), meet at the server:
// all four are open at once, and every file holds its own body.
TEST_F(QzgetParallel, UrlsRunAtOnceEachToItsOutput) {
    std::map<std::string, std::string> bodies = {{"a.bin", pattern(300000, 1)},
                                                 {"b.bin", pattern(5, 2)},
                                                 {"c.bin", pattern(70000, 3)},
                                                 {"d.bin", ""}};
    for (char const* option : {"-Z", "--parallel", "-Z --parallel-max 0"}) {
        SCOPED_TRACE(option);
        MeetingServer server(bodies, 4, 4);
        ASSERT_TRUE(server.listening());
        std::string b = server.base();
        QzgetRun r = run(std::string("-sS ") + option + " -o 1.out -o 2.out -O -o 4.out " + b +
                         "/a.bin " + b + "/b.bin " + b + "/c.bin " + b + "/d.bin");
        EXPECT_EQ(0, r.exitCode) << r.err;
        EXPECT_EQ("", r.err);
        EXPECT_EQ(4, server.maxOpen());
        EXPECT_TRUE(file("1.out") == bodies["a.bin"]);
        EXPECT_TRUE(file("2.out") == bodies["b.bin"]);
        EXPECT_TRUE(file("c.bin") == bodies["c.bin"]);
        EXPECT_TRUE(exists("4.out"));
        EXPECT_EQ("", file("4.out"));
        EXPECT_EQ("", r.out);
    }
    // Without -Z one after the other: never two at once.
    MeetingServer server(bodies, 1, 4);
    std::string b = server.base();
    QzgetRun r = run("-sS -o 1.out -o 2.out " + b + "/a.bin " + b + "/b.bin");
    EXPECT_EQ(0, r.exitCode) << r.err;
    EXPECT_EQ(1, server.maxOpen());
    EXPECT_TRUE(file("1.out") == bodies["a.bin"]);
    EXPECT_TRUE(file("2.out") == bodies["b.bin"]);
}

// --parallel-max N: at most N open at once, and N do meet; the URLs beyond start as
// transfers end, and all of them arrive.
TEST_F(QzgetParallel, ParallelMaxBoundsConcurrency) {
    std::map<std::string, std::string> bodies;
    std::string urls, outputs;
    for (int i = 0; i < 7; ++i) {
        std::string name = "f" + std::to_string(i);
        bodies[name] = pattern(1000 + static_cast<size_t>(i) * 20000, i);
        outputs += " -o " + name + ".out";
    }
    for (int max : {1, 2, 3}) {
        SCOPED_TRACE(max);
        MeetingServer server(bodies, max, 7);
        ASSERT_TRUE(server.listening());
        urls.clear();
        for (int i = 0; i < 7; ++i) urls += " " + server.base() + "/f" + std::to_string(i);
        QzgetRun r = run("-sS -Z --parallel-max " + std::to_string(max) + outputs + urls);
        EXPECT_EQ(0, r.exitCode) << r.err;
        EXPECT_EQ(max, server.maxOpen());
        EXPECT_EQ(7, server.arrived());
        for (int i = 0; i < 7; ++i) {
            std::string name = "f" + std::to_string(i);
            EXPECT_TRUE(file(name + ".out") == bodies[name]) << name;
        }
    }
}

// The most lanes (300), each with its connection and its output file open at the meeting,
// under a soft limit of 1024 descriptors: qzget raises its soft limit as far as the lanes
// need (within the hard limit), where 300 lanes hold some 1200 descriptors.
TEST_F(QzgetParallel, MostLanesFitTheDescriptorLimit) {
    int const count = 300;
    std::map<std::string, std::string> bodies;
    std::string outputs, urls;
    for (int i = 0; i < count; ++i) bodies["f" + std::to_string(i)] = pattern(100, i);
    MeetingServer server(bodies, count, count);
    ASSERT_TRUE(server.listening());
    for (int i = 0; i < count; ++i) {
        outputs += " -o f" + std::to_string(i) + ".out";
        urls += " " + server.base() + "/f" + std::to_string(i);
    }
    std::string cmd = "cd '" + dir + "' && ulimit -Sn 1024 && " + qztest::cleanEnvironment() + " " +
                      qztest::qzgetPath() + " -sS -Z --parallel-max 1000" + outputs + urls +
                      " 2>stderr.txt";
    int status = std::system(cmd.c_str());
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << file("stderr.txt");
    EXPECT_EQ(count, server.maxOpen());
    for (int i = 0; i < count; ++i) {
        std::string name = "f" + std::to_string(i);
        EXPECT_TRUE(file(name + ".out") == bodies[name]) << name;
    }
}

// One failure among good transfers: its exit code, no file of it, and the others' files
// exact.
TEST_F(QzgetParallel, OneFailureAmongThem) {
    std::string const good1 = pattern(40000, 4), good2 = pattern(123, 5);
    std::string const notFound = "HTTP/1.1 404 Not Found\r\nContent-Length: 9\r\n\r\nnot here\n";
    std::string const cut = "HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\nonly this";
    struct Case {
        char const* name;
        char const* options;
        std::string failing;  // the script of the middle URL; empty: a refused port
        int exitCode;
        char const* middle;  // what the middle URL's file holds; null: no file
    } const cases[] = {
        {"404 with --fail", "-f", notFound, 22, nullptr},
        {"404 without --fail", "", notFound, 0, "not here\n"},
        {"refused port", "-f", "", 7, nullptr},
        {"body cut", "", cut, 18, nullptr},
    };
    for (Case const& c : cases) {
        SCOPED_TRACE(c.name);
        ScriptedServer first(answer(ok(good1), 200));
        ScriptedServer middle(answer(c.failing));
        ScriptedServer last(answer(ok(good2), 200));
        std::string middleURL = c.failing.empty() ? refusedURL() : url(middle, "/m");
        for (char const* name : {"1.out", "2.out", "3.out"})
            std::remove((dir + "/" + name).c_str());
        QzgetRun r = run(std::string("-sS -Z ") + c.options + " -o 1.out -o 2.out -o 3.out " +
                         url(first, "/1") + " " + middleURL + " " + url(last, "/3"));
        EXPECT_EQ(c.exitCode, r.exitCode) << r.err;
        EXPECT_TRUE(file("1.out") == good1);
        EXPECT_TRUE(file("3.out") == good2);
        EXPECT_EQ(c.middle != nullptr, exists("2.out"));
        EXPECT_EQ(c.middle != nullptr ? c.middle : "", file("2.out"));
        // The message names the failing URL only.
        EXPECT_EQ(c.exitCode != 0, r.err.find(middleURL) != std::string::npos) << r.err;
        EXPECT_EQ(std::string::npos, r.err.find(url(first, "/1"))) << r.err;
    }
}

// Two failures: the exit code is that of the one that ends last, whatever the order of
// the URLs, as curl -Z does (curl 7.88 keeps the last failure it collects). A refused
// connect ends at once; the 404 (-f: 22) or the cut body (18) is held back a second.
TEST_F(QzgetParallel, ExitCodeOfTheLastFailureToEndAsCurl) {
    std::string const curl = qztest::findProgram("curl");
    QZ_REQUIRE_PEER(curl);
    std::string const notFound = "HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\n\r\n";
    std::string const cut = "HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\nonly this";
    struct Case {
        char const* name;
        std::string held;  // answered after a second
        bool heldFirst;    // its URL comes first on the command line
        int exitCode;
    } const cases[] = {
        {"refused, then a held 404", notFound, false, 22},
        {"a held 404, then refused", notFound, true, 22},
        {"refused, then a held cut body", cut, false, 18},
        {"a held cut body, then refused", cut, true, 18},
    };
    for (Case const& c : cases) {
        SCOPED_TRACE(c.name);
        for (std::string const& program : {qztest::qzgetPath(), curl}) {
            SCOPED_TRACE(program);
            ScriptedServer held(answer(c.held, 1000));
            std::remove((dir + "/a.out").c_str());
            std::remove((dir + "/b.out").c_str());
            std::string const refused = refusedURL(), late = url(held, "/late");
            std::string urls = c.heldFirst ? late + " " + refused : refused + " " + late;
            std::string cmd = "cd '" + dir + "' && " + qztest::cleanEnvironment() + " " + program +
                              " -s -f -Z -o a.out -o b.out " + urls + " 2>/dev/null";
            int status = std::system(cmd.c_str());
            ASSERT_TRUE(WIFEXITED(status));
            EXPECT_EQ(c.exitCode, WEXITSTATUS(status));
            // qzget keeps no file of a failed transfer (curl keeps the cut one).
            if (program != curl) {
                EXPECT_FALSE(exists("a.out"));
                EXPECT_FALSE(exists("b.out"));
            }
        }
    }
}

// Each transfer has its own heads (-i into its file, -D into the one file), its own -w
// text and its own --retry: the 503 is tried again a second later while the other URL is
// done.
TEST_F(QzgetParallel, HeadsWriteOutAndRetryPerTransfer) {
    MeetingServer server({{"a", "AAAA"}, {"b", "BB"}}, 3, 3);
    ASSERT_TRUE(server.listening());
    std::string b = server.base();
    QzgetRun r =
        run("-sS -Z -i -D heads.txt -w '%{url_effective} %{http_code} %{size_download}\\n' "
            "-o a.out -o b.out " +
            b + "/a " + b + "/b " + b + "/none");
    EXPECT_EQ(0, r.exitCode) << r.err;
    EXPECT_EQ(3, server.maxOpen());
    auto head = [](std::string const& name, size_t length) {
        return std::string(length > 0 ? "HTTP/1.1 200 OK" : "HTTP/1.1 404 Not Found") +
               "\r\nContent-Length: " + std::to_string(length) + "\r\nX-Name: " + name +
               "\r\nConnection: close\r\n\r\n";
    };
    EXPECT_EQ(head("a", 4) + "AAAA", file("a.out"));
    EXPECT_EQ(head("b", 2) + "BB", file("b.out"));
    // The third URL writes its head to standard output, after the -w lines of the
    // transfers that ended before it; its own line comes last of its output.
    std::string const third = head("none", 0);
    size_t at = r.out.find(third);
    ASSERT_NE(std::string::npos, at) << r.out;
    std::string wout = r.out.substr(0, at) + r.out.substr(at + third.size());
    EXPECT_EQ(lines(b + "/a 200 4\n" + b + "/b 200 2\n" + b + "/none 404 0\n"), lines(wout));
    // -D takes each head whole, in the order they came.
    std::string heads = file("heads.txt");
    EXPECT_EQ(head("a", 4).size() + head("b", 2).size() + third.size(), heads.size()) << heads;
    for (std::string const& h : {head("a", 4), head("b", 2), third})
        EXPECT_NE(std::string::npos, heads.find(h)) << heads;

    std::string const unavailable = "HTTP/1.1 503 Service Unavailable\r\nContent-Length: 0\r\n\r\n";
    ScriptedServer flaky({answer(unavailable), answer(ok("second time"))});
    ScriptedServer steady(answer(ok("at once")));
    r = run("-sS -Z --retry 1 -o flaky.out -o steady.out " + url(flaky, "/f") + " " +
            url(steady, "/s"));
    EXPECT_EQ(0, r.exitCode) << r.err;
    EXPECT_EQ("second time", file("flaky.out"));
    EXPECT_EQ("at once", file("steady.out"));
    EXPECT_EQ(2, flaky.connections());
    EXPECT_EQ(1, steady.connections());
}

// On a terminal one combined line counts the transfers and sums their bytes; -s shows
// nothing.
TEST_F(QzgetParallel, CombinedMeter) {
    std::string script = qztest::findProgram("script");
    QZ_REQUIRE_PEER(script);
    std::string const body(40000, 'm');
    for (bool silent : {false, true}) {
        SCOPED_TRACE(silent ? "-s" : "meter");
        ServerScript slow = ServerScript()
                                .waitFor("\r\n\r\n")
                                .send("HTTP/1.1 200 OK\r\nContent-Length: 40000\r\n\r\n")
                                .sendSlowly(body, 4000, 120)
                                .close();
        ScriptedServer one(slow), two(slow);
        std::string inner = qztest::cleanEnvironment() + " " + qztest::qzgetPath() +
                            (silent ? " -s" : "") + " -Z -o 1.out -o 2.out " + url(one, "/1") +
                            " " + url(two, "/2");
        std::string cmd = "cd '" + dir + "' && " + script + " -qfec \"" + inner +
                          "\" /dev/null >'" + dir + "/tty.txt' 2>&1";
        int status = std::system(cmd.c_str());
        std::string tty = file("tty.txt");
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << tty;
        EXPECT_TRUE(file("1.out") == body);
        EXPECT_TRUE(file("2.out") == body);
        if (silent) {
            EXPECT_EQ("", tty);
            continue;
        }
        EXPECT_NE(std::string::npos, tty.find("running")) << tty;
        // The last line: both done, the bytes of both (80000 B).
        ASSERT_FALSE(tty.empty());
        EXPECT_EQ('\n', tty.back()) << tty;
        // The last line, after its last redraw ("\r"); the terminal ends it with "\r\n".
        std::string last = tty.substr(0, tty.find_last_not_of("\r\n") + 1);
        last = last.substr(last.rfind('\r') + 1);
        EXPECT_NE(std::string::npos, last.find("2/2 done, 0 running")) << last;
        EXPECT_NE(std::string::npos, last.find("78.1 KiB")) << last;
    }
}

// The new options' usage errors (exit 2, as curl's for a bad number) and -C with -Z.
TEST_F(QzgetParallel, UsageErrors) {
    ScriptedServer server(answer(ok("x")));
    std::string const u = url(server, "/x");
    struct Case {
        char const* args;
        char const* error;
    } const cases[] = {
        {"-Z --parallel-max -1 ", "bad value for --parallel-max"},
        {"-Z --parallel-max many ", "bad value for --parallel-max"},
        {"-Z --parallel-max", "--parallel-max needs N"},
        {"-Z -C - -o f.out ", "-C and -Z cannot be combined"},
    };
    for (Case const& c : cases) {
        SCOPED_TRACE(c.args);
        QzgetRun r = run(std::string(c.args) + (std::string(c.args).back() == ' ' ? u : ""));
        EXPECT_EQ(2, r.exitCode);
        EXPECT_NE(std::string::npos, r.err.find(c.error)) << r.err;
    }
    EXPECT_EQ(0, server.connections());
}

}  // namespace
