#ifndef QZHTTP_BENCH_BENCHRUNNER_H
#define QZHTTP_BENCH_BENCHRUNNER_H

#include <cstddef>
#include <string>
#include <vector>

#include "BenchClients.h"

// Timing of workloads: each contender runs the same requests in every round, the
// order of the contenders rotating from round to round so that drift of the
// machine hits all of them alike; medians over the rounds are reported.
namespace bench {

enum class Role { Subject, Baseline, Reference, Limit };

struct Contender {
    Client* client;
    Role role;
};

struct Workload {
    std::string title;      // as printed in the table
    std::string path;       // on the origin
    std::size_t bodyBytes;  // decoded body size
    int requests;           // sequential requests per round and contender
    int rounds;
    std::vector<Contender> contenders;
    // Where in the caller's buffer the body goes: this many bytes past its start, which
    // is page-aligned.
    std::size_t offset = 0;
    // Uploads instead: each request PUTs the bodyBytes at that place in the buffer to path.
    bool upload = false;
};

struct Result {
    std::string workload;
    std::string client;
    Role role;
    std::size_t bodyBytes;
    int requests;
    int rounds;
    double wallSeconds;  // median over the rounds, for all `requests` together
    double cpuSeconds;   // median user + system time of the process, same span
    // Figures per MiB even for many requests (transfers of large bodies at once).
    bool perMiB = false;
};

// A caller's buffer for every workload, touched once so that page faults of the
// first use hit no contender.
struct Buffer {
    unsigned char* data = nullptr;
    std::size_t size = 0;
};
Buffer makeBuffer(std::size_t size);

// Runs one untimed, checked download per contender, then the timed rounds.
// Returns false, with the reason on stderr, when a download fails or is wrong.
bool runWorkload(Workload const& w, Buffer const& buf, std::vector<Result>& out);

// The monotonic clock and the process's user + system time, in seconds; the median of v.
double wallNow();
double cpuNow();
double median(std::vector<double> v);

// MiB per second, requests per second, CPU seconds per MiB and per request.
double mibPerSecond(Result const& r);
double requestsPerSecond(Result const& r);
double cpuPerMiB(Result const& r);
double cpuPerRequest(Result const& r);

}  // namespace bench

#endif
