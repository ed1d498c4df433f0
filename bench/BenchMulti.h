#ifndef QZHTTP_BENCH_BENCHMULTI_H
#define QZHTTP_BENCH_BENCHMULTI_H

#include <cstddef>
#include <memory>
#include <string>
#include <vector>

#include "BenchClients.h"
#include "BenchRunner.h"

// Many transfers at once in one thread: qzhttp's KvMulti against libcurl's multi
// interface, driven by curl_multi_perform and curl_multi_poll, or by
// curl_multi_socket_action over an epoll set. Every transfer of a run is added at once;
// both libraries get the same limits (connections in all and per host) and keep-alive,
// HTTP/1.1 without pipelining, and a sink that counts the body's bytes (checking them
// against the pattern in the untimed run). The limit of bulk downloads is one recv loop
// over one connection for all the bytes of the run.
namespace bench {

// One run of many transfers.
struct MultiJob {
    std::string path;           // every transfer gets this path
    std::size_t bodyBytes = 0;  // of each
    int transfers = 0;
    int connections = 0;  // at most open at once, in all and per host
    bool check = true;    // compare every byte with the pattern
};

// What one run saw besides its time: the resident set just before the first transfer was
// added, and when the last transfer received its first body byte (all were then in flight
// but those that had finished already).
struct MultiMemory {
    long rssBeforeKiB = -1;
    long rssInFlightKiB = -1;
    int finishedBeforeAllInFlight = 0;
    double allInFlightAt = -1;        // wallNow() then
    long long heapInFlightBytes = 0;  // heap blocks the run had allocated and not freed then
};

class MultiClient {
public:
    virtual ~MultiClient() = default;
    virtual char const* name() const = 0;
    // Runs every transfer of job to its end; false, with a reason in error(), when one
    // failed, its status was not 200 or its body is wrong.
    virtual bool run(MultiJob const& job, MultiMemory& memory) = 0;
    std::string const& error() const { return lastError; }

protected:
    std::string lastError;
};

// receiveBuffer > 0: every connection with that socket receive buffer, in bytes
// (KvDownloaderConfig::setReceiveBuffer); 0: the system's.
std::unique_ptr<MultiClient> makeQzhttpMulti(Endpoint const& ep, int receiveBuffer = 0);
// socketAction: curl_multi_socket_action over epoll; else curl_multi_perform and
// curl_multi_poll.
std::unique_ptr<MultiClient> makeCurlMulti(Endpoint const& ep, bool socketAction);
// KvDownloader::perform of one body, path, that holds all the bytes of a run.
std::unique_ptr<MultiClient> makeSinglePerform(Endpoint const& ep, std::string const& path);
// The recv loop, one connection: path holds all the bytes of a run (transfers × bodyBytes).
std::unique_ptr<MultiClient> makeSingleLimit(Endpoint const& ep, std::string const& path);
// The receive loop of the single limit over the transfers' own connections at once (one
// epoll set, each ready connection read until EAGAIN into one block): the kernel's share
// of many connections, with no library.
std::unique_ptr<MultiClient> makeEpollLimit(Endpoint const& ep);

struct MultiContender {
    MultiClient* client;
    Role role;
};

struct MultiWorkload {
    std::string title;
    MultiJob job;
    int rounds = 1;
    std::vector<MultiContender> contenders;
    bool perMiB = false;  // report MiB/s rather than transfers per second
};

// One checked, untimed run per contender, then the timed rounds in rotating order;
// one Result per contender (requests: the transfers of one run), medians.
bool runMultiWorkload(MultiWorkload const& w, std::vector<Result>& out);

// Memory per transfer of one contender of a workload run in fresh processes.
struct MultiMemoryResult {
    std::string workload;
    std::string client;
    Role role;
    int transfers;
    double kibPerTransfer;      // median over the rounds of (in flight less before) / transfers
    double heapKibPerTransfer;  // the same of the heap blocks
    long rssBeforeKiB;          // medians over the rounds
    long rssInFlightKiB;
    double allInFlightSeconds;  // from the start of the run to all in flight
};

// The same, each run in a fresh process: `command NAME` for each contender NAME, which
// prints the line of printMultiChild. Fails when a run did not have every transfer in
// flight at once.
struct MultiChild {
    std::string name;  // passed to the command
    Role role;
};
bool runMultiInChildren(std::string const& title, std::string const& command,
                        std::vector<MultiChild> const& children, MultiJob const& job, int rounds,
                        std::vector<Result>& out, std::vector<MultiMemoryResult>& memory);
// In the child: runs the job once, timed, and prints its figures for runMultiInChildren.
int runMultiChild(MultiClient& client, MultiJob const& job);

}  // namespace bench

#endif
