// Calls into KvMulti from its own callbacks: a crawler that adds the URLs each page
// names from inside done, and one that adds them from inside the sink as the lines
// arrive; cancel() from a sink, of its own transfer and of another; run() from done and
// from a sink, which returns -1. The pages are the test server's: page N names pages
// 2N+1 and 2N+2 below kPages, then padding, so that a crawl fetches every page once.

#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "download/KvDownloaderConfig.h"
#include "download/KvMulti.h"
#include "support/HttpServer.h"
#include "support/MultiTransfers.h"
#include "support/ScriptedServer.h"
#include "support/TimeScale.h"

using namespace qztest::multi;

namespace {

const int kPages = 63;
// After the links: enough that a page arrives in several pieces.
const size_t kPadding = 150000;

// The body of page n: the URLs of its children, one a line, an empty line, padding.
std::string pageBody(std::string const& base, int n) {
    std::string body;
    for (int child : {2 * n + 1, 2 * n + 2})
        if (child < kPages) body += base + "/page/" + std::to_string(child) + "\n";
    return body + "\n" + qztest::patternBytes(kPadding, static_cast<unsigned>(n));
}

// The server answers /page/N with pageBody; the test keeps the expected bodies.
class Crawl {
public:
    Crawl()
        : server([this](std::string const& path) {
              int n = -1;
              if (sscanf(path.c_str(), "/page/%d", &n) != 1 || n < 0 || n >= kPages)
                  return HttpServer::status(404, "none\n");
              return HttpServer::ok(pageBody(base(), n), 10);
          }) {
        for (int n = 0; n < kPages; ++n) expected.push_back(pageBody(base(), n));
    }

    std::string base() const { return "http://127.0.0.1:" + std::to_string(server.port()); }
    int pageOf(std::string const& url) const { return std::stoi(url.substr(url.rfind('/') + 1)); }

