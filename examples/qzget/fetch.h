// One URL: its settings on the downloader, its proxy, its output, the library call, the
// retries of --retry, the exit code and the message.

#ifndef QZGET_FETCH_H
#define QZGET_FETCH_H

#include <cstddef>
#include <string>

#include "download/KvDownloader.h"
#include "download/KvDownloaderConfig.h"
#include "qzget/options.h"
#include "qzget/output.h"
#include "qzget/proxy.h"
#include "qzget/url.h"

namespace qzget {

// The longest single wait of --retry, in seconds (curl's bound too).
constexpr double kMaxRetryDelay = 600;

// Whether --retry tries again after this exit code and result: a connect failure, a
// time-out, 408, 429 or a 5xx.
bool retryable(int exitCode, int result);

// Fetches the URLs of the options in turn with one downloader, so that with keep-alive
// they share a connection.
class Fetcher {
public:
    // dump: the -D file, open or not; it outlives the fetcher.
    Fetcher(Options const& o, DumpFile& dump);
    Fetcher(Fetcher const&) = delete;
    Fetcher& operator=(Fetcher const&) = delete;

    // Fetches URL number index; returns its exit code.
    int fetch(size_t index);

private:
    // Where the result of one URL leads, besides its exit code.
    struct Attempt {
        int result = QZ_HTTP::KvDownloader::Ok;  // -1: refused before any request
        int exitCode = 0;
        std::string detail;  // why, beyond the result's text
        bool wroteStdout = false;
    };

    bool prepare(TypedURL const& typed, size_t index, Attempt& a);
    bool resumeAtOffset(Attempt& a);
    Attempt once(TypedURL const& typed);
    void trace(int incoming, std::string const& head);
    int report(Attempt const& a);

    Options const& m_o;
    DumpFile& m_dump;
    QZ_HTTP::KvDownloaderConfig m_config;
    QZ_HTTP::KvDownloader m_downloader;
    ProxySetting m_proxy;
    bool m_useProxy = false;
    std::string m_url;    // as handed to the library
    std::string m_shown;  // as it may be printed
    std::string m_path;   // output file; empty: standard output
    Meter* m_meter = nullptr;
    OutputSink* m_sink = nullptr;
};

}  // namespace qzget

#endif
