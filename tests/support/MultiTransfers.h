#ifndef QZHTTP_TESTS_SUPPORT_MULTITRANSFERS_H
#define QZHTTP_TESTS_SUPPORT_MULTITRANSFERS_H

// Transfers run by a KvMulti, and what their tests look at: each transfer's result,
// the order its done came in, when it came, and its body checked byte by byte against
// the bytes the test wrote (or kept whole).
//
//   KvMulti multi(&config);
//   qztest::TransferSet set(multi);
//   set.add(server.url("/a"), &expected, 5);
//   set.runAll();
//   EXPECT_EQ(0, set[0].result);
//   EXPECT_TRUE(set[0].sink.exact());

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "download/KvDownloader.h"
#include "download/KvDownloaderConfig.h"
#include "download/KvMulti.h"
#include "http/KvRequest.h"
#include "http/KvResponse.h"
#include "support/HttpServer.h"
#include "support/ScriptedServer.h"
#include "support/TimeScale.h"

namespace qztest {

// n bytes from a generator seeded with seed, different at every position: a body whose
// lost, doubled or shifted byte shows.
std::string patternBytes(size_t n, unsigned seed);

// Bodies by path for an HttpServer: "/p/SEED/SIZE" is patternBytes(SIZE, SEED), each
// reply held back delayMs; any other path is a 404.
std::string patternPath(unsigned seed, size_t size);
HttpServer::Handler patternHandler(int delayMs = 0);

// A body sink that compares what arrives with expected bytes as it comes (constant
// memory), or keeps the body when there is nothing to compare with. onWrite, when set,
// runs first on every piece (a test's re-entry into the multi) and its non-zero return
// ends the transfer with that code.
class CheckedSink : public QZ_HTTP::KvBodySink {
public:
    explicit CheckedSink(std::string const* expected = nullptr) : m_expected(expected) {}

    int begin(long long length) override;
    int write(char const* data, int n) override;

    // Every expected byte arrived, in order, and nothing more.
    bool exact() const;
    // Why exact() is false, for a failure message.
    std::string mismatch() const;
    long long bytes() const { return m_bytes; }
    // The body, when there was nothing to compare with.
    std::string const& body() const { return m_body; }
    int begun() const { return m_begun; }

    std::function<int(char const* data, int n)> onWrite;

private:
    std::string const* m_expected;
    std::string m_body;
    long long m_bytes = 0;
    long long m_firstDifference = -1;
    int m_begun = 0;
};

using Clock = std::chrono::steady_clock;

// Seconds since it was made.
class Stopwatch {
public:
    double seconds() const { return std::chrono::duration<double>(Clock::now() - m_start).count(); }

private:
    Clock::time_point m_start = Clock::now();
};

// One transfer and what came of it.
struct Transfer {
    QZ_HTTP::KvRequest request;
    QZ_HTTP::KvResponse response;
    CheckedSink sink;
    int id = 0;
    int result = -1;
    int doneCalls = 0;
    int order = -1;                         // 0 for the first done among the set's transfers
    double seconds = -1;                    // from the set's start to done
    std::function<void(Transfer&)> onDone;  // runs inside done, after the fields are set

    Transfer(std::string const& url, std::string const* expected)
        : request(QZ_HTTP::KvSimpleString(url.c_str())), sink(expected) {}
    // The body kept or checked, and the result, for a failure message.
    std::string describe() const;
};

// Transfers added to one multi. The set outlives none of its transfers: it owns them.
class TransferSet {
public:
    explicit TransferSet(QZ_HTTP::KvMulti& multi);

    // Adds a GET of url; expected (kept by the caller) is the body it must bring, or
    // null to keep the body. Returns the transfer; its id is > 0 when add took it.
    Transfer& add(std::string const& url, std::string const* expected, unsigned int timeOut);
    // Builds a transfer without adding it (to set its request up first), then adds it.
    Transfer& make(std::string const& url, std::string const* expected);
    int start(Transfer& t, unsigned int timeOut);

    // run(waitMs) until no transfer is left or limitSeconds pass; true when none is left.
    bool runAll(double limitSeconds = 120, int waitMs = -1);

    size_t size() const { return m_items.size(); }
    Transfer& operator[](size_t i) { return *m_items[i]; }
    int doneCount() const { return m_done; }
    // Seconds since the set was made.
    double elapsed() const { return m_clock.seconds(); }

private:
    QZ_HTTP::KvMulti& m_multi;
    std::vector<std::unique_ptr<Transfer>> m_items;
    int m_done = 0;
    Stopwatch m_clock;
};

// GETs of urls added at once to a multi made on config and run until every one is done,
// the bodies kept; the multi is gone (its connections closed) when it returns.
std::vector<std::unique_ptr<Transfer>> fetchAtOnce(QZ_HTTP::KvDownloaderConfig& config,
                                                   std::vector<std::string> const& urls,
                                                   unsigned int timeOut);

// Entries in /proc/self/fd: the descriptors this process holds.
int openDescriptors();
// This process's TCP sockets whose remote end is 127.0.0.1:port (or ::1), in any state
// (a connect under way included).
int connectionsTo(unsigned short port);

// What the multi tests name unqualified (`using namespace qztest::multi;`), and the
// time-out each of their transfers gets unless it tests one.
namespace multi {
using QZ_HTTP::KvDownloaderConfig;
using QZ_HTTP::KvMulti;
using qztest::HttpServer;
using qztest::ScriptedServer;
using qztest::ServerScript;
using qztest::timeScale;
using qztest::Transfer;
using qztest::TransferSet;

const unsigned int kTimeOut = 20;
// Seconds a loaded machine may add to a bound.
const double kSlackSeconds = 1.5;
}  // namespace multi

}  // namespace qztest

#endif
