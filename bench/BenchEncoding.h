#ifndef QZHTTP_BENCH_BENCHENCODING_H
#define QZHTTP_BENCH_BENCHENCODING_H

#include <string>
#include <vector>

#include "BenchRunner.h"

// Compressed bodies decoded into memory: a 256 MiB text served by an nginx of its own
// (gzip compressed as it goes out, and gzip, br and zstd files compressed beforehand),
// qzhttp's get with setAcceptEncoding(1) against libcurl with CURLOPT_ACCEPT_ENCODING ""
// (every coding it has), each with a new connection per request. Each client's decoded
// body is checked against the text before the timed rounds. Needs nginx and the programs
// gzip, brotli and zstd; a row of a coding this build does not decode is skipped.
namespace bench {

// Runs the rows whose title holds `only` (all for ""), appending their results; writes
// the files (into a temporary directory, removed afterwards) and starts nginx only when a
// row is to run. buf must hold 256 MiB. False, with the reason on stderr, on a failure.
bool runEncodingWorkloads(int rounds, unsigned timeOut, std::string const& only, Buffer const& buf,
                          std::vector<Result>& out);

}  // namespace bench

#endif
