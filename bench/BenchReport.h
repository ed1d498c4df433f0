#ifndef QZHTTP_BENCH_BENCHREPORT_H
#define QZHTTP_BENCH_BENCHREPORT_H

#include <cstdio>
#include <string>
#include <vector>

#include "BenchMulti.h"
#include "BenchRunner.h"

// The printed tables (Markdown, so that a run pastes into the README) and the CSV files.
namespace bench {

// What one download took beyond the caller's buffer, measured in a fresh process.
struct MemoryResult {
    std::string client;
    std::string body;      // e.g. "256M", "64M chunked"
    long peakBeyondKiB;    // process peak RSS less the caller's buffer
    long addedKiB;         // peak RSS less the RSS just before the download
    long long heapPeak;    // highest live heap bytes during the download
    long long heapBlocks;  // allocations during the download
    long long stackBytes;  // stack depth reached by the download
};

void printWorkloadTable(std::FILE* out, std::vector<Result> const& results);
// One line: what each client pays per request in `workload` beyond `base` (the
// clients of both, but for the references), in wall and CPU time, e.g. the TLS
// handshake of a new connection.
void printExtraCost(std::FILE* out, std::vector<Result> const& results, std::string const& base,
                    std::string const& workload, std::string const& what);
// One line: the subject of `workload` against its reference client, in wall and CPU
// time, e.g. perform against get when the table compares both with libcurl.
void printAgainst(std::FILE* out, std::vector<Result> const& results, std::string const& workload,
                  std::string const& what);
// One line: the subject of `workload` against its baseline, in wall and CPU time.
void printAgainstBaseline(std::FILE* out, std::vector<Result> const& results,
                          std::string const& workload, std::string const& what);
// The same against the client named `client` in that workload.
void printAgainstClient(std::FILE* out, std::vector<Result> const& results,
                        std::string const& workload, std::string const& client,
                        std::string const& what);
// The resident set per transfer with every transfer of a run in flight at once.
void printMultiMemoryTable(std::FILE* out, std::vector<MultiMemoryResult> const& mem);
void printSeriesTable(std::FILE* out, std::vector<Result> const& series);
void printMemoryTable(std::FILE* out, std::vector<MemoryResult> const& mem);

// section,workload,client,... one line per result; false on an I/O error.
bool writeCsv(std::string const& path, std::vector<Result> const& results,
              std::vector<Result> const& series);
bool writeMemoryCsv(std::string const& path, std::vector<MemoryResult> const& mem);
bool writeMultiMemoryCsv(std::string const& path, std::vector<MultiMemoryResult> const& mem);

}  // namespace bench

#endif
