// Name lookups of KvMulti go through the system's resolver without holding up the
// transfers that need none: a scripted name server on loopback answers slow.test after
// 3 s, and each test runs again in a child whose /etc/resolv.conf names that server (a
// mount namespace of its own: the rest of the suite keeps the machine's resolver). The
// first test shows that getaddrinfo reaches the server and waits for it.

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <string>
#include <vector>

#include "download/KvDownloaderConfig.h"
#include "download/KvMulti.h"
#include "support/HttpServer.h"
#include "support/MultiTransfers.h"
#include "support/ScriptedDns.h"
#include "support/TimeScale.h"

using qztest::ScriptedDns;
using namespace qztest::multi;

namespace {

const int kSlowMs = 3000;

std::vector<ScriptedDns::Name> names() {
    return {{"slow.test", "127.0.0.1", kSlowMs}, {"quick.test", "127.0.0.1", 0}};
}

// In the test as ctest starts it: the name server, and the same test in the child.
// Returns the server's queries, or fails the test.
std::vector<std::string> runInChild() {
    ScriptedDns dns(names());
    EXPECT_TRUE(dns.listening()) << "no loopback address with port 53 free";
    if (!dns.listening()) return {};
    qztest::ChildRun const run = qztest::rerunInPrivateResolver(dns.address());
    EXPECT_TRUE(run.passed()) << "exit status " << run.status << "\n" << run.output;
    return dns.queries();
}

bool asked(std::vector<std::string> const& queries, std::string const& query) {
    return std::find(queries.begin(), queries.end(), query) != queries.end();
}

// The address getaddrinfo gives for name (IPv4), or the error's text.
std::string lookUp(char const* name) {
    addrinfo hints{};
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* found = nullptr;
    int const rc = getaddrinfo(name, "80", &hints, &found);
    if (rc != 0) return std::string("error: ") + gai_strerror(rc);
    char text[INET_ADDRSTRLEN] = "";
    inet_ntop(AF_INET, &reinterpret_cast<sockaddr_in*>(found->ai_addr)->sin_addr, text,
              sizeof text);
    freeaddrinfo(found);
    return text;
}

TEST(MultiLookup, ScriptedNameServerAnswersGetaddrinfo) {
    if (!qztest::inPrivateResolver()) {
        std::vector<std::string> const queries = runInChild();
        EXPECT_TRUE(asked(queries, "quick.test A")) << ::testing::PrintToString(queries);
        EXPECT_TRUE(asked(queries, "slow.test A")) << ::testing::PrintToString(queries);
        EXPECT_TRUE(asked(queries, "nosuch.test A")) << ::testing::PrintToString(queries);
        return;
    }
    qztest::Stopwatch clock;
    EXPECT_EQ("127.0.0.1", lookUp("quick.test"));
    EXPECT_LT(clock.seconds(), 1.0 * timeScale());
    qztest::Stopwatch slow;
    EXPECT_EQ("127.0.0.1", lookUp("slow.test"));
    EXPECT_GE(slow.seconds(), kSlowMs / 1000.0 - 0.2);
    EXPECT_EQ("error: " + std::string(gai_strerror(EAI_NONAME)), lookUp("nosuch.test"));
    // /etc/hosts still answers first.
    EXPECT_EQ("127.0.0.1", lookUp("localhost"));
}

// One transfer to slow.test and 20 to 127.0.0.1 at once: the 20 are done long before the
// slow one, which still arrives whole.
TEST(MultiLookup, SlowLookupHoldsUpOnlyItsTransfer) {
    if (!qztest::inPrivateResolver()) {
        std::vector<std::string> const queries = runInChild();
        EXPECT_TRUE(asked(queries, "slow.test A")) << ::testing::PrintToString(queries);
        return;
    }
    HttpServer server(qztest::patternHandler());
    ASSERT_TRUE(server.listening());
    std::string const slowBody = qztest::patternBytes(70000, 1);
    std::vector<std::string> bodies;
    for (unsigned i = 0; i < 20; ++i) bodies.push_back(qztest::patternBytes(20000 + i, 10 + i));
    KvDownloaderConfig config;
    KvMulti multi(&config);
    TransferSet set(multi);
    Transfer& slow =
        set.add("http://slow.test:" + std::to_string(server.port()) + qztest::patternPath(1, 70000),
                &slowBody, kTimeOut);
    for (unsigned i = 0; i < 20; ++i)
        set.add(server.url(qztest::patternPath(10 + i, 20000 + i)), &bodies[i], kTimeOut);
    ASSERT_TRUE(set.runAll(60 * timeScale()));

    EXPECT_EQ(0, slow.result) << slow.describe();
    EXPECT_TRUE(slow.sink.exact()) << slow.describe();
    EXPECT_EQ(20, slow.order);
    EXPECT_GE(slow.seconds, kSlowMs / 1000.0 - 0.2);
    double last = 0;
    for (size_t i = 1; i < set.size(); ++i) {
        EXPECT_EQ(0, set[i].result) << set[i].describe();
        EXPECT_TRUE(set[i].sink.exact()) << set[i].describe();
        last = std::max(last, set[i].seconds);
    }
    // With a margin of more than a second, also on a slow machine: the 20 need well under
    // one on an idle one.
    EXPECT_LT(last, slow.seconds - 1.0)
        << "the last of the 20 at " << last << " s, slow.test at " << slow.seconds << " s";
}

}  // namespace
