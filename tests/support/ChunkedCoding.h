#ifndef QZHTTP_TESTS_SUPPORT_CHUNKEDCODING_H
#define QZHTTP_TESTS_SUPPORT_CHUNKEDCODING_H

// The chunked transfer coding of test bodies, for scripted servers to send.

#include <stddef.h>

#include <string>
#include <vector>

namespace qztest {

// n as a chunk-size: lower-case hexadecimal digits, nothing else.
std::string hexSize(size_t n);

// The chunks of body, sized in turn by the cycle `sizes`, without the last chunk and
// trailer ("0\r\n\r\n"), so that a test can cut, spoil or end the coding as it needs.
std::string chunksOf(std::string const& body, std::vector<size_t> const& sizes);

// A whole 200 response whose body is chunked into pieces of `piece` bytes.
std::string chunkedResponse(std::string const& body, size_t piece);

}  // namespace qztest

#endif
