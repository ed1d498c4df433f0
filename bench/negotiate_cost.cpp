// The cost of one Negotiate round on loopback: the time of a GET that a server answers
// after a Negotiate exchange (401, then the request with a fresh SPNEGO token, whose 200
// carries the server's final token) against a plain GET of the same file, each over a
// new connection, and the GET over a connection Negotiate already authenticated.
// bench/negotiate_cost.sh sets up the realm and the server and runs it:
//
//   negotiate_cost PROTECTED_URL PLAIN_URL [ROUNDS]
//
// The ticket cache (KRB5CCNAME) must hold a ticket-granting ticket; the first Negotiate
// call asks the KDC for the service ticket, later ones find it in the cache. Prints the
// median and the 90th percentile of each kind, in milliseconds.

#include <qzhttp.h>

#include <time.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

using namespace QZ_HTTP;

namespace {

double nowMs() {
    timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    return t.tv_sec * 1e3 + t.tv_nsec / 1e6;
}

// The time of one get with a new downloader (a new connection); -1 when it failed.
double timeGet(KvDownloaderConfig& config, char const* url) {
    KvDownloader downloader(&config);
    std::vector<unsigned char> body;
    double const start = nowMs();
    int const rc = downloader.get(url, body, 10);
    double const took = nowMs() - start;
    if (rc != 0) {
        std::fprintf(stderr, "get %s: %d %s\n", url, rc, downloader.getAuthErrorText().c_str());
        return -1;
    }
    return took;
}

void report(char const* what, std::vector<double> times) {
    std::sort(times.begin(), times.end());
    double const median = times[times.size() / 2];
    double const p90 = times[times.size() * 9 / 10];
    std::printf("%-48s %8.3f %8.3f\n", what, median, p90);
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 3) {
        std::fprintf(stderr, "usage: %s PROTECTED_URL PLAIN_URL [ROUNDS]\n", argv[0]);
        return 2;
    }
    int const rounds = argc > 3 ? std::atoi(argv[3]) : 200;
    KvDownloaderConfig plain;
    KvDownloaderConfig negotiate;
    negotiate.setNegotiate(1);

    double const first = timeGet(negotiate, argv[1]);  // with the TGS request
    if (first < 0) return 1;
    std::vector<double> plainTimes, negotiateTimes, keptTimes;
    for (int i = 0; i < rounds; ++i) {
        double const p = timeGet(plain, argv[2]);
        double const n = timeGet(negotiate, argv[1]);
        if (p < 0 || n < 0) return 1;
        plainTimes.push_back(p);
        negotiateTimes.push_back(n);
    }
    // Keep-alive: one authenticated connection for every call after the first.
    KvDownloaderConfig kept;
    kept.setNegotiate(1);
    kept.setKeepAlive(1);
    KvDownloader downloader(&kept);
    std::vector<unsigned char> body;
    if (downloader.get(argv[1], body, 10) != 0) return 1;
    for (int i = 0; i < rounds; ++i) {
        double const start = nowMs();
        int const rc = downloader.get(argv[1], body, 10);
        if (rc != 0 || !downloader.isLastReused()) {
            std::fprintf(stderr, "kept call %d: %d, reused %d\n", i, rc, downloader.isLastReused());
            return 1;
        }
        keptTimes.push_back(nowMs() - start);
    }

    std::printf("%-48s %8s %8s\n", "GET (ms, loopback)", "median", "p90");
    report("plain, new connection", plainTimes);
    report("Negotiate, new connection, fresh context", negotiateTimes);
    report("Negotiate, kept authenticated connection", keptTimes);
    std::printf("%-48s %8.3f\n", "Negotiate, first call (TGS request to the KDC)", first);
    return 0;
}
