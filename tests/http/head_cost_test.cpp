// Reading a response head costs time in proportion to its bytes, whatever they
// are: a head full of NUL bytes was once gathered one byte per allocation, in
// time quadratic in its size, which a hostile server could repeat at will.

#include <gtest/gtest.h>
#include <time.h>

#include <algorithm>
#include <string>

#include "KvHttpURLConnectionTest.h"
#include "support/ScriptedServer.h"

using qztest::Exchange;
using qztest::ScriptedServer;
using qztest::ServerScript;

namespace {

double threadCpuSeconds() {
    timespec ts;
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return static_cast<double>(ts.tv_sec) + ts.tv_nsec / 1e9;
}

// Reads one head of `nuls` NUL bytes in a header value; the least CPU time of a few runs.
double cpuForHead(size_t nuls, int expectedError) {
    std::string const head = "HTTP/1.1 404 No\r\nX-Junk: " + std::string(nuls, '\0') + "\r\n\r\n";
    double least = 1e9;
    for (int run = 0; run < 3; ++run) {
        ScriptedServer server{ServerScript().waitFor("\r\n\r\n").send(head)};
        Exchange x;
        x.open("http://127.0.0.1:" + std::to_string(server.port()) + "/f");
        double start = threadCpuSeconds();
        EXPECT_EQ(0, x.connect());
        least = std::min(least, threadCpuSeconds() - start);
        EXPECT_EQ(expectedError, x.connection->getLastError());
    }
    return least;
}

}  // namespace

// Sixteen times the bytes may cost about sixteen times the time (fixed costs bring the
// measured ratio to about 8), not 256 times (quadratic gathering measured about 60, its
// fixed costs included).
TEST(HeadCost, NulBytesAreGatheredInLinearTime) {
    double small = cpuForHead(3750, 404);
    double large = cpuForHead(60000, 404);
    EXPECT_LT(large, 32 * std::max(small, 1e-4)) << "3750: " << small << " s, 60000: " << large;
    // Past the cap, NUL bytes end the exchange like any others.
    cpuForHead(70000, 26);
}
