// HTTP/2 benchmark: qzhttp's KvMulti and KvDownloader against libcurl's multi interface
// (CURLPIPE_MULTIPLEX) over one TLS connection to nginx (ALPN h2):
//   1. 2000 bodies of 1 KiB, 100 streams in flight: time and CPU per transfer
//   2. 50 bodies of 100 MiB at once on one connection: throughput
//   3. one 1 GiB body over HTTP/2 and over HTTP/1.1: time
// Each round runs every contender once, their order rotating; medians of wall and CPU
// time (user + system of the process) over the rounds are printed, and the ratio to
// libcurl. Every body is counted and checked against its length.
//
//   qzhttp_h2_bench --port P --ca-file CA [--rounds N] [--quick] [--only ROW] [--client TEXT]
//
// --only runs one workload, --client only the contenders whose name holds TEXT (for a
// profile of one client: the ratios then lose their meaning).
//
// scripts/bench-h2 starts the server and runs this.

#include <curl/curl.h>
#include <sys/resource.h>
#include <time.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "qzhttp.h"

using namespace QZ_HTTP;

namespace {

const long long kMiB = 1024 * 1024;

// The command line sets port, caFile, rounds, only and contender; the body counts and sizes stay
// at these defaults, which the table titles in main() spell out as text, so change both together.
struct Options {
    int port = 0;
    std::string caFile;
    int rounds = 5;
    int smallCount = 2000;
    int inFlight = 100;
    int largeCount = 50;
    long long largeBytes = 100 * kMiB;
    long long hugeBytes = 1024 * kMiB;
    int only = 0;           // one workload (1..3), 0: all
    std::string contender;  // only the contenders whose name holds this
};

// Seconds on the monotonic clock: only the difference of two calls means anything, and setting the
// system time does not disturb it.
double wallNow() {
    timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) * 1e-9;
}

// Covers all threads of this process but not the server, which is a process of its own. As it
// grows over the whole run, runTable() takes differences.
double cpuNow() {
    rusage u;
    getrusage(RUSAGE_SELF, &u);
    return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
           static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) * 1e-6;
}

// One way of fetching `count` copies of `path` (at most inFlight at once); false when a
// transfer failed or a body was not `bytes` long.
struct Contender {
    std::string name;
    std::function<bool(std::string const& path, int count, int inFlight, long long bytes)> run;
    // Seconds, one entry per timed round; the check runs before the rounds are not recorded.
    std::vector<double> wall, cpu;
};

// Counts the body without storing it, so that buffering does not weigh on the timing. The count is
// never reset, so each transfer needs a sink of its own.
class CountSink : public KvBodySink {
public:
    long long bytes = 0;
    int write(char const*, int n) override {
        bytes += n;
        return 0;
    }
};

std::string url(Options const& o, std::string const& path) {
    // libcurl checks the host name by default, so the server's certificate must be valid for
    // 127.0.0.1.
    return "https://127.0.0.1:" + std::to_string(o.port) + path;
}

// KvMulti: inFlight transfers added, one more as each ends.
bool qzhttpMulti(Options const& o, int version, std::string const& path, int count, int inFlight,
                 long long bytes) {
    KvDownloaderConfig config;
    config.setCAFile(o.caFile.c_str());
    config.setHttpVersion(version);
    config.setKeepAlive(1);
    KvMulti multi(&config);
    multi.setMaxPerHost(inFlight);
    // The response's version is compared with this, so a transfer that fell back to HTTP/1.1 fails
    // the run instead of being timed as HTTP/2.
    int const expected = version == KvDownloaderConfig::Http11 ? 11 : 20;
    struct Transfer {
        KvRequest request;
        KvResponse response;
        CountSink sink;
    };
    // The unique_ptr keeps each Transfer at a fixed address while the vector grows; the callback's
    // raw pointer t depends on that. Nothing is freed before the function returns.
    std::vector<std::unique_ptr<Transfer>> all;
    bool ok = true;
    int added = 0;
    // A std::function and not auto, because the completion callback inside calls addOne again. It
    // captures the locals by reference, so they must outlive the run() loop.
    std::function<void()> addOne = [&] {
        all.emplace_back(new Transfer());
        Transfer* t = all.back().get();
        t->request.setURL(url(o, path).c_str());
        ++added;
        multi.add(t->request, t->response, t->sink, 60, [&, t](int result) {
            if (result != 0 || t->sink.bytes != bytes || t->response.getVersion() != expected)
                ok = false;
            // Keeps the number in flight steady: with 2000 transfers and 100 in flight, the loop
            // below adds 100 and the completions add the other 1900.
            if (added < count) addOne();
        });
    };
    for (int i = 0; i < inFlight && i < count; ++i) addOne();
    while (multi.run(-1) > 0) {
    }
    // The comparison catches a run() loop that ended before every transfer had been added.
    return ok && added == count;
}

