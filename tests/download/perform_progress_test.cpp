// perform's progress callbacks for both bodies, and why a connect failed (perform's
// response and get's getLastConnectFailure), against loopback peers.

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "download/KvDownloader.h"
#include "download/KvDownloaderConfig.h"
#include "http/KvRequest.h"
#include "http/KvResponse.h"
#include "support/FullListener.h"
#include "support/ScriptedServer.h"

using namespace QZ_HTTP;
using qztest::ScriptedServer;
using qztest::ServerScript;

namespace {

// Joins the host and port the running server reports into a URL prefix with no slash at the end,
// so the tests append a path that starts with "/".
std::string base(ScriptedServer const& s) {
    return "http://" + std::string(s.host()) + ":" + std::to_string(s.port());
}

// The arguments of one callback, kept in the order they came so that expectProgress can compare
// neighbours after perform has returned.
struct Call {
    long long now;
    long long total;
};

// Checks the calls: now never goes back, total is the same each time, the last call has
// now equal to the bytes moved.
void expectProgress(std::vector<Call> const& calls, long long moved, long long total) {
    // A fatal assertion leaves this helper but not the test that called it. It has to come first
    // because calls.back() below is undefined on an empty vector.
    ASSERT_FALSE(calls.empty());
    for (size_t i = 0; i < calls.size(); ++i) {
        EXPECT_EQ(total, calls[i].total) << i;
        if (i > 0) {
            // Equal neighbours pass: a call may report the same count again, for example when
            // nothing moved since the last one.
            EXPECT_LE(calls[i - 1].now, calls[i].now) << i;
        }
    }
    EXPECT_EQ(moved, calls.back().now);
}

TEST(PerformProgress, DownloadWithAndWithoutALength) {
    // 200000 is 0x30d40, the chunk size written in the chunked case; change the length and both
    // that line and the Content-Length text must follow.
    std::string const body(200000, 'd');
    struct Case {
        char const* name;
        std::string head;
        std::string coded;
        // What the callback must get as total: the announced length, or -1 when the head gives
        // none.
        long long total;
    } const cases[] = {
        {"Content-Length", "HTTP/1.1 200 OK\r\nContent-Length: 200000\r\n\r\n", body, 200000},
        {"chunked", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n",
         "30d40\r\n" + body + "\r\n0\r\n\r\n", -1},
    };
    for (Case const& c : cases) {
        // 200000 bytes in pieces of 25000 make 8 pieces with 50 ms each. The chunk framing adds 14
        // bytes, so the chunked case has a short ninth piece.
        SCOPED_TRACE(c.name);
        // In pieces over about 400 ms, so that there is time for calls on the way.
        ScriptedServer server(
            ServerScript().waitFor("\r\n\r\n").send(c.head).sendSlowly(c.coded, 25000, 50).close());
        KvDownloaderConfig config;
        KvDownloader d(&config);
        KvRequest request(KvSimpleString((base(server) + "/big").c_str()));
        std::vector<Call> calls;
        // Returning true lets the transfer go on; false would end it, as
        // FalseStopsTheCallWithThirtySix shows.
        request.setProgress([&calls](long long now, long long total) {
            calls.push_back({now, total});
            return true;
        });
        KvResponse response;
        std::vector<unsigned char> got;
        EXPECT_EQ(0, d.perform(request, response, got, 5));
        EXPECT_EQ(body.size(), got.size());
        // The count is of decoded body bytes, so the chunked case also ends at 200000 and not at
        // the 200014 that crossed the wire.
        expectProgress(calls, 200000, c.total);
        // Some on the way, and no more than one per 100 ms (plus the last).
        EXPECT_GE(calls.size(), 2u);
        // About 400 ms at one call per 100 ms gives some 4 calls and the last one; the limit of 8
        // leaves room for a slow machine.
        EXPECT_LE(calls.size(), 8u);
    }
}

TEST(PerformProgress, UploadCountsTheBodySent) {
    std::string const body(3 * 1024 * 1024, 'u');
    // The script holds back the 201 until the body is complete: the last wait matches the final
    // data bytes, the line end of their chunk and the zero chunk. It therefore depends on the body
    // going out chunked, which the length of -1 below brings about.
    ScriptedServer server(ServerScript()
                              .waitFor("\r\n\r\n")
                              .waitFor(body.substr(0, 16) + std::string(16, 'u'))
                              .waitFor("uuuuuuuu\r\n0\r\n\r\n")
                              .send("HTTP/1.1 201 Created\r\nContent-Length: 0\r\n\r\n")
                              .close());
    KvDownloaderConfig config;
    KvDownloader d(&config);
    KvRequest request(KvSimpleString((base(server) + "/up").c_str()));
    request.setMethod("PUT");
    // Read position in body, shared with the source through a reference. Nothing sets it back, so
    // the body can be handed out once.
    size_t given = 0;
    request.setBodySource(
        [&body, &given](char* buf, size_t room) -> long {
            // When all is given, n is 0 and that return value ends the body. With room for 1 MiB
            // per read, n would be 1048576 three times and then 0.
            size_t n = std::min(room, body.size() - given);
            // copy throws if its start lies past the end; given never exceeds body.size(), and a
            // start equal to the size just copies nothing.
            body.copy(buf, n, given);
            given += n;
            return static_cast<long>(n);
        },
        -1);
    std::vector<Call> calls;
    request.setUploadProgress([&calls](long long now, long long total) {
        calls.push_back({now, total});
        return true;
    });
    KvResponse response;
    std::vector<unsigned char> got;
    EXPECT_EQ(0, d.perform(request, response, got, 5));
    EXPECT_EQ(201, response.getStatus());
    // The total stays -1 because the source declared no length, while now must still reach
    // 3145728, the body without its chunk framing.
    expectProgress(calls, static_cast<long long>(body.size()), -1);
}

TEST(PerformProgress, FalseStopsTheCallWithThirtySix) {
    for (bool upload : {false, true}) {
        SCOPED_TRACE(upload ? "upload" : "download");
        // The answer follows the request head without a wait for the upload's three bytes, so one
        // script serves both directions.
        ScriptedServer server(ServerScript()
                                  .waitFor("\r\n\r\n")
                                  .send("HTTP/1.1 200 OK\r\nContent-Length: 100000\r\n\r\n")
                                  .send(std::string(100000, 'x'))
                                  .close());
        KvDownloaderConfig config;
        KvDownloader d(&config);
        KvRequest request(KvSimpleString((base(server) + "/x").c_str()));
        int calls = 0;
        // One callback for both directions; it counts through a reference so that the test can
        // read the number after perform has returned.
        auto stop = [&calls](long long, long long) {
            ++calls;
            return false;
        };
        if (upload) {
            request.setMethod("POST");
            request.setBody("abc", 3);
            request.setUploadProgress(stop);
        } else {
            request.setProgress(stop);
        }
        KvResponse response;
        std::vector<unsigned char> got;
        EXPECT_EQ(36, d.perform(request, response, got, 5));
        // Exactly one: the first false is final, and no closing call with the end count follows
        // it.
        EXPECT_EQ(1, calls);
    }
}

// A loopback port with nothing listening: bound, then closed.
unsigned short closedPort() {
    // Returns 0 on failure, which the caller must check. If socket fails, fd is -1, bind fails too
    // and port keeps its 0.
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in sa;
    // Zeroing leaves sin_port at 0, which asks the kernel to pick a free port; getsockname then
    // tells which one it was.
    std::memset(&sa, 0, sizeof sa);
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof sa;
    unsigned short port = 0;
    if (::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0 &&
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len) == 0)
        port = ntohs(sa.sin_port);
    ::close(fd);
    return port;
}

