/*
 * Builds chunked bodies in memory, framing each chunk with its hexadecimal size and CRLFs.
 */
#include "support/ChunkedCoding.h"

#include <stdio.h>

#include <algorithm>

namespace qztest {

std::string hexSize(size_t n) {
    char buf[32];
    snprintf(buf, sizeof(buf), "%zx", n);
    return buf;
}

std::string chunksOf(std::string const& body, std::vector<size_t> const& sizes) {
    std::string out;
    size_t at = 0;
    for (size_t i = 0; at < body.size(); ++i) {
        // The last chunk takes what is left: 10 bytes with sizes {4, 3} give 4, 3, 3. sizes needs
        // a nonzero entry, or at never advances.
        size_t n = std::min(sizes[i % sizes.size()], body.size() - at);
        out += hexSize(n) + "\r\n" + body.substr(at, n) + "\r\n";
        at += n;
    }
    return out;
}

std::string chunkedResponse(std::string const& body, size_t piece) {
    return "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n" + chunksOf(body, {piece}) +
           "0\r\n\r\n";
}

}  // namespace qztest