// libcurl's multi interface with multiplexing on one connection.
bool curlMulti(Options const& o, bool h2, std::string const& path, int count, int inFlight,
               long long bytes) {
    CURLM* multi = curl_multi_init();
    curl_multi_setopt(multi, CURLMOPT_PIPELINING, h2 ? CURLPIPE_MULTIPLEX : CURLPIPE_NOTHING);
    // HTTP/2 is held to one connection, so the transfers share it as streams. HTTP/1.1 carries one
    // transfer at a time per connection, so it may open as many as are in flight.
    curl_multi_setopt(multi, CURLMOPT_MAX_HOST_CONNECTIONS, h2 ? 1L : static_cast<long>(inFlight));
    struct Transfer {
        CURL* easy;
        long long bytes = 0;
    };
    auto onData = [](char*, size_t size, size_t n, void* user) -> size_t {
        // libcurl takes any other return value than the full size as a write error and aborts the
        // transfer.
        static_cast<Transfer*>(user)->bytes += static_cast<long long>(size * n);
        return size * n;
    };
    // curl_easy_setopt is variadic and would not convert the lambda, so it becomes a plain
    // function pointer here.
    curl_write_callback write = onData;
    std::string const target = url(o, path);
    int added = 0, done = 0;
    bool ok = true;
    auto addOne = [&] {
        Transfer* t = new Transfer();
        t->easy = curl_easy_init();
        curl_easy_setopt(t->easy, CURLOPT_URL, target.c_str());
        curl_easy_setopt(t->easy, CURLOPT_CAINFO, o.caFile.c_str());
        curl_easy_setopt(t->easy, CURLOPT_HTTP_VERSION,
                         h2 ? CURL_HTTP_VERSION_2TLS : CURL_HTTP_VERSION_1_1);
        // Makes a transfer wait for a connection still being set up, to learn whether it can
        // multiplex on it, rather than open another.
        curl_easy_setopt(t->easy, CURLOPT_PIPEWAIT, 1L);
        curl_easy_setopt(t->easy, CURLOPT_WRITEFUNCTION, write);
        curl_easy_setopt(t->easy, CURLOPT_WRITEDATA, t);
        // The same pointer goes in twice: WRITEDATA hands it to the write callback, PRIVATE lets
        // the completion loop find the Transfer from the easy handle.
        curl_easy_setopt(t->easy, CURLOPT_PRIVATE, t);
        curl_multi_add_handle(multi, t->easy);
        ++added;
    };
    for (int i = 0; i < inFlight && i < count; ++i) addOne();
    // Ends on done and not on running, because transfers added below, after curl_multi_perform,
    // are not in its count.
    while (done < count) {
        int running = 0;
        curl_multi_perform(multi, &running);
        int left = 0;
        while (CURLMsg* m = curl_multi_info_read(multi, &left)) {
            if (m->msg != CURLMSG_DONE) continue;
            Transfer* t = nullptr;
            curl_easy_getinfo(m->easy_handle, CURLINFO_PRIVATE, &t);
            long version = 0;
            curl_easy_getinfo(m->easy_handle, CURLINFO_HTTP_VERSION, &version);
            // Checked before the handle is removed, since the message m is no longer valid after
            // curl_multi_remove_handle.
            if (m->data.result != CURLE_OK || t->bytes != bytes ||
                version != (h2 ? CURL_HTTP_VERSION_2_0 : CURL_HTTP_VERSION_1_1))
                ok = false;
            // The order matters: out of the multi handle first, then the easy handle freed, then
            // the Transfer its callback writes to.
            curl_multi_remove_handle(multi, t->easy);
            curl_easy_cleanup(t->easy);
            delete t;
            ++done;
            if (added < count) addOne();
        }
        // Waits for socket activity, at most a second; libcurl shortens the wait when one of its
        // own timers is due sooner. Skipped after the last transfer, which would otherwise add
        // idle time to the figures.
        if (done < count) curl_multi_poll(multi, nullptr, 0, 1000, nullptr);
    }
    curl_multi_cleanup(multi);
    return ok;
}