TEST(PerformConnectFailure, EachReasonIsTold) {
    // Must live as long as the loop below, since the "timed out" case connects to its port.
    qztest::FullListener full;
    ASSERT_TRUE(full.full());
    unsigned short const refused = closedPort();
    ASSERT_NE(0, refused);
    struct Case {
        char const* name;
        std::string url;
        // The expected reason. All three cases return the same 22, so this value is what tells
        // them apart.
        int failure;
    } const cases[] = {
        {"not resolved", "http://no-such-host.invalid/x", KvResponse::ConnectNotResolved},
        {"refused", "http://127.0.0.1:" + std::to_string(refused) + "/x",
         KvResponse::ConnectRefused},
        {"timed out", "http://127.0.0.1:" + std::to_string(full.port()) + "/x",
         KvResponse::ConnectTimedOut},
    };
    for (Case const& c : cases) {
        SCOPED_TRACE(c.name);
        // A new downloader per case, so a reason left by the case before cannot satisfy the
        // checks.
        KvDownloaderConfig config;
        KvDownloader d(&config);
        KvRequest request(KvSimpleString(c.url.c_str()));
        KvResponse response;
        std::vector<unsigned char> got;
        EXPECT_EQ(22, d.perform(request, response, got, 1));
        EXPECT_EQ(c.failure, response.getConnectFailure());
        // No response head ever arrived, so there is no status to report.
        EXPECT_EQ(0, response.getStatus());
        EXPECT_EQ(c.failure, d.getLastConnectFailure());
        // get tells the same.
        EXPECT_EQ(22, d.get(KvSimpleString(c.url.c_str()), got, 1));
        EXPECT_EQ(c.failure, d.getLastConnectFailure());
    }
    // A call that connected clears it.
    ScriptedServer server(ServerScript()
                              .waitFor("\r\n\r\n")
                              .send("HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n")
                              .close());
    KvDownloaderConfig config;
    KvDownloader d(&config);
    std::vector<unsigned char> got;
    // Fails on purpose first: the 0 expected at the end then shows a reason that was cleared, not
    // one that was never set.
    EXPECT_EQ(22,
              d.get(KvSimpleString(("http://127.0.0.1:" + std::to_string(refused) + "/x").c_str()),
                    got, 1));
    EXPECT_EQ(0, d.get(KvSimpleString((base(server) + "/x").c_str()), got, 1));
    EXPECT_EQ(0, d.getLastConnectFailure());
}

}  // namespace
