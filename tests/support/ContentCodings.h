#ifndef QZHTTP_TESTS_SUPPORT_CONTENTCODINGS_H
#define QZHTTP_TESTS_SUPPORT_CONTENTCODINGS_H

// Encoders of the content codings, through the reference libraries (zlib, libbrotlienc,
// libzstd), for bodies the tests and their servers send:
//
//   std::string body = qztest::encode("gzip", "plain text");
//
// br and zstd exist when the build decodes them (QZHTTP_HAVE_BROTLI, QZHTTP_HAVE_ZSTD);
// without them encode of those names fails the calling test.

#include <string>

namespace qztest {

// A gzip member (RFC 1952) of data.
std::string gzipOf(std::string const& data, int level = 6);
// A zlib stream (RFC 1950) of data.
std::string zlibOf(std::string const& data, int level = 6);
// Raw deflate (RFC 1951) of data, which some servers send for "deflate".
std::string rawDeflateOf(std::string const& data, int level = 6);
// A brotli stream (RFC 7932) of data.
std::string brotliOf(std::string const& data, int quality = 5);
// A zstd frame (RFC 8878) of data with its checksum. windowLog > 0 encodes it as a stream
// of unknown size with that window, which the frame header then announces.
std::string zstdOf(std::string const& data, int windowLog = 0);
// One coding by its Content-Encoding name: "gzip", "deflate" (zlib-wrapped), "br", "zstd",
// or "raw-deflate".
std::string encode(std::string const& coding, std::string const& data);

}  // namespace qztest

#endif