// The blocking call: one perform.
bool qzhttpPerform(Options const& o, int version, std::string const& path, int count, int,
                   long long bytes) {
    KvDownloaderConfig config;
    config.setCAFile(o.caFile.c_str());
    config.setHttpVersion(version);
    config.setKeepAlive(1);
    // One downloader serves all count calls, one after the other. That is why the in-flight
    // parameter has no name: it is there only to fit Contender::run.
    KvDownloader d(&config);
    for (int i = 0; i < count; ++i) {
        KvRequest request(url(o, path).c_str());
        KvResponse response;
        CountSink sink;
        int const result = d.perform(request, response, sink, 60);
        if (result != 0 || sink.bytes != bytes) {
            std::fprintf(stderr, "perform: %d, %lld bytes of %lld\n", result, sink.bytes, bytes);
            return false;
        }
    }
    return true;
}

// Takes a copy because it sorts. An even count gives the upper of the two middle values, so {1, 2,
// 3, 4} yields 3; an empty list yields 0.
double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v.empty() ? 0 : v[v.size() / 2];
}

// Runs the contenders for rounds, rotating; prints the table. perTransfer: also per
// transfer figures; else MiB/s of all bodies.
bool runTable(char const* title, Options const& o, std::vector<Contender>& cs,
              std::string const& path, int count, int inFlight, long long bytes, bool perTransfer) {
    // The row number is read from the start of the title: "2. 50 x 100 MiB" gives 2. A title must
    // therefore begin with its number. A skipped row returns true, so that the later ones still
    // run.
    if (o.only != 0 && std::atoi(title) != o.only) return true;
    // Erases from the caller's vector, which main() relies on when it looks at cs.size() after the
    // third table.
    if (!o.contender.empty())
        cs.erase(std::remove_if(cs.begin(), cs.end(),
                                [&o](Contender const& c) {
                                    return c.name.find(o.contender) == std::string::npos;
                                }),
                 cs.end());
    if (cs.empty()) return true;
    // An untimed check with at most two transfers, so that a broken setup shows before the long
    // rounds. For the third workload count is 1, so this already fetches the whole 1 GiB body.
    for (Contender& c : cs) {
        if (!c.run(path, count < 2 ? count : 2, inFlight, bytes)) {
            std::fprintf(stderr, "%s: %s failed its check\n", title, c.name.c_str());
            return false;
        }
    }
    for (int r = 0; r < o.rounds; ++r) {
        for (size_t k = 0; k < cs.size(); ++k) {
            // Shifts the start by one each round, so that no contender always runs first: with
            // four, round 0 goes 0 1 2 3 and round 1 goes 1 2 3 0.
            Contender& c = cs[(k + static_cast<size_t>(r)) % cs.size()];
            double const w0 = wallNow(), c0 = cpuNow();
            if (!c.run(path, count, inFlight, bytes)) {
                std::fprintf(stderr, "%s: %s failed\n", title, c.name.c_str());
                return false;
            }
            c.wall.push_back(wallNow() - w0);
            c.cpu.push_back(cpuNow() - c0);
        }
    }
    std::printf("\n%s (%d rounds, medians)\n", title, o.rounds);
    std::printf("| client | wall | CPU | %s | ratio to %s |\n",
                perTransfer ? "per transfer (wall / CPU)" : "throughput", cs.back().name.c_str());
    std::printf("|---|---|---|---|---|\n");
    // The last contender left is the baseline, so libcurl must stay last in the lists of main().
    // In the third table that is libcurl over HTTP/1.1. A ratio below 1 means less wall time than
    // the baseline: 0.8 s against 1.0 s prints 0.80.
    double const base = median(cs.back().wall);
    for (Contender const& c : cs) {
        double const w = median(c.wall), u = median(c.cpu);
        // Per transfer, 0.5 s over 2000 transfers prints as 250.0 µs; as throughput, 50 bodies of
        // 100 MiB in 2.5 s print as 2000 MiB/s.
        char figure[96];
        if (perTransfer)
            std::snprintf(figure, sizeof figure, "%.1f µs / %.1f µs", w / count * 1e6,
                          u / count * 1e6);
        else
            std::snprintf(figure, sizeof figure, "%.0f MiB/s",
                          static_cast<double>(bytes) * count / kMiB / w);
        std::printf("| %s | %.3f s | %.3f s | %s | %.2f |\n", c.name.c_str(), w, u, figure,
                    w / base);
    }
    // When stdout is a pipe or a file it is buffered in full; flushing shows each table as soon as
    // its workload ends.
    std::fflush(stdout);
    return true;
}

}  // namespace