    HttpServer server;
    std::vector<std::string> expected;
};

// The URLs named by the whole lines of text before the empty line.
std::vector<std::string> linksIn(std::string const& text) {
    std::vector<std::string> links;
    size_t at = 0, end;
    while ((end = text.find('\n', at)) != std::string::npos && end > at) {
        links.push_back(text.substr(at, end - at));
        at = end + 1;
    }
    return links;
}

void expectEveryPageOnce(Crawl& crawl, TransferSet& set) {
    EXPECT_EQ(static_cast<size_t>(kPages), set.size());
    std::set<int> seen;
    for (size_t i = 0; i < set.size(); ++i) {
        Transfer& t = set[i];
        EXPECT_EQ(1, t.doneCalls) << t.describe();
        EXPECT_EQ(0, t.result) << t.describe();
        EXPECT_TRUE(t.sink.exact()) << t.describe();
        seen.insert(crawl.pageOf(std::string(t.request.getURL().c_str())));
    }
    EXPECT_EQ(static_cast<size_t>(kPages), seen.size());
    EXPECT_EQ(kPages, crawl.server.requests());
}

TEST(MultiReentry, CrawlerAddsFromDone) {
    Crawl crawl;
    KvDownloaderConfig config;
    config.setKeepAlive(1);
    KvMulti multi(&config);
    TransferSet set(multi);
    // A page's links are read from its body once it is done; done adds them.
    std::function<void(std::string const&)> visit = [&](std::string const& url) {
        int const n = crawl.pageOf(url);
        Transfer& t = set.make(url, nullptr);
        t.onDone = [&, n](Transfer& self) {
            EXPECT_EQ(0, self.result);
            for (std::string const& link : linksIn(self.sink.body())) visit(link);
            EXPECT_EQ(crawl.expected[static_cast<size_t>(n)], self.sink.body());
        };
        EXPECT_GT(set.start(t, kTimeOut), 0);
    };
    visit(crawl.base() + "/page/0");
    ASSERT_TRUE(set.runAll(60 * timeScale()));
    EXPECT_EQ(static_cast<size_t>(kPages), set.size());
    std::set<int> seen;
    for (size_t i = 0; i < set.size(); ++i) {
        EXPECT_EQ(1, set[i].doneCalls) << set[i].describe();
        seen.insert(crawl.pageOf(std::string(set[i].request.getURL().c_str())));
    }
    EXPECT_EQ(static_cast<size_t>(kPages), seen.size());
}

TEST(MultiReentry, CrawlerAddsFromTheSink) {
    Crawl crawl;
    KvDownloaderConfig config;
    KvMulti multi(&config);
    TransferSet set(multi);
    int addedWhileRunning = 0;
    std::function<void(std::string const&)> visit = [&](std::string const& url) {
        int const n = crawl.pageOf(url);
        Transfer& t = set.make(url, &crawl.expected[static_cast<size_t>(n)]);
        // The links are added as soon as their lines are whole, while the body still comes.
        auto head = std::make_shared<std::string>();
        auto linksDone = std::make_shared<bool>(false);
        Transfer* self = &t;
        t.sink.onWrite = [&, head, linksDone, self](char const* data, int len) {
            if (*linksDone) return 0;
            head->append(data, static_cast<size_t>(len));
            size_t const end = head->find("\n\n");
            if (end == std::string::npos && head->size() < 200) return 0;
            *linksDone = true;
            if (self->doneCalls == 0) ++addedWhileRunning;
            for (std::string const& link : linksIn(head->substr(0, end + 1))) visit(link);
            return 0;
        };
        EXPECT_GT(set.start(t, kTimeOut), 0);
    };
    visit(crawl.base() + "/page/0");
    ASSERT_TRUE(set.runAll(60 * timeScale()));
    expectEveryPageOnce(crawl, set);
    EXPECT_EQ(kPages, addedWhileRunning);
}

// A sink ends its own transfer, and another transfer's sink ends a third one that is
// trickling: both get 36, once; the rest are exact.
TEST(MultiReentry, CancelFromASink) {
    HttpServer good(qztest::patternHandler());
    std::string const head = "HTTP/1.1 200 OK\r\nContent-Length: 200000\r\n\r\n";
    ScriptedServer trickle(
        ServerScript().waitFor("\r\n\r\n").sendSlowly(head + std::string(200000, 't'), 500, 20));
    std::vector<std::string> bodies, paths;
    for (unsigned i = 0; i < 5; ++i) {
        bodies.push_back(qztest::patternBytes(200000 + i, 40 + i));
        paths.push_back(qztest::patternPath(40 + i, 200000 + i));
    }
    KvDownloaderConfig config;
    KvMulti multi(&config);
    TransferSet set(multi);
    std::string const trickleUrl = "http://127.0.0.1:" + std::to_string(trickle.port()) + "/t";
    Transfer& self = set.make(good.url(paths[0]), &bodies[0]);
    Transfer& slow = set.add(trickleUrl, nullptr, kTimeOut);
    Transfer& killer = set.make(good.url(paths[1]), &bodies[1]);
    for (size_t i = 2; i < bodies.size(); ++i) set.add(good.url(paths[i]), &bodies[i], kTimeOut);

    int selfWrites = 0;
    self.sink.onWrite = [&](char const*, int) {
        if (++selfWrites == 1) multi.cancel(self.id);
        return 0;
    };
    // Once the slow one has begun its body.
    killer.sink.onWrite = [&](char const*, int) {
        if (slow.sink.bytes() > 0 && slow.doneCalls == 0) multi.cancel(slow.id);
        return 0;
    };
    set.start(self, kTimeOut);
    // The killer starts once the slow body is under way.
    qztest::Stopwatch const clock;
    while (slow.sink.bytes() == 0 && clock.seconds() < 10 * timeScale()) multi.run(20);
    ASSERT_GT(slow.sink.bytes(), 0);
    set.start(killer, kTimeOut);
    ASSERT_TRUE(set.runAll(60 * timeScale()));

    EXPECT_EQ(1, self.doneCalls);
    EXPECT_EQ(36, self.result) << self.describe() << ", " << selfWrites << " writes";
    EXPECT_EQ(1, slow.doneCalls);
    EXPECT_EQ(36, slow.result);
    EXPECT_LT(slow.sink.bytes(), 200000);
    EXPECT_EQ(1, killer.doneCalls);
    EXPECT_EQ(0, killer.result);
    EXPECT_TRUE(killer.sink.exact()) << killer.describe();
    for (size_t i = 3; i < set.size(); ++i) {
        EXPECT_EQ(0, set[i].result) << set[i].describe();
        EXPECT_TRUE(set[i].sink.exact()) << set[i].describe();
    }
}

// run() from done and from a sink returns -1 at once and changes nothing; the transfers
// around it end as they would.
TEST(MultiReentry, RunFromCallbacksRefused) {
    HttpServer good(qztest::patternHandler());
    std::vector<std::string> bodies, paths;
    for (unsigned i = 0; i < 4; ++i) {
        bodies.push_back(qztest::patternBytes(50000 + i, 60 + i));
        paths.push_back(qztest::patternPath(60 + i, 50000 + i));
    }
    KvDownloaderConfig config;
    KvMulti multi(&config);
    TransferSet set(multi);
    std::vector<int> fromDone, fromSink;
    for (size_t i = 0; i < bodies.size(); ++i) {
        Transfer& t = set.make(good.url(paths[i]), &bodies[i]);
        t.onDone = [&](Transfer&) {
            fromDone.push_back(multi.run(0));
            fromDone.push_back(multi.run(-1));
        };
        t.sink.onWrite = [&](char const*, int) {
            if (fromSink.size() < 8) fromSink.push_back(multi.run(100));
            return 0;
        };
        set.start(t, kTimeOut);
    }
    ASSERT_TRUE(set.runAll(60 * timeScale()));
    for (size_t i = 0; i < set.size(); ++i) {
        EXPECT_EQ(1, set[i].doneCalls) << set[i].describe();
        EXPECT_EQ(0, set[i].result) << set[i].describe();
        EXPECT_TRUE(set[i].sink.exact()) << set[i].describe();
    }
    EXPECT_EQ(std::vector<int>(8, -1), fromDone);
    EXPECT_FALSE(fromSink.empty());
    EXPECT_EQ(std::vector<int>(fromSink.size(), -1), fromSink);
}

}  // namespace
