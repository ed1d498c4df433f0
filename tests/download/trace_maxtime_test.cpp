// The head trace of the settings (masked credentials) and the bound on a whole call.

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <utility>
#include <vector>

#include "download/KvDownloader.h"
#include "download/KvDownloaderConfig.h"
#include "support/ScriptedServer.h"

using namespace QZ_HTTP;
using qztest::ScriptedServer;
using qztest::ServerScript;

namespace {

KvSimpleString url(ScriptedServer const& s) {
    return KvSimpleString(("http://127.0.0.1:" + std::to_string(s.port()) + "/f").c_str());
}

double secondsSince(std::chrono::steady_clock::time_point start) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

TEST(HeadTrace, SeesEveryHeadWithCredentialsMasked) {
    std::string const challenge =
        "HTTP/1.1 401 Unauthorized\r\nWWW-Authenticate: Basic realm=\"r\"\r\n"
        "Content-Length: 0\r\n\r\n";
    std::string const ok = "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\n";
    ScriptedServer server({ServerScript().waitFor("\r\n\r\n").send(challenge).close(),
                           ServerScript().waitFor("\r\n\r\n").send(ok + "hi").close()});
    KvDownloaderConfig config;
    config.setUsername("alice");
    config.setPassword("s3cret");
    std::vector<std::pair<int, std::string>> heads;
    config.setHeadTrace([&](int incoming, KvSimpleString const& head) {
        heads.emplace_back(incoming, std::string(head.c_str(), head.length()));
    });
    KvDownloader d(&config);
    unsigned char buffer[8];
    ASSERT_EQ(0, d.get(url(server), buffer, sizeof buffer, 5));
    ASSERT_EQ(4u, heads.size());
    EXPECT_EQ(0, heads[0].first);
    EXPECT_EQ(0u, heads[0].second.find("GET /f HTTP/1.1\r\n"));
    EXPECT_EQ(std::make_pair(1, challenge), heads[1]);
    EXPECT_EQ(0, heads[2].first);
    EXPECT_NE(std::string::npos, heads[2].second.find("\r\nAuthorization: ***\r\n"));
    EXPECT_EQ(std::make_pair(1, ok), heads[3]);
    // What went out on the wire did carry the credentials ("alice:s3cret" in base64).
    EXPECT_NE(std::string::npos, server.received(1).find("Basic YWxpY2U6czNjcmV0"));
    for (auto const& h : heads) EXPECT_EQ(std::string::npos, h.second.find("YWxpY2U6czNjcmV0"));
}

// A body that trickles in keeps every single wait short, so only the bound on the whole
// call ends it; a silent server is ended by it although the call sets no time-out.
TEST(MaxTime, BoundsTheWholeCall) {
    std::string const body(400, 'x');
    struct {
        char const* name;
        ServerScript script;
        unsigned int timeOut;
        int code;
    } cases[] = {
        {"trickling body",
         ServerScript()
             .waitFor("\r\n\r\n")
             .send("HTTP/1.1 200 OK\r\nContent-Length: 400\r\n\r\n")
             .sendSlowly(body, 10, 100)
             .close(),
         10, 13},
        {"silent server, no time-out", ServerScript().waitFor("\r\n\r\n").waitForClose(), 0, 30},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.name);
        ScriptedServer server(c.script);
        KvDownloaderConfig config;
        config.setMaxTime(1);
        KvDownloader d(&config);
        std::vector<unsigned char> got;
        auto start = std::chrono::steady_clock::now();
        EXPECT_EQ(c.code, d.get(url(server), got, c.timeOut));
        double took = secondsSince(start);
        EXPECT_GE(took, 0.9);
        EXPECT_LT(took, 3.0);
    }
}

}  // namespace
