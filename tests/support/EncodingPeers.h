#ifndef QZHTTP_TESTS_SUPPORT_ENCODINGPEERS_H
#define QZHTTP_TESTS_SUPPORT_ENCODINGPEERS_H

// Servers that send compressed bodies, for the tests of decoding:
//
//   qztest::Nginx nginx;  qztest::enableNginxGzip(nginx);  nginx.addFile("/t.txt", text);
//       -> gzip, chunked, to a request that accepts gzip
//   qztest::ApacheCompress apache;  apache.addFile("/t.txt", text);  apache.start();
//       -> br or gzip (mod_brotli, mod_deflate), as the request's Accept-Encoding allows
//   qztest::ScriptedServer server(qztest::ServerScript().waitFor("\r\n\r\n").send(
//       qztest::encodedResponse(qztest::encodeWithProgram({"zstd", "-c"}, text),
//                               {"zstd"})).close());
//       -> any body with any Content-Encoding lines (zstd, raw deflate, chains, junk)
//
// Each server listens on 127.0.0.1 on a port the kernel picked and is stopped by PID (or
// its thread ends) in the destructor, pass or fail.

#include <string>
#include <vector>

#include "support/Nginx.h"
#include "support/PeerProcess.h"

namespace qztest {

// nginx's gzip filter for text/plain (files named *.txt), from the first byte on
// (gzip_min_length 0): such a body goes gzip-encoded and chunked to an HTTP/1.1 request
// that accepts gzip, as it is to one that does not. Before nginx.start().
void enableNginxGzip(Nginx& nginx);

// Apache 2.4 (mpm_event, mod_mime, mod_filter, mod_deflate, mod_brotli) serving a docroot;
// every text/plain response goes through BROTLI_COMPRESS then DEFLATE, so a request
// that accepts br gets br, one that accepts gzip but not br gets gzip, others plain.
class ApacheCompress {
public:
    ApacheCompress();
    ~ApacheCompress();

    static std::string binary();
    // The modules the configuration loads that are not in Debian's apache2 (empty: none).
    static std::string missingModules();

    bool addFile(std::string const& path, std::string const& bytes);
    bool start();
    void stop();
    std::string url(std::string const& path) const;
    std::string errorLog() const;

private:
    ApacheCompress(ApacheCompress const&) = delete;
    ApacheCompress& operator=(ApacheCompress const&) = delete;

    std::string m_dir;
    unsigned short m_port = 0;
    PeerProcess m_process;
};

// A whole 200 response carrying body with one "Content-Encoding: LINE" header per line,
// sized by Content-Length or, with chunkPiece > 0, chunked in pieces of that size; the
// connection closes after it.
std::string encodedResponse(std::string const& body, std::vector<std::string> const& lines,
                            size_t chunkPiece = 0);

// What an encoder program writes for data on its standard input ({"zstd", "-c"},
// {"brotli", "-c"}, {"gzip", "-c"}, {"pigz", "-z", "-c"} for zlib); fails the calling
// test (and returns "") when the program is missing or fails.
std::string encodeWithProgram(std::vector<std::string> const& argv, std::string const& data);

}  // namespace qztest

#endif
