// KvMulti driving many transfers in one thread: a caller's own poll loop on the wait
// descriptor and the timer, an idle multi that gives no reason to wake, each transfer's
// own time-out, the connection limits (counted by the server), kept connections, the
// descriptors after the multi is gone, and two multis in two threads. Expected bodies
// are the bytes the test's server makes from each path.

#include <gtest/gtest.h>
#include <poll.h>

#include <algorithm>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "download/KvDownloaderConfig.h"
#include "download/KvMulti.h"
#include "support/FullListener.h"
#include "support/HttpServer.h"
#include "support/MultiTransfers.h"
#include "support/ScriptedServer.h"
#include "support/TimeScale.h"

using namespace qztest::multi;

namespace {

// Body sizes around the block and buffer sizes a reader is likely to use.
const size_t kSizes[] = {0,     1,     2,     1023,  1024,  1025,   4095,   4096,  4097,
                         16384, 16385, 65535, 65536, 65537, 100000, 262144, 300001};

// The bodies of n transfers of assorted sizes, and their paths.
struct Bodies {
    std::vector<std::string> paths;
    std::vector<std::string> bytes;

    explicit Bodies(size_t n, unsigned seed = 1) {
        for (size_t i = 0; i < n; ++i) {
            size_t const size = kSizes[i % (sizeof kSizes / sizeof kSizes[0])];
            unsigned const s = seed * 1000 + static_cast<unsigned>(i);
            paths.push_back(qztest::patternPath(s, size));
            bytes.push_back(qztest::patternBytes(size, s));
        }
    }
};

void expectAllExact(TransferSet& set, size_t from = 0, size_t to = SIZE_MAX) {
    for (size_t i = from; i < std::min(to, set.size()); ++i) {
        Transfer& t = set[i];
        EXPECT_GT(t.id, 0);
        EXPECT_EQ(1, t.doneCalls) << t.describe();
        EXPECT_EQ(0, t.result) << t.describe();
        EXPECT_EQ(200, t.response.getStatus()) << t.describe();
        EXPECT_TRUE(t.sink.exact()) << t.describe();
    }
}

// True when fd is readable now or within ms.
bool readable(int fd, int ms) {
    pollfd p = {fd, POLLIN, 0};
    return ::poll(&p, 1, ms) > 0;
}

// The caller's own loop: wait on the descriptor for at most the timer, then run(0).
// Returns the number of rounds; stops after limitSeconds.
int pollLoop(KvMulti& multi, double limitSeconds) {
    qztest::Stopwatch const clock;
    int rounds = 0;
    while (multi.getRunning() > 0 && clock.seconds() < limitSeconds) {
        pollfd p = {multi.getWaitDescriptor(), POLLIN, 0};
        int const timeout = multi.getTimeoutMs();
        ::poll(&p, 1, timeout < 0 ? 1000 : timeout);
        multi.run(0);
        ++rounds;
    }
    return rounds;
}

// ---- idle, the caller's loop, the timer

TEST(MultiIdle, NoTimerAndNothingToRead) {
    KvDownloaderConfig config;
    KvMulti multi(&config);
    EXPECT_EQ(0, multi.getRunning());
    EXPECT_EQ(-1, multi.getTimeoutMs());
    int const fd = multi.getWaitDescriptor();
    ASSERT_GE(fd, 0);
    EXPECT_FALSE(readable(fd, 200));
    EXPECT_EQ(0, multi.run(0));
    EXPECT_EQ(0, multi.run(100));
    EXPECT_EQ(-1, multi.getTimeoutMs());
    EXPECT_FALSE(readable(fd, 100));
}

TEST(MultiPollLoop, DrivesManyTransfersExact) {
    HttpServer server(qztest::patternHandler(20));
    ASSERT_TRUE(server.listening());
    Bodies const bodies(60);
    KvDownloaderConfig config;
    KvMulti multi(&config);
    TransferSet set(multi);
    for (size_t i = 0; i < bodies.paths.size(); ++i)
        set.add(server.url(bodies.paths[i]), &bodies.bytes[i], kTimeOut);
    EXPECT_EQ(60, multi.getRunning());
    pollLoop(multi, 60 * timeScale());
    ASSERT_EQ(0, multi.getRunning());
    expectAllExact(set);
    EXPECT_EQ(60, server.requests());
    std::set<int> ids;
    for (size_t i = 0; i < set.size(); ++i) ids.insert(set[i].id);
    EXPECT_EQ(60u, ids.size()) << "ids repeat";

    // Done and nothing kept (keep-alive is off): idle again, with no timer.
    multi.run(0);
    EXPECT_EQ(-1, multi.getTimeoutMs());
    EXPECT_FALSE(readable(multi.getWaitDescriptor(), 100));
}

// A transfer to a silent peer: the timer is what wakes the loop, bounded by the
// transfer's time-out, and the time-out ends it with 30.
TEST(MultiPollLoop, TimerBoundedByTheTimeOut) {
    ScriptedServer silent(ServerScript().waitFor("\r\n\r\n"));
    unsigned int const timeOut = 2;
    KvDownloaderConfig config;
    KvMulti multi(&config);
    TransferSet set(multi);
    Transfer& t =
        set.add("http://127.0.0.1:" + std::to_string(silent.port()) + "/x", nullptr, timeOut);
    // Until the request is out: then the transfer waits for the head, on its time-out.
    qztest::Stopwatch const sending;
    while (silent.received(0).find("\r\n\r\n") == std::string::npos &&
           sending.seconds() < 5 * timeScale())
        multi.run(10);
    ASSERT_NE(std::string::npos, silent.received(0).find("\r\n\r\n"));
    multi.run(0);
    int const timer = multi.getTimeoutMs();
    EXPECT_GT(timer, 0);
    EXPECT_LE(timer, static_cast<int>(timeOut) * 1000);

    // Few rounds: the loop sleeps on the timer instead of spinning.
    int const rounds = pollLoop(multi, (timeOut + 10) * timeScale());
    EXPECT_EQ(1, t.doneCalls);
    EXPECT_EQ(30, t.result);
    EXPECT_GE(t.seconds, timeOut - 0.2);
    EXPECT_LT(t.seconds, (timeOut + kSlackSeconds) * timeScale());
    EXPECT_LT(rounds, 200) << "the loop woke " << rounds << " times in " << t.seconds << " s";
}

// ---- time-outs are per transfer

TEST(MultiTimeOuts, OneSilentTransferAmongNormalOnes) {
    HttpServer server(qztest::patternHandler());
    ScriptedServer silent(ServerScript().waitFor("\r\n\r\n"));
    Bodies const bodies(20);
    KvDownloaderConfig config;
    KvMulti multi(&config);
    TransferSet set(multi);
    Transfer& stuck =
        set.add("http://127.0.0.1:" + std::to_string(silent.port()) + "/never", nullptr, 1);
    for (size_t i = 0; i < bodies.paths.size(); ++i)
        set.add(server.url(bodies.paths[i]), &bodies.bytes[i], kTimeOut);
    ASSERT_TRUE(set.runAll(60 * timeScale()));
    expectAllExact(set, 1);
    EXPECT_EQ(1, stuck.doneCalls);
    EXPECT_EQ(30, stuck.result);
    EXPECT_GE(stuck.seconds, 0.8);
    EXPECT_LT(stuck.seconds, (1 + kSlackSeconds) * timeScale());
    // The others were not held up by it.
    for (size_t i = 1; i < set.size(); ++i) EXPECT_LT(set[i].seconds, stuck.seconds);
}

// The settings' maximal time bounds each transfer from its own start: a body that
// trickles in, never idle for long, ends with 13 when it strikes; the others are exact.
TEST(MultiTimeOuts, MaxTimeEndsOnlyTheSlowTransfer) {
    HttpServer server(qztest::patternHandler());
    std::string const head = "HTTP/1.1 200 OK\r\nContent-Length: 100000\r\n\r\n";
    ScriptedServer trickle(
        ServerScript().waitFor("\r\n\r\n").sendSlowly(head + std::string(100000, 's'), 100, 50));
    unsigned int const maxTime = static_cast<unsigned int>(2 * timeScale());
    Bodies const bodies(20);
    KvDownloaderConfig config;
    config.setMaxTime(maxTime);
    KvMulti multi(&config);
    TransferSet set(multi);
    Transfer& slow =
        set.add("http://127.0.0.1:" + std::to_string(trickle.port()) + "/slow", nullptr, kTimeOut);
    for (size_t i = 0; i < bodies.paths.size(); ++i)
        set.add(server.url(bodies.paths[i]), &bodies.bytes[i], kTimeOut);
    ASSERT_TRUE(set.runAll(60 * timeScale()));
    expectAllExact(set, 1);
    EXPECT_EQ(1, slow.doneCalls);
    EXPECT_EQ(13, slow.result) << slow.describe();
    EXPECT_GT(slow.sink.bytes(), 0);
    EXPECT_LT(slow.sink.bytes(), 100000);
    EXPECT_GE(slow.seconds, maxTime - 0.2);
    EXPECT_LT(slow.seconds, (maxTime + kSlackSeconds) * timeScale());
    for (size_t i = 1; i < set.size(); ++i) EXPECT_LT(set[i].seconds, slow.seconds);
}

// ---- connection limits, counted by the server

struct LimitCase {
    char const* name;
    int perHost;  // setMaxPerHost; -1: left at its default
    int total;    // setMaxConnections; -1: left at its default
    int transfers;
    int expected;  // the most connections open at once
};

void PrintTo(LimitCase const& c, std::ostream* os) { *os << c.name; }

class MultiLimits : public ::testing::TestWithParam<LimitCase> {};

TEST_P(MultiLimits, NeverMoreConnectionsThanAllowed) {
    LimitCase const& c = GetParam();
    // Each reply waits, so that the transfers overlap as far as the limits let them.
    HttpServer server(qztest::patternHandler(static_cast<int>(150 * timeScale())));
    Bodies const bodies(static_cast<size_t>(c.transfers));
    KvDownloaderConfig config;
    KvMulti multi(&config);
    if (c.perHost >= 0) multi.setMaxPerHost(c.perHost);
    if (c.total >= 0) multi.setMaxConnections(c.total);
    TransferSet set(multi);
    for (size_t i = 0; i < bodies.paths.size(); ++i)
        set.add(server.url(bodies.paths[i]), &bodies.bytes[i], kTimeOut);
    ASSERT_TRUE(set.runAll(60 * timeScale()));
    expectAllExact(set);
    EXPECT_EQ(c.expected, server.maxOpen());
    EXPECT_EQ(c.transfers, server.accepted());  // keep-alive off: one connection each
}

LimitCase const kLimitCases[] = {
    {"PerHost2", 2, -1, 10, 2},
    {"PerHostDefaultIs8", -1, -1, 20, 8},
    {"Total3NoPerHostLimit", 0, 3, 10, 3},
    {"PerHost2UnderTotal5", 2, 5, 10, 2},
    {"Total3UnderPerHost5", 5, 3, 10, 3},
    {"NoLimitAtAll", 0, 0, 12, 12},
};

INSTANTIATE_TEST_SUITE_P(Cases, MultiLimits, ::testing::ValuesIn(kLimitCases),
                         [](auto const& info) { return std::string(info.param.name); });

// ---- kept connections

TEST(MultiKeepAlive, KeptConnectionsServeLaterTransfers) {
    HttpServer server(qztest::patternHandler(50));
    Bodies const bodies(10);
    KvDownloaderConfig config;
    config.setKeepAlive(1);
    KvMulti multi(&config);
    multi.setMaxPerHost(2);
    TransferSet set(multi);
    for (size_t i = 0; i < bodies.paths.size(); ++i)
        set.add(server.url(bodies.paths[i]), &bodies.bytes[i], kTimeOut);
    ASSERT_TRUE(set.runAll(60 * timeScale()));
    expectAllExact(set);
    EXPECT_EQ(10, server.requests());
    EXPECT_LE(server.accepted(), 2);
    EXPECT_LE(server.maxOpen(), 2);

    // One after another, each added once the last is done: all over the kept ones.
    int const before = server.accepted();
    Bodies const more(5, 2);
    TransferSet later(multi);
    for (size_t i = 0; i < more.paths.size(); ++i) {
        later.add(server.url(more.paths[i]), &more.bytes[i], kTimeOut);
        ASSERT_TRUE(later.runAll(30 * timeScale()));
    }
    expectAllExact(later);
    EXPECT_EQ(before, server.accepted());
}

// ---- descriptors

int descriptorsOf(unsigned short port) { return qztest::connectionsTo(port); }

// Descriptors are counted before the test's servers exist and after they are gone:
// what is left is the multi's.
TEST(MultiDescriptors, NoneLeftAfterTheMultiWithKeptConnections) {
    int const before = qztest::openDescriptors();
    {
        HttpServer server(qztest::patternHandler(30));
        Bodies const bodies(12);
        {
            KvDownloaderConfig config;
            config.setKeepAlive(1);
            KvMulti multi(&config);
            TransferSet set(multi);
            for (size_t i = 0; i < bodies.paths.size(); ++i)
                set.add(server.url(bodies.paths[i]), &bodies.bytes[i], kTimeOut);
            ASSERT_TRUE(set.runAll(60 * timeScale()));
            expectAllExact(set);
            EXPECT_GE(descriptorsOf(server.port()), 1) << "no connection was kept";
        }
        EXPECT_EQ(0, descriptorsOf(server.port()));
    }
    EXPECT_EQ(before, qztest::openDescriptors());
}

// Destroyed with transfers at every step: connecting to nothing that answers, waiting
// for a head, in the middle of a body, and waiting behind the per-host limit. No done
// runs, and every descriptor is closed.
TEST(MultiDescriptors, NoneLeftAfterTheMultiWithTransfersRunning) {
    int const before = qztest::openDescriptors();
    int dones = 0;
    {
        std::string const head = "HTTP/1.1 200 OK\r\nContent-Length: 100000\r\n\r\n";
        ScriptedServer trickle(ServerScript()
                                   .waitFor("\r\n\r\n")
                                   .sendSlowly(head + std::string(100000, 'x'), 100, 50));
        ScriptedServer silent(ServerScript().waitFor("\r\n\r\n"));
        qztest::FullListener full;
        ASSERT_TRUE(full.full());
        int const fullQueue = descriptorsOf(full.port());  // the listener's own fillers
        {
            KvDownloaderConfig config;
            config.setKeepAlive(1);
            KvMulti multi(&config);
            multi.setMaxPerHost(2);
            std::vector<std::unique_ptr<Transfer>> transfers;
            for (unsigned short port : {trickle.port(), trickle.port(), trickle.port(),
                                        silent.port(), silent.port(), full.port()}) {
                transfers.push_back(std::make_unique<Transfer>(
                    "http://127.0.0.1:" + std::to_string(port) + "/x", nullptr));
                Transfer& t = *transfers.back();
                t.id =
                    multi.add(t.request, t.response, t.sink, kTimeOut, [&dones](int) { ++dones; });
            }
            qztest::Stopwatch const clock;
            while (transfers[0]->sink.bytes() == 0 && clock.seconds() < 10 * timeScale())
                multi.run(50);
            EXPECT_GT(transfers[0]->sink.bytes(), 0);
            EXPECT_EQ(6, multi.getRunning());
            EXPECT_EQ(2, descriptorsOf(trickle.port()));
            EXPECT_EQ(2, descriptorsOf(silent.port()));
            EXPECT_EQ(fullQueue + 1, descriptorsOf(full.port()));
        }
        EXPECT_EQ(0, dones);
        EXPECT_EQ(0, descriptorsOf(trickle.port()));
        EXPECT_EQ(0, descriptorsOf(silent.port()));
        EXPECT_EQ(fullQueue, descriptorsOf(full.port()));
    }
    EXPECT_EQ(before, qztest::openDescriptors());
}

// ---- threads

// Two multis in two threads at once, each with its own settings and 50 transfers.
TEST(MultiThreads, TwoMultisInTwoThreads) {
    HttpServer server(qztest::patternHandler(5));
    Bodies const bodies[2] = {Bodies(50, 3), Bodies(50, 4)};
    struct Outcome {
        int ok = 0;
        std::vector<std::string> failures;
        bool finished = false;
    } outcomes[2];
    auto work = [&](int which) {
        KvDownloaderConfig config;
        config.setKeepAlive(which);
        KvMulti multi(&config);
        TransferSet set(multi);
        Bodies const& b = bodies[which];
        for (size_t i = 0; i < b.paths.size(); ++i)
            set.add(server.url(b.paths[i]), &b.bytes[i], kTimeOut);
        outcomes[which].finished = set.runAll(120 * timeScale());
        for (size_t i = 0; i < set.size(); ++i) {
            if (set[i].result == 0 && set[i].doneCalls == 1 && set[i].sink.exact())
                ++outcomes[which].ok;
            else
                outcomes[which].failures.push_back(set[i].describe());
        }
    };
    std::thread first(work, 0);
    std::thread second(work, 1);
    first.join();
    second.join();
    for (Outcome const& o : outcomes) {
        EXPECT_TRUE(o.finished);
        EXPECT_EQ(50, o.ok);
        for (std::string const& f : o.failures) ADD_FAILURE() << f;
    }
    EXPECT_EQ(100, server.requests());
}

}  // namespace