int main(int argc, char** argv) {
    Options o;
    // Options apply in order, so a later one wins: "--quick --rounds 3" runs three rounds,
    // "--rounds 3 --quick" one. An option that lacks its value fails its test and ends in the
    // usage text with exit code 2.
    for (int i = 1; i < argc; ++i) {
        std::string const a = argv[i];
        if (a == "--port" && i + 1 < argc) {
            o.port = std::atoi(argv[++i]);
        } else if (a == "--ca-file" && i + 1 < argc) {
            o.caFile = argv[++i];
        } else if (a == "--rounds" && i + 1 < argc) {
            o.rounds = std::atoi(argv[++i]);
        } else if (a == "--quick") {
            o.rounds = 1;
        } else if (a == "--only" && i + 1 < argc) {
            o.only = std::atoi(argv[++i]);
        } else if (a == "--client" && i + 1 < argc) {
            o.contender = argv[++i];
        } else {
            std::fprintf(stderr,
                         "usage: %s --port P --ca-file CA [--rounds N] [--quick] [--only ROW] "
                         "[--client TEXT]\n",
                         argv[0]);
            return 2;
        }
    }
    // Has to come before the first libcurl handle is made, and its cleanup after the last one is
    // gone.
    curl_global_init(CURL_GLOBAL_ALL);
    using std::placeholders::_1;
    using std::placeholders::_2;
    using std::placeholders::_3;
    using std::placeholders::_4;
    int const h2 = KvDownloaderConfig::Http2;
    int const h11 = KvDownloaderConfig::Http11;
    bool ok = true;
    {
        // std::bind stores a copy of o, so the options must be fully parsed by now. The
        // placeholders stand for path, count, inFlight and bytes, in the order runTable() passes
        // them.
        std::vector<Contender> cs = {
            {"qzhttp KvMulti, h2", std::bind(qzhttpMulti, o, h2, _1, _2, _3, _4), {}, {}},
            {"libcurl multi, h2 (CURLPIPE_MULTIPLEX)",
             std::bind(curlMulti, o, true, _1, _2, _3, _4),
             {},
             {}}};
        // After a failed table the && keeps the remaining workloads from running, and the exit
        // code becomes 1.
        ok = ok && runTable("1. 2000 x 1 KiB over one h2 connection, 100 streams in flight", o, cs,
                            "/1k.bin", o.smallCount, o.inFlight, 1024, true);
    }
    {
        std::vector<Contender> cs = {
            {"qzhttp KvMulti, h2", std::bind(qzhttpMulti, o, h2, _1, _2, _3, _4), {}, {}},
            {"libcurl multi, h2 (CURLPIPE_MULTIPLEX)",
             std::bind(curlMulti, o, true, _1, _2, _3, _4),
             {},
             {}}};
        // largeCount is both the count and the number in flight, so all 50 start at once and no
        // completion adds another.
        ok = ok && runTable("2. 50 x 100 MiB at once over one h2 TLS connection", o, cs,
                            "/100m.bin", o.largeCount, o.largeCount, o.largeBytes, false);
    }
    {
        std::vector<Contender> cs = {
            {"qzhttp perform, h2", std::bind(qzhttpPerform, o, h2, _1, _2, _3, _4), {}, {}},
            {"qzhttp perform, HTTP/1.1", std::bind(qzhttpPerform, o, h11, _1, _2, _3, _4), {}, {}},
            {"libcurl, h2", std::bind(curlMulti, o, true, _1, _2, _3, _4), {}, {}},
            {"libcurl, HTTP/1.1", std::bind(curlMulti, o, false, _1, _2, _3, _4), {}, {}}};
        ok = ok && runTable("3. one 1 GiB body over https, HTTP/2 and HTTP/1.1", o, cs, "/1g.bin",
                            1, 1, o.hugeBytes, false);
        // The indexes below rely on the order of the list, so the line is printed only when
        // --client removed nobody. The wall test covers a row that --only skipped, which leaves
        // all four in place but without times.
        if (ok && cs.size() == 4 && !cs[0].wall.empty())
            std::printf("time of qzhttp over HTTP/2 / over HTTP/1.1: %.2f; libcurl: %.2f\n",
                        median(cs[0].wall) / median(cs[1].wall),
                        median(cs[2].wall) / median(cs[3].wall));
    }
    curl_global_cleanup();
    return ok ? 0 : 1;
}
