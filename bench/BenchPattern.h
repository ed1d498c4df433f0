#ifndef QZHTTP_BENCH_BENCHPATTERN_H
#define QZHTTP_BENCH_BENCHPATTERN_H

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

// Body contents of the benchmark: pseudo-random bytes that any offset can
// regenerate, so a downloaded body is checked without keeping a second copy.
namespace bench {

// Writes the bytes [offset, offset + n) of every body into out.
void patternFill(std::uint64_t offset, unsigned char* out, std::size_t n);

// True when buf holds the first n bytes of the body.
bool patternCheck(unsigned char const* buf, std::size_t n);

// Writes DIR/body-<size> for each size, e.g. body-1K, body-256M; returns false on an I/O error.
bool patternWriteFiles(std::string const& dir, std::vector<std::size_t> const& sizes);

// "1K", "4M", "256M", or the plain number of bytes.
std::string sizeName(std::size_t bytes);

}  // namespace bench

#endif
