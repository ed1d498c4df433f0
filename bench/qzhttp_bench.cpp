// Benchmark of qzhttp against libcurl and against plain system calls, over
// loopback servers that scripts/bench starts (nginx as the origin, squid as the
// HTTP proxy). Subcommands:
//   make-files DIR                 write the bodies served by the origin
//   free-port                      print a loopback TCP port that is free now
//   run [options]                  all workloads, the tables and the CSV files
//   loop CLIENT PATH BYTES COUNT   COUNT downloads by one client (for perf, callgrind);
//                                  with --put, COUNT uploads of BYTES to PATH
//   memory CLIENT PATH BYTES       one download in this process; prints its memory use
//   trickle PORT                   the slow origin of workload 12, on 127.0.0.1:PORT
//   multi-child CLIENT PATH BYTES TRANSFERS CONNECTIONS
//                                  one run of many transfers at once (CLIENT: kvmulti,
//                                  curl-multi, curl-multi-socket, recv-epoll); prints its
//                                  figures
// Options: --port N (origin), --proxy-port N, --tls-port N (the origin's https port, for
// run), --ca-file FILE (the CA of its certificate), --https (loop and memory: --port is
// the https port), --rounds N, --series-rounds N, --requests N, --timeout S, --csv FILE,
// --memory-csv FILE, --multi-csv FILE, --trickle-port N (the slow origin), --trickle-rounds N,
// --trickle-transfers N, --put (loop), --unchecked (multi-child: the bytes counted, not
// compared), --quick, --only TEXT (run: only the workloads whose title
// holds TEXT, printed as one table, without the series, the memory table and the CSV files).
#include <arpa/inet.h>
#include <curl/curl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "BenchClients.h"
#include "BenchEncoding.h"
#include "BenchMemory.h"
#include "BenchMulti.h"
#include "BenchPattern.h"
#include "BenchReport.h"
#include "BenchRunner.h"
#include "TrickleServer.h"

using namespace bench;

