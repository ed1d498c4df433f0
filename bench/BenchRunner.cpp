/*
 * Measures how long clients take for the same requests and reduces the rounds to medians. Each
 * contender first passes one untimed request, then all of them take turns in every round, using
 * one buffer supplied by the caller. Wall and CPU times are gathered per contender and become
 * results only after the last round, so a failure on the way adds none. The rate helpers derive
 * their figures from those results.
 */
#include "BenchRunner.h"

#include <sys/mman.h>
#include <sys/resource.h>
#include <time.h>

#include <algorithm>
#include <cstdio>
#include <cstring>

#include "BenchPattern.h"

namespace bench {

namespace {

const double kMiB = 1024.0 * 1024.0;

// One request of the workload: a download into the buffer, or an upload from it.
bool request(Workload const& w, Client& c, Buffer const& buf) {
    // The offset plus bodyBytes must fit within the buffer.
    unsigned char* at = buf.data + w.offset;
    return w.upload ? c.put(w.path, at, w.bodyBytes) : c.fetch(w.path, at, w.bodyBytes);
}

// One download into a cleared buffer, with its contents checked against the body; or
// the body written into the buffer and one upload of it.
bool checkedFetch(Workload const& w, Client& c, Buffer const& buf) {
    unsigned char* to = buf.data + w.offset;
    // The timed uploads don't refill the buffer; they send what this untimed pass left there.
    if (w.upload) {
        patternFill(0, to, w.bodyBytes);
        if (request(w, c, buf)) return true;
        std::fprintf(stderr, "%s: %s PUT %s failed: %s\n", w.title.c_str(), c.name(),
                     w.path.c_str(), c.error().c_str());
        return false;
    }
    // Without clearing, the correct bytes left by the previous contender could make a download
    // that wrote nothing pass the check.
    std::memset(to, 0, w.bodyBytes);
    if (!c.fetch(w.path, to, w.bodyBytes)) {
        std::fprintf(stderr, "%s: %s %s failed: %s\n", w.title.c_str(), c.name(), w.path.c_str(),
                     c.error().c_str());
        return false;
    }
    // For a client whose decodes() is false, only the success of the fetch counts.
    if (c.decodes() && !patternCheck(to, w.bodyBytes)) {
        std::fprintf(stderr, "%s: %s %s: the body in the buffer is wrong\n", w.title.c_str(),
                     c.name(), w.path.c_str());
        return false;
    }
    return true;
}

// `requests` downloads in a row; adds their wall and CPU time to the lists.
bool timedRound(Workload const& w, Client& c, Buffer const& buf, std::vector<double>& wall,
                std::vector<double>& cpu) {
    // The CPU clock is read before the wall clock here and after it at the end, so the wall span
    // lies inside the CPU span.
    double cpu0 = cpuNow();
    double wall0 = wallNow();
    for (int i = 0; i < w.requests; ++i) {
        if (!request(w, c, buf)) {
            std::fprintf(stderr, "%s: %s failed: %s\n", w.title.c_str(), c.name(),
                         c.error().c_str());
            return false;
        }
    }
    wall.push_back(wallNow() - wall0);
    cpu.push_back(cpuNow() - cpu0);
    return true;
}

}  // namespace

// The monotonic clock doesn't jump when the system time is set; only differences between two
// readings have a meaning.
double wallNow() {
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return ts.tv_sec + ts.tv_nsec * 1e-9;
}

// RUSAGE_SELF covers all threads of the process, so work a client does on another thread counts
// too.
double cpuNow() {
    rusage ru;
    getrusage(RUSAGE_SELF, &ru);
    return ru.ru_utime.tv_sec + ru.ru_utime.tv_usec * 1e-6 + ru.ru_stime.tv_sec +
           ru.ru_stime.tv_usec * 1e-6;
}

// Takes a copy, so sorting leaves the caller's order alone. Needs at least one value; 4, 1, 3, 2
// gives 2.5.
double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    std::size_t n = v.size();
    return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

Buffer makeBuffer(std::size_t size) {
    Buffer b;
    void* p = mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    // On failure the caller gets a buffer with null data and size 0.
    if (p == MAP_FAILED) return b;
    b.data = static_cast<unsigned char*>(p);
    b.size = size;
    // Anonymous pages get their memory on first write, so this puts that cost before any timing.
    std::memset(b.data, 1, size);
    return b;
}

bool runWorkload(Workload const& w, Buffer const& buf, std::vector<Result>& out) {
    std::size_t n = w.contenders.size();
    for (Contender const& c : w.contenders) {
        if (!checkedFetch(w, *c.client, buf)) return false;
    }
    std::vector<std::vector<double>> wall(n), cpu(n);
    for (int round = 0; round < w.rounds; ++round) {
        for (std::size_t k = 0; k < n; ++k) {
            // With three contenders, round 0 runs 0, 1, 2 and round 1 runs 1, 2, 0. Times are
            // stored under i, so they stay with their contender.
            std::size_t i = (k + round) % n;
            if (!timedRound(w, *w.contenders[i].client, buf, wall[i], cpu[i])) return false;
        }
    }
    for (std::size_t i = 0; i < n; ++i) {
        Contender const& c = w.contenders[i];
        // The two medians are taken separately and may come from different rounds.
        out.push_back(Result{w.title, c.client->name(), c.role, w.bodyBytes, w.requests, w.rounds,
                             median(wall[i]), median(cpu[i])});
    }
    return true;
}

// 100 bodies of 1 MiB in 0.5 s give 200.
double mibPerSecond(Result const& r) {
    return r.bodyBytes * static_cast<double>(r.requests) / kMiB / r.wallSeconds;
}

double requestsPerSecond(Result const& r) { return r.requests / r.wallSeconds; }

double cpuPerMiB(Result const& r) {
    return r.cpuSeconds / (r.bodyBytes * static_cast<double>(r.requests) / kMiB);
}

double cpuPerRequest(Result const& r) { return r.cpuSeconds / r.requests; }

}  // namespace bench
