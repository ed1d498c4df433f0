/*
 * Turns measured results into Markdown tables, one-line comparisons and CSV files. Rows that
 * belong together are found by equal workload titles, and a row's role decides what it is compared
 * with, so each ratio is worked out here at print time from the medians in the list passed in.
 * Small formatting helpers return strings, empty where a comparison doesn't apply, which leaves a
 * blank cell. The functions share no state; the printers write to a stream the caller owns, while
 * the CSV writers open and close their own file.
 */
#include "BenchReport.h"

#include <cstring>

#include "BenchPattern.h"

namespace bench {

namespace {

// Returns the first match in list order, or nullptr when the workload has no such role. The
// pointer refers into rs, so it is valid only while that vector stays unchanged.
Result const* findRole(std::vector<Result> const& rs, std::string const& workload, Role role) {
    for (Result const& r : rs) {
        if (r.workload == workload && r.role == role) return &r;
    }
    return nullptr;
}

// The format must hold exactly one conversion for a double. snprintf cuts the text to 63
// characters, ample for the short figures printed here.
std::string fmt(char const* format, double v) {
    char text[64];
    std::snprintf(text, sizeof text, format, v);
    return text;
}

// 0.0005 s prints as "500.0 µs" and 0.25 s as "250.0 ms". Negative values, which printExtraCost
// passes when the second workload is cheaper, fall through to microseconds.
std::string duration(double s) {
    if (s >= 1) return fmt("%.2f s", s);
    if (s >= 1e-3) return fmt("%.1f ms", s * 1e3);
    return fmt("%.1f µs", s * 1e6);
}

// Per-request figures for workloads of many small requests, per-MiB ones otherwise.
bool perRequest(Result const& r) { return r.requests > 1 && !r.perMiB; }

// Uses the same perRequest test as cpu, so both columns of a row have the same kind of unit.
std::string throughput(Result const& r) {
    return perRequest(r) ? fmt("%.0f req/s", requestsPerSecond(r))
                         : fmt("%.0f MiB/s", mibPerSecond(r));
}

std::string cpu(Result const& r) {
    return perRequest(r) ? duration(cpuPerRequest(r)) + "/req" : duration(cpuPerMiB(r)) + "/MiB";
}

// Time relative to libcurl: 1.5 s against a baseline of 2 s gives "0.75", so below 1 is faster.
// The baseline itself and the limit get an empty cell.
std::string ratio(Result const& r, Result const* base) {
    if (!base || r.role == Role::Baseline || r.role == Role::Limit) return "";
    return fmt("%.2f", r.wallSeconds / base->wallSeconds);
}

// The limit's time goes on top, the reverse of ratio, so higher is better: a limit of 2 s and a
// client at 2.5 s give "80 %".
std::string ofLimit(Result const& r, Result const* limit) {
    if (!limit || r.role == Role::Limit) return "";
    return fmt("%.0f %%", 100 * limit->wallSeconds / r.wallSeconds);
}

}  // namespace

// The whole list is searched for each row's baseline and limit, so these may stand before or after
// the row. The title is printed only where it differs from the row above, so the results of one
// workload should be adjacent.
void printWorkloadTable(std::FILE* out, std::vector<Result> const& results) {
    std::fprintf(out,
                 "| workload | client | median | throughput | CPU (user+sys) | time vs libcurl "
                 "| of limit |\n|---|---|---:|---:|---:|---:|---:|\n");
    std::string last;
    for (Result const& r : results) {
        Result const* base = findRole(results, r.workload, Role::Baseline);
        Result const* limit = findRole(results, r.workload, Role::Limit);
        std::string title = r.workload == last ? "" : r.workload;
        last = r.workload;
        // The strings made in the argument list live until the end of the full call, so their
        // c_str() pointers are valid while fprintf reads them.
        std::fprintf(out, "| %s | %s | %s | %s | %s | %s | %s |\n", title.c_str(), r.client.c_str(),
                     duration(r.wallSeconds).c_str(), throughput(r).c_str(), cpu(r).c_str(),
                     ratio(r, base).c_str(), ofLimit(r, limit).c_str());
    }
}

// Pairs the two workloads by client name and subtracts the per-request figures. With 100 requests
// each, 0.5 s here and 0.1 s in base give 5 ms less 1 ms, printed as "4.0 ms/req". Each side is
// divided by its own request count, so the counts may differ.
void printExtraCost(std::FILE* out, std::vector<Result> const& results, std::string const& base,
                    std::string const& workload, std::string const& what) {
    std::string line;
    for (Result const& r : results) {
        // The clients with a connection per request only: a reused one pays no handshake.
        if (r.workload != workload || r.role == Role::Reference) continue;
        for (Result const& b : results) {
            // A client that base doesn't have adds nothing to the line.
            if (b.workload != base || b.client != r.client) continue;
            line += line.empty() ? "" : "; ";
            line += r.client + " " +
                    duration(r.wallSeconds / r.requests - b.wallSeconds / b.requests) +
                    "/req (CPU " + duration(cpuPerRequest(r) - cpuPerRequest(b)) + "/req)";
        }
    }
    // With no client in both workloads nothing is printed, not even the label.
    if (!line.empty()) std::fprintf(out, "%s: %s.\n", what.c_str(), line.c_str());
}

namespace {

// "what: time X, CPU Y (subject against other)."
void printPair(std::FILE* out, Result const* subject, Result const* other,
               std::string const& what) {
    // A missing side drops the line without an error, so callers may ask for a comparison that a
    // run didn't include. Ratios below 1 mean that the subject took less.
    if (!subject || !other) return;
    std::fprintf(out, "%s: time %.2f, CPU %.2f (%s against %s).\n", what.c_str(),
                 subject->wallSeconds / other->wallSeconds, subject->cpuSeconds / other->cpuSeconds,
                 subject->client.c_str(), other->client.c_str());
}

}  // namespace

void printAgainst(std::FILE* out, std::vector<Result> const& results, std::string const& workload,
                  std::string const& what) {
    printPair(out, findRole(results, workload, Role::Subject),
              findRole(results, workload, Role::Reference), what);
}

void printAgainstBaseline(std::FILE* out, std::vector<Result> const& results,
                          std::string const& workload, std::string const& what) {
    printPair(out, findRole(results, workload, Role::Subject),
              findRole(results, workload, Role::Baseline), what);
}

// Finds the other side by name instead of role, which reaches a client that shares its role with
// others. The last match wins, unlike findRole, which takes the first.
void printAgainstClient(std::FILE* out, std::vector<Result> const& results,
                        std::string const& workload, std::string const& client,
                        std::string const& what) {
    Result const* other = nullptr;
    for (Result const& r : results) {
        if (r.workload == workload && r.client == client) other = &r;
    }
    printPair(out, findRole(results, workload, Role::Subject), other, what);
}

// Compares the resident set per transfer, not the heap figure, with the baseline of the same
// workload: 12 KiB against 16 KiB prints "0.75". Repeated titles are blanked as in
// printWorkloadTable.
void printMultiMemoryTable(std::FILE* out, std::vector<MultiMemoryResult> const& mem) {
    std::fprintf(out,
                 "| workload | client | transfers in flight | RSS before | RSS with all in flight "
                 "| per transfer | vs libcurl | heap per transfer | all in flight after |\n"
                 "|---|---|---:|---:|---:|---:|---:|---:|---:|\n");
    std::string last;
    for (MultiMemoryResult const& m : mem) {
        MultiMemoryResult const* base = nullptr;
        for (MultiMemoryResult const& b : mem) {
            if (b.workload == m.workload && b.role == Role::Baseline) base = &b;
        }
        // The test for > 0 is needed because a baseline whose resident set didn't grow has a
        // figure of zero or less, and a ratio to it would mean nothing.
        std::string against = base && m.role != Role::Baseline && base->kibPerTransfer > 0
                                  ? fmt("%.2f", m.kibPerTransfer / base->kibPerTransfer)
                                  : "";
        std::string title = m.workload == last ? "" : m.workload;
        last = m.workload;
        std::fprintf(out, "| %s | %s | %d | %ld KiB | %ld KiB | %.2f KiB | %s | %.2f KiB | %s |\n",
                     title.c_str(), m.client.c_str(), m.transfers, m.rssBeforeKiB, m.rssInFlightKiB,
                     m.kibPerTransfer, against.c_str(), m.heapKibPerTransfer,
                     duration(m.allInFlightSeconds).c_str());
    }
}

// Makes one row per subject and fetches the matching baseline and limit by workload title, so the
// three results of one body size must share a title. A workload without a subject gets no row; a
// missing baseline or limit leaves blank cells.
void printSeriesTable(std::FILE* out, std::vector<Result> const& series) {
    std::fprintf(out,
                 "| body | requests | qzhttp | libcurl | limit | time vs libcurl | of limit |\n"
                 "|---:|---:|---:|---:|---:|---:|---:|\n");
    for (Result const& r : series) {
        if (r.role != Role::Subject) continue;
        Result const* base = findRole(series, r.workload, Role::Baseline);
        Result const* limit = findRole(series, r.workload, Role::Limit);
        std::fprintf(out, "| %s | %d | %.1f MiB/s | %s | %s | %s | %s |\n",
                     sizeName(r.bodyBytes).c_str(), r.requests, mibPerSecond(r),
                     base ? fmt("%.1f MiB/s", mibPerSecond(*base)).c_str() : "",
                     limit ? fmt("%.1f MiB/s", mibPerSecond(*limit)).c_str() : "",
                     ratio(r, base).c_str(), ofLimit(r, limit).c_str());
    }
}

// Byte counts are divided by 1024.0 to keep the fraction. A heap peak of 61440 bytes and a stack
// depth of 8192 print as 60.0 and 8.0 KiB, with 68.0 KiB as the overhead.
void printMemoryTable(std::FILE* out, std::vector<MemoryResult> const& mem) {
    std::fprintf(out,
                 "| client | body | peak RSS beyond the buffer | RSS added by the download "
                 "| heap peak during the download | allocations | stack depth "
                 "| own overhead (heap + stack) |\n"
                 "|---|---|---:|---:|---:|---:|---:|---:|\n");
    for (MemoryResult const& m : mem) {
        std::fprintf(
            out, "| %s | %s | %ld KiB | %ld KiB | %.1f KiB | %lld | %.1f KiB | %.1f KiB |\n",
            m.client.c_str(), m.body.c_str(), m.peakBeyondKiB, m.addedKiB, m.heapPeak / 1024.0,
            m.heapBlocks, m.stackBytes / 1024.0, (m.heapPeak + m.stackBytes) / 1024.0);
    }
}

namespace {

// These words go into the role column of the CSV files. The return after the switch covers a value
// outside the enum.
char const* roleName(Role role) {
    switch (role) {
        case Role::Subject:
            return "subject";
        case Role::Baseline:
            return "baseline";
        case Role::Reference:
            return "reference";
        case Role::Limit:
            return "limit";
    }
    return "";
}

// The order of the values must match the header line in writeCsv. Titles are quoted so that a
// comma in one doesn't split the column. Unlike the printed table, baseline and limit rows get
// their ratios too, so a baseline shows 1.0000 against itself; a field stays empty only when the
// workload lacks that role.
void csvRows(std::FILE* f, char const* section, std::vector<Result> const& rs) {
    for (Result const& r : rs) {
        Result const* base = findRole(rs, r.workload, Role::Baseline);
        Result const* limit = findRole(rs, r.workload, Role::Limit);
        std::fprintf(f, "%s,\"%s\",%s,%s,%zu,%d,%d,%.9f,%.9f,%.3f,%.3f,%.9f,%.9f,%s,%s\n", section,
                     r.workload.c_str(), r.client.c_str(), roleName(r.role), r.bodyBytes,
                     r.requests, r.rounds, r.wallSeconds, r.cpuSeconds, mibPerSecond(r),
                     requestsPerSecond(r), cpuPerMiB(r), cpuPerRequest(r),
                     base ? fmt("%.4f", r.wallSeconds / base->wallSeconds).c_str() : "",
                     limit ? fmt("%.4f", limit->wallSeconds / r.wallSeconds).c_str() : "");
    }
}

}  // namespace

// Both lists go into one file, told apart by the first column. Each is searched on its own for
// baselines and limits, so equal titles in the two don't mix.
bool writeCsv(std::string const& path, std::vector<Result> const& results,
              std::vector<Result> const& series) {
    std::FILE* f = std::fopen(path.c_str(), "w");
    if (!f) return false;
    std::fprintf(f,
                 "section,workload,client,role,body_bytes,requests,rounds,median_s,cpu_median_s,"
                 "mib_per_s,req_per_s,cpu_s_per_mib,cpu_s_per_req,time_vs_libcurl,"
                 "fraction_of_limit\n");
    csvRows(f, "workload", results);
    csvRows(f, "series", series);
    return std::fclose(f) == 0;
}

// Heap and stack figures are written in bytes, not in KiB as in printMemoryTable, so no precision
// is lost to rounding.
bool writeMemoryCsv(std::string const& path, std::vector<MemoryResult> const& mem) {
    std::FILE* f = std::fopen(path.c_str(), "w");
    if (!f) return false;
    std::fprintf(f,
                 "client,body,peak_rss_beyond_buffer_kib,rss_added_kib,heap_peak_bytes,"
                 "heap_blocks,stack_bytes\n");
    for (MemoryResult const& m : mem) {
        std::fprintf(f, "%s,%s,%ld,%ld,%lld,%lld,%lld\n", m.client.c_str(), m.body.c_str(),
                     m.peakBeyondKiB, m.addedKiB, m.heapPeak, m.heapBlocks, m.stackBytes);
    }
    return std::fclose(f) == 0;
}

// Stores no ratio to libcurl; a reader can work it out from kib_per_transfer and the role column.
bool writeMultiMemoryCsv(std::string const& path, std::vector<MultiMemoryResult> const& mem) {
    std::FILE* f = std::fopen(path.c_str(), "w");
    if (!f) return false;
    std::fprintf(f,
                 "workload,client,role,transfers,rss_before_kib,rss_in_flight_kib,"
                 "kib_per_transfer,heap_kib_per_transfer,all_in_flight_s\n");
    for (MultiMemoryResult const& m : mem) {
        std::fprintf(f, "\"%s\",%s,%s,%d,%ld,%ld,%.3f,%.3f,%.6f\n", m.workload.c_str(),
                     m.client.c_str(), roleName(m.role), m.transfers, m.rssBeforeKiB,
                     m.rssInFlightKiB, m.kibPerTransfer, m.heapKibPerTransfer,
                     m.allInFlightSeconds);
    }
    return std::fclose(f) == 0;
}

}  // namespace bench