namespace {

const std::size_t kMiB = 1024 * 1024;
const std::size_t kLargeBody = 256 * kMiB;   // workloads 1, 4 and 5
const std::size_t kChunkedBody = 64 * kMiB;  // workload 3
const std::size_t kSmallBody = 1024;         // workloads 2, 6 to 9
const std::size_t kUploadBody = 256 * kMiB;  // workload 10
// Room for the raw bytes of the chunked body (framing included) that the limit stores.
const std::size_t kBufferSlack = kMiB;
// Stack painted below the memory probe's frame: far more than any client needs.
const std::size_t kStackProbe = 256 * 1024;
// Bytes moved per series measurement at least, so that small bodies are timed over
// many requests; and the most requests per measurement.
const std::size_t kSeriesBytes = 64 * kMiB;
const int kSeriesMaxRequests = 1000;
// Many transfers at once (workloads 11 to 13): the transfers in flight for the small
// bodies; 100 large bodies at once, and the body that holds all their bytes for the limit;
// the slow origin's body and pace, and how many of its transfers run at once. Its body
// lasts 6 s, so that the first transfers are still under way when the last one begins
// (libcurl took 2.6 s here to have 10 000 in flight).
const int kSmallInFlight = 50;
const std::size_t kManyLargeBody = 10 * kMiB;
const int kManyLarge = 100;
const std::size_t kManyLargeTotal = kManyLarge * kManyLargeBody;
// The receive buffer of workload 13's second qzhttp row. With the system's buffers (the
// first row), which start small and grow, every reader-bound connection's window stays
// closed, and each window update the reader sends makes its thread carry the server's
// transmission over loopback; with 1 MiB ones the server's queue drains into the buffers
// in the server's own thread.
const int kManyLargeReceiveBuffer = 1 << 20;
const std::size_t kTrickleBody = 24;
const int kTrickleIntervalMs = 250;
const int kTrickleTransfers = 10000;
// Page offsets of the buffer for the 256 MiB body (kBufferSlack leaves room for them).
const std::vector<std::size_t> kPageOffsets = {0, 16, 2048};

std::vector<std::size_t> seriesSizes() {
    std::vector<std::size_t> sizes;
    for (std::size_t s = 1024; s <= kLargeBody; s *= 4) sizes.push_back(s);
    return sizes;
}

struct Options {
    Endpoint ep;
    int tlsPort = 0;
    int rounds = 9;
    int seriesRounds = 5;
    int requests = 2000;
    int tricklePort = 0;
    int trickleRounds = 3;
    int trickleTransfers = kTrickleTransfers;
    bool put = false;        // loop: uploads
    bool unchecked = false;  // multi-child: count the bytes only (for a profiler)
    std::string csv = "bench.csv";
    std::string memoryCsv = "bench-memory.csv";
    std::string multiCsv = "bench-multi.csv";
    std::string only;               // non-empty: only the workloads whose title holds it, no series
    std::vector<std::string> args;  // the positional arguments after the subcommand
};

bool parseOptions(int argc, char** argv, Options& o) {
    for (int i = 2; i < argc; ++i) {
        std::string a = argv[i];
        bool hasValue = i + 1 < argc;
        if (a == "--quick") {
            o.rounds = 3;
            o.seriesRounds = 3;
            o.requests = 500;
        } else if (a == "--https") {
            o.ep.tls = true;
        } else if (a == "--put") {
            o.put = true;
        } else if (a == "--unchecked") {
            o.unchecked = true;
        } else if (a.rfind("--", 0) == 0 && !hasValue) {
            std::fprintf(stderr, "%s needs a value\n", a.c_str());
            return false;
        } else if (a == "--port") {
            o.ep.port = std::atoi(argv[++i]);
        } else if (a == "--proxy-port") {
            o.ep.proxyPort = std::atoi(argv[++i]);
        } else if (a == "--tls-port") {
            o.tlsPort = std::atoi(argv[++i]);
        } else if (a == "--ca-file") {
            o.ep.caFile = argv[++i];
        } else if (a == "--rounds") {
            o.rounds = std::atoi(argv[++i]);
        } else if (a == "--series-rounds") {
            o.seriesRounds = std::atoi(argv[++i]);
        } else if (a == "--requests") {
            o.requests = std::atoi(argv[++i]);
        } else if (a == "--timeout") {
            o.ep.timeOut = static_cast<unsigned>(std::atoi(argv[++i]));
        } else if (a == "--csv") {
            o.csv = argv[++i];
        } else if (a == "--memory-csv") {
            o.memoryCsv = argv[++i];
        } else if (a == "--multi-csv") {
            o.multiCsv = argv[++i];
        } else if (a == "--trickle-port") {
            o.tricklePort = std::atoi(argv[++i]);
        } else if (a == "--trickle-rounds") {
            o.trickleRounds = std::atoi(argv[++i]);
        } else if (a == "--trickle-transfers") {
            o.trickleTransfers = std::atoi(argv[++i]);
        } else if (a == "--only") {
            o.only = argv[++i];
        } else if (a.rfind("--", 0) == 0) {
            std::fprintf(stderr, "unknown option %s\n", a.c_str());
            return false;
        } else {
            o.args.push_back(a);
        }
    }
    return true;
}

int freePort() {
    int const port = freeLoopbackPort();
    if (port == 0) {
        std::perror("free-port");
        return 1;
    }
    std::printf("%d\n", port);
    return 0;
}

// The clients of one endpoint (direct or through the proxy).
struct ClientSet {
    std::unique_ptr<Client> qzhttp, qzhttpKeep, perform, performKeep, curl, curlReuse, curlUpload,
        limit, sendLimit;
    explicit ClientSet(Endpoint const& ep)
        : qzhttp(makeQzhttp(ep)),
          qzhttpKeep(makeQzhttpKeepAlive(ep)),
          perform(makeQzhttpPerform(ep, false)),
          performKeep(makeQzhttpPerform(ep, true)),
          curl(makeCurlFresh(ep)),
          curlReuse(makeCurlReuse(ep)),
          curlUpload(makeCurlUpload(ep)),
          limit(makeLimit(ep)),
          sendLimit(makeSendLimit(ep)) {}
};

std::unique_ptr<Client> clientByName(std::string const& name, Endpoint const& ep) {
    if (name == "qzhttp") return makeQzhttp(ep);
    if (name == "qzhttp-keepalive") return makeQzhttpKeepAlive(ep);
    if (name == "perform") return makeQzhttpPerform(ep, false);
    if (name == "perform-keepalive") return makeQzhttpPerform(ep, true);
    if (name == "curl") return makeCurlFresh(ep);
    if (name == "curl-reuse") return makeCurlReuse(ep);
    if (name == "curl-upload") return makeCurlUpload(ep);
    if (name == "curl-postfields") return makeCurlPostFields(ep);
    if (name == "limit") return makeLimit(ep);
    return nullptr;
}

std::unique_ptr<MultiClient> multiClientByName(std::string const& name, Endpoint const& ep) {
    if (name == "kvmulti") return makeQzhttpMulti(ep);
    if (name == "curl-multi") return makeCurlMulti(ep, false);
    if (name == "curl-multi-socket") return makeCurlMulti(ep, true);
    if (name == "recv-epoll") return makeEpollLimit(ep);
    return nullptr;
}

// The clients of many transfers at once, over the origin.
struct MultiSet {
    std::unique_ptr<MultiClient> qzhttp, qzhttpBuffered, curlPoll, curlSocket, single, epoll, limit;
    explicit MultiSet(Endpoint const& ep)
        : qzhttp(makeQzhttpMulti(ep)),
          qzhttpBuffered(makeQzhttpMulti(ep, kManyLargeReceiveBuffer)),
          curlPoll(makeCurlMulti(ep, false)),
          curlSocket(makeCurlMulti(ep, true)),
          single(makeSinglePerform(ep, "/body-" + sizeName(kManyLargeTotal))),
          epoll(makeEpollLimit(ep)),
          limit(makeSingleLimit(ep, "/body-" + sizeName(kManyLargeTotal))) {}
};

std::string manySmallTitle(int requests) {
    return "11. " + std::to_string(requests) + " × 1 KiB, " + std::to_string(kSmallInFlight) +
           " in flight";
}

std::string trickleTitle(int transfers) {
    return "12. " + std::to_string(transfers) + " × " + std::to_string(kTrickleBody) +
           " B trickled, all in flight at once";
}

std::string manyLargeTitle() {
    return "13. " + std::to_string(kManyLarge) + " × " + std::to_string(kManyLargeBody / kMiB) +
           " MiB at once";
}

// Workloads 11 and 13: libcurl's multi driven by curl_multi_perform and curl_multi_poll as
// the baseline, by curl_multi_socket_action as the reference.
std::vector<MultiWorkload> multiWorkloads(Options const& o, MultiSet const& m) {
    std::vector<MultiWorkload> w(2);
    w[0].title = manySmallTitle(o.requests);
    w[0].job = MultiJob{"/body-" + sizeName(kSmallBody), kSmallBody, o.requests, kSmallInFlight};
    w[0].contenders = {{m.qzhttp.get(), Role::Subject},
                       {m.curlPoll.get(), Role::Baseline},
                       {m.curlSocket.get(), Role::Reference}};
    w[1].title = manyLargeTitle();
    w[1].job =
        MultiJob{"/body-" + sizeName(kManyLargeBody), kManyLargeBody, kManyLarge, kManyLarge};
    w[1].contenders = {
        {m.qzhttp.get(), Role::Subject},    {m.qzhttpBuffered.get(), Role::Reference},
        {m.curlPoll.get(), Role::Baseline}, {m.curlSocket.get(), Role::Reference},
        {m.single.get(), Role::Reference},  {m.epoll.get(), Role::Reference},
        {m.limit.get(), Role::Limit}};
    w[1].perMiB = true;
    for (MultiWorkload& x : w) x.rounds = o.rounds;
    return w;
}

// Workload 12, each round in fresh processes, on the slow origin: libcurl's multi driven
// by curl_multi_socket_action as the baseline (its way for many connections), by
// curl_multi_perform and curl_multi_poll as the reference.
bool runTrickle(Options const& o, std::vector<Result>& results,
                std::vector<MultiMemoryResult>& memory) {
    char self[4096];
    ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
    if (n <= 0) return false;
    self[n] = 0;
    std::string command = std::string("'") + self + "' multi-child --port " +
                          std::to_string(o.tricklePort) + " --timeout " +
                          std::to_string(o.ep.timeOut);
    MultiJob job{"/trickle", kTrickleBody, o.trickleTransfers, o.trickleTransfers};
    return runMultiInChildren(trickleTitle(o.trickleTransfers), command,
                              {{"kvmulti", Role::Subject},
                               {"curl-multi-socket", Role::Baseline},
                               {"curl-multi", Role::Reference}},
                              job, o.trickleRounds, results, memory);
}

// Contenders in table order: qzhttp, libcurl, the extras, the limit.
std::vector<Contender> contenders(ClientSet const& cs, bool withReuse, bool withLimit = true) {
    std::vector<Contender> v;
    v.push_back({cs.qzhttp.get(), Role::Subject});
    v.push_back({cs.curl.get(), Role::Baseline});
    if (withReuse) v.push_back({cs.curlReuse.get(), Role::Reference});
    if (withLimit) v.push_back({cs.limit.get(), Role::Limit});
    return v;
}

// qzhttp with keep-alive against libcurl reusing its handle: one connection each.
std::vector<Contender> keptContenders(ClientSet const& cs) {
    return {{cs.qzhttpKeep.get(), Role::Subject}, {cs.curlReuse.get(), Role::Baseline}};
}

std::string keptTitle(int requests, char const* scheme) {
    return std::to_string(requests) + " × 1 KiB" + scheme + " (one kept connection)";
}

// perform and get, both with keep-alive, against libcurl reusing its handle; the ratio
// that matters, perform against get, is printed below the table.
std::vector<Contender> performContenders(ClientSet const& cs) {
    return {{cs.performKeep.get(), Role::Subject},
            {cs.qzhttpKeep.get(), Role::Reference},
            {cs.curlReuse.get(), Role::Baseline}};
}

std::string performTitle(int requests) {
    return "9. " + std::to_string(requests) + " × 1 KiB, perform and get (one kept connection)";
}

// Small https requests per round: a full handshake each costs tens of plain requests.
int tlsRequests(Options const& o) { return o.requests / 4 > 0 ? o.requests / 4 : 1; }

std::string smallTitle(int requests, char const* scheme) {
    return std::to_string(requests) + " × 1 KiB" + scheme + " (new connection each)";
}

std::vector<Workload> workloads(Options const& o, ClientSet const& direct, ClientSet const& proxy,
                                ClientSet const& tls) {
    std::string large = "/body-" + sizeName(kLargeBody);
    std::vector<Workload> w;
    // The same body into the buffer at three places in its page: the kernel copies into a
    // destination 16 bytes past a page boundary (where a large malloc block starts) much
    // more slowly than at 0 or 2048 when it copies straight from the page cache.
    char const* letter = "abc";
    for (std::size_t i = 0; i < kPageOffsets.size(); ++i) {
        // Appended piece by piece: GCC 12 takes "1" + std::string(...) for an overlapping copy.
        std::string title = "1";
        title += letter[i];
        title += ". 256 MiB body, buffer at page offset " + std::to_string(kPageOffsets[i]);
        Workload large1{title, large, kLargeBody, 1, o.rounds, contenders(direct, false)};
        large1.offset = kPageOffsets[i];
        w.push_back(large1);
    }
    w.push_back({"2. " + smallTitle(o.requests, ""), "/body-" + sizeName(kSmallBody), kSmallBody,
                 o.requests, o.rounds, contenders(direct, true)});
    w.push_back({"3. 64 MiB chunked body", "/chunked/body-" + sizeName(kChunkedBody), kChunkedBody,
                 1, o.rounds, contenders(direct, false)});
    if (o.ep.proxyPort) {
        w.push_back({"4. 256 MiB body through squid", large, kLargeBody, 1, o.rounds,
                     contenders(proxy, false)});
    }
    if (o.tlsPort) {
        // Over https; the SSL_read loop is the floor of one large body, while for many
        // small ones the handshakes dominate and no floor of plain calls applies.
        w.push_back(
            {"5. 256 MiB https body", large, kLargeBody, 1, o.rounds, contenders(tls, false)});
        w.push_back({"6. " + smallTitle(tlsRequests(o), " https"), "/body-" + sizeName(kSmallBody),
                     kSmallBody, tlsRequests(o), o.rounds, contenders(tls, true, false)});
    }
    w.push_back({"7. " + keptTitle(o.requests, ""), "/body-" + sizeName(kSmallBody), kSmallBody,
                 o.requests, o.rounds, keptContenders(direct)});
    if (o.tlsPort) {
        w.push_back({"8. " + keptTitle(o.requests, " https"), "/body-" + sizeName(kSmallBody),
                     kSmallBody, o.requests, o.rounds, keptContenders(tls)});
    }
    w.push_back({performTitle(o.requests), "/body-" + sizeName(kSmallBody), kSmallBody, o.requests,
                 o.rounds, performContenders(direct)});
    // From the buffer, over a new connection each; the send loop is the floor.
    Workload upload{"10. 256 MiB PUT from memory",
                    "/upload/body",
                    kUploadBody,
                    1,
                    o.rounds,
                    {{direct.perform.get(), Role::Subject},
                     {direct.curlUpload.get(), Role::Baseline},
                     {direct.sendLimit.get(), Role::Limit}}};
    upload.upload = true;
    w.push_back(upload);
    return w;
}

std::vector<Workload> series(Options const& o, ClientSet const& direct) {
    std::vector<Workload> w;
    for (std::size_t size : seriesSizes()) {
        std::size_t n = kSeriesBytes / size;
        int requests = n < 1 ? 1 : n > kSeriesMaxRequests ? kSeriesMaxRequests : int(n);
        w.push_back({"series " + sizeName(size), "/body-" + sizeName(size), size, requests,
                     o.seriesRounds, contenders(direct, false)});
    }
    return w;
}

// Runs `memory CLIENT PATH BYTES` in a fresh process and reads its figures.
bool memoryProbe(Options const& o, std::string const& client, std::string const& label,
                 std::string const& path, std::size_t bytes, std::vector<MemoryResult>& out) {
    char self[4096];
    ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
    if (n <= 0) return false;
    self[n] = 0;
    std::string cmd = std::string("'") + self + "' memory " + client + " " + path + " " +
                      std::to_string(bytes) + " --port " + std::to_string(o.ep.port) +
                      " --timeout " + std::to_string(o.ep.timeOut);
    std::FILE* p = popen(cmd.c_str(), "r");
    if (!p) return false;
    MemoryResult m{};
    int got = std::fscanf(p, "%ld %ld %lld %lld %lld", &m.peakBeyondKiB, &m.addedKiB, &m.heapPeak,
                          &m.heapBlocks, &m.stackBytes);
    int rc = pclose(p);
    if (got != 5 || rc != 0) {
        std::fprintf(stderr, "memory probe of %s on %s failed\n", client.c_str(), path.c_str());
        return false;
    }
    m.client = clientByName(client, o.ep)->name();
    m.body = label;
    out.push_back(m);
    return true;
}

bool memoryTable(Options const& o, std::vector<MemoryResult>& out) {
    struct Body {
        std::string label, path;
        std::size_t bytes;
    };
    std::vector<Body> bodies = {
        {"1 KiB", "/body-" + sizeName(kSmallBody), kSmallBody},
        {"256 MiB", "/body-" + sizeName(kLargeBody), kLargeBody},
        {"64 MiB chunked", "/chunked/body-" + sizeName(kChunkedBody), kChunkedBody}};
    std::vector<std::string> clients = {"qzhttp", "curl", "limit"};
    for (Body const& b : bodies) {
        for (std::string const& c : clients) {
            if (!memoryProbe(o, c, b.label, b.path, b.bytes, out)) return false;
        }
    }
    return true;
}

// Below the table, when workload 9 ran.
void printPerformLine(Options const& o, std::vector<Result> const& results) {
    std::string title = performTitle(o.requests);
    for (Result const& r : results) {
        if (r.workload != title) continue;
        std::printf("\n");
        printAgainst(stdout, results, title, "perform against get (workload 9)");
        return;
    }
}

// Below the table: workloads 11 to 13 against libcurl, and the memory of workload 12.
void printMultiLines(Options const& o, MultiSet const& many, std::vector<Result> const& results,
                     std::vector<MultiMemoryResult> const& memory) {
    for (std::string const& title :
         {manySmallTitle(o.requests), trickleTitle(o.trickleTransfers), manyLargeTitle()}) {
        for (Result const& r : results) {
            if (r.workload != title) continue;
            std::printf("\n");
            printAgainstBaseline(stdout, results, title, "Workload " + title.substr(0, 2));
            if (title == manyLargeTitle()) {
                printAgainstClient(stdout, results, title, many.single->name(),
                                   "Workload 13 against one transfer of all its bytes");
                printAgainstClient(stdout, results, title, many.epoll->name(),
                                   "Workload 13 against a recv loop over its connections");
            }
            break;
        }
    }
    if (memory.empty()) return;
    std::printf(
        "\nMemory per transfer in workload 12 (each run in a fresh process: the resident set "
        "when the last transfer received its first body byte, less the one before the first "
        "was added, over the transfers; medians of %d runs):\n\n",
        o.trickleRounds);
    printMultiMemoryTable(stdout, memory);
}

int runAll(Options const& o) {
    if (!o.ep.port) {
        std::fprintf(stderr, "run needs --port\n");
        return 2;
    }
    Buffer buf = makeBuffer(kLargeBody + kBufferSlack);
    if (!buf.data) return 1;
    Endpoint directEp = o.ep;
    directEp.proxyPort = 0;
    Endpoint tlsEp = directEp;
    tlsEp.port = o.tlsPort;
    tlsEp.tls = true;
    ClientSet direct(directEp), proxy(o.ep), tls(tlsEp);
    MultiSet many(directEp);
    std::vector<Result> results, seriesResults;
    for (Workload const& w : workloads(o, direct, proxy, tls)) {
        if (w.title.find(o.only) == std::string::npos) continue;
        std::fprintf(stderr, "== %s\n", w.title.c_str());
        if (!runWorkload(w, buf, results)) return 1;
    }
    std::vector<MultiWorkload> multi = multiWorkloads(o, many);
    std::vector<MultiMemoryResult> multiMemory;
    for (MultiWorkload const& w : multi) {
        // In table order: 12 between 11 and 13.
        if (w.title == manyLargeTitle() && o.tricklePort &&
            trickleTitle(o.trickleTransfers).find(o.only) != std::string::npos) {
            std::fprintf(stderr, "== %s\n", trickleTitle(o.trickleTransfers).c_str());
            if (!runTrickle(o, results, multiMemory)) return 1;
        }
        if (w.title.find(o.only) == std::string::npos) continue;
        std::fprintf(stderr, "== %s\n", w.title.c_str());
        if (!runMultiWorkload(w, results)) return 1;
    }
    // 14: compressed bodies, decoded into memory.
    if (!runEncodingWorkloads(o.rounds, o.ep.timeOut, o.only, buf, results)) return 1;
    if (!o.only.empty()) {
        std::printf("\n");
        printWorkloadTable(stdout, results);
        printPerformLine(o, results);
        printMultiLines(o, many, results, multiMemory);
        return 0;
    }
    for (Workload const& w : series(o, direct)) {
        std::fprintf(stderr, "== %s\n", w.title.c_str());
        if (!runWorkload(w, buf, seriesResults)) return 1;
    }
    std::vector<MemoryResult> mem;
    std::fprintf(stderr, "== memory\n");
    if (!memoryTable(o, mem)) return 1;
    std::printf("\n");
    printWorkloadTable(stdout, results);
    if (o.tlsPort) {
        std::printf("\n");
        printExtraCost(stdout, results, "2. " + smallTitle(o.requests, ""),
                       "6. " + smallTitle(tlsRequests(o), " https"),
                       "TLS handshake per new connection (workload 6 less workload 2)");
    }
    printPerformLine(o, results);
    printMultiLines(o, many, results, multiMemory);
    std::printf("\nThroughput by body size (direct, new connection per request):\n\n");
    printSeriesTable(stdout, seriesResults);
    std::printf(
        "\nMemory of one download, each in a fresh process (the benchmark links both libraries, "
        "so the process peak is mostly shared code; the heap counts every malloc of the "
        "process during the call):\n\n");
    printMemoryTable(stdout, mem);
    if (!writeCsv(o.csv, results, seriesResults) || !writeMemoryCsv(o.memoryCsv, mem) ||
        !writeMultiMemoryCsv(o.multiCsv, multiMemory)) {
        std::perror("csv");
        return 1;
    }
    return 0;
}

// Downloads once with the heap and stack watched; prints the five figures.
int memoryChild(Options const& o) {
    if (o.args.size() != 3) return 2;
    std::unique_ptr<Client> c = clientByName(o.args[0], o.ep);
    if (!c) return 2;
    std::size_t bytes = std::strtoull(o.args[2].c_str(), nullptr, 10);
    Buffer buf = makeBuffer(bytes);
    if (!buf.data) return 1;
    long before = rssNowKiB();
    stackPaint(kStackProbe);
    heapTrackStart();
    bool ok = c->fetch(o.args[1], buf.data, bytes);
    HeapPeak heap = heapTrackStop();
    std::size_t stack = stackDepth();
    long peak = rssPeakKiB();
    if (!ok) {
        std::fprintf(stderr, "%s\n", c->error().c_str());
        return 1;
    }
    long bufKiB = static_cast<long>(bytes / 1024);
    std::printf("%ld %ld %lld %lld %zu\n", peak - bufKiB, peak - before, heap.peakBytes,
                heap.blocks, stack);
    return 0;
}

// One run of many transfers at once in this process, for workload 12 (and a profiler).
int multiChild(Options const& o) {
    if (o.args.size() != 5) return 2;
    std::unique_ptr<MultiClient> c = multiClientByName(o.args[0], o.ep);
    if (!c) {
        std::fprintf(stderr, "no client %s (kvmulti, curl-multi, curl-multi-socket, recv-epoll)\n",
                     o.args[0].c_str());
        return 2;
    }
    MultiJob job{o.args[1], std::strtoull(o.args[2].c_str(), nullptr, 10),
                 std::atoi(o.args[3].c_str()), std::atoi(o.args[4].c_str()), !o.unchecked};
    // A descriptor per connection, and a few more.
    if (raiseDescriptorLimit() < job.connections + 64L) {
        std::fprintf(stderr, "the descriptor limit is below %d\n", job.connections + 64);
        return 1;
    }
    return runMultiChild(*c, job);
}

// COUNT downloads by one client, for a profiler; prints the time they took.
int loop(Options const& o) {
    if (o.args.size() != 4) return 2;
    // The limit of uploads is the same client under its name for them.
    std::unique_ptr<Client> c =
        o.put && o.args[0] == "limit" ? makeSendLimit(o.ep) : clientByName(o.args[0], o.ep);
    if (!c) {
        std::fprintf(stderr,
                     "no client %s (qzhttp, qzhttp-keepalive, perform, perform-keepalive, curl, "
                     "curl-reuse, curl-upload, curl-postfields, limit)\n",
                     o.args[0].c_str());
        return 2;
    }
    std::size_t bytes = std::strtoull(o.args[2].c_str(), nullptr, 10);
    int count = std::atoi(o.args[3].c_str());
    Buffer buf = makeBuffer(bytes + kBufferSlack);
    Workload w{"loop", o.args[1], bytes, count, 1, {{c.get(), Role::Subject}}};
    w.upload = o.put;
    std::vector<Result> rs;
    if (!buf.data || !runWorkload(w, buf, rs)) return 1;
    std::printf("%s: %d × %s in %s s (%.1f MiB/s, %.1f req/s, CPU %.3f s)\n", c->name(), count,
                o.args[1].c_str(), std::to_string(rs[0].wallSeconds).c_str(), mibPerSecond(rs[0]),
                requestsPerSecond(rs[0]), rs[0].cpuSeconds);
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    std::string cmd = argc > 1 ? argv[1] : "";
    Options o;
    if (!parseOptions(argc, argv, o)) return 2;
    if (cmd == "make-files" && o.args.size() == 1) {
        std::vector<std::size_t> sizes = seriesSizes();
        sizes.push_back(kManyLargeBody);
        sizes.push_back(kManyLargeTotal);
        return patternWriteFiles(o.args[0], sizes) ? 0 : 1;
    }
    if (cmd == "free-port") return freePort();
    if (cmd == "trickle" && o.args.size() == 1) {
        return trickleServe(std::atoi(o.args[0].c_str()), kTrickleBody, kTrickleIntervalMs);
    }
    curlGlobalInit();
    if (cmd == "run") return runAll(o);
    if (cmd == "loop") return loop(o);
    if (cmd == "memory") return memoryChild(o);
    if (cmd == "multi-child") return multiChild(o);
    std::fprintf(stderr,
                 "usage: %s make-files DIR | free-port | trickle PORT | run | loop | memory | "
                 "multi-child ...\n",
                 argv[0]);
    return 2;
}
